"""Rooting a species tree by quintets of unrooted gene trees.

Under the multispecies coalescent the unrooted gene trees of five taxa tell
the rooted species tree apart (Allman, Degnan & Rhodes 2011), while those of
four never show the root. `quintet_probabilities` gives the chance of each of
the 15 unrooted shapes under a rooted five-taxon species tree; `root_species_tree`
places the root of a larger unrooted species tree on the edge, and at the
point along it, whose quintet probabilities best explain the gene trees'
quintet counts, by a composite likelihood over quintets.

The model. With one lineage per taxon, the n lineages entering a branch of
length t leave it as m with Tavare's probability g_{n,m}(t), and every order of
pair merges is equally likely, so the chance of a given sequence of n - m
merges is the product of 1 / C(k, 2) over the k lineages present at each merge.
Above the root everything merges. Each rooted shape on five leaves
(caterpillar, balanced, pseudo-caterpillar) thus gives a short table of terms,
one per choice of the lineage counts leaving its three inner branches: the
product of the three g's times the shares of the 15 unrooted shapes that the
merge orders give. An evaluation is that table against the g's of the lengths.

Gene-tree error. A share `epsilon` of each shape's probability moves to its
four NNI neighbours among the 15 (a quarter to each).
"""

from __future__ import annotations

import itertools
import math
import os
import re
from fractions import Fraction
from functools import lru_cache

import numpy as np

import norvane

#: The rooted shapes on five leaves, numbered 0, 1, 2; each by its clusters
#: above the leaves, the three inner branches in the order of `lengths`.
ROOTED_SHAPES = ("caterpillar", "balanced", "pseudo-caterpillar")
_CANONICAL = {
    # ((((0,1),2),3),4): branches above {0,1}, {0,1,2}, {0,1,2,3}
    0: ((0, 1), (0, 1, 2), (0, 1, 2, 3)),
    # ((0,1),(2,(3,4))): branches above {0,1}, {3,4}, {2,3,4}
    1: ((0, 1), (3, 4), (2, 3, 4)),
    # (((0,1),(2,3)),4): branches above {0,1}, {2,3}, {0,1,2,3}
    2: ((0, 1), (2, 3), (0, 1, 2, 3)),
}

#: Largest free length on a pendant root edge; beyond it the probabilities
#: no longer change in double precision.
MAX_PENDANT_LENGTH = 20.0

#: Default budget of quintets times genes tallied before a sample is drawn.
DEFAULT_BUDGET = 200_000_000

_FLOOR = 1e-300


# ---------------------------------------------------------------------------
# The 15 unrooted shapes


def _shape_pairs():
    """Per shape of TreeSet.QUINTET_SHAPES, its two cherries as frozensets."""
    out = []
    for label in norvane.TreeSet.QUINTET_SHAPES:
        digits = [int(c) for c in re.findall(r"\d", label)]
        out.append(frozenset({frozenset(digits[0:2]), frozenset(digits[3:5])}))
    return out


_SHAPE_PAIRS = _shape_pairs()
_SHAPE_OF_PAIRS = {pairs: k for k, pairs in enumerate(_SHAPE_PAIRS)}


def _shape_of_clusters(clusters):
    """The unrooted shape index of a resolved tree given by its clusters
    (sets of leaf positions 0..4; trivial ones are ignored)."""
    pairs = set()
    for cluster in clusters:
        cluster = frozenset(cluster)
        if len(cluster) == 2:
            pairs.add(cluster)
        elif len(cluster) == 3:
            pairs.add(frozenset(range(5)) - cluster)
    return _SHAPE_OF_PAIRS[frozenset(pairs)]


def _nni_neighbours():
    """(15, 15) 0/1: shapes one NNI apart. Two shapes are NNI neighbours when
    they share one of their two splits."""
    splits = []
    for pairs in _SHAPE_PAIRS:
        splits.append({min(p, frozenset(range(5)) - p, key=sorted) for p in pairs})
    out = np.zeros((15, 15))
    for a in range(15):
        for b in range(15):
            if a != b and splits[a] & splits[b]:
                out[a, b] = 1.0
    return out


