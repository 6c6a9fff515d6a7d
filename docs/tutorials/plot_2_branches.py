"""
Scoring a species tree's branches
=================================

ASTRAL annotates each branch of a species tree with its quartet support (q1,
and the two alternatives q2, q3) and local posterior (pp1); IQ-TREE's
``--gcf`` gives the gene concordance factor (gCF) and discordance factors.
:func:`norvane.stats.score_branches` computes both in one pass over the gene
trees, and ``norvane branches`` writes them as ASTRAL's annotated tree and a
table.
"""

# %%
# A species tree: here the first gene tree of the file stands in for one an
# ASTRAL run would give.
import matplotlib.pyplot as plt
import pandas as pd

import norvane
import norvane.plot
from norvane.stats import score_branches

# The bundled gene trees, seen from the folder the tutorials run in.
MAMMALS = "../../examples/data/mammals-37taxa-424genes.tre"

path = MAMMALS
ts = norvane.TreeSet.read(path)
with open(path) as handle:
    species = handle.readline()
scores = score_branches(ts, species)

# %%
# ASTRAL's values and IQ-TREE's side by side, one row per inner branch, named
# by the taxa on its smaller side.
columns = ["split", "q1", "q2", "q3", "pp1", "length", "gCF", "gDF1", "gDF2", "gN"]
frame = pd.DataFrame(scores.table)[columns]
frame.sort_values("gCF").head(10).round(3)

# %%
# Where quartets and genes agree: q1 is a share of quartets, gCF a
# percentage of decisive genes. Both are low on the same short branches.
print(frame[["q1", "gCF"]].corr().round(3))

# %%
# The tree with "gCF / q1" on each branch, and each branch's three quartet
# topologies as a bar.
fig, (left, right) = plt.subplots(1, 2, figsize=(13, 12), layout="constrained")
norvane.plot.concordance_tree(scores, labels=("gCF", "q1"), ax=left)
norvane.plot.branch_shares(scores, ax=right)
right.set_title("q1, q2, q3 per branch")

# %%
# From the command line, with ``--plot`` for the left-hand figure:
#
# .. code-block:: sh
#
#    norvane branches species.tre examples/data/mammals-37taxa-424genes.tre --out scored --plot scored.png
print("quartet score:", scores.quartet_score, "normalized:", round(scores.normalized_quartet_score, 4))
