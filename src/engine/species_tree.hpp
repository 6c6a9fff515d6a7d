// A species tree to score against the gene trees: read by the checked
// reader, unrooted (a root of two children and nodes of one child are
// suppressed), then rooted again at a node of three or more neighbours and
// numbered in preorder.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/alloc.hpp"
#include "support/interrupt.hpp"
#include "treelib/tree.hpp"

namespace norvane {

struct SpeciesTree {
  // The leaves' names; a leaf's number is its place here, in the order the
  // text names them.
  Vec<String> leaf_names;
  // Per node, in preorder: its parent (NO_NODE for the root), its leaf
  // number or NO_TAXON for an inner node, and one past the last node of its
  // subtree. The markers are the tree model's, and their value (-1) is what
  // branch_counts hands out in `parents` and `leaf`.
  Vec<std::int32_t> parents;
  Vec<std::int32_t> leaves;
  Vec<std::int32_t> subtree_ends;

  std::size_t node_count() const { return parents.size(); }
  bool is_leaf(std::size_t node) const { return leaves[node] != NO_TAXON; }
};

// The one tree of `text` (Newick or NEXUS), refused with its place when it
// does not read; species_tree_count when it holds no tree or several.
SpeciesTree read_species_tree(std::string_view text, Interrupt& interrupt);

// A species tree as its text writes it: rooted where the text roots it,
// every node kept (a node of one child too), numbered in the order the text
// names them, which is preorder.
struct WrittenTree {
  // The leaves' names, in the order the text names them.
  Vec<String> leaf_names;
  // Per node: its parent (NO_NODE for the root), its leaf number or
  // NO_TAXON for an inner node, and its branch length (NaN: none).
  Vec<std::int32_t> parents;
  Vec<std::int32_t> leaves;
  Vec<double> lengths;

  std::size_t node_count() const { return parents.size(); }
};

// The one tree of `text`, read and refused as read_species_tree reads it.
WrittenTree read_written_tree(std::string_view text, Interrupt& interrupt);

}  // namespace norvane
