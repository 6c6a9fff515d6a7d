"""quintet_probabilities against a continuous-time chain written here, and
against gene trees simulated by msprime."""

import itertools
import math
import random

import numpy as np
import pytest
from rooting_simulation import gene_text, simulate_genes

import norvane
from norvane.stats import quintet_probabilities

SHAPES = norvane.TreeSet.QUINTET_SHAPES
LEAVES = "abcde"

# Rooted shapes with three inner branch lengths, as Newick templates.
ROOTED = {
    "caterpillar": "((((a,b):{0},c):{1},d):{2},e);",
    "balanced": "((a,b):{0},(c,(d,e):{1}):{2});",
    "pseudo-caterpillar": "(((a,b):{0},(c,d):{1}):{2},e);",
}


# --- an independent oracle: the coalescent as a continuous-time chain ------
#
# A population holds a frozenset of lineages, each a nested frozenset (the
# rooted gene subtree). Every pair merges at rate 1. A branch of length t
# moves the distribution by uniformisation of that generator (a Poisson
# number of steps of the chain I + Q / rate, no cancellation); the root runs
# the chain's jumps until one lineage is left.


def _clades_of(lineage):
    if isinstance(lineage, str):
        return frozenset({lineage}), []
    leaves, clusters = frozenset(), []
    for child in lineage:
        below, inner = _clades_of(child)
        leaves |= below
        clusters += inner
    return leaves, clusters + [leaves]


def _unrooted_label(lineage, order):
    """The TreeSet.QUINTET_SHAPES label of a rooted gene tree on `order`."""
    _, clusters = _clades_of(lineage)
    every = frozenset(order)
    cherries = set()
    for cluster in clusters:
        if len(cluster) == 2:
            cherries.add(cluster)
        elif len(cluster) == 3:
            cherries.add(every - cluster)
    (first, second) = sorted(sorted(order.index(x) for x in pair) for pair in cherries)
    middle = ({0, 1, 2, 3, 4} - set(first) - set(second)).pop()
    return f"(({first[0]},{first[1]}),{middle},({second[0]},{second[1]}))"


def _moves(state):
    return [(state - {a, b}) | {frozenset({a, b})} for a, b in itertools.combinations(state, 2)]


def _evolve(distribution, t):
    """{forest: chance} after time t in one population."""
    top = max(len(s) for s in distribution)
    rate = max(top * (top - 1) / 2, 1.0)
    mean = rate * t
    weight = math.exp(-mean)
    out, current = {}, dict(distribution)
    for step in range(int(mean + 12 * math.sqrt(mean) + 60)):
        for state, chance in current.items():
            out[state] = out.get(state, 0.0) + weight * chance
        following = {}
        for state, chance in current.items():
            leaving = len(state) * (len(state) - 1) / 2
            following[state] = following.get(state, 0.0) + chance * (1 - leaving / rate)
            for nxt in _moves(state):
                following[nxt] = following.get(nxt, 0.0) + chance / rate
        current = following
        weight *= mean / (step + 1)
    return out


def _absorb(state, memo):
    """{tree: chance} of the one lineage the jumps end in."""
    if len(state) == 1:
        return {next(iter(state)): 1.0}
    if state not in memo:
        out = {}
        moves = _moves(state)
        for nxt in moves:
            for tree, chance in _absorb(nxt, memo).items():
                out[tree] = out.get(tree, 0.0) + chance / len(moves)
        memo[state] = out
    return memo[state]


def _population(node):
    """The distribution of forests at the top of `node`'s branch."""
    if isinstance(node, str):
        return {frozenset({node}): 1.0}
    children, length = node
    joint = {frozenset(): 1.0}
    for child in children:
        part = _population(child)
        merged = {}
        for a, ca in joint.items():
            for b, cb in part.items():
                merged[a | b] = merged.get(a | b, 0.0) + ca * cb
        joint = merged
    return joint if length is None else _evolve(joint, length)