NNI_NEIGHBOURS = _nni_neighbours()


def _permutation_table():
    """(120, 15) int: for permutation `perm` of the five positions (canonical
    position i is row position perm[i]), the row shape of each canonical shape."""
    perms = list(itertools.permutations(range(5)))
    table = np.zeros((len(perms), 15), dtype=np.intp)
    for k, perm in enumerate(perms):
        for s, pairs in enumerate(_SHAPE_PAIRS):
            moved = frozenset(frozenset(perm[i] for i in pair) for pair in pairs)
            table[k, s] = _SHAPE_OF_PAIRS[moved]
    return perms, table


_PERMS, _PERM_SHAPES = _permutation_table()
_PERM_INDEX = {perm: k for k, perm in enumerate(_PERMS)}


# ---------------------------------------------------------------------------
# Coalescent terms


def _rising(a, k):
    return math.prod(a + i for i in range(k))


def _falling(a, k):
    return math.prod(a - i for i in range(k))


@lru_cache(maxsize=None)
def _tavare_terms(n, m):
    """g_{n,m}(t) = sum over k of coef * exp(-rate t), as (rates, coefs)."""
    rates, coefs = [], []
    for k in range(m, n + 1):
        coef = Fraction((2 * k - 1) * (-1) ** (k - m) * _rising(m, k - 1) * _falling(n, k),
                        math.factorial(m) * math.factorial(k - m) * _rising(n, k))
        rates.append(k * (k - 1) / 2.0)
        coefs.append(float(coef))
    return np.array(rates), np.array(coefs)


def _tavare(n, m, t):
    """Tavare's g_{n,m}(t): the chance that n lineages become m in time t."""
    rates, coefs = _tavare_terms(n, m)
    t = np.asarray(t, dtype=np.float64)
    return np.tensordot(np.exp(-np.multiply.outer(t, rates)), coefs, axes=([-1], [0]))


def _merge_forests(forest, merges):
    """{forest: probability} after `merges` merges of uniformly chosen pairs.
    A forest is a frozenset of clades, each a frozenset of leaf positions with
    its clusters: (leaves, clusters) where clusters is a frozenset."""
    states = {forest: Fraction(1)}
    for _ in range(merges):
        after = {}
        for state, chance in states.items():
            lineages = sorted(state, key=lambda c: sorted(c[0]))
            share = chance / math.comb(len(lineages), 2)
            for i, j in itertools.combinations(range(len(lineages)), 2):
                a, b = lineages[i], lineages[j]
                leaves = a[0] | b[0]
                merged = (leaves, a[1] | b[1] | {leaves})
                rest = frozenset(lineages[k] for k in range(len(lineages)) if k not in (i, j))
                key = rest | {merged}
                after[key] = after.get(key, 0) + share
        states = after
    return states


