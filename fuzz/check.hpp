// Checks shared by the fuzz targets: a failed check prints what broke and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "index/lca_index.hpp"
#include "support/failure.hpp"
#include "treelib/taxon_set.hpp"
#include "treelib/tree.hpp"

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace norvane::fuzz {

// Runs `body`; an internal failure (an index check, say) is a crash here.
template <class Body>
auto must_not_fail(const char* what, Body&& body) {
  try {
    return body();
  } catch (const InternalFailure& failure) {
    std::fprintf(stderr, "internal failure in %s: %.*s\n", what, static_cast<int>(failure.message().size()),
                 failure.message().data());
    std::abort();
  }
}

// The nodes reachable from the root through the child chains, in preorder.
// Checks on the way that no node is reached twice, so the chains are acyclic
// and no two chains share a node.
inline std::vector<NodeId> reachable_nodes(const Tree& tree) {
  const std::size_t n = tree.node_count();
  std::vector<bool> seen(n, false);
  std::vector<NodeId> order;
  std::vector<NodeId> stack{0};
  seen[0] = true;
  while (!stack.empty()) {
    NodeId node = stack.back();
    stack.pop_back();
    order.push_back(node);
    std::vector<NodeId> children;
    for (NodeId child = tree.first_child[static_cast<std::size_t>(node)]; child != NO_NODE;
         child = tree.next_sibling[static_cast<std::size_t>(child)]) {
      FUZZ_CHECK(child > 0 && static_cast<std::size_t>(child) < n);
      FUZZ_CHECK(!seen[static_cast<std::size_t>(child)]);
      FUZZ_CHECK(tree.parents[static_cast<std::size_t>(child)] == node);
      seen[static_cast<std::size_t>(child)] = true;
      children.push_back(child);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return order;
}

// The structural invariants of a parsed tree, whatever text it came from.
inline void check_tree(const Tree& tree, const TaxonSet& taxon_set) {
  const std::size_t n = tree.node_count();
  FUZZ_CHECK(n >= 1);
  FUZZ_CHECK(tree.parents.size() == n && tree.first_child.size() == n && tree.next_sibling.size() == n &&
             tree.num_children.size() == n);
  FUZZ_CHECK(n < (std::size_t{1} << 31));
  FUZZ_CHECK(tree.parents[0] == 0);
  std::vector<std::int64_t> children_by_parent(n, 0);
  for (std::size_t v = 0; v < n; ++v) {
    const std::int32_t taxon = tree.taxa[v];
    FUZZ_CHECK(taxon < 0 || static_cast<std::uint64_t>(taxon) < taxon_set.len());
    FUZZ_CHECK(taxon >= 0 || taxon == NO_TAXON || (v == 0 && taxon == ROOT_NO_TAXON));
    // Links point to nodes made later, which is what keeps the chains acyclic.
    for (std::int32_t link : {tree.first_child[v], tree.next_sibling[v]})
      FUZZ_CHECK(link == NO_NODE ||
                 (link > static_cast<std::int64_t>(v) && static_cast<std::size_t>(link) < n));
    if (v > 0) {
      const std::int32_t parent = tree.parents[v];
      FUZZ_CHECK(parent >= 0 && static_cast<std::size_t>(parent) < v);
      children_by_parent[static_cast<std::size_t>(parent)] += 1;
    }
  }
  for (std::size_t v = 0; v < n; ++v) FUZZ_CHECK(tree.num_children[v] == children_by_parent[v]);
  FUZZ_CHECK(tree.rooted == (tree.num_children[0] == 2));
  FUZZ_CHECK(tree.unrooted_node_count() == (tree.rooted ? n - 1 : n));
  reachable_nodes(tree);
}

inline void check_taxon_set(const TaxonSet& taxon_set) {
  FUZZ_CHECK(taxon_set.len() == taxon_set.names_by_id.size());
  FUZZ_CHECK(taxon_set.ids_by_name.size() == taxon_set.len());
  for (std::uint64_t id = 0; id < taxon_set.len(); ++id) {
    const String& name = taxon_set.names_by_id[id];
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(must_not_fail("lookup", [&] { return taxon_set.lookup(name); }) == id);
  }
}

// The invariants of an index built from `tree`: every array has its length,
// every node, depth and position stored is inside the table it refers to.
inline void check_index(const LcaIndex& index, const Tree& tree, const TaxonSet& taxon_set) {
  const std::size_t n = tree.node_count();
  const std::size_t tour = 2 * n;
  FUZZ_CHECK(index.taxon_positions.size() == taxon_set.len());
  FUZZ_CHECK(index.tour_nodes.size() == tour && index.tour_depths.size() == tour);
  const std::vector<NodeId> reachable = reachable_nodes(tree);
  const std::size_t filled = 2 * reachable.size() - 1;
  for (std::size_t p = 0; p < tour; ++p) {
    const std::uint32_t node = index.tour_nodes[p];
    FUZZ_CHECK(node < n);
    if (p >= filled) {
      FUZZ_CHECK(node == 0 && index.tour_depths[p] == 0);
      continue;
    }
    // Each step of the tour goes down to a child or up to the parent.
    if (p > 0) {
      const std::uint32_t before = index.tour_nodes[p - 1];
      const std::int64_t step = std::int64_t{index.tour_depths[p]} - std::int64_t{index.tour_depths[p - 1]};
      FUZZ_CHECK(step == 1 || step == -1);
      if (step == 1) FUZZ_CHECK(tree.parents[node] == static_cast<std::int32_t>(before));
      if (step == -1) FUZZ_CHECK(tree.parents[before] == static_cast<std::int32_t>(node));
    }
  }
  FUZZ_CHECK(index.tour_nodes[0] == 0 && index.tour_depths[0] == 0);
  FUZZ_CHECK(index.tour_nodes[filled - 1] == 0 && index.tour_depths[filled - 1] == 0);
  for (std::uint64_t t = 0; t < taxon_set.len(); ++t) {
    const std::uint32_t position = index.taxon_positions[t];
    FUZZ_CHECK(position < filled);
    if (position != 0) {
      FUZZ_CHECK(tree.taxa[index.tour_nodes[position]] == static_cast<std::int32_t>(t));
      // A taxon that can reach the classifier must lie inside the query table.
      FUZZ_CHECK(position < index.min_table.columns());
    }
  }
  const std::size_t columns = 2 * tree.unrooted_node_count();
  FUZZ_CHECK(index.min_table.columns() == columns);
  FUZZ_CHECK(index.min_table.rows() ==
             (columns == 0 ? 0 : static_cast<std::size_t>(std::bit_width(columns))));
  FUZZ_CHECK(index.min_table.cells().size() == index.min_table.rows() * columns);
  for (std::uint32_t cell : index.min_table.cells()) FUZZ_CHECK(cell < columns && cell < tour);
}

}  // namespace norvane::fuzz
