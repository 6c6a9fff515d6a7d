// The floors that norvane is measured against: what loading and tallying
// cost at the least for the data layout norvane uses, with no parsing and no
// classification.
//
//   floors load FILE            read FILE through an 8192-byte buffer, count its
//                               line feeds, then write as many bytes as the
//                               finished index holds into fresh memory
//   floors tally FILE QUINTETS  per tree, arrays of the sizes of the LCA index;
//                               per tree and quintet the reads of a tally: five
//                               position reads, then, when all five taxa are
//                               present, the range-minimum queries of the ten
//                               pairs, two table reads and two depth reads each,
//                               answered by the smaller depth; in three orders
//                               (plain, and with memory asked for trees ahead as
//                               norvane does), the fastest counting
//   floors compact FILE QUINTETS
//                               the same for the compact index of TreeSet.read:
//                               per tree one allocation laid out as norvane's
//                               CompactIndex lays it out; per tree and quintet
//                               five rank reads, then, when all five taxa are
//                               present, the ranks sorted and the range minima
//                               of the four neighbouring pairs, two cells each,
//                               in the same three orders and in two passes per
//                               quintet (all ranks, then all cells)
//
// Each prints one JSON object on stdout. The array sizes and contents are worked
// out before the clock starts, from the same tree text norvane reads.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Time is the process's CPU time, as for every implementation the bench runs:
// on a shared machine it leaves out the time other processes hold the core.
double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(2);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t feed = text.find('\n', begin);
    std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

// One tree of well-formed Newick text: parents, children and leaf labels, in
// the order norvane numbers the nodes ("(" and "," each open a node).
struct ParsedTree {
  std::vector<std::int32_t> parent;
  std::vector<std::vector<std::int32_t>> children;
  std::vector<std::string_view> label;  // of leaves; empty otherwise
};

bool ends_label(char c) { return c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '['; }

ParsedTree parse(std::string_view line) {
  ParsedTree t;
  t.parent.push_back(0);
  t.children.emplace_back();
  t.label.emplace_back();
  std::int32_t current = 0;
  auto open = [&](std::int32_t parent) {
    auto id = static_cast<std::int32_t>(t.parent.size());
    t.parent.push_back(parent);
    t.children.emplace_back();
    t.label.emplace_back();
    t.children[parent].push_back(id);
    return id;
  };
  for (std::size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == ';') break;
    if (c == '(') {
      current = open(current);
      ++i;
    } else if (c == ',') {
      current = open(t.parent[current]);
      ++i;
    } else if (c == ')') {
      current = t.parent[current];
      ++i;
    } else if (c == ':') {
      ++i;
      while (i < line.size() && !ends_label(line[i])) ++i;
    } else if (c == ' ') {
      ++i;
    } else {
      std::size_t begin = i;
      while (i < line.size() && !ends_label(line[i])) ++i;
      if (t.children[current].empty()) t.label[current] = line.substr(begin, i - begin);
    }
  }
  return t;
}

// Byte counts of the data model for one tree: five per-node arrays, then the
// four arrays of its LCA index.
struct TreeSizes {
  std::size_t nodes;
  std::size_t columns;  // of the range-minimum table
  std::size_t rows;
};

TreeSizes sizes_of(std::string_view line) {
  std::size_t nodes = 1, depth = 0, root_children = 0;
  bool opened = false;
  for (char c : line) {
    if (c == ';') break;
    if (c == '(') {
      if (depth == 0 && !opened) root_children = 1;
      opened = true;
      ++depth;
      ++nodes;
    } else if (c == ',') {
      if (depth <= 1) ++root_children;
      ++nodes;
    } else if (c == ')') {
      if (depth > 0) --depth;
    }
  }
  std::size_t unrooted = root_children == 2 ? nodes - 1 : nodes;
  std::size_t columns = 2 * unrooted;
  return {nodes, columns, columns == 0 ? 0 : static_cast<std::size_t>(std::bit_width(columns))};
}

