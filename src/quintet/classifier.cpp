#include "quintet/classifier.hpp"

namespace norvane {

namespace {

// Shape index by (smaller code, larger code); 0xFF is no shape.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_topology_table() {
  struct Entry {
    std::uint8_t lo, hi, index;
  };
  constexpr Entry entries[kTopologyCount] = {
      {3, 7, 0},   {5, 7, 1},  {6, 7, 2},    {3, 11, 3},   {9, 11, 4},  {10, 11, 5}, {5, 13, 6}, {9, 13, 7},
      {12, 13, 8}, {6, 14, 9}, {10, 14, 10}, {12, 14, 11}, {3, 12, 12}, {5, 10, 13}, {6, 9, 14},
  };
  std::array<std::array<std::uint8_t, 16>, 16> table{};
  for (auto& row : table) row.fill(0xFF);
  for (const Entry& e : entries) table[e.lo][e.hi] = e.index;
  return table;
}

constexpr auto kTopologyTable = make_topology_table();

// Count per node at the greatest depth met so far; at most ten nodes.
class DepthTally {
 public:
  void reset(std::uint32_t node) {
    size_ = 1;
    nodes_[0] = node;
    counts_[0] = 1;
  }
  void add(std::uint32_t node) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (nodes_[i] == node) {
        counts_[i] += 1;
        return;
      }
    }
    nodes_[size_] = node;
    counts_[size_] = 1;
    ++size_;
  }
  bool any_repeated() const {
    for (std::size_t i = 0; i < size_; ++i)
      if (counts_[i] >= 2) return true;
    return false;
  }

 private:
  std::array<std::uint32_t, 10> nodes_;
  std::array<std::uint8_t, 10> counts_;
  std::size_t size_ = 0;
};

constexpr std::uint8_t kPairs[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                        {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

}  // namespace

std::uint8_t topology_index(std::uint32_t code_a, std::uint32_t code_b) {
  std::uint32_t lo = code_a < code_b ? code_a : code_b;
  std::uint32_t hi = code_a < code_b ? code_b : code_a;
  std::uint8_t index = hi < 16 ? kTopologyTable[lo][hi] : 0xFF;
  if (index == 0xFF) fail("Invalid bipartitions");
  return index;
}

const PairRecord* deepest_pair(const LcaIndex& index, std::span<const PairRecord> records) {
  DepthTally tally;
  const PairRecord* best = &records[0];
  tally.reset(at(index.tour_nodes, best->position));
  for (const PairRecord& record : records.subspan(1)) {
    if (record.depth > best->depth) {
      best = &record;
      tally.reset(at(index.tour_nodes, record.position));
    } else if (record.depth == best->depth) {
      tally.add(at(index.tour_nodes, record.position));
    }
  }
  return tally.any_repeated() ? nullptr : best;
}

QuintetResult classify_quintet(const LcaIndex& index, const std::array<std::uint32_t, 5>& positions) {
  std::array<PairRecord, 14> records;
  std::size_t count = 0;
  auto append = [&](std::uint32_t position, std::uint8_t a, std::uint8_t b) {
    records[count++] = PairRecord{position, a, b, at(index.tour_depths, position)};
  };

  for (const auto& pair : kPairs)
    append(index.lca_position(positions[pair[0]], positions[pair[1]]), pair[0], pair[1]);

  const PairRecord* first = deepest_pair(index, std::span<const PairRecord>(records.data(), 10));
  if (first == nullptr) return {false, 0};
  const std::uint8_t i = first->member_a;
  const std::uint8_t j = first->member_b;
  const std::uint32_t cherry = first->position;
  const std::uint32_t code_1 = bipartition_code(input_bit(i) | input_bit(j));

  for (std::uint8_t t = 0; t < 5; ++t)
    if (t != i && t != j) append(index.lca_position(positions[t], cherry), t, COLLAPSED_CHERRY);

  // The records that involve neither member of the first cherry: the three
  // pairs of the other inputs, then the three collapse records.
  std::array<PairRecord, 6> rest;
  std::size_t rest_count = 0;
  for (std::size_t r = 0; r < count; ++r) {
    const PairRecord& record = records[r];
    if (record.member_a != i && record.member_b != j && record.member_a != j && record.member_b != i)
      rest[rest_count++] = record;
  }
  const PairRecord* second = deepest_pair(index, std::span<const PairRecord>(rest.data(), rest_count));
  if (second == nullptr) return {false, 0};
  const std::uint32_t x = second->member_a;
  const std::uint32_t y = second->member_b;
  const std::uint32_t code_2 = y == COLLAPSED_CHERRY
                                   ? bipartition_code(input_bit(x) | input_bit(i) | input_bit(j))
                                   : bipartition_code(input_bit(x) | input_bit(y));
  return {true, topology_index(code_1, code_2)};
}

}  // namespace norvane
