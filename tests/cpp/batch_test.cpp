#include "engine/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "engine/pair_depths.hpp"
#include "engine/workers.hpp"
#include "quintet_oracle.hpp"
#include "shapes/quartet.hpp"
#include "shapes/quintet.hpp"
#include "test_support.hpp"

namespace norvane {
namespace {

TreeSet from_text(std::string_view text) {
  Interrupt never;
  auto loaded = TreeSet::from_text(text, never);
  return std::move(loaded.value());
}

constexpr std::string_view kTrees =
    "((A,B),C,(D,E));\n((A,C),B,(D,E));\n(A,B,C,D,E);\n((A,B),C);\n\n(((A,B),F),(C,(D,E)));\n";

TEST(RunOnThreads, EveryItemRunsOnceWhateverTheThreadCount) {
  for (unsigned threads : {1u, 2u, 5u, 64u}) {
    Interrupt never;
    std::vector<std::atomic<int>> runs(37);
    run_on_threads(runs.size(), threads, never, [&](std::size_t item, Checkpoint&) { runs[item] += 1; });
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1) << threads;
  }
}

TEST(RunOnThreads, AFailureOnAWorkerReachesTheCallerAndStopsTheOthers) {
  Interrupt never;
  std::atomic<int> finished{0};
  std::string message = failure_of([&] {
    run_on_threads(1000, 3, never, [&](std::size_t item, Checkpoint& checkpoint) {
      if (item == 0) fail("worker gave up");
      // Every other item waits for the failure, then meets a checkpoint.
      while (!never.stopped()) std::this_thread::yield();
      checkpoint();
      finished += 1;
    });
  });
  EXPECT_EQ(message, "worker gave up");
  EXPECT_EQ(finished.load(), 0);
}

TEST(RunOnThreads, APollThatSaysStopEndsTheWork) {
  struct Poller {
    int polls = 0;
    static bool poll(void* self) { return ++static_cast<Poller*>(self)->polls >= 1; }
  } poller;
  Interrupt interrupt(&Poller::poll, &poller);
  std::atomic<int> done{0};
  EXPECT_THROW(run_on_threads(100, 2, interrupt,
                              [&](std::size_t, Checkpoint& checkpoint) {
                                // Only the calling thread polls, before its first item.
                                while (!interrupt.stopped()) std::this_thread::yield();
                                checkpoint();
                                done += 1;
                              }),
               Interrupted);
  EXPECT_EQ(poller.polls, 1);
  EXPECT_EQ(done.load(), 0);
}

TEST(RunOnThreads, TheCallingThreadKeepsPollingWhileItWaitsForTheOthers) {
  // The calling thread's item ends at once and the poll says stop only after
  // that, so the stop can come only from a poll made while it waits; the
  // helper's item holds out until stopped, or gives up after ten seconds.
  std::atomic<bool> caller_done{false};
  struct Poller {
    std::atomic<bool>* caller_done;
    static bool poll(void* self) { return static_cast<Poller*>(self)->caller_done->load(); }
  } poller{&caller_done};
  Interrupt interrupt(&Poller::poll, &poller);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helper_started{false};
  std::atomic<bool> helper_gave_up{false};
  EXPECT_THROW(run_on_threads(2, 2, interrupt,
                              [&](std::size_t, Checkpoint& checkpoint) {
                                if (std::this_thread::get_id() == caller) {
                                  // So that the helper takes the other item.
                                  while (!helper_started) std::this_thread::yield();
                                  caller_done = true;
                                  return;
                                }
                                helper_started = true;
                                const auto deadline =
                                    std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                while (!interrupt.stopped() && std::chrono::steady_clock::now() < deadline)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                helper_gave_up = !interrupt.stopped();
                                checkpoint();
                              }),
               Interrupted);
  EXPECT_FALSE(helper_gave_up.load());
}

TEST(BatchTally, EqualsTheSingleTallyOnEveryTreeChoice) {
  const TreeSet set = from_text(kTrees);
  const std::vector<QuintetNames> names = {{"A", "B", "C", "D", "E"},
                                           {"E", "D", "C", "B", "A"},
                                           {"A", "B", "C", "D", "F"},
                                           {"A", "A", "C", "D", "E"}};
  std::vector<std::uint64_t> taxa;
  for (const auto& quintet : names)
    for (std::string_view name : quintet) taxa.push_back(set.collection.taxon_set.lookup(name));
  const TaxonTable table{taxa.data(), names.size()};

  for (unsigned threads : {1u, 2u, 7u}) {
    Interrupt never;
    std::vector<std::uint64_t> counts(names.size() * kTopologyCount, 0);
    tally_quintets(set, table, TreeSelection{nullptr, set.tree_count()}, threads, never, counts.data());
    for (std::size_t k = 0; k < names.size(); ++k) {
      const QuintetCounts single = set.tally_single_quintet(names[k]);
      EXPECT_TRUE(
          std::equal(single.begin(), single.end(), counts.begin() + static_cast<std::ptrdiff_t>(k * 15)));
    }
    // The first tree three times and the second once.
    const std::vector<std::uint64_t> chosen = {0, 1, 0, 0};
    std::vector<std::uint64_t> replicate(names.size() * kTopologyCount, 0);
    tally_quintets(set, table, TreeSelection{chosen.data(), chosen.size()}, threads, never, replicate.data());
    EXPECT_EQ(replicate[0], 3u);  // ABCDE: shape 0 in tree 0
    EXPECT_EQ(replicate[3], 1u);  // shape 3 in tree 1
  }
}

TEST(BatchShapes, MarksTreesThatCountNowhere) {
  const TreeSet set = from_text(kTrees);
  std::vector<std::uint64_t> taxa;
  for (std::string_view name : {"A", "B", "C", "D", "E"})
    taxa.push_back(set.collection.taxon_set.lookup(name));
  Interrupt never;
  std::vector<std::int8_t> shapes(set.tree_count(), 42);
  quintet_shapes(set, TaxonTable{taxa.data(), 1}, 2, never, shapes.data());
  // The star holds all five (unresolved); the next two trees lack some.
  EXPECT_EQ(shapes, (std::vector<std::int8_t>{0, 3, kShapeUnresolved, kShapeMissing, kShapeMissing, 0}));
}

TEST(TaxonPresence, MarksTheLeavesOfEachTree) {
  const TreeSet set = from_text("((A,B),C);\n\n(B,(D,E));\n");
  Interrupt never;
  std::vector<std::uint8_t> held(set.tree_count() * set.collection.taxon_set.len(), 42);
  taxon_presence(set, never, held.data());
  // Taxa A B C D E, in order of first appearance.
  EXPECT_EQ(held, (std::vector<std::uint8_t>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1}));
}

