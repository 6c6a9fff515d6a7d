"""Quartet concordance factors, as PhyloNetworks' tableCF holds them.

PhyloNetworks (``countquartetsintrees``, ``tablequartetCF``) counts, for each
four-taxon set, the gene trees that resolve it: a gene that lacks one of the
four taxa, or holds them in a polytomy, adds nothing, and ``ngenes`` is the
number of genes that resolve the quartet. MSCquartets' ``quartetTableResolved``
instead spreads each unresolved gene holding all four taxa as 1/3 to each
topology; that rule is the option ``unresolved="mscquartets"``.
"""

from __future__ import annotations

import warnings
from typing import NamedTuple

import numpy as np

import norvane
from norvane.stats.branches import _group_members, star_test

# How a gene that holds the four taxa without resolving them counts.
RULES = ("phylonetworks", "mscquartets")

# PhyloNetworks numbers the taxa from 1 and joins the two sides with "_":
# TreeSet.QUARTET_SHAPES "01|23" is its CF12_34.
CF_COLUMNS = ["CF" + label.translate(str.maketrans("0123|", "1234_")) for label in norvane.TreeSet.QUARTET_SHAPES]
TAXON_COLUMNS = ["t1", "t2", "t3", "t4"]


class TableCF(NamedTuple):
    """The concordance factors of m quartets: ``cfs`` (m, 3) float64, column k
    the share of genes showing ``TreeSet.QUARTET_SHAPES[k]`` (CF12_34, CF13_24,
    CF14_23); ``ngenes`` (m,) the genes behind them, int64, or float64 sums of
    weights with weights or groups; ``p_star`` (m,) with ``tests=True``,
    MSCquartets' star-tree test of the counts ``cfs * ngenes``, else None;
    ``quartets`` (m, 4) the rows' taxon (or group) names (str objects) when the
    table was made by ``table_cf``, else None. ``table`` gives the columns
    of PhyloNetworks' tableCF, ready for ``pandas.DataFrame``."""

    cfs: np.ndarray
    ngenes: np.ndarray
    p_star: np.ndarray | None = None
    quartets: np.ndarray | None = None

    @property
    def table(self) -> dict:
        """{column: 1-D array}: t1..t4 (with names), CF12_34, CF13_24,
        CF14_23, ngenes and, with tests, p_star: one entry per quartet."""
        columns: dict = {}
        if self.quartets is not None:
            columns.update(zip(TAXON_COLUMNS, np.asarray(self.quartets).T))
        columns.update(zip(CF_COLUMNS, np.asarray(self.cfs).T))
        columns["ngenes"] = np.asarray(self.ngenes)
        if self.p_star is not None:
            columns["p_star"] = np.asarray(self.p_star)
        return columns


def concordance(counts, with_all_four=None, *rule_given, unresolved=None, rule=None) -> TableCF:
    """CFs and ngenes from the resolved counts (m, 3) of ``tally_quartets``.

    With ``unresolved="phylonetworks"`` (the default) ngenes is the row's
    sum: the genes (or weights) that resolve the quartet. With
    ``unresolved="mscquartets"``, ``with_all_four`` (m,) gives the genes (or
    weights) holding all four taxa; those that leave them unresolved add a
    third to each CF and count in ngenes. A quartet without genes has CFs
    of 0 and ngenes 0, as in PhyloNetworks (``[0.0, 0.0, 0.0, 0.0]``).
    ``rule=`` (or a third argument) is the older name of ``unresolved=``,
    deprecated."""
    if rule_given or rule is not None:
        if len(rule_given) > 1:
            raise TypeError(f"concordance() takes at most 3 positional arguments ({2 + len(rule_given)} given)")
        if unresolved is not None:
            raise TypeError("concordance() takes unresolved= or its older name rule=, not both")
        warnings.warn(
            "concordance(): rule= is deprecated; use the keyword unresolved=", DeprecationWarning, stacklevel=2
        )
        unresolved = rule_given[0] if rule_given else rule
    unresolved = RULES[0] if unresolved is None else unresolved
    if unresolved not in RULES:
        raise ValueError(f"unresolved must be one of {RULES}, not {unresolved!r}")
    counts = np.asarray(counts)
    weighted = counts.dtype.kind == "f"
    shares = counts.astype(np.float64)
    ngenes = shares.sum(axis=1)
    if unresolved == "mscquartets":
        if with_all_four is None:
            raise ValueError("unresolved='mscquartets' needs with_all_four, the genes holding all four taxa")
        held = np.asarray(with_all_four, dtype=np.float64)
        shares = shares + ((held - ngenes) / 3)[:, None]
        ngenes = held
    with np.errstate(invalid="ignore", divide="ignore"):
        cfs = np.where(ngenes[:, None] > 0, shares / ngenes[:, None], 0.0)
    return TableCF(cfs, ngenes if weighted else np.rint(ngenes).astype(np.int64))


