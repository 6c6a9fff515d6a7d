"""Topology weights over groups of taxa, in the layout of twisst's weights file."""

from typing import IO, Any, Mapping, NamedTuple, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from norvane import TreeSet

SUPPORTED_GROUPS: tuple[int, ...]

def topology_newicks(names: Sequence[str]) -> list[str]:
    """The Newick text of each shape with the group names in place of the input numbers."""

class TopologyWeights(NamedTuple):
    """Each tree's choices by topology (``counts``), and those it leaves unresolved."""

    counts: NDArray[np.uint64]
    unresolved: list[int]
    @property
    def table(self) -> dict[str, NDArray[Any]]:
        """twisst's columns topo1 ... topoN and unresolved, one entry per tree."""

def topology_weights(
    ts: TreeSet,
    groups: Mapping[str, Sequence[str]],
    *,
    trees: ArrayLike | None = None,
    threads: int | None = None,
) -> TopologyWeights:
    """twisst's topology weights: each tree's choices by shape, and those it leaves unresolved."""

def members_present(trees: TreeSet, groups: Sequence[Sequence[str | int]]) -> NDArray[np.int64]:
    """How many members of each group each tree holds, (trees, groups)."""

def write_weights(
    out: IO[str], names: Sequence[str], counts: NDArray[np.uint64], unresolved: Sequence[int] | None = None
) -> None:
    """twisst's weights file: the #topo lines, the header and a row of counts per tree."""
