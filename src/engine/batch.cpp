#include "engine/batch.hpp"

#include <sched.h>

#include <atomic>
#include <cstring>

#include "engine/workers.hpp"

namespace norvane {

namespace {

// Quintets per tile: the counters of a block (30 KB) stay in the first-level
// cache while every tree of the tile passes over them, and each tree's index
// stays in cache while the block's quintets are classified on it.
constexpr std::size_t kBlock = 256;
// Tiles per thread to aim for, so that threads finishing early find more work.
constexpr std::size_t kTilesPerThread = 4;

// Quintets × trees cut into tiles: a block of quintets by a chunk of trees.
struct Tiling {
  std::size_t quintets;
  std::size_t trees;
  std::size_t blocks;
  std::size_t chunk_size;
  std::size_t chunks;

  Tiling(std::size_t quintet_count, std::size_t tree_count, unsigned threads)
      : quintets(quintet_count), trees(tree_count), blocks((quintet_count + kBlock - 1) / kBlock) {
    std::size_t wanted = blocks == 0 ? 1 : (kTilesPerThread * threads + blocks - 1) / blocks;
    if (wanted > tree_count) wanted = tree_count;
    if (wanted == 0) wanted = 1;
    chunk_size = (tree_count + wanted - 1) / wanted;
    chunks = chunk_size == 0 ? 0 : (tree_count + chunk_size - 1) / chunk_size;
  }

  std::size_t tile_count() const { return blocks * chunks; }
  std::size_t block_begin(std::size_t tile) const { return tile / chunks * kBlock; }
  std::size_t block_size(std::size_t tile) const {
    std::size_t begin = block_begin(tile);
    return quintets - begin < kBlock ? quintets - begin : kBlock;
  }
  std::size_t chunk_begin(std::size_t tile) const { return tile % chunks * chunk_size; }
  std::size_t chunk_end(std::size_t tile) const {
    std::size_t end = chunk_begin(tile) + chunk_size;
    return end < trees ? end : trees;
  }
};

// Calls `counted(k, topology)` for each quintet k of the block that `index`
// counts. The largest TaxonId of the block stands for all of its bounds checks.
template <class Counted>
void classify_block(const LcaIndex& index, const std::uint64_t* taxa, std::size_t count, std::uint64_t largest,
                    Counted&& counted) {
  const PositionArray& taxon_positions = index.taxon_positions;
  (void)at(taxon_positions, largest);
  std::array<std::uint32_t, 5> positions;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t* row = taxa + 5 * k;
    bool present = true;
    for (std::size_t j = 0; j < 5; ++j) {
      positions[j] = taxon_positions[row[j]];
      present &= positions[j] != 0;
    }
    if (!present) continue;
    QuintetResult result = classify_quintet(index, positions);
    if (result.counted) counted(k, result.topology);
  }
}

std::uint64_t largest_taxon(const std::uint64_t* taxa, std::size_t count) {
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < 5 * count; ++i) largest = taxa[i] > largest ? taxa[i] : largest;
  return largest;
}

std::uint64_t selected_tree(TreeSelection trees, std::size_t position) {
  return trees.ids == nullptr ? position : trees.ids[position];
}

}  // namespace

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

void tally_quintets(const TreeSet& tree_set, QuintetTable quintets, TreeSelection trees, unsigned threads,
                    Interrupt& interrupt, std::uint64_t* counts) {
  const Tiling tiling(quintets.count, trees.count, threads);
  run_on_threads(tiling.tile_count(), threads, interrupt, [&](std::size_t tile, Checkpoint& checkpoint) {
    const std::size_t first = tiling.block_begin(tile);
    const std::size_t size = tiling.block_size(tile);
    const std::uint64_t* taxa = quintets.taxa + 5 * first;
    const std::uint64_t largest = largest_taxon(taxa, size);
    Vec<QuintetCounts> local(size, QuintetCounts{});
    for (std::size_t t = tiling.chunk_begin(tile); t < tiling.chunk_end(tile); ++t) {
      checkpoint();
      const LcaIndex& index = at(tree_set.indexes, selected_tree(trees, t));
      classify_block(index, taxa, size, largest,
                     [&](std::size_t k, std::uint8_t topology) { local[k][topology] += 1; });
    }
    // Other tiles may hold the same quintets with other trees.
    for (std::size_t k = 0; k < size; ++k)
      for (std::size_t s = 0; s < kTopologyCount; ++s)
        if (local[k][s] != 0)
          std::atomic_ref<std::uint64_t>(counts[(first + k) * kTopologyCount + s])
              .fetch_add(local[k][s], std::memory_order_relaxed);
  });
}

void quintet_shapes(const TreeSet& tree_set, QuintetTable quintets, unsigned threads, Interrupt& interrupt,
                    std::int8_t* shapes) {
  const std::size_t tree_count = tree_set.indexes.size();
  const Tiling tiling(quintets.count, tree_count, threads);
  run_on_threads(tiling.tile_count(), threads, interrupt, [&](std::size_t tile, Checkpoint& checkpoint) {
    const std::size_t first = tiling.block_begin(tile);
    const std::size_t size = tiling.block_size(tile);
    const std::size_t begin = tiling.chunk_begin(tile);
    const std::size_t end = tiling.chunk_end(tile);
    const std::uint64_t* taxa = quintets.taxa + 5 * first;
    const std::uint64_t largest = largest_taxon(taxa, size);
    std::int8_t* rows = shapes + first * tree_count;
    for (std::size_t k = 0; k < size; ++k) std::memset(rows + k * tree_count + begin, -1, end - begin);
    for (std::size_t t = begin; t < end; ++t) {
      checkpoint();
      classify_block(tree_set.indexes[t], taxa, size, largest, [&](std::size_t k, std::uint8_t topology) {
        rows[k * tree_count + t] = static_cast<std::int8_t>(topology);
      });
    }
  });
}

}  // namespace norvane
