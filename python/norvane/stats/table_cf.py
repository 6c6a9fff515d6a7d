"""Quartet concordance factors, as PhyloNetworks' tableCF holds them.

PhyloNetworks (``countquartetsintrees``, ``tablequartetCF``) counts, for each
four-taxon set, the gene trees that resolve it: a gene that lacks one of the
four taxa, or holds them in a polytomy, adds nothing, and ``ngenes`` is the
number of genes that resolve the quartet. MSCquartets' ``quartetTableResolved``
instead spreads each unresolved gene holding all four taxa as 1/3 to each
topology; that rule is the option ``unresolved="mscquartets"``.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from norvane.stats.branches import star_test

# How a gene that holds the four taxa without resolving them counts.
RULES = ("phylonetworks", "mscquartets")


class TableCF(NamedTuple):
    """The concordance factors of m quartets: ``cfs`` (m, 3) float64, column k
    the share of genes showing ``TreeSet.QUARTET_SHAPES[k]`` (CF12_34, CF13_24,
    CF14_23); ``ngenes`` (m,) the genes behind them, int64, or float64 sums of
    weights with weights or groups; ``p_star`` (m,) with ``tests=True``,
    MSCquartets' star-tree test of the counts ``cfs * ngenes``, else None."""

    cfs: np.ndarray
    ngenes: np.ndarray
    p_star: np.ndarray | None = None


def concordance(counts, with_all_four=None, rule: str = "phylonetworks") -> TableCF:
    """CFs and ngenes from the resolved counts (m, 3) of ``tally_quartets``.

    With ``rule="phylonetworks"`` (the default) ngenes is the row's sum: the
    genes (or weights) that resolve the quartet. With ``rule="mscquartets"``,
    ``with_all_four`` (m,) gives the genes (or weights) holding all four taxa;
    those that leave them unresolved add a third to each CF and count in
    ngenes. A quartet without genes has CFs of 0 and ngenes 0, as in
    PhyloNetworks (``[0.0, 0.0, 0.0, 0.0]``)."""
    if rule not in RULES:
        raise ValueError(f"rule must be one of {RULES}, not {rule!r}")
    counts = np.asarray(counts)
    weighted = counts.dtype.kind == "f"
    shares = counts.astype(np.float64)
    ngenes = shares.sum(axis=1)
    if rule == "mscquartets":
        if with_all_four is None:
            raise ValueError("rule='mscquartets' needs with_all_four, the genes holding all four taxa")
        held = np.asarray(with_all_four, dtype=np.float64)
        shares = shares + ((held - ngenes) / 3)[:, None]
        ngenes = held
    with np.errstate(invalid="ignore", divide="ignore"):
        cfs = np.where(ngenes[:, None] > 0, shares / ngenes[:, None], 0.0)
    return TableCF(cfs, ngenes if weighted else np.rint(ngenes).astype(np.int64))


def table_cf(trees, quartets, *, groups=None, weights=None, unresolved: str = "phylonetworks", presence=None,
             tests: bool = False, threads=None) -> TableCF:
    """The tableCF rows of ``quartets`` over the trees of a ``TreeSet``.

    Parameters
    ----------
    trees : norvane.TreeSet
        The gene trees, best read by ``TreeSet.read`` (contracting poorly
        supported edges leaves genes unresolved, which this counts right).
    quartets : rows of four taxa, by name or index, as ``tally_quartets`` takes;
        with ``groups``, rows of four groups.
    groups : mapping, optional
        Groups of taxa (alleles of a species), as ``tally_quartets`` takes
        them. Each gene then counts each choice of one allele per species
        with weight ``1/(n_a n_b n_c n_d)``, its alleles of each species
        present in it: PhyloNetworks' ``countquartetsintrees`` with a taxon
        map. ngenes is then a float64 sum.
    weights : one per tree, optional
        Each gene counts its weight; ngenes is then the weighted sum.
    unresolved : {"phylonetworks", "mscquartets"}
        How a gene holding all four taxa unresolved counts: not at all
        (PhyloNetworks), or a third to each CF (MSCquartets). With groups, a
        gene holding every group spreads its unresolved share so.
    presence : bool array (trees, taxa), optional
        ``trees.taxon_presence()``, when the caller already holds it.
    tests : bool
        Also give ``p_star``: MSCquartets' star-tree test (``norvane.stats.p_star``,
        Pearson's chi-square of three equal topologies) of each row's counts.
    threads : int, optional
        As for ``tally_quartets``.
    """
    if groups is None:
        counts = trees.tally_quartets(quartets, weights=weights, threads=threads)
    else:
        counts = trees.tally_quartets(quartets, groups=groups, normalize=True, weights=weights, threads=threads)
    if unresolved != "mscquartets":
        table = concordance(counts, rule=unresolved)
    else:
        held = trees.taxon_presence() if presence is None else presence
        if groups is None:
            rows, _, weighting, _ = type(trees)._check_batch_arguments(
                "quartets", quartets, taxa=trees.taxa, tree_count=len(trees), weights=weights)
            with_all_four = held[:, rows].all(axis=2)  # (trees, m)
        else:
            rows, _, members, _, weighting, _ = type(trees)._check_group_arguments(
                "quartets", quartets, groups=groups, taxa=trees.taxa, tree_count=len(trees), weights=weights)
            with_all_four = _groups_held(held, members, rows)
        if weighting is None:
            genes = np.count_nonzero(with_all_four, axis=0)
        else:
            genes = weighting @ with_all_four
        table = concordance(counts, genes, rule=unresolved)
    if tests:
        table = table._replace(p_star=star_test(table.cfs * np.asarray(table.ngenes, np.float64)[:, None]))
    return table


def _groups_held(held, members, rows) -> np.ndarray:
    """bool (trees, m): whether each tree holds a member of every group of each
    row, from the checked groups' members (taxon indexes) and rows (group numbers)."""
    any_of = np.stack([held[:, taxa].any(axis=1) for taxa in members], axis=1) if members else \
        np.zeros((len(held), 0), bool)
    return any_of[:, rows].all(axis=2)
