#include "index/compact_index.hpp"

#include <bit>
#include <cstring>

namespace norvane {

namespace {

// One open inner node of the restriction while its leaves are being read:
// its depth in the tree, the rank of its first leaf, and its NodeId once
// numbered.
struct Open {
  std::uint32_t depth;
  std::uint32_t start;
  NodeId id;
};

// Reads the leaves left to right with the depths where neighbours meet and
// calls create(child) for every inner node of the restriction (the node just
// above `child`, which becomes its first child) and attach(child, parent) for
// every edge, each node's children in order, the root last.
//
// Why this is the restriction. Its inner nodes are the meetings of
// neighbouring leaves: a node with children c_1 .. c_k (k >= 2, each holding
// labelled leaves) is where the last leaf below c_j meets the first below
// c_{j+1}, and a meeting of two leaves has them below two of its children.
// The stack holds the open nodes: ancestors of the last leaf read, deepest on
// top, depths strictly growing upwards. The meeting of leaf i - 1 with leaf i
// at depth d is the ancestor of leaf i - 1 at depth d. An open node deeper
// than d lies above leaf i - 1 but not above leaf i, nor above any later
// leaf (the walk has left its subtree), so it is complete: it closes and
// joins the node below it, or the meeting. An open node at depth d is the
// meeting itself (one leaf has one ancestor per depth), and leaf i joins it;
// otherwise the meeting opens between the nodes left on the stack and the
// subtree just closed, which becomes its first child.
template <class LeafId, class Create, class Attach>
Open fold_leaves(const CompactIndex& index, Vec<Open>& stack, LeafId leaf_id, Create create, Attach attach) {
  stack.clear();
  Open current{CompactIndex::kLeafDepth, 0, leaf_id(0)};
  for (std::uint32_t i = 1; i < index.leaf_count(); ++i) {
    const std::uint32_t depth = index.neighbour_depth(i - 1);
    while (!stack.empty() && stack.back().depth > depth) {
      attach(current, stack.back());
      current = stack.back();
      stack.pop_back();
    }
    if (!stack.empty() && stack.back().depth == depth) {
      attach(current, stack.back());
    } else {
      const Open parent{depth, current.start, create(current)};
      attach(current, parent);
      stack.push_back(parent);
    }
    current = Open{CompactIndex::kLeafDepth, i, leaf_id(i)};
  }
  while (!stack.empty()) {
    attach(current, stack.back());
    current = stack.back();
    stack.pop_back();
  }
  return current;
}

// The narrowest width shift (0, 1, 2 for 8, 16, 32 bits) that holds `largest`.
std::uint8_t width_shift(std::uint64_t largest) {
  if (largest <= 0xFF) return 0;
  if (largest <= 0xFFFF) return 1;
  return 2;
}

// Writes `value` into the cell of `width_shift` at `cell`.
void write(std::uint8_t* cell, unsigned width_shift, std::uint32_t value) {
  if (width_shift == 0) {
    *cell = static_cast<std::uint8_t>(value);
  } else if (width_shift == 1) {
    const auto narrow = static_cast<std::uint16_t>(value);
    std::memcpy(cell, &narrow, sizeof narrow);
  } else {
    std::memcpy(cell, &value, sizeof value);
  }
}

// Fills the range-minimum table of `neighbours` into `table`, row after row,
// each row the minima of pairs of windows of the row before.
template <class Depth>
void fill_table(const Vec<std::uint32_t>& neighbours, std::uint8_t* table) {
  const std::size_t columns = neighbours.size();
  auto* row = reinterpret_cast<Depth*>(table);
  for (std::size_t i = 0; i < columns; ++i) row[i] = static_cast<Depth>(neighbours[i]);
  for (std::size_t half = 1; 2 * half <= columns; half *= 2) {
    const Depth* __restrict previous = row;
    const std::size_t previous_columns = columns - half + 1;
    Depth* __restrict current = row + previous_columns;
    const std::size_t count = columns - 2 * half + 1;
    for (std::size_t i = 0; i < count; ++i)
      current[i] = previous[i] < previous[i + half] ? previous[i] : previous[i + half];
    row = current;
  }
}

// The cells of a table over `columns` neighbours: row k holds
// columns - 2^k + 1 of them while 2^k <= columns.
std::size_t table_cells(std::size_t columns) {
  std::size_t cells = 0;
  for (std::size_t width = 1; width <= columns; width *= 2) cells += columns - width + 1;
  return cells;
}

// What build gathers from the walk before it knows the widths; kept by the
// thread between trees, and let go after a very large one.
struct BuildScratch {
  Vec<std::uint32_t> taxa;
  Vec<std::uint32_t> neighbours;

