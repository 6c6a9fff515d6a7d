#include "index/compact_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collection_dump.hpp"
#include "index/index_view.hpp"
#include "index/lca_index.hpp"
#include "quintet_oracle.hpp"
#include "shapes/quartet.hpp"
#include "test_support.hpp"
#include "treelib/newick.hpp"

namespace norvane {
namespace {

constexpr const char* kTableIndexMessage =
    "index out of bounds: the index into the two-dimensional array is out of bounds";

// A tree of the line parser with both of its indexes. `registered` names are
// given TaxonIds first, so that the tree lacks them.
struct Indexed {
  TaxonSet taxa = TaxonSet::new_();
  Tree tree;
  LcaIndex lca;
  CompactIndex compact;

  explicit Indexed(std::string_view text, const std::vector<std::string>& registered = {}) {
    for (const std::string& name : registered) taxa.get_or_insert(name);
    tree = parse_newick(text, taxa);
    lca = LcaIndex::build(taxa, tree);
    compact = CompactIndex::build(taxa.len(), tree);
  }
};

std::vector<std::string> names(std::size_t count, const char* stem = "t") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(stem).append(std::to_string(i)));
  return out;
}

// A set of TaxonIds, one flag per id.
using TaxonFlags = std::vector<bool>;

// Per node, the TaxonIds of the labelled leaves below it.
std::vector<TaxonFlags> leaves_below(const Tree& tree, std::uint64_t taxon_count) {
  std::vector<TaxonFlags> below(tree.node_count(), TaxonFlags(taxon_count, false));
  for (std::size_t v = tree.node_count(); v-- > 0;) {
    if (tree.first_child[v] == NO_NODE && tree.taxa[v] >= 0)
      below[v][static_cast<std::size_t>(tree.taxa[v])] = true;
    if (v == 0) continue;
    TaxonFlags& parent = below[static_cast<std::size_t>(tree.parents[v])];
    for (std::size_t t = 0; t < taxon_count; ++t)
      if (below[v][t]) parent[t] = true;
  }
  return below;
}

// The clusters of the tree's restriction to its labelled leaves: the
// distinct non-empty leaf sets of its nodes.
std::set<TaxonFlags> clusters(const Tree& tree, std::uint64_t taxon_count) {
  std::set<TaxonFlags> out;
  for (const TaxonFlags& set : leaves_below(tree, taxon_count))
    if (std::find(set.begin(), set.end(), true) != set.end()) out.insert(set);
  return out;
}

// The labelled leaves below the lowest common ancestor of two nodes, by
// climbing the parent array.
TaxonFlags meeting_cluster(const Tree& tree, const std::vector<TaxonFlags>& below, std::size_t u,
                           std::size_t v) {
  std::set<std::size_t> above_u;
  for (std::size_t w = u;; w = static_cast<std::size_t>(tree.parents[w])) {
    above_u.insert(w);
    if (w == 0) break;
  }
  std::size_t w = v;
  while (above_u.count(w) == 0) w = static_cast<std::size_t>(tree.parents[w]);
  return below[w];
}

std::size_t node_of(const Tree& tree, std::uint32_t taxon) {
  for (std::size_t v = 0; v < tree.node_count(); ++v)
    if (tree.taxa[v] == static_cast<std::int32_t>(taxon)) return v;
  ADD_FAILURE() << "no node carries taxon " << taxon;
  return 0;
}

