// The ranks of every taxon in a collection of compact indexes, kept by
// blocks of trees: a single tally reads five taxa in every tree, and in the
// per-tree indexes each of those reads is a cache line of its own, five lines
// per tree. Here the ranks of one taxon in the kBlockTrees trees of a block
// lie side by side, so a block's five taxa take five lines (one per taxon at
// 16 bits), a fifth of a line per tree instead of five.
//
// Layout. Block b holds trees b * kBlockTrees up to the next block's first
// (the last block the trees left, fewer when the count is not a multiple);
// for each TaxonId t below the collection's taxon count, one cell per tree of
// the block, the one of the block's j-th tree holding its rank of t plus one,
// 0 when the tree lacks t (a taxon first seen after a tree holds 0 there).
// A block's cells take the narrowest width that holds the largest leaf count
// of its trees (a rank plus one is at most the leaf count): 8, 16 or 32 bits.
// The blocks follow each other in one allocation, which ends with the three
// bytes a four-byte read of the last cell may pass.
//
// Size. A block costs taxon_count cells per tree, about what the dense
// per-tree ranks of its trees cost (20 MB beside 100 MB of per-tree indexes
// for 10,000 trees of 900 of 1,000 taxa); for trees that each hold few of many
// taxa (the sparse per-tree form) it would cost far more, so the table is only
// built where it takes at most twice the bytes of the per-tree ranks, and a
// collection without it reads the per-tree ranks. The per-tree ranks stay
// either way: every call but the single tally reads them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "index/compact_index.hpp"
#include "index/narrow_cells.hpp"
#include "support/alloc.hpp"
#include "support/failure.hpp"
#include "support/interrupt.hpp"

namespace norvane {

class BlockRanks {
 public:
  static constexpr std::size_t kBlockTrees = 32;

  // The cells of one taxon in one block.
  struct Line {
    const std::uint8_t* cells;
    unsigned width_shift;  // 0, 1, 2: 8, 16, 32 bits
  };

  // The table of `indexes` over the collection's `taxon_count` taxa, or none
  // (held() false) where it would take more than twice the bytes of the
  // trees' own ranks.
  static BlockRanks build(const Vec<CompactIndex>& indexes, std::uint64_t taxon_count, Interrupt& interrupt);

  bool held() const { return held_; }
  std::uint64_t taxon_count() const { return taxon_count_; }
  // The width of block `block`'s cells, in bytes.
  unsigned cell_bytes(std::size_t block) const { return 1u << at(width_shifts_, block); }

  // The cells of `taxon` < taxon_count() in block `block` of a held table.
  Line line(std::size_t block, std::uint64_t taxon) const {
    const unsigned shift = width_shifts_[block];
    const std::size_t trees = block + 1 < block_starts_.size() ? kBlockTrees : last_block_trees_;
    return {bytes_.data() + block_starts_[block] + ((taxon * trees) << shift), shift};
  }
  // The rank in the block's `slot`-th tree, or CompactIndex::kAbsent.
  static std::uint32_t rank_at(const Line& line, std::size_t slot) {
    const std::uint8_t* cell = line.cells + (slot << line.width_shift);
    const std::uint32_t value = read_cell(cell, line.width_shift);
    // 0 (absent) wraps round to kAbsent.
    return value - 1;
  }
  // Start loading a line: one cache line, two at 32 bits.
  [[gnu::always_inline]] void prefetch(std::size_t block, std::uint64_t taxon) const {
    const Line cells = line(block, taxon);
    __builtin_prefetch(cells.cells);
    if (cells.width_shift == 2) __builtin_prefetch(cells.cells + 64);
  }

  // The rank of `taxon` (any TaxonId) in tree `tree`, or CompactIndex::kAbsent;
  // only on a held table.
  std::uint32_t rank(std::size_t tree, std::uint64_t taxon) const {
    if (taxon >= taxon_count_) return CompactIndex::kAbsent;
    return rank_at(line(tree / kBlockTrees, taxon), tree % kBlockTrees);
  }

  // Bytes held.
  std::uint64_t nbytes() const {
    return bytes_.capacity() + block_starts_.capacity() * sizeof(std::size_t) + width_shifts_.capacity();
  }

 private:
  ZeroedVec<std::uint8_t> bytes_;
  Vec<std::size_t> block_starts_;
  Vec<std::uint8_t> width_shifts_;
  std::uint64_t taxon_count_ = 0;
  std::size_t last_block_trees_ = 0;
  bool held_ = false;
};

}  // namespace norvane