std::size_t model_bytes(const std::vector<TreeSizes>& trees, std::size_t taxa, std::size_t name_bytes) {
  std::size_t total = 2 * name_bytes + 16 * std::bit_ceil(std::max<std::size_t>(16, 2 * taxa)) + 8 * taxa;
  for (const TreeSizes& s : trees) total += 4 * (5 * s.nodes + taxa + 4 * s.nodes + s.rows * s.columns);
  return total;
}

int load_floor(const char* path) {
  // Sizes first, streaming line by line so that nothing of this stays resident.
  std::vector<TreeSizes> sizes;
  std::unordered_set<std::string> names;
  std::size_t name_bytes = 0;
  std::size_t file_bytes = 0;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 2;
    std::string line;
    while (std::getline(in, line)) {
      file_bytes += line.size() + 1;
      std::string_view text = line;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      sizes.push_back(sizes_of(text));
      for (std::string_view name : parse(text).label)
        if (!name.empty() && names.emplace(name).second) name_bytes += name.size();
    }
    if (in.eof() && !line.empty()) --file_bytes;  // no line feed after the last line
  }
  std::size_t taxa = names.size();
  std::size_t bytes = model_bytes(sizes, taxa, name_bytes);
  names = {};

  double start = cpu_seconds();
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 2;
  char buffer[8192];
  std::size_t feeds = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    const char* p = buffer;
    const char* end = buffer + got;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
           nullptr) {
      ++feeds;
      ++p;
    }
  }
  ::close(fd);
  double scan = cpu_seconds() - start;

  // Fresh memory for every array the finished trees and indexes hold, written
  // once each, kept until the end like the real thing.
  std::vector<std::uint32_t*> arrays;
  arrays.reserve(9 * sizes.size());
  auto write = [&](std::size_t count) {
    auto* memory = static_cast<std::uint32_t*>(std::malloc(count * 4 + 4));
    if (memory == nullptr) std::abort();
    std::memset(memory, 0, count * 4);
    arrays.push_back(memory);
  };
  for (const TreeSizes& s : sizes) {
    for (int k = 0; k < 5; ++k) write(s.nodes);
    write(taxa);
    write(2 * s.nodes);
    write(2 * s.nodes);
    write(s.rows * s.columns);
  }
  double total = cpu_seconds() - start;
  std::uint64_t sink = 0;
  for (std::uint32_t* a : arrays) sink += a[0];
  for (std::uint32_t* a : arrays) std::free(a);
  std::printf(
      "{\"floor\": \"load\", \"trees\": %zu, \"line_feeds\": %zu, \"file_bytes\": %zu, \"model_bytes\": %zu, "
      "\"taxa\": %zu, \"scan_s\": %.9f, \"load_s\": %.9f, \"peak_rss_kb\": %ld, \"sink\": %llu}\n",
      sizes.size(), feeds, file_bytes, bytes, taxa, scan, total, peak_rss_kb(),
      static_cast<unsigned long long>(sink));
  return 0;
}

// The arrays of one LCA index, filled the way norvane fills them.
struct Index {
  std::vector<std::uint32_t> taxon_positions;
  std::vector<std::uint32_t> tour_nodes;
  std::vector<std::uint32_t> tour_depths;
  std::vector<std::uint32_t> min_table;
  std::size_t columns = 0;
};

