// The state behind one Python TreeSet: the trees of a file and their indexes.
//
// A set holds one of two kinds of index, decided when it is made:
// - the tour index (`indexes`, an LcaIndex per tree) with the trees
//   themselves (`collection.trees`): TreeSet(path), and from_text when a tree
//   has a taxon on an inner node or a taxon twice;
// - the compact index (`compact`, a CompactIndex per tree) and no trees:
//   TreeSet.read, and from_text when every tree fits it.
// Whatever reads a set goes through the functions below, never through the
// arrays of one kind: `visit_views` for the classifiers (a view of each
// tree's index, index/index_view.hpp), `topology` for the calls that walk a
// tree's nodes (the kept tree, or the compact index's tree rebuilt),
// `visit_leaf_taxa` for the taxa a tree holds and `node_count` for what a
// walk over a tree costs.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "index/compact_index.hpp"
#include "index/index_view.hpp"
#include "index/lca_index.hpp"
#include "shapes/quintet.hpp"
#include "support/alloc.hpp"
#include "support/interrupt.hpp"
#include "treelib/loader.hpp"
#include "treelib/tree.hpp"
#include "treelib/tree_origins.hpp"
#include "treelib/tree_reader.hpp"

namespace norvane {

using QuintetCounts = std::array<std::uint64_t, kTopologyCount>;
using QuintetNames = std::array<std::string_view, 5>;

// A file for TreeSet::read: its file-system path (bytes) and what messages call it.
struct TreeFileName {
  String path;
  String name;
};

// Part `index` of `count` nearly equal runs of a collection's trees: of n
// trees, those from index * n / count up to (index + 1) * n / count.
struct TreePart {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

// Which index a set holds (see above).
enum class IndexKind : std::uint8_t { tour, compact };

// The views of every tree of a set, of one kind: views[t] is tree t's.
template <class View, class Index>
class TreeViews {
 public:
  using ViewType = View;
  explicit TreeViews(const Vec<Index>& indexes) : indexes_(&indexes) {}
  View operator[](std::size_t tree) const { return View(at(*indexes_, tree)); }
  std::size_t size() const { return indexes_->size(); }

 private:
  const Vec<Index>* indexes_;
};
using TourViews = TreeViews<TourView, LcaIndex>;
using CompactViews = TreeViews<CompactView, CompactIndex>;

// One tree's topology as the group and branch calls walk it: its nodes, and
// the node of each taxon it holds. Refers to the set or to the calling
// thread's scratch: valid until the same thread asks for another topology.
class Topology {
 public:
  const Tree& tree() const { return *tree_; }
  // The node that counts for `taxon` (any TaxonId): its leaf, the node of
  // its label on the tour index (an inner node there, for the line parser),
  // or NO_NODE when the tree lacks it. The tour index marks a taxon on the
  // root as absent, as every count does.
  NodeId node_of(std::uint64_t taxon) const {
    if (compact_ != nullptr) {
      const std::uint32_t rank = compact_->rank(taxon);
      return rank == CompactIndex::kAbsent ? NO_NODE : (*leaf_nodes_)[rank];
    }
    if (taxon >= tour_->taxon_positions.size()) return NO_NODE;
    const std::uint32_t position = tour_->taxon_positions[taxon];
    return position == 0 ? NO_NODE : static_cast<NodeId>(tour_->tour_nodes[position]);
  }

 private:
  friend struct TreeSet;
  const Tree* tree_ = nullptr;
  const LcaIndex* tour_ = nullptr;
  const CompactIndex* compact_ = nullptr;
  const Vec<NodeId>* leaf_nodes_ = nullptr;
};

struct TreeSet {
  TreeCollection collection;
  Vec<LcaIndex> indexes;
  // Compact sets: each tree's index, and its node count as read (the trees
  // themselves are not kept).
  Vec<CompactIndex> compact;
  Vec<std::uint32_t> node_counts;
  IndexKind index_kind = IndexKind::tour;
  // The file, number and name of each tree.
  TreeOrigins origins;
  // What the checked reader saw of the support scales (nothing for the line parser).
  bool read_checked = false;
  SupportEvidence support_evidence;

  // Loads the file at `path` (bytes) and indexes every tree.
  static TreeSet new_(String path);
  static TreeSet new_(String path, Interrupt& interrupt);

  // The trees held in `text`, or data_not_utf8 for its first line that is not UTF-8.
  static Result<TreeSet> from_text(std::string_view text, Interrupt& interrupt);

  // The trees of every file, in order, read by the checked reader; throws
  // an Error (text or io) for the first file it cannot read.
  // With `part`, only that part of the trees read is indexed and kept, each
  // numbered in its file as before; the taxa stay those of every tree.
  static TreeSet read(const Vec<TreeFileName>& files, const ReadOptions& options, Interrupt& interrupt,
                      TreePart part = {});

  // Trees of each of the 15 shapes on the five named taxa, in the names' order.
  QuintetCounts tally_single_quintet(const QuintetNames& names) const;

  std::uint64_t tree_count() const {
    return index_kind == IndexKind::compact ? compact.size() : collection.trees.size();
  }

  // Tree `tree`'s nodes as read, unary nodes and unlabelled leaves included:
  // what a walk over its nodes costs, for cutting work into chunks.
  std::uint64_t node_count(std::size_t tree) const {
    return index_kind == IndexKind::compact ? at(node_counts, tree) : at(collection.trees, tree).node_count();
  }

  // Calls `visit(views)` with the views of every tree, of the set's kind,
  // and returns what it returns: code written once against a view is
  // compiled once per kind, and the kind is chosen once per call.
  template <class Visit>
  decltype(auto) visit_views(Visit&& visit) const {
    if (index_kind == IndexKind::compact) return visit(CompactViews(compact));
    return visit(TourViews(indexes));
  }

  // Calls `visit(taxon)` for each taxon on a leaf of tree `tree`: what the
  // tree holds, without rebuilding a compact set's tree to find it.
  template <class Visit>
  void visit_leaf_taxa(std::size_t tree, Visit&& visit) const {
    if (index_kind == IndexKind::compact) {
      const CompactIndex& index = at(compact, tree);
      for (std::uint32_t rank = 0; rank < index.leaf_count(); ++rank)
        visit(std::uint64_t{index.taxon_at(rank)});
      return;
    }
    const Tree& kept = at(collection.trees, tree);
    for (std::size_t v = 0; v < kept.node_count(); ++v)
      if (kept.taxa[v] >= 0 && kept.num_children[v] == 0) visit(static_cast<std::uint64_t>(kept.taxa[v]));
  }

  // Tree `tree`'s topology: the kept tree, or, for a compact set, the tree
  // rebuilt from its index into the calling thread's scratch (its labelled
  // leaves and the inner nodes where they meet; no unary node).
  Topology topology(std::size_t tree) const;

  // The bytes held by the trees, their indexes, the taxon names and the
  // origins: what keeping the set in memory costs (a compact set holds no
  // trees).
  std::uint64_t nbytes() const;
};

}  // namespace norvane
