"""
Topology weights of groups along gene trees
===========================================

twisst weighs each topology of four to eight groups (populations, clades) in
each tree by the share of one-taxon-per-group choices that show it.
:func:`norvane.stats.topology_weights` counts those choices exactly, tree by
tree, and ``norvane weights`` writes twisst's weights file.
"""

# %%
# Four groups of the mammals: primates, rodents and lagomorphs, the
# laurasiatherians, and the rest of the placentals.
import io

import numpy as np

import norvane
import norvane.plot
import norvane.stats

# The bundled gene trees, seen from the folder the tutorials run in.
MAMMALS = "../../examples/data/mammals-37taxa-424genes.tre"

ts = norvane.TreeSet.read(MAMMALS)
groups = {
    "primates": [
        "Human",
        "Chimpanzee",
        "Gorilla",
        "Orangutan",
        "Macaque",
        "Marmoset",
        "Tarsier",
        "Galagos",
        "Mouse_Lemur",
    ],
    "glires": ["Mouse", "Rat", "Kangaroo_Rat", "Guinea_Pig", "Squirrel", "Rabbit", "Pika"],
    "laurasia": ["Cow", "Pig", "Alpaca", "Dolphin", "Horse", "Dog", "Cat", "Microbat", "Megabat", "Shrew", "Hedgehog"],
    "afro_xenarthra": ["Elephant", "Hyrax", "Lesser_Hedgehog_Tenrec", "Sloth", "Armadillos"],
}
counts, unresolved = norvane.stats.topology_weights(ts, groups)
topologies = norvane.stats.topology_newicks(list(groups))
print(counts.shape, topologies)

# %%
# Each gene tree's weights as shares of its choices; over all genes the
# grouping of primates with glires (Euarchontoglires) leads.
shares = counts / np.maximum(counts.sum(axis=1, keepdims=True), 1)
print(dict(zip(topologies, shares.mean(axis=0).round(3).tolist())))

# %%
# Along the gene trees, in the file's order, smoothed over 15 trees. With
# trees of a genome, ``positions=`` places each at its midpoint.
ax = norvane.plot.topology_weights(counts, topologies, window=15)
ax.set_title("Topology weights of four mammal groups")

# %%
# twisst's weights file, with a column of the choices no topology counts:
#
# .. code-block:: sh
#
#    norvane weights examples/data/mammals-37taxa-424genes.tre -g primates Human,Chimpanzee,... \
#        -g glires Mouse,Rat,... -g laurasia Cow,Pig,... -g afro_xenarthra Elephant,... \
#        --unresolved -o weights.tsv --plot weights.png
out = io.StringIO()
norvane.stats.write_weights(out, list(groups), counts[:3], unresolved[:3])
print(out.getvalue())
