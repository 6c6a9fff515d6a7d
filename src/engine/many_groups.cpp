#include "engine/many_groups.hpp"

#include <algorithm>
#include <limits>

#include "engine/workers.hpp"
#include "support/error.hpp"

namespace norvane {

// How the counts are found.
//
// Rooted topologies. For a set S of groups, the rooted binary topologies of
// S are numbered in one fixed order: one for a single group; for two or
// more, by the split of S into S1, the part holding S's lowest group, and S2
// = S - S1 (S1 in increasing order as a bit mask), then by S1's topology,
// then by S2's. (2|S| - 3)!! of them.
//
// The pass. Root the tree (at its first node, or at the top that joins the
// roots of a forest). For a node v and a set S, N_v[S][R] counts the choices
// of one member of each group of S, all in v's subtree, whose subtree is
// resolved and shows the rooted topology R: every inner node of the choice's
// subtree, its top included, joins exactly two sides that hold chosen
// members. The sides of a node are its children's subtrees and the member
// at the node itself (a point there, a leaf of its own). The top of such a
// choice lies in exactly one place: in one side of v, or at v with S split
// between two sides, S1 on one and S2 on the other; so
//   N_v[S][R] = sum_i N_i[S][R] + sum_{i != j} N_i[S1][R1] N_j[S2][R2]
// for R = (R1, R2) on the split S1 | S2, over the sides i and j of v. Each
// node is reached once, after its children, and holds only the sets of the
// groups below it.
//
// Unrooted shapes. A choice of one member per group (S the whole set) is
// resolved in the unrooted tree when every inner node of its subtree joins
// three sides holding chosen members, the way up counting as one. Below its
// top each inner node has the way up, so it must join exactly two sides
// below; the top has no way up and joins two sides (the top then vanishes
// from the unrooted tree) or three. The choices of the first kind are
// N_root[S], each rooted topology read as its unrooted shape; those of the
// second kind are counted at their top v, over the triples of distinct sides
// i, j, l of v and the splits of S into three, S1 on i, S2 on j and S3 on l:
//   sum N_i[S1][R1] N_j[S2][R2] N_l[S3][R3] under the shape of ((R1,R2),R3).
// Four or more sides at the top, or anywhere below, leave the choice
// unresolved, and it counts nowhere.
//
// Shapes are numbered by the rooted topology of groups 1 to k - 1 that each
// shows when rooted at group 0, in the order above; their names come from
// the same order (norvane.stats.twisst).
//
// Exactness. The arithmetic is unsigned, exact modulo 2^64 (or 2^128, taken
// when the tree's choices, the product of the members of each group in it,
// pass 2^64 - 1); every count lies between 0 and that product, so it is
// exact, and a count past 2^64 - 1 is an error.

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::size_t odd_factorial(std::size_t n) {  // (2n - 3)!!, 1 for n <= 2
  std::size_t out = 1;
  for (std::size_t m = 3; m + 3 <= 2 * n; m += 2) out *= m;
  return out;
}

unsigned bits(unsigned mask) { return static_cast<unsigned>(__builtin_popcount(mask)); }
unsigned lowest(unsigned mask) { return mask & (~mask + 1); }

struct Split {
  unsigned first, second;  // S1 holds the lowest group of S
  std::uint32_t offset;    // where its topologies start among S's
};

struct Tables {
  std::size_t k;
  unsigned full;
  std::array<std::size_t, kMaxManyGroups + 1> of_size{};  // rooted topologies of a set of n groups
  Vec<std::uint32_t> split_start;                         // by mask, into splits
  Vec<Split> splits;
  Vec<std::uint32_t> split_offset;     // [S << k | S1]: where S1's split starts, S1 holding S's lowest group
  Vec<std::uint32_t> shape_of_rooted;  // per rooted topology of all groups
  std::size_t shape_count;

  std::size_t size(unsigned mask) const { return of_size[bits(mask)]; }

