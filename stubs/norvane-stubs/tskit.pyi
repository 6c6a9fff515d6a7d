"""Topology weights of groups of samples along a genome, from a tskit tree sequence."""

import os
from dataclasses import dataclass
from typing import IO, Iterable, Mapping, Sequence

import numpy as np
import tskit  # type: ignore[import-untyped]
from numpy.typing import NDArray

MAX_GROUPS: int
SUPPORTED_GROUPS: tuple[int, ...]

_Sequence = tskit.TreeSequence | str | os.PathLike[str]

@dataclass(frozen=True)
class SequenceWeights:
    """The counts of every tree of a sequence, in order."""

    left: NDArray[np.float64]
    right: NDArray[np.float64]
    counts: NDArray[np.uint64]
    unresolved: NDArray[np.uint64] | NDArray[np.object_]
    groups: tuple[str, ...]
    sizes: tuple[int, ...]
    @property
    def choices(self) -> int: ...
    @property
    def topologies(self) -> list[str]: ...
    @property
    def weights(self) -> NDArray[np.float64]: ...

@dataclass(frozen=True)
class Windows:
    """Span-weighted means of the weights over windows of the genome."""

    start: NDArray[np.float64]
    end: NDArray[np.float64]
    trees: NDArray[np.int64]
    weights: NDArray[np.float64]
    unresolved: NDArray[np.float64]
    @property
    def mid(self) -> NDArray[np.float64]: ...

def group_of_nodes(ts: tskit.TreeSequence, groups: Mapping[str, Sequence[int]]) -> NDArray[np.int32]:
    """The place of each node's group among `groups`, or -1."""

def topology_weights(
    sequence: _Sequence,
    groups: Mapping[str, Sequence[int]] | Sequence[Sequence[int]] | None = None,
    *,
    populations: Iterable[int | str] | None = None,
    recount: bool = False,
    subsets: bool = False,
    threads: int | None = None,
) -> SequenceWeights:
    """Counts every tree of the sequence for the groups."""

def windows(weights: SequenceWeights, *, size: float | None = None, trees: int | None = None) -> Windows:
    """Span-weighted means of the weights over windows of base pairs or of trees."""

def write_windows(out: IO[str], weights: SequenceWeights, found: Windows) -> None:
    """The windows as a tab-separated table after the #topo lines."""

def sample_ids(names: Sequence[str]) -> list[int]:
    """Node ids of samples named by id ("0") or as tskit's Newick names them ("n0")."""

def write_sequence_weights(
    path: _Sequence,
    groups: Mapping[str, Sequence[str]],
    out: IO[str],
    windows_out: IO[str] | None = None,
    *,
    window_size: float | None = None,
    window_trees: int | None = None,
    unresolved: bool = False,
) -> SequenceWeights:
    """What `norvane weights --tree-sequence` writes: the weights file, and the windows."""
