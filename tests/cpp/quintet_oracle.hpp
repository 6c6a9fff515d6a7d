// A slow, independent reference for quintet classification, and a generator of
// random Newick trees to feed it. The reference never touches an LcaIndex: it
// restricts the parsed tree to the five inputs by walking the parent array and
// reads the unrooted shape off the splits of the restricted tree.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "treelib/tree.hpp"

namespace quintet_oracle {

struct Verdict {
  bool present = false;  // every input's taxon sits on a node that the tally can see
  bool counted = false;  // the restriction is fully resolved
  int topology = -1;     // shape index when counted
};

inline bool operator==(const Verdict& a, const Verdict& b) {
  return a.present == b.present && a.counted == b.counted && (!a.counted || a.topology == b.topology);
}

inline std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  if (!v.present) return out << "absent";
  if (!v.counted) return out << "not counted";
  return out << "topology " << v.topology;
}

// Shape index of the resolved quintet with cherries `cherry_a`, `cherry_b` and
// the remaining input in the middle. Masks here use bit k for input k.
//
// Numbering: shapes with input 0 in a cherry come first, in blocks of three by
// the partner of input 0, and within a block by the middle input; the three
// shapes with input 0 in the middle follow, ordered by the partner of input 1.
inline int shape_index(unsigned cherry_a, unsigned cherry_b) {
  const unsigned all = 31;
  const unsigned middle = all & ~(cherry_a | cherry_b);
  const int middle_input = std::countr_zero(middle);
  for (unsigned cherry : {cherry_a, cherry_b}) {
    if (cherry & 1u) {
      const int partner = std::countr_zero(cherry & ~1u);
      int rank = 0;
      for (int other = 1; other < middle_input; ++other)
        if (other != partner) ++rank;
      return 3 * (partner - 1) + rank;
    }
  }
  const unsigned with_one = (cherry_a & 2u) ? cherry_a : cherry_b;
  const int partner_of_one = std::countr_zero(with_one & ~2u);
  return 12 + (partner_of_one - 2);
}

// The verdict for the inputs whose TaxonIds are `taxa` (in input order) on `tree`.
//
// A taxon that labels several leaves is read from the one created last, which
// for well-formed text is the one met last in preorder. Inputs that name the
// same taxon are copies of one leaf: they hang as twin leaves from that leaf's
// place, so two of them form a cherry and three or more a multifurcation.
inline Verdict classify(const norvane::Tree& tree, const std::array<std::int64_t, 5>& taxa) {
  Verdict verdict;
  const std::size_t n = tree.node_count();
  // A lone node is both root and leaf: the tour writes it at position 0, the
  // mark for an absent taxon.
  if (n < 2) return verdict;

  std::array<std::size_t, 5> leaf{};
  for (std::size_t k = 0; k < 5; ++k) {
    std::optional<std::size_t> found;
    for (std::size_t v = 0; v < n; ++v)
      if (tree.taxa[v] >= 0 && tree.taxa[v] == taxa[k]) found = v;
    if (!found) return verdict;
    leaf[k] = *found;
  }
  verdict.present = true;

  // Inputs below each node, children before parents (well-formed text numbers
  // every parent before its children).
  std::vector<unsigned> below(n, 0);
  for (std::size_t k = 0; k < 5; ++k) below[leaf[k]] |= 1u << k;
  for (std::size_t v = n - 1; v >= 1; --v) {
    const auto parent = static_cast<std::size_t>(tree.parents[v]);
    if (parent >= v) {
      ADD_FAILURE() << "oracle needs parents numbered before children; node " << v;
      return verdict;
    }
    below[parent] |= below[v];
  }

  // Every edge v-parent(v) splits the inputs into below[v] and the rest; the
  // root's own position plays no part. Keep the distinct splits with at least
  // two inputs on each side, each written as its side without input 0.
  std::vector<unsigned> splits;
  for (std::size_t v = 1; v < n; ++v) {
    const int size = std::popcount(below[v]);
    if (size < 2 || size > 3) continue;
    const unsigned side = (below[v] & 1u) ? (31u & ~below[v]) : below[v];
    bool seen = false;
    for (unsigned s : splits) seen |= s == side;
    if (!seen) splits.push_back(side);
  }
  if (splits.size() > 2) {
    ADD_FAILURE() << "a five-leaf tree cannot have " << splits.size() << " inner splits";
    return verdict;
  }
  // A fully resolved unrooted tree on five leaves has exactly two inner edges.
  if (splits.size() != 2) return verdict;

  auto cherry_of = [](unsigned side) { return std::popcount(side) == 2 ? side : (31u & ~side); };
  const unsigned a = cherry_of(splits[0]);
  const unsigned b = cherry_of(splits[1]);
  if ((a & b) != 0) {
    ADD_FAILURE() << "the cherries of compatible splits are disjoint";
    return verdict;
  }
  verdict.counted = true;
  verdict.topology = shape_index(a, b);
  return verdict;
}

// Small deterministic generator; the same seed gives the same trees everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

struct TreeShape {
  unsigned polytomy_percent = 0;    // chance that a node gets three or more children
  unsigned unary_percent = 0;       // chance that a subtree is wrapped in a one-child node
  unsigned decoration_percent = 0;  // chance of a branch length, support value or comment
};

// Newick text of a random tree whose leaves are `labels`, in random order and
// grouping, with random decorations that the parser must skip.
inline std::string random_newick(Random& random, std::vector<std::string> labels, const TreeShape& shape) {
  for (std::size_t i = labels.size(); i > 1; --i) std::swap(labels[i - 1], labels[random.below(i)]);

  auto decorate = [&](std::string& out, bool inner) {
    if (inner && random.chance(shape.decoration_percent)) out += std::to_string(random.below(101));
    if (random.chance(shape.decoration_percent))
      out.append(":").append(std::to_string(random.below(1000))).append("e-3");
    if (random.chance(shape.decoration_percent / 4))
      out.append("[&note=").append(std::to_string(random.below(9))).append("]");
  };

  // Builds the subtree over labels[lo, hi).
  auto build = [&](auto& self, std::size_t lo, std::size_t hi, std::string& out) -> void {
    const bool unary = random.chance(shape.unary_percent);
    if (unary) out += '(';
    if (hi - lo == 1) {
      out += labels[lo];
      decorate(out, false);
    } else {
      std::size_t parts = 2;
      if (hi - lo > 2 && random.chance(shape.polytomy_percent))
        parts = random.between(3, std::min<std::size_t>(hi - lo, 6));
      // Random cut points splitting [lo, hi) into `parts` non-empty runs.
      std::vector<std::size_t> cuts{lo, hi};
      while (cuts.size() < parts + 1) {
        std::size_t cut = random.between(lo + 1, hi - 1);
        bool seen = false;
        for (std::size_t c : cuts) seen |= c == cut;
        if (!seen) cuts.push_back(cut);
      }
      std::sort(cuts.begin(), cuts.end());
      out += '(';
      for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
        if (p > 0) out += ',';
        self(self, cuts[p], cuts[p + 1], out);
      }
      out += ')';
      decorate(out, true);
    }
    if (unary) out += ')';
  };

  std::string out;
  build(build, 0, labels.size(), out);
  out += ';';
  return out;
}

}  // namespace quintet_oracle