  explicit Tables(std::size_t groups) : k(groups), full((1u << groups) - 1) {
    for (std::size_t n = 1; n <= k; ++n) of_size[n] = odd_factorial(n);
    const std::size_t masks = std::size_t{1} << k;
    split_offset.assign(masks * masks, 0);
    for (unsigned mask = 0; mask < masks; ++mask) {
      split_start.push_back(static_cast<std::uint32_t>(splits.size()));
      std::uint32_t offset = 0;
      for (unsigned part = 1; part < mask; ++part) {
        if ((part & mask) != part || (part & lowest(mask)) == 0) continue;
        const unsigned rest = mask & ~part;
        splits.push_back({part, rest, offset});
        split_offset[(std::size_t{mask} << k) | part] = offset;
        offset += static_cast<std::uint32_t>(size(part) * size(rest));
      }
    }
    split_start.push_back(static_cast<std::uint32_t>(splits.size()));
    // The shapes: keyed by their splits, numbered by the topology of groups
    // 1 to k - 1 rooted at group 0.
    const unsigned others = full & ~1u;
    shape_count = size(others);
    Vec<std::pair<std::uint64_t, std::uint32_t>> keys;
    for (std::size_t r = 0; r < shape_count; ++r)
      keys.emplace_back(key(others, r), static_cast<std::uint32_t>(r));
    std::sort(keys.begin(), keys.end());
    for (std::size_t r = 0; r < size(full); ++r) {
      const std::uint64_t wanted = key(full, r);
      auto at =
          std::lower_bound(keys.begin(), keys.end(), std::pair<std::uint64_t, std::uint32_t>(wanted, 0));
      shape_of_rooted.push_back(at->second);
    }
  }

  // The index of the rooted topology (X's, Y's) of the set X | Y.
  std::size_t join(unsigned x, std::size_t rx, unsigned y, std::size_t ry) const {
    const unsigned mask = x | y;
    if ((x & lowest(mask)) == 0) {
      std::swap(x, y);
      std::swap(rx, ry);
    }
    return split_offset[(std::size_t{mask} << k) | x] + rx * size(y) + ry;
  }

  // The inner clades of rooted topology r of `mask`, `mask` itself too.
  void clades(unsigned mask, std::size_t r, Vec<unsigned>& out) const {
    out.push_back(mask);
    if (bits(mask) == 1) return;
    for (std::uint32_t s = split_start[mask]; s < split_start[mask + 1]; ++s) {
      const Split& split = splits[s];
      const std::size_t count = size(split.first) * size(split.second);
      if (r >= split.offset + count) continue;
      const std::size_t within = r - split.offset;
      clades(split.first, within / size(split.second), out);
      clades(split.second, within % size(split.second), out);
      return;
    }
  }

  // The unrooted splits of a topology, each as the side without group 0,
  // sorted and packed one byte each.
  std::uint64_t key(unsigned mask, std::size_t r) const {
    Vec<unsigned> found, sides;
    clades(mask, r, found);
    for (unsigned clade : found) {
      const unsigned n = bits(clade);
      if (n < 2 || n + 2 > k) continue;
      sides.push_back((clade & 1u) != 0 ? full & ~clade : clade);
    }
    std::sort(sides.begin(), sides.end());
    sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
    std::uint64_t packed = 0;
    for (unsigned side : sides) packed = (packed << 8) | side;
    return packed;
  }
};

// The counts N_v of one node: a cell per rooted topology of every subset of
// its groups `present`.
template <class T>
struct State {
  unsigned present = 0;
  std::array<std::uint32_t, 1u << kMaxManyGroups> offset{};
  Vec<T> cells;

  const T* at(unsigned mask) const { return cells.data() + offset[mask]; }
  T* at(unsigned mask) { return cells.data() + offset[mask]; }

  void reset(const Tables& tables, unsigned groups) {
    present = groups;
    std::size_t total = 0;
    for (unsigned mask = groups; mask != 0; mask = (mask - 1) & groups) {
      offset[mask] = static_cast<std::uint32_t>(total);
      total += tables.size(mask);
    }
    cells.assign(total, T{0});
  }
};

template <class T>
class Pass {
 public:
  explicit Pass(const Tables& tables) : tables_(tables) {}

