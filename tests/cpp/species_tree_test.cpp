// Species trees: the tree as written (root, every node, lengths) and the
// unrooted tree of the branch counts, both from the one checked reader.
#include "engine/species_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace norvane {
namespace {

constexpr double kNone = -1;  // no length, in the tables below

struct Written {
  std::string name;
  std::string text;
  std::vector<std::string> leaves;
  std::vector<std::int32_t> parents;  // -1: the root
  std::vector<std::int32_t> leaf;     // -1: an inner node
  std::vector<double> lengths;        // kNone: no length
};

class WrittenTreeTest : public ::testing::TestWithParam<Written> {};

TEST_P(WrittenTreeTest, KeepsTheRootEveryNodeAndEachLength) {
  const Written& want = GetParam();
  Interrupt never;
  const WrittenTree tree = read_written_tree(want.text, never);
  ASSERT_EQ(tree.leaf_names.size(), want.leaves.size());
  for (std::size_t k = 0; k < want.leaves.size(); ++k)
    EXPECT_EQ(std::string(tree.leaf_names[k].data(), tree.leaf_names[k].size()), want.leaves[k]);
  EXPECT_EQ(std::vector<std::int32_t>(tree.parents.begin(), tree.parents.end()), want.parents);
  EXPECT_EQ(std::vector<std::int32_t>(tree.leaves.begin(), tree.leaves.end()), want.leaf);
  ASSERT_EQ(tree.lengths.size(), want.lengths.size());
  for (std::size_t node = 0; node < want.lengths.size(); ++node) {
    if (want.lengths[node] == kNone) {
      EXPECT_TRUE(std::isnan(tree.lengths[node])) << node;
    } else {
      EXPECT_EQ(tree.lengths[node], want.lengths[node]) << node;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WrittenTreeTest,
    ::testing::Values(
        // A root of two children, which the branch counts suppress, stays.
        Written{"rooted",
                "((a:1,b:2.5):0.25,(c,d):4);",
                {"a", "b", "c", "d"},
                {-1, 0, 1, 1, 0, 4, 4},
                {-1, -1, 0, 1, -1, 2, 3},
                {kNone, 0.25, 1, 2.5, 4, kNone, kNone}},
        // A node of one child stays too, and a length on the root is kept.
        Written{"unary",
                "((a:0.5):1e-3,b,c):7;",
                {"a", "b", "c"},
                {-1, 0, 1, 0, 0},
                {-1, -1, 0, 1, 2},
                {7, 1e-3, 0.5, kNone, kNone}},
        Written{"nexus",
                "#NEXUS\nbegin trees;\n  translate 1 x, 2 y, 3 z;\n  tree t = (1:2,(2,3):3);\nend;\n",
                {"x", "y", "z"},
                {-1, 0, 0, 2, 2},
                {-1, 0, -1, 1, 2},
                {kNone, 2, 3, kNone, kNone}}),
    [](const ::testing::TestParamInfo<Written>& param) { return param.param.name; });

TEST(SpeciesTreeTest, TheBranchCountsUnrootTheTreeAsWritten) {
  Interrupt never;
  const std::string text = "((a:1,b:2.5):0.25,(c,d):4);";
  const WrittenTree written = read_written_tree(text, never);
  const SpeciesTree species = read_species_tree(text, never);
  // Rooted again at (a,b), the first node of three neighbours: the root's
  // two edges are one.
  EXPECT_EQ(written.node_count(), 7u);
  EXPECT_EQ(std::vector<std::int32_t>(species.parents.begin(), species.parents.end()),
            (std::vector<std::int32_t>{-1, 0, 0, 0, 3, 3}));
  EXPECT_EQ(std::vector<std::int32_t>(species.leaves.begin(), species.leaves.end()),
            (std::vector<std::int32_t>{-1, 0, 1, -1, 2, 3}));
}

TEST(SpeciesTreeTest, EitherReadingRefusesAlike) {
  Interrupt never;
  for (const std::string text : {"(a,b);(a,c);", "(a,b", "(a:x,b);"}) {
    std::string messages[2];
    try {
      read_written_tree(text, never);
    } catch (const Error& error) {
      messages[0] = std::string(error.message.data(), error.message.size());
    }
    try {
      read_species_tree(text, never);
    } catch (const Error& error) {
      messages[1] = std::string(error.message.data(), error.message.size());
    }
    EXPECT_FALSE(messages[0].empty()) << text;
    EXPECT_EQ(messages[0], messages[1]) << text;
  }
}

}  // namespace
}  // namespace norvane
