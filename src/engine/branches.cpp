#include "engine/branches.hpp"

#include <algorithm>
#include <cmath>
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

// The integer counts of one chunk of trees.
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

// The concordance counts of one gene tree, added to `sums`; or with
// `sums_of_weights` (1 + 5 cells per branch, laid out as count_branches
// reads them) its weight added there instead.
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
    if (sums_of_weights != nullptr) {
      sums_of_weights[0] += weight * static_cast<double>(resolved);
    } else {
      sums.total += resolved;
    }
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
    if (sums_of_weights != nullptr) {
      sums_of_weights[1 + b] += weight;
      sums_of_weights[1 + branches.size() + b * 4 + found] += weight;
    } else {
      sums.decisive[b] += 1;
      sums.concordance[b * 4 + found] += 1;
    }
  }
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
  T score_sum = 0;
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
    const auto child_dirs = static_cast<std::size_t>(branch.lower_clades) + 1;
    const auto root_dirs = static_cast<std::size_t>(branch.upper_clades) + 1;
    const std::size_t most_dirs = std::max(child_dirs, root_dirs);
    buffers.scratch.resize(dir_count * (most_dirs + 2) + 2 * most_dirs);
    score_sum += species_quartets_at_node(buffers.dirs.data(), dir_count, clades, ends.child_end.data(),
                                          child_dirs, buffers.scratch.data());
    if (with_root)
      score_sum += species_quartets_at_node(buffers.dirs.data(), dir_count, clades, ends.root_end.data(),
                                            root_dirs, buffers.scratch.data());
  }
  for (std::size_t k = 0; k < 3; ++k) found_out[k] += found[k];
  score_out += score_sum;
}

// One branch as the pass over the trees reads it: the clade of each taxon
// (label_taxa), the species directions of its two ends (see setup_branch),
// and whether the root's own score goes with it.
struct BranchSetup {
  Vec<std::int32_t> label, child_end, root_end;
  bool with_root = false;
};

BranchSetup setup_branch(const SpeciesTree& species, const Branch& branch, const Vec<std::int32_t>& leaf_node,
                         const Vec<std::int32_t>& leaf_of_taxon, bool with_root) {
  BranchSetup setup;
  setup.with_root = with_root;
  label_taxa(species, branch, leaf_node, leaf_of_taxon, setup.label);
  // Species directions at the child end: each lower clade, then the upper
  // ones merged; at the root (the parent end): each upper clade, then the
  // lower ones merged.
  const auto clades = static_cast<std::size_t>(branch.lower_clades + branch.upper_clades);
  const auto lower = static_cast<std::size_t>(branch.lower_clades);
  setup.child_end.resize(clades);
  setup.root_end.resize(clades);
  for (std::size_t c = 0; c < clades; ++c) {
    setup.child_end[c] = static_cast<std::int32_t>(c < lower ? c : lower);
    setup.root_end[c] =
        static_cast<std::int32_t>(c < lower ? branch.upper_clades : static_cast<std::int32_t>(c - lower));
  }
  return setup;
}

// What gene_quartets reuses from one gene tree to the next.
struct QuartetScratch {
  Vec<std::int64_t> counts;
  Vec<std::uint64_t> mask;
  Buffers<std::uint64_t> narrow;
  Buffers<Wide> wide;
};

// One gene's quartets around a branch in each arrangement, its share of the
// score, and its choices of one taxon per clade (the product of the clades'
// taxa in the tree).
struct GeneQuartets {
  Wide found[3] = {0, 0, 0};
  Wide score = 0;
  Wide choices = 1;
};