// Shape per tree of each quartet by the classifier alone, over the trees of
// `chosen` (every tree when empty), and the batch tally beside it.
std::vector<std::uint64_t> quartets_one_tree_at_a_time(const TreeSet& set,
                                                       const std::vector<std::uint64_t>& taxa,
                                                       const std::vector<std::uint64_t>& chosen) {
  std::vector<std::uint64_t> counts(taxa.size() / 4 * kQuartetShapeCount, 0);
  for (std::size_t q = 0; q < taxa.size() / 4; ++q) {
    for (std::size_t c = 0; c < (chosen.empty() ? set.tree_count() : chosen.size()); ++c) {
      const LcaIndex& index = set.indexes[chosen.empty() ? c : chosen[c]];
      std::array<std::uint32_t, 4> positions;
      bool present = true;
      for (std::size_t k = 0; k < 4; ++k)
        present &= (positions[k] = index.taxon_positions[taxa[4 * q + k]]) != 0;
      if (!present) continue;
      const ShapeResult result = classify_quartet(index, positions);
      if (result.counted) counts[q * kQuartetShapeCount + result.topology] += 1;
    }
  }
  return counts;
}

TEST(BatchTally, QuartetsAsTheClassifierSeesEachTree) {
  const TreeSet set = TreeSet::new_(String(NORVANE_DATA_DIR "/mammals-37taxa-424genes.tre"));
  // Many quartets on few taxa (pair-depth tables) and on every taxon (queries).
  std::vector<std::uint64_t> few, many;
  quintet_oracle::Random random(4);
  for (int q = 0; q < 400; ++q)
    for (int k = 0; k < 4; ++k) few.push_back(random.below(8));
  for (int q = 0; q < 40; ++q)
    for (int k = 0; k < 4; ++k) many.push_back(random.below(set.collection.taxon_set.len()));
  const std::vector<std::uint64_t> chosen = {5, 5, 0, 423, 17};
  for (const auto* taxa : {&few, &many}) {
    const TaxonTable rows{taxa->data(), taxa->size() / 4};
    for (unsigned threads : {1u, 3u}) {
      Interrupt never;
      std::vector<std::uint64_t> counts(rows.count * kQuartetShapeCount, 0);
      tally_quartets(set, rows, TreeSelection{nullptr, set.tree_count()}, threads, never, counts.data());
      EXPECT_EQ(counts, quartets_one_tree_at_a_time(set, *taxa, {}));
      std::fill(counts.begin(), counts.end(), 0);
      tally_quartets(set, rows, TreeSelection{chosen.data(), chosen.size()}, threads, never, counts.data());
      EXPECT_EQ(counts, quartets_one_tree_at_a_time(set, *taxa, chosen));

      std::vector<std::int8_t> shapes(rows.count * set.tree_count(), 42);
      quartet_shapes(set, rows, threads, never, shapes.data());
      std::vector<std::uint64_t> from_shapes(rows.count * kQuartetShapeCount, 0);
      for (std::size_t i = 0; i < shapes.size(); ++i)
        if (shapes[i] >= 0) from_shapes[i / set.tree_count() * kQuartetShapeCount + shapes[i]] += 1;
      EXPECT_EQ(from_shapes, quartets_one_tree_at_a_time(set, *taxa, {}));
    }
  }
}