def _tree_set_first(function: str, ts, trees):
    """(ts, trees) for a call whose first argument was once named `trees`:
    a TreeSet given as trees= is taken, with a DeprecationWarning."""
    if ts is None and isinstance(trees, norvane.TreeSet):
        warnings.warn(
            f"{function}(): the TreeSet is the first argument, ts; trees= now means tree indexes",
            DeprecationWarning,
            stacklevel=3,
        )
        return trees, None
    if not isinstance(ts, norvane.TreeSet):
        raise TypeError(f"{function}(): ts must be a norvane.TreeSet, not {type(ts).__name__!r}")
    return ts, trees


def table_cf(
    ts=None,
    quartets=None,
    *,
    groups=None,
    trees=None,
    weights=None,
    unresolved: str = "phylonetworks",
    presence=None,
    tests: bool = False,
    threads=None,
) -> TableCF:
    """The tableCF rows of ``quartets`` over the gene trees of ``ts``.

    Parameters
    ----------
    ts : norvane.TreeSet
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
    trees : array_like of int, optional
        As for ``tally_quartets``: the trees to count (a tree listed twice
        counts twice); by default every tree once.
    weights : one per tree (or per entry of ``trees``), optional
        Each gene counts its weight; ngenes is then the weighted sum.
    unresolved : {"phylonetworks", "mscquartets"}
        How a gene holding all four taxa unresolved counts: not at all
        (PhyloNetworks), or a third to each CF (MSCquartets). With groups, a
        gene holding every group spreads its unresolved share so.
    presence : bool array (trees, taxa), optional
        ``ts.taxon_presence()``, when the caller already holds it.
    tests : bool
        Also give ``p_star``: MSCquartets' star-tree test (``norvane.stats.star_test``,
        Pearson's chi-square of three equal topologies) of each row's counts.
    threads : int, optional
        As for ``tally_quartets``.

    Returns
    -------
    TableCF
        With the rows' names in ``quartets``; ``.table`` is the tableCF as
        columns (``pandas.DataFrame(result.table)``), and
        ``write_table_cf`` writes it as PhyloNetworks reads it.

    The TreeSet was once the keyword ``trees=``: that form still works, with
    a DeprecationWarning.
    """
    ts, trees = _tree_set_first("table_cf", ts, trees)
    if groups is None:
        counts = ts.tally_quartets(quartets, trees=trees, weights=weights, threads=threads)
    else:
        counts = ts.tally_quartets(
            quartets, groups=groups, trees=trees, normalize=True, weights=weights, threads=threads
        )
    if unresolved != "mscquartets":
        table = concordance(counts, unresolved=unresolved)
    else:
        held = ts.taxon_presence() if presence is None else presence
        rows, chosen, weighting, _ = _batch_arguments(
            ts, quartets if groups is None else np.zeros((0, 4), np.intp), trees, weights
        )
        held = held if chosen is None else held[chosen]
        if groups is None:
            with_all_four = held[:, rows].all(axis=2)  # (trees, m)
        else:
            group_rows, _, members, _, _, _ = type(ts)._check_group_arguments(
                "quartets", quartets, groups=groups, taxa=ts.taxa, tree_count=len(ts), trees=trees, weights=weights
            )
            with_all_four = _groups_held(held, members, group_rows)
        if weighting is None:
            genes = np.count_nonzero(with_all_four, axis=0)
        else:
            genes = weighting @ with_all_four
        table = concordance(counts, genes, unresolved=unresolved)
    if tests:
        table = table._replace(p_star=star_test(table.cfs * np.asarray(table.ngenes, np.float64)[:, None]))
    return table._replace(quartets=_row_names(ts.taxa, quartets, groups))


def _batch_arguments(ts, rows, trees, weights):
    """(rows, trees, weights, threads) checked and converted as the batch
    calls do: the one place that asks the binding for it."""
    return type(ts)._check_batch_arguments(
        "quartets", rows, taxa=ts.taxa, tree_count=len(ts), trees=trees, weights=weights
    )


