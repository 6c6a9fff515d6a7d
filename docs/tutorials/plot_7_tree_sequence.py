"""
Topology weights along a genome
===============================

A tree sequence holds the trees of a genome, one per stretch between
recombinations. :func:`norvane.tskit.topology_weights` weighs each topology
of four to eight populations in every tree, as twisst does, counting the
choices of one sample per population exactly and updating the counts as the
trees change along the genome; :func:`norvane.tskit.windows` averages them
over windows, and ``norvane weights --tree-sequence`` writes both files.
"""

# %%
# Four populations simulated with msprime: A and B split 2,000 generations
# ago, C joined them 4,000 ago and D 20,000 ago; six diploid samples each
# along 2 Mb of genome.
import msprime
import numpy as np

import norvane.plot
import norvane.tskit

demography = msprime.Demography()
for name in ("A", "B", "C", "D", "AB", "ABC", "ABCD"):
    demography.add_population(name=name, initial_size=10_000)
demography.add_population_split(time=2_000, derived=["A", "B"], ancestral="AB")
demography.add_population_split(time=4_000, derived=["AB", "C"], ancestral="ABC")
demography.add_population_split(time=20_000, derived=["ABC", "D"], ancestral="ABCD")
ts = msprime.sim_ancestry(
    {"A": 6, "B": 6, "C": 6, "D": 6},
    demography=demography,
    sequence_length=2e6,
    recombination_rate=1e-8,
    random_seed=11,
)
print(ts.num_trees, "trees,", ts.num_samples, "samples")

# %%
# The groups are the populations, by name; each tree's counts are the
# 12 ** 4 choices of one sample per population under each of the three
# unrooted topologies, and those that no topology counts.
weights = norvane.tskit.topology_weights(ts, populations=["A", "B", "C", "D"])
print(weights.topologies)
print(weights.counts[:3], weights.unresolved[:3])
span = weights.right - weights.left
print("genome-wide:", dict(zip(weights.topologies, (span @ weights.weights / span.sum()).round(3).tolist())))

# %%
# Means over windows of 50 kb, each tree weighed by the span it covers in
# the window, drawn along the genome at the windows' midpoints. The
# species topology ((A,B),(C,D)) leads, and the other two share what
# incomplete lineage sorting leaves.
found = norvane.tskit.windows(weights, size=50_000)
ax = norvane.plot.topology_weights(found.weights, weights.topologies, positions=found.mid)
ax.set_title("Topology weights of four populations along 2 Mb")

# %%
# The command line writes twisst's weights file, one row per tree, and the
# windows beside it; ``--plot`` draws each tree's weights at its midpoint:
#
# .. code-block:: sh
#
#    norvane weights --tree-sequence sim.trees -g A 0,1,... -g B 12,13,... -g C ... -g D ... \
#        -o weights.tsv --window-size 50000 --plot weights.png
assert np.allclose(found.weights.sum(axis=1) + found.unresolved, 1)
