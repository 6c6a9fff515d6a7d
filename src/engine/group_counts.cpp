#include "engine/group_counts.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <type_traits>

#include "engine/tree_walk.hpp"
#include "engine/workers.hpp"
#include "shapes/quartet.hpp"
#include "shapes/quintet.hpp"

namespace norvane {

// How the counts are found.
//
// Root the tree anywhere (at node 0). A node v splits the leaves into sides:
// the subtree of each child, the node itself when it carries a taxon (a taxon
// on an inner node is a point there, which is where the LCA index puts it:
// its depth-wise meetings are those of a leaf hung from v), and the rest of
// the tree. For a group G, G_i is the number of its members present on side
// i, and G = sum_i G_i the members present in the tree.
//
// Quartets. A resolved choice ab|cd (one taxon per group) has exactly one
// node where c and d lie on two different sides and a and b together on a
// third: the paths a-b and c-d are disjoint, and the one shortest path
// between them ends on c-d at that node (and on a-b at the node of the other
// orientation, which has a and b apart, so it is not counted). Anywhere else
// c and d lie on one side, or a and b are apart, or a or b shares a side with
// c or d. An unresolved choice meets at one node w with all four on distinct
// sides, so a and b are together at no node that separates c and d. Hence
//   count(AB|CD) = sum_v sum_k A_k B_k [#pairs (c, d) on distinct sides != k]
//                = sum_v sum_k A_k B_k [(C - C_k)(D - D_k) - (S - C_k D_k)]
// with S = sum_i C_i D_i: every c and d off side k, less the pairs that share
// a side other than k.
//
// Quintets. A resolved choice ((x,y),z,(u,v)) has exactly one centre: the node
// that joins the cherry x,y, the cherry u,v and the path to z, with {x,y},
// {z} and {u,v} on three distinct sides. Anywhere else two of those sets share
// a side or a cherry is split. An unresolved choice has no node with both
// pairs whole on distinct sides and z on a third. With P_i = X_i Y_i and
// Q_i = U_i V_i, and the sums P, Z, Q over the sides, inclusion-exclusion over
// the triples of sides gives
//   sum_{i,j,k distinct} P_i Z_j Q_k
//     = PZQ - Q sum P_i Z_i - Z sum P_i Q_i - P sum Z_i Q_i + 2 sum P_i Z_i Q_i.
//
// Each node costs O(sides) per shape, and the subtree counts one pass up the
// tree (a node's parent comes before it in every tree's numbering).
//
// Exactness. The counts are computed in unsigned arithmetic of 64 bits, which
// is exact modulo 2^64: every step is a sum, difference or product. The true
// count of a tree lies between 0 and the number of choices present (the
// product of the G), so when that product fits in 64 bits the modular result
// is the count. Otherwise the same sums run in 128 bits, exact while the
// product fits there, and a count above 2^64 - 1 is an error, as is a sum
// over trees that passes it.

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

struct QuartetGroups {
  static constexpr std::size_t width = 4;
  static constexpr std::size_t shape_count = kQuartetShapeCount;
  static constexpr const char* argument = "quartets";

  static void tally(const TreeSet& tree_set, TaxonTable rows, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, TallyTarget out) {
    tally_quartets(tree_set, rows, trees, threads, interrupt, out);
  }

  // Adds the counts of one node with `count` non-empty sides, `width` cells
  // each, to `sums`.
  template <class T>
  static void add_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                       std::array<T, shape_count>& sums) {
    for (std::size_t s = 0; s < shape_count; ++s) {
      const auto& in = kQuartetShapes[s];
      const std::size_t p = in[0], q = in[1], r = in[2], t = in[3];
      T shared = 0;
      for (std::size_t i = 0; i < count; ++i) shared += T(sides[i * width + r]) * sides[i * width + t];
      const T total_r = totals[r];
      const T total_t = totals[t];
      T sum = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t* side = sides + i * width;
        const T together = T(side[p]) * side[q];
        if (together == 0) continue;
        const T r_k = side[r];
        const T t_k = side[t];
        sum += together * ((total_r - r_k) * (total_t - t_k) - shared + r_k * t_k);
      }
      sums[s] += sum;
    }
  }
};

