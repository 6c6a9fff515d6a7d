// Many quartets or quintets over many trees in one call, on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tree_set.hpp"
#include "support/interrupt.hpp"

namespace norvane {

// `count` rows of TaxonIds, row after row: four per row for quartets, five
// for quintets.
struct TaxonTable {
  const std::uint64_t* taxa;
  std::size_t count;
};

// Trees by index, a tree listed twice counted twice; with `ids` null, every
// tree once, in order (`count` then is the number of trees). `weights`, when
// not null, holds one weight per entry, in the same order.
struct TreeSelection {
  const std::uint64_t* ids;
  std::size_t count;
  const double* weights = nullptr;
};

// Counts whose per-tree arithmetic or sum over trees may pass 64 bits.
using Wide = unsigned __int128;

// Where a tally adds up, one cell per shape, row after row: each tree adds its
// counts to `counts`, or to `wide` for tables whose counts may pass 64 bits
// (the branch quartet tables), or to `sums` times its weight (1 when the
// selection has none) and, with `normalize` (group tallies only), divided by
// the tree's number of choices present (the product over the row's groups of
// their members in the tree). A target holds one of the three.
struct TallyTarget {
  TallyTarget() = default;
  TallyTarget(std::uint64_t* counts_) : counts(counts_) {}
  TallyTarget(Wide* wide_) : wide(wide_) {}
  TallyTarget(double* sums_) : sums(sums_) {}

  std::uint64_t* counts = nullptr;
  Wide* wide = nullptr;
  double* sums = nullptr;
  bool normalize = false;
};

// Adds to `out` (15 cells per quintet) what tally_single_quintet gives for
// each quintet over the selected trees.
void tally_quintets(const TreeSet& tree_set, TaxonTable quintets, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, TallyTarget out);

// Adds to `out` (3 cells per quartet, see classify_quartet) the trees of each
// shape of each quartet over the selected trees.
void tally_quartets(const TreeSet& tree_set, TaxonTable quartets, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, TallyTarget out);

// The entries of a shapes table that are no shape: the tree lacks one of the
// row's taxa, or holds them all without resolving them. Both negative, so a
// non-negative entry is exactly a counted tree.
inline constexpr std::int8_t kShapeMissing = -1;
inline constexpr std::int8_t kShapeUnresolved = -2;

// Writes the shape of each quintet or quartet in each tree, or kShapeMissing
// or kShapeUnresolved where the tree is not counted: row k, column t of a
// rows × trees table.
void quintet_shapes(const TreeSet& tree_set, TaxonTable quintets, unsigned threads, Interrupt& interrupt,
                    std::int8_t* shapes);
void quartet_shapes(const TreeSet& tree_set, TaxonTable quartets, unsigned threads, Interrupt& interrupt,
                    std::int8_t* shapes);

// Writes whether each tree has a leaf of each taxon: row t, column i of a
// trees × taxa table, 1 or 0.
void taxon_presence(const TreeSet& tree_set, Interrupt& interrupt, std::uint8_t* held);

}  // namespace norvane
