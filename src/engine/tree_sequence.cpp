#include "engine/tree_sequence.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "engine/group_counts.hpp"
#include "engine/many_groups.hpp"
#include "engine/tree_pass.hpp"
#include "engine/workers.hpp"
#include "support/error.hpp"

namespace norvane {

// How the trees are counted.
//
// The forest. At a position of the genome the edges that hold there make a
// forest: a node whose edge has left, or that never had one, is a root. The
// roots that hold members of the groups are joined as the children of one
// node above them all, the top (node `n`, past the table's nodes). A choice of
// one member per group is counted under a shape when every way of joining
// those roots into one tree shows that shape, which is when the tree with the
// top as a polytomy shows it: joining the roots resolves only the top, and a
// choice whose shape depends on the joining meets three or more sides at the
// top, where it is unresolved. A fully coalesced tree has one root under the
// top, which then adds nothing (fewer than three sides). A sample that is in
// no edge of the tree is a root of its own and so a side of the top.
//
// Per node. The counts of a tree are the sum over its nodes of what each node
// adds (the per-node forms of the group tallies, whose comment block in
// group_counts.cpp derives them). What node v adds, add(v), depends only on
// its sides: below[c] for each child c, the members that are v itself, and the
// outside, totals - below[v], where below[u] counts the members of each group
// in u's subtree and totals the members of the groups, a constant of the
// sequence. So add(v) is a function of below[v], v's own members and the
// below of v's children, nothing else.
//
// An edge (p, c) that leaves or enters changes below[a] by below[c] for every
// a on the path from p up to its root r, and nowhere else; it changes the
// children of p and of the top (c becomes or stops being a root; r may start
// or stop holding members). So add(v) can change only for v on that path or
// the top. Between two trees, `Incremental` marks a node the first time one
// of these paths reaches it, before anything of it changes, and subtracts its
// add(v) then; after the last edge it adds add(v) back for every marked node,
// from the new tree. A node never marked kept below[v], its own members and
// its children's below, so its add(v) is what it was. Hence after each tree
// the running sum is the sum of add(v) over all nodes of that tree: the full
// recount, which `recount` computes from nothing for comparison.
//
// Exactness. Every step is a sum, difference or product in unsigned integers
// of 64 bits, exact modulo 2^64. The true count of a tree lies between 0 and
// the number of choices (the product of the group sizes), so when that
// product fits in 64 bits the running sum is the count; otherwise the same
// runs in 128 bits, and a tree whose count passes 2^64 - 1 is an error.

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kNone = -1;

struct Quartets {
  static constexpr std::size_t width = 4;
  static constexpr std::size_t shapes = 3;
  template <class T>
  static void add(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals, T* sums) {
    add_quartet_node(sides, count, totals, sums);
  }
};

struct Quintets {
  static constexpr std::size_t width = 5;
  static constexpr std::size_t shapes = 15;
  template <class T>
  static void add(const std::uint64_t* sides, std::size_t count, const std::uint64_t* totals, T* sums) {
    add_quintet_node(sides, count, totals, sums);
  }
};

// The forest at one position: parents, children as doubly linked sibling
// lists, and the members below each node. Node n is the top.
template <class Kind>
class Forest {
 public:
  static constexpr std::size_t W = Kind::width;

  Forest(const SequenceGroups& groups)
      : n_(groups.node_count),
        parent_(n_ + 1, kNone),
        first_(n_ + 1, kNone),
        last_(n_ + 1, kNone),
        previous_(n_ + 1, kNone),
        next_(n_ + 1, kNone),
        below_((n_ + 1) * W, 0),
        own_(n_, kNoGroup) {
    for (std::size_t v = 0; v < n_; ++v) {
      const std::int32_t g = groups.group_of[v];
      if (g == kNoGroup) continue;
      own_[v] = g;
      below_[v * W + static_cast<std::size_t>(g)] = 1;
      totals_[static_cast<std::size_t>(g)] += 1;
      link(top(), static_cast<std::int32_t>(v));
    }
    for (std::size_t g = 0; g < W; ++g) below_[n_ * W + g] = static_cast<std::uint32_t>(totals_[g]);
  }

