// Topology counts of six to eight groups (any of 4 to 8): for one tree, how
// many one-member-per-group choices show each unrooted shape of the groups,
// by one pass up the tree over the subsets of the groups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/batch.hpp"
#include "engine/group_counts.hpp"
#include "engine/tree_set.hpp"
#include "support/alloc.hpp"
#include "support/interrupt.hpp"

namespace norvane {

inline constexpr std::size_t kMinManyGroups = 4;
inline constexpr std::size_t kMaxManyGroups = 8;

// The number of unrooted shapes of k groups, (2k - 5)!!: 3, 15, 105, 945, 10395.
std::size_t unrooted_shape_count(std::size_t k);

// One tree as the pass reads it: nodes numbered so that every child comes
// before its parent, the root last; `group[v]` the group of the member at v
// (0 to k - 1) or -1.
struct SubsetTree {
  const std::int32_t* parent;  // -1 for the root
  const std::int32_t* group;
  std::size_t count;
};

// Counts one tree at a time for k groups, keeping its tables and buffers.
class SubsetCounter {
 public:
  explicit SubsetCounter(std::size_t k);
  ~SubsetCounter();
  SubsetCounter(const SubsetCounter&) = delete;
  SubsetCounter& operator=(const SubsetCounter&) = delete;

  std::size_t groups() const;
  std::size_t shapes() const;
  // Writes shapes() counts to `out`; returns false when a count passes
  // 2^64 - 1 (the tree's choices past 2^128 count as that too).
  bool count(const SubsetTree& tree, std::uint64_t* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the counts of the groups (4 to 8 of them, every group of `groups`
// in order) in each selected tree: shapes cells per entry of the selection,
// in its order. Throws group_tree_count_overflow where a count passes
// 2^64 - 1.
void group_topologies_per_tree(const TreeSet& tree_set, const TaxonGroups& groups, TreeSelection trees,
                               unsigned threads, Interrupt& interrupt, std::uint64_t* out);

}  // namespace norvane
