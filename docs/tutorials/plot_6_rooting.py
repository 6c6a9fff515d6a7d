"""
Rooting a species tree
======================

The unrooted gene trees of four taxa never show where the root is, but those
of five do: under the multispecies coalescent the rooted species tree of five
taxa gives its 15 unrooted shapes probabilities that differ with the root.
:func:`norvane.stats.root_species_tree` scores every edge of an unrooted
species tree as the place of its root by a composite likelihood over its
quintets, and ``norvane root`` writes the rooted tree and the table of edges.
"""

# %%
# Eight species and 200 gene trees simulated with msprime under a species
# tree whose branch lengths are in coalescent units: one haploid lineage per
# species, populations of size 1, so a generation is a coalescent unit.
import msprime
import numpy as np
import pandas as pd

import norvane
import norvane.plot
import norvane.stats

SPECIES = "((((A:0.5,B:0.5):0.6,C:1.1):0.4,D:1.5):0.8,((E:0.7,F:0.7):0.5,(G:0.4,H:0.4):0.8):1.1);"
demography = msprime.Demography.from_species_tree(SPECIES, initial_size=1, time_units="gen")
names = "ABCDEFGH"
replicates = msprime.sim_ancestry(
    dict.fromkeys(names, 1), demography=demography, ploidy=1, num_replicates=200, random_seed=7
)
genes = []
for ts in replicates:
    label = {node.id: ts.population(node.population).metadata["name"] for node in ts.nodes() if node.is_sample()}
    genes.append(ts.first().as_newick(node_labels=label, include_branch_lengths=False))
trees = norvane.TreeSet.from_text("\n".join(genes))
print(len(trees), "gene trees;", genes[0])

# %%
# The species tree goes in without its root (a root of two children is taken
# as an edge) and without lengths: the inner edges' lengths come from the
# gene quartets, as ASTRAL estimates them. 100 bootstrap replicates over the
# genes give each edge its share of the root.
unrooted = "(((A,B),C),D,((E,F),(G,H)));"
rooting = norvane.stats.root_species_tree(trees, unrooted, bootstrap=100, seed=1)
print(rooting)

# %%
# One row per candidate edge, inner and pendant, ready for pandas: the split
# (the smaller side), the edge's length, the best log-likelihood with the
# root on it, where along the edge, its rank and its bootstrap share.
table = pd.DataFrame(rooting.table).sort_values("rank")
print(table.head(6).to_string(index=False))

# %%
# The best edge is the one the simulation rooted on: it parts A to D from E
# to H. The rooted tree has its inner lengths in coalescent units.
print("best edge:", rooting.split, "at", round(rooting.position, 3), "from its far end")
print(rooting.newick)
print(
    "bootstrap shares above 0:", {split: share for split, share in zip(table["split"], table["bootstrap"]) if share > 0}
)

# %%
# The species tree rooted on the best edge, each edge coloured by its share
# of the root over the replicates; ``norvane root ... --plot root.png`` draws
# the same figure.
#
# .. code-block:: sh
#
#    norvane root species.tre genes.tre --out rooted --plot root.png
ax = norvane.plot.root_shares(rooting)
assert np.isclose(np.nansum(rooting.table["bootstrap"]), 1)