Index build_index(const ParsedTree& t, const std::unordered_map<std::string_view, std::uint32_t>& ids,
                  std::size_t taxa) {
  Index index;
  std::size_t nodes = t.parent.size();
  index.taxon_positions.assign(taxa, 0);
  index.tour_nodes.assign(2 * nodes, 0);
  index.tour_depths.assign(2 * nodes, 0);
  std::size_t position = 0;
  struct Frame {
    std::int32_t node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](std::int32_t node) {
    index.tour_nodes[position] = static_cast<std::uint32_t>(node);
    index.tour_depths[position] = static_cast<std::uint32_t>(stack.size());
    if (!t.label[node].empty())
      index.taxon_positions[ids.at(t.label[node])] = static_cast<std::uint32_t>(position);
    ++position;
    stack.push_back({node, 0});
  };
  enter(0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < t.children[top.node].size()) {
      enter(t.children[top.node][top.next++]);
      continue;
    }
    stack.pop_back();
    if (stack.empty()) break;
    index.tour_nodes[position] = static_cast<std::uint32_t>(stack.back().node);
    index.tour_depths[position] = static_cast<std::uint32_t>(stack.size() - 1);
    ++position;
  }
  std::size_t root_children = t.children[0].size();
  std::size_t columns = 2 * (root_children == 2 ? nodes - 1 : nodes);
  std::size_t rows = columns == 0 ? 0 : static_cast<std::size_t>(std::bit_width(columns));
  index.columns = columns;
  index.min_table.assign(rows * columns, 0);
  for (std::size_t i = 0; i < columns; ++i) index.min_table[i] = static_cast<std::uint32_t>(i);
  for (std::size_t k = 1; (std::size_t{1} << k) <= columns; ++k) {
    const std::uint32_t* previous = index.min_table.data() + (k - 1) * columns;
    std::uint32_t* row = index.min_table.data() + k * columns;
    std::size_t half = std::size_t{1} << (k - 1);
    for (std::size_t i = 0; i + (std::size_t{1} << k) <= columns; ++i) {
      std::uint32_t l = previous[i], r = previous[i + half];
      row[i] = index.tour_depths[l] < index.tour_depths[r] ? l : r;
    }
  }
  return index;
}

// The table cells of the query between u and v: row floor(log2(length)), at
// lo and at hi - 2^row + 1.
struct Cells {
  const std::uint32_t* left;
  const std::uint32_t* right;
};

inline Cells cells(const Index& x, std::uint32_t u, std::uint32_t v) {
  std::uint32_t lo = u < v ? u : v;
  std::uint32_t hi = u < v ? v : u;
  unsigned k = 31 ^ static_cast<unsigned>(std::countl_zero((hi - lo + 1) | 1));
  const std::uint32_t* row = x.min_table.data() + k * x.columns;
  return {row + lo, row + (hi - (std::uint32_t{1} << k) + 1)};
}

inline std::uint32_t query_depth(const Index& x, std::uint32_t u, std::uint32_t v) {
  Cells c = cells(x, u, v);
  std::uint32_t left = x.tour_depths[*c.left];
  std::uint32_t right = x.tour_depths[*c.right];
  return left < right ? left : right;
}

