"""Quartet concordance factors, as PhyloNetworks' tableCF holds them."""

import os
from typing import IO, Any, Iterable, Literal, Mapping, NamedTuple, Sequence, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import deprecated

from norvane import TreeSet

_Rule = Literal["phylonetworks", "mscquartets"]
_Quartets = Union[  # noqa: UP007 - an alias, not an annotation
    Sequence[Sequence[str]], NDArray[np.str_], NDArray[np.integer[Any]], Sequence[Sequence[int]]
]
_Weights = Union[NDArray[np.floating[Any]], NDArray[np.integer[Any]], Sequence[float]]  # noqa: UP007 - an alias

RULES: tuple[str, ...]
CF_COLUMNS: list[str]
TAXON_COLUMNS: list[str]
WHOLE_TOLERANCE: float

class TableCF(NamedTuple):
    """The concordance factors of m quartets.

    ``cfs`` (m, 3) float64: column k the share of genes showing
    ``TreeSet.QUARTET_SHAPES[k]`` (CF12_34, CF13_24, CF14_23); ``ngenes`` (m,)
    the genes behind them, int64, or float64 sums of weights with weights or
    groups; ``p_star`` (m,) with ``tests=True``, MSCquartets' star-tree test
    of the counts ``cfs * ngenes``, else None; ``quartets`` (m, 4) the rows'
    taxon (or group) names from ``table_cf``, else None.
    """

    cfs: NDArray[np.float64]
    ngenes: NDArray[np.int64] | NDArray[np.float64]
    p_star: NDArray[np.float64] | None = None
    quartets: NDArray[np.object_] | None = None
    @property
    def table(self) -> dict[str, NDArray[Any]]:
        """PhyloNetworks' tableCF columns, one entry per quartet, ready for ``pandas.DataFrame``."""

@overload
def concordance(
    counts: NDArray[np.uint64] | NDArray[np.float64],
    with_all_four: NDArray[np.integer[Any]] | NDArray[np.floating[Any]] | None = None,
    *,
    unresolved: _Rule | None = None,
) -> TableCF:
    """CFs and ngenes from the resolved counts (m, 3) of ``tally_quartets``.

    With ``unresolved="phylonetworks"`` (the default) ngenes is the row's
    sum: the genes (or weights) that resolve the quartet. With
    ``unresolved="mscquartets"``, ``with_all_four`` (m,) gives the genes (or
    weights) holding all four taxa; those that leave them unresolved add a
    third to each CF and count in ngenes. A quartet without genes has CFs of
    0 and ngenes 0, as in PhyloNetworks.
    """

@overload
@deprecated("rule= is the older name of unresolved=")
def concordance(
    counts: NDArray[np.uint64] | NDArray[np.float64],
    with_all_four: NDArray[np.integer[Any]] | NDArray[np.floating[Any]] | None = None,
    *,
    rule: _Rule,
) -> TableCF: ...
def write_table_cf(path: str | os.PathLike[str] | IO[str], table: TableCF) -> None:
    """Writes a ``table_cf`` result as PhyloNetworks' tableCF CSV."""

def table_cf_lines(names: NDArray[np.object_], table: TableCF, *, tests: bool = False, drop_empty: bool = False) -> str:
    """The CSV lines of a table's rows, its names already quoted as CSV cells."""

def csv_cell(text: str) -> str:
    """A cell as the csv module writes it."""

def float_texts(values: ArrayLike) -> NDArray[np.str_]:
    """The shortest text that reads back as each float."""

def count_texts(values: ArrayLike) -> NDArray[np.str_]:
    """Counts as text, whole ones as integers."""

def table_cf(
    ts: TreeSet,
    quartets: _Quartets,
    *,
    groups: Mapping[str, Iterable[str | int]] | Mapping[str, str] | None = None,
    trees: ArrayLike | None = None,
    weights: _Weights | None = None,
    unresolved: _Rule = "phylonetworks",
    presence: NDArray[np.bool_] | None = None,
    tests: bool = False,
    threads: int | None = None,
) -> TableCF:
    """The tableCF rows of ``quartets`` over the trees of a ``TreeSet``.

    A gene lacking one of the four taxa adds nothing; one holding them
    unresolved adds nothing (PhyloNetworks, the default) or a third to each CF
    (``unresolved="mscquartets"``). ngenes counts the genes behind the CFs,
    the weighted sum with ``weights``. ``presence`` is
    ``ts.taxon_presence()`` when the caller holds it already; ``trees``
    picks genes by index, as ``tally_quartets`` does. The result carries the
    rows' names (``quartets``) and gives its columns as ``.table``.

    With ``groups`` (as ``tally_quartets`` takes them) the rows name groups,
    and each gene counts each one-taxon-per-group choice with weight
    ``1/(n_a n_b n_c n_d)``: PhyloNetworks' multi-allele rule. ``tests=True``
    adds ``p_star``, MSCquartets' star-tree test of each row.

    Examples
    --------
    >>> ts = norvane.TreeSet.read("genes.nex", min_support=0.7)
    >>> table = norvane.stats.table_cf(ts, [("Human", "Chimpanzee", "Gorilla", "Mouse")])
    >>> table.cfs.shape, table.ngenes.shape
    ((1, 3), (1,))
    """
