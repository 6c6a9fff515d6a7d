#include "engine/pair_depths.hpp"

#include <algorithm>

namespace norvane {

void PairDepths::fill(const LcaIndex& index, const Vec<std::uint64_t>& taxa) {
  const PositionArray& taxon_positions = index.taxon_positions;
  // Each present taxon as (position, taxon) in one integer, sorted by position.
  Vec<std::uint64_t>& keyed = keyed_;
  keyed.clear();
  for (std::size_t a = 0; a < taxa.size(); ++a) {
    const std::uint32_t position = at(taxon_positions, taxa[a]);
    if (position != 0) keyed.push_back(std::uint64_t{position} << 32 | a);
  }
  std::sort(keyed.begin(), keyed.end());

  present_count_ = keyed.size();
  rank_.assign(taxa.size(), kAbsent);
  by_position_.resize(present_count_);
  for (std::size_t i = 0; i < present_count_; ++i) {
    by_position_[i] = static_cast<std::uint32_t>(keyed[i] >> 32);
    rank_[static_cast<std::uint32_t>(keyed[i])] = static_cast<std::uint32_t>(i);
  }
  if (present_count_ == 0) return;
  index.check_columns(by_position_.back());

  neighbours_.resize(present_count_);
  for (std::size_t i = 0; i + 1 < present_count_; ++i)
    neighbours_[i] = index.lca_depth_within(by_position_[i], by_position_[i + 1]);
  table_.resize(present_count_ * present_count_);
  for (std::size_t i = 0; i < present_count_; ++i) {
    std::uint32_t* row = table_.data() + i * present_count_;
    std::uint32_t running = index.lca_depth_within(by_position_[i], by_position_[i]);
    row[i] = running;
    running = ~std::uint32_t{0};
    for (std::size_t j = i + 1; j < present_count_; ++j) {
      running = neighbours_[j - 1] < running ? neighbours_[j - 1] : running;
      row[j] = running;
    }
  }
}

}  // namespace norvane
