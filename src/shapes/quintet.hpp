// Which of the 15 unrooted five-leaf shapes one tree shows on five taxa.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "index/index_view.hpp"
#include "index/lca_index.hpp"
#include "shapes/pair_meetings.hpp"

namespace norvane {

inline constexpr std::size_t kTopologyCount = 15;

constexpr std::uint32_t input_bit(std::uint32_t input) { return 1u << (4 - input); }
constexpr std::uint32_t bipartition_code(std::uint32_t mask) {
  return mask < (mask ^ 31u) ? mask : (mask ^ 31u);
}

inline constexpr std::uint8_t kNoShape = 0xFF;

// Shape index by (smaller code, larger code); kNoShape is no shape.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_topology_table() {
  struct Entry {
    std::uint8_t lo, hi, index;
  };
  constexpr Entry entries[kTopologyCount] = {
      {3, 7, 0},   {5, 7, 1},  {6, 7, 2},    {3, 11, 3},   {9, 11, 4},  {10, 11, 5}, {5, 13, 6}, {9, 13, 7},
      {12, 13, 8}, {6, 14, 9}, {10, 14, 10}, {12, 14, 11}, {3, 12, 12}, {5, 10, 13}, {6, 9, 14},
  };
  std::array<std::array<std::uint8_t, 16>, 16> table{};
  for (auto& row : table) row.fill(kNoShape);
  for (const Entry& e : entries) table[e.lo][e.hi] = e.index;
  return table;
}

inline constexpr auto kTopologyTable = make_topology_table();

constexpr std::uint8_t shape_of_codes(std::uint32_t code_a, std::uint32_t code_b) {
  const std::uint32_t lo = code_a < code_b ? code_a : code_b;
  const std::uint32_t hi = code_a < code_b ? code_b : code_a;
  return hi < 16 ? kTopologyTable[lo][hi] : kNoShape;
}

// Index of the shape whose two cherries have these codes, in either order;
// fails with "Invalid bipartitions" for a pair that is no shape.
std::uint8_t topology_index(std::uint32_t code_a, std::uint32_t code_b);

// Shape k as its two cherries and the input between them, the cherry with
// the smaller input first: shape 0 is ((0,1),2,(3,4)).
struct QuintetShape {
  std::array<std::uint8_t, 2> cherry_a;
  std::uint8_t middle;
  std::array<std::uint8_t, 2> cherry_b;
};
QuintetShape quintet_shape(std::size_t index);

// The same answer from the depths of the ten pairs' lowest common ancestors,
// in the order of kPairsOf<5>.
ShapeResult classify_quintet_depths(const std::array<std::uint32_t, 10>& depths);

