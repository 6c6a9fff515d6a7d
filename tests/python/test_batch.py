"""Many quintets in one call: tally_quintets and quintet_shapes agree with
tally_single_quintet on the bundled gene trees, whatever form the quintets
take, whichever trees are chosen and however many threads do the work."""

import random
import re

import numpy as np
import pytest

import norvane
from conftest import MAMMALS, SIMULATED, failure_of


def single_counts(ts, quintets):
    """tally_single_quintet for each quintet; a row of zeros where it fails
    because the file lacks a taxon."""
    rows = []
    for quintet in quintets:
        try:
            rows.append(ts.tally_single_quintet(tuple(quintet)))
        except BaseException as error:  # noqa: BLE001 - the failure class derives from BaseException
            assert error.args == ("Taxon not found",), repr(error)
            rows.append([0] * 15)
    return np.array(rows, dtype=np.uint64).reshape(len(rows), 15)


def shape_counts(shapes):
    """The (m, 15) tally that per-tree shapes add up to."""
    return np.stack([(shapes == k).sum(axis=1) for k in range(15)], axis=1).astype(np.uint64)


@pytest.fixture(scope="module", params=[MAMMALS, SIMULATED], ids=["mammals", "simulated"])
def data(request):
    ts = norvane.TreeSet(request.param)
    rng = random.Random(2026)
    quintets = [tuple(rng.sample(ts.taxa, 5)) for _ in range(1200)]
    # Repeated names: the single tally classifies them as they are.
    quintets += [tuple(rng.choice(ts.taxa[:6]) for _ in range(5)) for _ in range(150)]
    return ts, quintets, single_counts(ts, quintets)


def indexes_of(ts, quintets, dtype=np.int64):
    position = {name: k for k, name in enumerate(ts.taxa)}
    return np.array([[position[name] for name in quintet] for quintet in quintets], dtype=dtype)


FORMS = {
    "tuples-of-names": lambda ts, q: q,
    "lists-of-names": lambda ts, q: [list(row) for row in q],
    "str-array": lambda ts, q: np.array(q),
    "int64-array": lambda ts, q: indexes_of(ts, q),
    "int32-array": lambda ts, q: indexes_of(ts, q, np.int32),
    "uint16-array": lambda ts, q: indexes_of(ts, q, np.uint16),
    "fortran-order-array": lambda ts, q: np.asfortranarray(indexes_of(ts, q)),
    "list-of-index-lists": lambda ts, q: indexes_of(ts, q).tolist(),
    "object-array-of-ints": lambda ts, q: indexes_of(ts, q).astype(object),
    "object-array-of-numpy-ints": lambda ts, q: np.array(list(indexes_of(ts, q, np.int32)), dtype=object),
}


@pytest.mark.parametrize("form", list(FORMS))
def test_batch_tally_equals_single_tally(data, form):
    ts, quintets, expected = data
    counts = ts.tally_quintets(FORMS[form](ts, quintets))
    assert counts.dtype == np.uint64 and counts.shape == (len(quintets), 15)
    assert counts.flags.c_contiguous and counts.flags.writeable
    np.testing.assert_array_equal(counts, expected)


@pytest.mark.parametrize("threads", [1, 2, 7, np.int64(2), np.uint8(3)], ids=["1", "2", "7", "int64-2", "uint8-3"])
def test_any_number_of_threads_gives_the_same_tally(data, threads):
    ts, quintets, expected = data
    # Few quintets: the trees are split between threads as well.
    for chosen in (slice(None), slice(0, 3)):
        counts = ts.tally_quintets(indexes_of(ts, quintets[chosen]), threads=threads)
        np.testing.assert_array_equal(counts, expected[chosen])


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_shapes_add_up_to_the_tally(data, threads):
    ts, quintets, expected = data
    shapes = ts.quintet_shapes(indexes_of(ts, quintets), threads=threads)
    assert shapes.dtype == np.int8 and shapes.shape == (len(quintets), len(ts))
    assert shapes.min() >= norvane.TreeSet.SHAPE_UNRESOLVED and shapes.max() <= 14
    np.testing.assert_array_equal(shape_counts(shapes), expected)


def lines_of(path):
    """The lines of a tree file as the loader cuts them."""
    text = path.read_bytes()
    lines = text.split(b"\n")
    return lines[:-1] if text.endswith(b"\n") else lines