// The inputs of each quintet shape: cherry, middle, cherry.
std::array<std::array<std::uint8_t, 5>, kTopologyCount> quintet_inputs() {
  std::array<std::array<std::uint8_t, 5>, kTopologyCount> inputs{};
  for (std::size_t k = 0; k < kTopologyCount; ++k) {
    const QuintetShape shape = quintet_shape(k);
    inputs[k] = {shape.cherry_a[0], shape.cherry_a[1], shape.middle, shape.cherry_b[0], shape.cherry_b[1]};
  }
  return inputs;
}

struct QuintetGroups {
  static constexpr std::size_t width = 5;
  static constexpr std::size_t shape_count = kTopologyCount;
  static constexpr const char* argument = "quintets";

  static void tally(const TreeSet& tree_set, TaxonTable rows, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, TallyTarget out) {
    tally_quintets(tree_set, rows, trees, threads, interrupt, out);
  }

  template <class T>
  static void add_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                       std::array<T, shape_count>& sums) {
    static const auto kInputs = quintet_inputs();
    for (std::size_t s = 0; s < shape_count; ++s) {
      const auto [x, y, z, u, v] = kInputs[s];
      T p_sum = 0, q_sum = 0, pz = 0, pq = 0, zq = 0, pzq = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t* side = sides + i * width;
        const T p = T(side[x]) * side[y];
        const T q = T(side[u]) * side[v];
        const T zi = side[z];
        p_sum += p;
        q_sum += q;
        pz += p * zi;
        pq += p * q;
        zq += zi * q;
        pzq += p * zi * q;
      }
      const T z_sum = totals[z];
      sums[s] += p_sum * z_sum * q_sum - pz * q_sum - pq * z_sum - zq * p_sum + 2 * pzq;
    }
  }
};

// The counts of one row in one tree, and the tree's number of choices present.
template <class Kind>
struct TreeCounts {
  std::array<std::uint64_t, Kind::shape_count> counts{};
  Wide choices = 0;
};

// Counts one row in one tree at a time, keeping its buffers between calls.
template <class Kind>
class RowCounter {
 public:
  static constexpr std::size_t W = Kind::width;

  // Returns false when a count of the tree does not fit in 64 bits.
  bool count(const Tree& tree, const LcaIndex& index, const TaxonGroups& groups, const std::uint32_t* row,
             TreeCounts<Kind>& out) {
    out = TreeCounts<Kind>{};
    const std::size_t n = tree.node_count();
    below_.assign(n * W, 0);
    std::array<std::uint64_t, W> totals{};
    for (std::size_t g = 0; g < W; ++g) {
      const std::size_t group = row[g];
      for (std::size_t m = groups.starts[group]; m < groups.starts[group + 1]; ++m) {
        const std::uint64_t taxon = groups.members[m];
        if (taxon >= index.taxon_positions.size()) continue;
        const std::uint32_t position = index.taxon_positions[taxon];
        if (position == 0) continue;  // the tree lacks the taxon
        below_[std::size_t{index.tour_nodes[position]} * W + g] += 1;
        totals[g] += 1;
      }
    }
    Wide choices = 1;
    for (std::size_t g = 0; g < W; ++g)
      if (__builtin_mul_overflow(choices, Wide{totals[g]}, &choices)) return false;
    out.choices = choices;
    if (choices == 0) return true;
    for (std::size_t v = n; v-- > 1;) {
      const std::size_t parent = static_cast<std::size_t>(tree.parents[v]);
      for (std::size_t g = 0; g < W; ++g) below_[parent * W + g] += below_[v * W + g];
    }
    if (choices <= kMax64) {
      const auto sums = scan<std::uint64_t>(tree, totals);
      for (std::size_t s = 0; s < Kind::shape_count; ++s) out.counts[s] = sums[s];
      return true;
    }
    const auto sums = scan<Wide>(tree, totals);
    for (std::size_t s = 0; s < Kind::shape_count; ++s) {
      if (sums[s] > kMax64) return false;
      out.counts[s] = static_cast<std::uint64_t>(sums[s]);
    }
    return true;
  }