  std::int32_t top() const { return static_cast<std::int32_t>(n_); }
  std::int32_t group(std::int32_t v) const { return at(v) < n_ ? own_[at(v)] : kNoGroup; }
  const std::array<std::uint64_t, W>& totals() const { return totals_; }
  std::int32_t parent(std::int32_t v) const { return parent_[at(v)]; }
  std::int32_t first_child(std::int32_t v) const { return first_[at(v)]; }
  std::int32_t next_sibling(std::int32_t v) const { return next_[at(v)]; }
  bool holds_members(std::int32_t v) const {
    for (std::size_t g = 0; g < W; ++g)
      if (below_[at(v) * W + g] != 0) return true;
    return false;
  }

  // The nodes from v up to its root, the top left out, in `path`.
  void path_up(std::int32_t v, Vec<std::int32_t>& path) const {
    path.clear();
    for (std::int32_t a = v; a != kNone && a != top(); a = parent_[at(a)]) path.push_back(a);
  }

  // Takes the edge (p, c) out; `path` is p's path up.
  void remove(std::int32_t c, const Vec<std::int32_t>& path) {
    unlink(c);
    move_below(c, path, false);
    const std::int32_t root = path.back();
    if (parent_[at(root)] == top() && !holds_members(root)) unlink(root);
    if (holds_members(c)) link(top(), c);
  }

  // Puts the edge (p, c) in; `path` is p's path up.
  void insert(std::int32_t p, std::int32_t c, const Vec<std::int32_t>& path) {
    if (parent_[at(c)] != kNone) unlink(c);
    link(p, c);
    move_below(c, path, true);
    const std::int32_t root = path.back();
    if (parent_[at(root)] == kNone && holds_members(root)) link(top(), root);
  }

  // Sets below[v] anew for the nodes of `order`, each after its children,
  // the top last: from the members of the groups and the children alone.
  void recount_below(const Vec<std::int32_t>& order) {
    for (std::int32_t v : order) {
      const std::size_t node = at(v);
      std::uint32_t* cells = below_.data() + node * W;
      for (std::size_t g = 0; g < W; ++g) cells[g] = 0;
      if (node < n_ && own_[node] != kNoGroup) cells[static_cast<std::size_t>(own_[node])] = 1;
    }
    auto edges_up = [&](auto&& visit) {
      for (std::int32_t v : order)
        if (parent_[at(v)] != kNone) visit(at(v), at(parent_[at(v)]));
    };
    add_subtree_counts<W>(edges_up, W, below_.data());
  }

  // Adds to `sums` what node v adds to the counts from its sides.
  template <class T>
  void add_node(std::int32_t v, T* sums) {
    const std::size_t node = at(v);
    const std::uint32_t* here = below_.data() + node * W;
    bool any = false;
    for (std::size_t g = 0; g < W; ++g) any |= here[g] != 0;
    if (!any) return;  // every member lies outside: one side
    auto children = [&](auto&& visit) {
      for (std::int32_t c = first_[node]; c != kNone; c = next_[at(c)]) visit(below_.data() + at(c) * W);
    };
    const std::size_t count = collect_node_sides<W>(children, here, totals_.data(), true, W, sides_);
    if (count >= 3) Kind::add(sides_.data(), count, totals_.data(), sums);
  }

 private:
  std::size_t at(std::int32_t v) const { return static_cast<std::size_t>(v); }

  void link(std::int32_t p, std::int32_t c) {
    const std::size_t parent = at(p), child = at(c);
    parent_[child] = p;
    previous_[child] = last_[parent];
    next_[child] = kNone;
    if (last_[parent] == kNone)
      first_[parent] = c;
    else
      next_[at(last_[parent])] = c;
    last_[parent] = c;
  }

  void unlink(std::int32_t c) {
    const std::size_t child = at(c);
    const std::size_t parent = at(parent_[child]);
    if (previous_[child] == kNone)
      first_[parent] = next_[child];
    else
      next_[at(previous_[child])] = next_[child];
    if (next_[child] == kNone)
      last_[parent] = previous_[child];
    else
      previous_[at(next_[child])] = previous_[child];
    parent_[child] = previous_[child] = next_[child] = kNone;
  }