TEST(BatchTally, WeightsAddUpPerTree) {
  const TreeSet set = from_text(kTrees);
  std::vector<std::uint64_t> taxa;
  for (std::string_view name : {"A", "B", "C", "D", "E"})
    taxa.push_back(set.collection.taxon_set.lookup(name));
  const TaxonTable quintet{taxa.data(), 1};
  const TaxonTable quartet{taxa.data(), 1};  // A, B, C, D
  for (unsigned threads : {1u, 2u}) {
    Interrupt never;
    // Weights of one give the counts; the trees are ABCDE-shapes 0, 3, -, -, -, 0.
    const std::vector<double> ones(set.tree_count(), 1.0);
    std::vector<double> sums(kTopologyCount, 0.0);
    tally_quintets(set, quintet, TreeSelection{nullptr, set.tree_count(), ones.data()}, threads, never,
                   sums.data());
    EXPECT_EQ(sums[0], 2.0);
    EXPECT_EQ(sums[3], 1.0);
    // Each tree adds its own weight, a tree chosen twice twice.
    const std::vector<std::uint64_t> chosen = {0, 1, 5, 0, 2};
    const std::vector<double> weights = {0.25, 3.0, 1.5, 0.125, 1e6};
    std::fill(sums.begin(), sums.end(), 0.0);
    tally_quintets(set, quintet, TreeSelection{chosen.data(), chosen.size(), weights.data()}, threads, never,
                   sums.data());
    EXPECT_EQ(sums[0], 0.25 + 1.5 + 0.125);
    EXPECT_EQ(sums[3], 3.0);
    EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0.0), 0.25 + 3.0 + 1.5 + 0.125);
    // Quartet ABCD: AB|CD in trees 0, 5; AC|BD in tree 1; tree 3 lacks D.
    std::vector<double> quartet_sums(kQuartetShapeCount, 0.0);
    tally_quartets(set, quartet, TreeSelection{chosen.data(), chosen.size(), weights.data()}, threads, never,
                   quartet_sums.data());
    EXPECT_EQ(quartet_sums, (std::vector<double>{0.25 + 1.5 + 0.125, 3.0, 0.0}));
  }
}

TEST(BatchTally, ATaxonIdPastTheIndexFailsWithTheIndexMessage) {
  // A taxon twice in a tree: the tour index, whose table of positions ends.
  const TreeSet set = from_text(std::string(kTrees) + "(A,A);\n");
  ASSERT_EQ(set.index_kind, IndexKind::tour);
  const std::array<std::uint64_t, 5> taxa = {0, 1, 2, 3, 99};
  Interrupt never;
  std::vector<std::uint64_t> counts(kTopologyCount, 0);
  EXPECT_EQ(failure_of([&] {
              tally_quintets(set, TaxonTable{taxa.data(), 1}, TreeSelection{nullptr, set.tree_count()}, 2,
                             never, counts.data());
            }),
            "index out of bounds: the len is 6 but the index is 99");
}

