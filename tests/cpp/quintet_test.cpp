#include "shapes/quintet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quintet_oracle.hpp"
#include "quintet_record_scan.hpp"
#include "rank_view.hpp"
#include "test_support.hpp"
#include "treelib/newick.hpp"

namespace norvane {
namespace {

using Names = std::array<std::string_view, 5>;
constexpr Names kAbcde = {"a", "b", "c", "d", "e"};
constexpr int kNotCounted = -1;

// One parsed and indexed tree, with the five inputs looked up by name.
struct Quintet {
  TaxonSet taxa = TaxonSet::new_();
  Tree tree;
  LcaIndex index;

  Quintet(std::string_view text) : tree(parse_newick(text, taxa)), index(LcaIndex::build(taxa, tree)) {}

  std::array<std::uint32_t, 5> positions(const Names& names) const {
    std::array<std::uint32_t, 5> positions{};
    for (std::size_t k = 0; k < 5; ++k) positions[k] = at(index.taxon_positions, taxa.lookup(names[k]));
    return positions;
  }
  std::array<std::int64_t, 5> ids(const Names& names) const {
    std::array<std::int64_t, 5> ids{};
    for (std::size_t k = 0; k < 5; ++k) ids[k] = static_cast<std::int64_t>(taxa.lookup(names[k]));
    return ids;
  }
  // kNotCounted or the topology index.
  int classify(const Names& names) const {
    ShapeResult result = classify_quintet(index, positions(names));
    return result.counted ? result.topology : kNotCounted;
  }
  int oracle(const Names& names) const {
    quintet_oracle::Verdict verdict = quintet_oracle::classify(tree, ids(names));
    EXPECT_TRUE(verdict.present);
    return verdict.counted ? verdict.topology : kNotCounted;
  }
};

// ---------------------------------------------------------------------------
// The shape table: codes, numbering, and a tree of every shape.

struct Shape {
  std::uint32_t lo, hi;  // the two bipartition codes
  int index;
  int cherry_a[2], cherry_b[2], middle;  // inputs
};

constexpr Shape kShapes[] = {
    {3, 7, 0, {0, 1}, {3, 4}, 2},   {5, 7, 1, {0, 1}, {2, 4}, 3},    {6, 7, 2, {0, 1}, {2, 3}, 4},
    {3, 11, 3, {0, 2}, {3, 4}, 1},  {9, 11, 4, {0, 2}, {1, 4}, 3},   {10, 11, 5, {0, 2}, {1, 3}, 4},
    {5, 13, 6, {0, 3}, {2, 4}, 1},  {9, 13, 7, {0, 3}, {1, 4}, 2},   {12, 13, 8, {0, 3}, {1, 2}, 4},
    {6, 14, 9, {0, 4}, {2, 3}, 1},  {10, 14, 10, {0, 4}, {1, 3}, 2}, {12, 14, 11, {0, 4}, {1, 2}, 3},
    {3, 12, 12, {1, 2}, {3, 4}, 0}, {5, 10, 13, {1, 3}, {2, 4}, 0},  {6, 9, 14, {1, 4}, {2, 3}, 0},
};

class ShapeTable : public testing::TestWithParam<Shape> {};

TEST_P(ShapeTable, CodesNameTheShapeInEitherOrder) {
  const Shape& s = GetParam();
  EXPECT_EQ(topology_index(s.lo, s.hi), s.index);
  EXPECT_EQ(topology_index(s.hi, s.lo), s.index);
  // The codes are the cherries written as their side without input 0.
  auto code = [](const int (&cherry)[2]) {
    return bipartition_code(input_bit(cherry[0]) | input_bit(cherry[1]));
  };
  EXPECT_EQ(std::set<std::uint32_t>({code(s.cherry_a), code(s.cherry_b)}),
            std::set<std::uint32_t>({s.lo, s.hi}));
}

TEST_P(ShapeTable, TreesOfTheShapeAreClassifiedAsIt) {
  const Shape& s = GetParam();
  auto name = [](int input) { return std::string(1, static_cast<char>('a' + input)); };
  const std::string x = name(s.cherry_a[0]), y = name(s.cherry_a[1]);
  const std::string z = name(s.cherry_b[0]), w = name(s.cherry_b[1]), m = name(s.middle);
  // One unrooted shape, rooted at the middle node, on an inner edge and on the middle leaf.
  for (const std::string& text : {"((" + x + "," + y + ")," + m + ",(" + z + "," + w + "));",
                                  "(((" + x + "," + y + ")," + m + "),(" + z + "," + w + "));",
                                  "(" + m + ",((" + w + "," + z + "),(" + y + "," + x + ")));"}) {
    SCOPED_TRACE(text);
    Quintet q(text);
    EXPECT_EQ(q.classify(kAbcde), s.index);
    EXPECT_EQ(q.oracle(kAbcde), s.index);
  }
}

INSTANTIATE_TEST_SUITE_P(AllFifteen, ShapeTable, testing::ValuesIn(kShapes));

TEST(TopologyIndex, EveryOtherPairOfCodesIsInvalid) {
  auto is_shape = [](std::uint32_t u, std::uint32_t v) {
    for (const Shape& s : kShapes)
      if ((u == s.lo && v == s.hi) || (u == s.hi && v == s.lo)) return true;
    return false;
  };
  int invalid = 0;
  for (std::uint32_t u = 0; u < 32; ++u) {
    for (std::uint32_t v = 0; v < 32; ++v) {
      if (is_shape(u, v)) continue;
      ++invalid;
      EXPECT_EQ(failure_of([&] { topology_index(u, v); }), "Invalid bipartitions") << u << ", " << v;
    }
  }
  EXPECT_EQ(invalid, 32 * 32 - 30);
  for (std::uint32_t big : {16u, 31u, 255u, 259u, 0xFFFFFFFFu})
    EXPECT_EQ(failure_of([&] { topology_index(3, big); }), "Invalid bipartitions") << big;
}

TEST(BipartitionCode, NamesTheSideWithoutInputZero) {
  EXPECT_EQ(
      (std::array<std::uint32_t, 5>{input_bit(0), input_bit(1), input_bit(2), input_bit(3), input_bit(4)}),
      (std::array<std::uint32_t, 5>{16, 8, 4, 2, 1}));
  std::set<std::uint32_t> two_three;
  for (std::uint32_t mask = 0; mask < 32; ++mask) {
    EXPECT_EQ(bipartition_code(mask), bipartition_code(mask ^ 31)) << mask;
    EXPECT_LT(bipartition_code(mask), 16u) << mask;
    EXPECT_EQ(bipartition_code(mask) & input_bit(0), 0u) << mask;
    const int size = std::popcount(mask);
    if (size == 2 || size == 3) two_three.insert(bipartition_code(mask));
  }
  EXPECT_EQ(two_three, (std::set<std::uint32_t>{3, 5, 6, 7, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(bipartition_code(input_bit(0) | input_bit(1)), 7u);
  EXPECT_EQ(bipartition_code(input_bit(3) | input_bit(4)), 3u);
}

// ---------------------------------------------------------------------------
// The deepest-meeting scan.

TEST(DeepestMeeting, EarliestOfTheDeepestUnlessThreeMembersMeet) {
  // The second scan of ((a,b),(c,(d,e))) with the cherry {d,e}: pairs of a, b,
  // c, then each joined to the cherry. a-b meets at depth 1, c-cherry at
  // another node of depth 1, the rest at the root: the earlier record wins.
  Quintet q("((a,b),(c,(d,e)));");
  const auto p = q.positions(kAbcde);
  const std::uint32_t cherry = q.index.lca_position(p[3], p[4]);
  auto depth = [&](std::uint32_t u, std::uint32_t v) {
    return q.index.tour_depths[q.index.lca_position(u, v)];
  };
  const std::array<std::uint32_t, 6> second_scan = {depth(p[0], p[1]),   depth(p[0], p[2]),
                                                    depth(p[1], p[2]),   depth(p[0], cherry),
                                                    depth(p[1], cherry), depth(p[2], cherry)};
  EXPECT_EQ(second_scan, (std::array<std::uint32_t, 6>{1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(deepest_meeting(second_scan), 0u);

  // One cherry, or two at one depth: the earliest deepest meeting.
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 6>{0, 0, 0, 0, 2, 1}), 4u);
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 10>{1, 1, 1, 1, 1, 1, 3, 1, 3, 1}), 6u);
  // Three, four, six or ten pairs at the greatest depth: three or more
  // members meet at one node, as in ((a,b,c),(d,e)) and (a,b,c,d,e).
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 6>{2, 2, 2, 0, 0, 0}), kUnresolved);
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 6>{5, 5, 5, 5, 5, 5}), kUnresolved);
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 10>{1, 1, 0, 0, 1, 0, 0, 0, 0, 1}), kUnresolved);
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 10>{}), kUnresolved);
  // Repeats at a shallower depth do not count.
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 10>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 9u);
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 6>{7, 3, 3, 3, 7, 3}), 0u);
  // Depths compare as unsigned numbers.
  EXPECT_EQ(deepest_meeting(std::array<std::uint32_t, 6>{1, 0xFFFFFFFFu, 2, 0, 0, 0}), 1u);
}

