/*
 * Checks how a set of trees, read from a file or from text, counts the shapes its trees give to
 * five named taxa. The small tests write a few trees to a scratch directory, load them and compare
 * the tally with counts worked out by hand. The data-file tests draw quintets from a seeded
 * generator and compare the tally with an oracle that classifies one tree at a time. A second pass
 * over the same files holds the compact index against the tour index, so the oracle's verdict
 * reaches the compact form through the tour form.
 */
#include "engine/tree_set.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quintet_oracle.hpp"
#include "test_support.hpp"

namespace norvane {
namespace {

namespace fs = std::filesystem;

String path_string(const fs::path& path) { return String(path.native().data(), path.native().size()); }

TreeSet load(const fs::path& path) { return TreeSet::new_(path_string(path)); }

// Topologies not listed stay at zero, so comparing with the result also checks that nothing was
// counted elsewhere. An index listed twice keeps its last count.
QuintetCounts counts_with(std::initializer_list<std::pair<std::size_t, std::uint64_t>> entries) {
  QuintetCounts counts{};
  for (auto [index, count] : entries) counts[index] = count;
  return counts;
}

// A tree adds at most one to a tally, so this sum is the number of trees that were counted for the
// quintet.
std::uint64_t total(const QuintetCounts& counts) {
  std::uint64_t sum = 0;
  for (std::uint64_t c : counts) sum += c;
  return sum;
}

// A scratch directory per test for the tree files it writes.
class TreeSetFiles : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterized tests carry slashes in both names, as in "Orders/FiveTreeFile" and a test name
    // ending in "/0". Left in, they would turn the one directory name into nested paths.
    for (char& ch : name)
      if (ch == '/') ch = '_';
    // The process id keeps apart test processes that run at the same time and share the temporary
    // directory.
    dir_ = fs::path(testing::TempDir()) / ("norvane_" + std::to_string(::getpid()) + "_" + name);
    // A process id can come round again, so leftovers from an earlier run are cleared before the
    // directory is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is closed when the function returns, so the text is on file before the caller loads
  // the path. Binary mode keeps line ends and invalid bytes as given.
  fs::path write(std::string_view file, std::string_view text) {
    fs::path path = dir_ / file;
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return path;
  }

