"""Topology weights of groups of samples along a genome, from a tskit tree sequence.

A tree sequence (msprime, SLiM, tsinfer, Relate and others write them as
``.trees`` files) holds the trees of a genome as one table of edges, each edge
holding over an interval. :func:`topology_weights` counts, in every tree, the
choices of one sample per group under each unrooted shape the choice's subtree
shows, as twisst weighs topologies, exactly. The counts are kept up to date as
edges leave and enter along the genome: each tree costs the paths from its
changed edges to the root, not a pass over all its nodes.

Unresolved choices. A choice that meets at a polytomy counts under no shape.
Where the sequence is not fully coalesced, a tree has several roots; they are
taken as joined at one polytomy above them all, so a choice counts under a
shape only when every way of joining the roots would show it (two samples
under one root and two under another show their split whatever the joining;
three roots each holding one of a choice leave it unresolved). A sample in no
edge of a tree is a root of its own. Each tree's ``unresolved`` is its number
of choices (the product of the group sizes) less the choices counted.

tskit is an optional dependency: ``pip install 'norvane[tskit]'``.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass
from typing import Mapping, Sequence

import numpy as np

try:
    import tskit
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("norvane.tskit needs tskit: pip install 'norvane[tskit]'") from error

import norvane
from norvane.stats.twisst import topology_newicks, write_weights

# twisst weighs four to eight groups.
MAX_GROUPS = 8
# Four and five groups are updated edge by edge; six to eight are counted
# tree by tree by the pass over subsets of the groups.
SUPPORTED_GROUPS = (4, 5, 6, 7, 8)


@dataclass(frozen=True)
class SequenceWeights:
    """The counts of every tree of a sequence, in order.

    ``left`` and ``right`` (float64, one entry per tree) are each tree's
    interval of the genome; ``counts`` (uint64, trees by shapes) the choices
    of one sample per group under each shape, the shapes numbered as
    ``TreeSet.QUARTET_SHAPES`` (four groups) or ``TreeSet.QUINTET_SHAPES``
    (five) number them, for six to eight as twisst's ``topology_newicks``
    names them, and named by ``topologies``; ``unresolved`` (uint64, or
    Python integers where the choices pass 64 bits) the choices that no
    shape counts; ``groups`` the group names and
    ``sizes`` their numbers of samples."""

    left: np.ndarray
    right: np.ndarray
    counts: np.ndarray
    unresolved: np.ndarray
    groups: tuple[str, ...]
    sizes: tuple[int, ...]

    @property
    def choices(self) -> int:
        """The number of choices of one sample per group, in every tree."""
        return math.prod(self.sizes)

    @property
    def topologies(self) -> list[str]:
        """The Newick text of each shape, with the group names."""
        return topology_newicks(list(self.groups))

    @property
    def weights(self) -> np.ndarray:
        """float64 (trees, shapes): each tree's share of the choices under each shape."""
        return self.counts / float(self.choices)


@dataclass(frozen=True)
class Windows:
    """Span-weighted means over windows of the genome: ``start`` and ``end``
    (float64) bound each window, ``trees`` (int64) counts the trees that
    overlap it, ``weights`` (float64, windows by shapes) is each shape's share
    of the choices averaged over the window by the span each tree covers in
    it, and ``unresolved`` the same for the unresolved share."""

    start: np.ndarray
    end: np.ndarray
    trees: np.ndarray
    weights: np.ndarray
    unresolved: np.ndarray

    @property
    def mid(self) -> np.ndarray:
        return (self.start + self.end) / 2


def _load(sequence) -> tskit.TreeSequence:
    if isinstance(sequence, tskit.TreeSequence):
        return sequence
    if isinstance(sequence, (str, os.PathLike)):
        try:
            return tskit.load(sequence)
        except tskit.FileFormatError as error:
            raise ValueError(f"cannot read {os.fspath(sequence)} as a tree sequence: {error}") from None
    raise TypeError(f"expected a tskit.TreeSequence or the path of a .trees file, not {type(sequence).__name__!r}")


def _population_groups(ts: tskit.TreeSequence, populations) -> dict[str, list[int]]:
    names = {}
    for population in ts.populations():
        metadata = population.metadata
        if isinstance(metadata, dict) and isinstance(metadata.get("name"), str):
            names[metadata["name"]] = population.id
    groups: dict[str, list[int]] = {}
    for place, population in enumerate(populations):
        if isinstance(population, str):
            if population not in names:
                raise ValueError(f"populations[{place}]: no population is named {population!r}")
            number = names[population]
            name = population
        else:
            number = int(population)
            if not 0 <= number < ts.num_populations:
                raise ValueError(f"populations[{place}]: population {number} is outside [0, {ts.num_populations})")
            name = next((key for key, value in names.items() if value == number), f"pop{number}")
        groups[name] = ts.samples(population=number).tolist()
    return groups