 private:
  template <class T>
  std::array<T, Kind::shape_count> scan(const Tree& tree, const std::array<std::uint64_t, W>& totals) {
    std::array<T, Kind::shape_count> sums{};
    const std::size_t n = tree.node_count();
    for (std::size_t v = 0; v < n; ++v) {
      if (tree.num_children[v] == 0) continue;
      const std::uint32_t* here = below_.data() + v * W;
      std::array<std::uint64_t, W> own;
      bool any = false;
      for (std::size_t g = 0; g < W; ++g) {
        own[g] = here[g];
        any |= here[g] != 0;
      }
      if (!any) continue;  // every member lies outside: one side
      sides_.clear();
      std::size_t count = 0;
      for (NodeId child = tree.first_child[v]; child != NO_NODE;
           child = tree.next_sibling[static_cast<std::size_t>(child)]) {
        const std::uint32_t* side = below_.data() + static_cast<std::size_t>(child) * W;
        bool filled = false;
        for (std::size_t g = 0; g < W; ++g) filled |= side[g] != 0;
        if (!filled) continue;
        for (std::size_t g = 0; g < W; ++g) {
          sides_.push_back(side[g]);
          own[g] -= side[g];
        }
        ++count;
      }
      push_if_filled(own, count);
      std::array<std::uint64_t, W> outside;
      for (std::size_t g = 0; g < W; ++g) outside[g] = totals[g] - here[g];
      push_if_filled(outside, count);
      if (count >= 3) Kind::template add_node<T>(sides_.data(), count, totals.data(), sums);
    }
    return sums;
  }

  void push_if_filled(const std::array<std::uint64_t, W>& side, std::size_t& count) {
    bool filled = false;
    for (std::uint64_t cell : side) filled |= cell != 0;
    if (!filled) return;
    for (std::uint64_t cell : side) sides_.push_back(cell);
    ++count;
  }

  Vec<std::uint32_t> below_;  // by node, W cells: the members in its subtree
  Vec<std::uint64_t> sides_;  // the non-empty sides of one node, W cells each
};

std::uint64_t choice_count(const TaxonGroups& groups, const std::uint32_t* row, std::size_t width) {
  std::uint64_t product = 1;
  for (std::size_t g = 0; g < width; ++g)
    if (__builtin_mul_overflow(product, std::uint64_t{groups.size(row[g])}, &product)) return kMax64;
  return product;
}

void add_checked(std::uint64_t& cell, std::uint64_t value, const char* argument, std::size_t row) {
  if (__builtin_add_overflow(cell, value, &cell))
    throw_error(ErrorCode::group_count_overflow, {argument, row});
}

// Choices enumerated at once, at the least: whole rows are gathered until
// they hold this many, then tallied, so that memory stays bounded by it (and
// by one row's choices) however many rows a call has, about 11 MB for quintets.
constexpr std::size_t kEnumeratedChoicesPerTile = std::size_t{1} << 16;

