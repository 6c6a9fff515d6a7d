// How the batch, group and branch calls walk the selected trees: the entries
// of a selection, its chunks, and float sums that come out the same on any
// number of threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/batch.hpp"
#include "engine/tree_set.hpp"
#include "support/alloc.hpp"
#include "support/error.hpp"

namespace norvane {

// One entry of a selection: the tree's index and its weight (1 without weights).
struct TreeAt {
  std::uint64_t tree;
  double weight;
};

inline TreeAt tree_at(const TreeSelection& trees, std::size_t entry) {
  return TreeAt{trees.ids != nullptr ? trees.ids[entry] : entry,
                trees.weights != nullptr ? trees.weights[entry] : 1.0};
}

// Partial sums a chunked call may hold at once, in cells: 32 MB of float64.
inline constexpr std::size_t kMaxPartialCells = std::size_t{1} << 22;
// Chunks of a selection at most: enough for every core of a large machine
// several times over.
inline constexpr std::size_t kMaxTreeChunks = 256;

// Node visits a chunk holds at the least, tens of microseconds of work: a
// smaller chunk costs more in starting a thread for it than it saves, and a
// call on a few small trees would start a thread per core for nothing.
inline constexpr std::uint64_t kMinChunkVisits = std::uint64_t{1} << 16;

// The selection cut into consecutive chunks of entries, for every call that
// walks the selected trees: the group and branch calls, and the batch calls,
// which block their rows on top. Their number depends on the selection, the
// cells of partial sums each chunk keeps and the call's work (`work`, all
// trees together: node visits, at least `min_work` (kMinChunkVisits) per
// chunk, or for the batch calls row-tree pairs per block of rows), never on
// the threads, so that sums added chunk by chunk in chunk order are the same
// whatever thread computed each chunk, and a small call makes one chunk and
// starts no helper thread.
struct TreeChunks {
  std::size_t trees;
  std::size_t size;
  std::size_t count;

  TreeChunks(std::size_t tree_count, std::size_t cells_per_chunk, std::uint64_t work,
             std::uint64_t min_work = kMinChunkVisits)
      : trees(tree_count) {
    std::size_t wanted =
        std::min(kMaxTreeChunks, kMaxPartialCells / std::max<std::size_t>(1, cells_per_chunk));
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, work / min_work));
    wanted = std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(1, tree_count));
    size = std::max<std::size_t>(1, (tree_count + wanted - 1) / wanted);
    count = (tree_count + size - 1) / size;
  }
  std::size_t begin(std::size_t chunk) const { return chunk * size; }
  std::size_t end(std::size_t chunk) const { return std::min(trees, begin(chunk) + size); }
};

// The nodes of the selected trees, all entries together.
inline std::uint64_t selected_nodes(const TreeSet& tree_set, const TreeSelection& trees) {
  std::uint64_t nodes = 0;
  for (std::size_t t = 0; t < trees.count; ++t) nodes += tree_set.node_count(tree_at(trees, t).tree);
  return nodes;
}

// Per chunk, its own cells of float sums; `add_in_order` adds them into a
// target chunk after chunk, so the result does not depend on which thread
// summed which chunk, or when.
class ChunkSums {
 public:
  ChunkSums(std::size_t chunks, std::size_t cells) : cells_(cells), sums_(chunks * cells, 0.0) {}
  double* of(std::size_t chunk) { return sums_.data() + chunk * cells_; }
  void add_in_order(double* out) const {
    for (std::size_t start = 0; start < sums_.size(); start += cells_)
      for (std::size_t k = 0; k < cells_; ++k) out[k] += sums_[start + k];
  }

 private:
  std::size_t cells_;
  Vec<double> sums_;
};

// Finite weights can still add up past the largest float64: `sums` (rows of
// `shapes` cells) holding an infinity or a NaN is the error weights_overflow,
// naming the first such cell.
inline void check_finite_sums(const double* sums, std::size_t rows, std::size_t shapes) {
  for (std::size_t k = 0; k < rows * shapes; ++k)
    if (!std::isfinite(sums[k])) throw_error(ErrorCode::weights_overflow, {k / shapes, k % shapes});
}

}  // namespace norvane
