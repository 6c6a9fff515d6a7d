"""Quintet tallies through the Python interface, checked against an independent classifier."""

import random
import sys

import pytest

import norvane
from conftest import MAMMALS, SIMULATED, failure_of
from quintet_oracle import SHAPES, classify, parse, tally

sys.setrecursionlimit(10_000)

WORKED = "((A,B),C,(D,E));\n((A,C),B,(D,E));\n(A,B,C,D,E);\n((A,B),C,(D,F));\n(((A,B),C),(D,E));\n"


def counts(**nonzero):
    result = [0] * 15
    for index, value in nonzero.items():
        result[int(index[1:])] = value
    return result


@pytest.mark.parametrize(
    "names, expected",
    [
        (("A", "B", "C", "D", "E"), counts(i0=2, i3=1)),
        (("B", "A", "C", "D", "E"), counts(i0=2, i12=1)),
        (("E", "D", "C", "B", "A"), counts(i0=2, i1=1)),
    ],
)
def test_worked_example(tree_file, names, expected):
    ts = norvane.TreeSet(tree_file(WORKED))
    assert ts.tally_single_quintet(names) == expected


SHAPE_CASES = [
    ("((a,b),(c,(d,e)));", "abcde", 0),
    ("((a,b),(c,(d,e)));", "edcba", 0),
    ("((a,b),c,(d,e));", "abcde", 0),
    ("(a,(b,(c,(d,e))));", "abcde", 0),
    ("((a,c),(b,(d,e)));", "abcde", 3),
    ("((b,c),(a,(d,e)));", "abcde", 12),
    ("((a,e),(b,(c,d)));", "abcde", 9),
    ("((b,e),(a,(c,d)));", "abcde", 14),
    ("(a,b,c,d,e);", "abcde", None),
    ("((a,b,c),(d,e));", "abcde", None),
    ("(((a,b),c,d),e);", "abcde", None),
    ("((a,b),(c,(d,e,f)));", "abcdf", 0),
    ("((a,(x,y)),(b,(c,(d,e))));", "abcde", 0),
    ("((a,b),(c,(d,e)));", "aacde", 0),
    ("((a:0.1,b:0.2)99:0.3,(c:1e-5,(d,e)0.5:2):0.1);", "abcde", 0),
    ("((a,b),(c,(d,e)));", "abcdx", "absent"),
]


@pytest.mark.parametrize("line, order, expected", SHAPE_CASES)
def test_single_tree_shapes(tree_file, line, order, expected):
    ts = norvane.TreeSet(tree_file(line + "\n(x,y);\n"))
    result = ts.tally_single_quintet(tuple(order))
    if expected == "absent":
        assert result == [0] * 15
    elif expected is None:
        assert result == [0] * 15
    else:
        assert result == counts(**{f"i{expected}": 1})


def test_every_shape_of_a_caterpillar_order(tree_file):
    # Each of the 15 shapes written as a tree; each is found at its own index.
    lines = [f"(({a},{b}),{m},({c},{d}));" for (a, b), m, (c, d) in SHAPES]
    text = "\n".join(line.translate(str.maketrans("01234", "ABCDE")) for line in lines) + "\n"
    ts = norvane.TreeSet(tree_file(text))
    assert ts.tally_single_quintet(tuple("ABCDE")) == [1] * 15


def test_result_is_fresh_list_of_ints(tree_file):
    ts = norvane.TreeSet(tree_file(WORKED))
    first = ts.tally_single_quintet(tuple("ABCDE"))
    second = ts.tally_single_quintet(tuple("ABCDE"))
    assert type(first) is list and len(first) == 15
    assert all(type(value) is int for value in first)
    assert first == second and first is not second
    first[0] = 99
    assert ts.tally_single_quintet(tuple("ABCDE"))[0] == 2
    assert sum(second) <= len(ts)


def test_blank_line_is_a_tree_without_taxa(tree_file):
    ts = norvane.TreeSet(tree_file("((A,B),C,(D,E));\n((A,B),C,(D,E));\n((A,B),C,(D,E));\n\n"))
    assert len(ts) == 4
    assert ts.tally_single_quintet(tuple("ABCDE")) == counts(i0=3)


@pytest.mark.parametrize("data, quintets", [(MAMMALS, 150), pytest.param(SIMULATED, 40, marks=pytest.mark.slow)])
def test_real_gene_trees_match_independent_classifier(data, quintets):
    lines = data.read_text().splitlines()
    trees = [parse(line) for line in lines]
    ts = norvane.TreeSet(data)
    assert len(ts) == len(lines)
    taxa = sorted({label for line in lines[:50] for label in _leaf_labels(parse(line))})
    rng = random.Random(20261214)
    for _ in range(quintets):
        names = tuple(rng.sample(taxa, 5))
        expected = [0] * 15
        for tree in trees:
            index = classify(tree, names)
            if index is not None:
                expected[index] += 1
        assert ts.tally_single_quintet(names) == expected, names


def _leaf_labels(node):
    label, children = node
    if not children:
        yield label
    for child in children:
        yield from _leaf_labels(child)


def _random_tree(rng, labels):
    """Random tree text over `labels`, with random polytomies."""
    nodes = list(labels)
    while len(nodes) > 1:
        k = min(len(nodes), rng.choice([2, 2, 2, 3]))
        picked = [nodes.pop(rng.randrange(len(nodes))) for _ in range(k)]
        nodes.append("(" + ",".join(picked) + ")")
    return nodes[0] + ";"


def test_random_trees_match_independent_classifier(tree_file):
    rng = random.Random(7)
    pool = [f"t{i}" for i in range(12)]
    lines = []
    for _ in range(300):
        present = rng.sample(pool, rng.randint(5, len(pool)))
        lines.append(_random_tree(rng, present))
    ts = norvane.TreeSet(tree_file("\n".join(lines) + "\n"))
    for _ in range(200):
        names = tuple(rng.sample(pool, 5))
        assert ts.tally_single_quintet(names) == tally(lines, names), names


def test_deep_caterpillar_tallies(tree_file):
    depth = 100_000
    line = "(" * (depth - 1) + "t0" + "".join(f",t{i})" for i in range(1, depth)) + ";\n"
    ts = norvane.TreeSet(tree_file(line))
    # ((t0,t1),t2,...): t0 and t1 form one cherry, the two deepest named others the other.
    assert ts.tally_single_quintet(("t0", "t1", "t2", "t3", "t4")) == counts(i0=1)
    assert failure_of(lambda: ts.tally_single_quintet(("t0", "t1", "t2", "t3", "nope"))).args == ("Taxon not found",)