// Counts `rows` by enumerating their choices as rows of taxa through the
// batch tally, tile by tile.
template <class Kind>
void enumerate_rows(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
                    const Vec<std::size_t>& chosen, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, GroupTarget out) {
  constexpr std::size_t W = Kind::width, S = Kind::shape_count;
  Vec<std::uint64_t> taxa;
  Vec<std::size_t> row_of;
  Vec<std::uint64_t> counts;
  Vec<double> sums;
  // Tallies the choices gathered so far and adds them to their rows.
  auto flush = [&] {
    const TaxonTable table{taxa.data(), row_of.size()};
    if (out.sums != nullptr) {
      sums.assign(row_of.size() * S, 0.0);
      Kind::tally(tree_set, table, trees, threads, interrupt, TallyTarget(sums.data()));
      for (std::size_t c = 0; c < row_of.size(); ++c)
        for (std::size_t s = 0; s < S; ++s) out.sums[row_of[c] * S + s] += sums[c * S + s];
    } else {
      counts.assign(row_of.size() * S, 0);
      Kind::tally(tree_set, table, trees, threads, interrupt, TallyTarget(counts.data()));
      for (std::size_t c = 0; c < row_of.size(); ++c)
        for (std::size_t s = 0; s < S; ++s)
          add_checked(out.counts[row_of[c] * S + s], counts[c * S + s], Kind::argument, row_of[c]);
    }
    taxa.clear();
    row_of.clear();
  };
  for (std::size_t k : chosen) {
    const std::uint32_t* row = rows.groups + k * W;
    std::array<std::size_t, W> pick{};
    for (bool more = true; more;) {
      for (std::size_t g = 0; g < W; ++g) taxa.push_back(groups.members[groups.starts[row[g]] + pick[g]]);
      row_of.push_back(k);
      // The next choice, the last group's member changing fastest.
      more = false;
      for (std::size_t g = W; g-- > 0;) {
        if (++pick[g] < groups.size(row[g])) {
          more = true;
          break;
        }
        pick[g] = 0;
      }
    }
    if (row_of.size() >= kEnumeratedChoicesPerTile) flush();
  }
  if (!row_of.empty()) flush();
}

// Counts `rows` in one pass over each selected tree per row. Integer counts
// of a chunk are added in as it ends; float sums are kept per chunk and added
// in chunk order.
template <class Kind>
void pass_rows(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
               const Vec<std::size_t>& chosen, TreeSelection trees, unsigned threads, Interrupt& interrupt,
               GroupTarget out) {
  constexpr std::size_t W = Kind::width, S = Kind::shape_count;
  const std::size_t cells = chosen.size() * S;
  const TreeChunks chunks(trees.count, cells, selected_nodes(tree_set, trees) * chosen.size());
  ChunkSums chunk_sums(out.sums != nullptr ? chunks.count : 0, cells);
  std::mutex merge_lock;
  run_on_threads(chunks.count, threads, interrupt, [&](std::size_t chunk, Checkpoint& checkpoint) {
    RowCounter<Kind> counter;
    TreeCounts<Kind> found;
    Vec<std::uint64_t> counts(out.counts != nullptr ? cells : 0, 0);
    double* sums = out.sums != nullptr ? chunk_sums.of(chunk) : nullptr;
    for (std::size_t t = chunks.begin(chunk); t < chunks.end(chunk); ++t) {
      const TreeAt at = tree_at(trees, t);
      for (std::size_t r = 0; r < chosen.size(); ++r) {
        // Per row, not per tree: one tree over many rows takes seconds.
        checkpoint();
        const std::size_t k = chosen[r];
        if (!counter.count(tree_set.collection.trees[at.tree], tree_set.indexes[at.tree], groups,
                           rows.groups + k * W, found))
          throw_error(ErrorCode::group_count_overflow, {Kind::argument, k});
        if (found.choices == 0) continue;
        if (sums == nullptr) {
          for (std::size_t s = 0; s < S; ++s)
            add_checked(counts[r * S + s], found.counts[s], Kind::argument, k);
          continue;
        }
        double scale = at.weight;
        if (out.normalize) scale /= static_cast<double>(found.choices);
        for (std::size_t s = 0; s < S; ++s) sums[r * S + s] += static_cast<double>(found.counts[s]) * scale;
      }
    }
    if (sums != nullptr) return;
    std::lock_guard<std::mutex> hold(merge_lock);
    for (std::size_t r = 0; r < chosen.size(); ++r)
      for (std::size_t s = 0; s < S; ++s)
        add_checked(out.counts[chosen[r] * S + s], counts[r * S + s], Kind::argument, chosen[r]);
  });
  if (out.sums == nullptr) return;
  Vec<double> sums(cells, 0.0);
  chunk_sums.add_in_order(sums.data());
  for (std::size_t r = 0; r < chosen.size(); ++r)
    for (std::size_t s = 0; s < S; ++s) out.sums[chosen[r] * S + s] += sums[r * S + s];
}