  void release_if_large() {
    constexpr std::size_t kKept = std::size_t{1} << 16;
    if (taxa.capacity() > kKept) taxa = Vec<std::uint32_t>();
    if (neighbours.capacity() > kKept) neighbours = Vec<std::uint32_t>();
  }
};

// The labelled leaves of `tree` in tour order into `scratch.taxa`, and the
// depths where neighbours meet into `scratch.neighbours`. The walk follows
// the tree's own links (down to the first child, across to the next sibling,
// up to the parent), so it needs no stack however deep the tree; `low` is the
// least depth passed since the last labelled leaf, which is the depth of that
// leaf's meeting with the next: the walk climbs from one to the other no
// higher than their lowest common ancestor, and passes through it.
void walk_leaves(const Tree& tree, BuildScratch& scratch) {
  scratch.taxa.clear();
  scratch.neighbours.clear();
  const std::size_t n = tree.node_count();
  if (n == 0) return;
  const std::int32_t* taxa = tree.taxa.data();
  const std::int32_t* parents = tree.parents.data();
  const std::int32_t* first_child = tree.first_child.data();
  const std::int32_t* next_sibling = tree.next_sibling.data();
  // Every link stays inside the arrays, or the walk would leave them.
  const auto checked = [n](std::int32_t node) {
    if (static_cast<std::size_t>(node) >= n) [[unlikely]]
      fail_index(n, static_cast<std::size_t>(node));
    return static_cast<std::size_t>(node);
  };
  std::uint32_t low = CompactIndex::kLeafDepth;
  std::uint32_t depth = 0;
  std::size_t v = 0;
  for (;;) {
    if (first_child[v] != NO_NODE) {
      v = checked(first_child[v]);
      ++depth;
      continue;
    }
    if (taxa[v] >= 0) {
      if (!scratch.taxa.empty()) scratch.neighbours.push_back(low);
      scratch.taxa.push_back(static_cast<std::uint32_t>(taxa[v]));
      low = CompactIndex::kLeafDepth;
    }
    while (v != 0 && next_sibling[v] == NO_NODE) {
      v = checked(parents[v]);
      --depth;
    }
    if (v == 0) break;
    // Across to the sibling through the parent.
    if (depth - 1 < low) low = depth - 1;
    v = checked(next_sibling[v]);
  }
}

}  // namespace

CompactIndex CompactIndex::build(std::uint64_t taxon_count, const Tree& tree) {
  thread_local BuildScratch scratch;
  walk_leaves(tree, scratch);
  const Vec<std::uint32_t>& taxa = scratch.taxa;
  const Vec<std::uint32_t>& neighbours = scratch.neighbours;
  const std::size_t n = taxa.size();
  for (std::uint32_t taxon : taxa)
    if (taxon >= taxon_count) fail_index(taxon_count, taxon);

  CompactIndex index;
  index.leaf_count_ = static_cast<std::uint32_t>(n);
  index.taxon_count_ = static_cast<std::uint32_t>(taxon_count);
  std::uint32_t deepest = 0;
  for (std::uint32_t depth : neighbours) deepest = depth > deepest ? depth : deepest;
  index.depth_shift_ = width_shift(deepest);
  index.rank_shift_ = width_shift(n);
  index.taxon_shift_ = width_shift(taxon_count == 0 ? 0 : taxon_count - 1);

  const std::size_t words = (taxon_count + 31) / 32;
  const std::size_t dense_bytes = taxon_count << index.rank_shift_;
  const std::size_t sparse_bytes = words * kWordBytes + (n << index.rank_shift_);
  index.sparse_ = 2 * sparse_bytes < dense_bytes;
  index.taxa_ = table_cells(neighbours.size()) << index.depth_shift_;
  index.permutation_ = index.taxa_ + (n << index.taxon_shift_);
  index.ranks_ = index.permutation_ + (index.sparse_ != 0 ? n << index.rank_shift_ : 0);
  const std::size_t end = index.ranks_ + (index.sparse_ != 0 ? words * kWordBytes : dense_bytes);
  index.bytes_ = ZeroedVec<std::uint8_t>(end + sizeof(std::uint32_t) - 1);
  std::uint8_t* bytes = index.bytes_.data();

  switch (index.depth_shift_) {
    case 0:
      fill_table<std::uint8_t>(neighbours, bytes);
      break;
    case 1:
      fill_table<std::uint16_t>(neighbours, bytes);
      break;
    default:
      fill_table<std::uint32_t>(neighbours, bytes);
      break;
  }
  for (std::size_t r = 0; r < n; ++r)
    write(bytes + index.taxa_ + (r << index.taxon_shift_), index.taxon_shift_, taxa[r]);
  if (index.sparse_ == 0) {
    for (std::size_t r = 0; r < n; ++r)
      write(bytes + index.ranks_ + (std::size_t{taxa[r]} << index.rank_shift_), index.rank_shift_,
            static_cast<std::uint32_t>(r + 1));
  } else {
    // The bits first, then each word's count of the taxa before it, then
    // every rank at its taxon's place.
    std::uint8_t* words_at = bytes + index.ranks_;
    for (std::uint32_t taxon : taxa) {
      std::uint8_t* word = words_at + std::size_t{taxon >> 5} * kWordBytes;
      std::uint32_t bits;
      std::memcpy(&bits, word, sizeof bits);
      bits |= std::uint32_t{1} << (taxon & 31);
      std::memcpy(word, &bits, sizeof bits);
    }
    std::uint32_t before = 0;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint8_t* word = words_at + w * kWordBytes;
      std::uint32_t bits;
      std::memcpy(&bits, word, sizeof bits);
      std::memcpy(word + sizeof bits, &before, sizeof before);
      before += static_cast<std::uint32_t>(std::popcount(bits));
    }
    for (std::size_t r = 0; r < n; ++r)
      write(bytes + index.permutation_ + (std::size_t{index.sparse_place(taxa[r])} << index.rank_shift_),
            index.rank_shift_, static_cast<std::uint32_t>(r));
  }
  scratch.release_if_large();
  return index;
}