constexpr int kPairs[10][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                               {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

// The orders of the same reads: every tree in turn; with the positions of the
// tree kPositionsAhead on prefetched; and with the table cells of the tree
// kCellsAhead on prefetched too, its positions having arrived (norvane's order).
// The compact floor adds two passes over the trees per quintet: first every
// tree's ranks, sorted into a small array, then every tree's cells, each
// pass asking for the tree kPositionsAhead on.
enum class Order { plain, positions_ahead, cells_ahead, two_passes };
constexpr std::size_t kPositionsAhead = 8;
constexpr std::size_t kCellsAhead = 4;

// Every leaf label of the trees, numbered in order of first appearance.
std::unordered_map<std::string_view, std::uint32_t> number_taxa(const std::vector<std::string_view>& lines) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  for (std::string_view line : lines)
    for (std::string_view name : parse(line).label)
      if (!name.empty()) ids.emplace(name, static_cast<std::uint32_t>(ids.size()));
  return ids;
}

using Quintet = std::array<std::uint32_t, 5>;

// The quintets of a tab-separated file, one per line, as TaxonIds.
std::vector<Quintet> read_quintets(const char* path,
                                   const std::unordered_map<std::string_view, std::uint32_t>& ids) {
  const std::string text = read_all(path);
  std::vector<Quintet> quintets;
  for (std::string_view line : split_lines(text)) {
    Quintet q{};
    std::size_t begin = 0;
    for (int k = 0; k < 5; ++k) {
      std::size_t tab = line.find('\t', begin);
      std::string_view name =
          line.substr(begin, tab == std::string_view::npos ? line.size() - begin : tab - begin);
      q[k] = ids.at(name);
      begin = tab + 1;
    }
    quintets.push_back(q);
  }
  return quintets;
}

// The median pass of each order, the orders taking turns pass by pass so that
// all see the same machine; the fastest order's median is the floor.
struct Timings {
  std::vector<double> medians;  // in the order of the orders timed
  std::size_t passes;
  std::uint64_t sink;
  double fastest() const { return *std::min_element(medians.begin(), medians.end()); }
};

template <class Pass>
Timings time_orders(Pass& pass, double min_seconds, const std::vector<Order>& orders) {
  std::vector<std::vector<double>> times(orders.size());
  Timings t{};
  double begin = cpu_seconds();
  do {
    for (std::size_t o = 0; o < orders.size(); ++o) {
      double start = cpu_seconds();
      t.sink += pass(orders[o]);
      times[o].push_back(cpu_seconds() - start);
    }
  } while (cpu_seconds() - begin < 3 * min_seconds || times[0].size() < 3);
  for (std::vector<double>& order_times : times) {
    std::sort(order_times.begin(), order_times.end());
    t.medians.push_back(order_times[order_times.size() / 2]);
  }
  t.passes = times[0].size();
  return t;
}

// The positions of a quintet's five taxa; false when the tree lacks one.
inline bool positions_of(const Index& x, const Quintet& q, std::uint32_t (&p)[5]) {
  bool present = true;
  for (int k = 0; k < 5; ++k) {
    p[k] = x.taxon_positions[q[k]];
    present &= p[k] != 0;
  }
  return present;
}

// One pass of every quintet over every tree in `order`: with the taxa's cells
// of the tree kPositionsAhead on asked for (prefetch_keys) and, for
// cells_ahead, the table cells of the tree kCellsAhead on (prefetch_cells),
// then the tree's own reads (tally, false when the tree lacks a taxon). The
// callers' lambdas are always inlined: g++ otherwise leaves calls in the loop
// and the tally floor runs half as fast again.
template <class Indexes, class PrefetchKeys, class PrefetchCells, class Tally>
std::uint64_t quintet_pass(Order order, const Indexes& indexes, const std::vector<Quintet>& quintets,
                           PrefetchKeys prefetch_keys, PrefetchCells prefetch_cells, Tally tally) {
  std::uint64_t sink = 0, examined = 0;
  const std::size_t n = indexes.size();
  for (const Quintet& q : quintets) {
    for (std::size_t i = 0; i < n; ++i) {
      if (order != Order::plain && i + kPositionsAhead < n) prefetch_keys(indexes[i + kPositionsAhead], q);
      if (order == Order::cells_ahead && i + kCellsAhead < n) prefetch_cells(indexes[i + kCellsAhead], q);
      examined += tally(indexes[i], q, sink);
    }
  }
  return sink + examined;
}

int tally_floor(const char* path, const char* quintet_path, double min_seconds) {
  std::string text = read_all(path);
  std::vector<std::string_view> lines = split_lines(text);
  // Taxa are numbered first, then every tree is parsed again and indexed at
  // once, so the indexes lie in memory in tree order as norvane's do.
  const std::unordered_map<std::string_view, std::uint32_t> ids = number_taxa(lines);
  std::vector<Index> indexes;
  indexes.reserve(lines.size());
  for (std::string_view line : lines) indexes.push_back(build_index(parse(line), ids, ids.size()));

  const std::vector<Quintet> quintets = read_quintets(quintet_path, ids);

  // One pass: every quintet over every tree.
  auto pass = [&](Order order) {
    return quintet_pass(
        order, indexes, quintets,
        [](const Index& ahead, const Quintet& q) __attribute__((always_inline)) {
          for (int k = 0; k < 5; ++k) __builtin_prefetch(ahead.taxon_positions.data() + q[k]);
        },
        [](const Index& ahead, const Quintet& q) __attribute__((always_inline)) {
          std::uint32_t p[5];
          if (!positions_of(ahead, q, p)) return;
          for (const auto& pair : kPairs) {
            Cells c = cells(ahead, p[pair[0]], p[pair[1]]);
            __builtin_prefetch(c.left);
            __builtin_prefetch(c.right);
          }
        },
        [](const Index& x, const Quintet& q, std::uint64_t& sink) __attribute__((always_inline)) {
          std::uint32_t p[5];
          if (!positions_of(x, q, p)) return false;
          std::uint32_t depths = 0;
          for (const auto& pair : kPairs) depths += query_depth(x, p[pair[0]], p[pair[1]]);
          sink += depths;
          return true;
        });
  };

  const Timings t =
      time_orders(pass, min_seconds, {Order::plain, Order::positions_ahead, Order::cells_ahead});
  std::printf(
      "{\"floor\": \"tally\", \"trees\": %zu, \"quintets\": %zu, \"pass_s\": %.9f, \"passes\": %zu, "
      "\"plain_s\": %.9f, \"positions_ahead_s\": %.9f, \"cells_ahead_s\": %.9f, \"sink\": %llu}\n",
      indexes.size(), quintets.size(), t.fastest(), t.passes, t.medians[0], t.medians[1], t.medians[2],
      static_cast<unsigned long long>(t.sink));
  return 0;
}

// ---------------------------------------------------------------- compact

// The compact index of one tree as norvane's CompactIndex lays it out: the
// range-minimum table over the depths where neighbouring leaves meet (row k
// holds leaves - 2^k cells of the narrowest width for the deepest meeting),
// then the ranks by taxon, either one cell per taxon holding rank + 1 (0:
// absent), or, where that is more than twice as large, per 32 taxa a word of
// presence bits and the count before it, with a permutation from the place
// among the present taxa to the rank. The TaxonIds by rank, which a tally
// does not read, are left out.
struct Compact {
  std::vector<std::uint8_t> bytes;
  std::uint32_t leaves = 0;
  std::uint32_t taxa = 0;
  std::size_t permutation = 0;
  std::size_t ranks = 0;
  unsigned depth_shift = 0;
  unsigned rank_shift = 0;
  bool sparse = false;
};
constexpr std::uint32_t kAbsent = 0xFFFFFFFF;
constexpr std::size_t kWordBytes = 8;

unsigned width_shift(std::uint64_t largest) { return largest <= 0xFF ? 0 : largest <= 0xFFFF ? 1 : 2; }

// Four bytes loaded and masked to the width: no branch on it.
inline std::uint32_t read_cell(const std::uint8_t* cell, unsigned shift) {
  std::uint32_t value;
  std::memcpy(&value, cell, sizeof value);
  return value & (0xFFFFFFFFu >> (32 - (8u << shift)));
}

void write_cell(std::uint8_t* cell, unsigned shift, std::uint32_t value) {
  std::memcpy(cell, &value, std::size_t{1} << shift);  // little-endian, as the machines the bench runs on
}

Compact build_compact(const ParsedTree& t, const std::unordered_map<std::string_view, std::uint32_t>& ids,
                      std::size_t taxa) {
  // The labelled leaves in tour order and the least depth passed between
  // each and the next.
  std::vector<std::uint32_t> leaves, neighbours;
  struct Frame {
    std::int32_t node;
    std::size_t next;
  };
  std::vector<Frame> stack{{0, 0}};
  std::uint32_t low = kAbsent;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < t.children[top.node].size()) {
      std::int32_t child = t.children[top.node][top.next++];
      if (t.children[child].empty() && !t.label[child].empty()) {
        if (!leaves.empty()) neighbours.push_back(low);
        leaves.push_back(ids.at(t.label[child]));
        low = kAbsent;
      }
      stack.push_back({child, 0});
      continue;
    }
    stack.pop_back();
    if (!stack.empty()) low = std::min(low, static_cast<std::uint32_t>(stack.size() - 1));
  }
  Compact x;
  const std::size_t n = leaves.size();
  x.leaves = static_cast<std::uint32_t>(n);
  x.taxa = static_cast<std::uint32_t>(taxa);
  x.depth_shift =
      width_shift(neighbours.empty() ? 0 : *std::max_element(neighbours.begin(), neighbours.end()));
  x.rank_shift = width_shift(n);
  std::size_t cells = 0;
  for (std::size_t w = 1; w <= neighbours.size(); w *= 2) cells += neighbours.size() - w + 1;
  const std::size_t words = (taxa + 31) / 32;
  const std::size_t dense = taxa << x.rank_shift;
  x.sparse = 2 * (words * kWordBytes + (n << x.rank_shift)) < dense;
  x.permutation = cells << x.depth_shift;
  x.ranks = x.permutation + (x.sparse ? n << x.rank_shift : 0);
  x.bytes.assign(x.ranks + (x.sparse ? words * kWordBytes : dense) + 3, 0);
  std::uint8_t* b = x.bytes.data();
  // Row after row, each from the row before.
  std::vector<std::uint32_t> row = neighbours;
  std::size_t at = 0;
  for (std::size_t w = 1; w <= neighbours.size(); w *= 2) {
    if (w > 1)
      for (std::size_t i = 0; i + w <= neighbours.size(); ++i) row[i] = std::min(row[i], row[i + w / 2]);
    for (std::size_t i = 0; i + w <= neighbours.size(); ++i)
      write_cell(b + ((at + i) << x.depth_shift), x.depth_shift, row[i]);
    at += neighbours.size() - w + 1;
  }
  if (!x.sparse) {
    for (std::size_t r = 0; r < n; ++r)
      write_cell(b + x.ranks + (std::size_t{leaves[r]} << x.rank_shift), x.rank_shift,
                 static_cast<std::uint32_t>(r + 1));
    return x;
  }
  std::vector<std::uint32_t> bits(words, 0);
  for (std::uint32_t taxon : leaves) bits[taxon >> 5] |= std::uint32_t{1} << (taxon & 31);
  std::uint32_t before = 0;
  for (std::size_t w = 0; w < words; ++w) {
    std::memcpy(b + x.ranks + w * kWordBytes, &bits[w], 4);
    std::memcpy(b + x.ranks + w * kWordBytes + 4, &before, 4);
    before += static_cast<std::uint32_t>(std::popcount(bits[w]));
  }
  for (std::size_t r = 0; r < n; ++r) {
    std::uint32_t taxon = leaves[r];
    std::uint32_t place = 0;
    for (std::size_t w = 0; w < taxon >> 5; ++w) place += static_cast<std::uint32_t>(std::popcount(bits[w]));
    place += static_cast<std::uint32_t>(
        std::popcount(bits[taxon >> 5] & ((std::uint32_t{1} << (taxon & 31)) - 1)));
    write_cell(b + x.permutation + (std::size_t{place} << x.rank_shift), x.rank_shift,
               static_cast<std::uint32_t>(r));
  }
  return x;
}

