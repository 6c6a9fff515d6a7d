"""Quintet and quartet tallies over tree files sharded across a Dask cluster.

Every shard reads with ``TreeSet.read``; shards follow the reader's trees (runs
of whole files, or parts of one file's trees), and the counts equal one
process's ``TreeSet.read(paths)`` exactly.
"""

import os
from typing import Any, Iterable, Literal, Mapping, Sequence, Union, overload

import numpy as np
from numpy.typing import NDArray

_Path = Union[str, "os.PathLike[str]"]
_Rows = Any  # rows of names or indexes, as TreeSet's batch calls take them, or a frame offering to_numpy()
_TreeIndexes = Union[NDArray[np.integer[Any]], Sequence[int]]  # noqa: UP007 - an alias, not an annotation
_Weights = Union[NDArray[np.floating[Any]], NDArray[np.integer[Any]], Sequence[float]]  # noqa: UP007 - an alias
# Group name -> taxa (names or indexes), or taxon name -> group name.
_Groups = Union[Mapping[str, Iterable[Union[str, int]]], Mapping[str, str]]  # noqa: UP007 - an alias
_Row = Union[Sequence[str], Sequence[int], NDArray[np.integer[Any]]]  # noqa: UP007 - an alias

class StaleShardError(RuntimeError):
    """A shard does not hold the trees the handle was opened with: a file
    changed while it was read or since, or could not be read again."""

class ShardedTreeSet:
    """The trees of several files spread over a Dask cluster, used like one TreeSet."""

    taxa: tuple[str, ...]
    """The union of the shards' taxa, in order of first appearance."""
    sources: tuple[tuple[str, int, str | None], ...]
    """(file, number, NEXUS name) of each tree, as ``TreeSet.read(paths).sources``."""

    def __len__(self) -> int: ...
    def __enter__(self) -> ShardedTreeSet: ...
    def __exit__(self, *exc: object) -> None: ...
    def close(self) -> None:
        """Releases the shards on the workers."""
    @property
    def shard_count(self) -> int: ...
    def shard_text(self, number: int) -> str:
        """Shard ``number`` (from 0) as messages name it: its files and trees."""
    @overload
    def tally_quintets(
        self,
        quintets: _Rows,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: None = None,
        threads: int | None = None,
        normalize: Literal[False] = False,
        progress: bool = False,
    ) -> NDArray[np.uint64]: ...
    @overload
    def tally_quintets(
        self,
        quintets: _Rows,
        *,
        groups: _Groups,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        normalize: Literal[True],
        progress: bool = False,
    ) -> NDArray[np.float64]: ...
    @overload
    def tally_quintets(
        self,
        quintets: _Rows,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: _Weights,
        threads: int | None = None,
        normalize: bool = False,
        progress: bool = False,
    ) -> NDArray[np.float64]:
        """Counts of the 15 shapes per quintet, as ``TreeSet.tally_quintets`` over all the trees
        (with ``groups``, rows of groups, summed over the shards)."""
    @overload
    def tally_quartets(
        self,
        quartets: _Rows,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: None = None,
        threads: int | None = None,
        normalize: Literal[False] = False,
        progress: bool = False,
    ) -> NDArray[np.uint64]: ...
    @overload
    def tally_quartets(
        self,
        quartets: _Rows,
        *,
        groups: _Groups,
        trees: _TreeIndexes | None = None,
        weights: _Weights | None = None,
        threads: int | None = None,
        normalize: Literal[True],
        progress: bool = False,
    ) -> NDArray[np.float64]: ...
    @overload
    def tally_quartets(
        self,
        quartets: _Rows,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        weights: _Weights,
        threads: int | None = None,
        normalize: bool = False,
        progress: bool = False,
    ) -> NDArray[np.float64]:
        """Counts of the 3 shapes per quartet, as ``TreeSet.tally_quartets`` over all the trees."""
    def tally_quintets_per_tree(
        self,
        row: _Row,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        threads: int | None = None,
        progress: bool = False,
    ) -> NDArray[np.uint64]:
        """Each tree's counts of one row, as ``TreeSet.tally_quintets_per_tree``, in the handle's tree order."""
    def tally_quartets_per_tree(
        self,
        row: _Row,
        *,
        groups: _Groups | None = None,
        trees: _TreeIndexes | None = None,
        threads: int | None = None,
        progress: bool = False,
    ) -> NDArray[np.uint64]:
        """Each tree's counts of one row, as ``TreeSet.tally_quartets_per_tree``, in the handle's tree order."""
    def quintet_shapes(
        self, quintets: _Rows, *, threads: int | None = None, progress: bool = False
    ) -> NDArray[np.int8]:
        """The shape of each quintet in each tree, as ``TreeSet.quintet_shapes``."""
    def quartet_shapes(
        self, quartets: _Rows, *, threads: int | None = None, progress: bool = False
    ) -> NDArray[np.int8]:
        """The shape of each quartet in each tree, as ``TreeSet.quartet_shapes``."""

def plan_shards(sizes: Sequence[int], shards: int) -> list[tuple[tuple[int, ...], tuple[int, int]]]:
    """What each shard reads: (file indexes, (part, parts)), from the file sizes."""

def open_sharded(
    client: Any,
    paths: _Path | Sequence[_Path],
    shards: int | None = None,
    *,
    min_support: float | None = None,
    min_length: float | None = None,
    support_index: int = -1,
    support_scale: Literal["auto", "proportion", "percent"] = "auto",
    progress: bool = False,
) -> ShardedTreeSet:
    """Reads the tree files as ``shards`` shards (by default one per worker),
    each with ``TreeSet.read`` and these options, resident on a worker.

    A file the reader refuses raises its error (ValueError naming the file,
    line and column; OSError), as ``TreeSet.read(paths)`` would.
    """