bool CompactIndex::fits(const Tree& tree, Vec<std::uint64_t>& seen) {
  bool fit = true;
  const std::size_t n = tree.node_count();
  for (std::size_t v = 0; v < n && fit; ++v) {
    const std::int32_t taxon = tree.taxa[v];
    if (taxon < 0) continue;
    const auto word = static_cast<std::size_t>(taxon) >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (static_cast<std::uint32_t>(taxon) & 63);
    if (word >= seen.size()) seen.resize(word + 1, 0);
    fit = tree.first_child[v] == NO_NODE && (seen[word] & bit) == 0;
    seen[word] |= bit;
  }
  for (std::size_t v = 0; v < n; ++v) {
    const std::int32_t taxon = tree.taxa[v];
    if (taxon >= 0 && (static_cast<std::size_t>(taxon) >> 6) < seen.size())
      seen[static_cast<std::size_t>(taxon) >> 6] = 0;
  }
  return fit;
}

void CompactIndex::rebuild(Tree& out, Vec<NodeId>& leaf_nodes) const {
  const std::uint32_t n = leaf_count_;
  out.clear_nodes();
  out.labelled_leaves = n;
  out.rooted = false;
  leaf_nodes.assign(n, 0);
  if (n <= 1) {
    out.append_node(n == 0 ? ROOT_NO_TAXON : static_cast<std::int32_t>(taxon_at(0)), 0);
    if (n == 1) leaf_nodes[0] = 0;
    return;
  }
  thread_local Vec<Open> stack;

  // First the number of inner nodes whose first leaf is each rank. Numbered
  // in preorder, the nodes whose first leaf is rank s come after every node
  // of an earlier first leaf, shallowest first, and the leaf of rank s right
  // after them: the leaf's NodeId is s plus the inner nodes that start at or
  // before s.
  std::uint32_t inner = 0;
  fold_leaves(
      *this, stack, [](std::uint32_t) { return NodeId{0}; },
      [&](const Open& child) {
        ++leaf_nodes[child.start];
        ++inner;
        return NodeId{0};
      },
      [](const Open&, const Open&) {});
  std::uint32_t before = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    before += static_cast<std::uint32_t>(leaf_nodes[s]);
    leaf_nodes[s] = static_cast<NodeId>(s + before);
  }

  // Then the nodes themselves. The inner nodes that start at one leaf are
  // created deepest first, each right above the one before (or the leaf), so
  // each takes the NodeId below its first child's. While a node is open its
  // next_sibling holds its last child so far.
  const std::size_t total = std::size_t{n} + inner;
  out.taxa.assign(total, NO_TAXON);
  out.parents.assign(total, 0);
  out.first_child.assign(total, NO_NODE);
  out.next_sibling.assign(total, NO_NODE);
  out.num_children.assign(total, 0);
  for (std::uint32_t r = 0; r < n; ++r)
    out.taxa[static_cast<std::size_t>(leaf_nodes[r])] = static_cast<std::int32_t>(taxon_at(r));
  fold_leaves(
      *this, stack, [&](std::uint32_t r) { return leaf_nodes[r]; },
      [](const Open& child) { return child.id - 1; },
      [&](const Open& child, const Open& parent) {
        const auto c = static_cast<std::size_t>(child.id);
        const auto p = static_cast<std::size_t>(parent.id);
        out.parents[c] = parent.id;
        if (out.first_child[p] == NO_NODE)
          out.first_child[p] = child.id;
        else
          out.next_sibling[static_cast<std::size_t>(out.next_sibling[p])] = child.id;
        out.next_sibling[p] = child.id;
        out.next_sibling[c] = NO_NODE;
        ++out.num_children[p];
      });
  out.next_sibling[0] = NO_NODE;
  out.taxa[0] = ROOT_NO_TAXON;
  out.rooted = out.num_children[0] == 2;
}

}  // namespace norvane
