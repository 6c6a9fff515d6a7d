"""Figures of norvane's results, drawn with matplotlib (``pip install 'norvane[plot]'``)."""

from typing import Any, Mapping, Sequence

import numpy as np
from matplotlib.axes import Axes
from numpy.typing import ArrayLike, NDArray

from norvane.stats import TableCF
from norvane.stats.rooting import Rooting

__all__ = [
    "branch_shares",
    "concordance_tree",
    "quintet_shares",
    "root_shares",
    "ternary",
    "ternary_coordinates",
    "topology_weights",
]

def concordance_tree(
    scores: Mapping[str, Any], *, labels: Sequence[str] = ("gCF", "q1"), ax: Axes | None = None
) -> Axes:
    """The species tree of ``score_branches`` with each inner branch labelled by its values."""

def branch_shares(
    scores: Mapping[str, Any], *, columns: Sequence[str] = ("q1", "q2", "q3"), ax: Axes | None = None
) -> Axes:
    """Each inner branch's three topologies as one stacked horizontal bar."""

def ternary_coordinates(cfs: ArrayLike) -> NDArray[np.float64]:
    """(m, 2) plane coordinates of rows of three shares summing to 1."""

def ternary(table: TableCF | ArrayLike, *, alpha: float = 0.05, ax: Axes | None = None) -> Axes:
    """A ternary plot of quartet concordance factors, the star test's rejections marked."""

def topology_weights(
    weights: ArrayLike,
    topologies: Sequence[str],
    *,
    positions: ArrayLike | None = None,
    window: int = 1,
    ax: Axes | None = None,
) -> Axes:
    """Topology weights along the gene trees or a genome, stacked."""

def quintet_shares(counts: ArrayLike, *, names: Sequence[str] | None = None, ax: Axes | None = None) -> Axes:
    """The shares of the 15 quintet shapes of one quintet as bars, largest first."""

def root_shares(rooting: Rooting, *, ax: Axes | None = None) -> Axes:
    """The species tree rooted on its best edge, each edge coloured by its bootstrap share of the root."""