def _named_groups(groups) -> dict[str, list[int]]:
    if isinstance(groups, Mapping):
        return {str(name): list(members) for name, members in groups.items()}
    listed = list(groups)
    if len(listed) > MAX_GROUPS:
        raise ValueError(f"topology weights take at most {MAX_GROUPS} groups, not {len(listed)}")
    return {chr(ord("A") + k): list(members) for k, members in enumerate(listed)}


def group_of_nodes(ts: tskit.TreeSequence, groups: Mapping[str, Sequence[int]]) -> np.ndarray:
    """int32 per node of `ts`: the place of its group among `groups`, or -1.
    Raises ValueError for more than eight groups, an empty group, a node that
    is not a sample and a sample in two groups."""
    if len(groups) > MAX_GROUPS:
        raise ValueError(f"topology weights take at most {MAX_GROUPS} groups, not {len(groups)}")
    if len(groups) not in SUPPORTED_GROUPS:
        raise ValueError(f"tree sequences are weighed in 4 to 8 groups, not {len(groups)}")
    group_of = np.full(ts.num_nodes, -1, dtype=np.int32)
    is_sample = np.zeros(ts.num_nodes, dtype=bool)
    is_sample[ts.samples()] = True
    names = list(groups)
    for place, name in enumerate(names):
        members = groups[name]
        if len(members) == 0:
            raise ValueError(f"group {name!r} is empty")
        for member in members:
            node = int(member)
            if not 0 <= node < ts.num_nodes or not is_sample[node]:
                raise ValueError(f"group {name!r}: node {member} is not a sample of the tree sequence")
            if group_of[node] != -1:
                raise ValueError(f"sample {node} is in groups {names[group_of[node]]!r} and {name!r}")
            group_of[node] = place
    return group_of


def _edge_columns(ts: tskit.TreeSequence) -> tuple:
    # The tree sequence's own arrays where tskit has them (no copy of the tables).
    if hasattr(ts, "edges_left") and hasattr(ts, "indexes_edge_insertion_order"):
        return (
            ts.edges_left,
            ts.edges_right,
            ts.edges_parent,
            ts.edges_child,
            ts.indexes_edge_insertion_order,
            ts.indexes_edge_removal_order,
        )
    tables = ts.tables
    return (
        tables.edges.left,
        tables.edges.right,
        tables.edges.parent,
        tables.edges.child,
        tables.indexes.edge_insertion_order,
        tables.indexes.edge_removal_order,
    )


def topology_weights(
    sequence, groups=None, *, populations=None, recount: bool = False, subsets: bool = False, threads: int | None = None
) -> SequenceWeights:
    """Counts every tree of `sequence` (a ``tskit.TreeSequence`` or the path of
    a ``.trees`` file) for the groups: `groups` a mapping of name to sample
    node ids, or a sequence of sample id lists as tskit's ``sample_sets``
    (named A, B, ...), or else `populations`, population ids or names whose
    samples make the groups. With `recount`, every tree is counted by a full
    pass instead of being updated from the last (the same counts, slower).
    Six to eight groups are counted tree by tree by the pass over subsets of
    the groups, which `subsets` asks for with four or five too (their shapes
    are then numbered as those of six to eight, the order of
    ``norvane.stats.twisst.topology_newicks`` for more than five groups).
    `threads` (default: every core) count runs of consecutive trees apart,
    each from the forest where it starts; the counts are the same."""
    ts = _load(sequence)
    if (groups is None) == (populations is None):
        raise ValueError("give the groups as groups= or as populations=, one of the two")
    named = _population_groups(ts, populations) if populations is not None else _named_groups(groups)
    group_of = group_of_nodes(ts, named)
    if ts.num_edges == 0:
        raise ValueError("the tree sequence has no edges: none of its trees joins two samples")
    found = norvane.TreeSet._count_tree_sequence(
        _edge_columns(ts), group_of, ts.sequence_length, recount=recount, subsets=subsets, threads=threads
    )
    counts = found["counts"]
    sizes = tuple(len(members) for members in named.values())
    choices = math.prod(sizes)
    if choices <= np.iinfo(np.uint64).max:
        unresolved = np.uint64(choices) - counts.sum(axis=1, dtype=np.uint64)
    else:  # past 64 bits the choices are exact only as Python integers
        unresolved = np.array([choices - int(total) for total in counts.sum(axis=1, dtype=object)], dtype=object)
    return SequenceWeights(found["left"], found["right"], counts, unresolved, tuple(named), sizes)