inline const std::uint8_t* rank_cell(const Compact& x, std::uint32_t taxon) {
  return x.bytes.data() + x.ranks +
         (x.sparse ? std::size_t{taxon >> 5} * kWordBytes : std::size_t{taxon} << x.rank_shift);
}

inline std::uint32_t compact_rank(const Compact& x, std::uint32_t taxon) {
  if (taxon >= x.taxa) return kAbsent;
  const std::uint8_t* cell = rank_cell(x, taxon);
  if (!x.sparse) return read_cell(cell, x.rank_shift) - 1;
  std::uint32_t bits, before;
  std::memcpy(&bits, cell, 4);
  std::memcpy(&before, cell + 4, 4);
  const std::uint32_t bit = std::uint32_t{1} << (taxon & 31);
  if ((bits & bit) == 0) return kAbsent;
  const std::uint32_t place = before + static_cast<std::uint32_t>(std::popcount(bits & (bit - 1)));
  return read_cell(x.bytes.data() + x.permutation + (std::size_t{place} << x.rank_shift), x.rank_shift);
}

// The two cells of ranks lo < hi: row floor(log2(hi - lo)), at lo and at hi - 2^row.
struct CompactCells {
  const std::uint8_t* left;
  const std::uint8_t* right;
};

inline CompactCells compact_cells(const Compact& x, std::uint32_t lo, std::uint32_t hi) {
  const unsigned k = 31 ^ static_cast<unsigned>(std::countl_zero((hi - lo) | 1));
  const std::size_t row = std::size_t{k} * x.leaves - (std::size_t{1} << k) + 1;
  return {x.bytes.data() + ((row + lo) << x.depth_shift),
          x.bytes.data() + ((row + hi - (std::size_t{1} << k)) << x.depth_shift)};
}