// ---------------------------------------------------------------------------
// The shape from the tour order of the five inputs.
//
// Let the five inputs, sorted by key (the tour order of their leaves), be
// q0 .. q4, and n_i the depth at which q_i and q_(i+1) meet: four queries.
//
// (a) Every pair's meeting is the least of the neighbour depths between:
// q_i and q_j (i < j) meet at min(n_i, ..., n_(j-1)). Take three leaves
// x, y, z in tour order. Of their three meetings the two shallowest are one
// node (the two leaves that part last meet the third at the same node), so
// the least of the three depths occurs twice. The meeting w of x and z is no
// deeper than the other two: a depth-first tour visits the leaves below w one
// after another, y comes between x and z, so y is below w and meets each of
// them at w or deeper. Were depth(x, z) less than both others, the least
// would occur once; so depth(x, z) = min(depth(x, y), depth(y, z)), and the
// rest follows by induction on j - i.
//
// (b) The inputs below any node form a run q_a .. q_b of the order, again
// because a tour visits a subtree's leaves one after another. A run of at
// least two is exactly the inputs below some node if and only if every
// neighbour depth inside it (n_a .. n_(b-1)) is deeper than the ones at its
// ends (n_(a-1) and n_b, where they exist): by (a) the inputs meet at the
// least inner depth, at their lowest common ancestor w, and q_(a-1) is below
// w exactly when min(n_(a-1), inner) is as deep as the inner least, that is
// when n_(a-1) is not shallower than it; the same for q_(b+1).
//
// (c) The unrooted restriction to the five inputs (its nodes of two edges
// removed) is fully resolved exactly when it has two inner edges: a tree of
// five leaves whose inner nodes all have three edges has two, and one with a
// node of four or five edges has fewer. Each inner edge splits the inputs two
// against three, and the two-input sides of a resolved restriction are its
// cherries. Every inner edge is the edge above a node of the rooted
// restriction that holds two or three of the inputs (the two edges at a root
// of two children are one edge, with one split), so each split's two-input
// side is a run of two below a node, or the pair outside a run of three below
// one. Runs of two are neighbours; the pairs outside a run of three are q3 q4
// (run q0..q2), q0 q4 (run q1..q3) and q0 q1 (run q2..q4). So the cherries
// are neighbours in tour order or the first and the last, and by (b) each of
// the five candidates is the side of a split exactly when its test holds:
//   q0 q1   n1 < max(n0, min(n2, n3))     (run q0 q1, or run q2..q4)
//   q1 q2   n1 > max(n0, n2)              (a peak at n1)
//   q2 q3   n2 > max(n1, n3)              (a peak at n2)
//   q3 q4   n2 < max(n3, min(n0, n1))     (run q3 q4, or run q0..q2)
//   q0 q4   min(n1, n2) > max(n0, n3)     (run q1..q3)
// Distinct candidates are sides of distinct splits, so the tests that hold
// count the inner edges: the restriction is resolved exactly when two hold,
// and those two are its cherries. Two cherries are disjoint: q0 q1 with q2 q3
// or q3 q4, q1 q2 with q3 q4 or q0 q4, or q2 q3 with q0 q4, each pattern
// leaving one place between them.
//
// The same input twice has equal keys, and a view gives a depth for them at
// least as deep as any meeting of that leaf: the rule then sees two leaves
// hanging from that leaf's place, as the pair scan does.

// The five inputs in the order of the tour: each key is a view's key shifted
// left by three bits, with the input's number in those bits. Equal keys keep
// the inputs' order.
using QuintetOrder = std::array<std::uint64_t, 5>;

[[gnu::always_inline]] inline QuintetOrder quintet_in_tour_order(QuintetOrder keys) {
  sort_keys(keys);
  return keys;
}

// The inputs of `keys` (one view's keys, in the caller's order) in tour order.
[[gnu::always_inline]] inline QuintetOrder quintet_keys_in_tour_order(
    const std::array<std::uint32_t, 5>& keys) {
  QuintetOrder keyed;
  for (std::size_t k = 0; k < 5; ++k) keyed[k] = std::uint64_t{keys[k]} << 3 | k;
  return quintet_in_tour_order(keyed);
}

// The tables of the rule: by the five tests of the cherries (bit 0 q0 q1,
// bit 1 q1 q2, bit 2 q2 q3, bit 3 q3 q4, bit 4 q0 q4), whether they make a
// shape and the places of one cherry and of the input between, as three-bit
// shifts into the inputs packed three bits per place; and by one cherry's
// inputs (a five-bit mask, bit k for input k) and the input between, the
// shape.
struct QuintetPlaces {
  std::uint8_t counted;
  std::uint8_t first, second, middle;  // three times the places
};