  void run(const SubsetTree& tree, T* shapes) {
    state_of_.assign(tree.count, kNoState);
    first_.assign(tree.count, -1);
    next_.assign(tree.count, -1);
    for (std::size_t v = 0; v < tree.count; ++v) {
      const std::int32_t p = tree.parent[v];
      if (p < 0) continue;
      next_[v] = first_[static_cast<std::size_t>(p)];
      first_[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(v);
    }
    std::int32_t root_state = kNoState;
    for (std::size_t v = 0; v < tree.count; ++v) {
      sides_.clear();
      for (std::int32_t c = first_[v]; c != -1; c = next_[static_cast<std::size_t>(c)]) {
        const std::int32_t s = state_of_[static_cast<std::size_t>(c)];
        if (s != kNoState) sides_.push_back(s);
      }
      if (tree.group[v] >= 0) sides_.push_back(leaf(static_cast<unsigned>(tree.group[v])));
      std::int32_t here = kNoState;
      if (sides_.size() == 1) {
        here = sides_[0];
      } else if (sides_.size() >= 2) {
        here = combine(shapes);
        for (std::int32_t s : sides_) release(s);
      }
      state_of_[v] = here;
      if (tree.parent[v] < 0) root_state = here;
    }
    if (root_state == kNoState) return;
    const State<T>& root = pool_[static_cast<std::size_t>(root_state)];
    if (root.present == tables_.full) {
      const T* cells = root.at(tables_.full);
      for (std::size_t r = 0; r < tables_.size(tables_.full); ++r)
        shapes[tables_.shape_of_rooted[r]] += cells[r];
    }
    release(root_state);
  }

 private:
  static constexpr std::int32_t kNoState = -1;

  std::int32_t take() {
    if (free_.empty()) {
      pool_.emplace_back();
      return static_cast<std::int32_t>(pool_.size() - 1);
    }
    const std::int32_t s = free_.back();
    free_.pop_back();
    return s;
  }
  void release(std::int32_t s) { free_.push_back(s); }

  std::int32_t leaf(unsigned group) {
    const std::int32_t s = take();
    State<T>& state = pool_[static_cast<std::size_t>(s)];
    state.reset(tables_, 1u << group);
    state.cells[0] = 1;
    return s;
  }

  // N_v from the sides' N_i, and the choices whose top is v with three sides.
  std::int32_t combine(T* shapes) {
    unsigned present = 0;
    for (std::int32_t s : sides_) present |= pool_[static_cast<std::size_t>(s)].present;
    const std::int32_t out = take();
    State<T>& here = pool_[static_cast<std::size_t>(out)];
    here.reset(tables_, present);
    const std::size_t m = sides_.size();
    for (std::int32_t s : sides_) {
      const State<T>& side = pool_[static_cast<std::size_t>(s)];
      for (unsigned mask = side.present; mask != 0; mask = (mask - 1) & side.present) {
        const T* from = side.at(mask);
        T* to = here.at(mask);
        for (std::size_t r = 0; r < tables_.size(mask); ++r) to[r] += from[r];
      }
    }
    for (unsigned mask = present; mask != 0; mask = (mask - 1) & present) {
      if (bits(mask) < 2) continue;
      T* to = here.at(mask);
      for (std::uint32_t k = tables_.split_start[mask]; k < tables_.split_start[mask + 1]; ++k) {
        const Split& split = tables_.splits[k];
        const std::size_t n1 = tables_.size(split.first), n2 = tables_.size(split.second);
        for (std::size_t i = 0; i < m; ++i) {
          const State<T>& a = pool_[static_cast<std::size_t>(sides_[i])];
          if ((a.present & split.first) != split.first) continue;
          const T* x = a.at(split.first);
          for (std::size_t j = 0; j < m; ++j) {
            if (j == i) continue;
            const State<T>& b = pool_[static_cast<std::size_t>(sides_[j])];
            if ((b.present & split.second) != split.second) continue;
            const T* y = b.at(split.second);
            T* cell = to + split.offset;
            for (std::size_t r1 = 0; r1 < n1; ++r1) {
              const T left = x[r1];
              if (left != 0)
                for (std::size_t r2 = 0; r2 < n2; ++r2) cell[r1 * n2 + r2] += left * y[r2];
            }
          }
        }
      }
    }
    if (m >= 3 && present == tables_.full) add_triples(shapes);
    return out;
  }

  void add_triples(T* shapes) {
    const unsigned full = tables_.full;
    const std::size_t m = sides_.size();
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = i + 1; j < m; ++j)
        for (std::size_t l = j + 1; l < m; ++l) {
          const State<T>& a = pool_[static_cast<std::size_t>(sides_[i])];
          const State<T>& b = pool_[static_cast<std::size_t>(sides_[j])];
          const State<T>& c = pool_[static_cast<std::size_t>(sides_[l])];
          for (unsigned s1 = a.present; s1 != 0; s1 = (s1 - 1) & a.present) {
            const unsigned after = full & ~s1 & b.present;
            for (unsigned s2 = after; s2 != 0; s2 = (s2 - 1) & after) {
              const unsigned s3 = full & ~s1 & ~s2;
              if (s3 == 0 || (c.present & s3) != s3) continue;
              const T* x = a.at(s1);
              const T* y = b.at(s2);
              const T* z = c.at(s3);
              for (std::size_t r1 = 0; r1 < tables_.size(s1); ++r1) {
                if (x[r1] == 0) continue;
                for (std::size_t r2 = 0; r2 < tables_.size(s2); ++r2) {
                  const T xy = x[r1] * y[r2];
                  if (xy == 0) continue;
                  const std::size_t pair = tables_.join(s1, r1, s2, r2);
                  for (std::size_t r3 = 0; r3 < tables_.size(s3); ++r3)
                    shapes[tables_.shape_of_rooted[tables_.join(s1 | s2, pair, s3, r3)]] += xy * z[r3];
                }
              }
            }
          }
        }
  }

  const Tables& tables_;
  Vec<State<T>> pool_;
  Vec<std::int32_t> free_, state_of_, first_, next_, sides_;
};

}  // namespace

