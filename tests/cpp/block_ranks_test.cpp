#include "index/block_ranks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "treelib/newick.hpp"
#include "treelib/taxon_set.hpp"

namespace norvane {
namespace {

std::string name(std::size_t k) {
  std::string text(1, 't');
  text.append(std::to_string(k));
  return text;
}

// A random binary tree on the taxa t<k> of `keep`.
std::string random_tree(std::mt19937_64& rng, const std::vector<std::size_t>& keep) {
  std::vector<std::string> nodes;
  for (std::size_t k : keep) nodes.push_back(name(k));
  while (nodes.size() > 1) {
    const std::size_t a = rng() % nodes.size();
    std::string left = nodes[a];
    nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(a));
    const std::size_t b = rng() % nodes.size();
    std::string joined(1, '(');
    joined.append(left).append(1, ',').append(nodes[b]).append(1, ')');
    nodes[b] = std::move(joined);
  }
  nodes[0].push_back(';');
  return nodes[0];
}

// A star on t<first> .. t<first + count - 1>.
std::string star(std::size_t first, std::size_t count) {
  std::string text = "(";
  for (std::size_t k = first; k < first + count; ++k) {
    if (k != first) text.push_back(',');
    text.append(name(k));
  }
  text.append(");");
  return text;
}

// The compact indexes of `trees`, each built over the taxa seen so far, as
// the reader builds them; `final_count` builds every one over all the taxa.
struct Collection {
  TaxonSet taxa = TaxonSet::new_();
  Vec<CompactIndex> indexes;

  explicit Collection(const std::vector<std::string>& trees, bool final_count = false) {
    std::vector<Tree> parsed;
    for (const std::string& text : trees) {
      parsed.push_back(parse_newick(text, taxa));
      if (!final_count) indexes.push_back(CompactIndex::build(taxa.len(), parsed.back()));
    }
    if (final_count)
      for (const Tree& tree : parsed) indexes.push_back(CompactIndex::build(taxa.len(), tree));
  }

  BlockRanks table() const {
    Interrupt never;
    return BlockRanks::build(indexes, taxa.len(), never);
  }
};

// Every TaxonId of every tree, and some past the collection's, has the rank
// of the tree's own index.
void expect_ranks_of_the_trees(const Collection& collection, const BlockRanks& table) {
  ASSERT_TRUE(table.held());
  for (std::size_t t = 0; t < collection.indexes.size(); ++t)
    for (std::uint64_t taxon = 0; taxon < collection.taxa.len() + 3; ++taxon)
      ASSERT_EQ(table.rank(t, taxon), collection.indexes[t].rank(taxon))
          << "tree " << t << ", taxon " << taxon;
}

// Tree counts around the block's size; the taxa come in as the trees go on
// (early trees hold no entry for the later ones), and each tree lacks some.
class TreeCounts : public testing::TestWithParam<std::size_t> {};

TEST_P(TreeCounts, EveryTreeKeepsItsRanks) {
  const std::size_t count = GetParam();
  std::mt19937_64 rng(count);
  std::vector<std::string> trees;
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t seen = 8 + t * 24 / count;
    std::vector<std::size_t> keep;
    for (std::size_t k = 0; k < seen; ++k)
      if (rng() % 4 != 0) keep.push_back(k);
    if (keep.empty()) keep.push_back(0);
    trees.push_back(random_tree(rng, keep));
  }
  const Collection collection(trees);
  expect_ranks_of_the_trees(collection, collection.table());
}

INSTANTIATE_TEST_SUITE_P(AroundTheBlock, TreeCounts,
                         testing::Values(1, 2, BlockRanks::kBlockTrees - 1, BlockRanks::kBlockTrees,
                                         BlockRanks::kBlockTrees + 1, 2 * BlockRanks::kBlockTrees,
                                         3 * BlockRanks::kBlockTrees + 5));

// A block's cells hold its largest leaf count (a rank plus one): 255 leaves
// fit 8 bits and 256 do not, 65,535 fit 16 and 65,536 do not.
struct Width {
  std::size_t leaves;
  unsigned bytes;
};
class Widths : public testing::TestWithParam<Width> {};

TEST_P(Widths, TheLargestTreeOfABlockSetsItsWidth) {
  const Width width = GetParam();
  const Collection collection({star(0, width.leaves - 1), star(0, width.leaves)});
  const BlockRanks table = collection.table();
  EXPECT_EQ(table.cell_bytes(0), width.bytes);
  expect_ranks_of_the_trees(collection, table);
}

INSTANTIATE_TEST_SUITE_P(Edges, Widths,
                         testing::Values(Width{255, 1}, Width{256, 2}, Width{65535, 2}, Width{65536, 4}),
                         [](const testing::TestParamInfo<Width>& param_info) {
                           return std::to_string(param_info.param.leaves);
                         });

TEST(BlockRanks, EachBlockTakesItsOwnWidth) {
  // A first block of 200 leaves a tree, then one tree of 300.
  std::vector<std::string> trees(BlockRanks::kBlockTrees, star(0, 200));
  trees.push_back(star(0, 300));
  const Collection collection(trees, true);
  const BlockRanks table = collection.table();
  EXPECT_EQ(table.cell_bytes(0), 1u);
  EXPECT_EQ(table.cell_bytes(1), 2u);
  expect_ranks_of_the_trees(collection, table);
}

TEST(BlockRanks, IsLeftOutWhereTreesHoldFewOfManyTaxa) {
  // 40 trees of 4 taxa each among 4,000: the trees' ranks take the sparse
  // form, and a table of every taxon would cost far more.
  std::vector<std::string> trees;
  for (std::size_t t = 0; t < 40; ++t) trees.push_back(star(t * 100, 4));
  trees.push_back(star(3996, 4));
  const Collection collection(trees, true);
  ASSERT_TRUE(collection.indexes[0].sparse_ranks());
  const BlockRanks table = collection.table();
  EXPECT_FALSE(table.held());
  EXPECT_EQ(table.nbytes(), 0u);
}

TEST(BlockRanks, AnEmptyCollectionHoldsAnEmptyTable) {
  const Collection collection({});
  const BlockRanks table = collection.table();
  EXPECT_TRUE(table.held());
  EXPECT_EQ(table.rank(0, 0), CompactIndex::kAbsent);
}

}  // namespace
}  // namespace norvane
