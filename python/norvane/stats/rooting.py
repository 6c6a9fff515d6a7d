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
four NNI neighbours among the 15 (a quarter to each). Lengths taken from the
gene quartets are corrected for it: they come from the same noisy genes,
and uncorrected they absorb the noise that epsilon should explain.
"""

from __future__ import annotations

import itertools
import math
import re
import warnings
from fractions import Fraction
from functools import lru_cache

import numpy as np

import norvane
from norvane.stats.branches import _species_text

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
        coef = Fraction(
            (2 * k - 1) * (-1) ** (k - m) * _rising(m, k - 1) * _falling(n, k),
            math.factorial(m) * math.factorial(k - m) * _rising(n, k),
        )
        rates.append(k * (k - 1) / 2.0)
        coefs.append(float(coef))
    return np.array(rates), np.array(coefs)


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
        return _children_of(cluster, branches)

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


_RATES = (0.0, 1.0, 3.0, 6.0)  # k (k - 1) / 2 for k = 1 to 4 lineages


@lru_cache(maxsize=None)
def _shape_tensor(kind):
    """(64, 15): the term table of `kind` regrouped by the exponentials
    exp(-r t_j) of its three lengths, r in _RATES: the probabilities are
    the outer product of the three branches' exponentials times this."""
    n, m, shares = _shape_terms(kind)
    tensor = np.zeros((4, 4, 4, 15))
    for term in range(len(n)):
        factors = []
        for j in range(3):
            rates, coefs = _tavare_terms(int(n[term, j]), int(m[term, j]))
            vector = np.zeros(4)
            for rate, coef in zip(rates, coefs):
                vector[_RATES.index(rate)] += coef
            factors.append(vector)
        tensor += np.einsum("i,j,k,s->ijks", *factors, shares[term])
    return tensor.reshape(64, 15)


@lru_cache(maxsize=None)
def _live_terms(kind):
    """The rows of `kind`'s term table that are not all 0 (a branch that
    few lineages enter takes few rates), as indexes into the 64 and the
    rate of each of the three branches."""
    live = np.flatnonzero(np.any(_shape_tensor(kind) != 0, axis=1))
    return live, live // 16, live // 4 % 4, live % 4


def _exponentials(kind, lengths):
    """(k, live): per row of lengths (k, 3), the products of the three
    branches' exponentials exp(-r t) for the live rows of `kind`'s table."""
    _, r0, r1, r2 = _live_terms(kind)
    e = np.exp(-lengths[:, :, None] * np.array(_RATES)[None, None, :])  # (k, 3, 4)
    return e[:, 0, r0] * e[:, 1, r1] * e[:, 2, r2]


def _canonical_probabilities(kind, lengths):
    """(k, 15): the unrooted shape probabilities of rooted shape `kind` in its
    canonical labelling, for lengths (k, 3) of its inner branches."""
    lengths = np.maximum(np.asarray(lengths, dtype=np.float64).reshape(-1, 3), 0.0)
    return _exponentials(kind, lengths) @ _shape_tensor(kind)[_live_terms(kind)[0]]


# ---------------------------------------------------------------------------
# Species trees


class _Node:
    __slots__ = ("children", "label", "length", "parent")

    def __init__(self):
        self.children = []
        self.label = None
        self.length = None
        self.parent = None


def _read_tree(species_tree):
    """The root _Node of one species tree (Newick or NEXUS text, str or
    bytes, or a path to a file of one) as it is written, read by the reader
    of ``score_branches``: a ValueError names what is wrong and where."""
    tree = norvane.TreeSet._read_species_tree(_species_text(species_tree))
    names = tree["leaves"]
    nodes = []
    for parent, leaf, length in zip(tree["parents"].tolist(), tree["leaf"].tolist(), tree["lengths"].tolist()):
        node = _Node()
        node.length = None if math.isnan(length) else length
        if leaf >= 0:
            node.label = names[leaf]
        if parent >= 0:
            node.parent = nodes[parent]
            nodes[parent].children.append(node)
        nodes.append(node)
    return nodes[0]


def _leaves(node):
    stack, out = [node], []
    while stack:
        v = stack.pop()
        if v.children:
            stack.extend(reversed(v.children))
        else:
            out.append(v)
    return out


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
    root = _read_tree(rooted_newick_or_tree)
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


# ---------------------------------------------------------------------------
# The 105 rooted trees on five leaves, told by their rooted triples

_PAIRS = list(itertools.combinations(range(5), 2))
_PAIR_INDEX = {pair: k for k, pair in enumerate(_PAIRS)}
_TRIPLES = list(itertools.combinations(range(5), 3))


def _rooted_trees():
    """Every rooted binary tree on leaves 0..4, as its set of inner clusters
    (neither the leaves nor the whole)."""

    def trees(leaves):
        if len(leaves) == 1:
            return [frozenset()]
        first, rest = leaves[0], leaves[1:]
        out = []
        for size in range(len(rest)):
            for other in itertools.combinations(rest, size):
                left = (first, *other)
                right = tuple(x for x in rest if x not in other)
                for a in trees(left):
                    for b in trees(right):
                        sides = {frozenset(side) for side in (left, right) if len(side) > 1}
                        out.append(a | b | sides)
        return out

    return trees((0, 1, 2, 3, 4))


