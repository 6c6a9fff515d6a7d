#include "engine/call_results.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "shapes/quartet.hpp"
#include "shapes/quintet.hpp"

namespace norvane {
namespace {

std::string text(const String& s) { return std::string(s.data(), s.size()); }

std::vector<std::string> texts(const Vec<String>& labels) {
  std::vector<std::string> out;
  for (const String& label : labels) out.push_back(text(label));
  return out;
}

TEST(CallResultsTest, LabelsSpellEachShapeOfTheTables) {
  const std::vector<std::string> quintets = texts(quintet_shape_labels());
  ASSERT_EQ(quintets.size(), kTopologyCount);
  EXPECT_EQ(quintets[0], "((0,1),2,(3,4))");
  for (std::size_t k = 0; k < kTopologyCount; ++k) {
    const QuintetShape shape = quintet_shape(k);
    const std::string& label = quintets[k];
    ASSERT_EQ(label.size(), 15u) << label;
    EXPECT_EQ(label[2] - '0', shape.cherry_a[0]);
    EXPECT_EQ(label[4] - '0', shape.cherry_a[1]);
    EXPECT_EQ(label[7] - '0', shape.middle);
    EXPECT_EQ(label[10] - '0', shape.cherry_b[0]);
    EXPECT_EQ(label[12] - '0', shape.cherry_b[1]);
  }
  EXPECT_EQ(texts(quartet_shape_labels()), (std::vector<std::string>{"01|23", "02|13", "03|12"}));
}

TEST(CallResultsTest, EachTaxonFindsItsSpeciesLeafByName) {
  SpeciesTree species;
  for (const char* name : {"C", "A", "B", ""}) species.leaf_names.emplace_back(std::string_view(name));
  Vec<String> names;
  for (const char* name : {"A", "", "B", "Z", "C", "A"}) names.emplace_back(std::string_view(name));
  const Vec<std::int32_t> leaves = species_leaf_of_taxa(species, names);
  EXPECT_EQ(std::vector<std::int32_t>(leaves.begin(), leaves.end()),
            (std::vector<std::int32_t>{1, -1, 2, -1, 0, 1}));
}

TEST(CallResultsTest, GroupNamesGoToTheirMembersAndAnEmptyOneToNoLeaf) {
  TaxonGroups groups;
  groups.members = {3, 0, 2};
  groups.starts = {0, 2, 3};
  Vec<String> names;
  names.emplace_back(std::string_view("ab"));
  names.emplace_back();
  const Vec<String> out = species_names_of_groups(groups, names, 5);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(text(out[0]), "ab");
  EXPECT_EQ(text(out[3]), "ab");
  EXPECT_TRUE(out[1].empty());
  EXPECT_TRUE(out[4].empty());
  EXPECT_TRUE(out[2].empty());
  SpeciesTree species;
  species.leaf_names.emplace_back(std::string_view("ab"));
  const Vec<std::int32_t> leaves = species_leaf_of_taxa(species, out);
  EXPECT_EQ(std::vector<std::int32_t>(leaves.begin(), leaves.end()),
            (std::vector<std::int32_t>{0, -1, -1, 0, -1}));
}

TEST(CallResultsTest, SingletonGroupsHoldOneTaxonEach) {
  const std::uint64_t row[] = {7, 2, 9, 4};
  const TaxonGroups groups = singleton_groups(row, 4);
  ASSERT_EQ(groups.count(), 4u);
  for (std::size_t g = 0; g < 4; ++g) {
    EXPECT_EQ(groups.size(g), 1u);
    EXPECT_EQ(groups.members[groups.starts[g]], row[g]);
  }
}

struct NonFiniteCase {
  std::vector<double> sums;
  std::size_t first;
};

class FirstNonFiniteTest : public testing::TestWithParam<NonFiniteCase> {};

TEST_P(FirstNonFiniteTest, FindsTheFirstSumPastTheLargestDouble) {
  const NonFiniteCase& c = GetParam();
  EXPECT_EQ(first_non_finite(c.sums.data(), c.sums.size()), c.first);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(Sums, FirstNonFiniteTest,
                         testing::Values(NonFiniteCase{{}, 0}, NonFiniteCase{{0.0, kMax, 1.5}, 3},
                                         NonFiniteCase{{1.0, kInf, std::nan("")}, 1},
                                         NonFiniteCase{{1.0, 2.0, std::nan("")}, 2},
                                         NonFiniteCase{{kInf}, 0}));

}  // namespace
}  // namespace norvane
