"""
Quintets of a clade
===================

Five taxa have 15 unrooted shapes. Counting them over every quintet of a
clade shows where the gene trees agree and where they do not, as the
quintet-based species-tree methods use them.
"""

# %%
# Every quintet of nine primates: 126 rows of 15 counts.
import itertools

import numpy as np

import norvane
import norvane.plot

# The bundled gene trees, seen from the folder the tutorials run in.
MAMMALS = "../../examples/data/mammals-37taxa-424genes.tre"

ts = norvane.TreeSet.read(MAMMALS)
primates = ["Human", "Chimpanzee", "Gorilla", "Orangutan", "Macaque", "Marmoset", "Tarsier", "Galagos", "Mouse_Lemur"]
quintets = list(itertools.combinations(primates, 5))
counts = ts.tally_quintets(quintets)
print(counts.shape, counts.dtype)

# %%
# How decisive each quintet is: the share of its most common shape among the
# trees that resolve it.
resolved = counts.sum(axis=1)
top = counts.max(axis=1) / np.maximum(resolved, 1)
order = np.argsort(top)
for k in order[:3]:
    print(quintets[k], f"{top[k]:.2f} of {resolved[k]} trees")

# %%
# The least decisive quintet's 15 shapes.
k = order[0]
ax = norvane.plot.quintet_shares(counts[k], names=quintets[k])

# %%
# Which genes show the majority shape of every quintet:
# :meth:`~norvane.TreeSet.quintet_shapes` gives each quintet's shape in each
# tree (negative where a tree lacks a taxon or leaves them unresolved).
shapes = ts.quintet_shapes(quintets)
agree = (shapes == counts.argmax(axis=1)[:, None]).all(axis=0)
print(np.count_nonzero(agree), "of", len(ts), "genes agree with every majority")
