"""A species tree's branches scored by the gene trees: ASTRAL's quartet
support, local posterior probabilities, branch lengths and polytomy test
(Sayyari & Mirarab 2016, 2018), and IQ-TREE's gene concordance factors
(Minh, Hahn & Lanfear 2020).

The formulas work on plain numpy arrays; `score_branches` runs
`TreeSet.branch_counts` and turns its counts into one table.
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Any

import numpy as np

import norvane

#: ASTRAL's default Yule rate: branch lengths have the prior Exp(2 lambda),
#: flat on the main quartet frequency over [1/3, 1].
DEFAULT_LAMBDA = 0.5

#: The length ASTRAL gives, with lambda 0, to a branch no gene disagrees with.
UNBOUNDED_LENGTH = 10.0

_LN_THIRD = math.log(1.0 / 3.0)
_LN_TWO_THIRDS = math.log(2.0 / 3.0)


def _log_beta(a, b):
    return math.lgamma(a) + math.lgamma(b) - math.lgamma(a + b)


def _beta_fraction(a, b, x):
    """The continued fraction of the incomplete beta function (modified
    Lentz), which converges fast for x < (a + 1) / (a + b + 2)."""
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    value = d
    for m in range(1, 100000):
        m2 = 2 * m
        step = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2))
        d = 1.0 + step * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + step / c
        c = c if abs(c) > tiny else tiny
        value *= d * c
        step = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0))
        d = 1.0 + step * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + step / c
        c = c if abs(c) > tiny else tiny
        delta = d * c
        value *= delta
        if abs(delta - 1.0) < 1e-16:
            return value
    return value


def log_betainc(a, b, x):
    """ln I_x(a, b), the regularized incomplete beta function, for a, b > 0
    and 0 < x < 1, without underflow where I is tiny."""
    log_front = a * math.log(x) + b * math.log1p(-x) - _log_beta(a, b)
    if x < (a + 1.0) / (a + b + 2.0):
        return log_front + math.log(_beta_fraction(a, b, x)) - math.log(a)
    rest = math.exp(log_front + math.log(_beta_fraction(b, a, 1.0 - x)) - math.log(b))
    return math.log1p(-rest)


def _log_support(x, n, rate):
    """ln of the posterior weight of one arrangement seen x times among n
    effective genes: 2^x B(x + 1, n - x + rate) (1 - I_1/3(x + 1, n - x + rate)),
    up to a factor common to the three arrangements."""
    a, b = x + 1.0, n - x + rate
    # 1 - I_1/3(a, b) = I_2/3(b, a)
    return x * math.log(2.0) + _log_beta(a, b) + log_betainc(b, a, 2.0 / 3.0)


# The default of a keyword-only lam, told apart from one given as lam=0.5.
_LAM_UNSET = object()


def _keyword_lam(function: str, positional: tuple, lam, arguments: int) -> float:
    """The `lam` of a call: a positional one (the older form, with a
    DeprecationWarning) or the keyword, never both."""
    if positional:
        if len(positional) > 1:
            raise TypeError(
                f"{function}() takes at most {arguments} positional arguments ({arguments + len(positional) - 1} given)"
            )
        if lam is not _LAM_UNSET:
            raise TypeError(f"{function}() got lam both as a positional argument and as the keyword lam=")
        warnings.warn(
            f"{function}(): lam as a positional argument is deprecated; use the keyword lam=",
            DeprecationWarning,
            stacklevel=3,
        )
        return positional[0]
    return DEFAULT_LAMBDA if lam is _LAM_UNSET else lam


def local_posteriors(effective, *positional, lam=_LAM_UNSET):
    """Local posterior probabilities (m, 3) of the three arrangements from
    their effective gene counts (m, 3) (ASTRAL's f1 f2 f3: q_i times EN),
    under the Yule prior of rate `lam` (keyword-only, ``DEFAULT_LAMBDA`` by
    default; a positional one still works for this release, with a
    DeprecationWarning). NaN where a row holds a NaN."""
    lam = _keyword_lam("local_posteriors", positional, lam, 2)
    effective = np.atleast_2d(np.asarray(effective, dtype=np.float64))
    out = np.full(effective.shape, np.nan)
    rate = 2.0 * lam
    for row, counts in enumerate(effective):
        if not np.all(np.isfinite(counts)):
            continue
        n = float(counts.sum())
        logs = np.array([_log_support(float(x), n, rate) for x in counts])
        weights = np.exp(logs - logs.max())
        out[row] = weights / weights.sum()
    return out


def branch_lengths(q1, effective_genes, *positional, lam=_LAM_UNSET):
    """ASTRAL's branch lengths in coalescent units: the most probable length
    t under the likelihood (1 - 2/3 e^-t)^x (e^-t / 3)^(n - x) and the prior
    Exp(2 lam), with x = q1 n: -ln(3/2 (n - x + 2 lam) / (n + 2 lam)), and 0
    where that is negative. With lam 0 it is the ML length
    -ln(3/2 (1 - q1)), 10 where no gene disagrees. `lam` is keyword-only
    (``DEFAULT_LAMBDA`` by default; a positional one still works for this
    release, with a DeprecationWarning)."""
    lam = _keyword_lam("branch_lengths", positional, lam, 3)
    q1 = np.asarray(q1, dtype=np.float64)
    n = np.asarray(effective_genes, dtype=np.float64)
    rate = 2.0 * lam
    with np.errstate(divide="ignore", invalid="ignore"):
        if rate > 0:
            ratio = 1.5 * (n - q1 * n + rate) / (n + rate)
        else:
            ratio = 1.5 * (1.0 - q1)
        length = -np.log(ratio)
    length = np.where(np.isnan(length), np.nan, np.maximum(length, 0.0))
    if rate == 0:
        length = np.where(q1 == 1.0, UNBOUNDED_LENGTH, length)
    return length


def star_test(counts):
    """p-values (m,) of Pearson's chi-square test, two degrees of freedom,
    that the three counts of each row (m, 3) are equally likely: the polytomy
    test of ASTRAL (-t 10) on its effective counts, and MSCquartets'
    quartetStarTest on quartet counts. NaN for a row of zeros."""
    counts = np.atleast_2d(np.asarray(counts, dtype=np.float64))
    n = counts.sum(axis=1)
    expected = n / 3.0
    with np.errstate(divide="ignore", invalid="ignore"):
        statistic = ((counts - expected[:, None]) ** 2).sum(axis=1) / expected
        p = np.exp(-statistic / 2.0)
    return np.where(n > 0, p, np.nan)


def _renamed(module: str, name: str):
    """The older name p_star of star_test, with a DeprecationWarning that
    points at the caller of the module's ``__getattr__``."""
    if name == "p_star":
        warnings.warn(
            "norvane.stats.p_star is deprecated; use norvane.stats.star_test", DeprecationWarning, stacklevel=3
        )
        return star_test
    raise AttributeError(f"module {module!r} has no attribute {name!r}")


def __getattr__(name: str):
    return _renamed(__name__, name)


def quartet_support(quartets, quartets_around):
    """ASTRAL's quartet statistics from the gene quartet counts (m, 3) of
    each branch and the number of quartets around it (m,): q (m, 3), EN (m,)
    and the effective counts f = q EN (m, 3). q is NaN where no gene quartet
    is around the branch."""
    quartets = np.asarray(quartets, dtype=np.float64)
    around = np.asarray(quartets_around, dtype=np.float64)
    resolved = quartets.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = quartets / resolved[:, None]
        effective_genes = np.where(around > 0, resolved / around, np.nan)
    return q, effective_genes, q * effective_genes[:, None]


def concordance_factors(concordance, decisive):
    """IQ-TREE's gene concordance columns from the decisive genes holding the
    branch LR|SO, RS|LO, RO|LS or none of them (m, 4) and the decisive genes (m,): a dict
    of gCF, gDF1, gDF2, gDFP (percentages, NaN with no decisive gene) and
    their _N counts, and gN."""
    concordance = np.asarray(concordance)
    decisive = np.asarray(decisive)
    with np.errstate(divide="ignore", invalid="ignore"):
        shares = 100.0 * concordance / decisive[:, None].astype(np.float64)
    out = {}
    # IQ-TREE's first NNI alternative pairs R with O (RO|LS), its second R
    # with S (RS|LO): the reverse of ASTRAL's order of alternatives.
    for k, name in ((0, "gCF"), (2, "gDF1"), (1, "gDF2"), (3, "gDFP")):
        out[name] = shares[:, k]
        out[name + "_N"] = concordance[:, k]
    out["gN"] = decisive
    return out


def _group_members(taxa, groups) -> dict:
    """Group name -> the indexes of its taxa, in the mapping's order, as the
    tallies' own reader of ``groups=`` reads it (so a mistake gets their
    error): for what the calls do not return."""
    _, names, members, *_ = norvane.TreeSet._check_group_arguments(
        "quartets", np.zeros((0, 4), np.intp), groups=groups, taxa=taxa, tree_count=0
    )
    return {name: taxa_of.tolist() for name, taxa_of in zip(names, members)}


def _species_text(species_tree):
    """Newick text: the str itself when it holds a tree, else a path read."""
    if isinstance(species_tree, bytes):
        return species_tree
    if isinstance(species_tree, str) and ("(" in species_tree or ";" in species_tree):
        return species_tree
    with open(os.fspath(species_tree), "rb") as handle:
        return handle.read()


def score_branches(ts, species_tree, *, groups=None, trees=None, weights=None, threads=None, lam=DEFAULT_LAMBDA):
    """Every inner branch of `species_tree` scored by the gene trees of `ts`.

    `species_tree` is Newick text (str or bytes) or a path to a file of one
    tree; its leaves are the taxa of `ts`, or with `groups` (a mapping group
    -> taxa or taxon -> group) the groups. Returns a ``BranchScores``, whose
    ``table`` holds the columns: ``split`` (per
    branch, the leaves below it, comma-separated), ``q1 q2 q3 f1 f2 f3 pp1
    pp2 pp3 QC EN length polytomy_p`` (the split's smaller side, the lower
    one on a tie; ASTRAL's -t 2 and -t 10 values: f the
    effective gene counts q EN; QC the quartets around the branch), the raw
    gene quartet counts ``quartets`` (m, 3), IQ-TREE's ``gCF gCF_N gDF1
    gDF1_N gDF2 gDF2_N gDFP gDFP_N gN``, ``undefined`` (per branch the
    reason its quartet values and NNI alternatives are NaN, or ""), the
    whole tree's ``quartet_score`` and ``normalized_quartet_score``, and
    the tree itself (``leaves``, ``parents``, ``leaf``, ``branches``) for
    writing it back.
    """
    counts = ts.branch_counts(_species_text(species_tree), groups=groups, trees=trees, weights=weights, threads=threads)
    _check_leaves(ts.taxa, counts.leaves, counts.leaf_of_taxon, groups is not None)
    return BranchScores(_table(counts, lam))


class BranchScores:
    """The scores of a species tree's inner branches.

    ``table`` holds one 1-D column per value, one entry per branch, ready
    for ``pandas.DataFrame``: ``split``, ``q1 q2 q3 f1 f2 f3 pp1 pp2 pp3 QC
    EN length polytomy_p``, the gene quartet counts ``quartets1 quartets2
    quartets3`` (LR|SO, RS|LO, RO|LS), IQ-TREE's ``gCF gCF_N gDF1 gDF1_N
    gDF2 gDF2_N gDFP gDFP_N gN`` and ``undefined``. The whole tree's
    ``quartet_score`` and ``normalized_quartet_score`` are attributes, and
    ``tree`` is the species tree itself (``leaves``, ``parents``, ``leaf``,
    ``branches``) for writing it back. Reading a value by key, as
    ``scores["q1"]``, is the older form, deprecated."""

    TREE_KEYS = ("leaves", "parents", "leaf", "branches")
    SCALAR_KEYS = ("quartet_score", "normalized_quartet_score")

    def __init__(self, values: dict):
        self._values = values
        self.quartet_score = values["quartet_score"]
        self.normalized_quartet_score = values["normalized_quartet_score"]
        self.tree = {key: values[key] for key in self.TREE_KEYS}
        self.quartets = values["quartets"]
        columns: dict[str, Any] = {}
        for key, value in values.items():
            if key in self.TREE_KEYS or key in self.SCALAR_KEYS:
                continue
            if key == "quartets":
                columns.update((f"quartets{k}", value[:, k - 1]) for k in (1, 2, 3))
            else:
                columns[key] = list(value) if key == "split" else np.asarray(value)
        self.table = columns

    def __len__(self) -> int:
        return len(self.table["split"])

    def __getitem__(self, key: str):
        warnings.warn(
            f"score_branches(...)[{key!r}] is deprecated: use .table[{key!r}] for a column, "
            ".quartet_score, .normalized_quartet_score, .quartets or .tree",
            DeprecationWarning,
            stacklevel=2,
        )
        return self._values[key]

    def __repr__(self) -> str:
        return f"<BranchScores of {len(self)} branches, quartet score {self.quartet_score}>"


class SpeciesTreeWarning(UserWarning):
    """The species tree and the gene trees do not name the same taxa: leaves
    of no gene taxon hold no genes, gene taxa of no leaf count nowhere."""


def _check_leaves(taxa, leaves, leaf_of_taxon, grouped: bool) -> None:
    """Species-tree leaves that no taxon of the gene trees stands for (a
    misspelt name, or a species without genes here), and gene-tree taxa of
    no leaf, are each named in a SpeciesTreeWarning: the former hold no
    genes, so the branches beside them are scored without them, and the
    latter count nowhere."""
    leaf_of_taxon = np.asarray(leaf_of_taxon)
    held = np.zeros(len(leaves), dtype=bool)
    held[leaf_of_taxon[leaf_of_taxon >= 0]] = True
    empty = [leaves[k] for k in np.flatnonzero(~held)]
    if empty:
        what = "group or taxon" if grouped else "taxon"
        subject = f"leaf {_names(empty)} names" if len(empty) == 1 else f"{len(empty)} leaves name"
        warnings.warn(
            f"species tree: {subject} no {what} of the gene trees and "
            + ("holds no genes" if len(empty) == 1 else f"hold no genes: {_names(empty)}"),
            SpeciesTreeWarning,
            stacklevel=3,
        )
    left_out = [taxa[k] for k in np.flatnonzero(leaf_of_taxon < 0)]
    if left_out:
        if len(left_out) == 1:
            message = f"taxon {_names(left_out)} of the gene trees is in no leaf of the species tree and counts nowhere"
        else:
            message = (
                f"{len(left_out)} taxa of the gene trees are in no leaf of the species tree and count "
                f"nowhere: {_names(left_out)}"
            )
        warnings.warn(message, SpeciesTreeWarning, stacklevel=3)


def _names(names, shown: int = 5) -> str:
    """The first few names, quoted, and "..." when there are more."""
    return ", ".join(map(repr, names[:shown])) + (", ..." if len(names) > shown else "")


def _children(ends, node):
    """The children of a node of a tree numbered in preorder."""
    child = node + 1
    while child < ends[node]:
        yield child
        child = ends[child]


def _quartets_around(counts):
    """Per branch with two clades at each end, the product of the taxa in its
    clades L, R, S and O (each a preorder range of the species tree); 0 for
    the others."""
    leaf, ends, parents = counts.leaf, counts.subtree_ends, counts.parents
    leaf_of_taxon = counts.leaf_of_taxon
    taxa_per_leaf = np.bincount(leaf_of_taxon[leaf_of_taxon >= 0], minlength=len(counts.leaves))
    taxa_at_node = np.where(leaf >= 0, taxa_per_leaf[np.maximum(leaf, 0)], 0).astype(np.float64)
    below = np.concatenate([[0.0], np.cumsum(taxa_at_node)])

    def size(node):
        return below[ends[node]] - below[node]

    around = np.zeros(len(counts.branches))
    for b, node in enumerate(counts.branches):
        if counts.lower_clades[b] != 2 or counts.upper_clades[b] != 2:
            continue
        parent = parents[node]
        sizes = [size(c) for c in _children(ends, node)] + [size(c) for c in _children(ends, parent) if c != node]
        if parents[parent] >= 0:
            sizes.append(below[-1] - size(parent))
        around[b] = float(np.prod(sizes))
    return around


def _split(counts, node):
    """The leaves on the smaller side of the branch above `node` (the lower
    one on a tie), sorted and comma-separated."""
    leaves, leaf, ends = counts.leaves, counts.leaf, counts.subtree_ends
    inside = leaf[node : ends[node]]
    side = inside[inside >= 0]
    if 2 * len(side) > len(leaves):  # the smaller side reads better
        outside = np.concatenate([leaf[:node], leaf[ends[node] :]])
        side = outside[outside >= 0]
    return ",".join(sorted(leaves[k] for k in side))


def _table(counts, lam):
    leaves = counts.leaves
    resolved = (counts.lower_clades == 2) & (counts.upper_clades == 2)
    quartets_around = _quartets_around(counts)
    quartets = counts.quartets.astype(np.float64)
    quartets[~resolved] = np.nan
    # ASTRAL's per-gene normalisation: each gene counts by its share of the
    # quartets around the branch among the taxa it holds.
    effective = np.where(resolved[:, None], counts.quartet_fractions, np.nan)
    effective_genes = effective.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = effective / effective_genes[:, None]
    pp = local_posteriors(effective, lam=lam)
    length = branch_lengths(q[:, 0], effective_genes, lam=lam)
    polytomy = star_test(effective)
    cf = concordance_factors(counts.concordance, counts.decisive)
    undefined = np.where(resolved, "", "an end has more than two clades").astype(object)
    for name in ("gDF1", "gDF2", "gDFP"):
        cf[name] = np.where(resolved, cf[name], np.nan)
        cf[name + "_N"] = np.where(resolved, cf[name + "_N"].astype(np.float64), np.nan)
    splits = [_split(counts, node) for node in counts.branches]
    total = counts.total
    table = {
        "split": splits,
        "q1": q[:, 0],
        "q2": q[:, 1],
        "q3": q[:, 2],
        "f1": effective[:, 0],
        "f2": effective[:, 1],
        "f3": effective[:, 2],
        "pp1": pp[:, 0],
        "pp2": pp[:, 1],
        "pp3": pp[:, 2],
        "QC": np.where(resolved, quartets_around, np.nan),
        "EN": effective_genes,
        "length": length,
        "polytomy_p": polytomy,
        "quartets": quartets,
        **cf,
        "undefined": undefined,
        "quartet_score": counts.score,
        "normalized_quartet_score": counts.score / total if total else float("nan"),
        "leaves": leaves,
        "parents": counts.parents,
        "leaf": counts.leaf,
        "branches": counts.branches,
    }
    return table
