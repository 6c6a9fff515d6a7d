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
from typing import Mapping, Sequence

import numpy as np

import norvane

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
    return [re.sub(r"\d", lambda digit: names[int(digit.group())], f"(0,{rooted[1:-1]});")
            for rooted in _rooted(full & ~1)]


def topology_newicks(names: Sequence[str]) -> list[str]:
    """The Newick text of each shape with the group names in place of the
    input numbers: "((A,B),(C,D));" for QUARTET_SHAPES "01|23",
    "((A,B),C,(D,E));" for QUINTET_SHAPES "((0,1),2,(3,4))"."""
    if len(names) == 4:
        return [f"(({names[int(s[0])]},{names[int(s[1])]}),({names[int(s[3])]},{names[int(s[4])]}));"
                for s in norvane.TreeSet.QUARTET_SHAPES]
    if len(names) == 5:
        return [re.sub(r"\d", lambda digit: names[int(digit.group())], label) + ";"
                for label in norvane.TreeSet.QUINTET_SHAPES]
    if len(names) in SUPPORTED_GROUPS:
        return _many_group_newicks(names)
    raise ValueError(f"topology weights need 4 to 8 groups, not {len(names)}")


def topology_weights(trees: norvane.TreeSet, groups: Mapping[str, Sequence[str]], *, threads: int | None = None):
    """(counts, unresolved) for the groups in their mapping order: counts is
    uint64 (trees, topologies), each tree's choices of one taxon per group by
    the shape they show; unresolved (a list of int per tree) the choices
    present in the tree that no shape counts (a polytomy), the product of the
    members each group has in the tree less the row's sum."""
    names = list(groups)
    if len(names) not in SUPPORTED_GROUPS:
        raise ValueError(f"topology weights need 4 to 8 groups, not {len(names)}")
    if len(names) > 5:
        counts = trees._group_topologies_per_tree(_member_indexes(trees, groups), threads=threads)
    else:
        per_tree = trees.tally_quartets_per_tree if len(names) == 4 else trees.tally_quintets_per_tree
        counts = per_tree(names, groups=groups, threads=threads)
    present = members_present(trees, [groups[name] for name in names])
    unresolved = [math.prod(row) - total for row, total in zip(present.tolist(), counts.sum(axis=1, dtype=object))]
    return counts, unresolved


def _member_indexes(trees: norvane.TreeSet, groups: Mapping[str, Sequence[str]]) -> list[list[int]]:
    """Each group's taxa as indexes into ``trees.taxa``; a taxon in two groups,
    an unknown taxon or an empty group is a ValueError."""
    column = {name: k for k, name in enumerate(trees.taxa)}
    owner: dict[str, str] = {}
    out = []
    for group, members in groups.items():
        if not members:
            raise ValueError(f"group {group!r} is empty")
        for member in members:
            if member not in column:
                raise ValueError(f"groups[{group!r}]: unknown taxon {member!r}")
            if owner.setdefault(member, group) != group:
                raise ValueError(f"groups: taxon {member!r} is in both group {owner[member]!r} and group {group!r}")
        out.append(sorted({column[member] for member in members}))
    return out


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
