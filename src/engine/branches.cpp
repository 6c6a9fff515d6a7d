#include "engine/branches.hpp"

#include <algorithm>
#include <mutex>

#include "engine/tree_pass.hpp"
#include "engine/tree_walk.hpp"
#include "engine/workers.hpp"

namespace norvane {

namespace {

// The children of a species node: in preorder the first is the next node and
// each further one starts where its elder sibling's subtree ends.
template <class Visit>
void for_each_child(const SpeciesTree& species, std::int32_t node, Visit&& visit) {
  const std::int32_t end = species.subtree_ends[static_cast<std::size_t>(node)];
  for (std::int32_t child = node + 1; child < end;
       child = species.subtree_ends[static_cast<std::size_t>(child)])
    visit(child);
}

std::int32_t child_count(const SpeciesTree& species, std::int32_t node) {
  std::int32_t count = 0;
  for_each_child(species, node, [&](std::int32_t) { ++count; });
  return count;
}

// A random-looking 64-bit key per taxon (splitmix64): a clade's key is the
// exclusive or of its taxa's, so two sets of taxa share a key only by chance.
std::uint64_t taxon_key(std::uint64_t taxon) {
  std::uint64_t z = taxon + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One bipartition of the present taxa, whichever side `side` is.
std::uint64_t split_key(std::uint64_t side, std::uint64_t all) { return std::min(side, side ^ all); }

// Sums of one chunk of trees.
struct ConcordanceSums {
  Vec<std::uint64_t> concordance, decisive;
  Wide total = 0;
};

// Resolved quartets of the gene tree among the counted taxa: each is met at
// its two inner nodes, as two taxa on different sides with the other two
// together on a third. In 128 bits, exact for any tree.
Wide resolved_quartets(const Tree& gene, const Vec<std::int64_t>& present) {
  Wide twice = 0;
  const Wide all = static_cast<Wide>(present[0]);
  Vec<Wide> sides;
  for (std::size_t node = 0; node < gene.node_count(); ++node) {
    if (gene.num_children[node] == 0) continue;
    const std::size_t count = collect_sides(gene, node, 1, present.data(), sides);
    if (count < 3) continue;
    Wide squares = 0;
    for (Wide n : sides) squares += n * n;
    for (Wide n : sides) {
      const Wide rest = all - n;
      twice += n * (n - 1) / 2 * ((rest * rest - (squares - n * n)) / 2);
    }
  }
  return twice / 2;
}

// The concordance counts of one gene tree, added to `sums`.
void concordance_of_tree(const Tree& gene, double weight, const SpeciesTree& species, double* sums_of_weights,
                         const Vec<Branch>& branches, const Vec<std::int32_t>& leaf_of_taxon, bool quartets,
                         ConcordanceSums& sums) {
  const std::size_t nodes = gene.node_count();
  Vec<std::uint64_t> keys(nodes, 0);
  Vec<std::int64_t> present(nodes, 0);
  Vec<std::uint64_t> leaf_keys(species.leaf_names.size(), 0);
  Vec<std::int64_t> leaf_present(species.leaf_names.size(), 0);
  for (std::size_t node = 0; node < nodes; ++node) {
    const std::int32_t taxon = counted_taxon(gene, node);
    if (taxon < 0) continue;
    const std::int32_t leaf = leaf_of_taxon[static_cast<std::size_t>(taxon)];
    if (leaf < 0) continue;
    keys[node] = taxon_key(static_cast<std::uint64_t>(taxon));
    present[node] = 1;
    leaf_keys[static_cast<std::size_t>(leaf)] ^= keys[node];
    leaf_present[static_cast<std::size_t>(leaf)] += 1;
  }
  for (std::size_t node = nodes; node-- > 1;)
    keys[static_cast<std::size_t>(gene.parents[node])] ^= keys[node];
  add_counts_up(gene, 1, present.data());
  const std::uint64_t all_key = keys[0];
  const std::int64_t all = present[0];
  Vec<std::uint64_t> splits;
  for (std::size_t node = 1; node < nodes; ++node)
    if (present[node] >= 2 && all - present[node] >= 2) splits.push_back(split_key(keys[node], all_key));
  std::sort(splits.begin(), splits.end());
  auto holds = [&](std::uint64_t side) {
    return std::binary_search(splits.begin(), splits.end(), split_key(side, all_key));
  };
  if (quartets && all >= 4) {
    const Wide resolved = resolved_quartets(gene, present);
    sums.total += resolved;
    sums_of_weights[0] += weight * static_cast<double>(resolved);
  }

  const std::size_t species_nodes = species.node_count();
  Vec<std::uint64_t> clade_keys(species_nodes, 0);
  Vec<std::int64_t> clade_present(species_nodes, 0);
  for (std::size_t node = 0; node < species_nodes; ++node) {
    const std::int32_t leaf = species.leaves[node];
    if (leaf == NO_TAXON) continue;
    clade_keys[node] = leaf_keys[static_cast<std::size_t>(leaf)];
    clade_present[node] = leaf_present[static_cast<std::size_t>(leaf)];
  }
  for (std::size_t node = species_nodes; node-- > 1;) {
    const auto parent = static_cast<std::size_t>(species.parents[node]);
    clade_keys[parent] ^= clade_keys[node];
    clade_present[parent] += clade_present[node];
  }

  Vec<std::uint64_t> clade_key;
  for (std::size_t b = 0; b < branches.size(); ++b) {
    const Branch& branch = branches[b];
    const auto node = static_cast<std::size_t>(branch.node);
    const std::int32_t parent = species.parents[node];
    clade_key.clear();
    bool decisive = true;
    auto add = [&](std::uint64_t key, std::int64_t count) {
      clade_key.push_back(key);
      decisive = decisive && count > 0;
    };
    for_each_child(species, branch.node, [&](std::int32_t child) {
      add(clade_keys[static_cast<std::size_t>(child)], clade_present[static_cast<std::size_t>(child)]);
    });
    for_each_child(species, parent, [&](std::int32_t child) {
      if (child != branch.node)
        add(clade_keys[static_cast<std::size_t>(child)], clade_present[static_cast<std::size_t>(child)]);
    });
    if (species.parents[static_cast<std::size_t>(parent)] != NO_NODE)
      add(all_key ^ clade_keys[static_cast<std::size_t>(parent)],
          all - clade_present[static_cast<std::size_t>(parent)]);
    if (!decisive) continue;
    std::size_t found = 3;  // paraphyly
    if (holds(clade_keys[node])) {
      found = 0;
    } else if (branch.resolved()) {
      if (holds(clade_key[1] ^ clade_key[2])) {
        found = 1;
      } else if (holds(clade_key[1] ^ clade_key[3])) {
        found = 2;
      }
    }
    sums.decisive[b] += 1;
    sums_of_weights[1 + b] += weight;
    sums.concordance[b * 4 + found] += 1;
    sums_of_weights[1 + branches.size() + b * 4 + found] += weight;
  }
}

// The quartet counts of one branch over the selected trees, and the score of
// the species node at its child end (and of the root, when `with_root`).
// With `fractions`, each tree's counts divided by its choices of one taxon
// per clade, times its weight.
struct BranchQuartets {
  Wide quartets[3] = {0, 0, 0};
  double quartet_sums[3] = {0, 0, 0};
  double fractions[3] = {0, 0, 0};
  Wide score = 0;
  double score_sum = 0;
};

// Gene quartets x y | z z' with x and y in different species directions `of`
// (clade to direction), z and z' together in a third, met at one gene node
// whose directions hold `counts` (directions × clades) per direction `dirs`.
template <class T>
T node_score(const T* counts, std::size_t dirs, std::size_t clades, const std::int32_t* of,
             std::size_t species_dirs, T* scratch) {
  // merged[a][i]: taxa in gene direction a and species direction i.
  T* merged = scratch;
  std::fill(merged, merged + dirs * species_dirs, 0);
  for (std::size_t a = 0; a < dirs; ++a)
    for (std::size_t c = 0; c < clades; ++c)
      merged[a * species_dirs + static_cast<std::size_t>(of[c])] += counts[a * clades + c];
  T* totals = merged + dirs * species_dirs;
  T* across = totals + species_dirs;  // X_l
  std::fill(totals, totals + 2 * species_dirs, 0);
  T all = 0, within = 0;  // within: 2 W
  T* sums = across + species_dirs;
  T* squares = sums + dirs;
  for (std::size_t a = 0; a < dirs; ++a) {
    T s = 0, q = 0;
    for (std::size_t i = 0; i < species_dirs; ++i) {
      const T m = merged[a * species_dirs + i];
      s += m;
      q += m * m;
      totals[i] += m;
    }
    sums[a] = s;
    squares[a] = q;
    all += s;
    within += s * s - q;
  }
  for (std::size_t a = 0; a < dirs; ++a)
    for (std::size_t i = 0; i < species_dirs; ++i) {
      const T m = merged[a * species_dirs + i];
      across[i] += sums[a] * m - m * m;
    }
  T score = 0;
  for (std::size_t e = 0; e < dirs; ++e) {
    const T* own = merged + e * species_dirs;
    const T outside = all - sums[e];
    T outside_squares = 0;
    for (std::size_t i = 0; i < species_dirs; ++i) {
      const T t = totals[i] - own[i];
      outside_squares += t * t;
    }
    const T within_e = within - (sums[e] * sums[e] - squares[e]);
    for (std::size_t l = 0; l < species_dirs; ++l) {
      if (own[l] < 2) continue;
      const T t = totals[l] - own[l];
      const T rest = outside - t;
      // Pairs outside e in different species directions, neither in l...
      const T apart = (rest * rest - (outside_squares - t * t)) / 2;
      // ...less those within one gene direction.
      const T together = within_e / 2 - (across[l] - (sums[e] * own[l] - own[l] * own[l]));
      score += own[l] * (own[l] - 1) / 2 * (apart - together);
    }
  }
  return score;
}

// The clade (0, 1, ... as in Branch) of each taxon around `branch`, -1 for a
// taxon of no species leaf, into `label`. Each clade below the parent is a
// preorder range of the species tree, so a taxon's clade is the range that
// holds its leaf's node (`leaf_node`), found by bisection: time in the taxa,
// never the leaves.
void label_taxa(const SpeciesTree& species, const Branch& branch, const Vec<std::int32_t>& leaf_node,
                const Vec<std::int32_t>& leaf_of_taxon, Vec<std::int32_t>& label) {
  struct Range {
    std::int32_t begin, end, clade;
  };
  Vec<Range> ranges;
  const std::int32_t parent = species.parents[static_cast<std::size_t>(branch.node)];
  std::int32_t clade = 0;
  auto add = [&](std::int32_t top) {
    ranges.push_back(Range{top, species.subtree_ends[static_cast<std::size_t>(top)], clade++});
  };
  for_each_child(species, branch.node, add);
  for_each_child(species, parent, [&](std::int32_t child) {
    if (child != branch.node) add(child);
  });
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  const std::int32_t above = branch.lower_clades + branch.upper_clades - 1;
  label.assign(leaf_of_taxon.size(), -1);
  for (std::size_t taxon = 0; taxon < leaf_of_taxon.size(); ++taxon) {
    if (leaf_of_taxon[taxon] < 0) continue;
    const std::int32_t node = leaf_node[static_cast<std::size_t>(leaf_of_taxon[taxon])];
    auto after = std::upper_bound(ranges.begin(), ranges.end(), node,
                                  [](std::int32_t n, const Range& r) { return n < r.begin; });
    label[taxon] = after != ranges.begin() && node < (after - 1)->end ? (after - 1)->clade : above;
  }
}

// The species directions of a branch's two ends (see quartets_of_branch).
struct SpeciesEnds {
  const Vec<std::int32_t>& child_end;
  const Vec<std::int32_t>& root_end;
};

template <class T>
struct Buffers {
  Vec<T> dirs, scratch;
};

// The quartet counts of one gene around `branch` and its share of the score,
// in the arithmetic T, added to `found` and `score`.
template <class T>
void node_sums(const Tree& gene, const Vec<std::int64_t>& counts, const Vec<std::uint64_t>& mask,
               const Branch& branch, const SpeciesEnds& ends, bool with_root, Buffers<T>& buffers,
               Wide* found_out, Wide& score_out) {
  const auto clades = static_cast<std::size_t>(branch.lower_clades + branch.upper_clades);
  const std::size_t nodes = gene.node_count();
  const std::int64_t* totals = counts.data();
  T found[3] = {0, 0, 0};
  T node_score_sum = 0;
  for (std::size_t node = 0; node < nodes; ++node) {
    if (gene.num_children[node] == 0 || (mask[node] & (mask[node] - 1)) == 0) continue;
    // The node's directions: its non-empty sides.
    const std::size_t dir_count = collect_sides(gene, node, clades, counts.data(), buffers.dirs);
    if (dir_count < 3) continue;
    if (branch.resolved()) {
      // (i, j | l, m): i and j apart, l and m together in a third direction.
      static constexpr int kArrangements[3][4] = {{0, 1, 2, 3}, {1, 2, 0, 3}, {1, 3, 0, 2}};
      for (std::size_t k = 0; k < 3; ++k) {
        const auto [i, j, l, m] = kArrangements[k];
        found[k] += quartets_at_node<T, 4>(buffers.dirs.data(), dir_count, l, m, i, j,
                                           static_cast<T>(totals[i]), static_cast<T>(totals[j]));
      }
    }
    buffers.scratch.resize(dir_count * (2 * clades + 2) + 4 * clades + 8);
    node_score_sum += node_score(buffers.dirs.data(), dir_count, clades, ends.child_end.data(),
                                 static_cast<std::size_t>(branch.lower_clades) + 1, buffers.scratch.data());
    if (with_root)
      node_score_sum += node_score(buffers.dirs.data(), dir_count, clades, ends.root_end.data(),
                                   static_cast<std::size_t>(branch.upper_clades) + 1, buffers.scratch.data());
  }
  for (std::size_t k = 0; k < 3; ++k) found_out[k] += found[k];
  score_out += node_score_sum;
}

BranchQuartets quartets_of_branch(const TreeSet& tree_set, const SpeciesTree& species, const Branch& branch,
                                  const Vec<std::int32_t>& leaf_node, const Vec<std::int32_t>& leaf_of_taxon,
                                  bool with_root, TreeSelection trees, Checkpoint& checkpoint) {
  BranchQuartets out;
  const auto clades = static_cast<std::size_t>(branch.lower_clades + branch.upper_clades);
  Vec<std::int32_t> label;
  label_taxa(species, branch, leaf_node, leaf_of_taxon, label);
  // Species directions at the child end: each lower clade, then the upper
  // ones merged; at the root (the parent end): each upper clade, then the
  // lower ones merged.
  Vec<std::int32_t> child_end(clades), root_end(clades);
  for (std::size_t c = 0; c < clades; ++c) {
    const auto lower = static_cast<std::size_t>(branch.lower_clades);
    child_end[c] = static_cast<std::int32_t>(c < lower ? c : lower);
    root_end[c] =
        static_cast<std::int32_t>(c < lower ? branch.upper_clades : static_cast<std::int32_t>(c - lower));
  }
  const bool masks = clades <= 64;
  const SpeciesEnds ends{child_end, root_end};
  Vec<std::int64_t> counts;
  Buffers<std::uint64_t> narrow;
  Buffers<Wide> wide;
  Vec<std::uint64_t> mask;
  for (std::size_t entry = 0; entry < trees.count; ++entry) {
    if ((entry & 63) == 63) checkpoint();
    const TreeAt at = tree_at(trees, entry);
    const Tree& gene = tree_set.topology(at.tree).tree();
    const std::size_t nodes = gene.node_count();
    counts.assign(nodes * clades, 0);
    mask.assign(nodes, 0);
    for (std::size_t node = 0; node < nodes; ++node) {
      const std::int32_t taxon = counted_taxon(gene, node);
      if (taxon < 0) continue;
      const std::int32_t c = label[static_cast<std::size_t>(taxon)];
      if (c < 0) continue;
      counts[node * clades + static_cast<std::size_t>(c)] = 1;
      mask[node] = masks ? std::uint64_t{1} << c : ~std::uint64_t{0};
    }
    add_counts_up(gene, clades, counts.data());
    for (std::size_t node = nodes; node-- > 1;)
      mask[static_cast<std::size_t>(gene.parents[node])] |= mask[node];
    const std::int64_t* totals = counts.data();
    std::int64_t present = 0;
    for (std::size_t c = 0; c < clades; ++c) present += totals[c];
    Wide found[3] = {0, 0, 0};
    Wide score = 0;
    if (static_cast<std::uint64_t>(present) <= kNarrowTaxa) {
      node_sums<std::uint64_t>(gene, counts, mask, branch, ends, with_root, narrow, found, score);
    } else {
      node_sums<Wide>(gene, counts, mask, branch, ends, with_root, wide, found, score);
    }
    // ASTRAL's per-gene normalisation: the gene's share of each arrangement
    // among its choices of one taxon from each of the four clades.
    Wide choices = 1;
    for (std::size_t c = 0; c < clades; ++c) choices *= static_cast<Wide>(totals[c]);
    for (std::size_t k = 0; k < 3; ++k) {
      out.quartets[k] += found[k];
      out.quartet_sums[k] += at.weight * static_cast<double>(found[k]);
      if (branch.resolved() && choices != 0)
        out.fractions[k] += at.weight * (static_cast<double>(found[k]) / static_cast<double>(choices));
    }
    out.score += score;
    out.score_sum += at.weight * static_cast<double>(score);
  }
  return out;
}

}  // namespace

Vec<Branch> inner_branches(const SpeciesTree& species) {
  Vec<Branch> branches;
  for (std::size_t node = 1; node < species.node_count(); ++node) {
    if (species.is_leaf(node)) continue;
    const std::int32_t parent = species.parents[node];
    const auto id = static_cast<std::int32_t>(node);
    const std::int32_t above = species.parents[static_cast<std::size_t>(parent)] != NO_NODE ? 1 : 0;
    branches.push_back(Branch{id, child_count(species, id), child_count(species, parent) - 1 + above});
  }
  return branches;
}

BranchCounts count_branches(const TreeSet& tree_set, const SpeciesTree& species, const Vec<Branch>& branches,
                            const Vec<std::int32_t>& leaf_of_taxon, TreeSelection trees, bool quartets,
                            unsigned threads, Interrupt& interrupt) {
  const std::size_t m = branches.size();
  BranchCounts out;
  out.quartets.assign(m * 3, 0);
  out.quartet_sums.assign(m * 3, 0);
  out.quartet_fractions.assign(m * 3, 0);
  out.concordance.assign(m * 4, 0);
  out.concordance_sums.assign(m * 4, 0);
  out.decisive.assign(m, 0);
  out.decisive_sums.assign(m, 0);

  // Concordance, tree by tree, in chunks of trees each summed on its own;
  // the float sums are added in chunk order.
  const std::size_t float_cells = 1 + m * 5;
  const TreeChunks chunks(trees.count, float_cells,
                          selected_nodes(tree_set, trees) * std::max<std::size_t>(1, m));
  ChunkSums chunk_sums(chunks.count, float_cells);
  std::mutex adding;
  run_on_threads(chunks.count, threads, interrupt, [&](std::size_t chunk, Checkpoint& checkpoint) {
    ConcordanceSums sums;
    sums.concordance.assign(m * 4, 0);
    sums.decisive.assign(m, 0);
    double* sums_of_weights = chunk_sums.of(chunk);
    for (std::size_t entry = chunks.begin(chunk); entry < chunks.end(chunk); ++entry) {
      const TreeAt at = tree_at(trees, entry);
      concordance_of_tree(tree_set.topology(at.tree).tree(), at.weight, species, sums_of_weights, branches,
                          leaf_of_taxon, quartets, sums);
      checkpoint();
    }
    std::lock_guard<std::mutex> hold(adding);
    for (std::size_t k = 0; k < m * 4; ++k) out.concordance[k] += sums.concordance[k];
    for (std::size_t k = 0; k < m; ++k) out.decisive[k] += sums.decisive[k];
    out.total += sums.total;
  });
  Vec<double> sums_of_weights(float_cells, 0.0);
  chunk_sums.add_in_order(sums_of_weights.data());
  out.total_sum = sums_of_weights[0];
  std::copy_n(sums_of_weights.begin() + 1, m, out.decisive_sums.begin());
  std::copy_n(sums_of_weights.begin() + 1 + static_cast<std::ptrdiff_t>(m), 4 * m,
              out.concordance_sums.begin());
  if (!quartets || m == 0) return out;

  // Quartets, branch by branch. The root's own score goes with the first
  // branch below it.
  std::size_t root_branch = m;
  for (std::size_t b = 0; b < m && root_branch == m; ++b)
    if (species.parents[static_cast<std::size_t>(branches[b].node)] == 0) root_branch = b;
  Vec<std::int32_t> leaf_node(species.leaf_names.size(), NO_NODE);
  for (std::size_t node = 0; node < species.node_count(); ++node)
    if (species.leaves[node] != NO_TAXON)
      leaf_node[static_cast<std::size_t>(species.leaves[node])] = static_cast<std::int32_t>(node);
  Vec<BranchQuartets> per_branch(m);
  run_on_threads(m, threads, interrupt, [&](std::size_t b, Checkpoint& checkpoint) {
    per_branch[b] = quartets_of_branch(tree_set, species, branches[b], leaf_node, leaf_of_taxon,
                                       b == root_branch, trees, checkpoint);
  });
  Wide twice = 0;
  double twice_sum = 0;
  for (std::size_t b = 0; b < m; ++b) {
    if (branches[b].resolved())
      for (std::size_t k = 0; k < 3; ++k) {
        out.quartets[b * 3 + k] = per_branch[b].quartets[k];
        out.quartet_sums[b * 3 + k] = per_branch[b].quartet_sums[k];
        out.quartet_fractions[b * 3 + k] = per_branch[b].fractions[k];
      }
    twice += per_branch[b].score;
    twice_sum += per_branch[b].score_sum;
  }
  out.score = twice / 2;
  out.score_sum = twice_sum / 2;
  return out;
}

}  // namespace norvane
