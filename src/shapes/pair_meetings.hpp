// Where the pairs of a few taxa meet in one tree: the depths of their lowest
// common ancestors, which decide the shape of a quintet (and, for neighbours
// in tour order, of a quartet); and the answer both classifiers give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "index/index_view.hpp"
#include "index/lca_index.hpp"

namespace norvane {

// A tree's answer for one set of taxa: counted, and then the number of the
// shape, or not counted when the restriction is not fully resolved.
struct ShapeResult {
  bool counted;
  std::uint8_t topology;  // meaningful only when counted
};

// The pairs of `width` inputs in scan order: (0,1) (0,2) ... (0,w-1) (1,2) ...
template <std::size_t width>
inline constexpr std::size_t kPairCount = width * (width - 1) / 2;

template <std::size_t width>
constexpr std::array<std::array<std::uint8_t, 2>, kPairCount<width>> pairs_in_scan_order() {
  std::array<std::array<std::uint8_t, 2>, kPairCount<width>> pairs{};
  std::size_t r = 0;
  for (std::uint8_t a = 0; a < width; ++a)
    for (auto b = static_cast<std::uint8_t>(a + 1); b < width; ++b) pairs[r++] = {a, b};
  return pairs;
}

template <std::size_t width>
inline constexpr auto kPairsOf = pairs_in_scan_order<width>();

// Sorts a few keys in place by a network of exchanges (no branch depends on
// them): three, four or five keys, as the classifiers sort their inputs by
// tour order with each input's number in the low bits.
template <std::size_t N>
[[gnu::always_inline]] inline void sort_keys(std::array<std::uint64_t, N>& keys) {
  const auto exchange = [&keys](std::size_t a, std::size_t b) {
    const std::uint64_t lo = keys[a] < keys[b] ? keys[a] : keys[b];
    const std::uint64_t hi = keys[a] < keys[b] ? keys[b] : keys[a];
    keys[a] = lo;
    keys[b] = hi;
  };
  if constexpr (N == 3) {
    for (const auto& [a, b] : {std::pair{0, 1}, {1, 2}, {0, 1}}) exchange(a, b);
  } else if constexpr (N == 4) {
    for (const auto& [a, b] : {std::pair{0, 1}, {2, 3}, {0, 2}, {1, 3}, {1, 2}}) exchange(a, b);
  } else {
    static_assert(N == 5, "networks for three, four and five keys");
    for (const auto& [a, b] :
         {std::pair{0, 1}, {3, 4}, {2, 4}, {2, 3}, {1, 4}, {0, 3}, {0, 2}, {1, 3}, {1, 2}})
      exchange(a, b);
  }
}

// The arrangements of inputs 0 .. count - 1 over as many places, written as
// the inputs two bits per place (place 0 lowest), numbered 0, 1, ... in the
// order of those codes; codes that are no arrangement read 0.
template <std::size_t count>
constexpr bool is_arrangement(std::uint32_t code) {
  unsigned seen = 0;
  for (unsigned place = 0; place < count; ++place) seen |= 1u << (code >> (2 * place) & 3);
  return seen == (1u << count) - 1;
}

template <std::size_t count>
constexpr std::array<std::uint8_t, std::size_t{1} << (2 * count)> make_arrangement_numbers() {
  std::array<std::uint8_t, std::size_t{1} << (2 * count)> numbers{};
  std::uint8_t next = 0;
  for (std::uint32_t code = 0; code < numbers.size(); ++code)
    numbers[code] = is_arrangement<count>(code) ? next++ : 0;
  return numbers;
}

// Marks a scan of meetings in which three or more members meet at one node.
inline constexpr std::size_t kUnresolved = static_cast<std::size_t>(-1);

// The scan over the meetings of every pair of one set of members (the five
// inputs of a quintet, or four once its first cherry is merged), given as
// the depths of the pairs' lowest common ancestors in scan order: the number
// of the deepest meeting, the earliest among equals, or kUnresolved when
// three members meet at one node of that depth.
//
// No node needs to be looked at. Let D be the greatest depth. A node v at
// depth D over m of the members is where exactly their m(m-1)/2 pairs meet:
// each of those pairs meets at v or below, and nothing meets below D. Nodes
// at one depth have disjoint subtrees, so with at most five members the pairs
// at depth D number 1 (one cherry) or 2 (two cherries) when every such node
// holds two members, and 3, 4, 6 or 10 when one holds three or more.
template <std::size_t N>
constexpr std::size_t deepest_meeting(const std::array<std::uint32_t, N>& depths) {
  static_assert(N == 10 || N == 6, "the pairs of five or of four members");
  // The largest of depth * 16 + 15 - r is the deepest meeting, the earliest
  // among equals; no branch depends on the depths.
  std::uint64_t best = 0;
  for (std::size_t r = 0; r < N; ++r) {
    const std::uint64_t key = (std::uint64_t{depths[r]} << 4) | (15 - r);
    best = key > best ? key : best;
  }
  const auto deepest = static_cast<std::uint32_t>(best >> 4);
  unsigned at_deepest = 0;
  for (std::uint32_t depth : depths) at_deepest += depth == deepest;
  return at_deepest >= 3 ? kUnresolved : 15 - static_cast<std::size_t>(best & 15);
}

template <std::size_t width>
std::uint32_t largest_position(const std::array<std::uint32_t, width>& positions) {
  std::uint32_t largest = positions[0];
  for (std::size_t k = 1; k < width; ++k) largest = positions[k] > largest ? positions[k] : largest;
  return largest;
}

// The depths of every pair's lowest common ancestor, in scan order, for keys
// of one tree's index view (index/index_view.hpp). Fails with the table index
// message when a key lies beyond what the view may be asked.
template <class View, std::size_t width>
std::array<std::uint32_t, kPairCount<width>> meeting_depths(const View& view,
                                                            const std::array<std::uint32_t, width>& keys) {
  view.check_keys(largest_position(keys));
  // Written out pair by pair: the queries are independent, and a loop over
  // the pair table is left rolled by the compiler.
  return [&]<std::size_t... r>(std::index_sequence<r...>) {
    const auto depth = [&](std::uint32_t a, std::uint32_t b) {
      return a < b ? view.meet_depth(a, b) : view.meet_depth(b, a);
    };
    return std::array<std::uint32_t, kPairCount<width>>{
        depth(keys[kPairsOf<width>[r][0]], keys[kPairsOf<width>[r][1]])...};
  }(std::make_index_sequence<kPairCount<width>>{});
}

// The same for tour positions of `index`.
template <std::size_t width>
std::array<std::uint32_t, kPairCount<width>> meeting_depths(
    const LcaIndex& index, const std::array<std::uint32_t, width>& positions) {
  return meeting_depths(TourView(index), positions);
}

// Starts loading what meeting_depths reads for keys that have passed the
// view's check_keys.
template <class View, std::size_t width>
[[gnu::always_inline]] inline void prefetch_meetings(const View& view,
                                                     const std::array<std::uint32_t, width>& keys) {
  for (const auto& pair : kPairsOf<width>) {
    const std::uint32_t a = keys[pair[0]];
    const std::uint32_t b = keys[pair[1]];
    view.prefetch_meet(a < b ? a : b, a < b ? b : a);
  }
}

// The same for tour positions of `index`, so that a caller can ask for them a
// few trees ahead; nothing when a position lies beyond the table.
template <std::size_t width>
[[gnu::always_inline]] inline void prefetch_meetings(const LcaIndex& index,
                                                     const std::array<std::uint32_t, width>& positions) {
  if (largest_position(positions) >= index.min_table.columns()) return;
  prefetch_meetings(TourView(index), positions);
}

}  // namespace norvane