// ---------------------------------------------------------------------------
// Named trees and name orders.

struct Case {
  const char* what;
  const char* tree;
  Names names;
  int expected;  // kNotCounted or the topology index
};

class ClassifyCase : public testing::TestWithParam<Case> {};

TEST_P(ClassifyCase, MatchesExpectedAndOracle) {
  const Case& c = GetParam();
  SCOPED_TRACE(std::string(c.what) + ": " + c.tree);
  Quintet q(c.tree);
  EXPECT_EQ(q.classify(c.names), c.expected);
  EXPECT_EQ(q.oracle(c.names), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ClassifyCase,
    testing::Values(
        Case{"two cherries", "((a,b),(c,(d,e)));", kAbcde, 0},
        Case{"names reversed", "((a,b),(c,(d,e)));", {"e", "d", "c", "b", "a"}, 0},
        Case{"root of three children", "((a,b),c,(d,e));", kAbcde, 0},
        Case{"caterpillar rooted at a leaf", "(a,(b,(c,(d,e))));", kAbcde, 0},
        Case{"rooted on the middle leaf", "(c,((a,b),(d,e)));", kAbcde, 0},
        Case{"a with c", "((a,c),(b,(d,e)));", kAbcde, 3},
        Case{"a in the middle", "((b,c),(a,(d,e)));", kAbcde, 12},
        Case{"a with e", "((a,e),(b,(c,d)));", kAbcde, 9},
        Case{"a in the middle, b with e", "((b,e),(a,(c,d)));", kAbcde, 14},
        Case{"names reordered", "((a,c),(b,(d,e)));", {"e", "d", "c", "b", "a"}, 1},
        Case{"star", "(a,b,c,d,e);", kAbcde, kNotCounted},
        Case{"three meet in a cherry", "((a,b,c),(d,e));", kAbcde, kNotCounted},
        Case{"three meet after the first cherry", "(((a,b),c,d),e);", kAbcde, kNotCounted},
        Case{"four meet at the root", "(a,b,c,(d,e));", kAbcde, kNotCounted},
        Case{"three input subtrees below one node", "((a,b),(c,d,e,f));", kAbcde, kNotCounted},
        Case{"multifurcation passed by two", "((a,b),(c,(d,e,f)));", {"a", "b", "c", "d", "f"}, 0},
        Case{"multifurcation in a cherry", "((a,b,x),(c,(d,e)));", kAbcde, 0},
        Case{"multifurcation at the root", "((a,b),(c,d),(e,f));", kAbcde, 2},
        Case{"extra leaves", "((a,(x,y)),(b,(c,(d,e))));", kAbcde, 0},
        Case{"one-child nodes and decorations", "(((a:1,b:2)90:0.5),((c)[x],(d,e)));", kAbcde, 0},
        Case{"equal cherries, first found", "((a,b),c,(d,e));", {"d", "e", "c", "a", "b"}, 0},
        Case{"equal cherries, split inputs", "((a,b),c,(d,e));", {"a", "d", "c", "b", "e"}, 7},
        Case{"later leaf of a taxon", "((a,b),(c,(d,(e,a))));", kAbcde, 11},
        Case{"same name twice", "((a,b),(c,(d,e)));", {"a", "a", "c", "d", "e"}, 0},
        Case{"same name apart", "((a,b),(c,(d,e)));", {"c", "d", "a", "e", "a"}, 13},
        Case{"two names twice", "((a,b),(c,(d,e)));", {"a", "a", "d", "d", "e"}, 2},
        Case{"same name three times", "((a,b),(c,(d,e)));", {"a", "a", "a", "d", "e"}, kNotCounted},
        Case{"same name five times", "((a,b),(c,(d,e)));", {"a", "a", "a", "a", "a"}, kNotCounted}));

// ---------------------------------------------------------------------------
// Random trees against the oracle.

struct RandomRun {
  const char* name;
  std::uint64_t seed;
  quintet_oracle::TreeShape shape;
  bool expect_unresolved;  // whether multifurcations must have produced uncounted trees
};

class ClassifyRandom : public testing::TestWithParam<RandomRun> {};

TEST_P(ClassifyRandom, AgreesWithOracle) {
  const RandomRun& run = GetParam();
  quintet_oracle::Random random(run.seed);
  std::vector<std::string> pool;
  for (int i = 0; i < 64; ++i) pool.push_back((i % 7 == 0 ? "\xc3\x9f" : "t") + std::to_string(i));

  std::array<int, kTopologyCount> seen{};
  int not_counted = 0, absent = 0, repeated_counted = 0, compared = 0;
  for (int round = 0; round < 3000; ++round) {
    // Leaves: a random part of the pool, sometimes with one name on two leaves.
    std::vector<std::string> labels = pool;
    for (std::size_t i = labels.size(); i > 1; --i) std::swap(labels[i - 1], labels[random.below(i)]);
    labels.resize(random.between(5, 60));
    if (random.chance(5)) labels[random.below(labels.size())] = labels[random.below(labels.size())];
    const std::string text = quintet_oracle::random_newick(random, labels, run.shape);

    // Every pool name is registered, as other trees of a file would have done,
    // in an order unrelated to the names.
    TaxonSet taxa = TaxonSet::new_();
    std::vector<std::string> order = pool;
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
    for (const std::string& name : order) taxa.get_or_insert(name);
    const Tree tree = parse_newick(text, taxa);
    const LcaIndex index = LcaIndex::build(taxa, tree);

    for (int query = 0; query < 8; ++query) {
      std::array<std::string, 5> names;
      for (std::string& name : names)
        name = random.chance(90) ? labels[random.below(labels.size())] : pool[random.below(pool.size())];
      if (random.chance(15)) names[random.below(5)] = names[random.below(5)];

      std::array<std::uint32_t, 5> positions{};
      std::array<std::int64_t, 5> ids{};
      bool present = true;
      for (std::size_t k = 0; k < 5; ++k) {
        ids[k] = static_cast<std::int64_t>(taxa.lookup(names[k]));
        positions[k] = at(index.taxon_positions, static_cast<std::size_t>(ids[k]));
        present &= positions[k] != 0;
      }
      const quintet_oracle::Verdict expected = quintet_oracle::classify(tree, ids);
      quintet_oracle::Verdict actual{present, false, -1};
      if (present) {
        const ShapeResult result = classify_quintet(index, positions);
        actual.counted = result.counted;
        actual.topology = result.topology;
      }
      ASSERT_EQ(actual, expected) << "seed " << run.seed << " round " << round << " query " << query << "\n"
                                  << text << "\nnames " << names[0] << " " << names[1] << " " << names[2]
                                  << " " << names[3] << " " << names[4];
      ++compared;
      if (!expected.present) {
        ++absent;
      } else if (!expected.counted) {
        ++not_counted;
      } else {
        ++seen[static_cast<std::size_t>(expected.topology)];
        bool repeated = false;
        for (std::size_t k = 0; k < 5; ++k)
          for (std::size_t l = k + 1; l < 5; ++l) repeated |= names[k] == names[l];
        repeated_counted += repeated;
      }
    }
  }
  EXPECT_EQ(compared, 3000 * 8);
  for (std::size_t k = 0; k < kTopologyCount; ++k)
    EXPECT_GT(seen[k], 0) << "topology " << k << " never drawn";
  EXPECT_GT(absent, 0);
  EXPECT_GT(repeated_counted, 0);
  if (run.expect_unresolved) {
    EXPECT_GT(not_counted, 0);
  }
}

// Any five tour positions, not only those of taxa: inner nodes, the root's
// entries, repeats, and positions beyond the table. The classifier answers as
// the record-by-record scan does, and fails where it fails, with its message.
TEST_P(ClassifyRandom, AgreesWithTheRecordScanAtAnyPositions) {
  const RandomRun& run = GetParam();
  quintet_oracle::Random random(run.seed ^ 0xa11a);
  std::array<int, kTopologyCount> seen{};
  int not_counted = 0, failed = 0, compared = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> labels;
    const std::size_t leaves = random.between(1, 40);
    for (std::size_t i = 0; i < leaves; ++i) labels.push_back(std::string("t").append(std::to_string(i)));
    const std::string text = quintet_oracle::random_newick(random, labels, run.shape);
    TaxonSet taxa = TaxonSet::new_();
    const Tree tree = parse_newick(text, taxa);
    const LcaIndex index = LcaIndex::build(taxa, tree);
    const auto columns = static_cast<std::uint32_t>(index.min_table.columns());
    const auto tour = static_cast<std::uint32_t>(index.tour_depths.size());

    for (int query = 0; query < 20; ++query) {
      std::array<std::uint32_t, 5> positions{};
      const bool beyond = random.chance(5);
      for (std::uint32_t& position : positions) {
        if (random.chance(60) && taxa.len() > 0)
          position = index.taxon_positions[random.below(taxa.len())];
        else
          position = static_cast<std::uint32_t>(random.below(columns));
        if (random.chance(10)) position = positions[random.below(5)];
      }
      if (beyond)
        positions[random.below(5)] = columns + static_cast<std::uint32_t>(random.below(tour - columns + 3));

      const std::string expected_failure =
          failure_of([&] { (void)quintet_record_scan::classify(index, positions); });
      const std::string actual_failure = failure_of([&] { (void)classify_quintet(index, positions); });
      ASSERT_EQ(actual_failure, expected_failure) << text << " round " << round << " query " << query;
      ++compared;
      if (expected_failure != "<no failure>") {
        ++failed;
        continue;
      }
      const ShapeResult expected = quintet_record_scan::classify(index, positions);
      const ShapeResult actual = classify_quintet(index, positions);
      ASSERT_EQ(actual.counted, expected.counted) << text << " round " << round << " query " << query;
      if (!expected.counted) {
        ++not_counted;
        continue;
      }
      ASSERT_EQ(actual.topology, expected.topology) << text << " round " << round << " query " << query;
      ++seen[expected.topology];
    }
  }
  EXPECT_EQ(compared, 2000 * 20);
  for (std::size_t k = 0; k < kTopologyCount; ++k)
    EXPECT_GT(seen[k], 0) << "topology " << k << " never drawn";
  EXPECT_GT(not_counted, 0);
  EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ClassifyRandom,
    testing::Values(RandomRun{"binary",
                              0x5eed0001,
                              {.polytomy_percent = 0, .unary_percent = 0, .decoration_percent = 0},
                              false},
                    RandomRun{"polytomies",
                              0x5eed0002,
                              {.polytomy_percent = 35, .unary_percent = 0, .decoration_percent = 10},
                              true},
                    RandomRun{"polytomies_unary_decorated",
                              0x5eed0003,
                              {.polytomy_percent = 60, .unary_percent = 8, .decoration_percent = 40},
                              true}),
    [](const testing::TestParamInfo<RandomRun>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The shape from the tour order and four neighbour depths.

TEST(QuintetInTourOrder, SortsByKeyAndKeepsTheInputsOrderAmongEqualKeys) {
  int arrays = 0;
  for (std::uint32_t code = 0; code < 5 * 5 * 5 * 5 * 5; ++code) {
    std::array<std::uint32_t, 5> keys;
    for (std::uint32_t k = 0, rest = code; k < 5; ++k, rest /= 5) keys[k] = 100 + rest % 5;
    const QuintetOrder order = quintet_keys_in_tour_order(keys);
    std::array<std::uint32_t, 5> inputs;
    for (std::size_t k = 0; k < 5; ++k) inputs[k] = static_cast<std::uint32_t>(order[k] & 7);
    for (std::size_t k = 0; k < 5; ++k) ASSERT_EQ(order[k] >> 3, keys[inputs[k]]) << code;
    for (std::size_t k = 0; k + 1 < 5; ++k) {
      ASSERT_LE(keys[inputs[k]], keys[inputs[k + 1]]) << code;
      if (keys[inputs[k]] == keys[inputs[k + 1]]) {
        ASSERT_LT(inputs[k], inputs[k + 1]) << code;
      }
    }
    std::sort(inputs.begin(), inputs.end());
    ASSERT_EQ(inputs, (std::array<std::uint32_t, 5>{0, 1, 2, 3, 4})) << code;
    ++arrays;
  }
  EXPECT_EQ(arrays, 3125);
}

// Every order of the inputs along the tour, and every order that four
// neighbour depths can take (four values of 0 to 3 take them all): the rule
// answers as the scan over the ten pairs does, each pair's depth being the
// least neighbour depth between its two places.
TEST(QuintetInTourOrder, AnswersAsThePairScanForEveryOrderOfDepths) {
  std::array<std::uint8_t, 5> inputs = {0, 1, 2, 3, 4};
  std::array<int, kTopologyCount> seen{};
  int orders = 0, not_counted = 0;
  do {
    QuintetOrder order;
    std::array<std::size_t, 5> place;
    for (std::size_t k = 0; k < 5; ++k) {
      order[k] = std::uint64_t{k} << 3 | inputs[k];
      place[inputs[k]] = k;
    }
    for (std::uint32_t code = 0; code < 256; ++code) {
      std::array<std::uint32_t, 4> neighbours;
      for (std::size_t i = 0; i < 4; ++i) neighbours[i] = code >> (2 * i) & 3;
      std::array<std::uint32_t, 10> depths;
      for (std::size_t r = 0; r < 10; ++r) {
        const std::size_t lo = std::min(place[kPairsOf<5>[r][0]], place[kPairsOf<5>[r][1]]);
        const std::size_t hi = std::max(place[kPairsOf<5>[r][0]], place[kPairsOf<5>[r][1]]);
        depths[r] = *std::min_element(neighbours.begin() + static_cast<std::ptrdiff_t>(lo),
                                      neighbours.begin() + static_cast<std::ptrdiff_t>(hi));
      }
      const ShapeResult expected = classify_quintet_depths(depths);
      const ShapeResult actual = classify_quintet_in_order(order, neighbours);
      ASSERT_EQ(actual.counted, expected.counted) << orders << " " << code;
      if (!expected.counted) {
        ++not_counted;
        continue;
      }
      ASSERT_EQ(actual.topology, expected.topology) << orders << " " << code;
      ++seen[expected.topology];
    }
    ++orders;
  } while (std::next_permutation(inputs.begin(), inputs.end()));
  EXPECT_EQ(orders, 120);
  EXPECT_GT(not_counted, 0);
  for (std::size_t k = 0; k < kTopologyCount; ++k) EXPECT_GT(seen[k], 0) << "topology " << k;
}

// Every quintet of small random trees, the same taxon in several places and
// a taxon the tree lacks included: the order rule on the tour's view and on a
// view of ranks, the scan over the ten pairs, and the split oracle all agree.
class EveryQuintet : public testing::TestWithParam<RandomRun> {};

TEST_P(EveryQuintet, OfSmallTreesAgreesWithThePairScanAndTheOracle) {
  const RandomRun& run = GetParam();
  quintet_oracle::Random random(run.seed ^ 0xe7e7);
  std::array<int, kTopologyCount> seen{};
  int not_counted = 0, absent = 0, repeated_counted = 0;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> labels;
    for (std::size_t i = 0, leaves = random.between(5, 8); i < leaves; ++i)
      labels.push_back(std::string("t").append(std::to_string(i)));
    const std::string text = quintet_oracle::random_newick(random, labels, run.shape);
    TaxonSet taxa = TaxonSet::new_();
    taxa.get_or_insert("elsewhere");  // a taxon of the file that this tree lacks
    const Tree tree = parse_newick(text, taxa);
    const LcaIndex index = LcaIndex::build(taxa, tree);
    const test_views::RankView ranks(index);
    const std::size_t n = taxa.len();

    std::size_t quintets = 1;
    for (int k = 0; k < 5; ++k) quintets *= n;
    for (std::size_t code = 0; code < quintets; ++code) {
      std::array<std::int64_t, 5> ids{};
      std::array<std::uint32_t, 5> positions{}, keys{};
      bool present = true, repeated = false;
      for (std::size_t k = 0, rest = code; k < 5; ++k, rest /= n) {
        ids[k] = static_cast<std::int64_t>(rest % n);
        positions[k] = index.taxon_positions[rest % n];
        keys[k] = ranks.key(rest % n);
        present &= positions[k] != 0;
        ASSERT_EQ(positions[k] != 0, keys[k] != test_views::RankView::kAbsent);
        for (std::size_t l = 0; l < k; ++l) repeated |= ids[l] == ids[k];
      }
      const quintet_oracle::Verdict expected = quintet_oracle::classify(tree, ids);
      ASSERT_EQ(present, expected.present) << text << " quintet " << code;
      if (!present) {
        ++absent;
        continue;
      }
      const ShapeResult by_pairs = classify_quintet_depths(meeting_depths(index, positions));
      const ShapeResult by_tour = classify_quintet(index, positions);
      const ShapeResult by_ranks = classify_quintet(ranks, keys);
      for (const ShapeResult& result : {by_pairs, by_tour, by_ranks}) {
        ASSERT_EQ(result.counted, expected.counted) << text << " quintet " << code;
        if (expected.counted) {
          ASSERT_EQ(result.topology, expected.topology) << text << " quintet " << code;
        }
      }
      if (!expected.counted) {
        ++not_counted;
        continue;
      }
      ++seen[static_cast<std::size_t>(expected.topology)];
      repeated_counted += repeated;
    }
  }
  for (std::size_t k = 0; k < kTopologyCount; ++k) EXPECT_GT(seen[k], 0) << "topology " << k;
  EXPECT_GT(absent, 0);
  EXPECT_GT(not_counted, 0);  // repeats of one taxon three times, and polytomies
  EXPECT_GT(repeated_counted, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EveryQuintet,
    testing::Values(RandomRun{"binary", 0x5eed0001, {.polytomy_percent = 0, .unary_percent = 0}, false},
                    RandomRun{"polytomies", 0x5eed0002, {.polytomy_percent = 40, .unary_percent = 0}, true},
                    RandomRun{
                        "polytomies_unary", 0x5eed0003, {.polytomy_percent = 40, .unary_percent = 25}, true}),
    [](const testing::TestParamInfo<RandomRun>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace norvane
