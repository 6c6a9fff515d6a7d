// A species tree's inner branches scored by the gene trees: per branch the
// gene quartets around it in each of its three arrangements, the genes that
// hold it or an alternative of it, and the whole tree's quartet score.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/batch.hpp"
#include "engine/species_tree.hpp"
#include "engine/tree_set.hpp"
#include "engine/tree_walk.hpp"
#include "support/interrupt.hpp"

namespace norvane {

// The clades around one inner branch, from the child end (`node`) to its
// parent: first the children of `node` in order (lower clades), then the
// other children of the parent in order and, when the parent is not the
// root, everything above the parent (upper clades). With two of each they
// are L, R, S and O: the branch's arrangement is LR|SO, its alternatives
// RS|LO and RO|LS.
struct Branch {
  std::int32_t node;
  std::int32_t lower_clades;
  std::int32_t upper_clades;
  bool resolved() const { return lower_clades == 2 && upper_clades == 2; }
};

// The inner branches in preorder of their child ends.
Vec<Branch> inner_branches(const SpeciesTree& species);

// Where count_branches adds what the genes say over the selected trees: as
// every tally does, integer counts (`wide` for the quartet tables, the score
// and the total, whose counts pass 64 bits; `counts` for the gene tables), or
// for a weighted call the sums of the trees' weights (each tree counting its
// weight instead of 1) in every table.
struct BranchTargets {
  // branches × 3: gene quartets resolved as LR|SO, RS|LO and RO|LS, one
  // taxon from each clade; zero for a branch with more than two clades at an end.
  TallyTarget quartets;
  // branches × 4: genes that hold the branch, RS|LO, RO|LS, or none of the
  // three (paraphyly), among those with a taxon in every clade; with more
  // than two clades at an end only the first is counted.
  TallyTarget concordance;
  // branches: genes with a taxon in every clade.
  TallyTarget decisive;
  // One cell each: gene quartets that the species tree resolves as the gene
  // does, and all resolved gene quartets of taxa that the species tree holds.
  TallyTarget score;
  TallyTarget total;
  // branches × 3, always float: per tree, its quartets of each arrangement
  // divided by its choices of one taxon per clade (the product of the
  // clades' taxa in the tree), times its weight (1 without weights):
  // ASTRAL's per-gene normalised counts.
  double* quartet_fractions = nullptr;

  bool weighted() const { return concordance.sums != nullptr; }
};

// Adds to `out` what the selected trees say of each branch. `leaf_of_taxon`
// holds the species leaf of each taxon of the tree set, -1 for a taxon the
// species tree lacks. `quartets` false leaves the quartet tables, the score
// and the total as they are and counts only the concordance, which is much
// faster.
void count_branches(const TreeSet& tree_set, const SpeciesTree& species, const Vec<Branch>& branches,
                    const Vec<std::int32_t>& leaf_of_taxon, TreeSelection trees, bool quartets,
                    unsigned threads, Interrupt& interrupt, const BranchTargets& out);

}  // namespace norvane