def _row_names(taxa, rows, groups) -> np.ndarray:
    """(m, 4) str: the names of the rows' taxa, or groups with `groups`
    (rows of indexes number the groups in the mapping's order)."""
    names = np.asarray(taxa if groups is None else list(_group_members(taxa, groups)), dtype=object)
    array = np.asarray(rows, dtype=object).reshape(-1, 4)
    if array.size and not isinstance(array.flat[0], str):
        return names[np.asarray(rows, dtype=np.intp).reshape(-1, 4)]
    return array


def write_table_cf(path, table: TableCF) -> None:
    """Writes `table` (with its quartets' names, as ``table_cf`` gives it)
    as PhyloNetworks' tableCF CSV, which ``readTableCF`` reads: columns
    t1,t2,t3,t4, CF12_34, CF13_24, CF14_23, ngenes (a whole count printed
    whole) and, with tests, p_star (NA for a row without genes). `path` is
    a file name or an open text file."""
    if table.quartets is None:
        raise ValueError("write_table_cf needs the quartets' names: a TableCF from table_cf")
    names = np.asarray(table.quartets, dtype=object).reshape(-1, 4)
    distinct, where = np.unique(names.astype(str), return_inverse=True)
    quoted = np.array([csv_cell(name) for name in distinct.tolist()], dtype=object)[where.reshape(names.shape)]
    lines = table_cf_lines(quoted, table, tests=table.p_star is not None)
    header = ",".join(TAXON_COLUMNS + CF_COLUMNS + ["ngenes"] + (["p_star"] if table.p_star is not None else []))
    if hasattr(path, "write"):
        path.write(header + "\n" + lines)
        return
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write(header + "\n" + lines)


def table_cf_lines(names: np.ndarray, table: TableCF, *, tests: bool = False, drop_empty: bool = False) -> str:
    """The CSV lines of `table`'s rows, whose taxon names, quoted as CSV
    cells (``csv_cell``), are `names` (m, 4): the cells formatted by numpy,
    once per distinct value."""
    columns = [*names.T, *float_texts(table.cfs).T, count_texts(table.ngenes)]
    if tests:
        p_star = np.asarray(table.p_star, dtype=np.float64)
        columns.append(np.where(np.isnan(p_star), "NA", float_texts(p_star)))
    if drop_empty:
        columns = [column[np.asarray(table.ngenes) != 0] for column in columns]
    if not len(columns[0]):
        return ""
    return "\n".join(map(",".join, zip(*(column.tolist() for column in columns)))) + "\n"


def csv_cell(text: str) -> str:
    """A cell as the csv module writes it: quoted when it holds a comma, a
    quote or a line break, its quotes doubled."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def float_texts(values: np.ndarray) -> np.ndarray:
    """The shortest text that reads back as each float (Python's repr),
    formatted once per distinct value: concordance factors repeat a lot."""
    values = np.asarray(values, dtype=np.float64)
    distinct, where = np.unique(values, return_inverse=True)
    return distinct.astype(str)[where.reshape(values.shape)]


# The relative distance from a whole number within which a float sum of
# counts prints as that whole number: far above the rounding of a sum of
# reciprocals, far below any share a real weight gives.
WHOLE_TOLERANCE = 1e-9


def count_texts(values: np.ndarray) -> np.ndarray:
    """Counts as text: whole ones (a float sum within rounding of a whole
    number too, as 510.99999999999994 for 511 genes) as integers, others as
    the shortest text that reads back as the same float."""
    values = np.asarray(values)
    if values.dtype.kind in "iu":
        return values.astype(str)
    whole = np.rint(values)
    near = np.abs(values - whole) <= WHOLE_TOLERANCE * np.maximum(1.0, np.abs(values))
    return np.where(near, whole.astype(np.int64).astype(str), float_texts(values))


def _groups_held(held, members, rows) -> np.ndarray:
    """bool (trees, m): whether each tree holds a member of every group of each
    row, from the checked groups' members (taxon indexes) and rows (group numbers)."""
    any_of = (
        np.stack([held[:, taxa].any(axis=1) for taxa in members], axis=1) if members else np.zeros((len(held), 0), bool)
    )
    return np.asarray(any_of[:, rows].all(axis=2))