GeneQuartets gene_quartets(const Tree& gene, const Branch& branch, const BranchSetup& setup,
                           QuartetScratch& scratch) {
  GeneQuartets out;
  const auto clades = static_cast<std::size_t>(branch.lower_clades + branch.upper_clades);
  const bool masks = clades <= 64;
  const std::size_t nodes = gene.node_count();
  Vec<std::int64_t>& counts = scratch.counts;
  Vec<std::uint64_t>& mask = scratch.mask;
  counts.assign(nodes * clades, 0);
  mask.assign(nodes, 0);
  for (std::size_t node = 0; node < nodes; ++node) {
    const std::int32_t taxon = counted_taxon(gene, node);
    if (taxon < 0) continue;
    const std::int32_t c = setup.label[static_cast<std::size_t>(taxon)];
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
  const SpeciesEnds ends{setup.child_end, setup.root_end};
  if (static_cast<std::uint64_t>(present) <= kNarrowTaxa) {
    node_sums<std::uint64_t>(gene, counts, mask, branch, ends, setup.with_root, scratch.narrow, out.found,
                             out.score);
  } else {
    node_sums<Wide>(gene, counts, mask, branch, ends, setup.with_root, scratch.wide, out.found, out.score);
  }
  for (std::size_t c = 0; c < clades; ++c) out.choices *= static_cast<Wide>(totals[c]);
  return out;
}

// A gene's float cells per branch: its weighted quartets in each
// arrangement, its fractions (ASTRAL's per-gene normalisation: its share of
// each arrangement among its choices of one taxon per clade, times its
// weight), and its weighted share of the score.
constexpr std::size_t kGeneCells = 7;

// Float cells of quartets that the trees of one window hold at once, all
// their rows together: 32 MB of float64.
constexpr std::size_t kMaxWindowCells = std::size_t{1} << 22;
// Labels of taxa by branch held at once (16 MB): past that, the branches
// are taken in blocks, each block a pass over the trees.
constexpr std::size_t kMaxLabelCells = std::size_t{1} << 22;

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

void count_branches(const TreeSet& tree_set, const SpeciesTree& species, const Vec<Branch>& branches,
                    const Vec<std::int32_t>& leaf_of_taxon, TreeSelection trees, bool quartets,
                    unsigned threads, Interrupt& interrupt, const BranchTargets& out) {
  const std::size_t m = branches.size();
  const bool weighted = out.weighted();
  const bool with_quartets = quartets && m > 0;

  // One pass over the trees asks each tree's topology once and counts every
  // branch on it (a compact set rebuilds the tree for it). The trees go in
  // chunks, each summed on its own: integer counts are added as chunks end,
  // the concordance's float sums in chunk order. Each tree's float cells of
  // quartets are kept by window and added tree after tree, so that each
  // branch's sums are added in the order of the trees, on any number of
  // threads and whatever the chunks, windows or blocks.
  const std::size_t float_cells = 1 + m * 5;
  const TreeChunks chunks(trees.count, float_cells,
                          selected_nodes(tree_set, trees) * std::max<std::size_t>(1, m));
  ChunkSums chunk_sums(weighted ? chunks.count : 0, float_cells);

  // Branches in blocks, so that their labels and a window's rows stay
  // bounded: the concordance goes with the first block.
  const std::size_t taxa = std::max<std::size_t>(1, leaf_of_taxon.size());
  const std::size_t block =
      !with_quartets
          ? std::max<std::size_t>(1, m)
          : std::clamp<std::size_t>(
                std::min(kMaxLabelCells / taxa, kMaxWindowCells / (kGeneCells * chunks.size)), 1, m);
  // The root's own score goes with the first branch below it.
  std::size_t root_branch = m;
  for (std::size_t b = 0; b < m && root_branch == m; ++b)
    if (species.parents[static_cast<std::size_t>(branches[b].node)] == 0) root_branch = b;
  Vec<std::int32_t> leaf_node(species.leaf_names.size(), NO_NODE);
  for (std::size_t node = 0; node < species.node_count(); ++node)
    if (species.leaves[node] != NO_TAXON)
      leaf_node[static_cast<std::size_t>(species.leaves[node])] = static_cast<std::int32_t>(node);

  Wide twice = 0;
  double twice_sum = 0;
  std::mutex adding;
  for (std::size_t first = 0; first < std::max<std::size_t>(1, m); first += block) {
    const bool concordance = first == 0;
    const std::size_t count = with_quartets ? std::min(block, m - first) : 0;
    Vec<BranchSetup> setups;
    setups.reserve(count);
    for (std::size_t j = 0; j < count; ++j)
      setups.push_back(
          setup_branch(species, branches[first + j], leaf_node, leaf_of_taxon, first + j == root_branch));
    // Per branch of the block: its integer quartets and score, and the float
    // cells of kGeneCells summed over the trees so far.
    Vec<Wide> found(count * 3, 0);
    Vec<Wide> scores(count, 0);
    Vec<double> cells(count * kGeneCells, 0.0);
    const std::size_t row = count * kGeneCells;
    const std::size_t window =
        row == 0 ? chunks.count : std::max<std::size_t>(1, kMaxWindowCells / (row * chunks.size));
    Vec<double> rows;
    for (std::size_t start = 0; start < chunks.count; start += window) {
      const std::size_t end = std::min(chunks.count, start + window);
      const std::size_t first_entry = chunks.begin(start);
      rows.assign((chunks.end(end - 1) - first_entry) * row, 0.0);
      // With fewer chunks than the threads can share, each chunk's branches
      // are cut into parts, each part a walk of the chunk's trees of its
      // own: every core busy on a few trees, at the cost of asking their
      // topologies once per part. The counts do not depend on the parts.
      const std::size_t window_chunks = end - start;
      const std::size_t wanted = threads > 1 ? 4 * std::size_t{threads} : 1;
      std::size_t per_part = count;
      if (count > 0 && window_chunks < wanted) per_part = (count * window_chunks + wanted - 1) / wanted;
      const std::size_t parts = count == 0 ? 1 : (count + per_part - 1) / per_part;
      run_on_threads(
          window_chunks * parts, threads, interrupt, [&](std::size_t item, Checkpoint& checkpoint) {
            const std::size_t chunk = start + item / parts;
            const std::size_t begin = item % parts * per_part;
            const std::size_t part_end = std::min(count, begin + per_part);
            const bool with_concordance = concordance && begin == 0;
            ConcordanceSums sums;
            if (with_concordance && !weighted) {
              sums.concordance.assign(m * 4, 0);
              sums.decisive.assign(m, 0);
            }
            Vec<Wide> part_found((part_end - begin) * 3, 0);
            Vec<Wide> part_scores(part_end - begin, 0);
            QuartetScratch scratch;
            double* sums_of_weights = with_concordance && weighted ? chunk_sums.of(chunk) : nullptr;
            for (std::size_t entry = chunks.begin(chunk); entry < chunks.end(chunk); ++entry) {
              const TreeAt at = tree_at(trees, entry);
              const Topology topology = tree_set.topology(at.tree);
              const Tree& gene = topology.tree();
              if (with_concordance)
                concordance_of_tree(gene, at.weight, species, sums_of_weights, branches, leaf_of_taxon,
                                    quartets, sums);
              double* gene_cells = rows.data() + (entry - first_entry) * row;
              for (std::size_t j = begin; j < part_end; ++j) {
                checkpoint();
                const Branch& branch = branches[first + j];
                const GeneQuartets q = gene_quartets(gene, branch, setups[j], scratch);
                double* cell = gene_cells + j * kGeneCells;
                for (std::size_t k = 0; k < 3; ++k) {
                  if (weighted) {
                    cell[k] = at.weight * static_cast<double>(q.found[k]);
                  } else {
                    part_found[(j - begin) * 3 + k] += q.found[k];
                  }
                  if (branch.resolved() && q.choices != 0)
                    cell[3 + k] =
                        at.weight * (static_cast<double>(q.found[k]) / static_cast<double>(q.choices));
                }
                if (weighted) {
                  cell[6] = at.weight * static_cast<double>(q.score);
                } else {
                  part_scores[j - begin] += q.score;
                }
              }
              checkpoint();
            }
            std::lock_guard<std::mutex> hold(adding);
            for (std::size_t k = 0; k < part_found.size(); ++k) found[begin * 3 + k] += part_found[k];
            for (std::size_t j = begin; j < part_end; ++j) scores[j] += part_scores[j - begin];
            if (!with_concordance || weighted) return;
            for (std::size_t k = 0; k < m * 4; ++k) out.concordance.counts[k] += sums.concordance[k];
            for (std::size_t k = 0; k < m; ++k) out.decisive.counts[k] += sums.decisive[k];
            if (quartets) out.total.wide[0] += sums.total;
          });
      // Tree after tree, the order of the selection.
      for (std::size_t start_cell = 0; start_cell < rows.size(); start_cell += row)
        for (std::size_t k = 0; k < row; ++k) cells[k] += rows[start_cell + k];
    }
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t b = first + j;
      const double* cell = cells.data() + j * kGeneCells;
      if (branches[b].resolved())
        for (std::size_t k = 0; k < 3; ++k) {
          if (weighted) {
            out.quartets.sums[b * 3 + k] += cell[k];
          } else {
            out.quartets.wide[b * 3 + k] += found[j * 3 + k];
          }
          out.quartet_fractions[b * 3 + k] += cell[3 + k];
        }
      twice += scores[j];
      twice_sum += cell[6];
    }
  }
  if (weighted) {
    Vec<double> sums_of_weights(float_cells, 0.0);
    chunk_sums.add_in_order(sums_of_weights.data());
    if (quartets) out.total.sums[0] += sums_of_weights[0];
    for (std::size_t b = 0; b < m; ++b) out.decisive.sums[b] += sums_of_weights[1 + b];
    for (std::size_t k = 0; k < 4 * m; ++k) out.concordance.sums[k] += sums_of_weights[1 + m + k];
    // A sum past the largest float64 is refused. Two tables bound the rest:
    // a branch's concordance cells add up to its deciding genes, and every
    // quartet count, the score among them, is at most the total.
    for (std::size_t b = 0; b < m; ++b)
      if (!std::isfinite(out.decisive.sums[b])) throw_error(ErrorCode::branch_weights_overflow, {b});
    if (quartets && !std::isfinite(out.total.sums[0])) throw_error(ErrorCode::total_weights_overflow);
  }
  if (!with_quartets) return;
  if (weighted) {
    out.score.sums[0] += twice_sum / 2;
  } else {
    out.score.wide[0] += twice / 2;
  }
}

}  // namespace norvane
