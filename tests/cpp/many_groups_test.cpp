// The pass over subsets of the groups on small trees whose shapes are known.
#include "engine/many_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "support/error.hpp"

namespace norvane {
namespace {

// Children before parents, the root last; `group` -1 for inner nodes.
struct Shape {
  std::vector<std::int32_t> parent, group;
  std::uint64_t resolved;  // choices counted under some shape
};

std::vector<std::uint64_t> counts_of(std::size_t k, const Shape& shape) {
  SubsetCounter counter(k);
  std::vector<std::uint64_t> out(counter.shapes(), 99);
  EXPECT_TRUE(counter.count({shape.parent.data(), shape.group.data(), shape.parent.size()}, out.data()));
  return out;
}

TEST(ManyGroups, ShapeCountsAreTheOddFactorials) {
  EXPECT_EQ(unrooted_shape_count(4), 3u);
  EXPECT_EQ(unrooted_shape_count(5), 15u);
  EXPECT_EQ(unrooted_shape_count(6), 105u);
  EXPECT_EQ(unrooted_shape_count(7), 945u);
  EXPECT_EQ(unrooted_shape_count(8), 10395u);
}

TEST(ManyGroups, ResolvedTreesCountOnceAndPolytomiesNowhere) {
  // Six leaves, one per group: ((0,1),(2,3),(4,5)) with a three-way root;
  // the same with a four-way node; a star.
  const std::vector<Shape> shapes = {
      {{6, 6, 7, 7, 8, 8, 9, 9, 9, -1}, {0, 1, 2, 3, 4, 5, -1, -1, -1, -1}, 1},
      {{6, 6, 6, 6, 7, 7, 8, 8, -1}, {0, 1, 2, 3, 4, 5, -1, -1, -1}, 0},
      {{6, 6, 6, 6, 6, 6, -1}, {0, 1, 2, 3, 4, 5, -1}, 0},
  };
  for (const Shape& shape : shapes) {
    const std::vector<std::uint64_t> counts = counts_of(6, shape);
    EXPECT_EQ(counts.size(), 105u);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), shape.resolved);
  }
}

TEST(ManyGroups, TwoMembersOfAGroupDoubleTheChoices) {
  // ((0,0'),1,(2,3)) in four groups: both choices of group 0 show 01|23.
  const Shape shape{{5, 5, 7, 6, 6, 7, 7, -1}, {0, 0, 1, 2, 3, -1, -1, -1}, 2};
  const std::vector<std::uint64_t> counts = counts_of(4, shape);
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}), 2u);
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 2u);
}

TEST(ManyGroups, GroupCountsOutsideFourToEightAreRefused) {
  for (std::size_t k : {3u, 9u}) {
    try {
      SubsetCounter counter(k);
      ADD_FAILURE() << k;
    } catch (const Error& error) {
      EXPECT_EQ(error.code, ErrorCode::many_groups_count);
    }
  }
}

}  // namespace
}  // namespace norvane