constexpr std::array<QuintetPlaces, 32> make_quintet_places() {
  std::array<QuintetPlaces, 32> table{};
  for (auto& entry : table) entry = {0, 0, 3, 12};  // any shape: not counted
  // The patterns of two disjoint cherries by their tests, and the place between.
  constexpr std::uint8_t kPatterns[5][4] = {
      {0b00101, 0, 1, 4}, {0b01001, 0, 1, 2}, {0b01010, 1, 2, 0}, {0b10010, 1, 2, 3}, {0b10100, 2, 3, 1}};
  for (const auto& p : kPatterns)
    table[p[0]] = {1, static_cast<std::uint8_t>(3 * p[1]), static_cast<std::uint8_t>(3 * p[2]),
                   static_cast<std::uint8_t>(3 * p[3])};
  return table;
}

inline constexpr auto kQuintetPlaces = make_quintet_places();

constexpr std::array<std::uint8_t, 32 * 8> make_shape_by_cherry() {
  std::array<std::uint8_t, 32 * 8> table{};
  for (auto& entry : table) entry = 0;
  for (std::uint32_t a = 0; a < 5; ++a)
    for (std::uint32_t b = a + 1; b < 5; ++b)
      for (std::uint32_t middle = 0; middle < 5; ++middle) {
        if (middle == a || middle == b) continue;
        const std::uint32_t cherry = input_bit(a) | input_bit(b);
        const std::uint32_t other = 31u ^ cherry ^ input_bit(middle);
        table[((1u << a) | (1u << b)) * 8 + middle] =
            shape_of_codes(bipartition_code(cherry), bipartition_code(other));
      }
  return table;
}

inline constexpr auto kShapeByCherry = make_shape_by_cherry();

// The five tests of the rule above on the neighbour depths `n` = (a, b, c,
// e), written out as comparisons: b < max(a, min(c, e)) is b < a or b below
// both c and e, and so on.
[[gnu::always_inline]] inline unsigned quintet_tests(const std::array<std::uint32_t, 4>& n) {
  const std::uint32_t a = n[0], b = n[1], c = n[2], e = n[3];
  const unsigned b_above_a = b > a, b_below_a = b<a, b_above_c = b> c, b_below_c = b < c;
  const unsigned b_above_e = b > e, b_below_e = b<e, c_above_e = c> e, c_below_e = c < e;
  const unsigned c_above_a = c > a, c_below_a = c < a;
  return (b_below_a | (b_below_c & b_below_e)) | (b_above_a & b_above_c) << 1 | (b_below_c & c_above_e) << 2 |
         (c_below_e | (c_below_a & b_above_c)) << 3 | (b_above_a & b_above_e & c_above_a & c_above_e) << 4;
}

// The shape of the inputs in tour order, given as their numbers three bits
// per place (place 0 lowest), from the depths at which each two neighbours in
// that order meet, by the rule above; not counted when the restriction is not
// fully resolved.
[[gnu::always_inline]] inline ShapeResult classify_quintet_in_places(std::uint32_t inputs,
                                                                     const std::array<std::uint32_t, 4>& n) {
  const QuintetPlaces places = kQuintetPlaces[quintet_tests(n)];
  const std::uint32_t cherry = (1u << (inputs >> places.first & 7)) | (1u << (inputs >> places.second & 7));
  return {places.counted != 0, kShapeByCherry[cherry * 8 + (inputs >> places.middle & 7)]};
}

// The inputs of a tour order packed three bits per place.
[[gnu::always_inline]] inline std::uint32_t inputs_in_places(const QuintetOrder& order) {
  std::uint32_t inputs = 0;
  for (std::size_t k = 0; k < 5; ++k) inputs |= static_cast<std::uint32_t>(order[k] & 7) << (3 * k);
  return inputs;
}

// The same for the inputs in tour order `order` (from quintet_in_tour_order).
[[gnu::always_inline]] inline ShapeResult classify_quintet_in_order(const QuintetOrder& order,
                                                                    const std::array<std::uint32_t, 4>& n) {
  return classify_quintet_in_places(inputs_in_places(order), n);
}