def _children_of(cluster, clusters):
    """The two maximal proper parts of `cluster` among `clusters` and leaves."""
    inner = [c for c in clusters if c < cluster]
    parts = [c for c in inner if not any(c < other for other in inner)]
    covered = frozenset().union(*parts) if parts else frozenset()
    return parts + [frozenset({leaf}) for leaf in sorted(cluster - covered)]


def _rooted_table():
    """Per rooted tree: its triple code, kind, permutation index, and per
    canonical inner branch the pair whose meeting is its node and the pair
    whose meeting is its parent's node."""
    every = frozenset(range(5))
    codes = np.full(3**10, -1, dtype=np.intp)
    kinds, perms, below, above = [], [], [], []
    for rid, clusters in enumerate(_rooted_trees()):
        code = 0
        for i, j, k in _TRIPLES:
            together = [c for c in clusters if len(c & {i, j, k}) == 2 and c & {i, j, k}]
            pair = frozenset(min(together, key=len) & {i, j, k}) if together else None
            digit = {frozenset({i, j}): 0, frozenset({i, k}): 1, frozenset({j, k}): 2}[pair]
            code = code * 3 + digit
        codes[code] = rid
        sizes = tuple(sorted(len(c) for c in clusters))
        kind = {(2, 3, 4): 0, (2, 2, 3): 1, (2, 2, 4): 2}[sizes]
        for perm in _PERMS:
            moved = [frozenset(perm[i] for i in c) for c in _CANONICAL[kind]]
            if set(moved) == set(clusters):
                break

        def straddle(cluster, clusters=clusters):
            a, b = _children_of(cluster, clusters)[:2]
            return _PAIR_INDEX[tuple(sorted((min(a), min(b))))]

        kinds.append(kind)
        perms.append(_PERM_INDEX[perm])
        below.append([straddle(c) for c in moved])
        above.append([straddle(min((c for c in list(clusters) + [every] if x < c), key=len)) for x in moved])
    return codes, np.array(kinds), np.array(perms), np.array(below), np.array(above)


_CODES, _KINDS, _PERM_OF, _BELOW, _ABOVE = _rooted_table()
_TRIPLE_PAIRS = np.array([[_PAIR_INDEX[(i, j)], _PAIR_INDEX[(i, k)], _PAIR_INDEX[(j, k)]] for i, j, k in _TRIPLES])


# ---------------------------------------------------------------------------
# The unrooted species tree


class _Species:
    """An unrooted binary species tree, held rooted at an inner node (the hub):
    parents, node depths, distances in coalescent units over inner edges,
    and the candidate root edges (one above each node but the hub)."""

    def __init__(self, root):
        nodes, edges = [], {}  # node index -> list of (neighbour, length)
        index = {}

        def number(v):
            index[id(v)] = len(nodes)
            nodes.append(v)
            edges[index[id(v)]] = []
            for child in v.children:
                number(child)
                a, b = index[id(v)], index[id(child)]
                edges[a].append((b, child.length))
                edges[b].append((a, child.length))

        number(root)
        top = index[id(root)]
        if len(edges[top]) == 2:  # a root of two children is no node of the unrooted tree
            (a, la), (b, lb) = edges[top]
            joined = None if la is None and lb is None else (la or 0.0) + (lb or 0.0)
            edges[a] = [(n, ln) if n != top else (b, joined) for n, ln in edges[a]]
            edges[b] = [(n, ln) if n != top else (a, joined) for n, ln in edges[b]]
            del edges[top]
        self.names = [nodes[k].label for k in sorted(edges) if len(edges[k]) == 1]
        if len(self.names) < 5:
            raise ValueError(f"species tree: {len(self.names)} leaves; rooting by quintets needs at least 5")
        hub = next(k for k in sorted(edges) if len(edges[k]) > 1)
        # Preorder from the hub.
        order, parent, length = [hub], {hub: -1}, {hub: None}
        for v in order:
            for n, ln in edges[v]:
                if n not in parent:
                    parent[n] = v
                    length[n] = ln
                    order.append(n)
        renumber = {old: new for new, old in enumerate(order)}
        count = len(order)
        self.parent = np.array([renumber[parent[old]] if parent[old] >= 0 else -1 for old in order])
        self.length = [length[old] for old in order]
        self.children = [[] for _ in range(count)]
        for v in range(1, count):
            self.children[self.parent[v]].append(v)
        self.leaf = np.full(count, -1)
        name_index = {name: k for k, name in enumerate(self.names)}
        for new, old in enumerate(order):
            if len(edges[old]) == 1:
                self.leaf[new] = name_index[nodes[old].label]
        self.leaf_node = np.zeros(len(self.names), dtype=np.intp)
        for v in range(count):
            if self.leaf[v] >= 0:
                self.leaf_node[self.leaf[v]] = v
        self.below = []  # leaves below each node, as sorted name lists
        below_sets = [None] * count
        for v in reversed(range(count)):
            if self.leaf[v] >= 0:
                below_sets[v] = frozenset({int(self.leaf[v])})
            else:
                below_sets[v] = frozenset().union(*(below_sets[c] for c in self.children[v]))
        self.below_sets = below_sets
        for v in range(count):
            degree = len(self.children[v]) + (v != 0)
            if self.leaf[v] < 0 and degree != 3:
                sides = [below_sets[c] for c in self.children[v]]
                if v:
                    sides.append(frozenset(range(len(self.names))) - below_sets[v])
                raise ValueError(
                    f"species tree is not binary: the node between {' | '.join(self._brief(s) for s in sides)} "
                    f"has {degree} neighbours; resolve it before rooting"
                )
        self.depth = np.zeros(count, dtype=np.intp)
        for v in range(1, count):
            self.depth[v] = self.depth[self.parent[v]] + 1
        self.count = count
        # LCA of every pair of nodes.
        ancestors = np.zeros((count, count), dtype=bool)
        for v in range(count):
            ancestors[v, v] = True
            if v:
                ancestors[v] |= ancestors[self.parent[v]]
        lca = np.zeros((count, count), dtype=np.intp)
        for v in range(count):
            common = ancestors[v][None, :] & ancestors
            lca[v] = np.argmax(np.where(common, self.depth[None, :], -1), axis=1)
        self.lca = lca
        # Candidate edges: above each node but the hub, the split side the smaller.
        self.edges = []
        n = len(self.names)
        for v in range(1, count):
            side = below_sets[v]
            small = side if 2 * len(side) < n or (2 * len(side) == n and 0 not in side) else None
            self.edges.append((v, small is not None))
        self.inner_edges = [k for k, (v, _) in enumerate(self.edges) if self.leaf[v] < 0]

    def set_lengths(self, lengths):
        """Inner edges' lengths (per edge, NaN or anything for pendant ones);
        distances from the hub count inner edges only."""
        self.distance = np.zeros(self.count)
        for v in range(1, self.count):
            inner = self.leaf[v] < 0
            self.distance[v] = self.distance[self.parent[v]] + (float(lengths[v - 1]) if inner else 0.0)

    def _brief(self, side):
        names = sorted(self.names[k] for k in side)
        return ", ".join(names[:3]) + (", ..." if len(names) > 3 else "")

    def split_of(self, edge):
        """The leaves (sorted names) on the split side of `edge` and that side's flag."""
        v, below_is_split = self.edges[edge]
        side = self.below_sets[v] if below_is_split else frozenset(range(len(self.names))) - self.below_sets[v]
        return sorted(self.names[k] for k in side)

    def bipartition(self, edge):
        v, _ = self.edges[edge]
        side = frozenset(self.names[k] for k in self.below_sets[v])
        return frozenset({side, frozenset(self.names) - side})


