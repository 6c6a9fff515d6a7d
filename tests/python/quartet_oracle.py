"""Quartet shapes of gene trees by treeswift, with no part of norvane.

Each tree becomes a table of its clusters (which taxa lie below each node).
A quartet is resolved in a tree exactly when the tree has an edge with two of
its four taxa on each side; the pair on the side of the first taxon names the
shape, as TreeSet.QUARTET_SHAPES does.
"""

import numpy as np
import treeswift

# The pair of places on one side of each shape's split, as a bit set over the
# four places, whichever side the cluster holds: 0 = 01|23, 1 = 02|13, 2 = 03|12.
_SHAPE_OF_SIDE = {0b0011: 0, 0b1100: 0, 0b0101: 1, 0b1010: 1, 0b1001: 2, 0b0110: 2}


def clusters(line, index):
    """Boolean (nodes, taxa) table of the taxa below each node of the Newick
    `line`; `index` maps a label to its column."""
    tree = treeswift.read_tree_newick(line)
    rows = []
    below = {}
    for node in tree.traverse_postorder():
        if node.is_leaf():
            below[node] = [index[node.label]]
        else:
            below[node] = [t for child in node.children for t in below.pop(child)]
        row = np.zeros(len(index), dtype=bool)
        row[below[node]] = True
        rows.append(row)
    return np.array(rows)


def quartet_shapes(lines, taxa, quartets):
    """int8 (m, trees): the shape of each quartet (rows of four distinct taxon
    indexes into `taxa`) in each tree, -1 where a taxon is missing, -2 where
    the tree holds the four without resolving them."""
    index = {name: k for k, name in enumerate(taxa)}
    quartets = np.asarray(quartets)
    weights = np.array([1, 2, 4, 8])
    shapes = np.full((len(quartets), len(lines)), -1, dtype=np.int8)
    for t, line in enumerate(lines):
        table = clusters(line, index)
        present = table.any(axis=0)[quartets].all(axis=1)
        sides = (table[:, quartets] * weights).sum(axis=2)  # (nodes, m)
        seen = np.zeros((len(quartets), 3), dtype=bool)
        for side, shape in _SHAPE_OF_SIDE.items():
            seen[:, shape] |= (sides == side).any(axis=0)
        resolved = present & (seen.sum(axis=1) == 1)
        shapes[present & ~resolved, t] = -2
        shapes[resolved, t] = seen[resolved].argmax(axis=1)
    return shapes
