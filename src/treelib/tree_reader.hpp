// The checked reader: Newick (a tree ends at its ';', wherever the line
// breaks fall) and NEXUS TREES blocks, streamed from ByteSources into one
// TreeCollection, every malformed input refused with its place. Inner edges
// may be contracted by support or branch length as the trees are read.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/alloc.hpp"
#include "support/interrupt.hpp"
#include "treelib/byte_source.hpp"
#include "treelib/lexer.hpp"
#include "treelib/taxon_set.hpp"
#include "treelib/tree.hpp"
#include "treelib/tree_origins.hpp"

namespace norvane {

// How support labels are scaled: told, or found once for the whole
// collection from the labels of edges that can be contracted (not the
// root's), before any contraction: percentages when a value is above 1,
// proportions otherwise. A value strictly between 0 and 1 beside one above 1
// is refused: the scale must then be told.
enum class SupportScale : std::uint8_t { automatic, proportion, percent };

// The first support label of one scale the reader met, with its place;
// recorded whatever the scale told, so that collections read apart can be
// judged together as one read would judge them.
struct SupportVote {
  bool seen = false;
  String file;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  String label;
};

// The first value strictly between 0 and 1, and the first above 1; and,
// when contracting by support, the files that have inner edges but no
// support value on any of them, which the caller warns of.
struct SupportEvidence {
  SupportVote proportion;
  SupportVote percentage;
  Vec<String> unsupported_files;
};

struct ReadOptions {
  // Contract inner edges whose support, as a proportion, is below this.
  bool by_support = false;
  double min_support = 0;
  // Contract inner edges whose length is at most this.
  bool by_length = false;
  double min_length = 0;
  // Which value of a slash-separated support label counts; negative counts
  // from the end (-1: the last).
  std::int64_t support_index = -1;
  SupportScale support_scale = SupportScale::automatic;
  // The most nodes per tree and taxa in all; tests lower them.
  std::size_t max_nodes = kMaxNodes;
  std::uint64_t max_taxa = kMaxTaxa;
};

// Takes each finished tree of a read, in order, in place of the collection
// keeping it: whoever indexes the trees as they come. `taxa` is the taxon
// set as far as the read has come (later trees may add to it).
class TreeSink {
 public:
  virtual void take(const TaxonSet& taxa, const Tree& tree) = 0;

 protected:
  ~TreeSink() = default;
};

class TreeReader {
 public:
  TreeReader(const ReadOptions& options, Interrupt& interrupt);
  // Hands every finished tree to `sink`, which outlives the reader, and
  // keeps none of them in the collection. Where contraction waits for the
  // support scale the trees are kept until finish, then handed over there
  // one by one, each freed once handed.
  TreeReader(const ReadOptions& options, Interrupt& interrupt, TreeSink& sink);

  // Appends every tree of one file; `file` names it in messages.
  void read(ByteSource& source, std::string_view file);
  // Once every file is read: contracts by support where the scale was left
  // to the labels, and gives the trees (none with a sink: only the taxa).
  TreeCollection& finish();
  // The trees read so far, kept or handed on.
  std::uint64_t tree_count() const { return trees_read_; }

  TreeCollection& collection() { return collection_; }
  TreeOrigins& origins() { return origins_; }
  const SupportEvidence& support_evidence() const { return evidence_; }

 private:
  struct Translation;

  void read_newick(Lexer& lexer, Token token);
  void read_nexus(Lexer& lexer);
  void read_trees_block(Lexer& lexer);
  void read_translate(Lexer& lexer, Translation& translation);
  void skip_block(Lexer& lexer);
  void parse_tree(Lexer& lexer, Token token, Translation* translation);

  NodeId add_child(Lexer& lexer, NodeId parent);
  void set_leaf(Lexer& lexer, NodeId node, Translation* translation);
  void set_support(Lexer& lexer, NodeId node);
  void set_annotation_support(Lexer& lexer, NodeId node, std::string_view annotation);
  void read_length(Lexer& lexer, NodeId node);
  void finish_tree();
  void keep(const Tree& tree);
  void keep(Tree&& tree);
  void judge_root_edges();
  void vote_for_scale(Lexer& lexer, double value);
  std::uint64_t checked_taxon(Lexer& lexer, std::uint64_t id);

  const ReadOptions& options_;
  Interrupt& interrupt_;
  TreeCollection collection_;
  TreeOrigins origins_;
  TreeSink* sink_ = nullptr;
  std::uint64_t trees_read_ = 0;

  // The tree being read, its nodes' support values (NaN: none; -inf: drop
  // the edge whatever the support) and its name.
  Tree scratch_;
  Vec<double> support_;
  // The support its annotation gives each node's edge, a proportion (NaN:
  // none); it counts where the edge has no support label.
  Vec<double> posterior_;
  // The branch lengths of the root's children (NaN: none), judged with the
  // root's edges.
  Vec<double> length_;
  String name_;
  // Per taxon, the number of the last tree it was a leaf of, plus one.
  Vec<std::uint64_t> last_seen_;
  std::uint64_t tree_mark_ = 1;
  // Support values of every tree so far, when the scale is only known once
  // all files are read: node by node, tree after tree.
  Vec<double> pending_support_;
  Vec<double> pending_posterior_;
  // The first label of each scale seen, for the message when both are.
  SupportEvidence evidence_;
  Vec<std::uint8_t> drop_;
  // Whether the file being read has an inner edge, and one with a support
  // value (a label or an annotation), when contracting by support.
  bool file_inner_edges_ = false;
  bool file_supported_ = false;
};

}  // namespace norvane
