// Many quintets over many trees in one call, on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tree_set.hpp"
#include "support/interrupt.hpp"

namespace norvane {

// `count` rows of five TaxonIds, row after row.
struct QuintetTable {
  const std::uint64_t* taxa;
  std::size_t count;
};

// Trees by index, a tree listed twice counted twice; with `ids` null, every
// tree once, in order (`count` then is the number of trees).
struct TreeSelection {
  const std::uint64_t* ids;
  std::size_t count;
};

// Adds to `counts` (15 per quintet, row after row) what tally_single_quintet
// gives for each quintet over the selected trees.
void tally_quintets(const TreeSet& tree_set, QuintetTable quintets, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, std::uint64_t* counts);

// Writes the shape index of each quintet in each tree, or -1 where the tree
// is not counted: row k, column t of a quintets × trees table.
void quintet_shapes(const TreeSet& tree_set, QuintetTable quintets, unsigned threads, Interrupt& interrupt,
                    std::int8_t* shapes);

}  // namespace norvane
