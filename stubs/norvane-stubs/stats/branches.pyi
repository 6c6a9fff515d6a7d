"""A species tree's branches scored by the gene trees: ASTRAL's quartet
support, local posteriors, lengths and polytomy test, and IQ-TREE's gene
concordance factors."""

import os
from typing import Any, Mapping, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray
from typing_extensions import deprecated

from norvane import TreeSet

_Groups = Union[Mapping[str, Sequence[Union[str, int]]], Mapping[str, str]]  # noqa: UP007 - an alias
_SpeciesTree = Union[str, bytes, os.PathLike[str]]  # noqa: UP007 - an alias

DEFAULT_LAMBDA: float
UNBOUNDED_LENGTH: float

class SpeciesTreeWarning(UserWarning):
    """Taxa of the gene trees that the species tree leaves out: they count nowhere."""

def log_betainc(a: float, b: float, x: float) -> float:
    """The logarithm of the regularized incomplete beta function I_x(a, b)."""

def local_posteriors(effective: ArrayLike, *, lam: float = 0.5) -> NDArray[np.float64]:
    """ASTRAL's local posteriors pp1 pp2 pp3 (m, 3) of each branch's three
    arrangements, from their effective gene counts (m, 3), under the Yule
    prior of rate `lam` (keyword-only)."""

def branch_lengths(q1: ArrayLike, effective_genes: ArrayLike, *, lam: float = 0.5) -> NDArray[np.float64]:
    """Branch lengths in coalescent units, ASTRAL's estimate from q1 and EN,
    under the Yule prior of rate `lam` (keyword-only)."""

def star_test(counts: ArrayLike) -> NDArray[np.float64]:
    """The chi-square p-value (m,) that the three counts of each row are
    equally likely."""

@deprecated("p_star is the older name of star_test")
def p_star(counts: ArrayLike) -> NDArray[np.float64]:
    """The older name of ``star_test``."""

def quartet_support(
    quartets: ArrayLike, quartets_around: ArrayLike
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """q (m, 3), EN (m,) and the effective counts f = q EN (m, 3)."""

def concordance_factors(concordance: ArrayLike, decisive: ArrayLike) -> dict[str, NDArray[np.float64]]:
    """IQ-TREE's gCF, gDF1, gDF2, gDFP (percentages) and their counts."""

def score_branches(
    ts: TreeSet,
    species_tree: _SpeciesTree,
    *,
    groups: _Groups | None = None,
    trees: ArrayLike | None = None,
    weights: ArrayLike | None = None,
    threads: int | None = None,
    lam: float = 0.5,
) -> BranchScores:
    """Every inner branch of a species tree scored by the gene trees of ``ts``."""

class BranchScores:
    """The scores of a species tree's inner branches: ``table`` (one column
    per value, ready for ``pandas.DataFrame``), the whole tree's
    ``quartet_score`` and ``normalized_quartet_score``, the gene quartet
    counts ``quartets`` (m, 3) and the species ``tree``."""

    TREE_KEYS: tuple[str, ...]
    SCALAR_KEYS: tuple[str, ...]
    table: dict[str, Any]
    quartet_score: float
    normalized_quartet_score: float
    quartets: NDArray[np.float64]
    tree: dict[str, Any]
    def __init__(self, values: dict[str, Any]) -> None: ...
    def __len__(self) -> int: ...
    @deprecated("read .table[key], .quartet_score, .normalized_quartet_score, .quartets or .tree")
    def __getitem__(self, key: str) -> Any: ...
