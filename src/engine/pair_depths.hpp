// The depths of the lowest common ancestors of every pair of a set of taxa in
// one tree, for quintets that share few taxa among many.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "index/index_view.hpp"
#include "support/alloc.hpp"
#include "support/failure.hpp"

namespace norvane {

// Fails with the index message unless TaxonId `largest` may be asked of `view`
// (index/index_view.hpp), as a checked read of the tree's taxa would.
template <class View>
void check_taxon(const View& view, std::uint64_t largest) {
  if (largest >= view.taxon_slots()) [[unlikely]]
    fail_index(view.taxon_slots(), largest);
}

// Sorted by key (tour order), the taxa present in a tree are q_0 < q_1 < ...;
// the range of the tour between q_i and q_j is covered by the ranges between
// neighbours, so the depth for (q_i, q_j) is the smallest of the neighbours'
// depths from i to j. One query per neighbour and one minimum per pair fill
// the whole table, far less than a query per pair.
class PairDepths {
 public:
  // Fills the table for the taxa `taxa` (distinct TaxonIds) of the tree of
  // `view`; fails with the index message for the first the view may not be
  // asked for.
  template <class View>
  void fill(const View& view, const Vec<std::uint64_t>& taxa) {
    if (!taxa.empty() && *std::max_element(taxa.begin(), taxa.end()) >= view.taxon_slots()) [[unlikely]]
      for (std::uint64_t taxon : taxa) check_taxon(view, taxon);  // the first out of range
    // Each present taxon as (key, taxon) in one integer, sorted by key.
    keyed_.clear();
    for (std::size_t a = 0; a < taxa.size(); ++a) {
      const std::uint32_t key = view.key(taxa[a]);
      if (key != View::kAbsent) keyed_.push_back(std::uint64_t{key} << 32 | a);
    }
    std::sort(keyed_.begin(), keyed_.end());
    rank_by_key(taxa.size());
    if (present_count_ == 0) return;
    view.check_keys(by_key_.back());
    neighbours_.resize(present_count_);
    for (std::size_t i = 0; i + 1 < present_count_; ++i)
      neighbours_[i] = view.meet_depth(by_key_[i], by_key_[i + 1]);
    fill_table([&](std::uint32_t key) { return view.meet_depth(key, key); });
  }

  // The same for the tree of `index`.
  void fill(const LcaIndex& index, const Vec<std::uint64_t>& taxa) { fill(TourView(index), taxa); }

  // Whether the tree has taxon `a` (an index into the taxa given to fill).
  bool present(std::uint32_t a) const { return rank_[a] != kAbsent; }
  // Rank of a present taxon among those present, by key.
  std::uint32_t rank(std::uint32_t a) const { return rank_[a]; }
  // Depth of the lowest common ancestor of the taxa of two ranks.
  std::uint32_t depth(std::uint32_t rank_a, std::uint32_t rank_b) const {
    const std::uint32_t lo = rank_a < rank_b ? rank_a : rank_b;
    const std::uint32_t hi = rank_a < rank_b ? rank_b : rank_a;
    return depth_in_order(lo, hi);
  }
  // The same for ranks known to be in order, lo <= hi.
  std::uint32_t depth_in_order(std::uint32_t lo, std::uint32_t hi) const {
    return table_[lo * present_count_ + hi];
  }

  // What the loops that classify many rows read directly: the ranks by
  // taxon (kAbsent where the tree lacks it) and the table, row lo at lo
  // times the number of taxa present (`stride`), column hi; empty when none
  // is present.
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};
  const std::uint32_t* ranks() const { return rank_.data(); }
  const std::uint32_t* table() const { return table_.data(); }
  std::uint32_t stride() const { return static_cast<std::uint32_t>(present_count_); }

 private:
  // rank_ and by_key_ from the sorted keyed_, for `taxa` taxa.
  void rank_by_key(std::size_t taxa);
  // Row i of the table from the neighbours' depths, its diagonal the depth of
  // a key with itself.
  template <class SelfDepth>
  void fill_table(SelfDepth&& self_depth) {
    table_.resize(present_count_ * present_count_);
    for (std::size_t i = 0; i < present_count_; ++i) {
      std::uint32_t* row = table_.data() + i * present_count_;
      row[i] = self_depth(by_key_[i]);
      std::uint32_t running = ~std::uint32_t{0};
      for (std::size_t j = i + 1; j < present_count_; ++j) {
        running = neighbours_[j - 1] < running ? neighbours_[j - 1] : running;
        row[j] = running;
      }
    }
  }

  Vec<std::uint64_t> keyed_;       // present taxa as key << 32 | taxon
  Vec<std::uint32_t> rank_;        // by taxon, kAbsent where the tree lacks it
  Vec<std::uint32_t> by_key_;      // present taxa's keys, in order
  Vec<std::uint32_t> neighbours_;  // depth between by_key_[i] and [i + 1]
  Vec<std::uint32_t> table_;       // row i, column j >= i: depth for ranks i and j
  std::size_t present_count_ = 0;
};

}  // namespace norvane