// The same as tables for many rows that share four inputs: given the places
// of inputs 0 to 3 in tour order (their arrangement, one of 24: the inputs
// two bits per place, numbered by kArrangementOfFour), the place of input 4
// among them, and the pattern of the cherries' places that the tests name
// (kPatternOfTests: 0 to 4 for the patterns, kNoPattern when the tests do not
// make a shape), kShapeWithFifth gives the shape, or kNoShape.
inline constexpr std::uint8_t kNoPattern = 5;
inline constexpr std::uint8_t kTestsOfPattern[5] = {0b00101, 0b01001, 0b01010, 0b10010, 0b10100};

constexpr std::array<std::uint8_t, 32> make_pattern_of_tests() {
  std::array<std::uint8_t, 32> patterns{};
  for (auto& pattern : patterns) pattern = kNoPattern;
  for (std::uint8_t k = 0; k < 5; ++k) patterns[kTestsOfPattern[k]] = k;
  return patterns;
}

inline constexpr auto kPatternOfTests = make_pattern_of_tests();

inline constexpr auto kArrangementOfFour = make_arrangement_numbers<4>();

// Entry (arrangement * 5 + place) * 8 + pattern.
constexpr std::array<std::uint8_t, 24 * 5 * 8> make_shape_with_fifth() {
  std::array<std::uint8_t, 24 * 5 * 8> shapes{};
  for (auto& shape : shapes) shape = kNoShape;
  for (std::uint32_t code = 0; code < 256; ++code) {
    if (!is_arrangement<4>(code)) continue;
    for (std::uint32_t place = 0; place < 5; ++place) {
      std::uint32_t inputs = 0;  // three bits per place
      for (std::uint32_t at = 0, from = 0; at < 5; ++at)
        inputs |= (at == place ? 4u : (code >> (2 * from++) & 3)) << (3 * at);
      for (std::uint32_t pattern = 0; pattern < kNoPattern; ++pattern) {
        const QuintetPlaces places = kQuintetPlaces[kTestsOfPattern[pattern]];
        const std::uint32_t cherry =
            (1u << (inputs >> places.first & 7)) | (1u << (inputs >> places.second & 7));
        shapes[(kArrangementOfFour[code] * 5 + place) * 8 + pattern] =
            kShapeByCherry[cherry * 8 + (inputs >> places.middle & 7)];
      }
    }
  }
  return shapes;
}

inline constexpr auto kShapeWithFifth = make_shape_with_fifth();

// The shape of the tree of `view` (index/index_view.hpp) on the inputs at
// `keys` (the view's keys, in the caller's order), or not counted when the
// tree's restriction to them is not fully resolved: four queries, by the rule
// above. Fails with the table index message when a key lies beyond what the
// view may be asked.
template <class View>
ShapeResult classify_quintet(const View& view, const std::array<std::uint32_t, 5>& keys) {
  view.check_keys(largest_position(keys));
  const QuintetOrder order = quintet_keys_in_tour_order(keys);
  std::array<std::uint32_t, 4> n;
  for (std::size_t i = 0; i < 4; ++i)
    n[i] = view.meet_depth(static_cast<std::uint32_t>(order[i] >> 3),
                           static_cast<std::uint32_t>(order[i + 1] >> 3));
  return classify_quintet_in_order(order, n);
}

// The same for tour positions of `index`.
inline ShapeResult classify_quintet(const LcaIndex& index, const std::array<std::uint32_t, 5>& positions) {
  return classify_quintet(TourView(index), positions);
}

// Starts loading what classify_quintet reads, for keys that have passed the
// view's check_keys.
template <class View>
[[gnu::always_inline]] inline void prefetch_quintet(const View& view,
                                                    const std::array<std::uint32_t, 5>& keys) {
  const QuintetOrder order = quintet_keys_in_tour_order(keys);
  for (std::size_t i = 0; i < 4; ++i)
    view.prefetch_meet(static_cast<std::uint32_t>(order[i] >> 3),
                       static_cast<std::uint32_t>(order[i + 1] >> 3));
}

}  // namespace norvane
