#include "index/compact_index.hpp"

#include <bit>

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
// every edge, each node's children in order, the root last. A meeting
// shallower than the open node on top closes that node; one as deep joins it;
// a deeper one opens a node.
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

}  // namespace

CompactIndex CompactIndex::build(std::uint64_t taxon_count, const Tree& tree) {
  CompactIndex index;
  index.ranks_.assign(taxon_count, kAbsent);
  index.taxa_.reserve(tree.labelled_leaves);
  Vec<std::uint32_t> neighbours;
  neighbours.reserve(tree.labelled_leaves);

  // A walk with an explicit stack, children in chain order as the tour takes
  // them; `low` is the least depth passed since the last labelled leaf.
  struct Frame {
    NodeId node;
    NodeId next_child;
  };
  Vec<Frame> stack;
  std::uint32_t low = kLeafDepth;
  auto enter = [&](NodeId node) {
    const auto v = static_cast<std::size_t>(node);
    const NodeId first = at(tree.first_child, v);
    const std::int32_t taxon = at(tree.taxa, v);
    if (first == NO_NODE && taxon >= 0) {
      if (!index.taxa_.empty()) neighbours.push_back(low);
      at(index.ranks_, static_cast<std::size_t>(taxon)) = static_cast<std::uint32_t>(index.taxa_.size());
      index.taxa_.push_back(static_cast<std::uint32_t>(taxon));
      low = kLeafDepth;
    }
    stack.push_back(Frame{node, first});
  };
  enter(0);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const NodeId child = top.next_child;
    if (child != NO_NODE) {
      top.next_child = at(tree.next_sibling, static_cast<std::size_t>(child));
      enter(child);
      continue;
    }
    stack.pop_back();
    if (!stack.empty() && stack.size() - 1 < low) low = static_cast<std::uint32_t>(stack.size() - 1);
  }

  index.leaf_count_ = static_cast<std::uint32_t>(index.taxa_.size());
  const std::size_t columns = neighbours.size();
  index.columns_ = static_cast<std::uint32_t>(columns);
  const std::size_t rows = columns == 0 ? 0 : static_cast<std::size_t>(std::bit_width(columns));
  index.table_.assign(rows * columns, 0);
  for (std::size_t i = 0; i < columns; ++i) index.table_[i] = neighbours[i];
  for (std::size_t k = 1; k < rows; ++k) {
    const std::uint32_t* previous = index.table_.data() + (k - 1) * columns;
    std::uint32_t* row = index.table_.data() + k * columns;
    const std::size_t half = std::size_t{1} << (k - 1);
    for (std::size_t i = 0; i + 2 * half <= columns; ++i)
      row[i] = previous[i] < previous[i + half] ? previous[i] : previous[i + half];
  }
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
    out.append_node(n == 0 ? ROOT_NO_TAXON : static_cast<std::int32_t>(taxa_[0]), 0);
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
    out.taxa[static_cast<std::size_t>(leaf_nodes[r])] = static_cast<std::int32_t>(taxa_[r]);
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

std::uint64_t CompactIndex::nbytes() const {
  return (ranks_.capacity() + taxa_.capacity() + table_.capacity()) * sizeof(std::uint32_t);
}

}  // namespace norvane