inline std::uint32_t compact_meet(const Compact& x, std::uint32_t lo, std::uint32_t hi) {
  const CompactCells c = compact_cells(x, lo, hi);
  return std::min(read_cell(c.left, x.depth_shift), read_cell(c.right, x.depth_shift));
}

// The five ranks of a quintet, each shifted left by 3 beside its input's
// number; false when the tree lacks one.
inline bool ranks_of(const Compact& x, const Quintet& q, std::uint32_t (&keys)[5]) {
  bool present = true;
  for (std::uint32_t k = 0; k < 5; ++k) {
    const std::uint32_t rank = compact_rank(x, q[k]);
    present &= rank != kAbsent;
    keys[k] = rank << 3 | k;
  }
  return present;
}

// Sorts five keys by a network of nine exchanges, without branches.
inline void sort_five(std::uint32_t (&keys)[5]) {
  constexpr int kNetwork[9][2] = {{0, 1}, {3, 4}, {2, 4}, {2, 3}, {0, 3}, {0, 2}, {1, 4}, {1, 3}, {1, 2}};
  for (const auto& pair : kNetwork) {
    const std::uint32_t a = keys[pair[0]], b = keys[pair[1]];
    keys[pair[0]] = std::min(a, b);
    keys[pair[1]] = std::max(a, b);
  }
}

