// The compact index of one tree: its labelled leaves in tour order, each
// taxon's rank among them, and a range-minimum table over the depths where
// neighbouring leaves meet. It answers how deep two leaves meet in constant
// time without keeping the tree.
//
// Why the neighbours suffice. Let the labelled leaves be l_0, l_1, ... in the
// order a depth-first walk enters them, and N_i the depth of the lowest common
// ancestor of l_i and l_{i+1}. For lo < hi, the lowest common ancestor A of
// l_lo and l_hi is an ancestor of every leaf entered between them (the walk
// enters the leaves of A's subtree one after another), so each of
// l_lo .. l_hi lies below A and every N_i with lo <= i < hi is at least
// depth(A). And the walk passes from A's child above l_lo to A's next child
// on the way to l_hi at some neighbours l_i, l_{i+1} that lie below different
// children of A: those meet at A itself, so N_i = depth(A). Hence
// depth(A) = min(N_lo, ..., N_{hi-1}).
#pragma once

#include <bit>
#include <cstdint>

#include "support/alloc.hpp"
#include "support/failure.hpp"
#include "treelib/tree.hpp"

namespace norvane {

class CompactIndex {
 public:
  // The rank of a taxon the tree lacks.
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
  // meet_depth of a rank with itself: deeper than any meeting of two leaves.
  static constexpr std::uint32_t kLeafDepth = 0xFFFFFFFF;

  // The index of `tree`, whose taxa are below `taxon_count` and label only
  // leaves, each at most once (the checked reader's trees). A tree built while
  // a file is still being read knows only the taxa so far: rank() of any
  // larger TaxonId is kAbsent.
  static CompactIndex build(std::uint64_t taxon_count, const Tree& tree);
  // Whether build may index `tree`: every taxon on a leaf, none twice.
  // `seen` is scratch the caller keeps between trees; it is left all zero.
  static bool fits(const Tree& tree, Vec<std::uint64_t>& seen);

  // Labelled leaves.
  std::uint32_t leaf_count() const { return leaf_count_; }
  // The TaxonIds below this have a table entry; every larger one is absent.
  std::uint64_t taxon_count() const { return ranks_.size(); }
  // Rank of any TaxonId among the labelled leaves in tour order; kAbsent if
  // the tree lacks it.
  std::uint32_t rank(std::uint64_t taxon) const { return taxon < ranks_.size() ? ranks_[taxon] : kAbsent; }
  // TaxonId of the leaf of rank `rank` < leaf_count().
  std::uint32_t taxon_at(std::uint32_t rank) const { return taxa_[rank]; }
  // Fails with the table index message unless largest < leaf_count(): once
  // the largest of a set of ranks has passed, every query among them stays
  // inside the table.
  void check_ranks(std::uint32_t largest) const {
    if (largest >= leaf_count_) [[unlikely]]
      fail(ErrorCode::table_out_of_bounds);
  }

  // The depth (edges from the root, every node of the tree counted, unary
  // ones too) of the lowest common ancestor of the leaves of ranks lo <= hi;
  // kLeafDepth when lo == hi. Constant time; the ranks have passed
  // check_ranks.
  std::uint32_t meet_depth(std::uint32_t lo, std::uint32_t hi) const {
    if (lo == hi) return kLeafDepth;
    const Cells cells = cells_of(lo, hi);
    return *cells.left < *cells.right ? *cells.left : *cells.right;
  }

  [[gnu::always_inline]] void prefetch_rank(std::uint64_t taxon) const {
    if (taxon < ranks_.size()) __builtin_prefetch(ranks_.data() + taxon);
  }
  [[gnu::always_inline]] void prefetch_meet(std::uint32_t lo, std::uint32_t hi) const {
    if (lo == hi) return;
    const Cells cells = cells_of(lo, hi);
    __builtin_prefetch(cells.left);
    __builtin_prefetch(cells.right);
  }

  // The tree's restriction to its labelled leaves as a Tree (no unary
  // nodes), numbered so that every parent's NodeId is below its children's
  // (node 0 the root), labelled leaves carrying their TaxonIds;
  // leaf_nodes[r] is the NodeId of the leaf of rank r. Scratch buffers are
  // the caller's, reused between trees. A tree of 0 labelled leaves gives one
  // unlabelled node; of 1, one node carrying the taxon.
  void rebuild(Tree& out, Vec<NodeId>& leaf_nodes) const;

  // Bytes it owns.
  std::uint64_t nbytes() const;

  // The depth where the leaves of ranks i and i + 1 meet, i + 1 < leaf_count().
  std::uint32_t neighbour_depth(std::uint32_t i) const { return table_[i]; }

 private:
  struct Cells {
    const std::uint32_t* left;
    const std::uint32_t* right;
  };
  // Row k of the table holds, at column i, the least neighbour depth of
  // i .. i + 2^k - 1; the two cells of row floor(log2(hi - lo)) at lo and at
  // hi - 2^k cover lo .. hi - 1 between them.
  [[gnu::always_inline]] Cells cells_of(std::uint32_t lo, std::uint32_t hi) const {
    const std::uint32_t length = hi - lo;
    const unsigned k = 31 ^ static_cast<unsigned>(std::countl_zero(length | 1));
    const std::uint32_t* row = table_.data() + std::size_t{k} * columns_;
    return {row + lo, row + (hi - (std::uint32_t{1} << k))};
  }

  std::uint32_t leaf_count_ = 0;
  std::uint32_t columns_ = 0;  // neighbour pairs: leaf_count - 1, or 0
  Vec<std::uint32_t> ranks_;   // by TaxonId below taxon_count; kAbsent where absent
  Vec<std::uint32_t> taxa_;    // by rank
  Vec<std::uint32_t> table_;   // rows of `columns_` cells each, row 0 the neighbour depths
};

}  // namespace norvane
