/*
 * Counts, for rows of taxon groups, how many one-member-per-group choices show each shape, summed
 * over the selected trees or tree by tree. tally_groups sends each row one of two ways: rows with
 * few choices are written out as plain taxon rows for the batch tally, and the rest go through
 * RowCounter, which places the members on a tree, adds them up towards the root and sums what each
 * node contributes. The per-tree functions use RowCounter alone. QuartetGroups and QuintetGroups
 * supply the widths, shapes and node formulas to the shared templates. Integer results that would
 * not fit in 64 bits raise an error instead of wrapping.
 */
#include "engine/group_counts.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <type_traits>

#include "engine/tree_pass.hpp"
#include "engine/tree_walk.hpp"
#include "engine/workers.hpp"
#include "shapes/quartet.hpp"
#include "shapes/quintet.hpp"

namespace norvane {

// The counts are the per-node sums of engine/tree_pass.hpp, over each
// selected tree; its proof and its rule of exactness hold here.

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The templates below take this or QuintetGroups as `Kind` and read the same members from either,
// so the two must keep matching names and signatures. `argument` is the text that overflow errors
// carry.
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
      // The totals are converted to T first, so they enter the node's arithmetic in the width the
      // caller chose, 64 or 128 bits.
      sums[s] += quartets_at_node<T, width>(sides, count, in[0], in[1], in[2], in[3], T(totals[in[2]]),
                                            T(totals[in[3]]));
    }
  }
};

// The inputs of each quintet shape: cherry, middle, cherry.
std::array<std::array<std::uint8_t, 5>, kTopologyCount> quintet_inputs() {
  // The order within a row matters: add_node unpacks it as x, y for one cherry, z for the middle
  // and u, v for the other cherry.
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
    // Built on the first call and only read afterwards; the language makes the initialization of a
    // static local safe when several threads arrive together.
    static const auto kInputs = quintet_inputs();
    for (std::size_t s = 0; s < shape_count; ++s) {
      const auto [x, y, z, u, v] = kInputs[s];
      sums[s] += quintets_at_node<T, width>(sides, count, x, y, z, u, v, T(totals[z]));
    }
  }
};

// The counts of one row in one tree, and the tree's number of choices present.
template <class Kind>
struct TreeCounts {
  // When `choices` is 0, some group has no member in the tree and the counts are all 0.
  std::array<std::uint64_t, Kind::shape_count> counts{};
  Wide choices = 0;
};

// Counts one row in one tree at a time, keeping its buffers between calls.
template <class Kind>
class RowCounter {
 public:
  static constexpr std::size_t W = Kind::width;

  // Returns false when a count of the tree does not fit in 64 bits.
  bool count(const Topology& topology, const TaxonGroups& groups, const std::uint32_t* row,
             TreeCounts<Kind>& out) {
    // Clears what the previous tree or row left, since callers reuse one `out` and the early
    // returns below write no counts.
    out = TreeCounts<Kind>{};
    const Tree& tree = topology.tree();
    const std::size_t n = tree.node_count();
    // One block for all nodes: group g at node v is cell v * W + g. The block is zeroed each call
    // but its memory is kept.
    below_.assign(n * W, 0);
    std::array<std::uint64_t, W> totals{};
    for (std::size_t g = 0; g < W; ++g) {
      const std::size_t group = row[g];
      for (std::size_t m = groups.starts[group]; m < groups.starts[group + 1]; ++m) {
        const NodeId node = topology.node_of(groups.members[m]);
        if (node == NO_NODE) continue;  // the tree lacks the taxon
        below_[static_cast<std::size_t>(node) * W + g] += 1;
        totals[g] += 1;
      }
    }
    Wide choices = 1;
    if (!choices_of(totals.data(), W, choices)) return false;
    out.choices = choices;
    // A group without a member in this tree makes the product 0. That is a valid result with zero
    // counts, not a failure.
    if (choices == 0) return true;
    // Turns the members placed at single nodes into totals per subtree. It must follow the placing
    // loop and precede scan, which reads the subtree totals.
    add_counts_up(tree, W, below_.data());
    // Each choice shows at most one shape, so no count exceeds `choices`. If that number fits in
    // 64 bits, sums that wrap on the way still end at the exact value.
    if (fits_narrow(choices)) {
      const auto sums = scan<std::uint64_t>(tree, totals);
      for (std::size_t s = 0; s < Kind::shape_count; ++s) out.counts[s] = sums[s];
      return true;
    }
    // The product can be too large while each count still fits: four groups of 70,000 give about
    // 2.4e19 choices, past 2^64 - 1, yet they are divided among the shapes. So the sums are taken
    // in 128 bits and checked one by one.
    const auto sums = scan<Wide>(tree, totals);
    for (std::size_t s = 0; s < Kind::shape_count; ++s) {
      if (sums[s] > kMax64) return false;
      out.counts[s] = static_cast<std::uint64_t>(sums[s]);
    }
    return true;
  }