TEST(PairDepths, EveryPairAsTheIndexAnswersIt) {
  const TreeSet set = TreeSet::new_(String(NORVANE_DATA_DIR "/simulated-100taxa-2500trees.tre"));
  // Every other taxon, and one the trees cannot have.
  Vec<std::uint64_t> taxa;
  for (std::uint64_t id = 0; id < set.collection.taxon_set.len(); id += 2) taxa.push_back(id);
  PairDepths pairs;
  for (std::size_t t = 0; t < 40; ++t) {
    const LcaIndex& index = set.indexes[t];
    pairs.fill(index, taxa);
    for (std::uint32_t a = 0; a < taxa.size(); ++a) {
      const std::uint32_t pa = index.taxon_positions[taxa[a]];
      ASSERT_EQ(pairs.present(a), pa != 0);
      if (pa == 0) continue;
      for (std::uint32_t b = 0; b < taxa.size(); ++b) {
        const std::uint32_t pb = index.taxon_positions[taxa[b]];
        if (pb == 0) continue;
        ASSERT_EQ(pairs.depth(pairs.rank(a), pairs.rank(b)), index.tour_depths[index.lca_position(pa, pb)])
            << t << " " << a << " " << b;
      }
    }
  }
}

// Rows in the order of "every row of n taxa" (consecutive rows share all but
// their last taxon), with repeats, over random trees with polytomies, unary
// nodes and missing taxa: every batch call gives, row by row and tree by
// tree, what the classifier gives for that tree alone, on either index (the
// specified one of a file, the compact one of the same text).
struct RunCase {
  const char* name;
  std::size_t width;
  quintet_oracle::TreeShape shape;
  bool shuffled;  // the same rows in random order: runs of one row, each on its own
};

class BatchRuns : public testing::TestWithParam<RunCase> {};

