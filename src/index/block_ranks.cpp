#include "index/block_ranks.hpp"

#include <algorithm>

namespace norvane {

namespace {

// The narrowest width shift (0, 1, 2 for 8, 16, 32 bits) that holds `largest`.
std::uint8_t width_shift(std::uint64_t largest) {
  if (largest <= 0xFF) return 0;
  if (largest <= 0xFFFF) return 1;
  return 2;
}

// The bytes of a tree's own ranks by TaxonId: dense cells, or the sparse
// form's words and permutation.
std::uint64_t own_rank_bytes(const CompactIndex& index) {
  if (!index.sparse_ranks()) return index.taxon_count() * index.rank_bytes();
  return (index.taxon_count() + 31) / 32 * 8 + std::uint64_t{index.leaf_count()} * index.rank_bytes();
}

}  // namespace

BlockRanks BlockRanks::build(const Vec<CompactIndex>& indexes, std::uint64_t taxon_count,
                             Interrupt& interrupt) {
  BlockRanks table;
  table.taxon_count_ = taxon_count;
  const std::size_t trees = indexes.size();
  const std::size_t blocks = (trees + kBlockTrees - 1) / kBlockTrees;
  Vec<std::uint8_t> shifts(blocks, 0);
  Vec<std::size_t> starts(blocks, 0);
  std::uint64_t own = 0;
  std::size_t size = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * kBlockTrees, last = std::min(trees, first + kBlockTrees);
    std::uint32_t largest = 0;
    for (std::size_t t = first; t < last; ++t) {
      largest = std::max(largest, indexes[t].leaf_count());
      own += own_rank_bytes(indexes[t]);
    }
    shifts[b] = width_shift(largest);
    starts[b] = size;
    size += (taxon_count * (last - first)) << shifts[b];
    table.last_block_trees_ = last - first;
  }
  if (size > 2 * own) return table;

  table.bytes_ = ZeroedVec<std::uint8_t>(size + sizeof(std::uint32_t) - 1);
  table.block_starts_ = std::move(starts);
  table.width_shifts_ = std::move(shifts);
  for (std::size_t b = 0; b < blocks; ++b) {
    const unsigned shift = table.width_shifts_[b];
    std::uint8_t* block = table.bytes_.data() + table.block_starts_[b];
    const std::size_t first = b * kBlockTrees, last = std::min(trees, first + kBlockTrees);
    for (std::size_t t = first; t < last; ++t) {
      const CompactIndex& index = indexes[t];
      const std::size_t slot = t - first;
      for (std::uint32_t r = 0; r < index.leaf_count(); ++r) {
        std::uint8_t* cell = block + ((std::size_t{index.taxon_at(r)} * (last - first) + slot) << shift);
        const std::uint32_t value = r + 1;
        if (shift == 0) {
          *cell = static_cast<std::uint8_t>(value);
        } else if (shift == 1) {
          const auto narrow = static_cast<std::uint16_t>(value);
          std::memcpy(cell, &narrow, sizeof narrow);
        } else {
          std::memcpy(cell, &value, sizeof value);
        }
      }
    }
    interrupt.check();
  }
  table.held_ = true;
  return table;
}

}  // namespace norvane