std::size_t unrooted_shape_count(std::size_t k) { return odd_factorial(k - 1); }

// The tables of k groups, made on first use and shared by every counter and
// thread (eight groups take a tenth of a second to tabulate).
const Tables& tables_for(std::size_t k) {
  switch (k) {
    case 4: {
      static const Tables tables(4);
      return tables;
    }
    case 5: {
      static const Tables tables(5);
      return tables;
    }
    case 6: {
      static const Tables tables(6);
      return tables;
    }
    case 7: {
      static const Tables tables(7);
      return tables;
    }
    case 8: {
      static const Tables tables(8);
      return tables;
    }
    default:
      throw_error(ErrorCode::many_groups_count, {k});
  }
}

struct SubsetCounter::Impl {
  const Tables& tables;
  Pass<std::uint64_t> narrow;
  Pass<Wide> wide;
  Vec<std::uint64_t> members;
  Vec<Wide> sums;

  explicit Impl(std::size_t k) : tables(tables_for(k)), narrow(tables), wide(tables) {}
};

SubsetCounter::SubsetCounter(std::size_t k) : impl_(std::make_unique<Impl>(k)) {}

SubsetCounter::~SubsetCounter() = default;

std::size_t SubsetCounter::groups() const { return impl_->tables.k; }
std::size_t SubsetCounter::shapes() const { return impl_->tables.shape_count; }

bool SubsetCounter::count(const SubsetTree& tree, std::uint64_t* out) {
  Impl& impl = *impl_;
  const std::size_t k = impl.tables.k, shapes = impl.tables.shape_count;
  impl.members.assign(k, 0);
  for (std::size_t v = 0; v < tree.count; ++v)
    if (tree.group[v] >= 0) impl.members[static_cast<std::size_t>(tree.group[v])] += 1;
  Wide choices = 1;
  bool past = false;
  for (std::uint64_t n : impl.members) past |= __builtin_mul_overflow(choices, Wide{n}, &choices);
  std::fill(out, out + shapes, std::uint64_t{0});
  if (past) return false;
  if (choices <= kMax64) {
    impl.narrow.run(tree, out);
    return true;
  }
  impl.sums.assign(shapes, 0);
  impl.wide.run(tree, impl.sums.data());
  for (std::size_t s = 0; s < shapes; ++s) {
    if (impl.sums[s] > kMax64) return false;
    out[s] = static_cast<std::uint64_t>(impl.sums[s]);
  }
  return true;
}

void group_topologies_per_tree(const TreeSet& tree_set, const TaxonGroups& groups, TreeSelection trees,
                               unsigned threads, Interrupt& interrupt, std::uint64_t* out) {
  const std::size_t k = groups.count();
  const std::size_t shapes = SubsetCounter(k).shapes();
  const std::size_t taxa = tree_set.collection.taxon_set.names_by_id.size();
  Vec<std::int32_t> group_of_taxon(taxa, -1);
  for (std::size_t g = 0; g < k; ++g)
    for (std::size_t m = groups.starts[g]; m < groups.starts[g + 1]; ++m)
      if (groups.members[m] < taxa) group_of_taxon[groups.members[m]] = static_cast<std::int32_t>(g);
  // Trees in chunks, several per thread, each thread with its own counter.
  const std::size_t chunk = std::max<std::size_t>(1, trees.count / (4 * std::max(1u, threads)) + 1);
  const std::size_t chunks = (trees.count + chunk - 1) / chunk;
  run_on_threads(chunks, threads, interrupt, [&](std::size_t c, Checkpoint& checkpoint) {
    SubsetCounter counter(k);
    Vec<std::int32_t> parent, group;
    for (std::size_t t = c * chunk; t < std::min(trees.count, (c + 1) * chunk); ++t) {
      checkpoint();
      const std::size_t id = trees.ids == nullptr ? t : trees.ids[t];
      const Tree& tree = tree_set.topology(id).tree();
      const std::size_t n = tree.node_count();
      // Children before parents: the tree's own numbering, reversed.
      parent.assign(n, -1);
      group.assign(n, -1);
      for (std::size_t v = 0; v < n; ++v) {
        const std::size_t local = n - 1 - v;
        if (v != 0)
          parent[local] = static_cast<std::int32_t>(n - 1 - static_cast<std::size_t>(tree.parents[v]));
        const std::int32_t taxon = tree.taxa[v];
        if (taxon >= 0 && static_cast<std::size_t>(taxon) < taxa)
          group[local] = group_of_taxon[static_cast<std::size_t>(taxon)];
      }
      if (!counter.count({parent.data(), group.data(), n}, out + t * shapes))
        throw_error(ErrorCode::group_tree_count_overflow, {id});
    }
  });
}

}  // namespace norvane
