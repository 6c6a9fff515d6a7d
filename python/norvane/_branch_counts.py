"""The result of ``TreeSet.branch_counts``, which the extension module builds.

Private: the package's own namespace holds only ``TreeSet`` and
``InternalFailure``, so the extension imports this module once and takes its
name off the package again.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping

# The table's columns: per inner branch, (name, field, column of that field or None).
_COLUMNS = (
    ("node", "branches", None),
    ("lower_clades", "lower_clades", None),
    ("upper_clades", "upper_clades", None),
    ("LR_SO", "quartets", 0),
    ("RS_LO", "quartets", 1),
    ("RO_LS", "quartets", 2),
    ("gCF_N", "concordance", 0),
    ("gDF1_N", "concordance", 1),
    ("gDF2_N", "concordance", 2),
    ("gDFP_N", "concordance", 3),
    ("gN", "decisive", None),
    ("f1", "quartet_fractions", 0),
    ("f2", "quartet_fractions", 1),
    ("f3", "quartet_fractions", 2),
)


class BranchCounts(Mapping):
    """What the gene trees say about each inner branch of a species tree.

    ``table`` holds one row per inner branch, as equal-length 1-D columns
    ready for ``pandas.DataFrame``: ``node`` (the node below the branch),
    ``lower_clades``, ``upper_clades``, ``LR_SO``, ``RS_LO``, ``RO_LS`` (gene
    quartets of one taxon per clade resolved each way), ``gCF_N``, ``gDF1_N``,
    ``gDF2_N``, ``gDFP_N`` (decisive genes holding the branch, RS|LO, RO|LS,
    or none of them), ``gN`` (decisive genes) and ``f1``, ``f2``, ``f3``
    (each gene's quartets of each arrangement over its choices of one taxon
    per clade, summed: ASTRAL's effective counts). The whole tree's ``score``
    and ``total`` are attributes, and so are the arrays and the tree itself
    (``leaves``, ``parents``, ``leaf``, ``branches``, ``lower_clades``,
    ``upper_clades``, ``subtree_ends``, ``leaf_of_taxon``, ``quartets``,
    ``quartet_fractions``, ``concordance``, ``decisive``), as ``TreeSet.branch_counts`` describes
    them. Reading it as the dict it was (``counts["quartets"]``) still works
    for this release, with a ``DeprecationWarning``.
    """

    def __init__(self, fields: dict):
        self._fields = dict(fields)
        self.__dict__.update(self._fields)

    @property
    def table(self) -> dict:
        """One row per inner branch: a dict of equal-length 1-D columns."""
        fields = self._fields
        return {name: fields[field] if column is None else fields[field][:, column] for name, field, column in _COLUMNS}

    def __getitem__(self, key):
        warnings.warn(
            f"branch_counts(...)[{key!r}] is deprecated and will be removed in the next release; "
            f"read the attribute .{key} or the columns of .table",
            DeprecationWarning,
            stacklevel=2,
        )
        return self._fields[key]

    def __iter__(self):
        return iter(self._fields)

    def __len__(self) -> int:
        return len(self._fields)

    def __repr__(self) -> str:
        return f"BranchCounts({len(self._fields['branches'])} branches, score={self._fields['score']!r})"
