// Which of the 15 unrooted five-leaf shapes one tree shows on five taxa.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "index/lca_index.hpp"

namespace norvane {

inline constexpr std::size_t kTopologyCount = 15;

// Member number of the first cherry once it is merged into one member.
inline constexpr std::uint8_t COLLAPSED_CHERRY = 5;

struct PairRecord {
  std::uint32_t position;
  std::uint8_t member_a;
  std::uint8_t member_b;
  std::uint32_t depth;
};

struct QuintetResult {
  bool counted;
  std::uint8_t topology;  // meaningful only when counted
};

constexpr std::uint32_t input_bit(std::uint32_t input) { return 1u << (4 - input); }
constexpr std::uint32_t bipartition_code(std::uint32_t mask) {
  return mask < (mask ^ 31u) ? mask : (mask ^ 31u);
}

// Index of the shape whose two cherries have these codes, in either order;
// fails with "Invalid bipartitions" for a pair that is no shape.
std::uint8_t topology_index(std::uint32_t code_a, std::uint32_t code_b);

// The deepest record of `records` (the earliest among equals), or nullptr when
// three or more members meet at one node at that depth.
const PairRecord* deepest_pair(const LcaIndex& index, std::span<const PairRecord> records);

QuintetResult classify_quintet(const LcaIndex& index, const std::array<std::uint32_t, 5>& positions);

}  // namespace norvane