 private:
  // T is the width of the sums. Only reads `below_`, while `sides_` is scratch space refilled for
  // each node.
  template <class T>
  std::array<T, Kind::shape_count> scan(const Tree& tree, const std::array<std::uint64_t, W>& totals) {
    std::array<T, Kind::shape_count> sums{};
    const std::size_t n = tree.node_count();
    for (std::size_t v = 0; v < n; ++v) {
      // A node without children has too few sides to be a branching point of a shape.
      if (tree.num_children[v] == 0) continue;
      const std::uint32_t* here = below_.data() + v * W;
      bool any = false;
      for (std::size_t g = 0; g < W; ++g) any |= here[g] != 0;
      if (!any) continue;  // every member lies outside: one side
      const std::size_t count = collect_sides<W>(tree, v, W, below_.data(), sides_);
      // Members on just two sides only pass through the node; it takes three sides for the node to
      // separate them into a shape.
      if (count >= 3) Kind::template add_node<T>(sides_.data(), count, totals.data(), sums);
    }
    return sums;
  }

  Vec<std::uint32_t> below_;  // by node, W cells: the members in its subtree
  Vec<std::uint64_t> sides_;  // the non-empty sides of one node, W cells each
};

// Group sizes 3, 4, 5 and 2 give 120. A product that overflows is reported as the largest value,
// which lies above any enumeration limit, so such a row goes to the tree pass.
std::uint64_t choice_count(const TaxonGroups& groups, const std::uint32_t* row, std::size_t width) {
  std::uint64_t product = 1;
  for (std::size_t g = 0; g < width; ++g)
    if (__builtin_mul_overflow(product, std::uint64_t{groups.size(row[g])}, &product)) return kMax64;
  return product;
}