def _chain_probabilities(nested, order):
    out = np.zeros(15)
    memo = {}
    for forest, chance in _population(nested).items():
        for tree, share in _absorb(forest, memo).items():
            out[SHAPES.index(_unrooted_label(tree, order))] += chance * share
    return out


def _node(length, *children):
    return children, length


def _nested(kind, t):
    """The rooted shape as (children, length) nodes; the root's length is None."""
    if kind == "caterpillar":
        return _node(None, _node(t[2], _node(t[1], _node(t[0], "a", "b"), "c"), "d"), "e")
    if kind == "balanced":
        return _node(None, _node(t[0], "a", "b"), _node(t[2], "c", _node(t[1], "d", "e")))
    return _node(None, _node(t[2], _node(t[0], "a", "b"), _node(t[1], "c", "d")), "e")


CASES = [
    (kind, lengths, order)
    for kind in ROOTED
    for lengths, order in [((0.3, 0.7, 0.05), "abcde"), ((1.5, 0.0, 2.0), "ecbad"), ((0.01, 3.0, 0.4), "dbeac")]
]


@pytest.mark.parametrize("kind, lengths, order", CASES)
def test_matches_the_continuous_time_chain(kind, lengths, order):
    newick = ROOTED[kind].format(*lengths)
    got = quintet_probabilities(newick, order=tuple(order))
    want = _chain_probabilities(_nested(kind, lengths), list(order))
    assert abs(got.sum() - 1) < 1e-12
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_the_order_moves_the_shapes_and_pendant_lengths_do_not_matter():
    base = quintet_probabilities("((((a,b):0.4,c):0.2,d):0.9,e);")
    with_pendants = quintet_probabilities("((((a:5,b:1):0.4,c:2):0.2,d:0.1):0.9,e:3);")
    np.testing.assert_array_equal(base, with_pendants)
    # Leaves listed in another order by the text are still numbered by `order`.
    reordered = quintet_probabilities("(e,(d,(c,(b,a):0.4):0.2):0.9);", order=tuple("abcde"))
    np.testing.assert_allclose(reordered, base, atol=1e-15)
    # The dominant shape of a long caterpillar is its own unrooted shape.
    assert SHAPES[int(np.argmax(base))] == "((0,1),2,(3,4))"


@pytest.mark.parametrize(
    "newick, order, message",
    [
        ("(((a,b),c),d);", None, "expected five distinct leaves"),
        ("((a,b),c,(d,e));", None, "node of 3 children"),
        ("((((a,b):0.1,c),d),e);", tuple("abcdf"), "order: expected the five leaves"),
        ("((((a,b):-1,c),d),e);", None, "not a finite number of at least 0"),
        ("((((a,b):x,c),d),e);", None, "^species tree, line 1, column 10: expected a branch length, found 'x'$"),
        ("((((a,b),c),d),e)", None, "^species tree, line 1, column 18: expected ';' to end the tree"),
    ],
)
def test_refuses_what_is_not_a_rooted_binary_quintet(newick, order, message):
    with pytest.raises(ValueError, match=message):
        quintet_probabilities(newick, order=order)


# --- msprime -----------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.parametrize("kind", list(ROOTED))
def test_matches_msprime_within_sampling_error(kind):
    rng = random.Random(11 + len(kind))
    lengths = tuple(round(rng.uniform(0.05, 1.0), 3) for _ in range(3))
    count = 100_000
    pytest.importorskip("msprime")
    genes = norvane.TreeSet.from_text(gene_text(simulate_genes(_nested(kind, lengths), count, seed=7)))
    observed = np.array(genes.tally_single_quintet(tuple(LEAVES)), dtype=np.float64)
    assert observed.sum() == count
    expected = count * quintet_probabilities(ROOTED[kind].format(*lengths), order=tuple(LEAVES))
    chi2 = float(((observed - expected) ** 2 / expected).sum())
    # The 0.999 quantile of chi-square with 14 degrees of freedom.
    assert chi2 < 36.12, (lengths, chi2)
