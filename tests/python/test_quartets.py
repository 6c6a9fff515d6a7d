"""Quartets: tally_quartets and quartet_shapes against treeswift on the bundled
gene trees and against the quintet calls; weights= on both tallies; the shape
tables."""

import ast
import random

import numpy as np
import pytest
from quartet_oracle import quartet_shapes as oracle_shapes

import norvane
from conftest import MAMMALS, SIMULATED


def lines_of(path):
    return path.read_text().splitlines()


@pytest.fixture(scope="module", params=[MAMMALS, SIMULATED], ids=["mammals", "simulated"])
def data(request):
    ts = norvane.TreeSet(request.param)
    rng = random.Random(18)
    quartets = np.array([rng.sample(range(len(ts.taxa)), 4) for _ in range(300)])
    return request.param, ts, quartets


def tally_of(shapes, count):
    return np.stack([(shapes == k).sum(axis=1) for k in range(count)], axis=1).astype(np.uint64)


def test_quartets_match_treeswift(data):
    path, ts, quartets = data
    expected = oracle_shapes(lines_of(path), ts.taxa, quartets)
    # Both kinds of shape occur, and some trees leave quartets unresolved or lack a taxon.
    assert (expected >= 0).mean() > 0.3 and (expected > 0).any()
    np.testing.assert_array_equal(ts.quartet_shapes(quartets, threads=2), expected)
    counts = ts.tally_quartets(quartets, threads=2)
    assert counts.dtype == np.uint64 and counts.shape == (len(quartets), 3)
    np.testing.assert_array_equal(counts, tally_of(expected, 3))
    # Names and indexes, one thread and several, give the same counts.
    names = [tuple(ts.taxa[k] for k in row) for row in quartets[:50]]
    np.testing.assert_array_equal(ts.tally_quartets(names, threads=1), counts[:50])


def derived_quartet_shape(quintet_shape, dropped):
    """The shape of the quartet left when input `dropped` leaves a quintet of
    shape `quintet_shape`, with the four inputs renumbered 0-3 in order."""
    (a, b), middle, (c, d) = ast.literal_eval(norvane.TreeSet.QUINTET_SHAPES[quintet_shape])
    cherries = [{a, b}, {c, d}]
    if dropped == middle:
        side = cherries[0]
    else:
        # The cherry that loses an input takes in the middle one: the other cherry is a side.
        side = cherries[1] if dropped in cherries[0] else cherries[0]
    rest = [k for k in range(5) if k != dropped]
    pair = side if rest[0] in side else set(rest) - side
    partner = (pair - {rest[0]}).pop()
    return rest.index(partner) - 1


def test_quartets_follow_from_the_quintets(data):
    _, ts, _ = data
    rng = random.Random(5)
    quintets = np.array([rng.sample(range(len(ts.taxa)), 5) for _ in range(200)])
    quintet_shapes = ts.quintet_shapes(quintets)
    table = np.array([[derived_quartet_shape(s, x) for x in range(5)] for s in range(15)])
    resolved = quintet_shapes >= 0
    assert resolved.mean() > 0.2
    for dropped in range(5):
        quartets = np.delete(quintets, dropped, axis=1)
        shapes = ts.quartet_shapes(quartets)
        np.testing.assert_array_equal(shapes[resolved], table[quintet_shapes[resolved], dropped])
        # A resolved quintet resolves its quartets; an unresolved one may or may not.
        assert (shapes[~resolved] >= norvane.TreeSet.SHAPE_UNRESOLVED).all()


def test_quartet_edge_cases(tree_file):
    ts = norvane.TreeSet(tree_file("((A,B),(C,D));\n(A,B,C,D);\n((A,C),B,D);\n((A,B),C);\n\n((A,B,C),D);\n"))
    shapes = ts.quartet_shapes([("A", "B", "C", "D"), ("D", "B", "C", "A"), ("A", "A", "C", "D"), ("A", "A", "A", "D")])
    assert shapes.tolist() == [
        [0, -2, 1, -1, -1, -2],  # -2: all four held, unresolved; -1: one missing
        [1, -2, 0, -1, -1, -2],  # D,B,C,A: DC|BA in the first tree, DB|CA in the third
        [0, 0, 0, -1, -1, 0],  # a repeated taxon is a cherry of twin leaves, even in a star
        [-2, -2, -2, -1, -1, -2],  # three copies meet at one node: a star
    ]
    assert ts.tally_quartets([("A", "B", "C", "D")]).tolist() == [[1, 1, 0]]
    assert ts.tally_quartets([]).shape == (0, 3) and ts.quartet_shapes([]).shape == (0, len(ts))


@pytest.mark.parametrize("count, label", [(15, "QUINTET_SHAPES"), (3, "QUARTET_SHAPES")])
def test_shape_tables_name_the_columns(count, label):
    """Each label, written as a tree of taxa named by place, counts in its own column."""
    labels = getattr(norvane.TreeSet, label)
    assert isinstance(labels, tuple) and len(labels) == count and len(set(labels)) == count
    names = "ABCDE"
    if count == 15:
        text = "".join(label.translate(str.maketrans("01234", names)) + ";\n" for label in labels)
        counts = norvane.TreeSet.from_text(text).quintet_shapes([tuple(names)])
    else:
        text = "".join(
            "(({},{}),({},{}));\n".format(*(names[int(c)] for c in label.replace("|", ""))) for label in labels
        )
        counts = norvane.TreeSet.from_text(text).quartet_shapes([tuple(names[:4])])
    assert counts.tolist() == [list(range(count))]
    assert labels[0] == ("((0,1),2,(3,4))" if count == 15 else "01|23")