// The builtin stores the wrapped sum before it reports overflow, so the cell is no longer
// meaningful once this throws.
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
                    Interrupt& interrupt, TallyTarget out) {
  constexpr std::size_t W = Kind::width, S = Kind::shape_count;
  Vec<std::uint64_t> taxa;
  // Runs in step with `taxa`: choice c fills W entries there and one here, naming the row it came
  // from, so a row with six choices appears six times.
  Vec<std::size_t> row_of;
  Vec<std::uint64_t> counts;
  Vec<double> sums;
  // Tallies the choices gathered so far and adds them to their rows.
  auto flush = [&] {
    const TaxonTable table{taxa.data(), row_of.size()};
    if (out.sums != nullptr) {
      // The batch tally adds to its target, so the buffer has to be zeroed for each tile or
      // earlier tiles would be counted again.
      sums.assign(row_of.size() * S, 0.0);
      Kind::tally(tree_set, table, trees, threads, interrupt, TallyTarget(sums.data()));
      for (std::size_t c = 0; c < row_of.size(); ++c)
        for (std::size_t s = 0; s < S; ++s) out.sums[row_of[c] * S + s] += sums[c * S + s];
    } else {
      counts.assign(row_of.size() * S, 0);
      Kind::tally(tree_set, table, trees, threads, interrupt, TallyTarget(counts.data()));
      // Each choice's count fits by itself, but many choices add into one row's cell, so this
      // addition is checked as well.
      for (std::size_t c = 0; c < row_of.size(); ++c)
        for (std::size_t s = 0; s < S; ++s)
          add_checked(out.counts[row_of[c] * S + s], counts[c * S + s], Kind::argument, row_of[c]);
    }
    taxa.clear();
    row_of.clear();
  };
  for (std::size_t k : chosen) {
    const std::uint32_t* row = rows.groups + k * W;
    // Works as a counter with one digit per group. The first choice is gathered before any size is
    // compared, which relies on groups being non-empty.
    std::array<std::size_t, W> pick{};
    for (bool more = true; more;) {
      for (std::size_t g = 0; g < W; ++g) taxa.push_back(groups.members[groups.starts[row[g]] + pick[g]]);
      row_of.push_back(k);
      // The next choice, the last group's member changing fastest.
      more = false;
      // With group sizes 2, 1, 1, 3 the picks run 0000, 0001, 0002, then the last three digits
      // wrap to 0 and the first moves on: 1000, 1001, 1002. When the first digit wraps too, `more`
      // stays false and the row is done.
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
  // Tallies the last tile, which may be smaller than the rest.
  if (!row_of.empty()) flush();
}

// Counts `rows` in one pass over each selected tree per row. Integer counts
// of a chunk are added in as it ends; float sums are kept per chunk and added
// in chunk order.
template <class Kind>
void pass_rows(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
               const Vec<std::size_t>& chosen, TreeSelection trees, unsigned threads, Interrupt& interrupt,
               TallyTarget out) {
  constexpr std::size_t W = Kind::width, S = Kind::shape_count;
  // Buffers are dense over the chosen rows: r counts within `chosen`, and chosen[r] is the row's
  // number in the caller's table and in `out`.
  const std::size_t cells = chosen.size() * S;
  const TreeChunks chunks(trees.count, cells, selected_nodes(tree_set, trees) * chosen.size());
  ChunkSums chunk_sums(out.sums != nullptr ? chunks.count : 0, cells);
  std::mutex merge_lock;
  run_on_threads(chunks.count, threads, interrupt, [&](std::size_t chunk, Checkpoint& checkpoint) {
    RowCounter<Kind> counter;
    TreeCounts<Kind> found;
    // Each chunk counts into its own buffer, so the lock is taken once per chunk and not for every
    // tree.
    Vec<std::uint64_t> counts(out.counts != nullptr ? cells : 0, 0);
    double* sums = out.sums != nullptr ? chunk_sums.of(chunk) : nullptr;
    for (std::size_t t = chunks.begin(chunk); t < chunks.end(chunk); ++t) {
      const TreeAt at = tree_at(trees, t);
      const Topology topology = tree_set.topology(at.tree);
      for (std::size_t r = 0; r < chosen.size(); ++r) {
        // Per row, not per tree: one tree over many rows takes seconds.
        checkpoint();
        const std::size_t k = chosen[r];
        // The error carries k, the caller's row number, not the place r among the chosen rows.
        if (!counter.count(topology, groups, rows.groups + k * W, found))
          throw_error(ErrorCode::group_count_overflow, {Kind::argument, k});
        // Nothing to add, and the normalizing division below would otherwise divide by 0.
        if (found.choices == 0) continue;
        if (sums == nullptr) {
          for (std::size_t s = 0; s < S; ++s)
            add_checked(counts[r * S + s], found.counts[s], Kind::argument, k);
          continue;
        }
        double scale = at.weight;
        // Normalizing makes a tree contribute shares of its own choices: with weight 2 and 8
        // choices the scale is 0.25, so a count of 4 adds 1.
        if (out.normalize) scale /= static_cast<double>(found.choices);
        for (std::size_t s = 0; s < S; ++s) sums[r * S + s] += static_cast<double>(found.counts[s]) * scale;
      }
    }
    // Float sums stay in the chunk's own cells. Rounding depends on the order of addition, so they
    // are added later in chunk order, not in the order threads finish.
    if (sums != nullptr) return;
    std::lock_guard<std::mutex> hold(merge_lock);
    // Integer addition gives the same total in any order, so chunks may merge as they end. The
    // counts are never negative, so a total too large is caught whichever chunk comes last.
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
                  unsigned threads, Interrupt& interrupt, TallyTarget out) {
  const std::uint64_t nodes = selected_nodes(tree_set, trees);
  // An empty selection has no mean; 0 avoids the division and leaves the limit at 1.
  const std::uint64_t mean_nodes = trees.count == 0 ? 0 : nodes / trees.count;
  // With a mean of 900 nodes the limit is 300: groups of 4, 4, 4, 4 (256 choices) are enumerated,
  // while 5, 4, 4, 4 (320) take the pass. The floor of 1 keeps rows of single-taxon groups on the
  // batch tally even for tiny trees.
  const std::uint64_t enumerate_up_to = std::max<std::uint64_t>(1, mean_nodes / kNodesPerEnumeratedChoice);
  Vec<std::size_t> enumerated, passed;
  for (std::size_t k = 0; k < rows.count; ++k) {
    // Normalized rows take the pass whatever their size, because the divisor is the row's number
    // of choices present in each tree, which RowCounter finds and a tally of separate choices does
    // not return.
    const bool small = choice_count(groups, rows.groups + k * Kind::width, Kind::width) <= enumerate_up_to;
    (small && !out.normalize ? enumerated : passed).push_back(k);
  }
  if (!enumerated.empty())
    enumerate_rows<Kind>(tree_set, groups, rows, enumerated, trees, threads, interrupt, out);
  if (!passed.empty()) pass_rows<Kind>(tree_set, groups, rows, passed, trees, threads, interrupt, out);
  // Runs once both ways have added their rows, since each fills only part of the table.
  if (out.sums != nullptr) check_finite_sums(out.sums, rows.count, Kind::shape_count);
}

template <class Kind>
void per_tree(const TreeSet& tree_set, const TaxonGroups& groups, const std::uint32_t* row,
              TreeSelection trees, unsigned threads, Interrupt& interrupt, std::uint64_t* out) {
  constexpr std::size_t S = Kind::shape_count;
  // The cell count is 0 because chunks need no buffers of their own: each tree writes straight to
  // its cells of `out`.
  const TreeChunks chunks(trees.count, 0, selected_nodes(tree_set, trees));
  run_on_threads(chunks.count, threads, interrupt, [&](std::size_t chunk, Checkpoint& checkpoint) {
    RowCounter<Kind> counter;
    TreeCounts<Kind> found;
    for (std::size_t t = chunks.begin(chunk); t < chunks.end(chunk); ++t) {
      checkpoint();
      const std::size_t tree = tree_at(trees, t).tree;
      if (!counter.count(tree_set.topology(tree), groups, row, found))
        throw_error(ErrorCode::group_tree_count_overflow, {tree});
      // Indexed by the place t in the selection, not by tree number, so chunks write separate
      // cells and need no lock. The values are assigned, so earlier contents of `out` do not
      // matter.
      for (std::size_t s = 0; s < S; ++s) out[t * S + s] = found.counts[s];
    }
  });
}

}  // namespace

void tally_group_quartets(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
                          TreeSelection trees, unsigned threads, Interrupt& interrupt, TallyTarget out) {
  tally_groups<QuartetGroups>(tree_set, groups, rows, trees, threads, interrupt, out);
}

void tally_group_quintets(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
                          TreeSelection trees, unsigned threads, Interrupt& interrupt, TallyTarget out) {
  tally_groups<QuintetGroups>(tree_set, groups, rows, trees, threads, interrupt, out);
}

// On overflow the error names the tree, as there is only one row; the tallies above name the row.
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
  // add_node needs a fixed-size array and callers pass a bare pointer, so the node's counts are
  // gathered from zero here and then added to what `sums` holds.
  std::array<T, Kind::shape_count> added{};
  Kind::template add_node<T>(sides, count, totals, added);
  for (std::size_t s = 0; s < Kind::shape_count; ++s) sums[s] += added[s];
}

}  // namespace

void add_quartet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      std::uint64_t* sums) {
  add_one_node<QuartetGroups>(sides, count, totals, sums);
}

// The type of `sums` sets the width of the arithmetic. Overflow is not reported here, so a caller
// whose choices may pass 2^64 - 1 has to pick this overload beforehand.
void add_quartet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      unsigned __int128* sums) {
  add_one_node<QuartetGroups>(sides, count, totals, sums);
}

void add_quintet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      std::uint64_t* sums) {
  add_one_node<QuintetGroups>(sides, count, totals, sums);
}

// As for quartets, but each side has five cells and `sums` fifteen.
void add_quintet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      unsigned __int128* sums) {
  add_one_node<QuintetGroups>(sides, count, totals, sums);
}

}  // namespace norvane
