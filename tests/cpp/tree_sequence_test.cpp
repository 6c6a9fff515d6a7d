// Group counts along a tree sequence: small sequences whose trees are known,
// counted both by updates and by recounts, and the refused tables.
#include "engine/tree_sequence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace norvane {
namespace {

struct Edge {
  double left, right;
  std::int32_t parent, child;
};

// A sequence of four samples (nodes 0 to 3, one per group), the inner nodes
// after them, and the quartet counts of each tree (01|23, 02|13, 03|12).
struct Case {
  std::string name;
  std::size_t node_count;
  std::vector<Edge> edges;
  std::vector<double> breakpoints;
  std::vector<std::vector<std::uint64_t>> counts;
};

// The edges in tskit's orders: in by left then by the parent's age (a node's
// number is its age here), out by right then by the parent's age, youngest
// last.
struct Table {
  std::vector<double> left, right;
  std::vector<std::int32_t> parent, child, insertion, removal;
  explicit Table(const std::vector<Edge>& edges) {
    for (const Edge& e : edges) {
      left.push_back(e.left);
      right.push_back(e.right);
      parent.push_back(e.parent);
      child.push_back(e.child);
    }
    insertion.resize(edges.size());
    std::iota(insertion.begin(), insertion.end(), 0);
    removal = insertion;
    std::sort(insertion.begin(), insertion.end(), [&](std::int32_t a, std::int32_t b) {
      return std::pair(left[a], parent[a]) < std::pair(left[b], parent[b]);
    });
    std::sort(removal.begin(), removal.end(), [&](std::int32_t a, std::int32_t b) {
      return std::pair(right[a], -parent[a]) < std::pair(right[b], -parent[b]);
    });
  }
  EdgeColumns columns() const {
    return {left.data(),      right.data(),   parent.data(), child.data(),
            insertion.data(), removal.data(), left.size()};
  }
};

SequenceCounts count(const Case& c, const Table& table, CountMethod method, unsigned threads) {
  std::vector<std::int32_t> group_of(c.node_count, kNoGroup);
  for (std::int32_t g = 0; g < 4; ++g) group_of[static_cast<std::size_t>(g)] = g;
  Interrupt interrupt;
  return count_sequence(table.columns(), c.breakpoints.back(), {group_of.data(), c.node_count, 4}, method,
                        threads, interrupt);
}

class SequenceCase : public ::testing::TestWithParam<Case> {};

TEST_P(SequenceCase, EveryTreeHasItsCountsByUpdatesAndByRecounts) {
  const Case& c = GetParam();
  const Table table(c.edges);
  for (const auto& [method, threads] :
       {std::pair{CountMethod::incremental, 1u}, std::pair{CountMethod::recount, 1u},
        std::pair{CountMethod::incremental, 3u}}) {
    const SequenceCounts found = count(c, table, method, threads);
    ASSERT_EQ(found.tree_count(), c.counts.size());
    EXPECT_EQ(found.shapes, 3u);
    for (std::size_t t = 0; t < c.counts.size(); ++t) {
      EXPECT_EQ(found.left[t], c.breakpoints[t]) << "tree " << t;
      EXPECT_EQ(found.right[t], c.breakpoints[t + 1]) << "tree " << t;
      const std::vector<std::uint64_t> cells(found.counts.begin() + static_cast<std::ptrdiff_t>(3 * t),
                                             found.counts.begin() + static_cast<std::ptrdiff_t>(3 * t + 3));
      EXPECT_EQ(cells, c.counts[t]) << "tree " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceCase,
    ::testing::Values(
        // ((0,1),(2,3)) then ((0,2),(1,3)), every edge changing.
        Case{"SwitchingSplit",
             10,
             {{0, 5, 4, 0},
              {0, 5, 4, 1},
              {0, 5, 5, 2},
              {0, 5, 5, 3},
              {0, 5, 6, 4},
              {0, 5, 6, 5},
              {5, 10, 7, 0},
              {5, 10, 7, 2},
              {5, 10, 8, 1},
              {5, 10, 8, 3},
              {5, 10, 9, 7},
              {5, 10, 9, 8}},
             {0, 5, 10},
             {{1, 0, 0}, {0, 1, 0}}},
        // One sample moves by one edge: (((0,1),2),3) then (((0,3),2),1).
        Case{"OneSampleMoves",
             7,
             {{0, 10, 4, 0},
              {0, 4, 4, 1},
              {0, 10, 5, 4},
              {0, 10, 5, 2},
              {0, 4, 6, 3},
              {0, 10, 6, 5},
              {4, 10, 4, 3},
              {4, 10, 6, 1}},
             {0, 4, 10},
             {{1, 0, 0}, {0, 0, 1}}},
        // A star: every choice meets at one node.
        Case{"Polytomy",
             5,
             {{0, 10, 4, 0}, {0, 10, 4, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}},
             {0, 10},
             {{0, 0, 0}}},
        // Lone samples, whose shape only the joining of the roots decides;
        // then two cherries; then a cherry beside two lone samples, whose
        // split every joining keeps.
        Case{"Forests",
             7,
             {{2, 6, 4, 0}, {2, 6, 4, 1}, {2, 6, 5, 2}, {2, 6, 5, 3}, {6, 9, 6, 0}, {6, 9, 6, 3}},
             {0, 2, 6, 9},
             {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

ErrorCode refusal(std::vector<Edge> edges, bool shuffle_insertion, std::size_t groups) {
  Table table(edges);
  if (shuffle_insertion) table.insertion[0] = table.insertion[1];
  std::vector<std::int32_t> group_of(6, kNoGroup);
  for (std::int32_t g = 0; g < 4; ++g) group_of[static_cast<std::size_t>(g)] = g;
  Interrupt interrupt;
  try {
    count_sequence(table.columns(), 10, {group_of.data(), group_of.size(), groups}, CountMethod::incremental,
                   1, interrupt);
  } catch (const Error& error) {
    return error.code;
  }
  return ErrorCode::count_;
}

TEST(SequenceTable, BrokenTablesAreRefused) {
  const std::vector<Edge> star = {{0, 10, 4, 0}, {0, 10, 4, 1}, {0, 10, 4, 2}, {0, 10, 4, 3}};
  EXPECT_EQ(refusal({{0, 10, 6, 0}}, false, 4), ErrorCode::sequence_edge_node);
  EXPECT_EQ(refusal({{0, 10, 4, -1}}, false, 4), ErrorCode::sequence_edge_node);
  EXPECT_EQ(refusal(star, true, 4), ErrorCode::sequence_edge_order);
  EXPECT_EQ(refusal(star, false, 9), ErrorCode::sequence_group_count);
  EXPECT_EQ(refusal(star, false, 4), ErrorCode::count_);
}

}  // namespace
}  // namespace norvane
