#include "engine/species_tree.hpp"

#include <utility>

#include "support/error.hpp"
#include "treelib/byte_source.hpp"
#include "treelib/tree_reader.hpp"

namespace norvane {

namespace {

// The neighbours of a node of the read tree: its children in order, then its
// parent (none for the root).
Vec<std::int32_t> neighbours_of(const Tree& tree, NodeId node) {
  Vec<std::int32_t> around;
  for (NodeId child : tree.children(node)) around.push_back(child);
  if (node != 0) around.push_back(tree.parents[static_cast<std::size_t>(node)]);
  return around;
}

bool is_read_leaf(const Tree& tree, NodeId node) {
  return tree.num_children[static_cast<std::size_t>(node)] == 0;
}

// The one tree of `text`, read by the checked reader.
struct OneTree {
  TreeCollection read;
  Vec<double> lengths;
};

OneTree read_one_tree(std::string_view text, bool keep_lengths, Interrupt& interrupt) {
  ReadOptions options;
  options.keep_lengths = keep_lengths;
  TreeReader reader(options, interrupt);
  MemorySource source(text);
  reader.read(source, "species tree");
  OneTree out{std::move(reader.collection()), reader.lengths()};
  if (out.read.trees.size() != 1) throw_error(ErrorCode::species_tree_count, {out.read.trees.size()});
  return out;
}

}  // namespace

WrittenTree read_written_tree(std::string_view text, Interrupt& interrupt) {
  OneTree one = read_one_tree(text, true, interrupt);
  const Tree& tree = one.read.trees[0];
  WrittenTree out;
  for (const String& name : one.read.taxon_set.names_by_id) out.leaf_names.push_back(name);
  for (std::size_t node = 0; node < tree.node_count(); ++node) {
    out.parents.push_back(node == 0 ? NO_NODE : tree.parents[node]);
    const std::int32_t taxon = tree.taxa[node];
    out.leaves.push_back(tree.num_children[node] == 0 && taxon >= 0 ? taxon : NO_TAXON);
  }
  out.lengths = std::move(one.lengths);
  return out;
}

SpeciesTree read_species_tree(std::string_view text, Interrupt& interrupt) {
  OneTree one = read_one_tree(text, false, interrupt);
  const TreeCollection& read = one.read;
  const Tree& tree = read.trees[0];

  SpeciesTree species;
  for (const String& name : read.taxon_set.names_by_id) species.leaf_names.push_back(name);

  // The new root: the first node in preorder with three or more neighbours;
  // a tree without one (three leaves or fewer) keeps its root.
  NodeId root = 0;
  for (std::size_t node = 0; node < tree.node_count(); ++node) {
    const auto id = static_cast<NodeId>(node);
    const std::size_t degree = static_cast<std::size_t>(tree.num_children[node]) + (node != 0 ? 1 : 0);
    if (!is_read_leaf(tree, id) && degree >= 3) {
      root = id;
      break;
    }
  }

  // Depth first from the new root; a node entered from `from` has the rest of
  // its neighbours as children. Nodes of two neighbours are passed through.
  // A visit whose parent is kSubtreeEnd marks where the subtree of `node`
  // (in the new numbering) ends.
  constexpr std::int32_t kSubtreeEnd = -2;
  struct Visit {
    NodeId node;
    NodeId from;          // NO_NODE for the new root and the end marks
    std::int32_t parent;  // in the new numbering: NO_NODE for the root
  };
  Vec<Visit> stack;
  stack.push_back({root, NO_NODE, NO_NODE});
  Vec<std::int32_t> open;  // new nodes whose subtree is still being numbered
  while (!stack.empty()) {
    Visit visit = stack.back();
    stack.pop_back();
    if (visit.parent == kSubtreeEnd) {
      species.subtree_ends[static_cast<std::size_t>(visit.node)] =
          static_cast<std::int32_t>(species.node_count());
      continue;
    }
    Vec<std::int32_t> onward;
    for (std::int32_t next : neighbours_of(tree, visit.node))
      if (next != visit.from) onward.push_back(next);
    const bool leaf = is_read_leaf(tree, visit.node);
    if (!leaf && onward.size() == 1 && visit.from != NO_NODE) {
      stack.push_back({onward[0], visit.node, visit.parent});
      continue;
    }
    if (!leaf && onward.empty()) continue;  // an unlabelled end: nothing below
    const auto id = static_cast<std::int32_t>(species.node_count());
    species.parents.push_back(visit.parent);
    const std::int32_t taxon = tree.taxa[static_cast<std::size_t>(visit.node)];
    species.leaves.push_back(leaf && taxon >= 0 ? taxon : NO_TAXON);
    species.subtree_ends.push_back(id + 1);
    if (leaf) continue;
    stack.push_back({id, NO_NODE, kSubtreeEnd});
    for (std::size_t k = onward.size(); k-- > 0;) stack.push_back({onward[k], visit.node, id});
    interrupt.check();
  }
  return species;
}

}  // namespace norvane