TEST_P(BatchRuns, AgreeWithTheClassifierTreeByTree) {
  const RunCase& c = GetParam();
  const std::size_t width = c.width;
  const std::size_t shapes = width == 5 ? kTopologyCount : kQuartetShapeCount;
  quintet_oracle::Random random(width * 977 + c.shape.polytomy_percent);
  std::vector<std::string> pool;
  for (int i = 0; i < 10; ++i) pool.push_back(std::string("t").append(std::to_string(i)));
  std::string text;
  for (int tree = 0; tree < 40; ++tree) {
    std::vector<std::string> labels = pool;
    for (std::size_t i = labels.size(); i > 1; --i) std::swap(labels[i - 1], labels[random.below(i)]);
    labels.resize(random.between(tree % 4 == 0 ? 2 : 6, pool.size()));
    text += quintet_oracle::random_newick(random, labels, c.shape) + "\n";
  }
  const std::string path = testing::TempDir() + "batch_runs_" + c.name + ".tre";
  {
    std::ofstream file(path, std::ios::binary);
    file << text;
  }
  const TreeSet set = TreeSet::new_(String(path.c_str()));
  const TreeSet compact = from_text(text);
  std::remove(path.c_str());
  ASSERT_EQ(set.index_kind, IndexKind::tour);
  ASSERT_EQ(compact.index_kind, IndexKind::compact);
  ASSERT_EQ(compact.collection.taxon_set.len(), set.collection.taxon_set.len());
  const std::size_t taxa = set.collection.taxon_set.len();
  // Every row of distinct taxa in order, then rows that repeat a taxon.
  std::vector<std::uint64_t> rows;
  std::vector<std::uint64_t> row(width);
  const auto add_rows = [&](auto& self, std::size_t at, std::uint64_t from) -> void {
    if (at == width) {
      rows.insert(rows.end(), row.begin(), row.end());
      return;
    }
    for (std::uint64_t taxon = from; taxon < taxa; ++taxon) {
      row[at] = taxon;
      self(self, at + 1, taxon + 1);
    }
  };
  add_rows(add_rows, 0, 0);
  for (int k = 0; k < 200; ++k) {
    for (std::size_t j = 0; j < width; ++j) row[j] = random.below(taxa);
    row[random.below(width)] = row[random.below(width)];
    for (int repeat = 0; repeat < 3; ++repeat) {  // a short run sharing all but the last
      rows.insert(rows.end(), row.begin(), row.end());
      row[width - 1] = random.below(taxa);
    }
  }
  const std::size_t count = rows.size() / width;
  if (c.shuffled) {
    std::vector<std::uint64_t> ordered = rows;
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    for (std::size_t i = count; i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
    for (std::size_t k = 0; k < count; ++k)
      std::copy_n(ordered.begin() + static_cast<std::ptrdiff_t>(order[k] * width), width,
                  rows.begin() + static_cast<std::ptrdiff_t>(k * width));
  }

  // Row k, tree t, by the classifier alone.
  std::vector<std::int8_t> expected(count * set.tree_count());
  for (std::size_t k = 0; k < count; ++k)
    for (std::size_t t = 0; t < set.tree_count(); ++t) {
      const LcaIndex& index = set.indexes[t];
      std::array<std::uint32_t, 5> positions{};
      bool present = true;
      for (std::size_t j = 0; j < width; ++j)
        present &= (positions[j] = index.taxon_positions[rows[k * width + j]]) != 0;
      ShapeResult result{false, 0};
      if (present)
        result = width == 5
                     ? classify_quintet(index, positions)
                     : classify_quartet(index, {positions[0], positions[1], positions[2], positions[3]});
      expected[k * set.tree_count() + t] = !present         ? kShapeMissing
                                           : result.counted ? static_cast<std::int8_t>(result.topology)
                                                            : kShapeUnresolved;
    }
  // Trees that hold every taxon take the batch's path without tests of
  // presence, the others the one with them: both must be there.
  std::size_t holding_all = 0;
  for (std::size_t t = 0; t < set.tree_count(); ++t) {
    bool all = true;
    for (std::uint64_t taxon = 0; taxon < taxa; ++taxon) all &= set.indexes[t].taxon_positions[taxon] != 0;
    holding_all += all;
  }
  EXPECT_GT(holding_all, 3u);
  EXPECT_LT(holding_all, set.tree_count() - 3);
  int kinds[3] = {0, 0, 0};  // missing, unresolved, counted
  for (std::int8_t shape : expected) ++kinds[shape == kShapeMissing ? 0 : shape == kShapeUnresolved ? 1 : 2];
  for (int seen : kinds) EXPECT_GT(seen, 100);

  const TaxonTable table{rows.data(), count};
  std::vector<double> weights(set.tree_count());
  for (double& weight : weights) weight = 0.125 * static_cast<double>(random.between(1, 64));
  for (const auto& [kind, batch_set] : {std::pair{"tour", &set}, std::pair{"compact", &compact}})
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(kind) + " index, threads " + std::to_string(threads));
      Interrupt never;
      std::vector<std::int8_t> actual(expected.size(), 42);
      if (width == 5) {
        quintet_shapes(*batch_set, table, threads, never, actual.data());
      } else {
        quartet_shapes(*batch_set, table, threads, never, actual.data());
      }
      ASSERT_EQ(actual, expected);

      std::vector<std::uint64_t> counts(count * shapes, 0), expected_counts(count * shapes, 0);
      std::vector<double> sums(count * shapes, 0.0), expected_sums(count * shapes, 0.0);
      for (std::size_t i = 0; i < expected.size(); ++i)
        if (expected[i] >= 0) {
          const std::size_t cell = i / set.tree_count() * shapes + static_cast<std::size_t>(expected[i]);
          expected_counts[cell] += 1;
          expected_sums[cell] += weights[i % set.tree_count()];  // in tree order, as the tally adds
        }
      const TreeSelection all{nullptr, set.tree_count()};
      const TreeSelection weighted{nullptr, set.tree_count(), weights.data()};
      if (width == 5) {
        tally_quintets(*batch_set, table, all, threads, never, counts.data());
        tally_quintets(*batch_set, table, weighted, threads, never, sums.data());
      } else {
        tally_quartets(*batch_set, table, all, threads, never, counts.data());
        tally_quartets(*batch_set, table, weighted, threads, never, sums.data());
      }
      EXPECT_EQ(counts, expected_counts);
      EXPECT_EQ(sums, expected_sums);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BatchRuns,
    testing::Values(
        RunCase{"quintets_binary", 5, {.polytomy_percent = 0, .unary_percent = 0}, false},
        RunCase{"quintets_polytomies_unary", 5, {.polytomy_percent = 40, .unary_percent = 20}, false},
        RunCase{"quintets_shuffled", 5, {.polytomy_percent = 40, .unary_percent = 20}, true},
        RunCase{"quartets_binary", 4, {.polytomy_percent = 0, .unary_percent = 0}, false},
        RunCase{"quartets_polytomies_unary", 4, {.polytomy_percent = 40, .unary_percent = 20}, false},
        RunCase{"quartets_shuffled", 4, {.polytomy_percent = 40, .unary_percent = 20}, true}),
    [](const testing::TestParamInfo<RunCase>& param_info) { return std::string(param_info.param.name); });

TEST(FromText, NamesTheFirstLineThatIsNotUtf8) {
  Interrupt never;
  auto loaded = TreeSet::from_text("(A,B);\r\n(C,\xff);\n", never);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().code, ErrorCode::data_not_utf8);
  EXPECT_EQ(loaded.error().message, "data is not valid UTF-8: the line at byte offset 8");
}

}  // namespace
}  // namespace norvane