@pytest.mark.parametrize("method, width", [("tally_quintets", 5), ("tally_quartets", 4)])
def test_weights_of_one_are_the_counts_and_whole_weights_are_repeats(data, method, width):
    _, ts, _ = data
    rng = random.Random(width)
    rows = np.array([rng.sample(range(len(ts.taxa)), width) for _ in range(200)])
    tally = getattr(ts, method)
    counts = tally(rows)
    for threads in (1, 3):
        ones = tally(rows, weights=np.ones(len(ts)), threads=threads)
        assert ones.dtype == np.float64 and ones.shape == counts.shape
        np.testing.assert_array_equal(ones, counts.astype(np.float64))
    whole = np.random.default_rng(width).integers(0, 4, len(ts))
    np.testing.assert_array_equal(tally(rows, weights=whole), tally(rows, trees=np.repeat(np.arange(len(ts)), whole)))
    # With trees=, one weight per entry, a tree listed twice weighted twice over.
    chosen = [3, 3, 0, len(ts) - 1]
    weights = [0.5, 0.25, 2.0, 1e-3]
    expected = sum(w * tally(rows, trees=[t]).astype(np.float64) for t, w in zip(chosen, weights))
    np.testing.assert_allclose(tally(rows, trees=chosen, weights=weights), expected, rtol=1e-12)


WEIGHT_ERRORS = [
    ({"weights": [1.0] * 6}, ValueError, "weights has length 6 but needs 7, one per tree"),
    ({"trees": [0, 1], "weights": [1.0]}, ValueError, "weights has length 1 but needs 2, one per entry of trees"),
    ({"weights": [1, 1, 1, -1, 1, 1, 1]}, ValueError, "weights[3]: weight -1.0 is not a finite number of at least 0"),
    (
        {"weights": [1, 1, np.nan, 1, 1, 1, 1]},
        ValueError,
        "weights[2]: weight nan is not a finite number of at least 0",
    ),
    ({"weights": [np.inf] + [1] * 6}, ValueError, "weights[0]: weight inf is not a finite number of at least 0"),
    ({"weights": [[1.0] * 7]}, ValueError, "weights must be a 1-D array of tree weights, not of shape (1, 7)"),
    (
        {"weights": ["1"] * 7},
        TypeError,
        "weights must be a real-valued array of tree weights, not an array of dtype <U1",
    ),
    (
        {"weights": np.ones(7, dtype=complex)},
        TypeError,
        "weights must be a real-valued array of tree weights, not an array of dtype complex128",
    ),
]


@pytest.mark.parametrize("kwargs, kind, message", WEIGHT_ERRORS)
@pytest.mark.parametrize("method, row", [("tally_quintets", "ABCDE"), ("tally_quartets", "ABCD")])
def test_bad_weights_raise_before_any_work(tree_file, capfd, kwargs, kind, message, method, row):
    ts = norvane.TreeSet(tree_file("((A,B),C,(D,E));\n" * 7))
    with pytest.raises(kind) as caught:
        getattr(ts, method)([tuple(row)], **kwargs)
    assert caught.value.args == (message,)
    assert capfd.readouterr() == ("", "")


QUARTET_ERRORS = [
    ([("A", "B", "C")], ValueError, "quartets[0]: expected 4 taxon names, got 3"),
    ([("A", "B", "C", "Q")], ValueError, "quartets[0]: unknown taxon 'Q'"),
    (np.zeros((2, 5), dtype=int), ValueError, "quartets must have shape (m, 4), not (2, 5)"),
    ([[0, 1, 2, 9]], IndexError, "quartets[0, 3]: taxon index 9 is outside [0, 5)"),
    (
        "ABCD",
        TypeError,
        "quartets must be a sequence of 4-tuples of taxon names or an integer array of shape (m, 4), not 'str'",
    ),
]


@pytest.mark.parametrize("quartets, kind, message", QUARTET_ERRORS)
@pytest.mark.parametrize("method", ["tally_quartets", "quartet_shapes"])
def test_bad_quartets_name_the_argument(tree_file, quartets, kind, message, method):
    ts = norvane.TreeSet(tree_file("((A,B),C,(D,E));\n"))
    with pytest.raises(kind) as caught:
        getattr(ts, method)(quartets)
    assert caught.value.args == (message,)


def test_keywords_and_signatures(tree_file):
    ts = norvane.TreeSet(tree_file("((A,B),(C,D));\n"))
    with pytest.raises(TypeError):
        ts.tally_quartets([("A", "B", "C", "D")], [0])
    with pytest.raises(TypeError):
        ts.quartet_shapes([("A", "B", "C", "D")], weights=[1.0])
    assert ts.tally_quartets(quartets=[("A", "B", "C", "D")], trees=[0, 0], weights=[1, 2], threads=1).tolist() == [
        [3.0, 0.0, 0.0]
    ]
