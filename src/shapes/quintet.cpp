#include "shapes/quintet.hpp"

namespace norvane {

namespace {

// The ten pairs of inputs in scan order.
constexpr auto kPairs = kPairsOf<5>;

// What the second scan needs once pair `first` is the first cherry: the
// numbers of its six pairs in scan order (the three pairs of the other inputs,
// then each of them joined to the cherry), and the shape for each winner.
//
// An input joined to the cherry meets it where it meets the cherry's first
// member, so no query is needed: the second scan runs only when the first is
// resolved, so no third input lies below the cherry's node, and the lowest
// node above the input and the member is then at or above the cherry's node,
// the same node as for the input and the cherry.
struct SecondScan {
  std::array<std::uint8_t, 6> pairs;
  std::array<std::uint8_t, 6> shapes;
};

constexpr std::uint8_t pair_number(std::uint8_t a, std::uint8_t b) {
  const std::uint8_t lo = a < b ? a : b;
  const std::uint8_t hi = a < b ? b : a;
  std::uint8_t r = 0;
  while (kPairs[r][0] != lo || kPairs[r][1] != hi) ++r;
  return r;
}

constexpr std::array<SecondScan, 10> make_second_scans() {
  std::array<SecondScan, 10> scans{};
  for (std::size_t first = 0; first < 10; ++first) {
    const std::uint8_t i = kPairs[first][0];
    const std::uint8_t j = kPairs[first][1];
    std::array<std::uint8_t, 3> others{};
    std::size_t n = 0;
    for (std::uint8_t t = 0; t < 5; ++t)
      if (t != i && t != j) others[n++] = t;
    const auto [x, y, z] = others;
    const std::uint32_t cherry = input_bit(i) | input_bit(j);
    const std::uint32_t code_1 = bipartition_code(cherry);
    SecondScan& scan = scans[first];
    scan.pairs = {pair_number(x, y), pair_number(x, z), pair_number(y, z),
                  pair_number(x, i), pair_number(y, i), pair_number(z, i)};
    for (std::size_t s = 0; s < 3; ++s) {
      const std::uint32_t pair = input_bit(kPairs[scan.pairs[s]][0]) | input_bit(kPairs[scan.pairs[s]][1]);
      scan.shapes[s] = shape_of_codes(code_1, bipartition_code(pair));
      scan.shapes[3 + s] = shape_of_codes(code_1, bipartition_code(input_bit(others[s]) | cherry));
    }
  }
  return scans;
}

constexpr auto kSecondScans = make_second_scans();

// The two bipartitions of any first and second cherry form a shape: the second
// pairs two inputs outside the first cherry or extends it by one input.
constexpr bool every_outcome_is_a_shape() {
  for (const SecondScan& scan : kSecondScans)
    for (std::uint8_t shape : scan.shapes)
      if (shape == kNoShape) return false;
  return true;
}
static_assert(every_outcome_is_a_shape());

// Every shape by its index, read off the table: the shape of two disjoint
// pairs of inputs as cherries.
constexpr std::array<QuintetShape, kTopologyCount> make_quintet_shapes() {
  std::array<QuintetShape, kTopologyCount> shapes{};
  for (const auto& a : kPairs) {
    for (const auto& b : kPairs) {
      if (b[0] <= a[0] || b[0] == a[1] || b[1] == a[1]) continue;
      const std::uint8_t middle = static_cast<std::uint8_t>(10 - a[0] - a[1] - b[0] - b[1]);
      const std::uint8_t index = shape_of_codes(bipartition_code(input_bit(a[0]) | input_bit(a[1])),
                                                bipartition_code(input_bit(b[0]) | input_bit(b[1])));
      shapes[index] = QuintetShape{{a[0], a[1]}, middle, {b[0], b[1]}};
    }
  }
  return shapes;
}

constexpr auto kQuintetShapes = make_quintet_shapes();

}  // namespace

QuintetShape quintet_shape(std::size_t index) { return at(kQuintetShapes, index); }

std::uint8_t topology_index(std::uint32_t code_a, std::uint32_t code_b) {
  const std::uint8_t index = shape_of_codes(code_a, code_b);
  if (index == kNoShape) fail(ErrorCode::invalid_bipartitions);
  return index;
}

ShapeResult classify_quintet_depths(const std::array<std::uint32_t, 10>& depths) {
  // The first cherry: the deepest meeting of two inputs.
  const std::size_t first = deepest_meeting(depths);

  // The second: the deepest meeting among the three other inputs and the
  // cherry merged into one member. Both scans run whatever the first found,
  // so that no branch waits for the depths.
  const bool first_resolved = first != kUnresolved;
  const SecondScan& scan = kSecondScans[first_resolved ? first : 0];
  std::array<std::uint32_t, 6> rest;
  for (std::size_t r = 0; r < 6; ++r) rest[r] = depths[scan.pairs[r]];
  const std::size_t second = deepest_meeting(rest);
  const bool second_resolved = second != kUnresolved;
  return {first_resolved && second_resolved, scan.shapes[second_resolved ? second : 0]};
}

}  // namespace norvane
