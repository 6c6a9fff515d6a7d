#include "engine/pair_depths.hpp"

namespace norvane {

void PairDepths::rank_by_key(std::size_t taxa) {
  present_count_ = keyed_.size();
  rank_.assign(taxa, kAbsent);
  by_key_.resize(present_count_);
  for (std::size_t i = 0; i < present_count_; ++i) {
    by_key_[i] = static_cast<std::uint32_t>(keyed_[i] >> 32);
    rank_[static_cast<std::uint32_t>(keyed_[i])] = static_cast<std::uint32_t>(i);
  }
}

}  // namespace norvane