# ---------------------------------------------------------------------------
# The likelihood of a root


def _noisy(p, epsilon):
    """A share epsilon of each shape's probability moved to its four NNI neighbours."""
    if epsilon == 0:
        return p
    return (1.0 - epsilon) * p + (epsilon / 4.0) * (p @ NNI_NEIGHBOURS)


def _log_probabilities(kind, lengths, epsilon):
    p = _noisy(_canonical_probabilities(kind, lengths), epsilon)
    return np.log(np.maximum(p, _FLOOR))


@lru_cache(maxsize=None)
def _moving_table(kind, code, epsilon):
    """(live, 15 * b) and the b exponents lambda: the shape tensor of `kind`
    with the error share spread, each exponential term moved to the column
    of the power exp(lambda s) it takes when the lengths move as `code`
    says (per branch, its change with s plus 1, in base 3)."""
    rates = np.array(_RATES)
    live, r0, r1, r2 = _live_terms(kind)
    combos = np.stack([r0, r1, r2], axis=1)  # (live, 3): each live row's rate per branch
    pattern = np.array([code // 9, code // 3 % 3, code % 3], dtype=np.float64) - 1.0
    values, bins = np.unique(-(rates[combos] * pattern[None, :]).sum(axis=1), return_inverse=True)
    spread = (1.0 - epsilon) * np.eye(15) + (epsilon / 4.0) * NNI_NEIGHBOURS
    tensor = _shape_tensor(kind)[live] @ spread
    table = np.zeros((len(live), 15, len(values)))
    table[np.arange(len(live)), :, bins.reshape(-1)] = tensor
    return table.reshape(len(live), 15 * len(values)), values


class _EdgeQuintets:
    """The quintets' rooted trees for a root on one edge: per quintet its
    rooted shape, its counts in canonical order, and its three inner
    lengths alpha + beta * s, s being the root's distance to the far end of
    the edge from the split side (the `position`)."""

    def __init__(self, species, edge, lengths, rows, counts):
        v, below_is_split = species.edges[edge]
        u = int(species.parent[v])
        count = species.count
        in_below = np.zeros(count + 1, dtype=bool)
        stack = [v]
        while stack:
            x = stack.pop()
            in_below[x] = True
            stack.extend(species.children[x])
        split_end, far_end = (v, u) if below_is_split else (u, v)
        on_split = in_below if below_is_split else ~in_below
        on_split[count] = False
        self.length = lengths[edge] if species.leaf[v] < 0 else 0.0
        dist = species.distance
        nodes = np.arange(count)
        end = np.where(on_split[:count], split_end, far_end)
        lca = species.lca
        w = dist[nodes] + dist[end] - 2 * dist[lca[nodes, end]]
        steps = species.depth[nodes] + species.depth[end] - 2 * species.depth[lca[nodes, end]]
        # A node's distance to the root: alpha_v + beta_v * s (r itself is node `count`).
        self.alpha = np.append(np.where(on_split[:count], self.length + w, w), 0.0)
        self.beta = np.append(np.where(on_split[:count], -1.0, 1.0), 0.0)
        rank = np.append(steps + 1, 0)
        # Meeting node of every pair of leaves in the tree rooted at the root.
        leaves = species.leaf_node
        a, b = leaves[:, None], leaves[None, :]
        ends = end[leaves]
        candidates = np.stack([lca[a, b], lca[a, ends[:, None]] + 0 * b, lca[b, ends[None, :]] + 0 * a])
        deepest = np.take_along_axis(candidates, np.argmax(species.depth[candidates], axis=0)[None], 0)[0]
        same = on_split[leaves][:, None] == on_split[leaves][None, :]
        meet = np.where(same, deepest, count)
        pairs = np.array(_PAIRS)
        met = meet[rows[:, pairs[:, 0]], rows[:, pairs[:, 1]]]  # (m, 10)
        depth = rank.astype(np.int16)[met]
        # Per pair the first of its three triples' pairs that meets deepest
        # (an argmax over three, written out: numpy's is slow on short axes).
        t0, t1, t2 = (depth[:, _TRIPLE_PAIRS[:, j]] for j in range(3))  # (m, 10) each
        first = np.where(t0 >= t1, np.where(t0 >= t2, 0, 2), np.where(t1 >= t2, 1, 2))
        code = first @ (3 ** np.arange(9, -1, -1))
        rid = _CODES[code]
        start = 10 * np.arange(len(met))[:, None]
        node_below = np.take(met, _BELOW[rid] + start)
        node_above = np.take(met, _ABOVE[rid] + start)
        alpha = self.alpha[node_below] - self.alpha[node_above]
        beta = self.beta[node_below] - self.beta[node_above]
        kinds = _KINDS[rid]
        self.pendant = species.leaf[v] >= 0
        self._kinds, self._alpha, self._beta, self._perm = kinds, alpha, beta, _PERM_SHAPES[_PERM_OF[rid]]
        self.fixed, self.moving = [], []
        self._terms_cache = {}
        if counts is None:
            return
        # Grouped by rooted shape, fixed before moving, each group in row order.
        key = 2 * kinds + (beta != 0).any(axis=1)
        order = np.argsort(key, kind="stable")
        ends = np.searchsorted(key[order], np.arange(7))
        canonical = np.take(counts, self._perm[order] + 15 * order[:, None])
        alpha, beta = alpha[order], beta[order]
        self.fixed = [
            (k, alpha[ends[2 * k] : ends[2 * k + 1]], canonical[ends[2 * k] : ends[2 * k + 1]]) for k in range(3)
        ]
        self.moving = [
            (
                k,
                alpha[ends[2 * k + 1] : ends[2 * k + 2]],
                beta[ends[2 * k + 1] : ends[2 * k + 2]],
                canonical[ends[2 * k + 1] : ends[2 * k + 2]],
            )
            for k in range(3)
        ]

    def row_log_probabilities(self, position, epsilon):
        """(m, 15): each quintet's log-probabilities with the root at
        `position`, its shapes numbered as its row's."""
        out = np.empty((len(self._kinds), 15))
        lengths = self._alpha + self._beta * position
        for kind in range(3):
            where = np.flatnonzero(self._kinds == kind)
            for lo in range(0, len(where), _CHUNK):
                part = where[lo : lo + _CHUNK]
                block = np.empty((len(part), 15))
                np.put_along_axis(block, self._perm[part], _log_probabilities(kind, lengths[part], epsilon), axis=1)
                out[part] = block
        return out

    def constant(self, epsilon):
        total = 0.0
        for kind, alpha, counts in self.fixed:
            for lo in range(0, len(alpha), _CHUNK):
                logp = _log_probabilities(kind, alpha[lo : lo + _CHUNK], epsilon)
                total += float((counts[lo : lo + _CHUNK] * logp).sum())
        return total

    def _terms(self, epsilon):
        """The moving quintets as sums of exponentials of the position:
        p = A @ exp(lambda s), per group of one rooted shape and one way its
        lengths move, kept only where a count is not 0: (A (k, b), lambda
        (b,), counts (k,))."""
        if epsilon in self._terms_cache:
            return self._terms_cache[epsilon]
        groups = []
        for kind, alpha, beta, counts in self.moving:
            codes = ((beta + 1.0) @ np.array([9.0, 3.0, 1.0])).astype(np.intp)
            for code in np.flatnonzero(np.bincount(codes, minlength=27)):
                rows = np.flatnonzero(codes == code)
                table, values = _moving_table(kind, int(code), float(epsilon))
                a = (_exponentials(kind, alpha[rows]) @ table).reshape(len(rows), 15, len(values))
                seen = counts[rows] > 0
                groups.append((a[seen], values, counts[rows][seen]))
        self._terms_cache[epsilon] = groups
        return groups

    def at(self, positions, epsilon):
        """The log-likelihood of the moving quintets at each position."""
        positions = np.asarray(positions, dtype=np.float64)
        out = np.zeros(len(positions))
        for a, values, counts in self._terms(epsilon):
            p = a @ np.exp(np.multiply.outer(values, positions))  # (k, g)
            out += counts @ np.log(np.maximum(p, _FLOOR))
        return out

    def bounds(self):
        return (0.0, MAX_PENDANT_LENGTH) if self.pendant else (0.0, max(self.length, 0.0))


_CHUNK = 20000
_PENDANT_GRID = np.array([0.0, 0.05, 0.15, 0.4, 1.0, 2.5, 6.0, MAX_PENDANT_LENGTH])
_GOLDEN = (math.sqrt(5.0) - 1.0) / 2.0


def _best_position(quintets, epsilon, iterations=10):
    """(log-likelihood of the moving quintets, position) at the best point:
    a grid over the edge, then golden-section search around its best point."""
    lo, hi = quintets.bounds()
    if not quintets.moving or all(len(m[1]) == 0 for m in quintets.moving):
        return 0.0, (lo + hi) / 2 if not quintets.pendant else 0.0
    if hi <= lo:
        return float(quintets.at([lo], epsilon)[0]), lo
    grid = _PENDANT_GRID if quintets.pendant else np.linspace(lo, hi, 5)
    values = quintets.at(grid, epsilon)
    k = int(np.argmax(values))
    best, where = float(values[k]), float(grid[k])
    a, b = float(grid[max(k - 1, 0)]), float(grid[min(k + 1, len(grid) - 1)])
    c, d = b - _GOLDEN * (b - a), a + _GOLDEN * (b - a)
    fc, fd = quintets.at([c, d], epsilon)
    for _ in range(iterations):
        if fc >= fd:
            b, d, fd = d, c, fc
            c = b - _GOLDEN * (b - a)
            fc = float(quintets.at([c], epsilon)[0])
        else:
            a, c, fc = c, d, fd
            d = a + _GOLDEN * (b - a)
            fd = float(quintets.at([d], epsilon)[0])
    for value, point in ((fc, c), (fd, d)):
        if value > best:
            best, where = float(value), float(point)
    return best, where


# ---------------------------------------------------------------------------
# Rooting


class Rooting:
    """The candidate roots of a species tree scored by the gene trees.

    ``table`` holds one entry per candidate edge, ready for
    ``pandas.DataFrame(result.table)``: ``split`` (the leaves on one side,
    comma-separated: the smaller side, the taxon itself for a pendant edge),
    ``pendant`` (bool), ``length`` (the edge's length in coalescent units,
    NaN for a pendant edge), ``loglik`` (the composite log-likelihood with the
    root on that edge at its best point), ``position`` (the root's distance
    from the edge's end away from the split side: on a pendant edge, the
    length of the branch above the other taxa), ``rank`` (1 for the best) and
    ``bootstrap`` (the share of replicates that put the root there; NaN
    without replicates). The other attributes: ``best`` (the row of the best
    edge), ``split``, ``position`` and ``loglik`` of it, ``newick`` (the
    species tree rooted there, inner lengths in coalescent units), ``epsilon``
    (the gene-tree error share used), ``quintets`` (how many were scored),
    ``sampled`` (whether they are a sample), ``replicates`` and ``seed``.
    """

    def __init__(self, table, newick, epsilon, quintets, sampled, replicates, seed, labelled):
        self.table = table
        self.best = int(np.argmin(table["rank"]))
        self.split = table["split"][self.best]
        self.position = float(table["position"][self.best])
        self.loglik = float(table["loglik"][self.best])
        self.newick = newick
        self.epsilon = float(epsilon)
        self.quintets = int(quintets)
        self.sampled = bool(sampled)
        self.replicates = int(replicates)
        self.seed = seed
        self._labelled = labelled

    def labelled_newick(self):
        """The rooted tree with each edge's bootstrap share of the root: as the
        label of each inner node and as ``[&root_share=S]`` on every edge."""
        return self._labelled

    def __repr__(self):
        return (
            f"Rooting(split={self.split!r}, position={self.position:.4g}, loglik={self.loglik:.6g}, "
            f"edges={len(self.table['split'])}, quintets={self.quintets}, epsilon={self.epsilon:.3g})"
        )


def _quoted(name):
    if name and all(c.isalnum() or c in "_.-" for c in name):
        return name
    return "'" + name.replace("'", "''") + "'"


def _number(value):
    return f"{value:.6g}"


def _rooted_newick(species, lengths, edge, position, shares=None):
    """The species tree rooted on `edge` at `position` from its far end."""
    v, below_is_split = species.edges[edge]
    u = int(species.parent[v])

    def edge_between(a, b):
        """The edge above node x is edge x - 1."""
        return (a if species.parent[a] == b else b) - 1

    def annotate(k):
        return "" if shares is None else f"[&root_share={_number(shares[k])}]"

    def text(node, came_from):
        if species.leaf[node] >= 0:
            return _quoted(species.names[species.leaf[node]])
        others = [species.parent[node]] if node else []
        others += species.children[node]
        parts = []
        for n in others:
            if n == came_from:
                continue
            k = edge_between(node, n)
            length = "" if species.leaf[n] >= 0 else f":{_number(lengths[k])}"
            parts.append(
                text(n, node)
                + ("" if shares is None or species.leaf[n] >= 0 else _number(shares[k]))
                + annotate(k)
                + length
            )
        return "(" + ",".join(parts) + ")"

    split_end, far_end = (v, u) if below_is_split else (u, v)
    pendant = species.leaf[v] >= 0
    total = 0.0 if pendant else float(lengths[edge])
    label = "" if shares is None else _number(shares[edge])
    sides = []
    for end, other, length in ((split_end, far_end, total - position), (far_end, split_end, position)):
        inner = species.leaf[end] < 0
        piece = text(end, other) + (label if inner else "") + annotate(edge)
        if inner:
            piece += f":{_number(max(length, 0.0))}"
        sides.append(piece)
    return "(" + ",".join(sides) + ");"


def _present(ts, names, groups):
    """Per species-tree leaf, whether some gene tree holds it (or, with
    groups, one of its taxa); and the gene taxa no leaf takes."""
    held = ts.taxon_presence().any(axis=0)
    column = {name: k for k, name in enumerate(ts.taxa)}
    if groups is None:
        present = [name in column and bool(held[column[name]]) for name in names]
        used = set(names)
        return present, [t for t in ts.taxa if t not in used]
    from norvane.stats.branches import _group_members  # the tallies' own reading of groups=

    members = _group_members(ts.taxa, groups)
    present = [any(bool(held[k]) for k in members.get(name, [])) for name in names]
    used = {ts.taxa[k] for name in names for k in members.get(name, [])}
    return present, [t for t in ts.taxa if t not in used]


def _edge_lengths(species, text, lengths, ts, groups, weights, threads):
    """Per candidate edge, its length in coalescent units (NaN for pendant
    edges), and a function of epsilon giving them corrected for that error
    share (the same lengths where they are the tree's own)."""
    out = np.full(len(species.edges), np.nan)
    inner = species.inner_edges
    if lengths == "tree":
        for k in inner:
            value = species.length[k + 1]
            if value is None or not math.isfinite(value) or value < 0:
                raise ValueError(
                    f"species tree: the edge above {', '.join(species.split_of(k))} has no length "
                    "of at least 0; give every inner edge a length, or use lengths='quartets'"
                )
            out[k] = value
        return out, lambda epsilon: out
    if lengths != "quartets":
        raise ValueError(f"lengths: expected 'quartets' or 'tree', not {lengths!r}")
    from norvane.stats.branches import branch_lengths, score_branches

    scored = score_branches(ts, text, groups=groups, weights=weights, threads=threads)
    by_split = {}
    for split, q1, genes in zip(scored.table["split"], scored.table["q1"], scored.table["EN"]):
        by_split[frozenset(split.split(","))] = (float(q1), float(genes))
    q1 = np.full(len(species.edges), np.nan)
    genes = np.full(len(species.edges), np.nan)
    for k in inner:
        q1[k], genes[k] = next(
            (by_split[side] for side in species.bipartition(k) if side in by_split), (math.nan, math.nan)
        )

    def corrected(epsilon):
        # Under an NNI-neighbour share epsilon on quintets, two of a quintet
        # shape's five quartets change with each NNI, to either alternative:
        # a quartet's share d = 2 epsilon / 5 leaves, half of d comes back
        # from each alternative, so q1 = (1 - 3d/2) q1_true + d/2.
        d = 0.4 * epsilon
        true = np.clip((q1 - d / 2) / (1 - 1.5 * d), 0.0, 1.0) if epsilon else q1
        with np.errstate(invalid="ignore", divide="ignore"):
            values = branch_lengths(true, genes)
        out = np.full(len(species.edges), np.nan)
        out[inner] = np.where(np.isfinite(values[inner]), values[inner], 0.0)
        return out

    return corrected(0.0), corrected


def _choose_quintets(species, genes, budget, seed):
    """(rows of leaf indexes, sampled): every quintet while their number
    times the genes is within `budget`, else a seeded sample of
    budget // genes quintets: for each edge an equal share that straddles
    it (two taxa on each side of an inner edge and one more; a pendant edge's
    taxon and four others), the rest drawn uniformly, all distinct."""
    n = len(species.names)
    total = math.comb(n, 5)
    if total * max(genes, 1) <= budget:
        return np.array(list(itertools.combinations(range(n), 5)), dtype=np.intp).reshape(-1, 5), False
    wanted = max(budget // max(genes, 1), 2 * len(species.edges))
    rng = np.random.default_rng(seed)
    every = np.arange(n)
    chosen = set()
    per_edge = max(1, wanted // (2 * len(species.edges)))
    for k in range(len(species.edges)):
        side = np.array([species.names.index(x) for x in species.split_of(k)])
        other = np.setdiff1d(every, side)
        for _ in range(per_edge):
            if len(side) == 1:
                row = np.concatenate([side, rng.choice(other, 4, replace=False)])
            else:
                a = rng.choice(side, 2, replace=False)
                b = rng.choice(other, 2, replace=False)
                rest = np.setdiff1d(every, np.concatenate([a, b]))
                row = np.concatenate([a, b, rng.choice(rest, 1)])
            chosen.add(tuple(sorted(row.tolist())))
    while len(chosen) < wanted:
        draws = np.argpartition(rng.random((wanted - len(chosen), n)), 5, axis=1)[:, :5]
        chosen.update(tuple(sorted(row)) for row in draws.tolist())
    return np.array(sorted(chosen), dtype=np.intp), True


def _score_edges(species, lengths, rows, counts, epsilon):
    """Per edge (log-likelihood, position)."""
    out = []
    for k in range(len(species.edges)):
        quintets = _EdgeQuintets(species, k, lengths, rows, counts)
        moving, position = _best_position(quintets, epsilon)
        out.append((quintets.constant(epsilon) + moving, position))
    return out


def _fit_epsilon(species, corrected, rows, counts, edge, iterations=12):
    """The error share that makes the root on `edge` most likely, the inner
    lengths corrected for it and the root's point chosen again at each
    share: noisy genes shorten the quartet lengths, and with the lengths
    held the share cannot explain the noise that they already absorbed."""

    def loglik(eps):
        species.set_lengths(corrected(eps))
        quintets = _EdgeQuintets(species, edge, corrected(eps), rows, counts)
        moving, _ = _best_position(quintets, eps)
        return quintets.constant(eps) + moving

    a, b = 0.0, 0.5
    c, d = b - _GOLDEN * (b - a), a + _GOLDEN * (b - a)
    fc, fd = loglik(c), loglik(d)
    for _ in range(iterations):
        if fc >= fd:
            b, d, fd = d, c, fc
            c = b - _GOLDEN * (b - a)
            fc = loglik(c)
        else:
            a, c, fc = c, d, fd
            d = a + _GOLDEN * (b - a)
            fd = loglik(d)
    best = c if fc >= fd else d
    return 0.0 if loglik(0.0) >= max(fc, fd) else best


def _bootstrap_shares(
    ts, species, lengths, rows, row_names, scores, epsilon, replicates, seed, groups, weights, threads
):
    """Per edge, the share of replicates whose best edge it is. A replicate
    resamples the genes with replacement, as multinomial weights on the
    genes; each edge keeps the position and the lengths fitted to all genes.
    Without groups a replicate's log-likelihood is its weights times each
    gene's own sum over quintets, from the per-gene shapes read once; with
    groups each replicate is a weighted tally."""
    genes = len(ts)
    base = np.ones(genes) if weights is None else np.asarray(weights, dtype=np.float64)
    rng = np.random.default_rng(seed)
    draws = rng.multinomial(genes, np.full(genes, 1.0 / genes), size=replicates).astype(np.float64) * base
    edges = len(species.edges)
    if groups is None:
        logps = (
            _EdgeQuintets(species, k, lengths, rows, None).row_log_probabilities(scores[k][1], epsilon)
            for k in range(edges)
        )
        per_gene = np.zeros((genes, edges))
        step = max(1, 2**22 // max(genes, 1))
        # Per quintet and gene its shape, 15 where it counts nowhere, one byte each.
        shapes = [
            np.where(part >= 0, part, 15).astype(np.uint8)
            for part in (
                ts.quintet_shapes(row_names[lo : lo + step], threads=threads) for lo in range(0, len(row_names), step)
            )
        ]
        for k, logp in enumerate(logps):
            flat = np.concatenate([logp, np.zeros((len(logp), 1))], axis=1).reshape(-1)
            for block, lo in zip(shapes, range(0, len(row_names), step)):
                index = block.astype(np.intp)
                index += (16 * np.arange(lo, lo + len(block), dtype=np.intp))[:, None]
                per_gene[:, k] += np.take(flat, index).sum(axis=0)
        logliks = draws @ per_gene
    else:
        logliks = np.zeros((replicates, edges))
        block = max(1, int(2**28 // max(1, len(rows) * 15 * 8)))  # replicate counts of about 256 MB
        for start in range(0, replicates, block):
            counts = np.stack(
                [
                    ts.tally_quintets(row_names, groups=groups, weights=draws[r], threads=threads)
                    for r in range(start, min(start + block, replicates))
                ]
            )
            for k in range(edges):
                logp = _EdgeQuintets(species, k, lengths, rows, None).row_log_probabilities(scores[k][1], epsilon)
                logliks[start : start + len(counts), k] = np.einsum("rms,ms->r", counts, logp)
    # Edges that tie (the two pendant edges of a cherry whose free lengths
    # both go to 0 root the same tree) go to the first of them, whatever the
    # rounding of the two paths' sums.
    top = logliks.max(axis=1, keepdims=True)
    best = np.argmax(logliks >= top - 1e-9 * np.abs(top), axis=1)
    return np.bincount(best, minlength=edges) / replicates


def root_species_tree(
    ts,
    species_tree,
    *,
    groups=None,
    lengths="quartets",
    epsilon=0.0,
    budget=DEFAULT_BUDGET,
    bootstrap=100,
    seed=0,
    weights=None,
    threads=None,
):
    """The root of an unrooted species tree, placed by quintets of the gene trees.

    Every edge of `species_tree` (inner and pendant) is a candidate. With the
    root on an inner edge of length L, it sits x from one end and L - x from
    the other; on the pendant edge of taxon T, the other taxa's top branch
    gets a free length y from 0 to MAX_PENDANT_LENGTH. Each quintet's counts
    in the gene trees then have a probability under the rooted five-taxon
    tree it induces, and the edge's score is the largest composite
    log-likelihood sum(counts * log p) over x (or y).

    Parameters
    ----------
    ts : TreeSet
        The gene trees.
    species_tree : str, bytes or path
        One binary tree, Newick text or a file of it; a root of two children
        is ignored. A node of more than three neighbours is an error.
    groups : mapping, optional
        As for ``TreeSet.tally_quintets``: the species tree's leaves are groups
        of taxa (alleles), and a quintet of species counts every choice of one
        taxon per species.
    lengths : {"quartets", "tree"}
        The inner edges' lengths in coalescent units: ASTRAL's, from the gene
        quartets (``score_branches``' ``length``; an edge without one counts
        0), or the species tree's own. Quartet lengths are taken from the
        concordance corrected for `epsilon`: a quartet keeps its topology
        with chance 1 - d, d = 2 epsilon / 5, and goes to each alternative
        with chance d / 2, so q1 = (1 - 3d/2) q1_true + d/2 is inverted.
    epsilon : float or "fit"
        The share of each shape's probability moved to its four NNI
        neighbours, for gene-tree error: a number in [0, 1), or "fit" to
        choose it by likelihood (up to 0.5) at the best root under no error,
        with the quartet lengths corrected for each share tried and the
        root's point chosen again; every edge is then scored with it, and
        where the best edge moves the share is fitted there once more (at
        most three fits).
    budget : int
        Every quintet is scored while their number times the genes is at most
        this; past it, budget // genes of them, drawn with `seed`: an equal
        share for each edge that straddles it, the rest uniformly.
    bootstrap : int
        Replicates of the genes resampled with replacement (0 for none).
    seed : int
        Seed of the quintet sample and of the replicates.
    weights, threads
        As for ``TreeSet.tally_quintets``.

    Returns
    -------
    Rooting
    """
    text = _species_text(species_tree)
    species = _Species(_read_tree(text))
    names = species.names
    present, unused = _present(ts, names, groups)
    absent = [name for name, held in zip(names, present) if not held]
    if absent:
        raise ValueError(
            f"species tree: {'taxon' if groups is None else 'species'} "
            f"{', '.join(map(repr, absent))} is in no gene tree"
        )
    if unused:
        warnings.warn(
            f"gene-tree taxa in no leaf of the species tree are left out: {', '.join(unused[:10])}"
            + (f" and {len(unused) - 10} more" if len(unused) > 10 else ""),
            stacklevel=2,
        )
    if epsilon != "fit" and not (isinstance(epsilon, (int, float)) and 0 <= epsilon < 1):
        raise ValueError(f"epsilon: expected a number in [0, 1) or 'fit', not {epsilon!r}")
    if isinstance(bootstrap, bool) or not isinstance(bootstrap, int) or bootstrap < 0:
        raise ValueError(f"bootstrap: expected a whole number of replicates of at least 0, not {bootstrap!r}")
    if len(ts) == 0:
        raise ValueError("ts: no gene trees")
    chosen = 0.0 if epsilon == "fit" else float(epsilon)
    edge_lengths, corrected = _edge_lengths(species, text, lengths, ts, groups, weights, threads)
    edge_lengths = corrected(chosen)
    species.set_lengths(edge_lengths)
    rows, sampled = _choose_quintets(species, len(ts), budget, seed)
    row_names = [tuple(names[i] for i in row) for row in rows.tolist()]
    counts = ts.tally_quintets(row_names, groups=groups, weights=weights, threads=threads).astype(np.float64)
    used = counts.sum(axis=1) > 0
    rows, counts = rows[used], counts[used]
    row_names = [row for row, keep in zip(row_names, used.tolist()) if keep]
    scores = _score_edges(species, edge_lengths, rows, counts, chosen)
    if epsilon == "fit":
        # Fit at the best edge, score every edge again, and fit once more if
        # the best edge moved: a pendant root that noise moved onto the inner
        # edge beside it comes back once the share is fitted.
        tried = set()
        while True:
            first = int(np.argmax([score for score, _ in scores]))
            if first in tried:
                break
            tried.add(first)
            chosen = _fit_epsilon(species, corrected, rows, counts, first)
            edge_lengths = corrected(chosen)
            species.set_lengths(edge_lengths)
            scores = _score_edges(species, edge_lengths, rows, counts, chosen)
            if len(tried) == 3:
                break
    loglik = np.array([score for score, _ in scores])
    order = np.argsort(-loglik, kind="stable")
    rank = np.empty(len(order), dtype=np.int64)
    rank[order] = np.arange(1, len(order) + 1)
    shares = np.full(len(order), np.nan)
    if bootstrap:
        shares = _bootstrap_shares(
            ts, species, edge_lengths, rows, row_names, scores, chosen, bootstrap, seed, groups, weights, threads
        )
    table = {
        "split": [",".join(species.split_of(k)) for k in range(len(species.edges))],
        "pendant": np.array([bool(species.leaf[v] >= 0) for v, _ in species.edges]),
        "length": edge_lengths,
        "loglik": loglik,
        "position": np.array([position for _, position in scores]),
        "rank": rank,
        "bootstrap": shares,
    }
    best = int(order[0])
    newick = _rooted_newick(species, edge_lengths, best, scores[best][1])
    labelled = _rooted_newick(species, edge_lengths, best, scores[best][1], shares if bootstrap else None)
    return Rooting(table, newick, chosen, len(rows), sampled, bootstrap, seed, labelled)