template <class Kind>
void tally_groups(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows, TreeSelection trees,
                  unsigned threads, Interrupt& interrupt, GroupTarget out) {
  const std::uint64_t nodes = selected_nodes(tree_set, trees);
  const std::uint64_t mean_nodes = trees.count == 0 ? 0 : nodes / trees.count;
  const std::uint64_t enumerate_up_to = std::max<std::uint64_t>(1, mean_nodes / kNodesPerEnumeratedChoice);
  Vec<std::size_t> enumerated, passed;
  for (std::size_t k = 0; k < rows.count; ++k) {
    const bool small = choice_count(groups, rows.groups + k * Kind::width, Kind::width) <= enumerate_up_to;
    (small && !out.normalize ? enumerated : passed).push_back(k);
  }
  if (!enumerated.empty())
    enumerate_rows<Kind>(tree_set, groups, rows, enumerated, trees, threads, interrupt, out);
  if (!passed.empty()) pass_rows<Kind>(tree_set, groups, rows, passed, trees, threads, interrupt, out);
  if (out.sums != nullptr) check_finite_sums(out.sums, rows.count, Kind::shape_count);
}

template <class Kind>
void per_tree(const TreeSet& tree_set, const TaxonGroups& groups, const std::uint32_t* row,
              TreeSelection trees, unsigned threads, Interrupt& interrupt, std::uint64_t* out) {
  constexpr std::size_t S = Kind::shape_count;
  const TreeChunks chunks(trees.count, 0, selected_nodes(tree_set, trees));
  run_on_threads(chunks.count, threads, interrupt, [&](std::size_t chunk, Checkpoint& checkpoint) {
    RowCounter<Kind> counter;
    TreeCounts<Kind> found;
    for (std::size_t t = chunks.begin(chunk); t < chunks.end(chunk); ++t) {
      checkpoint();
      const std::size_t tree = tree_at(trees, t).tree;
      if (!counter.count(tree_set.collection.trees[tree], tree_set.indexes[tree], groups, row, found))
        throw_error(ErrorCode::group_tree_count_overflow, {tree});
      for (std::size_t s = 0; s < S; ++s) out[t * S + s] = found.counts[s];
    }
  });
}

}  // namespace

void tally_group_quartets(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
                          TreeSelection trees, unsigned threads, Interrupt& interrupt, GroupTarget out) {
  tally_groups<QuartetGroups>(tree_set, groups, rows, trees, threads, interrupt, out);
}

void tally_group_quintets(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
                          TreeSelection trees, unsigned threads, Interrupt& interrupt, GroupTarget out) {
  tally_groups<QuintetGroups>(tree_set, groups, rows, trees, threads, interrupt, out);
}

void group_quartets_per_tree(const TreeSet& tree_set, const TaxonGroups& groups, const std::uint32_t* row,
                             TreeSelection trees, unsigned threads, Interrupt& interrupt,
                             std::uint64_t* out) {
  per_tree<QuartetGroups>(tree_set, groups, row, trees, threads, interrupt, out);
}

void group_quintets_per_tree(const TreeSet& tree_set, const TaxonGroups& groups, const std::uint32_t* row,
                             TreeSelection trees, unsigned threads, Interrupt& interrupt,
                             std::uint64_t* out) {
  per_tree<QuintetGroups>(tree_set, groups, row, trees, threads, interrupt, out);
}

namespace {

template <class Kind, class T>
void add_one_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals, T* sums) {
  std::array<T, Kind::shape_count> added{};
  Kind::template add_node<T>(sides, count, totals, added);
  for (std::size_t s = 0; s < Kind::shape_count; ++s) sums[s] += added[s];
}

}  // namespace

void add_quartet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      std::uint64_t* sums) {
  add_one_node<QuartetGroups>(sides, count, totals, sums);
}

void add_quartet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      unsigned __int128* sums) {
  add_one_node<QuartetGroups>(sides, count, totals, sums);
}

void add_quintet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      std::uint64_t* sums) {
  add_one_node<QuintetGroups>(sides, count, totals, sums);
}

void add_quintet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      unsigned __int128* sums) {
  add_one_node<QuintetGroups>(sides, count, totals, sums);
}

}  // namespace norvane
