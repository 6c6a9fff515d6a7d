// The compact index of one tree: its labelled leaves in tour order, each
// taxon's rank among them, and a range-minimum table over the depths where
// neighbouring leaves meet. It answers how deep two leaves meet in constant
// time, from two table cells, without keeping the tree.
//
// Why the neighbours suffice. Let the labelled leaves be l_0, l_1, ... in the
// order a depth-first walk enters them, and N_i the depth of the lowest common
// ancestor of l_i and l_{i+1}. For lo < hi, let A be the lowest common
// ancestor of l_lo and l_hi. The walk enters the leaves of A's subtree one
// after another, so every leaf from l_lo to l_hi lies below A, and each N_i
// with lo <= i < hi is at least depth(A). The walk reaches l_hi below another
// child of A than l_lo's; the first leaf below a different child than its
// predecessor's, l_{i+1} with lo <= i < hi, meets l_i at A itself, so that N_i
// is depth(A). Hence depth(A) = min(N_lo, ..., N_{hi-1}).
//
// The table. Row k holds at column i the least of N_i .. N_{i+2^k-1}, for
// every i with i + 2^k <= leaf_count - 1. The range lo .. hi - 1 of length
// L = hi - lo is the union of the two windows of row floor(log2 L) that start
// at lo and end at hi - 1 (each is no longer than the range, and together
// they cover it), and a minimum taken twice over the overlap is the same
// minimum: two cells answer any query, and they hold depths themselves, so
// nothing is read after them. A row holds only its valid columns.
//
// Why the narrow types suffice. Every cell is a minimum of neighbour depths,
// so none exceeds the deepest neighbour meeting: cells are 8 bits wide when
// that depth is at most 255, 16 when at most 65,535, 32 otherwise (a depth is
// below kMaxNodes). A rank is below leaf_count and a TaxonId below
// taxon_count, so the rank and taxon arrays take the narrowest width that
// holds leaf_count (the dense ranks store rank + 1, 0 for an absent taxon)
// and taxon_count - 1. A read loads four bytes and masks off the width, so
// the width costs no branch; the one allocation ends with the three bytes
// such a read may pass.
//
// Ranks by TaxonId take one of two forms, the sparse one only where it takes
// less than half the bytes of the dense one:
//   dense   one cell per TaxonId below taxon_count, rank + 1 or 0;
//   sparse  per 32 TaxonIds, a word of bits (the taxa present) and the number
//           of taxa present before the word; the count of present taxa
//           before a taxon (the word's count plus the bits below it) is its
//           place among the present taxa in TaxonId order, and a permutation
//           maps that place to the rank. A tree of 100 taxa in a collection
//           of 10,000 thus holds 2.6 kB of ranks rather than 10.
//
// Size. On the trees of `bench/generate.py --trees 10000 --taxa 1000` (about
// 900 of the 1,000 taxa per tree, 1,780 nodes; its first 1,000 trees give
// the same figures) every tree takes 8-bit depths and 16-bit ranks and
// TaxonIds: 13.2 bytes per labelled leaf, 6.7 per node, the object included
// (the tour index takes 114 per node), 0.24 times the file's bytes. The table
// is most of it, about log2(leaves) - 1 cells per leaf; it buys two
// independent reads per query, so that a single tally reads five rank cells
// and eight table cells per tree and nothing that depends on them. A blocked
// table (minima within blocks and a table over the blocks) would take about
// 3.5 bytes per leaf instead of 9, at four reads per query and a scan within
// a block for near leaves.
//
// Layout of the allocation: the table (row after row), the taxa by rank, the
// permutation (sparse form only), the ranks by TaxonId (dense cells or sparse
// words), three bytes of slack. The object itself holds the counts, widths
// and offsets, so that a query reads no header from the allocation first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "index/narrow_cells.hpp"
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
  // The TaxonIds below this have an entry; every larger one is absent.
  std::uint64_t taxon_count() const { return taxon_count_; }
  // The layout's choices: whether the ranks take the sparse form, and the
  // bytes of a depth cell, a rank and a TaxonId.
  bool sparse_ranks() const { return sparse_ != 0; }
  unsigned depth_bytes() const { return 1u << depth_shift_; }
  unsigned rank_bytes() const { return 1u << rank_shift_; }
  unsigned taxon_bytes() const { return 1u << taxon_shift_; }
  // The bytes that give ranks: the dense cells, or the sparse form's words
  // and permutation (they end the allocation, before its slack).
  std::uint64_t rank_table_bytes() const {
    return bytes_.size() - (sizeof(std::uint32_t) - 1) - permutation_;
  }

  // Rank of any TaxonId among the labelled leaves in tour order; kAbsent if
  // the tree lacks it.
  std::uint32_t rank(std::uint64_t taxon) const {
    if (taxon >= taxon_count_) return kAbsent;
    if (sparse_ != 0) return sparse_rank(static_cast<std::uint32_t>(taxon));
    // 0 (absent) wraps round to kAbsent.
    return read_cell(bytes_.data() + ranks_ + (taxon << rank_shift_), rank_shift_) - 1;
  }
  // TaxonId of the leaf of rank `rank` < leaf_count().
  std::uint32_t taxon_at(std::uint32_t rank) const {
    return read_cell(bytes_.data() + taxa_ + (std::size_t{rank} << taxon_shift_), taxon_shift_);
  }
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
    const std::uint32_t left = read_cell(cells.left, depth_shift_);
    const std::uint32_t right = read_cell(cells.right, depth_shift_);
    return left < right ? left : right;
  }
  // The depth where the leaves of ranks i and i + 1 meet, i + 1 < leaf_count().
  std::uint32_t neighbour_depth(std::uint32_t i) const {
    return read_cell(bytes_.data() + (std::size_t{i} << depth_shift_), depth_shift_);
  }

  // Start loading what rank and meet_depth read. Always inlined: g++ takes a
  // function whose only effect is a prefetch for one without effects.
  [[gnu::always_inline]] void prefetch_rank(std::uint64_t taxon) const {
    if (taxon >= taxon_count_) return;
    const std::size_t offset = sparse_ != 0 ? (taxon >> 5) * kWordBytes : taxon << rank_shift_;
    __builtin_prefetch(bytes_.data() + ranks_ + offset);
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

  // Bytes of its one allocation.
  std::uint64_t nbytes() const { return bytes_.size(); }

 private:
  // A sparse word: 32 bits of taxa present, then the count before it.
  static constexpr std::size_t kWordBytes = 8;

  // In the sparse form: the place of `taxon` among the present taxa in
  // TaxonId order, kAbsent if the tree lacks it; then its rank.
  std::uint32_t sparse_place(std::uint32_t taxon) const {
    const std::uint8_t* word = bytes_.data() + ranks_ + std::size_t{taxon >> 5} * kWordBytes;
    std::uint32_t bits, before;
    std::memcpy(&bits, word, sizeof bits);
    std::memcpy(&before, word + sizeof bits, sizeof before);
    const std::uint32_t bit = std::uint32_t{1} << (taxon & 31);
    if ((bits & bit) == 0) return kAbsent;
    return before + static_cast<std::uint32_t>(std::popcount(bits & (bit - 1)));
  }
  std::uint32_t sparse_rank(std::uint32_t taxon) const {
    const std::uint32_t place = sparse_place(taxon);
    if (place == kAbsent) return kAbsent;
    return read_cell(bytes_.data() + permutation_ + (std::size_t{place} << rank_shift_), rank_shift_);
  }

  struct Cells {
    const std::uint8_t* left;
    const std::uint8_t* right;
  };
  // Row k = floor(log2(hi - lo)) starts after the rows before it, row j
  // holding leaf_count - 2^j columns: k * leaf_count - 2^k + 1 cells in.
  [[gnu::always_inline]] Cells cells_of(std::uint32_t lo, std::uint32_t hi) const {
    const std::uint32_t length = hi - lo;
    const unsigned k = 31 ^ static_cast<unsigned>(std::countl_zero(length | 1));
    const std::size_t row = std::size_t{k} * leaf_count_ - (std::size_t{1} << k) + 1;
    const std::uint8_t* table = bytes_.data();
    return {table + ((row + lo) << depth_shift_),
            table + ((row + hi - (std::size_t{1} << k)) << depth_shift_)};
  }

  ZeroedVec<std::uint8_t> bytes_;
  std::uint32_t leaf_count_ = 0;
  std::uint32_t taxon_count_ = 0;
  std::size_t taxa_ = 0;         // offset of the TaxonIds by rank
  std::size_t permutation_ = 0;  // offset of the ranks by place, sparse form
  std::size_t ranks_ = 0;        // offset of the ranks by TaxonId: cells or words
  std::uint8_t depth_shift_ = 0;
  std::uint8_t rank_shift_ = 0;
  std::uint8_t taxon_shift_ = 0;
  std::uint8_t sparse_ = 0;
};

}  // namespace norvane
