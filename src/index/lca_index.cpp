#include "index/lca_index.hpp"

#include <limits>

namespace norvane {

namespace {

// A tour of n nodes visits positions 0 to 2n - 2 and depths below n: those of
// the largest tree a line may give must fit the uint32 entries.
static_assert(2 * (kMaxNodes - 1) <= std::numeric_limits<std::uint32_t>::max());

// Appends the Euler tour of `tree`, walking with an explicit stack so that a
// chain as deep as the tree needs no call stack.
void euler_tour(const Tree& tree, LcaIndex& index) {
  struct Frame {
    NodeId node;
    NodeId next_child;
  };
  Vec<Frame> stack;
  stack.reserve(tree.node_count());
  std::size_t position = 0;

  auto enter = [&](NodeId node) {
    auto depth = static_cast<std::uint32_t>(stack.size());
    at(index.tour_nodes, position) = static_cast<std::uint32_t>(node);
    at(index.tour_depths, position) = depth;
    std::int32_t taxon = at(tree.taxa, static_cast<std::size_t>(node));
    if (taxon >= 0)
      at(index.taxon_positions, static_cast<std::size_t>(taxon)) = static_cast<std::uint32_t>(position);
    ++position;
    stack.push_back(Frame{node, at(tree.first_child, static_cast<std::size_t>(node))});
  };

  enter(0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    NodeId child = top.next_child;
    if (child != NO_NODE) {
      top.next_child = at(tree.next_sibling, static_cast<std::size_t>(child));
      enter(child);
      continue;
    }
    stack.pop_back();
    if (stack.empty()) break;
    // Back at the parent after one of its children.
    at(index.tour_nodes, position) = static_cast<std::uint32_t>(stack.back().node);
    at(index.tour_depths, position) = static_cast<std::uint32_t>(stack.size() - 1);
    ++position;
  }
}

MinTable build_min_table(const PositionArray& depths, std::size_t columns) {
  std::size_t rows = columns == 0 ? 0 : static_cast<std::size_t>(std::bit_width(columns));
  MinTable table(rows, columns);
  if (rows == 0) return table;
  std::uint32_t* first = table.row(0);
  for (std::size_t i = 0; i < columns; ++i) first[i] = static_cast<std::uint32_t>(i);
  // The depth of every cell of the row before travels along in its own array,
  // so that a row is filled from four plain streams, without looking depths up
  // by position; the compiler turns the loop into vector code. `columns` is at
  // most depths.size() (twice the node count), so the first copy is in range.
  Vec<std::uint32_t> depth_of_cell(depths.begin(), depths.begin() + static_cast<std::ptrdiff_t>(columns));
  Vec<std::uint32_t> next_depth(columns);
  for (std::size_t k = 1; (std::size_t{1} << k) <= columns; ++k) {
    const std::uint32_t* __restrict previous = table.row(k - 1);
    std::uint32_t* __restrict current = table.row(k);
    const std::uint32_t* __restrict previous_depth = depth_of_cell.data();
    std::uint32_t* __restrict current_depth = next_depth.data();
    std::size_t half = std::size_t{1} << (k - 1);
    std::size_t count = columns - (std::size_t{1} << k) + 1;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t left = previous[i];
      std::uint32_t right = previous[i + half];
      std::uint32_t left_depth = previous_depth[i];
      std::uint32_t right_depth = previous_depth[i + half];
      bool left_wins = left_depth < right_depth;  // equal depths store the right one
      current[i] = left_wins ? left : right;
      current_depth[i] = left_wins ? left_depth : right_depth;
    }
    depth_of_cell.swap(next_depth);
  }
  return table;
}

}  // namespace

LcaIndex LcaIndex::build(const TaxonSet& taxon_set, const Tree& tree) {
  LcaIndex index;
  index.taxon_positions = PositionArray(taxon_set.len());
  index.tour_nodes = PositionArray(2 * tree.node_count());
  index.tour_depths = PositionArray(2 * tree.node_count());
  euler_tour(tree, index);
  index.min_table = build_min_table(index.tour_depths, 2 * tree.unrooted_node_count());
  return index;
}

}  // namespace norvane