@lru_cache(maxsize=None)
def _shape_terms(kind):
    """The term table of rooted shape `kind`: (n, m, shares) with n and m
    int (terms, 3), the lineages entering and leaving each inner branch, and
    shares float (terms, 15), the chance of each unrooted shape given them."""
    branches = [frozenset(c) for c in _CANONICAL[kind]]

    def below(cluster):
        """The maximal proper sub-clusters and single leaves of `cluster`."""
        inner = [b for b in branches if b < cluster]
        parts = [b for b in inner if not any(b < other for other in inner)]
        covered = frozenset().union(*parts) if parts else frozenset()
        return parts + [frozenset({leaf}) for leaf in sorted(cluster - covered)]

    # Process the inner branches children first; each gives {(counts...), forest: chance}.
    order = sorted(range(3), key=lambda j: len(branches[j]))
    results = {}

    def leaf_forest(leaf):
        return {(): {frozenset({(frozenset({leaf}), frozenset())}): Fraction(1)}}

    def combine(parts):
        """Product of the children's distributions: the union of their forests."""
        total = {(): {frozenset(): Fraction(1)}}
        for part in parts:
            dist = results[part] if len(part) > 1 else leaf_forest(next(iter(part)))
            new = {}
            for key_a, forests_a in total.items():
                for key_b, forests_b in dist.items():
                    key = key_a + key_b
                    bucket = new.setdefault(key, {})
                    for fa, ca in forests_a.items():
                        for fb, cb in forests_b.items():
                            f = fa | fb
                            bucket[f] = bucket.get(f, 0) + ca * cb
            total = new
        return total

    for j in order:
        entering = combine(below(branches[j]))
        out = {}
        for key, forests in entering.items():
            for forest, chance in forests.items():
                n = len(forest)
                for m in range(1, n + 1):
                    for after, share in _merge_forests(forest, n - m).items():
                        bucket = out.setdefault(key + ((j, n, m),), {})
                        bucket[after] = bucket.get(after, 0) + chance * share
        results[branches[j]] = out
    top = combine(below(frozenset(range(5))))
    terms = {}
    for key, forests in top.items():
        shares = terms.setdefault(tuple(sorted(key)), [Fraction(0)] * 15)
        for forest, chance in forests.items():
            for whole, share in _merge_forests(forest, len(forest) - 1).items():
                (clade,) = whole
                shares[_shape_of_clusters(clade[1])] += chance * share
    keys = sorted(terms)
    n = np.array([[nm[1] for nm in key] for key in keys], dtype=np.intp)
    m = np.array([[nm[2] for nm in key] for key in keys], dtype=np.intp)
    shares = np.array([[float(x) for x in terms[key]] for key in keys])
    return n, m, shares


def _canonical_probabilities(kind, lengths):
    """(k, 15): the unrooted shape probabilities of rooted shape `kind` in its
    canonical labelling, for lengths (k, 3) of its inner branches."""
    n, m, shares = _shape_terms(kind)
    lengths = np.maximum(np.asarray(lengths, dtype=np.float64).reshape(-1, 3), 0.0)
    product = np.ones((len(lengths), len(n)))
    for j in range(3):
        for nm in set(zip(n[:, j].tolist(), m[:, j].tolist())):
            rows = (n[:, j] == nm[0]) & (m[:, j] == nm[1])
            product[:, rows] *= _tavare(nm[0], nm[1], lengths[:, j])[:, None]
    return product @ shares


# ---------------------------------------------------------------------------
# Newick


class _Node:
    __slots__ = ("children", "label", "length", "parent")

    def __init__(self):
        self.children = []
        self.label = None
        self.length = None
        self.parent = None


_TOKEN = re.compile(r"\s*(?:(\[[^\]]*\])|('(?:[^']|'')*')|([(),:;])|([^\s(),:;\[\]']+))")


def _parse_newick(text):
    """The root _Node of one Newick tree (labels, quoted labels, lengths;
    comments skipped). A ValueError names what is wrong and where."""
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    root = _Node()
    node = root
    pos = 0
    expect_length = False
    ended = False
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        if match is None or match.end() == pos:
            if text[pos:].strip() == "":
                break
            raise ValueError(f"species tree: unexpected character {text[pos]!r} at offset {pos}")
        pos = match.end()
        comment, quoted, punct, word = match.groups()
        if comment is not None:
            continue
        if ended:
            raise ValueError(f"species tree: text after the final ';' at offset {match.start()}")
        if punct == "(":
            child = _Node()
            child.parent = node
            node.children.append(child)
            node = child
        elif punct == ",":
            if node.parent is None:
                raise ValueError(f"species tree: ',' outside parentheses at offset {match.start()}")
            child = _Node()
            child.parent = node.parent
            node.parent.children.append(child)
            node = child
        elif punct == ")":
            if node.parent is None:
                raise ValueError(f"species tree: unbalanced ')' at offset {match.start()}")
            node = node.parent
        elif punct == ":":
            expect_length = True
            continue
        elif punct == ";":
            if node is not root:
                raise ValueError("species tree: unbalanced '(' before ';'")
            ended = True
        else:
            value = quoted[1:-1].replace("''", "'") if quoted is not None else word
            if expect_length:
                try:
                    node.length = float(value)
                except ValueError:
                    raise ValueError(f"species tree: branch length {value!r} is not a number") from None
            else:
                node.label = value
        expect_length = False
    if not ended:
        raise ValueError("species tree: no final ';'")
    for leaf in _leaves(root):
        if leaf.label is None or leaf.label == "":
            raise ValueError("species tree: a leaf without a name")
    return root


