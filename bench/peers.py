"""What a user would otherwise run: the same 15 counts from general tree libraries
and from plain Python.

Every implementation has `load(path)`, which builds its trees from the file and
returns how many it holds, and `tally(names)`, which returns the 15 counts for
the five names in norvane's numbering (quintet_shapes.py): a tree that lacks one
of the names, or whose restriction to them is not fully resolved, is counted
nowhere.
"""

from __future__ import annotations

import re

from quintet_shapes import TOPOLOGY_BY_CODES, TOPOLOGY_COUNT, input_bit, split_code, topology_from_sides

BITS = [input_bit(t) for t in range(5)]


class Norvane:
    name = "norvane"

    def load(self, path: str) -> int:
        import norvane

        self.trees = norvane.TreeSet(path)
        return len(self.trees)

    def tally(self, names) -> list[int]:
        return self.trees.tally_single_quintet(tuple(names))


class DendroPy:
    """One taxon namespace for the file; per tree, the tree restricted to the
    five taxa and its bipartitions."""

    name = "dendropy"

    def load(self, path: str) -> int:
        import dendropy

        self.namespace = dendropy.TaxonNamespace()
        self.trees = dendropy.TreeList.get(
            path=path,
            schema="newick",
            taxon_namespace=self.namespace,
            preserve_underscores=True,
            rooting="force-unrooted",
        )
        return len(self.trees)

    def tally(self, names) -> list[int]:
        counts = [0] * TOPOLOGY_COUNT
        taxa = [self.namespace.get_taxon(label=n) for n in names]
        if any(t is None for t in taxa):
            raise KeyError("Taxon not found")
        masks = [self.namespace.taxon_bitmask(t) for t in taxa]
        from dendropy.utility.error import SeedNodeDeletionException

        for tree in self.trees:
            try:
                small = tree.extract_tree_with_taxa(taxa=taxa)
            except SeedNodeDeletionException:
                continue  # none of the five taxa is in the tree
            if len(small.leaf_nodes()) != 5:
                continue  # the tree lacks one of the taxa
            small.is_rooted = False
            small.encode_bipartitions()
            sides = []
            for bipartition in small.bipartition_encoding:
                leaves = bipartition.leafset_bitmask
                sides.append(sum(b for b, m in zip(BITS, masks) if leaves & m))
            k = topology_from_sides(sides)
            if k is not None:
                counts[k] += 1
        return counts


class Ete3:
    """ete3.Tree per line; per tree a pruned copy and its edges."""

    name = "ete3"

    def load(self, path: str) -> int:
        from ete3 import Tree

        with open(path, encoding="utf-8") as f:
            self.trees = [Tree(line, format=0) for line in f]
        return len(self.trees)

    def tally(self, names) -> list[int]:
        counts = [0] * TOPOLOGY_COUNT
        bit = dict(zip(names, BITS))
        wanted = set(names)
        for tree in self.trees:
            if not wanted.issubset(tree.get_leaf_names()):
                continue
            small = tree.copy()
            small.prune(list(names))
            sides = [sum(bit[leaf.name] for leaf in side) for side, _ in small.iter_edges()]
            k = topology_from_sides(sides)
            if k is not None:
                counts[k] += 1
        return counts


class TreeSwift:
    """treeswift.read_tree_newick on the file; per tree extract_tree_with and a
    postorder pass for the clusters."""

    name = "treeswift"

    def load(self, path: str) -> int:
        import warnings

        import treeswift

        # extract_tree_with warns for every inner node it drops that has a
        # label (the support values); a user would silence it too.
        warnings.filterwarnings("ignore", category=UserWarning, module="treeswift")
        trees = treeswift.read_tree_newick(path)
        self.trees = trees if isinstance(trees, list) else [trees]
        return len(self.trees)

    def tally(self, names) -> list[int]:
        counts = [0] * TOPOLOGY_COUNT
        bit = dict(zip(names, BITS))
        wanted = set(names)
        for tree in self.trees:
            small = tree.extract_tree_with(wanted)
            sides = []
            leaves = 0
            cluster = {}
            for node in small.traverse_postorder():
                if node.is_leaf():
                    leaves += 1
                    cluster[node] = bit.get(node.label, 0)
                else:
                    m = 0
                    for child in node.children:
                        m |= cluster[child]
                    cluster[node] = m
                    sides.append(m)
            if leaves != 5:
                continue  # the tree lacks one of the taxa
            k = topology_from_sides(sides)
            if k is not None:
                counts[k] += 1
        return counts


# Tokens of one Newick line: punctuation, a branch length (dropped), a comment
# (dropped) or a label.
_TOKEN = re.compile(r"[(),;]|:[^(),;\[]*|\[[^\]]*\]|[^(),:;\[ ][^(),:;\[]*| ")
_POPCOUNT = [bin(m).count("1") for m in range(32)]


class PurePython:
    """Its own tokenizer; each tree kept as a parent array and a dict from leaf
    name to node, so a tree that lacks a taxon is passed over at once, and the
    clusters of the five taxa come from their paths to the root."""

    name = "pure-python"

    def load(self, path: str) -> int:
        self.trees = []
        findall = _TOKEN.findall
        with open(path, encoding="utf-8", newline="") as f:
            for line in f:
                parent = [-1]
                leaves = {}
                v = 0
                for token in findall(line.rstrip("\r\n")):
                    c = token[0]
                    if c == "(":
                        parent.append(v)
                        v = len(parent) - 1
                    elif c == ",":
                        parent.append(parent[v])
                        v = len(parent) - 1
                    elif c == ")":
                        v = parent[v]
                        if v < 0:
                            v = 0
                    elif c == ";":
                        break
                    elif c in ":[ ":
                        continue
                    elif len(parent) - 1 == v:
                        leaves[token] = v  # a node without children: a leaf
                self.trees.append((parent, leaves))
        return len(self.trees)

    def tally(self, names) -> list[int]:
        counts = [0] * TOPOLOGY_COUNT
        n0, n1, n2, n3, n4 = names
        popcount = _POPCOUNT
        by_codes = TOPOLOGY_BY_CODES
        for parent, leaves in self.trees:
            if n0 not in leaves or n1 not in leaves or n2 not in leaves or n3 not in leaves or n4 not in leaves:
                continue
            cluster = {}
            get = cluster.get
            for bit, v in ((16, leaves[n0]), (8, leaves[n1]), (4, leaves[n2]), (2, leaves[n3]), (1, leaves[n4])):
                v = parent[v]
                while v >= 0:
                    cluster[v] = get(v, 0) | bit
                    v = parent[v]
            codes = {split_code(m) for m in cluster.values() if 2 <= popcount[m] <= 3}
            if len(codes) == 2:
                counts[by_codes[tuple(sorted(codes))]] += 1
        return counts


PEERS = {p.name: p for p in (Norvane, DendroPy, Ete3, TreeSwift, PurePython)}
