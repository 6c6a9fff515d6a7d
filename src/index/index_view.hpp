// What every reader of a tree's index asks of it, whichever index it is:
// where a taxon's leaf stands in the tour order of the tree's leaves (a key),
// and how deep two keys' leaves meet. The batch, group and branch calls are
// written once against this, for every kind of index a TreeSet may hold.
//
// A view of one tree provides:
//   kAbsent                     the key of a taxon the tree lacks
//   taxon_slots()               TaxonIds below this may be asked for
//   key(taxon)                  the taxon's key, or kAbsent; taxon < taxon_slots()
//   check_keys(largest)         fails with the table index message unless every
//                               key up to `largest` may be queried
//   meet_depth(lo, hi)          for keys lo <= hi that passed check_keys: a depth
//                               of the lowest common ancestor of their leaves,
//                               in the order of the true depths (deeper is
//                               larger); equal keys give a value at least as
//                               large as any meeting of that leaf with another
//   prefetch_key(taxon), prefetch_meet(lo, hi)
//                               start loading what key and meet_depth read
// Keys are in the order of the tour: a taxon's key is below another's exactly
// when its leaf comes first. Only the order of keys and of depths is meaningful.
#pragma once

#include <cstdint>
#include <limits>

#include "index/compact_index.hpp"
#include "index/lca_index.hpp"

namespace norvane {

// The view of the Euler-tour index: keys are tour positions (0 for a taxon
// the tree lacks), depths the tour depths.
class TourView {
 public:
  static constexpr std::uint32_t kAbsent = 0;

  explicit TourView(const LcaIndex& index) : index_(&index) {}

  std::uint64_t taxon_slots() const { return index_->taxon_positions.size(); }
  std::uint32_t key(std::uint64_t taxon) const { return index_->taxon_positions[taxon]; }
  void check_keys(std::uint32_t largest) const { index_->check_columns(largest); }
  std::uint32_t meet_depth(std::uint32_t lo, std::uint32_t hi) const {
    return index_->lca_depth_within(lo, hi);
  }
  [[gnu::always_inline]] void prefetch_key(std::uint64_t taxon) const {
    __builtin_prefetch(index_->taxon_positions.data() + taxon);
  }
  [[gnu::always_inline]] void prefetch_meet(std::uint32_t lo, std::uint32_t hi) const {
    index_->prefetch_candidates(lo, hi);
  }

  const LcaIndex& index() const { return *index_; }

 private:
  const LcaIndex* index_;
};

// The view of the compact index: keys are ranks among the tree's labelled
// leaves in tour order, depths the tree's own.
class CompactView {
 public:
  static constexpr std::uint32_t kAbsent = CompactIndex::kAbsent;

  explicit CompactView(const CompactIndex& index) : index_(&index) {}

  // Every TaxonId may be asked for: those past the index's table (taxa that
  // came after the tree) read as absent.
  std::uint64_t taxon_slots() const { return std::numeric_limits<std::uint64_t>::max(); }
  std::uint32_t key(std::uint64_t taxon) const { return index_->rank(taxon); }
  void check_keys(std::uint32_t largest) const { index_->check_ranks(largest); }
  std::uint32_t meet_depth(std::uint32_t lo, std::uint32_t hi) const { return index_->meet_depth(lo, hi); }
  [[gnu::always_inline]] void prefetch_key(std::uint64_t taxon) const { index_->prefetch_rank(taxon); }
  [[gnu::always_inline]] void prefetch_meet(std::uint32_t lo, std::uint32_t hi) const {
    index_->prefetch_meet(lo, hi);
  }

  const CompactIndex& index() const { return *index_; }

 private:
  const CompactIndex* index_;
};

}  // namespace norvane
