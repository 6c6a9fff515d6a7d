"""Group topology counts of a tree sequence by tskit's count_topologies, its
rooted topologies of the groups mapped to the unrooted shapes of
TreeSet.QUARTET_SHAPES and TreeSet.QUINTET_SHAPES."""

from __future__ import annotations

import re

import numpy as np
import tskit

import norvane
from norvane.stats.twisst import _many_group_newicks


def _splits(leaf_sets, k: int) -> frozenset:
    """The unrooted splits, each as the side without group 0."""
    whole = frozenset(range(k))
    out = set()
    for side in leaf_sets:
        if 2 <= len(side) <= k - 2:
            out.add(side if 0 not in side else whole - side)
    return frozenset(out)


def newick_splits(newick: str, k: int) -> frozenset:
    """The splits of an unrooted Newick text whose leaves are the digits 0 to k - 1."""
    open_at, clades = [], []
    for place, char in enumerate(newick):
        if char == "(":
            open_at.append(place)
        elif char == ")":
            start = open_at.pop()
            clades.append(frozenset(int(d) for d in re.findall(r"\d", newick[start:place])))
    return _splits(clades, k)


def shape_splits(k: int, *, subsets: bool = False) -> list[frozenset]:
    """The splits of each norvane shape of k groups, in its numbering (for
    four and five groups counted by subsets, in the numbering of six to eight)."""
    if k > 5 or subsets:
        return [newick_splits(text, k) for text in _many_group_newicks([str(g) for g in range(k)])]
    if k == 4:
        return [_splits([frozenset({int(s[0]), int(s[1])})], 4) for s in norvane.TreeSet.QUARTET_SHAPES]
    shapes = []
    for label in norvane.TreeSet.QUINTET_SHAPES:
        x, y, _, u, v = map(int, re.findall(r"\d", label))
        shapes.append(_splits([frozenset({x, y}), frozenset({u, v})], 5))
    return shapes


def rooted_splits(k: int, rank) -> frozenset:
    tree = tskit.Tree.unrank(k, rank)
    return _splits([frozenset(tree.samples(u)) for u in tree.nodes() if tree.is_internal(u)], k)


def oracle_counts(ts: tskit.TreeSequence, groups: list[list[int]], *, subsets: bool = False) -> np.ndarray:
    """uint64 (trees, shapes): tskit's counts of every tree, mapped."""
    k = len(groups)
    place = {splits: s for s, splits in enumerate(shape_splits(k, subsets=subsets))}
    out = np.zeros((ts.num_trees, len(place)), dtype=np.uint64)
    key = tuple(range(k))
    for t, counter in enumerate(ts.count_topologies(groups)):
        for rank, count in counter[key].items():
            shape = place.get(rooted_splits(k, rank))
            if shape is not None:
                out[t, shape] += count
    return out


def joined_at_the_top(ts: tskit.TreeSequence) -> tskit.TreeSequence:
    """`ts` with one node above all roots of every tree, joining them."""
    tables = ts.dump_tables()
    top = tables.nodes.add_row(time=ts.max_root_time + 1)
    for tree in ts.trees():
        for root in tree.roots:
            tables.edges.add_row(tree.interval.left, tree.interval.right, top, root)
    tables.sort()
    tables.edges.squash()
    tables.sort()
    return tables.tree_sequence()
