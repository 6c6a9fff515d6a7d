"""Topology weights over groups of taxa, in the layout of twisst's weights file.

twisst (Martin & Van Belleghem 2017) weighs each topology of the groups by the
share of all one-sample-per-group choices whose subtree shows it. Its weights
file holds one ``#topoK NEWICK`` line per topology, then a tab-separated table:
a header ``topo1 ... topoN`` and one row of absolute counts per tree. The counts
here are exact; twisst's own exact method enumerates the choices, and samples
them past a cut-off.

The topologies are numbered as ``TreeSet.QUARTET_SHAPES`` (four groups) or
``TreeSet.QUINTET_SHAPES`` (five) number the shapes, and six to eight by the
rooted topology of the others hung from the first group (``topology_newicks``),
which is not twisst's own
order: the ``#topo`` lines say which is which, and twisst's plotting code reads
them from the file.
"""

from __future__ import annotations

import functools
import math
import re
from typing import Mapping, NamedTuple, Sequence

import numpy as np

import norvane
from norvane.stats.branches import _group_members
from norvane.stats.table_cf import _tree_set_first

# twisst's four to eight groups: four and five by the per-tree calls, six to
# eight by the pass over subsets of the groups.
SUPPORTED_GROUPS = (4, 5, 6, 7, 8)


@functools.lru_cache(maxsize=None)
def _rooted(mask: int) -> tuple[str, ...]:
    """The rooted topologies of the groups in `mask` (bit g for group g), in
    the order the pass over subsets numbers them: by the split into the part
    holding the lowest group (increasing as a mask) and the rest, then by the
    part's topology, then by the rest's."""
    if mask & (mask - 1) == 0:
        return (str(mask.bit_length() - 1),)
    low = mask & -mask
    out = []
    for part in range(1, mask):
        if part & mask == part and part & low:
            out += [f"({a},{b})" for a in _rooted(part) for b in _rooted(mask & ~part)]
    return tuple(out)


def _many_group_newicks(names: Sequence[str]) -> list[str]:
    """Six to eight groups: each shape as the rooted topology of groups 1 to
    k - 1 hung from group 0."""
    full = (1 << len(names)) - 1
    return [
        re.sub(r"\d", lambda digit: names[int(digit.group())], f"(0,{rooted[1:-1]});") for rooted in _rooted(full & ~1)
    ]


def topology_newicks(names: Sequence[str]) -> list[str]:
    """The Newick text of each shape with the group names in place of the
    input numbers: "((A,B),(C,D));" for QUARTET_SHAPES "01|23",
    "((A,B),C,(D,E));" for QUINTET_SHAPES "((0,1),2,(3,4))"."""
    if len(names) == 4:
        return [
            f"(({names[int(s[0])]},{names[int(s[1])]}),({names[int(s[3])]},{names[int(s[4])]}));"
            for s in norvane.TreeSet.QUARTET_SHAPES
        ]
    if len(names) == 5:
        return [
            re.sub(r"\d", lambda digit: names[int(digit.group())], label) + ";"
            for label in norvane.TreeSet.QUINTET_SHAPES
        ]
    if len(names) in SUPPORTED_GROUPS:
        return _many_group_newicks(names)
    raise ValueError(f"topology weights need 4 to 8 groups, not {len(names)}")


class TopologyWeights(NamedTuple):
    """Each tree's choices of one taxon per group by the topology they show:
    ``counts`` uint64 (trees, topologies), the topologies numbered as
    ``topology_newicks`` gives them; ``unresolved`` (a list of int per tree)
    the choices present in the tree that no topology counts (a polytomy).
    ``table`` gives twisst's columns, ready for ``pandas.DataFrame``."""

    counts: np.ndarray
    unresolved: list

    @property
    def table(self) -> dict:
        """{column: 1-D array}: topo1 ... topoN (twisst's names) and
        unresolved, one entry per tree."""
        columns = {f"topo{k}": column for k, column in enumerate(np.asarray(self.counts).T, 1)}
        columns["unresolved"] = np.asarray(self.unresolved)
        return columns


def topology_weights(
    ts=None, groups: Mapping[str, Sequence[str]] | None = None, *, trees=None, threads: int | None = None
) -> TopologyWeights:
    """twisst's topology weights of the groups, in their mapping order, in
    each tree of ``ts`` (or of the trees ``trees`` indexes, a tree listed
    twice counted twice): a ``TopologyWeights`` of the exact counts, which
    unpacks as ``(counts, unresolved)``. unresolved is the product of the
    members each group has in the tree less the row's sum. The TreeSet was
    once the keyword ``trees=``: that form still works, with a
    DeprecationWarning."""
    ts, trees = _tree_set_first("topology_weights", ts, trees)
    if groups is None:
        raise TypeError("topology_weights() needs groups, a mapping of group name to taxa")
    names = list(groups)
    if len(names) not in SUPPORTED_GROUPS:
        raise ValueError(f"topology weights need 4 to 8 groups, not {len(names)}")
    if len(names) > 5:
        members = list(_group_members(ts.taxa, groups).values())
        counts = ts._group_topologies_per_tree(members, trees=trees, threads=threads)
    else:
        per_tree = ts.tally_quartets_per_tree if len(names) == 4 else ts.tally_quintets_per_tree
        counts = per_tree(names, groups=groups, trees=trees, threads=threads)
    present = members_present(ts, [groups[name] for name in names])
    if trees is not None:
        present = present[np.asarray(trees, dtype=np.intp)]
    unresolved = [math.prod(row) - total for row, total in zip(present.tolist(), counts.sum(axis=1, dtype=object))]
    return TopologyWeights(counts, unresolved)


def members_present(trees: norvane.TreeSet, groups: Sequence[Sequence[str | int]]) -> np.ndarray:
    """int64 (trees, groups): how many members of each group (taxon names or
    indexes into ``trees.taxa``, each counted once) each tree holds."""
    held = trees.taxon_presence()
    column = {name: k for k, name in enumerate(trees.taxa)}
    members = [sorted({m if isinstance(m, int) else column[m] for m in group}) for group in groups]
    return np.stack([held[:, m].sum(axis=1) for m in members], axis=1) if members else np.zeros((len(trees), 0), int)


def write_weights(out, names: Sequence[str], counts: np.ndarray, unresolved=None) -> None:
    """twisst's weights file: the #topo lines, the header and a row of counts
    per tree, with a last column "unresolved" when `unresolved` is given."""
    topologies = topology_newicks(names)
    out.writelines(f"#topo{k} {newick}\n" for k, newick in enumerate(topologies, 1))
    header = [f"topo{k}" for k in range(1, len(topologies) + 1)] + ([] if unresolved is None else ["unresolved"])
    out.write("\t".join(header) + "\n")
    if unresolved is None:
        out.writelines("\t".join(map(str, row)) + "\n" for row in counts.tolist())
    else:
        out.writelines("\t".join(map(str, row + [left])) + "\n" for row, left in zip(counts.tolist(), unresolved))
