// Group topology counts along a tree sequence: the trees of a genome given as
// one table of edges, each edge (left, right, parent, child) holding over an
// interval, and the orders in which edges enter and leave as the position
// moves along the sequence. Every tree is counted without building it anew.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/alloc.hpp"
#include "support/interrupt.hpp"

namespace norvane {

// Borrowed columns of an edge table and its two orders (indexes into the
// edges: by left then by time for insertion, by right then by reversed time
// for removal), as a tree sequence stores them.
struct EdgeColumns {
  const double* left;
  const double* right;
  const std::int32_t* parent;
  const std::int32_t* child;
  const std::int32_t* insertion;
  const std::int32_t* removal;
  std::size_t count;
};

// `group_of[node]` is the group (0 to groups - 1) of each of `node_count`
// nodes, or kNoGroup.
inline constexpr std::int32_t kNoGroup = -1;

struct SequenceGroups {
  const std::int32_t* group_of;
  std::size_t node_count;
  std::size_t groups;  // 4 to 8
};

// Per tree of the sequence, in order: its interval and its counts, `shapes`
// cells per tree (3 for four groups, 15 for five, numbered as the group
// tallies number them; 3 to 10,395 for 4 to 8 groups counted by subsets,
// numbered as engine/many_groups.hpp numbers them). Six to eight groups are
// always counted by subsets.
struct SequenceCounts {
  std::size_t shapes = 0;
  std::size_t first_tree = 0;  // the sequence's number of the first tree here, for errors
  Vec<double> left, right;
  Vec<std::uint64_t> counts;

  std::size_t tree_count() const { return left.size(); }
};

enum class CountMethod {
  incremental,  // updates the counts as edges leave and enter
  recount,      // counts every tree by a full pass over its nodes
  subsets,      // counts every tree by the pass over subsets of the groups
};

// Counts every tree of the sequence of length `sequence_length`, on
// `threads` threads: with more than one, runs of consecutive trees are
// counted apart, each from a forest seeded where it starts. Throws
// tree_sequence_edge where an edge names a node outside the table or an
// order is not a permutation of the edges, and group_tree_count_overflow
// where a tree's count would pass 2^64 - 1.
SequenceCounts count_sequence(const EdgeColumns& edges, double sequence_length, const SequenceGroups& groups,
                              CountMethod method, unsigned threads, Interrupt& interrupt);

}  // namespace norvane
