// Euler tour of one tree with a sparse table of range minima over its depths:
// the lowest common ancestor of two tour positions in constant time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "support/alloc.hpp"
#include "support/failure.hpp"
#include "treelib/taxon_set.hpp"
#include "treelib/tree.hpp"

namespace norvane {

// Tour positions, NodeIds or depths, zero-filled at creation.
using PositionArray = ZeroedVec<std::uint32_t>;

// Zero-filled rows × columns table of tour positions, stored row by row.
class MinTable {
 public:
  MinTable() = default;
  MinTable(std::size_t rows, std::size_t columns) : rows_(rows), columns_(columns), cells_(rows * columns) {}

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  const PositionArray& cells() const { return cells_; }

  // Checked access for reads whose indexes come from outside.
  std::uint32_t at(std::size_t row, std::size_t column,
                   std::source_location where = std::source_location::current()) const {
    if (row >= rows_ || column >= columns_) [[unlikely]]
      fail(kTableIndexMessage, where);
    return cells_[row * columns_ + column];
  }
  std::uint32_t* row(std::size_t r) { return cells_.data() + r * columns_; }

 private:
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  PositionArray cells_;
};

struct LcaIndex {
  // By TaxonId (every taxon of the file): the tour position where the tour
  // first enters the taxon's leaf; 0 means the tree lacks the taxon (the root
  // holds position 0, so no leaf of a tree with children is there).
  PositionArray taxon_positions;
  // By tour position: the NodeId visited there. Two per node are allocated;
  // the last entry is never written and stays 0.
  PositionArray tour_nodes;
  // By tour position: the depth of that node, the root at 0.
  PositionArray tour_depths;
  // Row k, column i: the tour position of least depth in [i, i + 2^k); on
  // a tie the right half's choice. Cells past columns - 2^k stay 0.
  MinTable min_table;

  static LcaIndex build(const TaxonSet& taxon_set, const Tree& tree);

  // Tour position of minimal depth between u and v, both included; on equal
  // depth the left candidate.
  std::uint32_t lca_position(std::uint32_t u, std::uint32_t v) const {
    std::uint32_t lo = u < v ? u : v;
    std::uint32_t hi = u < v ? v : u;
    // A range that reaches past the table would read cells that were never filled.
    if (hi >= min_table.columns()) [[unlikely]]
      fail(kTableIndexMessage);
    std::uint32_t length = hi - lo + 1;
    unsigned k = 31 - static_cast<unsigned>(std::countl_zero(length));
    std::uint32_t left = min_table.at(k, lo);
    std::uint32_t right = min_table.at(k, hi - (std::uint32_t{1} << k) + 1);
    return at(tour_depths, left) > at(tour_depths, right) ? right : left;
  }
};

}  // namespace norvane