// Every property that ties the compact index to the tour index and to the
// tree: ranks in tour order and back, absent taxa, every pair's meeting depth.
void expect_agrees_with_tour_index(const Indexed& x) {
  const CompactIndex& c = x.compact;
  const std::uint64_t taxon_count = x.taxa.len();
  ASSERT_EQ(c.leaf_count(), x.tree.labelled_leaves);
  ASSERT_EQ(c.taxon_count(), taxon_count);
  std::vector<std::uint32_t> present;
  for (std::uint64_t t = 0; t < taxon_count; ++t) {
    const std::uint32_t rank = c.rank(t);
    if (rank == CompactIndex::kAbsent) continue;
    ASSERT_LT(rank, c.leaf_count());
    ASSERT_EQ(c.taxon_at(rank), t);
    present.push_back(static_cast<std::uint32_t>(t));
  }
  ASSERT_EQ(present.size(), c.leaf_count());
  for (std::uint64_t t : {taxon_count, taxon_count + 1, std::uint64_t{1} << 40})
    EXPECT_EQ(c.rank(t), CompactIndex::kAbsent) << t;
  if (x.tree.node_count() < 2) return;  // the tour index holds no leaf then
  for (std::uint32_t t : present) ASSERT_NE(x.lca.taxon_positions[t], 0u) << "taxon " << t;
  // Ranks follow tour positions.
  for (std::uint32_t r = 1; r < c.leaf_count(); ++r)
    ASSERT_LT(x.lca.taxon_positions[c.taxon_at(r - 1)], x.lca.taxon_positions[c.taxon_at(r)]);
  for (std::uint32_t lo = 0; lo < c.leaf_count(); ++lo) {
    EXPECT_EQ(c.meet_depth(lo, lo), CompactIndex::kLeafDepth);
    for (std::uint32_t hi = lo + 1; hi < c.leaf_count(); ++hi) {
      const std::uint32_t expected = x.lca.lca_depth_within(x.lca.taxon_positions[c.taxon_at(lo)],
                                                            x.lca.taxon_positions[c.taxon_at(hi)]);
      ASSERT_EQ(c.meet_depth(lo, hi), expected) << "ranks " << lo << " and " << hi;
    }
  }
}

// The rebuilt tree: numbered parent first from the root, without unary nodes,
// its leaves where leaf_nodes says, and the same clusters and meetings as the
// original.
void expect_rebuild_matches(const Indexed& x) {
  Tree out;
  Vec<NodeId> leaf_nodes;
  x.compact.rebuild(out, leaf_nodes);
  const std::uint32_t n = x.compact.leaf_count();
  ASSERT_EQ(leaf_nodes.size(), n);
  ASSERT_EQ(out.labelled_leaves, n);
  ASSERT_EQ(out.parents[0], 0);
  for (std::size_t v = 1; v < out.node_count(); ++v) ASSERT_LT(out.parents[v], static_cast<NodeId>(v));
  std::size_t leaves = 0;
  for (std::size_t v = 0; v < out.node_count(); ++v) {
    std::int32_t children = 0;
    for (NodeId child : out.children(static_cast<NodeId>(v))) {
      ASSERT_EQ(out.parents[static_cast<std::size_t>(child)], static_cast<NodeId>(v));
      ++children;
    }
    ASSERT_EQ(children, out.num_children[v]);
    ASSERT_NE(children, 1) << "unary node " << v;
    if (children == 0) {
      ++leaves;
    } else {
      ASSERT_LT(out.taxa[v], 0) << "label on inner node " << v;
    }
  }
  ASSERT_EQ(leaves, std::max<std::size_t>(n, 1));
  ASSERT_EQ(out.rooted, out.num_children[0] == 2);
  for (std::uint32_t r = 0; r < n; ++r) {
    const auto leaf = static_cast<std::size_t>(leaf_nodes[r]);
    ASSERT_LT(leaf, out.node_count());
    ASSERT_EQ(out.taxa[leaf], static_cast<std::int32_t>(x.compact.taxon_at(r)));
    ASSERT_EQ(out.first_child[leaf], NO_NODE);
  }
  if (n == 0) return;
  EXPECT_EQ(clusters(out, x.taxa.len()), clusters(x.tree, x.taxa.len()));
  // Every pair meets above the same leaves in both trees, and the compact
  // index of the rebuilt tree keeps the leaves in their order.
  const CompactIndex again = CompactIndex::build(x.taxa.len(), out);
  const std::vector<TaxonFlags> below = leaves_below(x.tree, x.taxa.len());
  const std::vector<TaxonFlags> below_out = leaves_below(out, x.taxa.len());
  for (std::uint32_t lo = 0; lo < n; ++lo) {
    ASSERT_EQ(again.taxon_at(lo), x.compact.taxon_at(lo));
    for (std::uint32_t hi = lo + 1; hi < n; ++hi) {
      const std::uint32_t a = x.compact.taxon_at(lo), b = x.compact.taxon_at(hi);
      ASSERT_EQ(meeting_cluster(out, below_out, static_cast<std::size_t>(leaf_nodes[lo]),
                                static_cast<std::size_t>(leaf_nodes[hi])),
                meeting_cluster(x.tree, below, node_of(x.tree, a), node_of(x.tree, b)))
          << "ranks " << lo << " and " << hi;
    }
  }
}

