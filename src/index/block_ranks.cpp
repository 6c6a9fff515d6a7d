#include "index/block_ranks.hpp"

#include <algorithm>

namespace norvane {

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
      own += indexes[t].rank_table_bytes();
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
        write_cell(cell, shift, r + 1);
      }
    }
    interrupt.check();
  }
  table.held_ = true;
  return table;
}

}  // namespace norvane