def test_each_shape_is_the_tree_alone(data):
    ts, quintets, _ = data
    path = MAMMALS if len(ts) == 424 else SIMULATED
    lines = lines_of(path)
    shapes = ts.quintet_shapes(quintets[:40])
    for tree in (0, 1, len(ts) // 2, len(ts) - 1):
        alone = norvane.TreeSet.from_text(lines[tree] + b"\n")
        counts = single_counts(alone, quintets[:40])
        held = np.array([set(row) <= set(alone.taxa) for row in quintets[:40]])
        uncounted = np.where(held, norvane.TreeSet.SHAPE_UNRESOLVED, norvane.TreeSet.SHAPE_MISSING)
        expected = np.where(counts.sum(axis=1) == 0, uncounted, counts.argmax(axis=1))
        np.testing.assert_array_equal(shapes[:, tree], expected)


@pytest.mark.parametrize(
    "make_trees",
    [
        pytest.param(lambda n, rng: rng.integers(0, n, n), id="bootstrap-replicate"),
        pytest.param(lambda n, rng: [3, 3, 3, 0, n - 1, 3], id="list-with-repeats"),
        pytest.param(lambda n, rng: np.arange(n)[::-3], id="strided-view"),
        pytest.param(lambda n, rng: np.array([n - 1, 0], dtype=np.uint16), id="uint16"),
    ],
)
def test_chosen_trees_count_as_often_as_listed(data, make_trees):
    ts, quintets, _ = data
    path = MAMMALS if len(ts) == 424 else SIMULATED
    trees = make_trees(len(ts), np.random.default_rng(7))
    lines = lines_of(path)
    replicate = norvane.TreeSet.from_text(b"\n".join(lines[int(t)] for t in trees) + b"\n")
    chosen = quintets[:150]
    for threads in (1, 2):
        counts = ts.tally_quintets(chosen, trees=trees, threads=threads)
        np.testing.assert_array_equal(counts, single_counts(replicate, chosen))


def test_every_tree_listed_once_is_no_choice(data):
    ts, quintets, expected = data
    np.testing.assert_array_equal(ts.tally_quintets(quintets, trees=range(len(ts))), expected)
    assert ts.tally_quintets(quintets, trees=[]).sum() == 0
    assert ts.tally_quintets(quintets, trees=np.empty(0, dtype=np.int64)).shape == (len(quintets), 15)


MIXED_TREES = "\n".join(
    [
        "((A,B),C,(D,E));",
        "((A,B),(C,F),(D,E));",
        "(A,B,C,D,E);",  # unresolved: counted nowhere
        "((A,C),B);",  # lacks D and E
        "",  # a tree without taxa
        "(((A,B),X),(C,(D,E)));",
        "((E,D),(C,(B,A)));",
    ]
)


def test_trees_without_the_taxa_count_nowhere(tree_file):
    ts = norvane.TreeSet(tree_file(MIXED_TREES))
    quintets = [
        ("A", "B", "C", "D", "E"),
        ("E", "D", "C", "B", "A"),
        ("A", "B", "C", "D", "F"),
        ("A", "A", "B", "C", "D"),
    ]
    shapes = ts.quintet_shapes(quintets)
    assert shapes[0].tolist() == [0, 0, -2, -1, -1, 0, 0]  # the star holds the five unresolved
    assert shapes[2].tolist() == [-1, 1, -1, -1, -1, -1, -1]
    np.testing.assert_array_equal(ts.tally_quintets(quintets), single_counts(ts, quintets))
    np.testing.assert_array_equal(shape_counts(shapes), single_counts(ts, quintets))


def test_taxa_in_order_of_first_appearance(tree_file):
    ts = norvane.TreeSet(tree_file("(B,(A,C));\n\n(D,(A,X));\n"))
    assert ts.taxa == ("B", "A", "C", "D", "X")
    assert isinstance(ts.taxa, tuple) and all(type(name) is str for name in ts.taxa)
    with pytest.raises(AttributeError):
        ts.taxa = ()
    assert norvane.TreeSet.from_text(b"").taxa == ()


def test_taxa_of_a_real_file():
    ts = norvane.TreeSet(MAMMALS)
    seen = {}
    for label in re.findall(r"[(,]([^(),:;\[\]]+)", MAMMALS.read_text()):
        seen.setdefault(label, len(seen))
    assert ts.taxa == tuple(seen)
    # Index k is the taxon the names resolve to.
    rows = np.array([[0, 1, 2, 3, 4], [36, 5, 17, 2, 30]])
    by_name = [tuple(ts.taxa[k] for k in row) for row in rows]
    np.testing.assert_array_equal(ts.tally_quintets(rows), ts.tally_quintets(by_name))


def test_no_quintets(tree_file):
    ts = norvane.TreeSet(tree_file(MIXED_TREES))
    for empty in ([], (), np.empty((0, 5), dtype=np.int64), np.array([])):
        assert ts.tally_quintets(empty).shape == (0, 15)
        assert ts.quintet_shapes(empty).shape == (0, len(ts))
    no_trees = norvane.TreeSet.from_text(b"")
    assert no_trees.quintet_shapes([]).shape == (0, 0)


def test_keywords_only_and_signature(tree_file):
    ts = norvane.TreeSet(tree_file(MIXED_TREES))
    quintet = [("A", "B", "C", "D", "E")]
    with pytest.raises(TypeError):
        ts.tally_quintets(quintet, [0])
    with pytest.raises(TypeError):
        ts.quintet_shapes(quintet, trees=[0])
    np.testing.assert_array_equal(ts.tally_quintets(quintets=quintet), ts.tally_quintets(quintet))


NAMES = ("A", "B", "C", "D", "E")
EXPECTED_QUINTETS = "quintets must be a sequence of 5-tuples of taxon names or an integer array of shape (m, 5)"
ERRORS = [
    ({"quintets": [NAMES, ("A", "B", "C", "D", "Q")]}, ValueError, "quintets[1]: unknown taxon 'Q'"),
    ({"quintets": [NAMES, ("A", "B", "C", 4, "E")]}, TypeError, "quintets[1][3]: taxon names must be str, not 'int'"),
    ({"quintets": [NAMES, ("A", "B", "C", "D")]}, ValueError, "quintets[1]: expected 5 taxon names, got 4"),
    ({"quintets": [NAMES, "ABCDE"]}, TypeError, "quintets[1]: expected a sequence of 5 taxon names, not 'str'"),
    ({"quintets": [[0, 1, 2, 3, 4], [0, 1, 2, 3, 7]]}, IndexError, "quintets[1, 4]: taxon index 7 is outside [0, 7)"),
    ({"quintets": np.array([[0, -1, 2, 3, 4]])}, IndexError, "quintets[0, 1]: taxon index -1 is outside [0, 7)"),
    (
        {"quintets": np.array([[0, 1, 2, 3, 2**64 - 1]], dtype=np.uint64)},
        IndexError,
        "quintets[0, 4]: taxon index 18446744073709551615 is outside [0, 7)",
    ),
    (
        {"quintets": np.array([[0, 1, 2, 3, 7]], dtype=object)},
        IndexError,
        "quintets[0, 4]: taxon index 7 is outside [0, 7)",
    ),
    ({"quintets": np.zeros((2, 4), dtype=int)}, ValueError, "quintets must have shape (m, 5), not (2, 4)"),
    ({"quintets": np.zeros(5, dtype=int)}, ValueError, "quintets must have shape (m, 5), not (5,)"),
    ({"quintets": np.zeros((2, 5))}, TypeError, EXPECTED_QUINTETS + ", not an array of dtype float64"),
    ({"quintets": np.zeros((2, 5), dtype=bool)}, TypeError, EXPECTED_QUINTETS + ", not an array of dtype bool"),
    (
        {"quintets": 7},
        TypeError,
        "quintets must be a sequence of 5-tuples of taxon names or an integer array of shape (m, 5), not 'int'",
    ),
    (
        {"quintets": "ABCDE"},
        TypeError,
        "quintets must be a sequence of 5-tuples of taxon names or an integer array of shape (m, 5), not 'str'",
    ),
    ({"quintets": [NAMES], "trees": [0, 7]}, IndexError, "trees[1]: tree index 7 is outside [0, 7)"),
    ({"quintets": [NAMES], "trees": [-1]}, IndexError, "trees[0]: tree index -1 is outside [0, 7)"),
    (
        {"quintets": [NAMES], "trees": [[0, 1]]},
        ValueError,
        "trees must be a 1-D array of tree indexes, not of shape (1, 2)",
    ),
    ({"quintets": [NAMES], "trees": 3}, ValueError, "trees must be a 1-D array of tree indexes, not of shape ()"),
    (
        {"quintets": [NAMES], "trees": [0.0]},
        TypeError,
        "trees must be an integer array of tree indexes, not an array of dtype float64",
    ),
    ({"quintets": [NAMES], "threads": 0}, ValueError, "threads must be between 1 and 1024, not 0"),
    ({"quintets": [NAMES], "threads": 10**6}, ValueError, "threads must be between 1 and 1024, not 1000000"),
    ({"quintets": [NAMES], "threads": 2.0}, TypeError, "threads must be a positive int or None, not 'float'"),
    (
        {"quintets": [NAMES], "threads": np.float64(2)},
        TypeError,
        "threads must be a positive int or None, not 'float64'",
    ),
]


@pytest.mark.parametrize("kwargs, kind, message", ERRORS)
def test_bad_arguments_raise_ordinary_exceptions_before_any_work(tree_file, capfd, kwargs, kind, message):
    ts = norvane.TreeSet(tree_file(MIXED_TREES))
    assert ts.taxa == ("A", "B", "C", "D", "E", "F", "X")
    before = ts.tally_quintets([NAMES])
    with pytest.raises(kind) as caught:
        ts.tally_quintets(**kwargs)
    assert caught.value.args == (message,)
    if "trees" not in kwargs:
        with pytest.raises(kind) as caught:
            ts.quintet_shapes(**kwargs)
        assert caught.value.args == (message,)
    assert capfd.readouterr() == ("", "")
    np.testing.assert_array_equal(ts.tally_quintets([NAMES]), before)


@pytest.mark.parametrize("kwargs, kind, message", ERRORS)
def test_check_batch_arguments_refuses_as_the_batch_calls(kwargs, kind, message):
    """The checks without a TreeSet: the same exception and message."""
    kwargs = dict(kwargs)
    rows = kwargs.pop("quintets")
    with pytest.raises(kind) as caught:
        norvane.TreeSet.check_batch_arguments(
            "quintets", rows, taxa=("A", "B", "C", "D", "E", "F", "X"), tree_count=7, **kwargs
        )
    assert caught.value.args == (message,)


def test_check_batch_arguments_converts_as_the_batch_calls(tree_file):
    ts = norvane.TreeSet(tree_file(MIXED_TREES))
    quartets = [("E", "A", "X", "F"), ("A", "B", "C", "D")]
    rows, trees, weights, threads = norvane.TreeSet.check_batch_arguments(
        "quartets", quartets, taxa=ts.taxa, tree_count=len(ts), trees=range(3), weights=[1, 2, 0.5], threads=2
    )
    assert rows.dtype == np.int64 and rows.tolist() == [[ts.taxa.index(n) for n in row] for row in quartets]
    assert trees.dtype == np.int64 and trees.tolist() == [0, 1, 2]
    assert weights.dtype == np.float64 and weights.tolist() == [1.0, 2.0, 0.5] and threads == 2
    # The rows as indexes count as the names did.
    np.testing.assert_array_equal(ts.tally_quartets(rows), ts.tally_quartets(quartets))
    rows, trees, weights, threads = norvane.TreeSet.check_batch_arguments(
        "quintets", [], taxa=[], tree_count=0, trees=[]
    )
    assert rows.shape == (0, 5) and trees.tolist() == [] and weights is None and threads is None


@pytest.mark.parametrize(
    "args, kwargs, kind, message",
    [
        (
            ("quartet", []),
            {"taxa": (), "tree_count": 0},
            ValueError,
            "kind must be 'quintets' or 'quartets', not 'quartet'",
        ),
        (
            ("quartets", []),
            {"tree_count": 0},
            TypeError,
            "check_batch_arguments() missing required keyword argument 'taxa'",
        ),
        (
            ("quartets", []),
            {"taxa": ()},
            TypeError,
            "check_batch_arguments() missing required keyword argument 'tree_count'",
        ),
        (
            ("quartets", []),
            {"taxa": "AB", "tree_count": 0},
            TypeError,
            "taxa must be a sequence of taxon names, not 'str'",
        ),
        (
            ("quartets", []),
            {"taxa": ("A", b"B"), "tree_count": 0},
            TypeError,
            "taxa[1]: taxon names must be str, not 'bytes'",
        ),
        (("quartets", []), {"taxa": ("A", "B", "A"), "tree_count": 0}, ValueError, "taxa[2]: taxon 'A' is given twice"),
        (
            ("quartets", []),
            {"taxa": (), "tree_count": -1},
            ValueError,
            "tree_count must be an int of at least 0, not -1",
        ),
        (
            ("quartets", []),
            {"taxa": (), "tree_count": 1.0},
            ValueError,
            "tree_count must be an int of at least 0, not 1.0",
        ),
    ],
)
def test_check_batch_arguments_own_errors(args, kwargs, kind, message):
    with pytest.raises(kind) as caught:
        norvane.TreeSet.check_batch_arguments(*args, **kwargs)
    assert caught.value.args == (message,)


def test_nbytes_follows_the_trees(tree_file):
    """Twice the trees take twice the memory, give or take the fixed part;
    the tour index's figure covers at least the tour of every tree (2n - 1
    positions of 4 bytes for n nodes)."""
    text = SIMULATED.read_bytes()
    once, twice = norvane.TreeSet(tree_file(text)), norvane.TreeSet(tree_file(text + text))
    assert abs(twice.nbytes - 2 * once.nbytes) < 0.01 * once.nbytes
    nodes = text.count(b",") + text.count(b"(") + text.count(b"\n")
    assert once.nbytes > 4 * (2 * nodes - len(once)) * 4  # tour nodes, depths and at least two table rows
    assert norvane.TreeSet.from_text(b"").nbytes < once.nbytes / 1000


def test_the_single_tally_keeps_its_own_failure(tree_file):
    ts = norvane.TreeSet(tree_file(MIXED_TREES))
    assert failure_of(lambda: ts.tally_single_quintet(("A", "B", "C", "D", "Q"))).args == ("Taxon not found",)
    with pytest.raises(ValueError):
        ts.tally_quintets([("A", "B", "C", "D", "Q")])


def test_tables_are_read_by_rows():
    # A pandas DataFrame's [] gives a column: a frame of rows, of names or of
    # indexes, named columns or not, counts as the same rows in a list.
    pd = pytest.importorskip("pandas")
    ts = norvane.TreeSet(MAMMALS)
    rows = [list(ts.taxa[k : k + 4]) for k in (0, 5, 11, 20)]
    expected = ts.tally_quartets(rows).tolist()
    assert sorted(map(sorted, expected)) != [[0, 0, 424]] * 4  # rows that tell the forms apart
    indexes = [[ts.taxa.index(name) for name in row] for row in rows]
    tables = {
        "names": pd.DataFrame(rows),
        "named columns": pd.DataFrame(rows, columns=list("abcd")),
        "indexes": pd.DataFrame(indexes, columns=list("abcd")),
    }
    for form, table in tables.items():
        assert ts.tally_quartets(table).tolist() == expected, form
        assert ts.quartet_shapes(table).tolist() == ts.quartet_shapes(rows).tolist(), form
    quintets = pd.DataFrame([list(ts.taxa[k : k + 5]) for k in (0, 7)])
    assert ts.tally_quintets(quintets).tolist() == ts.tally_quintets(quintets.values.tolist()).tolist()


def test_objects_that_make_an_array_are_read_by_rows():
    ts = norvane.TreeSet(MAMMALS)
    rows = [list(ts.taxa[k : k + 4]) for k in (0, 5)]

    class Table:
        # Indexing gives columns, as in a data frame; the array gives rows.
        def __getitem__(self, k):
            return [row[k] for row in rows]

        def __len__(self):
            return 4

        def __array__(self, dtype=None, copy=None):
            return np.array(rows, dtype=object)

    assert ts.tally_quartets(Table()).tolist() == ts.tally_quartets(rows).tolist()

    class NotAnArray:
        def to_numpy(self):
            return "no"

    with pytest.raises(TypeError, match=r"quartets must be a sequence of 4-tuples .* not '.*NotAnArray'"):
        ts.tally_quartets(NotAnArray())
