// Quartet and quintet counts over groups of taxa: for a row of groups, how
// many one-taxon-per-group choices show each shape, in one pass per tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/batch.hpp"
#include "engine/tree_set.hpp"
#include "support/alloc.hpp"
#include "support/interrupt.hpp"

namespace norvane {

// Disjoint, non-empty groups of TaxonIds: group g holds
// members[starts[g]] to members[starts[g + 1] - 1].
struct TaxonGroups {
  Vec<std::uint64_t> members;
  Vec<std::size_t> starts{0};

  std::size_t count() const { return starts.size() - 1; }
  std::size_t size(std::size_t group) const { return starts[group + 1] - starts[group]; }
};

// `count` rows of group numbers, row after row: four per row for quartets,
// five for quintets; the groups of a row are distinct.
struct GroupRows {
  const std::uint32_t* groups;
  std::size_t count;
};

// The group tallies add up into the batch tallies' target; the binding's
// name for it.
using GroupTarget = TallyTarget;

// A plain tally (no normalize) counts a row by enumerating its choices
// through the batch tallies where their number (the product of the group
// sizes) is at most the selected trees' mean node count over this, and at
// least where it is 1: a choice classified by the LCA index costs about what
// a pass costs per three nodes (measured on 400-leaf trees, where the two
// meet near 256 choices: bench/groups_bench.py).
inline constexpr std::uint64_t kNodesPerEnumeratedChoice = 3;

// Adds each row's counts over the selected trees into `out` (3 or 15 cells per
// row). Throws count_overflow where a count would not fit in 64 bits.
void tally_group_quartets(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
                          TreeSelection trees, unsigned threads, Interrupt& interrupt, TallyTarget out);
void tally_group_quintets(const TreeSet& tree_set, const TaxonGroups& groups, GroupRows rows,
                          TreeSelection trees, unsigned threads, Interrupt& interrupt, TallyTarget out);

// Writes the counts of the one row `row` in each selected tree: 3 or 15 cells
// per entry of the selection, in its order (weights are not read).
void group_quartets_per_tree(const TreeSet& tree_set, const TaxonGroups& groups, const std::uint32_t* row,
                             TreeSelection trees, unsigned threads, Interrupt& interrupt, std::uint64_t* out);
void group_quintets_per_tree(const TreeSet& tree_set, const TaxonGroups& groups, const std::uint32_t* row,
                             TreeSelection trees, unsigned threads, Interrupt& interrupt, std::uint64_t* out);

// The counts one node adds to `sums` (3 or 15 cells) from its `count`
// non-empty sides (4 or 5 cells each, the members of each group on the side)
// and the groups' totals: the per-node forms of the tallies above, exact
// modulo 2^64 or 2^128. Any walk over trees that keeps sides calls these.
void add_quartet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      std::uint64_t* sums);
void add_quartet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      unsigned __int128* sums);
void add_quintet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      std::uint64_t* sums);
void add_quintet_node(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals,
                      unsigned __int128* sums);

}  // namespace norvane