def _leaves(node):
    stack, out = [node], []
    while stack:
        v = stack.pop()
        if v.children:
            stack.extend(reversed(v.children))
        else:
            out.append(v)
    return out


def _tree_text(species_tree):
    """Newick text: the str or bytes itself when it holds a tree, else a path read."""
    if isinstance(species_tree, bytes):
        return species_tree.decode("utf-8")
    if isinstance(species_tree, str) and ("(" in species_tree or ";" in species_tree):
        return species_tree
    with open(os.fspath(species_tree), encoding="utf-8") as handle:
        return handle.read()


# ---------------------------------------------------------------------------
# Five taxa


def _rooted_quintet(root):
    """(kind, perm, lengths) of a rooted binary five-leaf tree: canonical
    position i holds the leaf perm[i] (a position in the leaves' list);
    lengths of the canonical inner branches."""
    leaves = _leaves(root)
    index = {id(leaf): k for k, leaf in enumerate(leaves)}
    clusters = []

    def walk(v):
        if not v.children:
            return frozenset({index[id(v)]})
        if len(v.children) != 2:
            raise ValueError(f"rooted tree: a node of {len(v.children)} children; the tree must be binary")
        below = walk(v.children[0]) | walk(v.children[1])
        if v is not root:
            clusters.append((below, v.length))
        return below

    walk(root)
    sizes = sorted(len(c) for c, _ in clusters)
    kind = {(2, 3, 4): 0, (2, 2, 3): 1, (2, 2, 4): 2}[tuple(sizes)]
    for perm in _PERMS:
        moved = {frozenset(perm[i] for i in c): j for j, c in enumerate(_CANONICAL[kind])}
        if all(c in moved for c, _ in clusters):
            lengths = [0.0] * 3
            for c, length in clusters:
                lengths[moved[c]] = 0.0 if length is None else float(length)
            return kind, perm, lengths
    raise AssertionError("no canonical labelling")  # every binary tree has one


def quintet_probabilities(rooted_newick_or_tree, *, order=None):
    """The probabilities of the 15 unrooted gene-tree shapes on five taxa
    under the multispecies coalescent, one lineage per taxon.

    `rooted_newick_or_tree` is a rooted binary species tree of five leaves as
    Newick text (str or bytes) or a path to a file of one; each inner node's
    branch length is in coalescent units (a missing one counts 0; pendant
    lengths do not matter). Returns a float64 array of 15 in
    ``TreeSet.QUINTET_SHAPES`` order, taxon k of the shapes being ``order[k]``
    (by default the leaves in the order the Newick names them).
    """
    root = _parse_newick(_tree_text(rooted_newick_or_tree))
    names = [leaf.label for leaf in _leaves(root)]
    if len(names) != 5 or len(set(names)) != 5:
        raise ValueError(f"rooted tree: expected five distinct leaves, got {len(names)}: {', '.join(names)}")
    order = names if order is None else list(order)
    if sorted(order) != sorted(names):
        raise ValueError(f"order: expected the five leaves {', '.join(names)}, got {', '.join(map(str, order))}")
    kind, perm, lengths = _rooted_quintet(root)
    for length in lengths:
        if not math.isfinite(length) or length < 0:
            raise ValueError(f"rooted tree: branch length {length} is not a finite number of at least 0")
    canonical = _canonical_probabilities(kind, [lengths])[0]
    row_perm = tuple(order.index(names[perm[i]]) for i in range(5))
    out = np.zeros(15)
    out[_PERM_SHAPES[_PERM_INDEX[row_perm]]] = canonical
    return out
