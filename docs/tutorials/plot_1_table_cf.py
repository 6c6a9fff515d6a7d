"""
Concordance factors for a species-tree analysis
===============================================

PhyloNetworks (SNaQ) and MSCquartets start from a table of quartet
concordance factors: for each set of four taxa, the share of gene trees that
show each of its three unrooted shapes. :func:`norvane.stats.table_cf` makes
that table from a :class:`~norvane.TreeSet`; ``norvane quartets`` writes it as
the CSV that PhyloNetworks' ``readTableCF`` reads.
"""

# %%
# Read the gene trees. Contracting poorly supported edges as they are read
# leaves those genes unresolved on the quartets across them, which the table
# counts as PhyloNetworks does: not at all.
import itertools

import pandas as pd

import norvane
import norvane.plot
import norvane.stats

# The bundled gene trees, seen from the folder the tutorials run in.
MAMMALS = "../../examples/data/mammals-37taxa-424genes.tre"

ts = norvane.TreeSet.read(MAMMALS)
print(len(ts), "gene trees,", len(ts.taxa), "taxa")

# %%
# Every quartet of nine taxa: primates, two rodents and two outgroups.
taxa = ["Human", "Chimpanzee", "Gorilla", "Orangutan", "Macaque", "Mouse", "Rat", "Cow", "Chicken"]
quartets = list(itertools.combinations(taxa, 4))
table = norvane.stats.table_cf(ts, quartets, tests=True)

frame = pd.DataFrame(quartets, columns=["t1", "t2", "t3", "t4"])
frame[["CF12_34", "CF13_24", "CF14_23"]] = table.cfs
frame["ngenes"] = table.ngenes
frame["p_star"] = table.p_star
frame.head(8)

# %%
# ``ngenes`` counts the genes that hold all four taxa resolved; the CFs of a
# row sum to 1 where any gene does. The same CSV from the command line:
#
# .. code-block:: sh
#
#    norvane quartets examples/data/mammals-37taxa-424genes.tre \
#        --taxa Human Chimpanzee Gorilla Orangutan Macaque Mouse Rat Cow Chicken --tests --out tableCF.csv
print(frame.to_csv(index=False, float_format="%.4g").splitlines()[:3])

# %%
# Each quartet as a point of a ternary plot, placed by its three CFs.
# Quartets near a corner are resolved by most genes; the star-tree test
# (``p_star``, MSCquartets' ``quartetStarTest``) marks those whose three
# shapes are not equally frequent.
ax = norvane.plot.ternary(table, alpha=0.05)
ax.set_title("126 quartets of nine mammals")

# %%
# MSCquartets' rule for unresolved genes, a third to each shape, is
# ``unresolved="mscquartets"``; it matters once edges are contracted. Here
# contracting every edge of length at most 0.002 leaves most genes
# unresolved on the first quartets: PhyloNetworks' rule counts only the
# genes still resolved, MSCquartets' every gene that holds the four taxa.
loose = norvane.TreeSet.read(MAMMALS, min_length=0.002)
strict = norvane.stats.table_cf(loose, quartets[:3])
spread = norvane.stats.table_cf(loose, quartets[:3], unresolved="mscquartets")
print(strict.ngenes, spread.ngenes)