def windows(weights: SequenceWeights, *, size: float | None = None, trees: int | None = None) -> Windows:
    """Span-weighted means of the weights over windows: of `size` base pairs
    from position 0 (the last one ends with the sequence), or of `trees`
    consecutive trees. Exactly one of the two."""
    if (size is None) == (trees is None):
        raise ValueError("give the windows as size= (base pairs) or as trees= (trees per window), one of the two")
    left, right = weights.left, weights.right
    shares = np.column_stack([weights.weights, weights.unresolved / float(weights.choices)])
    if trees is not None:
        if trees < 1:
            raise ValueError(f"trees={trees}: a window holds at least one tree")
        starts = np.arange(0, len(left), trees)
        ends = np.minimum(starts + trees, len(left))
        span = right - left
        sums = np.add.reduceat(shares * span[:, None], starts, axis=0)
        means = sums / np.add.reduceat(span, starts)[:, None]
        return Windows(left[starts], right[ends - 1], ends - starts, means[:, :-1], means[:, -1])
    assert size is not None  # one of the two, checked above
    if not size > 0:
        raise ValueError(f"size={size}: a window spans a positive number of base pairs")
    length = float(right[-1])
    edges = np.arange(0.0, length, size)
    start, end = edges, np.minimum(edges + size, length)
    # The overlap of each tree with each window, window by window over the
    # trees that reach into it (the trees are sorted and tile the genome).
    first = np.searchsorted(right, start, side="right")
    last = np.searchsorted(left, end, side="left")
    means = np.empty((len(start), shares.shape[1]))
    for w in range(len(start)):
        overlap = np.minimum(right[first[w] : last[w]], end[w]) - np.maximum(left[first[w] : last[w]], start[w])
        means[w] = overlap @ shares[first[w] : last[w]] / overlap.sum()
    return Windows(start, end, (last - first).astype(np.int64), means[:, :-1], means[:, -1])


def write_windows(out, weights: SequenceWeights, found: Windows) -> None:
    """The windows as a tab-separated table: start, end, mid, trees, a mean
    weight per topology (topo1 ...) and the unresolved share, after the
    ``#topoK`` lines of the weights file."""
    topologies = weights.topologies
    out.writelines(f"#topo{k} {newick}\n" for k, newick in enumerate(topologies, 1))
    out.write(
        "\t".join(
            ["start", "end", "mid", "trees"] + [f"topo{k}" for k in range(1, len(topologies) + 1)] + ["unresolved"]
        )
        + "\n"
    )
    for k in range(len(found.start)):
        cells = [
            repr(float(found.start[k])),
            repr(float(found.end[k])),
            repr(float(found.mid[k])),
            str(int(found.trees[k])),
        ] + [repr(float(x)) for x in found.weights[k]]
        out.write("\t".join(cells + [repr(float(found.unresolved[k]))]) + "\n")


_SAMPLE_NAME = re.compile(r"n?(\d+)")


def sample_ids(names: Sequence[str]) -> list[int]:
    """Node ids of samples named by id ("0") or as tskit's ``as_newick`` names
    them ("n0")."""
    ids = []
    for name in names:
        matched = _SAMPLE_NAME.fullmatch(name)
        if matched is None:
            raise ValueError(f"sample {name!r}: name a sample by its node id (0) or as tskit's Newick does (n0)")
        ids.append(int(matched.group(1)))
    return ids


def write_sequence_weights(
    path,
    groups: Mapping[str, Sequence[str]],
    out,
    windows_out=None,
    *,
    window_size: float | None = None,
    window_trees: int | None = None,
    unresolved: bool = False,
) -> SequenceWeights:
    """What ``norvane weights --tree-sequence`` writes: twisst's weights file
    (one row per tree, in order) to `out`, and to `windows_out` when given the
    windows (by default 100 windows of equal length)."""
    named = {name: sample_ids(members) for name, members in groups.items()}
    found = topology_weights(path, named)
    write_weights(out, list(found.groups), found.counts, found.unresolved.tolist() if unresolved else None)
    if windows_out is not None:
        if window_size is None and window_trees is None:
            window_size = float(found.right[-1]) / 100
        write_windows(windows_out, found, windows(found, size=window_size, trees=window_trees))
    return found
