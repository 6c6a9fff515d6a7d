// Which of the three unrooted four-leaf shapes one tree shows on four taxa.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "index/lca_index.hpp"
#include "shapes/pair_meetings.hpp"

namespace norvane {

// Shape k of inputs (0, 1, 2, 3) pairs input 0 with input k + 1:
// 0 is 01|23, 1 is 02|13, 2 is 03|12.
inline constexpr std::size_t kQuartetShapeCount = 3;

// The inputs of shape k, the side with input 0 first: 0 is 01|23.
inline constexpr std::array<std::array<std::uint8_t, 4>, kQuartetShapeCount> kQuartetShapes = {
    {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}}};

// The four inputs in the order of the tour: each key is a tour position (or
// any number in the same order, such as a rank among positions) shifted left
// by two bits, with the input's number in those bits. Equal positions keep
// the inputs' order.
using TourOrder = std::array<std::uint64_t, 4>;

[[gnu::always_inline]] inline TourOrder in_tour_order(TourOrder keys) {
  sort_keys(keys);
  return keys;
}

// The shape of the inputs in tour order `order`, from the depths at which
// each two neighbours in that order meet: `first` for the first and second,
// `middle` for the second and third, `last` for the third and fourth; by
// classify_quartet_in_places, the same for the inputs in tour order packed
// two bits per place (place 0 lowest).
//
// A depth-first tour meets the leaves of every subtree one after another, so
// two inputs that form a cherry of the restriction are neighbours in tour
// order, or the first and the last (a cherry that holds the root's side).
// The pairs of the tour order meet at these depths: first/second `first`,
// third/fourth `last`, second/third `middle`, first/fourth the smallest of the
// three, and the two crossing pairs at the smaller of `middle` and one of the
// others. Of the three shapes, the one whose two pairs meet deepest is the
// shape of the tree; the shape of the crossing pairs never is, so the tree
// shows first+second|third+fourth when max(first, last) is deeper than
// `middle`, first+fourth|second+third when `middle` is deeper, and is a star
// when they are equal (three inputs meet at one node).
[[gnu::always_inline]] constexpr ShapeResult classify_quartet_in_places(std::uint32_t inputs,
                                                                        std::uint32_t first,
                                                                        std::uint32_t middle,
                                                                        std::uint32_t last) {
  // Shape by the bits of input 0 and its partner; other masks do not occur.
  constexpr std::uint8_t kShapeOfPair[16] = {0, 0, 0, 0, 0, 1, 2, 0, 0, 2, 1, 0, 0, 0, 0, 0};
  const std::uint32_t outer = first > last ? first : last;
  const std::uint32_t partner = outer > middle ? inputs >> 2 : inputs >> 6;
  const unsigned pair = (1u << (inputs & 3)) | (1u << (partner & 3));
  return {outer != middle, kShapeOfPair[pair]};
}

[[gnu::always_inline]] inline ShapeResult classify_quartet_in_order(const TourOrder& order,
                                                                    std::uint32_t first, std::uint32_t middle,
                                                                    std::uint32_t last) {
  std::uint32_t inputs = 0;
  for (std::size_t k = 0; k < 4; ++k) inputs |= static_cast<std::uint32_t>(order[k] & 3) << (2 * k);
  return classify_quartet_in_places(inputs, first, middle, last);
}

// The same as tables for many rows that share three inputs: given the places
// of inputs 0 to 2 in tour order (their arrangement, one of 6: the inputs two
// bits per place, numbered by kArrangementOfThree), the place of input 3
// among them, and the outcome of the comparison (0 when max(first, last) is
// deeper than `middle`, 1 when shallower, 2 when equal), kQuartetWithFourth
// gives the shape, or kNoQuartetShape.
inline constexpr std::uint8_t kNoQuartetShape = 0xFF;

inline constexpr auto kArrangementOfThree = make_arrangement_numbers<3>();

// Entry (arrangement * 4 + place) * 4 + outcome.
constexpr std::array<std::uint8_t, 6 * 4 * 4> make_quartet_with_fourth() {
  std::array<std::uint8_t, 6 * 4 * 4> shapes{};
  for (auto& shape : shapes) shape = kNoQuartetShape;
  for (std::uint32_t code = 0; code < 64; ++code) {
    if (!is_arrangement<3>(code)) continue;
    for (std::uint32_t place = 0; place < 4; ++place) {
      std::uint32_t inputs = 0;  // two bits per place
      for (std::uint32_t at = 0, from = 0; at < 4; ++at)
        inputs |= (at == place ? 3u : (code >> (2 * from++) & 3)) << (2 * at);
      // Deeper outer, shallower outer: as classify_quartet_in_places answers.
      for (std::uint32_t outcome = 0; outcome < 2; ++outcome)
        shapes[(kArrangementOfThree[code] * 4 + place) * 4 + outcome] =
            classify_quartet_in_places(inputs, outcome == 0 ? 2 : 0, 1, 0).topology;
    }
  }
  return shapes;
}

inline constexpr auto kQuartetWithFourth = make_quartet_with_fourth();

// The inputs at `keys` (keys of one tree's index view, in the caller's order)
// in tour order, as in_tour_order sorts them.
inline TourOrder keys_in_tour_order(const std::array<std::uint32_t, 4>& keys) {
  TourOrder keyed;
  for (std::size_t k = 0; k < 4; ++k) keyed[k] = std::uint64_t{keys[k]} << 2 | k;
  return in_tour_order(keyed);
}

// The shape of the tree on the inputs at `keys` (keys of one tree's index
// view, in the caller's order), or not counted when the tree's restriction
// to them is not fully resolved. Fails with the table index message when a
// key lies beyond what the view may be asked.
template <class View>
ShapeResult classify_quartet(const View& view, const std::array<std::uint32_t, 4>& keys) {
  view.check_keys(largest_position(keys));
  const TourOrder order = keys_in_tour_order(keys);
  const auto depth = [&](std::size_t a) {
    return view.meet_depth(static_cast<std::uint32_t>(order[a] >> 2),
                           static_cast<std::uint32_t>(order[a + 1] >> 2));
  };
  return classify_quartet_in_order(order, depth(0), depth(1), depth(2));
}

// The same for tour positions of `index`.
inline ShapeResult classify_quartet(const LcaIndex& index, const std::array<std::uint32_t, 4>& positions) {
  return classify_quartet(TourView(index), positions);
}

// Starts loading what classify_quartet reads for keys that have passed the
// view's check_keys.
template <class View>
[[gnu::always_inline]] inline void prefetch_quartet(const View& view,
                                                    const std::array<std::uint32_t, 4>& keys) {
  const TourOrder order = keys_in_tour_order(keys);
  for (std::size_t a = 0; a < 3; ++a)
    view.prefetch_meet(static_cast<std::uint32_t>(order[a] >> 2),
                       static_cast<std::uint32_t>(order[a + 1] >> 2));
}

}  // namespace norvane