  void move_below(std::int32_t c, const Vec<std::int32_t>& path, bool in) {
    const std::uint32_t* moved = below_.data() + at(c) * W;
    for (std::int32_t a : path)
      for (std::size_t g = 0; g < W; ++g) {
        std::uint32_t& cell = below_[at(a) * W + g];
        cell = in ? cell + moved[g] : cell - moved[g];
      }
  }

  std::size_t n_;
  Vec<std::int32_t> parent_, first_, last_, previous_, next_;
  Vec<std::uint32_t> below_;  // by node, W cells; the top's are the totals
  Vec<std::int32_t> own_;     // the group of each node, kNoGroup if none
  std::array<std::uint64_t, W> totals_{};
  Vec<std::uint64_t> sides_;  // the non-empty sides of one node, W cells each
};

void check_edges(const EdgeColumns& edges, std::size_t node_count) {
  for (std::size_t e = 0; e < edges.count; ++e)
    for (const std::int32_t node : {edges.parent[e], edges.child[e]})
      if (node < 0 || static_cast<std::size_t>(node) >= node_count)
        throw_error(ErrorCode::sequence_edge_node, {e, std::int64_t{node}, node_count});
  Vec<std::uint8_t> seen(edges.count, 0);
  for (const auto& [order, name] :
       {std::pair{edges.insertion, "insertion"}, std::pair{edges.removal, "removal"}}) {
    std::fill(seen.begin(), seen.end(), std::uint8_t{0});
    for (std::size_t k = 0; k < edges.count; ++k) {
      const std::int32_t e = order[k];
      if (e < 0 || static_cast<std::size_t>(e) >= edges.count || seen[static_cast<std::size_t>(e)] != 0)
        throw_error(ErrorCode::sequence_edge_order, {name, edges.count});
      seen[static_cast<std::size_t>(e)] = 1;
    }
  }
}

// Walks the trees in order, as tskit's tree iterator does: at each position
// the edges whose interval ends there leave, then those that start there
// enter. The counter hears of each tree's start (`begin_tree`), of the path
// from each changed edge's parent up to its root before the edge changes
// (`touch`), and of the tree once complete (`end_tree`), which adds its
// interval's counts to `out`.
template <class Kind, class Counter, class Poll>
void walk_trees(const EdgeColumns& edges, double length, Forest<Kind>& forest, Counter& counter,
                SequenceCounts& out, Poll& poll, double start, double stop) {
  Vec<std::int32_t> path;
  std::size_t j = 0, k = 0;
  if (start > 0) {
    // The edges that hold at `start` enter uncounted, and the counter takes
    // the forest as it stands.
    for (; j < edges.count && edges.left[edges.insertion[j]] <= start; ++j) {
      const auto e = static_cast<std::size_t>(edges.insertion[j]);
      if (!(edges.right[e] > start)) continue;
      forest.path_up(edges.parent[e], path);
      forest.insert(edges.parent[e], edges.child[e], path);
    }
    while (k < edges.count && edges.right[edges.removal[k]] <= start) ++k;
    counter.seed(forest);
  }
  double left = start;
  while ((j < edges.count || left < length) && left < stop) {
    poll();
    counter.begin_tree(forest);
    while (k < edges.count && edges.right[edges.removal[k]] == left) {
      const auto e = static_cast<std::size_t>(edges.removal[k++]);
      forest.path_up(edges.parent[e], path);
      counter.touch(forest, path);
      forest.remove(edges.child[e], path);
    }
    while (j < edges.count && edges.left[edges.insertion[j]] == left) {
      const auto e = static_cast<std::size_t>(edges.insertion[j++]);
      forest.path_up(edges.parent[e], path);
      counter.touch(forest, path);
      forest.insert(edges.parent[e], edges.child[e], path);
    }
    double right = length;
    if (j < edges.count) right = std::min(right, edges.left[edges.insertion[j]]);
    if (k < edges.count) right = std::min(right, edges.right[edges.removal[k]]);
    out.left.push_back(left);
    out.right.push_back(right);
    counter.end_tree(forest, out);
    if (!(right > left)) break;  // a table that does not move on
    left = right;
  }
}

// Where the trees change: 0, every edge end inside the sequence, and its
// length, sorted once each.
Vec<double> breakpoints(const EdgeColumns& edges, double length) {
  Vec<double> out{0.0, length};
  for (std::size_t e = 0; e < edges.count; ++e)
    for (double at : {edges.left[e], edges.right[e]})
      if (at > 0 && at < length) out.push_back(at);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Runs of consecutive trees for the threads, each counted from a forest of
// its own: one run on one thread, else several per thread. Each run starts
// at a breakpoint, its forest seeded with the edges that hold there.
template <class Kind, class MakeCounter>
SequenceCounts walk_in_runs(const EdgeColumns& edges, double length, const SequenceGroups& groups,
                            std::size_t shapes, unsigned threads, Interrupt& interrupt,
                            MakeCounter make_counter) {
  Vec<double> bounds{0.0, length};
  Vec<std::size_t> firsts{0};
  if (threads > 1) {
    const Vec<double> at = breakpoints(edges, length);
    const std::size_t trees = at.size() - 1;
    const std::size_t runs = std::max<std::size_t>(1, std::min<std::size_t>(trees, 4 * std::size_t{threads}));
    bounds.clear();
    firsts.clear();
    for (std::size_t r = 0; r <= runs; ++r) {
      bounds.push_back(at[r * trees / runs]);
      firsts.push_back(r * trees / runs);
    }
  }
  const std::size_t runs = bounds.size() - 1;
  Vec<SequenceCounts> parts(runs);
  run_on_threads(runs, threads, interrupt, [&](std::size_t r, Checkpoint& checkpoint) {
    Forest<Kind> forest(groups);
    auto counter = make_counter();
    parts[r].shapes = shapes;
    parts[r].first_tree = firsts[r];
    walk_trees(edges, length, forest, counter, parts[r], checkpoint, bounds[r], bounds[r + 1]);
  });
  if (runs == 1) return std::move(parts[0]);
  // Joined in order, each run let go of once copied: the counts of a
  // sequence of 10^6 trees are as large as its file.
  SequenceCounts out;
  out.shapes = shapes;
  std::size_t trees = 0;
  for (const SequenceCounts& part : parts) trees += part.tree_count();
  out.left.reserve(trees);
  out.right.reserve(trees);
  out.counts.reserve(trees * shapes);
  for (SequenceCounts& part : parts) {
    out.left.insert(out.left.end(), part.left.begin(), part.left.end());
    out.right.insert(out.right.end(), part.right.begin(), part.right.end());
    out.counts.insert(out.counts.end(), part.counts.begin(), part.counts.end());
    part = SequenceCounts{};
  }
  return out;
}

template <class T>
void store(const T* sums, std::size_t shapes, std::size_t tree, SequenceCounts& out) {
  for (std::size_t s = 0; s < shapes; ++s) {
    if (sums[s] > kMax64) throw_error(ErrorCode::group_tree_count_overflow, {tree});
    out.counts.push_back(static_cast<std::uint64_t>(sums[s]));
  }
}

// The running sums, kept by subtracting what a node adds when its path is
// first reached and adding it back once the tree is complete.
template <class Kind, class T>
class Incremental {
 public:
  explicit Incremental(std::size_t nodes) : marked_(nodes + 1, 0) {}

  // A forest seeded with edges: the sums of all its nodes.
  void seed(Forest<Kind>& forest) {
    sums_ = {};
    order_.clear();
    order_.push_back(forest.top());
    for (std::size_t k = 0; k < order_.size(); ++k) {
      forest.template add_node<T>(order_[k], sums_.data());
      for (std::int32_t c = forest.first_child(order_[k]); c != kNone; c = forest.next_sibling(c))
        if (forest.holds_members(c)) order_.push_back(c);
    }
    started_ = true;
  }

  void begin_tree(Forest<Kind>& forest) {
    // Before the first tree the sums hold what the top adds, the one node
    // of a forest of lone samples that can add anything.
    if (!started_) {
      started_ = true;
      return;
    }
    forest.template add_node<T>(forest.top(), minus_.data());
    for (std::size_t s = 0; s < Kind::shapes; ++s) sums_[s] -= minus_[s];
    minus_ = {};
  }
  void touch(Forest<Kind>& forest, const Vec<std::int32_t>& path) {
    for (std::int32_t a : path) {
      std::uint8_t& mark = marked_[static_cast<std::size_t>(a)];
      if (mark != 0) continue;
      mark = 1;
      touched_.push_back(a);
      forest.template add_node<T>(a, minus_.data());
    }
    for (std::size_t s = 0; s < Kind::shapes; ++s) sums_[s] -= minus_[s];
    minus_ = {};
  }
  void end_tree(Forest<Kind>& forest, SequenceCounts& out) {
    std::array<T, Kind::shapes> plus{};
    for (std::int32_t a : touched_) {
      forest.template add_node<T>(a, plus.data());
      marked_[static_cast<std::size_t>(a)] = 0;
    }
    touched_.clear();
    forest.template add_node<T>(forest.top(), plus.data());
    for (std::size_t s = 0; s < Kind::shapes; ++s) sums_[s] += plus[s];
    store(sums_.data(), Kind::shapes, out.first_tree + out.tree_count() - 1, out);
  }

 private:
  std::array<T, Kind::shapes> sums_{}, minus_{};
  bool started_ = false;
  Vec<std::uint8_t> marked_;
  Vec<std::int32_t> touched_, order_;
};

// The nodes of `forest` from its top down, walking into the children that
// `keep` accepts, then reversed: children before parents, as a recount adds
// them up. `order` is reused from tree to tree.
template <class Kind, class Keep>
void children_first(const Forest<Kind>& forest, Vec<std::int32_t>& order, Keep keep) {
  order.clear();
  order.push_back(forest.top());
  for (std::size_t k = 0; k < order.size(); ++k)
    for (std::int32_t c = forest.first_child(order[k]); c != kNone; c = forest.next_sibling(c))
      if (keep(c)) order.push_back(c);
  std::reverse(order.begin(), order.end());
}

// Each tree counted from nothing: the nodes are found by a walk down from
// the top, their members below counted again from their children, each
// after its children, and every node adds what it adds.
template <class Kind, class T>
class Recount {
 public:
  explicit Recount(std::size_t) {}

  void seed(Forest<Kind>&) {}
  void begin_tree(Forest<Kind>&) {}
  void touch(Forest<Kind>&, const Vec<std::int32_t>&) {}
  void end_tree(Forest<Kind>& forest, SequenceCounts& out) {
    children_first(forest, order_, [](std::int32_t) { return true; });
    forest.recount_below(order_);
    std::array<T, Kind::shapes> sums{};
    for (std::int32_t v : order_) forest.template add_node<T>(v, sums.data());
    store(sums.data(), Kind::shapes, out.first_tree + out.tree_count() - 1, out);
  }

 private:
  Vec<std::int32_t> order_;  // the tree's nodes, children before parents
};

// Any number of groups, 4 to 8: the nodes are found by a walk down from the
// top, and each tree is counted by the pass over subsets of the groups.
template <std::size_t K>
struct Subsets {
  static constexpr std::size_t width = K;
};

template <class Kind>
class SubsetRecount {
 public:
  explicit SubsetRecount(std::size_t nodes) : counter_(Kind::width), local_(nodes + 1, -1) {}

  std::size_t shapes() const { return counter_.shapes(); }
  void seed(Forest<Kind>&) {}
  void begin_tree(Forest<Kind>&) {}
  void touch(Forest<Kind>&, const Vec<std::int32_t>&) {}
  void end_tree(Forest<Kind>& forest, SequenceCounts& out) {
    children_first(forest, order_, [&](std::int32_t c) { return forest.holds_members(c); });
    parent_.clear();
    group_.clear();
    for (std::size_t k = 0; k < order_.size(); ++k)
      local_[static_cast<std::size_t>(order_[k])] = static_cast<std::int32_t>(k);
    for (std::int32_t v : order_) {
      const std::int32_t p = v == forest.top() ? kNone : forest.parent(v);
      parent_.push_back(p == kNone ? -1 : local_[static_cast<std::size_t>(p)]);
      group_.push_back(forest.group(v));
    }
    const std::size_t at = out.counts.size();
    out.counts.resize(at + shapes(), 0);
    if (!counter_.count({parent_.data(), group_.data(), order_.size()}, out.counts.data() + at))
      throw_error(ErrorCode::group_tree_count_overflow, {out.first_tree + out.tree_count() - 1});
  }

 private:
  SubsetCounter counter_;
  Vec<std::int32_t> local_, order_, parent_, group_;
};

template <std::size_t K>
SequenceCounts count_subsets(const EdgeColumns& edges, double length, const SequenceGroups& groups,
                             unsigned threads, Interrupt& interrupt) {
  return walk_in_runs<Subsets<K>>(edges, length, groups, unrooted_shape_count(K), threads, interrupt,
                                  [&] { return SubsetRecount<Subsets<K>>(groups.node_count); });
}

template <class Kind, class T>
SequenceCounts count_as(const EdgeColumns& edges, double length, const SequenceGroups& groups,
                        CountMethod method, unsigned threads, Interrupt& interrupt) {
  if (method == CountMethod::incremental)
    return walk_in_runs<Kind>(edges, length, groups, Kind::shapes, threads, interrupt,
                              [&] { return Incremental<Kind, T>(groups.node_count); });
  return walk_in_runs<Kind>(edges, length, groups, Kind::shapes, threads, interrupt,
                            [&] { return Recount<Kind, T>(groups.node_count); });
}

template <class Kind>
SequenceCounts count_kind(const EdgeColumns& edges, double length, const SequenceGroups& groups,
                          CountMethod method, unsigned threads, Interrupt& interrupt) {
  std::array<std::uint64_t, Kind::width> sizes{};
  for (std::size_t v = 0; v < groups.node_count; ++v)
    if (groups.group_of[v] != kNoGroup) sizes[static_cast<std::size_t>(groups.group_of[v])] += 1;
  Wide choices = 1;
  bool wide = false;  // past 2^128: no exact count
  for (std::uint64_t size : sizes) wide |= __builtin_mul_overflow(choices, Wide{size}, &choices);
  if (wide) throw_error(ErrorCode::group_tree_count_overflow, {std::size_t{0}});
  if (choices <= kMax64)
    return count_as<Kind, std::uint64_t>(edges, length, groups, method, threads, interrupt);
  return count_as<Kind, Wide>(edges, length, groups, method, threads, interrupt);
}

}  // namespace

SequenceCounts count_sequence(const EdgeColumns& edges, double sequence_length, const SequenceGroups& groups,
                              CountMethod method, unsigned threads, Interrupt& interrupt) {
  check_edges(edges, groups.node_count);
  const double length = sequence_length;
  if (method == CountMethod::subsets || groups.groups > 5) {
    switch (groups.groups) {
      case 4:
        return count_subsets<4>(edges, length, groups, threads, interrupt);
      case 5:
        return count_subsets<5>(edges, length, groups, threads, interrupt);
      case 6:
        return count_subsets<6>(edges, length, groups, threads, interrupt);
      case 7:
        return count_subsets<7>(edges, length, groups, threads, interrupt);
      case 8:
        return count_subsets<8>(edges, length, groups, threads, interrupt);
      default:
        break;
    }
  }
  if (groups.groups == 4) return count_kind<Quartets>(edges, length, groups, method, threads, interrupt);
  if (groups.groups == 5) return count_kind<Quintets>(edges, length, groups, method, threads, interrupt);
  throw_error(ErrorCode::sequence_group_count, {groups.groups});
}

}  // namespace norvane
