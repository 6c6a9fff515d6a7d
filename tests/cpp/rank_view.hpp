// A second view of a tree's index for the tests, as unlike the tour's as the
// view's rules allow: keys are ranks among the tree's labelled leaves in tour
// order, a missing taxon is all ones, and a key met with itself is deeper
// than any depth. The classifiers, written once against views, must give on
// it what they give on the tour's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/lca_index.hpp"
#include "support/failure.hpp"

namespace norvane::test_views {

class RankView {
 public:
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

  explicit RankView(const LcaIndex& index) : index_(&index), keys_(index.taxon_positions.size(), kAbsent) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> present;  // (position, taxon)
    for (std::uint32_t taxon = 0; taxon < index.taxon_positions.size(); ++taxon)
      if (index.taxon_positions[taxon] != 0) present.emplace_back(index.taxon_positions[taxon], taxon);
    std::sort(present.begin(), present.end());
    for (const auto& [position, taxon] : present) {
      keys_[taxon] = static_cast<std::uint32_t>(positions_.size());
      positions_.push_back(position);
    }
  }

  std::uint64_t taxon_slots() const { return keys_.size(); }
  std::uint32_t key(std::uint64_t taxon) const { return keys_[taxon]; }
  void check_keys(std::uint32_t largest) const {
    if (largest >= positions_.size()) fail(ErrorCode::table_out_of_bounds);
  }
  std::uint32_t meet_depth(std::uint32_t lo, std::uint32_t hi) const {
    return lo == hi ? 0xFFFFFFFF : index_->lca_depth_within(positions_[lo], positions_[hi]);
  }
  void prefetch_key(std::uint64_t) const {}
  void prefetch_meet(std::uint32_t, std::uint32_t) const {}

 private:
  const LcaIndex* index_;
  std::vector<std::uint32_t> keys_;       // by TaxonId
  std::vector<std::uint32_t> positions_;  // by key
};

}  // namespace norvane::test_views