// The arrays of one tree as text.
std::string dump_of(Tree tree) {
  TreeCollection collection{TaxonSet::new_(), {}};
  collection.trees.push_back(std::move(tree));
  const std::string text = dump(collection);
  return text.substr(text.find('\n') + 1);
}

struct RandomCase {
  const char* name;
  quintet_oracle::TreeShape shape;
  std::size_t unlabelled;  // leaves without a label
  std::size_t missing;     // taxa of the collection the tree lacks
};

class CompactIndexRandomTrees : public testing::TestWithParam<RandomCase> {};

// Random trees against the tour index, rank by rank and pair by pair, and
// their rebuilt restrictions against the originals.
TEST_P(CompactIndexRandomTrees, AgreeWithTheTourIndexAndRebuild) {
  const RandomCase& c = GetParam();
  quintet_oracle::Random random(0xc0ac7 + c.unlabelled * 31 + c.missing);
  for (int round = 0; round < 120; ++round) {
    std::vector<std::string> labels = names(random.between(1, 40));
    const std::size_t total_taxa = labels.size() + c.missing;
    for (std::size_t i = 0; i < c.unlabelled; ++i) labels.emplace_back();
    // The missing taxa take the ids a permutation gives them among the others.
    std::vector<std::string> registered = names(c.missing, "absent");
    for (std::size_t i = 0; i < labels.size() && !registered.empty(); ++i)
      if (!labels[i].empty() && random.chance(50)) registered.push_back(labels[i]);
    const std::string text = quintet_oracle::random_newick(random, labels, c.shape);
    SCOPED_TRACE(text);
    Indexed x(text, registered);
    ASSERT_EQ(x.taxa.len(), total_taxa);
    Vec<std::uint64_t> seen;
    ASSERT_TRUE(CompactIndex::fits(x.tree, seen));
    expect_agrees_with_tour_index(x);
    expect_rebuild_matches(x);
    if (testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CompactIndexRandomTrees,
    testing::Values(RandomCase{"binary", {}, 0, 0}, RandomCase{"polytomies", {.polytomy_percent = 40}, 0, 0},
                    RandomCase{"unary", {.polytomy_percent = 20, .unary_percent = 30}, 0, 0},
                    RandomCase{"unlabelled_leaves", {.polytomy_percent = 20, .unary_percent = 10}, 3, 0},
                    RandomCase{"missing_taxa", {.polytomy_percent = 20, .unary_percent = 10}, 1, 20},
                    RandomCase{"few_of_many_taxa", {.polytomy_percent = 20, .unary_percent = 10}, 1, 2000}),
    [](const testing::TestParamInfo<RandomCase>& param_info) { return std::string(param_info.param.name); });

// Rebuilt trees classify every quartet as the originals do.
TEST(CompactIndexRebuild, KeepsQuartetShapes) {
  quintet_oracle::Random random(0x9a27e7);
  std::size_t resolved = 0;
  for (int round = 0; round < 60; ++round) {
    const std::vector<std::string> labels = names(random.between(4, 30));
    const std::string text =
        quintet_oracle::random_newick(random, labels, {.polytomy_percent = 25, .unary_percent = 15});
    SCOPED_TRACE(text);
    Indexed x(text);
    Tree out;
    Vec<NodeId> leaf_nodes;
    x.compact.rebuild(out, leaf_nodes);
    const LcaIndex rebuilt = LcaIndex::build(x.taxa, out);
    for (int q = 0; q < 40; ++q) {
      std::array<std::uint32_t, 4> taxa{};
      for (std::size_t k = 0; k < 4; ++k) {
        bool fresh = false;
        while (!fresh) {
          taxa[k] = static_cast<std::uint32_t>(random.below(labels.size()));
          fresh = std::find(taxa.begin(), taxa.begin() + static_cast<std::ptrdiff_t>(k), taxa[k]) ==
                  taxa.begin() + static_cast<std::ptrdiff_t>(k);
        }
      }
      std::array<std::uint32_t, 4> before{}, after{};
      for (std::size_t k = 0; k < 4; ++k) {
        before[k] = x.lca.taxon_positions[taxa[k]];
        after[k] = rebuilt.taxon_positions[taxa[k]];
      }
      const ShapeResult expected = classify_quartet(x.lca, before);
      const ShapeResult got = classify_quartet(rebuilt, after);
      ASSERT_EQ(got.counted, expected.counted);
      if (!expected.counted) continue;
      ASSERT_EQ(got.topology, expected.topology);
      ++resolved;
    }
  }
  EXPECT_GT(resolved, 500u);
}

struct SmallCase {
  const char* text;
  std::uint32_t leaves;
  std::vector<std::uint32_t> neighbours;  // meeting depths of neighbouring leaves
  const char* rebuilt;                    // the rebuilt tree's arrays
};

class CompactIndexSmallTrees : public testing::TestWithParam<SmallCase> {};

TEST_P(CompactIndexSmallTrees, LeavesDepthsAndRebuild) {
  const SmallCase& c = GetParam();
  Indexed x(c.text);
  ASSERT_EQ(x.compact.leaf_count(), c.leaves);
  std::vector<std::uint32_t> neighbours;
  for (std::uint32_t r = 1; r < c.leaves; ++r) neighbours.push_back(x.compact.meet_depth(r - 1, r));
  EXPECT_EQ(neighbours, c.neighbours);
  expect_agrees_with_tour_index(x);
  Tree rebuilt;
  Vec<NodeId> leaf_nodes;
  x.compact.rebuild(rebuilt, leaf_nodes);
  EXPECT_EQ(dump_of(std::move(rebuilt)), c.rebuilt);
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, CompactIndexSmallTrees,
    testing::Values(
        SmallCase{";",
                  0,
                  {},
                  "tree taxa=-42, parents=0, first_child=-1, next_sibling=-1, num_children=0, labelled=0 "
                  "rooted=0\n"},
        SmallCase{
            "a;",
            1,
            {},
            "tree taxa=0, parents=0, first_child=-1, next_sibling=-1, num_children=0, labelled=1 rooted=0\n"},
        SmallCase{
            "((a));",
            1,
            {},
            "tree taxa=0, parents=0, first_child=-1, next_sibling=-1, num_children=0, labelled=1 rooted=0\n"},
        SmallCase{"(a,b);",
                  2,
                  {0},
                  "tree taxa=-42,0,1, parents=0,0,0, first_child=1,-1,-1, next_sibling=-1,2,-1, "
                  "num_children=2,0,0, labelled=2 rooted=1\n"},
        SmallCase{
            "(((a,b)),,c);",
            3,
            {2, 0},
            "tree taxa=-42,-1,0,1,2, parents=0,0,1,1,0, first_child=1,2,-1,-1,-1, next_sibling=-1,4,3,-1,-1, "
            "num_children=2,2,0,0,0, labelled=3 rooted=1\n"},
        SmallCase{
            "(a,(b,c));",
            3,
            {0, 1},
            "tree taxa=-42,0,-1,1,2, parents=0,0,0,2,2, first_child=1,-1,3,-1,-1, next_sibling=-1,2,-1,4,-1, "
            "num_children=2,0,2,0,0, labelled=3 rooted=1\n"},
        SmallCase{"(a,b,c);",
                  3,
                  {0, 0},
                  "tree taxa=-42,0,1,2, parents=0,0,0,0, first_child=1,-1,-1,-1, next_sibling=-1,2,3,-1, "
                  "num_children=3,0,0,0, labelled=3 rooted=0\n"}),
    [](const testing::TestParamInfo<SmallCase>& param_info) {
      return "case" + std::to_string(param_info.index);
    });

// A caterpillar whose cherry (a, b) hangs `depth` edges below the root
// through the spine, one leaf c<k> joining at every level on the way up; or,
// with `unary`, the cherry alone under a chain of one-child nodes.
std::string deep_tree(std::uint32_t depth, bool unary) {
  if (unary) return std::string(depth, '(') + "(a,b)" + std::string(depth, ')') + ";";
  std::string text(depth + 1, '(');
  text += "a,b)";
  for (std::uint32_t k = 1; k <= depth; ++k) text.append(",c").append(std::to_string(k)).append(")");
  return text + ";";
}

// The rebuilt restriction of deep_tree: the spine numbered 0 to n - 2 from
// the root down, then a under the spine's last node; b and every c<k> in
// rank order, the leaf of rank r >= 1 under spine node n - 1 - r.
void expect_rebuilt_caterpillar(const CompactIndex& index) {
  const std::uint32_t n = index.leaf_count();
  Tree out;
  Vec<NodeId> leaf_nodes;
  index.rebuild(out, leaf_nodes);
  ASSERT_EQ(out.node_count(), 2 * std::size_t{n} - 1);
  ASSERT_EQ(leaf_nodes[0], static_cast<NodeId>(n - 1));
  ASSERT_EQ(out.parents[static_cast<std::size_t>(leaf_nodes[0])], static_cast<NodeId>(n - 2));
  for (std::uint32_t r = 1; r < n; ++r)
    ASSERT_EQ(out.parents[static_cast<std::size_t>(leaf_nodes[r])], static_cast<NodeId>(n - 1 - r))
        << "rank " << r;
}

struct DepthCase {
  std::uint32_t depth;
  bool unary;
  unsigned depth_bytes;  // the narrowest cell that holds the depth
};

class CompactIndexDeepCherries : public testing::TestWithParam<DepthCase> {};

// Around the widths of the narrow depth types: the cherry's meeting depth,
// every neighbour's and every leaf's with the first and the last against
// the tour index, and the rebuilt restriction.
TEST_P(CompactIndexDeepCherries, DepthsAtTheEdgesOfTheirTypes) {
  const DepthCase& c = GetParam();
  Indexed x(deep_tree(c.depth, c.unary));
  const CompactIndex& index = x.compact;
  const std::uint32_t n = index.leaf_count();
  ASSERT_EQ(n, c.unary ? 2u : c.depth + 2);
  EXPECT_EQ(index.depth_bytes(), c.depth_bytes);
  EXPECT_EQ(index.meet_depth(0, 1), c.depth);
  const auto position = [&](std::uint32_t rank) { return x.lca.taxon_positions[index.taxon_at(rank)]; };
  for (std::uint32_t r = 0; r < n; ++r) {
    EXPECT_EQ(index.taxon_at(r), r);
    for (const auto& [lo, hi] :
         {std::pair{0u, r}, std::pair{r, n - 1}, std::pair{r, std::min(r + 1, n - 1)}}) {
      if (lo == hi) continue;
      ASSERT_EQ(index.meet_depth(lo, hi), x.lca.lca_depth_within(position(lo), position(hi)))
          << "ranks " << lo << " and " << hi;
    }
  }
  expect_rebuilt_caterpillar(index);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, CompactIndexDeepCherries,
    testing::Values(DepthCase{254, false, 1}, DepthCase{255, false, 1}, DepthCase{256, false, 2},
                    DepthCase{257, false, 2}, DepthCase{255, true, 1}, DepthCase{256, true, 2},
                    DepthCase{65534, false, 2}, DepthCase{65535, false, 2}, DepthCase{65536, false, 4},
                    DepthCase{65535, true, 2}, DepthCase{65536, true, 4}, DepthCase{65537, true, 4}),
    [](const testing::TestParamInfo<DepthCase>& param_info) {
      return std::to_string(param_info.param.depth) + (param_info.param.unary ? "_unary" : "_caterpillar");
    });

struct WidthCase {
  std::uint32_t leaves;
  std::uint32_t missing;  // taxa of the collection the tree lacks
  unsigned rank_bytes;    // the narrowest cell that holds every rank and the mark of absence
  unsigned taxon_bytes;   // the narrowest that holds every TaxonId
  bool sparse;            // whether the ranks take the sparse form
};

class CompactIndexWideTrees : public testing::TestWithParam<WidthCase> {};

// Around the widths of the narrow rank types: random binary trees whose
// taxa interleave with absent ones, every rank back to its taxon, and the
// meetings of neighbours and of the first leaf against the tour index.
TEST_P(CompactIndexWideTrees, RanksAtTheEdgesOfTheirTypes) {
  const WidthCase& c = GetParam();
  quintet_oracle::Random random(c.leaves);
  std::vector<std::string> registered;
  const std::vector<std::string> labels = names(c.leaves), absent = names(c.missing, "absent");
  for (std::size_t i = 0, j = 0; i < labels.size() || j < absent.size();)
    registered.push_back(j == absent.size() || (i < labels.size() && random.chance(50)) ? labels[i++]
                                                                                        : absent[j++]);
  Indexed x(quintet_oracle::random_newick(random, labels, {}), registered);
  const CompactIndex& index = x.compact;
  ASSERT_EQ(index.leaf_count(), c.leaves);
  ASSERT_EQ(index.taxon_count(), std::uint64_t{c.leaves} + c.missing);
  EXPECT_EQ(index.rank_bytes(), c.rank_bytes);
  EXPECT_EQ(index.taxon_bytes(), c.taxon_bytes);
  EXPECT_EQ(index.sparse_ranks(), c.sparse);
  std::uint32_t present = 0;
  for (std::uint64_t t = 0; t < index.taxon_count(); ++t) {
    const std::uint32_t rank = index.rank(t);
    const bool lacks = x.lca.taxon_positions[t] == 0;
    ASSERT_EQ(rank == CompactIndex::kAbsent, lacks) << "taxon " << t;
    if (lacks) continue;
    ++present;
    ASSERT_EQ(index.taxon_at(rank), t);
  }
  EXPECT_EQ(present, c.leaves);
  EXPECT_EQ(index.rank(index.taxon_count()), CompactIndex::kAbsent);
  const auto position = [&](std::uint32_t rank) { return x.lca.taxon_positions[index.taxon_at(rank)]; };
  for (std::uint32_t r = 1; r < c.leaves; ++r) {
    ASSERT_LT(position(r - 1), position(r));
    ASSERT_EQ(index.meet_depth(r - 1, r), x.lca.lca_depth_within(position(r - 1), position(r)));
    ASSERT_EQ(index.meet_depth(0, r), x.lca.lca_depth_within(position(0), position(r)));
  }
}

// 255 leaves and 255 taxa fit bytes; a 256th leaf needs a rank of 256 (rank
// + 1 in the dense form), a 257th taxon the TaxonId 256. A few hundred taxa
// among thousands take the sparse form.
INSTANTIATE_TEST_SUITE_P(Widths, CompactIndexWideTrees,
                         testing::Values(WidthCase{255, 0, 1, 1, false}, WidthCase{255, 1, 1, 1, false},
                                         WidthCase{256, 0, 2, 1, false}, WidthCase{200, 57, 1, 2, false},
                                         WidthCase{257, 3000, 2, 2, true}, WidthCase{65535, 0, 2, 2, false},
                                         WidthCase{65535, 1, 2, 2, false}, WidthCase{65536, 0, 4, 2, false},
                                         WidthCase{65537, 1000, 4, 4, false},
                                         WidthCase{300, 70000, 2, 4, true}),
                         [](const testing::TestParamInfo<WidthCase>& param_info) {
                           return std::to_string(param_info.param.leaves) + "_of_" +
                                  std::to_string(param_info.param.leaves + param_info.param.missing);
                         });

// deep_tree's caterpillar built node by node as the line parser numbers it
// (the spine 0 .. depth from the root down, a and b, then c1, c2, ... up the
// spine; TaxonIds a 0, b 1, c<k> k + 1), without a text or a taxon set.
Tree caterpillar(std::uint32_t depth) {
  Tree tree;
  tree.reserve_nodes(2 * std::size_t{depth} + 3);
  tree.append_node(ROOT_NO_TAXON, 0);
  for (std::uint32_t j = 1; j <= depth; ++j)
    tree.first_child[j - 1] = tree.append_node(NO_TAXON, NodeId(j - 1));
  const NodeId bottom = NodeId(depth);
  const NodeId a = tree.append_node(0, bottom);
  tree.first_child[std::size_t(bottom)] = a;
  tree.next_sibling[std::size_t(a)] = tree.append_node(1, bottom);
  for (std::uint32_t k = 1; k <= depth; ++k) {
    const std::size_t parent = depth - k;
    tree.next_sibling[parent + 1] = tree.append_node(std::int32_t(k + 1), NodeId(parent));
  }
  for (std::size_t j = 0; j <= depth; ++j) tree.num_children[j] = 2;
  tree.labelled_leaves = std::uint64_t{depth} + 2;
  tree.rooted = true;
  return tree;
}

// A caterpillar of 10^6 leaves (a, b, c1, c2, ...): c<k> joins the spine k
// levels above the cherry, so the leaves of ranks lo < hi meet at depth
// kDepth - hi + 1, the last one at the root. Built without the tour index,
// whose table would need hundreds of megabytes; the tree goes before the
// rebuilt one comes.
TEST(CompactIndexDeepTree, CaterpillarOfAMillionLeaves) {
  constexpr std::uint32_t kDepth = 999'998;
  TaxonSet taxa = TaxonSet::new_();
  ASSERT_EQ(dump_of(caterpillar(3)), dump_of(parse_newick(deep_tree(3, false), taxa)));
  const CompactIndex index = CompactIndex::build(kDepth + 2, caterpillar(kDepth));
  const std::uint32_t n = index.leaf_count();
  ASSERT_EQ(n, 1'000'000u);
  EXPECT_EQ(index.meet_depth(0, 1), kDepth);
  EXPECT_EQ(index.meet_depth(0, n - 1), 0u);
  EXPECT_EQ(index.meet_depth(n - 2, n - 1), 0u);
  EXPECT_EQ(index.meet_depth(n - 3, n - 2), 1u);
  EXPECT_EQ(index.meet_depth(n - 1, n - 1), CompactIndex::kLeafDepth);
  quintet_oracle::Random random(0xca7e);
  for (int q = 0; q < 10000; ++q) {
    std::uint32_t lo = static_cast<std::uint32_t>(random.below(n));
    std::uint32_t hi = static_cast<std::uint32_t>(random.below(n));
    if (lo > hi) std::swap(lo, hi);
    if (lo == hi) continue;
    ASSERT_EQ(index.meet_depth(lo, hi), kDepth - hi + 1) << "ranks " << lo << " and " << hi;
  }
  for (std::uint32_t r = 0; r < n; r += 99'991) ASSERT_EQ(index.rank(index.taxon_at(r)), r);

  expect_rebuilt_caterpillar(index);
}

// What a reader written against the index view sees of a tree, whichever
// index it is: each taxon's presence, the order of the present taxa's keys,
// and the meeting depth of every pair in key order.
template <class View>
std::vector<std::string> seen_through(const View& view, std::uint64_t taxon_count) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keyed;
  std::vector<std::string> out;
  for (std::uint64_t t = 0; t < taxon_count; ++t) {
    const std::uint32_t key = t < view.taxon_slots() ? view.key(t) : View::kAbsent;
    if (key == View::kAbsent) {
      out.push_back("absent " + std::to_string(t));
    } else {
      keyed.emplace_back(key, t);
    }
  }
  std::sort(keyed.begin(), keyed.end());
  if (!keyed.empty()) view.check_keys(keyed.back().first);
  for (std::size_t i = 0; i < keyed.size(); ++i)
    for (std::size_t j = i + 1; j < keyed.size(); ++j)
      out.push_back(std::to_string(keyed[i].second) + " " + std::to_string(keyed[j].second) + " at " +
                    std::to_string(view.meet_depth(keyed[i].first, keyed[j].first)));
  return out;
}

// Both views of one tree tell the engine the same things, and a copied or
// moved index answers as the original did.
TEST(CompactIndexViews, AgreeWithTheTourViewAndSurviveCopies) {
  quintet_oracle::Random random(0x5eed);
  for (int round = 0; round < 40; ++round) {
    const std::string text = quintet_oracle::random_newick(random, names(random.between(2, 25)),
                                                           {.polytomy_percent = 30, .unary_percent = 20});
    SCOPED_TRACE(text);
    Indexed x(text, names(random.below(40), "absent"));
    const std::vector<std::string> tour = seen_through(TourView(x.lca), x.taxa.len());
    ASSERT_EQ(seen_through(CompactView(x.compact), x.taxa.len()), tour);
    const CompactIndex copy = x.compact;
    CompactIndex moved = std::move(x.compact);
    x.compact = CompactIndex();
    EXPECT_EQ(seen_through(CompactView(copy), x.taxa.len()), tour);
    EXPECT_EQ(seen_through(CompactView(moved), x.taxa.len()), tour);
    EXPECT_EQ(copy.nbytes(), moved.nbytes());
  }
}

TEST(CompactIndexChecks, RanksPastTheLeavesFail) {
  Indexed x("((a,b),(c,d));");
  x.compact.check_ranks(3);
  const CompactView view(x.compact);
  view.check_keys(0);
  EXPECT_EQ(failure_of([&] { x.compact.check_ranks(4); }), kTableIndexMessage);
  EXPECT_EQ(failure_of([&] { view.check_keys(CompactView::kAbsent); }), kTableIndexMessage);
  Indexed empty(";");
  EXPECT_EQ(failure_of([&] { empty.compact.check_ranks(0); }), kTableIndexMessage);
  // A TaxonId past the count it is built for is refused, not written past
  // the table.
  EXPECT_EQ(failure_of([&] { CompactIndex::build(3, x.tree); }),
            "index out of bounds: the len is 3 but the index is 3");
}

struct FitCase {
  const char* text;
  bool fits;
};

class CompactIndexFits : public testing::TestWithParam<FitCase> {};

TEST_P(CompactIndexFits, OnlyTaxaOnLeavesEachOnce) {
  TaxonSet taxa = TaxonSet::new_();
  for (const std::string& name : names(130, "x")) taxa.get_or_insert(name);
  const Tree tree = parse_newick(GetParam().text, taxa);
  Vec<std::uint64_t> seen(1, 0);
  EXPECT_EQ(CompactIndex::fits(tree, seen), GetParam().fits);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](std::uint64_t word) { return word == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Trees, CompactIndexFits,
                         testing::Values(FitCase{"((a,b),c);", true}, FitCase{"(x129,(x0,,x64));", true},
                                         FitCase{";", true}, FitCase{"a;", true},
                                         FitCase{"(x[](a,b),c);", false}, FitCase{"r[]((a,b),c);", false},
                                         FitCase{"((a,b),a);", false}, FitCase{"(x3,(x129,x129));", false}));

}  // namespace
}  // namespace norvane
