// parse_newick: one line to the five per-node arrays, malformed input included.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "treelib/newick.hpp"
#include "treelib/taxon_set.hpp"
#include "treelib/tree.hpp"

namespace {

using norvane::NO_NODE;
using norvane::NodeId;
using norvane::TaxonSet;
using norvane::Tree;

using Ints = std::vector<std::int32_t>;
using Names = std::vector<std::string>;

Ints ints(const norvane::Vec<std::int32_t>& array) { return Ints(array.begin(), array.end()); }

Names names_of(const TaxonSet& set) {
  Names names;
  for (const auto& name : set.names_by_id) names.emplace_back(name.data(), name.size());
  return names;
}

std::vector<NodeId> children_of(const Tree& tree, NodeId node) {
  std::vector<NodeId> out;
  for (NodeId child : tree.children(node)) out.push_back(child);
  return out;
}

// One line and the tree it must give when parsed into a fresh taxon set.
struct Case {
  const char* name;
  std::string line;
  Ints taxa;
  Ints parents;
  Ints first_child;
  Ints next_sibling;
  Ints num_children;
  std::uint64_t labelled_leaves;
  bool rooted;
  Names registered;  // names_by_id afterwards, in id order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ParseNewick : public testing::TestWithParam<Case> {};

TEST_P(ParseNewick, GivesExpectedArrays) {
  const Case& c = GetParam();
  TaxonSet set = TaxonSet::new_();
  const Tree tree = norvane::parse_newick(c.line, set);
  EXPECT_EQ(ints(tree.taxa), c.taxa);
  EXPECT_EQ(ints(tree.parents), c.parents);
  EXPECT_EQ(ints(tree.first_child), c.first_child);
  EXPECT_EQ(ints(tree.next_sibling), c.next_sibling);
  EXPECT_EQ(ints(tree.num_children), c.num_children);
  EXPECT_EQ(tree.labelled_leaves, c.labelled_leaves);
  EXPECT_EQ(tree.rooted, c.rooted);
  EXPECT_EQ(names_of(set), c.registered);
  EXPECT_EQ(tree.node_count(), c.taxa.size());
}

// Shapes that many cases share.
const Ints kCherryTaxa = {-42, 0, 1};
const Ints kCherryParents = {0, 0, 0};
const Ints kCherryFirst = {1, -1, -1};
const Ints kCherryNext = {-1, 2, -1};
const Ints kCherryCounts = {2, 0, 0};

Case cherry(const char* name, std::string line, Names registered) {
  return Case{name,        std::move(line), kCherryTaxa, kCherryParents, kCherryFirst,
              kCherryNext, kCherryCounts,   2,           true,           std::move(registered)};
}

Case single_node(const char* name, std::string line) {
  return Case{name, std::move(line), {-42}, {0}, {-1}, {-1}, {0}, 0, false, {}};
}

// clang-format off: one case per entry, its fields packed by hand
const Case kCases[] = {
    single_node("EmptyLine", ""),
    single_node("SpacesOnly", "     "),
    single_node("SemicolonOnly", ";"),
    single_node("EverythingAfterSemicolonIgnored", ";(A,B);"),
    Case{"SingleLeaf", "A;", {0}, {0}, {-1}, {-1}, {0}, 1, false, {"A"}},
    Case{"SingleLeafWithLength", "A:0.5;", {0}, {0}, {-1}, {-1}, {0}, 1, false, {"A"}},
    cherry("Cherry", "(A,B);", {"A", "B"}),
    cherry("NoSemicolon", "(A,B)", {"A", "B"}),
    cherry("SecondTreeOnLineIgnored", "(A,B);(C,D);", {"A", "B"}),
    cherry("ExtraClosingParenthesis", "(A,B));", {"A", "B"}),
    cherry("ExtraClosingParenthesisKeepsRootCurrent", "(A,B))X;", {"A", "B"}),
    cherry("LeadingSpaceSkippedTrailingKept", "( A ,B);", {"A ", "B"}),
    cherry("EmbeddedSpaceKept", "(A B,C);", {"A B", "C"}),
    cherry("QuotesAreLabelCharacters", "('A',B);", {"'A'", "B"}),
    cherry("DoubleQuotesAreLabelCharacters", "(\"A b\",B);", {"\"A b\"", "B"}),
    cherry("ClosingBracketOutsideCommentIsLabel", "(A],B);", {"A]", "B"}),
    cherry("Comments", "(A[a note],B[x[y]z]);", {"A", "B"}),
    cherry("CommentHidesSeparators", "(A[;,()],B);", {"A", "B"}),
    cherry("UnclosedCommentEndsLine", "(A,B)[open", {"A", "B"}),
    cherry("UnclosedCommentSwallowsRest", "(A,B)[open;(C,D);", {"A", "B"}),
    cherry("UnclosedNestedComment", "(A,B[x[y]);(C,D)", {"A", "B"}),
    cherry("DoubleBranchLength", "(A:1:2,B);", {"A", "B"}),
    cherry("LabelAfterLengthBelongsToLength", "(A:1B,C);", {"A", "C"}),
    cherry("CarriageReturnEndsLabel", "(A,B\r);", {"A", "B\r"}),
    cherry("CarriageReturnOnRootDropped", "(A,B)\r;", {"A", "B"}),
    cherry("TabsAreLabelCharacters", "(\tA\t,B);", {"\tA\t", "B"}),
    cherry("NonAsciiCopiedByteForByte", "(\xC3\x9Cnic\xC3\xB6" "de,\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x8C\xB3);",
           {"\xC3\x9Cnic\xC3\xB6" "de", "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x8C\xB3"}),
    cherry("RootLabelAndLengthDropped", "(A,B)root:0.0;", {"A", "B"}),
    Case{"LengthEndsAtCommentThenLabel", "(A:1[c]B,C);", {-42, 1, 2}, kCherryParents, kCherryFirst,
         kCherryNext, kCherryCounts, 3, true, {"A", "B", "C"}},
    Case{"CommentThenSecondLabel", "(A[c]B,C);", {-42, 1, 2}, kCherryParents, kCherryFirst, kCherryNext,
         kCherryCounts, 3, true, {"A", "B", "C"}},
    Case{"SameLabelTwice", "(A,A);", {-42, 0, 0}, kCherryParents, kCherryFirst, kCherryNext, kCherryCounts, 2,
         true, {"A"}},
    Case{"EmptyLabels", "(,);", {-42, -1, -1}, kCherryParents, kCherryFirst, kCherryNext, kCherryCounts, 0,
         true, {}},
    Case{"Polytomy", "(A,B,C);", {-42, 0, 1, 2}, {0, 0, 0, 0}, {1, -1, -1, -1}, {-1, 2, 3, -1}, {3, 0, 0, 0},
         3, false, {"A", "B", "C"}},
    Case{"QuotedCommaSplitsLabel", "('A,B',C);", {-42, 0, 1, 2}, {0, 0, 0, 0}, {1, -1, -1, -1},
         {-1, 2, 3, -1}, {3, 0, 0, 0}, 3, false, {"'A", "B'", "C"}},
    Case{"Nested", "((A,B),C);", {-42, -1, 0, 1, 2}, {0, 0, 1, 1, 0}, {1, 2, -1, -1, -1}, {-1, 4, 3, -1, -1},
         {2, 2, 0, 0, 0}, 3, true, {"A", "B", "C"}},
    Case{"WorkedExample", "((A:0.1,B:0.2)90:0.3,C)root;", {-42, -1, 0, 1, 2}, {0, 0, 1, 1, 0},
         {1, 2, -1, -1, -1}, {-1, 4, 3, -1, -1}, {2, 2, 0, 0, 0}, 3, true, {"A", "B", "C"}},
    Case{"InnerLabelsAndSupportDropped", "((A,B)0.95,(C,D)inner:2)42;", {-42, -1, 0, 1, -1, 2, 3},
         {0, 0, 1, 1, 0, 4, 4}, {1, 2, -1, -1, 5, -1, -1}, {-1, 4, 3, -1, -1, 6, -1}, {2, 2, 0, 0, 2, 0, 0}, 4,
         true, {"A", "B", "C", "D"}},
    Case{"MissingClosingParentheses", "(A,(B,C", {-42, 0, -1, 1, 2}, {0, 0, 0, 2, 2}, {1, -1, 3, -1, -1},
         {-1, 2, -1, 4, -1}, {2, 0, 2, 0, 0}, 3, true, {"A", "B", "C"}},
    // A "," at the outermost level hangs a node on the root outside its chain.
    Case{"CommaAtOutermostLevel", "(A,B),C;", {-42, 0, 1, 2}, {0, 0, 0, 0}, {1, -1, -1, -1}, {3, 2, -1, -1},
         {3, 0, 0, 0}, 3, false, {"A", "B", "C"}},
    // A second "(" on a node with children replaces its first child.
    Case{"SecondOpenOnSameNode", "((A,B)(C,D));", {-42, -1, 0, 1, 2, 3}, {0, 0, 1, 1, 1, 1},
         {1, 4, -1, -1, -1, -1}, {-1, -1, 3, -1, 5, -1}, {1, 4, 0, 0, 0, 0}, 4, false, {"A", "B", "C", "D"}},
    // The byte-order mark starts a label that swallows the "(".
    Case{"ByteOrderMarkStartsLabel", "\xEF\xBB\xBF(A,B);", {0, 1}, {0, 0}, {-1, -1}, {1, -1}, {1, 0}, 2, false,
         {"\xEF\xBB\xBF(A", "B"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Lines, ParseNewick, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(ParseNewickTree, NodeCountsAndRooting) {
  struct Row {
    const char* line;
    std::size_t nodes;
    std::size_t unrooted;
  };
  for (const Row& row : {Row{"", 1, 1}, Row{"A;", 1, 1}, Row{"(A,B);", 3, 2}, Row{"(A,B,C);", 4, 4},
                         Row{"((A,B),C);", 5, 4}, Row{"(A,B),C;", 4, 4}}) {
    TaxonSet set = TaxonSet::new_();
    const Tree tree = norvane::parse_newick(row.line, set);
    EXPECT_EQ(tree.node_count(), row.nodes) << row.line;
    EXPECT_EQ(tree.unrooted_node_count(), row.unrooted) << row.line;
  }
}

TEST(ParseNewickTree, ChildrenFollowTheChain) {
  TaxonSet set = TaxonSet::new_();
  const Tree nested = norvane::parse_newick("((A,B),C);", set);
  EXPECT_EQ(children_of(nested, 0), (std::vector<NodeId>{1, 4}));
  EXPECT_EQ(children_of(nested, 1), (std::vector<NodeId>{2, 3}));
  EXPECT_EQ(children_of(nested, 2), std::vector<NodeId>{});

  const Tree empty = norvane::parse_newick("", set);
  EXPECT_EQ(children_of(empty, 0), std::vector<NodeId>{});

  // The outermost "," node counts as a child of the root but is not in its chain.
  const Tree outer = norvane::parse_newick("(A,B),C;", set);
  EXPECT_EQ(outer.num_children[0], 3);
  EXPECT_EQ(children_of(outer, 0), (std::vector<NodeId>{1, 2}));

  // A replaced first child drops its earlier siblings out of the chain.
  const Tree replaced = norvane::parse_newick("((A,B)(C,D));", set);
  EXPECT_EQ(children_of(replaced, 1), (std::vector<NodeId>{4, 5}));
}

TEST(ParseNewickTree, ChildrenOfNodeOutsideTreeFails) {
  TaxonSet set = TaxonSet::new_();
  const Tree tree = norvane::parse_newick("(A,B);", set);
  try {
    tree.children(3);
    ADD_FAILURE() << "children(3) of a 3-node tree did not fail";
  } catch (const norvane::InternalFailure& failure) {
    EXPECT_EQ(std::string_view(failure.message().data(), failure.message().size()),
              "index out of bounds: the len is 3 but the index is 3");
  }
}

// Lines parsed into one taxon set number taxa by first appearance across lines.
TEST(ParseNewickTree, TaxonIdsCarryOverBetweenLines) {
  TaxonSet set = TaxonSet::new_();
  const Tree first = norvane::parse_newick("(B,A);", set);
  const Tree second = norvane::parse_newick("((C,A),B);", set);
  EXPECT_EQ(ints(first.taxa), (Ints{-42, 0, 1}));
  EXPECT_EQ(ints(second.taxa), (Ints{-42, -1, 2, 1, 0}));
  EXPECT_EQ(names_of(set), (Names{"B", "A", "C"}));
}

// Taxa registered from a line stay registered whatever the rest of the line does.
TEST(ParseNewickTree, LabelsReplacedOnANodeStayRegistered) {
  TaxonSet set = TaxonSet::new_();
  const Tree tree = norvane::parse_newick("(X[1]Y[2]Z,W);", set);
  EXPECT_EQ(ints(tree.taxa), (Ints{-42, 2, 3}));
  EXPECT_EQ(tree.labelled_leaves, 4u);
  EXPECT_EQ(names_of(set), (Names{"X", "Y", "Z", "W"}));
}

// Node ids and taxon ids are stored as int32, so a line that would give a tree
// more nodes or the taxon set more taxa than the limits fails instead. The
// limits are lowered here: the real ones take gigabytes of input to reach.
struct LimitCase {
  const char* line;
  norvane::ParseLimits limits;
  const char* failure;  // nullptr when the line parses
  std::size_t nodes;    // of the parsed tree
};

TEST(ParseNewickLimits, LinesPastALimitFail) {
  const LimitCase cases[] = {
      {"(A,B,C);", {4, 3}, nullptr, 4},
      {"(A,B,C,D);", {4, 100}, "A tree has more than 4 nodes", 0},
      {"((A,B),(C,D));", {6, 100}, "A tree has more than 6 nodes", 0},
      {"(,);", {2, 100}, "A tree has more than 2 nodes", 0},
      {"(A,B,C,D);", {100, 3}, "A collection has more than 3 taxa", 0},
      // Every label registers a taxon, also one that a later label replaces.
      {"(X[1]Y,Z);", {100, 2}, "A collection has more than 2 taxa", 0},
      {"(A,A,A,A);", {100, 1}, nullptr, 5},
      // Separators inside comments and after the end make no nodes.
      {"(A,B)[,,,((,];,,((", {3, 100}, nullptr, 3},
      {"", {1, 0}, nullptr, 1},
  };
  for (const LimitCase& c : cases) {
    TaxonSet set = TaxonSet::new_();
    std::size_t nodes = 0;
    std::string failure =
        norvane::failure_of([&] { nodes = norvane::parse_newick(c.line, set, c.limits).node_count(); });
    EXPECT_EQ(failure, c.failure == nullptr ? "<no failure>" : c.failure) << c.line;
    EXPECT_EQ(nodes, c.nodes) << c.line;
  }
}

// The taxon limit holds for the whole set, across the lines parsed into it.
TEST(ParseNewickLimits, TaxonLimitCountsEveryLine) {
  TaxonSet set = TaxonSet::new_();
  const norvane::ParseLimits limits{100, 4};
  EXPECT_EQ(norvane::parse_newick("(A,B,C);", set, limits).node_count(), 4u);
  EXPECT_EQ(norvane::parse_newick("(C,B,A,D);", set, limits).node_count(), 5u);
  EXPECT_EQ(norvane::failure_of([&] { norvane::parse_newick("(A,E);", set, limits); }),
            "A collection has more than 4 taxa");
}

// Without limits given, a tree may hold every NodeId and the set every TaxonId
// that an int32 entry stores.
TEST(ParseNewickLimits, DefaultsAreTheInt32Range) {
  const norvane::ParseLimits limits;
  EXPECT_EQ(limits.nodes, std::size_t{1} << 31);
  EXPECT_EQ(limits.taxa, std::uint64_t{1} << 31);
}

// "(((...(t0,t1),t2),...),tD);" nests D levels deep.
std::string caterpillar(std::size_t depth) {
  std::string line(depth, '(');
  line += "t0";
  for (std::size_t k = 1; k <= depth; ++k) {
    line += ",t";
    line += std::to_string(k);
    line += ')';
  }
  line += ';';
  return line;
}

struct DeepParse {
  const std::string* line;
  TaxonSet* set;
  Tree tree;
};

// A million nested levels on a thread with a 256 KiB stack: the parser must
// not recurse.
TEST(ParseNewickTree, MillionDeepCaterpillarOnSmallStack) {
  constexpr std::size_t kDepth = 1000000;
  const std::string line = caterpillar(kDepth);
  TaxonSet set = TaxonSet::new_();
  DeepParse job{&line, &set, {}};

  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* work = static_cast<DeepParse*>(arg);
                  work->tree = norvane::parse_newick(*work->line, *work->set);
                  return nullptr;
                },
                &job),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);

  const Tree& tree = job.tree;
  ASSERT_EQ(tree.node_count(), 2 * kDepth + 1);
  EXPECT_EQ(tree.labelled_leaves, kDepth + 1);
  EXPECT_EQ(set.len(), kDepth + 1);
  EXPECT_TRUE(tree.rooted);
  // Nodes 1..D form the spine; leaf t_k (k >= 1) is node D + k, a child of spine node D - k.
  EXPECT_EQ(tree.taxa[kDepth], 0);
  for (std::size_t k = 1; k <= kDepth; ++k) {
    ASSERT_EQ(tree.parents[k], static_cast<std::int32_t>(k - 1)) << k;
    ASSERT_EQ(tree.parents[kDepth + k], static_cast<std::int32_t>(kDepth - k)) << k;
    ASSERT_EQ(tree.taxa[kDepth + k], static_cast<std::int32_t>(k)) << k;
  }
  EXPECT_EQ(children_of(tree, 0), (std::vector<NodeId>{1, static_cast<NodeId>(2 * kDepth)}));
  EXPECT_EQ(children_of(tree, static_cast<NodeId>(kDepth - 1)),
            (std::vector<NodeId>{static_cast<NodeId>(kDepth), static_cast<NodeId>(kDepth + 1)}));
}

}  // namespace