  fs::path dir_;
};

// Five trees: (A,B) with (D,E), (A,C) with (D,E), a star, one without E, and
// the first shape rooted elsewhere.
constexpr std::string_view kFiveTrees =
    "((A,B),C,(D,E));\n"
    "((A,C),B,(D,E));\n"
    "(A,B,C,D,E);\n"
    "((A,B),C,(D,F));\n"
    "(((A,B),C),(D,E));\n";

// A topology's number depends on the positions of the names, not on the names themselves. In the
// order A,B,C,D,E the second tree pairs positions 0,2 and 3,4 and counts at 3. With B first it
// pairs 1,2 and 3,4 and counts at 12. Reversed, it pairs 2,4 and 0,1 and counts at 1.
struct NameOrder {
  QuintetNames names;
  std::size_t second_tree;  // where the tree ((A,C),B,(D,E)) counts in this order
};

class FiveTreeFile : public TreeSetFiles, public testing::WithParamInterface<NameOrder> {};

TEST_P(FiveTreeFile, CountsEachResolvedTreeWithAllFiveTaxaOnce) {
  TreeSet ts = load(write("five.tre", kFiveTrees));
  ASSERT_EQ(ts.tree_count(), 5u);
  const QuintetCounts counts = ts.tally_single_quintet(GetParam().names);
  // The first and last trees stay at 0 in all three orders, because A,B and D,E hold the first two
  // and last two positions, whichever way round.
  EXPECT_EQ(counts, counts_with({{0, 2}, {GetParam().second_tree, 1}}));
  // Three of the five trees count: the star is unresolved and the fourth tree has no E.
  EXPECT_LT(total(counts), ts.tree_count());
}

INSTANTIATE_TEST_SUITE_P(Orders, FiveTreeFile,
                         testing::Values(NameOrder{{"A", "B", "C", "D", "E"}, 3},
                                         NameOrder{{"B", "A", "C", "D", "E"}, 12},
                                         NameOrder{{"E", "D", "C", "B", "A"}, 1}));

// One unknown name fails the whole call, even beside four known ones. That differs from a known
// taxon missing from some tree, which only leaves that tree uncounted.
TEST_F(TreeSetFiles, UnknownNameFailsWhereverItStands) {
  TreeSet ts = load(write("five.tre", kFiveTrees));
  // Names are compared exactly: "a" and "E " are no taxa.
  const QuintetNames queries[] = {
      {"X", "A", "B", "C", "D"}, {"A", "B", "X", "C", "D"},  {"A", "B", "C", "D", "X"},
      {"A", "B", "C", "D", "a"}, {"A", "B", "C", "D", "E "}, {"A", "B", "C", "D", ""},
  };
  for (const QuintetNames& names : queries)
    EXPECT_EQ(failure_of([&] { ts.tally_single_quintet(names); }), "Taxon not found") << names[4];
}

TEST_F(TreeSetFiles, EmptyFileHasNoTreesAndKnowsNoName) {
  TreeSet ts = load(write("empty.tre", ""));
  // With no trees the tally still reports the unknown name instead of returning all zeros.
  EXPECT_EQ(ts.tree_count(), 0u);
  EXPECT_EQ(ts.collection.taxon_set.len(), 0u);
  EXPECT_EQ(failure_of([&] { ts.tally_single_quintet({"A", "B", "C", "D", "E"}); }), "Taxon not found");
  EXPECT_EQ(failure_of([&] { ts.tally_single_quintet({"", "", "", "", ""}); }), "Taxon not found");
}

TEST_F(TreeSetFiles, LoadFailuresNameTheLoaderText) {
  EXPECT_EQ(failure_of([&] { load(dir_ / "no such file.tre"); }),
            "Failed to load tree collection: \"Could not read file\"");
  // A directory exists but cannot be read as a file, so it gives a different text from the missing
  // path above.
  EXPECT_EQ(failure_of([&] { load(dir_); }), "Failed to load tree collection: \"Error reading file\"");
  // A line that is not UTF-8 fails the same way as an unreadable file.
  const fs::path bad = write("bad.tre", "((A,B),C,(D,E));\n((A,\xff),C,(D,E));\n");
  // The first line is valid, yet one bad byte in the second fails the whole load. In the literal,
  // the hex escape ends at the parenthesis; a hex digit placed there would be read as part of it.
  EXPECT_EQ(failure_of([&] { load(bad); }), "Failed to load tree collection: \"Error reading file\"");
}

TEST_F(TreeSetFiles, TreesLackingATaxonCountNowhere) {
  // Each of the first three trees lacks one name. The absent taxon reads as
  // position 0, the root's own position, which would make the first tree look
  // like a resolved ((A,B),C,(D,E)) if it reached the classifier.
  TreeSet ts = load(write("gaps.tre",
                          "(((A,B),C),D);\n"
                          "((B,(C,(D,E))),F);\n"
                          "((A,B),(C,(F,E)));\n"
                          "((A,B),(C,(D,E)));\n"));
  // The lookup succeeds because each of the five names occurs somewhere in the file. Only the last
  // tree has them all, and it pairs A,B and D,E, hence a single count at 0.
  const QuintetCounts counts = ts.tally_single_quintet({"A", "B", "C", "D", "E"});
  EXPECT_EQ(counts, counts_with({{0, 1}}));
  EXPECT_LT(total(counts), ts.tree_count());
}

TEST_F(TreeSetFiles, BlankLastLineIsATreeCountedNowhere) {
  constexpr std::string_view kThree = "((A,B),C,(D,E));\n(((A,B),C),(D,E));\n((A,C),B,(D,E));\n";
  TreeSet three = load(write("three.tre", kThree));
  // The text already ends in a newline, so one more adds an empty fourth line.
  TreeSet four = load(write("four.tre", std::string(kThree) + "\n"));
  EXPECT_EQ(three.tree_count(), 3u);
  EXPECT_EQ(four.tree_count(), 4u);
  const QuintetCounts expected = counts_with({{0, 2}, {3, 1}});
  // Every tree line carries the five taxa and is resolved on them.
  EXPECT_EQ(three.tally_single_quintet({"A", "B", "C", "D", "E"}), expected);
  EXPECT_EQ(four.tally_single_quintet({"A", "B", "C", "D", "E"}), expected);
  EXPECT_EQ(total(expected), three.tree_count());
}

TEST_F(TreeSetFiles, TalliesRepeatIdentically) {
  TreeSet ts = load(write("five.tre", kFiveTrees));
  const QuintetCounts first = ts.tally_single_quintet({"A", "B", "C", "D", "E"});
  // A reversed query and a failing one run between two equal queries, to show that neither changes
  // later results.
  EXPECT_EQ(ts.tally_single_quintet({"E", "D", "C", "B", "A"}), counts_with({{0, 2}, {1, 1}}));
  EXPECT_EQ(failure_of([&] { ts.tally_single_quintet({"A", "B", "C", "D", "Z"}); }), "Taxon not found");
  EXPECT_EQ(ts.tally_single_quintet({"A", "B", "C", "D", "E"}), first);
  // Pins the counts themselves, since two equal but wrong tallies would pass the line above.
  EXPECT_EQ(first, counts_with({{0, 2}, {3, 1}}));
}

// ---------------------------------------------------------------------------
// The real data files against the oracle, tree by tree.

struct DataFile {
  // Becomes the last part of the test's name, so it must be unique and hold only characters
  // GoogleTest accepts there.
  const char* name;
  const char* file;
  // Exact number of distinct taxa expected after loading.
  std::uint64_t taxa;
  // Number of random quintets drawn in each of the two tests.
  int quintets;
  // Fixed so that a failing quintet can be drawn again; the second test uses the next value to get
  // other draws.
  std::uint64_t seed;
};

class RealData : public testing::TestWithParam<DataFile> {};

// Counts a last line without a newline too: "a\nb" gives 2, "a\n" gives 1 and an empty file 0.
// Blank lines count, matching how the loader counts trees.
std::uint64_t line_count(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

TEST_P(RealData, TalliesEqualTheOracleSummedOverTrees) {
  const DataFile& data = GetParam();
  const fs::path path = fs::path(NORVANE_DATA_DIR) / data.file;
  ASSERT_TRUE(fs::exists(path)) << path;
  TreeSet ts = load(path);
  ASSERT_EQ(ts.tree_count(), line_count(path));
  ASSERT_EQ(ts.collection.taxon_set.len(), data.taxa);
  ASSERT_EQ(ts.indexes.size(), ts.tree_count());

  quintet_oracle::Random random(data.seed);
  const auto& names = ts.collection.taxon_set.names_by_id;
  std::array<bool, kTopologyCount> seen{};
  std::uint64_t counted = 0;
  for (int q = 0; q < data.quintets; ++q) {
    std::array<std::size_t, 5> ids;
    for (std::size_t& id : ids) id = random.below(names.size());
    // Copies one position over another so that quintets with a repeated taxon are tested as well.
    // Nothing changes if both draws pick the same position.
    if (random.chance(10)) ids[random.below(5)] = ids[random.below(5)];
    QuintetNames query;
    std::array<std::int64_t, 5> taxa;
    for (std::size_t k = 0; k < 5; ++k) {
      // The query holds views into the names owned by the set, so the set must stay alive and
      // unchanged while they are used.
      query[k] = std::string_view(names[ids[k]].data(), names[ids[k]].size());
      // A name's place in names_by_id is its taxon id, which lets the oracle work on ids while the
      // tally looks up names.
      taxa[k] = static_cast<std::int64_t>(ids[k]);
    }

    QuintetCounts expected{};
    // Needs the parsed trees, which this set keeps and a compact one does not.
    for (const Tree& tree : ts.collection.trees) {
      const quintet_oracle::Verdict verdict = quintet_oracle::classify(tree, taxa);
      if (verdict.counted) ++expected[static_cast<std::size_t>(verdict.topology)];
    }
    const QuintetCounts actual = ts.tally_single_quintet(query);
    ASSERT_EQ(actual, expected) << "quintet " << q << ": " << query[0] << " " << query[1] << " " << query[2]
                                << " " << query[3] << " " << query[4];
    ASSERT_LE(total(actual), ts.tree_count());
    for (std::size_t k = 0; k < kTopologyCount; ++k) seen[k] |= actual[k] > 0;
    counted += total(actual);
  }
  // The draw must reach many shapes for the comparison to mean something.
  int shapes = 0;
  // All topologies must turn up across the draws, so a new seed or a smaller number of quintets
  // can fail here with the tally still right.
  for (bool s : seen) shapes += s;
  EXPECT_EQ(shapes, static_cast<int>(kTopologyCount));
  // One quintet adds at most the tree count, so passing this takes counts from at least two
  // quintets.
  EXPECT_GT(counted, ts.tree_count());
}

// TreeSet.read of the file keeps compact indexes and no trees; each tree's
// topology, its leaves' taxa and the single tally are those of TreeSet(path).
TEST_P(RealData, TheCompactSetOfTheFileAgreesTreeByTree) {
  const DataFile& data = GetParam();
  const fs::path path = fs::path(NORVANE_DATA_DIR) / data.file;
  const TreeSet tour = load(path);
  Interrupt never;
  const TreeSet compact = TreeSet::read({TreeFileName{path_string(path), String(data.file)}}, {}, never);
  ASSERT_EQ(tour.index_kind, IndexKind::tour);
  ASSERT_EQ(compact.index_kind, IndexKind::compact);
  ASSERT_EQ(compact.tree_count(), tour.tree_count());
  EXPECT_TRUE(compact.collection.trees.empty());
  EXPECT_TRUE(compact.indexes.empty());
  ASSERT_EQ(compact.collection.taxon_set.names_by_id, tour.collection.taxon_set.names_by_id);
  // The compact set must take less than a fifth of the bytes: against 1000 it may use 199 at most.
  EXPECT_LT(compact.nbytes() * 5, tour.nbytes());

  const std::uint64_t taxa = tour.collection.taxon_set.len();
  for (std::size_t t = 0; t < tour.tree_count(); ++t) {
    EXPECT_EQ(compact.node_count(t), tour.node_count(t));
    std::vector<std::uint64_t> held_tour, held_compact;
    tour.visit_leaf_taxa(t, [&](std::uint64_t taxon) { held_tour.push_back(taxon); });
    compact.visit_leaf_taxa(t, [&](std::uint64_t taxon) { held_compact.push_back(taxon); });
    // The two kinds may visit leaves in different orders. Sorting removes that difference but
    // keeps repeats, so a taxon held twice would still show.
    std::sort(held_tour.begin(), held_tour.end());
    std::sort(held_compact.begin(), held_compact.end());
    ASSERT_EQ(held_compact, held_tour) << "tree " << t;
    const Topology kept = tour.topology(t);
    const Topology rebuilt = compact.topology(t);
    // Runs two ids past the last valid one, so both kinds must also agree on taxa that do not
    // exist.
    for (std::uint64_t taxon = 0; taxon < taxa + 2; ++taxon) {
      const NodeId a = kept.node_of(taxon), b = rebuilt.node_of(taxon);
      // Node numbers may differ between the two topologies, so only presence is compared here; the
      // taxon is then read back from each node.
      ASSERT_EQ(a == NO_NODE, b == NO_NODE) << "tree " << t << " taxon " << taxon;
      if (b == NO_NODE) continue;
      EXPECT_EQ(rebuilt.tree().taxa[static_cast<std::size_t>(b)], static_cast<std::int32_t>(taxon));
      EXPECT_EQ(rebuilt.tree().num_children[static_cast<std::size_t>(b)], 0);
      EXPECT_EQ(kept.tree().taxa[static_cast<std::size_t>(a)], static_cast<std::int32_t>(taxon));
    }
    for (std::size_t v = 0; v < rebuilt.tree().node_count(); ++v)
      EXPECT_NE(rebuilt.tree().num_children[v], 1) << "tree " << t << " node " << v;
  }

  quintet_oracle::Random random(data.seed + 1);
  const auto& names = tour.collection.taxon_set.names_by_id;
  for (int q = 0; q < data.quintets; ++q) {
    QuintetNames query;
    for (std::string_view& name : query) {
      const String& chosen = names[random.below(names.size())];
      name = std::string_view(chosen.data(), chosen.size());
    }
    if (random.chance(5)) query[random.below(5)] = query[random.below(5)];
    // The compact set has no trees to give the oracle, so the tour tally, checked against it in
    // the test above, serves as the reference.
    ASSERT_EQ(compact.tally_single_quintet(query), tour.tally_single_quintet(query)) << "quintet " << q;
  }
}

// from_text takes the compact index exactly when every tree fits it, and the
// views of a set are of its kind.
TEST(FromText, TakesTheCompactIndexWhenEveryTreeFits) {
  struct Case {
    std::string_view text;
    IndexKind kind;
  };
  // In both tour cases the first tree fits and the second does not, so a single misfit decides for
  // the whole set. One has text before an inner group, the other holds A twice. Empty text has no
  // misfit and stays compact.
  const Case cases[] = {
      {"", IndexKind::compact},
      {"((A,B),C,(D,E));\n\n(A,(B,C));\n", IndexKind::compact},
      {"((A,B),C,(D,E));\n(x[](A,B),C);\n", IndexKind::tour},
      {"((A,B),C,(D,E));\n((A,B),A,C);\n", IndexKind::tour},
  };
  for (const Case& c : cases) {
    Interrupt never;
    const TreeSet set = TreeSet::from_text(c.text, never).take();
    EXPECT_EQ(set.index_kind, c.kind) << c.text;
    // The lambda is instantiated for each kind of view, so its answer tells which type the set
    // really handed over, independently of index_kind.
    const bool compact_views = set.visit_views([](const auto& views) {
      return std::is_same_v<typename std::decay_t<decltype(views)>::ViewType, CompactView>;
    });
    EXPECT_EQ(compact_views, c.kind == IndexKind::compact) << c.text;
    EXPECT_EQ(set.visit_views([](const auto& views) { return views.size(); }), set.tree_count());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealData,
    testing::Values(DataFile{"mammals", "mammals-37taxa-424genes.tre", 37, 150, 0xda7a0001},
                    DataFile{"simulated", "simulated-100taxa-2500trees.tre", 100, 60, 0xda7a0002}),
    [](const testing::TestParamInfo<DataFile>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace norvane
