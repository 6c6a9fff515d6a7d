#include "index/compact_index.hpp"

#include <algorithm>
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
  // The stack by hand, its top in a register: at most one open node per
  // leaf, and the loop pops more often than anything else it does.
  const std::uint32_t n = index.leaf_count();
  if (stack.size() < n) stack.resize(n);
  Open* const bottom = stack.data();
  Open* top = bottom;  // one past the deepest open node
  Open current{CompactIndex::kLeafDepth, 0, leaf_id(0)};
  for (std::uint32_t i = 1; i < n; ++i) {
    const std::uint32_t depth = index.neighbour_depth(i - 1);
    while (top != bottom && top[-1].depth > depth) {
      --top;
      attach(current, *top);
      current = *top;
    }
    if (top != bottom && top[-1].depth == depth) {
      attach(current, top[-1]);
    } else {
      const Open parent{depth, current.start, create(current)};
      attach(current, parent);
      *top++ = parent;
    }
    current = Open{CompactIndex::kLeafDepth, i, leaf_id(i)};
  }
  while (top != bottom) {
    --top;
    attach(current, *top);
    current = *top;
  }
  return current;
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
    write_cell(bytes + index.taxa_ + (r << index.taxon_shift_), index.taxon_shift_, taxa[r]);
  if (index.sparse_ == 0) {
    for (std::size_t r = 0; r < n; ++r)
      write_cell(bytes + index.ranks_ + (std::size_t{taxa[r]} << index.rank_shift_), index.rank_shift_,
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
      write_cell(bytes + index.permutation_ + (std::size_t{index.sparse_place(taxa[r])} << index.rank_shift_),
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
  // One fold over the leaves numbers the nodes in the order it finishes
  // them (a node after its children: leaves as their ranks, inner nodes as
  // n plus their order of creation) and records, per inner node, its first
  // leaf and its place among the inner nodes that start there, 1 for the
  // deepest, and per node its parent in that numbering. The branches of
  // the fold's stack are the only ones here that depend on the tree's shape.
  struct Scratch {
    Vec<Open> stack;
    Vec<std::uint32_t> starts, places;
    Vec<NodeId> parent_of, ids, siblings;
  };
  thread_local Scratch scratch;
  const std::size_t most = 2 * std::size_t{n} - 1;
  if (scratch.parent_of.size() < most) {
    scratch.parent_of.resize(most);
    scratch.ids.resize(most);
  }
  if (scratch.starts.size() < n) {
    scratch.starts.resize(n);
    scratch.places.resize(n);
  }
  std::uint32_t* starts = scratch.starts.data();
  std::uint32_t* places = scratch.places.data();
  NodeId* parent_of = scratch.parent_of.data();
  std::uint32_t inner = 0;
  // Numbered in preorder, the nodes whose first leaf is rank s come after
  // every node of an earlier first leaf, shallowest first, and the leaf of
  // rank s right after them: the leaf's NodeId is s plus the inner nodes
  // that start at or before s. The fold creates the inner nodes that start
  // at one leaf deepest first, so the one of place k takes the leaf's
  // NodeId minus k.
  const Open root = fold_leaves(
      *this, scratch.stack, [](std::uint32_t r) { return static_cast<NodeId>(r); },
      [&](const Open& child) {
        starts[inner] = child.start;
        places[inner] = static_cast<std::uint32_t>(++leaf_nodes[child.start]);
        return static_cast<NodeId>(n + inner++);
      },
      [&](const Open& child, const Open& parent) { parent_of[child.id] = parent.id; });
  parent_of[root.id] = root.id;
  std::uint32_t before = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    before += static_cast<std::uint32_t>(leaf_nodes[s]);
    leaf_nodes[s] = static_cast<NodeId>(s + before);
  }
  const std::size_t total = std::size_t{n} + inner;
  NodeId* ids = scratch.ids.data();
  for (std::uint32_t r = 0; r < n; ++r) ids[r] = leaf_nodes[r];
  for (std::uint32_t c = 0; c < inner; ++c)
    ids[n + c] = leaf_nodes[starts[c]] - static_cast<NodeId>(places[c]);

  // Then the nodes. Numbered in preorder, an inner node's first child is
  // the node right after it, and the children of a node come in NodeId
  // order: taken in that order, each child follows its parent's last child
  // so far (`last`, which reuses `ids` once the parents are set; the slot
  // `total` of `siblings` takes the link of a first child, which has no
  // elder sibling).
  out.taxa.assign(total, NO_TAXON);
  out.parents.resize(total);
  out.first_child.resize(total);
  out.num_children.assign(total, 0);
  std::int32_t* parents = out.parents.data();
  for (std::size_t v = 0; v < total; ++v) parents[ids[v]] = ids[parent_of[v]];
  for (std::uint32_t r = 0; r < n; ++r)
    out.taxa[static_cast<std::size_t>(leaf_nodes[r])] = static_cast<std::int32_t>(taxon_at(r));
  scratch.siblings.assign(total + 1, NO_NODE);
  NodeId* siblings = scratch.siblings.data();
  std::int32_t* num_children = out.num_children.data();
  NodeId* last = ids;
  std::fill(last, last + total, static_cast<NodeId>(total));
  for (std::size_t c = 1; c < total; ++c) {
    const auto p = static_cast<std::size_t>(parents[c]);
    siblings[last[p]] = static_cast<NodeId>(c);
    last[p] = static_cast<NodeId>(c);
    ++num_children[p];
  }
  std::int32_t* first_child = out.first_child.data();
  for (std::size_t v = 0; v < total; ++v)
    first_child[v] = num_children[v] != 0 ? static_cast<std::int32_t>(v + 1) : NO_NODE;
  out.next_sibling.assign(siblings, siblings + total);
  out.taxa[0] = ROOT_NO_TAXON;
  out.rooted = out.num_children[0] == 2;
}

}  // namespace norvane