int compact_floor(const char* path, const char* quintet_path, double min_seconds) {
  std::string text = read_all(path);
  std::vector<std::string_view> lines = split_lines(text);
  const std::unordered_map<std::string_view, std::uint32_t> ids = number_taxa(lines);
  std::vector<Compact> indexes;
  indexes.reserve(lines.size());
  std::size_t index_bytes = 0;
  for (std::string_view line : lines) {
    indexes.push_back(build_compact(parse(line), ids, ids.size()));
    index_bytes += indexes.back().bytes.size();
  }
  const std::vector<Quintet> quintets = read_quintets(quintet_path, ids);

  // Two passes per quintet: the sorted keys of every tree, then its cells.
  std::vector<std::array<std::uint32_t, 5>> sorted(indexes.size());
  std::vector<std::uint8_t> present(indexes.size());
  auto two_passes = [&] {
    std::uint64_t sink = 0, examined = 0;
    const std::size_t n = indexes.size();
    for (const Quintet& q : quintets) {
      for (std::size_t i = 0; i < n; ++i) {
        if (i + kPositionsAhead < n) {
          const Compact& ahead = indexes[i + kPositionsAhead];
          for (int k = 0; k < 5; ++k)
            if (q[k] < ahead.taxa) __builtin_prefetch(rank_cell(ahead, q[k]));
        }
        std::uint32_t keys[5];
        present[i] = ranks_of(indexes[i], q, keys);
        sort_five(keys);
        std::copy(keys, keys + 5, sorted[i].begin());
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = i + kPositionsAhead;
        if (a < n && present[a] != 0) {
          for (int j = 0; j < 4; ++j) {
            const CompactCells c = compact_cells(indexes[a], sorted[a][j] >> 3, sorted[a][j + 1] >> 3);
            __builtin_prefetch(c.left);
            __builtin_prefetch(c.right);
          }
        }
        if (present[i] == 0) continue;
        ++examined;
        std::uint32_t depths = sorted[i][0] & 7;
        for (int j = 0; j < 4; ++j)
          depths += compact_meet(indexes[i], sorted[i][j] >> 3, sorted[i][j + 1] >> 3);
        sink += depths;
      }
    }
    return sink + examined;
  };

  auto pass = [&](Order order) {
    if (order == Order::two_passes) return two_passes();
    return quintet_pass(
        order, indexes, quintets,
        [](const Compact& ahead, const Quintet& q) __attribute__((always_inline)) {
          for (int k = 0; k < 5; ++k)
            if (q[k] < ahead.taxa) __builtin_prefetch(rank_cell(ahead, q[k]));
        },
        [](const Compact& ahead, const Quintet& q) __attribute__((always_inline)) {
          std::uint32_t keys[5];
          if (!ranks_of(ahead, q, keys)) return;
          sort_five(keys);
          for (int j = 0; j < 4; ++j) {
            const CompactCells c = compact_cells(ahead, keys[j] >> 3, keys[j + 1] >> 3);
            __builtin_prefetch(c.left);
            __builtin_prefetch(c.right);
          }
        },
        [](const Compact& x, const Quintet& q, std::uint64_t& sink) __attribute__((always_inline)) {
          std::uint32_t keys[5];
          if (!ranks_of(x, q, keys)) return false;
          sort_five(keys);
          std::uint32_t depths = keys[0] & 7;
          for (int j = 0; j < 4; ++j) depths += compact_meet(x, keys[j] >> 3, keys[j + 1] >> 3);
          sink += depths;
          return true;
        });
  };

  const Timings t = time_orders(
      pass, min_seconds, {Order::plain, Order::positions_ahead, Order::cells_ahead, Order::two_passes});
  std::printf(
      "{\"floor\": \"compact\", \"trees\": %zu, \"quintets\": %zu, \"index_bytes\": %zu, \"pass_s\": %.9f, "
      "\"passes\": %zu, \"plain_s\": %.9f, \"ranks_ahead_s\": %.9f, \"cells_ahead_s\": %.9f, "
      "\"two_passes_s\": %.9f, \"sink\": %llu}\n",
      indexes.size(), quintets.size(), index_bytes, t.fastest(), t.passes, t.medians[0], t.medians[1],
      t.medians[2], t.medians[3], static_cast<unsigned long long>(t.sink));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "load") == 0) return load_floor(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "tally") == 0)
    return tally_floor(argv[2], argv[3], argc >= 5 ? std::atof(argv[4]) : 0.2);
  if (argc >= 4 && std::strcmp(argv[1], "compact") == 0)
    return compact_floor(argv[2], argv[3], argc >= 5 ? std::atof(argv[4]) : 0.2);
  std::fprintf(stderr,
               "usage: floors load FILE | floors tally FILE QUINTETS [MIN_SECONDS]"
               " | floors compact FILE QUINTETS [MIN_SECONDS]\n");
  return 2;
}
