"""The two indexes a TreeSet may hold give the same answers: every call on a
TreeSet.read of a file (the compact index, no trees kept) equals the same
call on TreeSet(path) of that file (the tour index), on the bundled files,
on random trees with polytomies, unary nodes and missing taxa, and on trees
of one to five leaves; from_text takes the compact index exactly when every
tree fits it; errors are the same on both."""

import itertools
import logging
import random
import re

import numpy as np
import pytest

import norvane
import norvane.stats
from conftest import MAMMALS, SIMULATED, failure_of


def random_newick(rng, taxa, *, keep=0.75, polytomy=0.25, unary=0.1):
    """A random rooted tree on a random subset of `taxa`: some joins take three
    or four subtrees, some subtrees (leaves too) hang from a unary node."""
    nodes = [t for t in taxa if rng.random() < keep] or [rng.choice(taxa)]
    rng.shuffle(nodes)
    nodes = [f"({n})" if rng.random() < unary else n for n in nodes]
    while len(nodes) > 1:
        width = min(len(nodes), rng.choice([3, 4]) if rng.random() < polytomy else 2)
        joined = "(" + ",".join(nodes.pop(rng.randrange(len(nodes))) for _ in range(width)) + ")"
        nodes.append(f"({joined})" if rng.random() < unary else joined)
    return nodes[0] + ";"


def random_file(seed, trees, taxa):
    rng = random.Random(seed)
    names = [f"t{k}" for k in range(taxa)]
    return "".join(random_newick(rng, names) + "\n" for _ in range(trees))


# Every tree of one to five leaves, some with unary nodes, and taxa (F, G)
# that only later trees bring.
SMALL_TREES = """A;
(A);
(A,B);
((A),B);
(A,B,C);
((A,B),C);
(((A,B)),C,D);
((A,B),C,D);
(A,B,C,D);
((A,B),(C,D),E);
((A,(B,C)),D,E);
(A,B,C,D,E);
(((A,B),(C,F)),(D,E));
((A,B),G,(D,(E,F)));
"""


def caterpillar(names):
    tree = names[0]
    for name in names[1:]:
        tree = f"({tree},{name})"
    return tree + ";"


# Trees deeper than 255 edges: their compact indexes hold 16-bit depths.
DEEP_TREES = "".join(
    line + "\n"
    for line in [
        caterpillar([f"t{k}" for k in range(300)]),
        caterpillar([f"t{k}" for k in reversed(range(0, 300, 2))]),
        caterpillar([f"t{k}" for k in range(0, 300, 3)] + [f"t{k}" for k in range(1, 300, 3)]),
    ]
) + random_file(17, 20, 300)

FILES = {
    "mammals": lambda tmp: MAMMALS,
    "simulated": lambda tmp: SIMULATED,
    "random": lambda tmp: written(tmp / "random.tre", random_file(3, 300, 24)),
    "small": lambda tmp: written(tmp / "small.tre", SMALL_TREES),
    "deep": lambda tmp: written(tmp / "deep.tre", DEEP_TREES),
}


def written(path, text):
    path.write_text(text)
    return path


@pytest.fixture(scope="module", params=list(FILES))
def pair(request, tmp_path_factory):
    """The same file as TreeSet(path) and as TreeSet.read."""
    path = FILES[request.param](tmp_path_factory.mktemp(request.param))
    tour, compact = norvane.TreeSet(path), norvane.TreeSet.read(path)
    assert (tour._index_kind, compact._index_kind) == ("tour", "compact")
    assert len(tour) == len(compact) and tour.taxa == compact.taxa
    return tour, compact


def sample_rows(taxa, width, count, seed):
    """`count` distinct rows of `width` taxa (all of them when there are few)."""
    every = itertools.combinations(taxa, width)
    rows = list(itertools.islice(every, 5000))
    rng = random.Random(seed)
    return [list(r) for r in (rows if len(rows) <= count else rng.sample(rows, count))]


def grouped(taxa, count):
    """`taxa` dealt into `count` groups, and the rows of four and five of them."""
    groups = {f"g{k}": list(taxa[k::count]) for k in range(min(count, len(taxa)))}
    names = list(groups)
    return (
        groups,
        [list(r) for r in itertools.combinations(names, 4)],
        [list(r) for r in itertools.combinations(names, 5)],
    )


def species_newick(taxa, seed):
    """A random binary tree on every taxon."""
    rng = random.Random(seed)
    nodes = list(taxa)
    while len(nodes) > 1:
        a, b = (nodes.pop(rng.randrange(len(nodes))) for _ in range(2))
        nodes.append(f"({a},{b})")
    return nodes[0] + ";"


class Inputs:
    def __init__(self, ts):
        taxa = ts.taxa
        n = len(ts)
        rng = np.random.default_rng(11)
        self.quintets = sample_rows(taxa, 5, 60, 1) or [list(taxa[:5])]
        self.quartets = sample_rows(taxa, 4, 60, 2) or [list(taxa[:4])]
        self.trees = rng.integers(0, n, size=2 * n)  # some trees twice
        self.weights = rng.random(n) * 3
        self.entry_weights = rng.random(2 * n)
        self.groups, self.group_quartets, self.group_quintets = grouped(taxa, 7)
        self.species = species_newick(taxa, 5)


def table_of(result):
    return result.table


# name: the call, on a TreeSet and its inputs. Each runs on both indexes.
CALLS = {
    "tally_quintets": lambda ts, i: ts.tally_quintets(i.quintets),
    "tally_quintets weights": lambda ts, i: ts.tally_quintets(i.quintets, weights=i.weights),
    "tally_quintets trees": lambda ts, i: ts.tally_quintets(i.quintets, trees=i.trees),
    "tally_quintets trees weights": lambda ts, i: ts.tally_quintets(
        i.quintets, trees=i.trees, weights=i.entry_weights, threads=3
    ),
    "tally_quartets": lambda ts, i: ts.tally_quartets(i.quartets, threads=2),
    "tally_quartets weights": lambda ts, i: ts.tally_quartets(i.quartets, weights=i.weights),
    "tally_quartets trees": lambda ts, i: ts.tally_quartets(i.quartets, trees=i.trees),
    "tally_quartets trees weights": lambda ts, i: ts.tally_quartets(i.quartets, trees=i.trees, weights=i.entry_weights),
    "tally_quintets_per_tree": lambda ts, i: ts.tally_quintets_per_tree(i.quintets[0]),
    "tally_quartets_per_tree": lambda ts, i: ts.tally_quartets_per_tree(i.quartets[-1], trees=i.trees),
    "quintet_shapes": lambda ts, i: ts.quintet_shapes(i.quintets),
    "quartet_shapes": lambda ts, i: ts.quartet_shapes(i.quartets, threads=2),
    "taxon_presence": lambda ts, i: ts.taxon_presence(),
    "single quintets": lambda ts, i: [ts.tally_single_quintet(tuple(r)) for r in i.quintets[:20]],
    "group quintets": lambda ts, i: ts.tally_quintets(i.group_quintets, groups=i.groups),
    "group quartets weights": lambda ts, i: ts.tally_quartets(i.group_quartets, groups=i.groups, weights=i.weights),
    "group quartets normalize": lambda ts, i: ts.tally_quartets(
        i.group_quartets, groups=i.groups, trees=i.trees, normalize=True
    ),
    "group quintets normalize weights": lambda ts, i: ts.tally_quintets(
        i.group_quintets, groups=i.groups, weights=i.weights, normalize=True
    ),
    "group quintets per tree": lambda ts, i: ts.tally_quintets_per_tree(i.group_quintets[0], groups=i.groups),
    "group quartets per tree": lambda ts, i: ts.tally_quartets_per_tree(
        i.group_quartets[-1], groups=i.groups, trees=i.trees
    ),
    "topology weights": lambda ts, i: (
        norvane.stats.topology_weights(ts, dict(itertools.islice(i.groups.items(), 6))).counts
    ),
    "table_cf": lambda ts, i: table_of(norvane.stats.table_cf(ts, i.quartets)),
    "branch_counts": lambda ts, i: ts.branch_counts(i.species, weights=i.weights),
    "branch_counts groups": lambda ts, i: ts.branch_counts(
        species_newick(list(i.groups), 2), groups=i.groups, trees=i.trees, quartets=False
    ),
    "score_branches": lambda ts, i: table_of(norvane.stats.score_branches(ts, i.species)),
}


def assert_same(a, b, where="result"):
    """Equal values of the same types, recursively; NaN equals NaN."""
    assert type(a) is type(b), where
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape, where
        np.testing.assert_array_equal(a, b, err_msg=where)
    elif isinstance(a, dict):
        assert a.keys() == b.keys(), where
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for k, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{k}]")
    elif hasattr(a, "_fields") and isinstance(a._fields, dict):
        assert_same(a._fields, b._fields, where)
    elif isinstance(a, float):
        assert a == b or (a != a and b != b), where
    else:
        assert a == b, where


@pytest.mark.parametrize("call", list(CALLS))
def test_every_call_agrees_on_both_indexes(pair, call):
    tour, compact = pair
    inputs = Inputs(tour)
    expected = CALLS[call](tour, inputs)
    assert_same(CALLS[call](compact, inputs), expected)


def test_the_calls_count_something_on_every_file(pair):
    """The agreement above is not that of two empty answers."""
    tour, compact = pair
    inputs = Inputs(tour)
    assert compact.tally_quartets(inputs.quartets).sum() > 0
    assert compact.taxon_presence().sum() > 0
    if len(tour.taxa) >= 5:
        assert compact.tally_quintets(inputs.quintets).sum() > 0


def test_single_tally_with_a_taxon_given_twice_agrees(tree_file):
    text = random_file(8, 200, 9)
    tour, compact = norvane.TreeSet(tree_file(text)), norvane.TreeSet.from_text(text)
    assert compact._index_kind == "compact"
    names = ["t0", "t1", "t2", "t3", "t4"]
    for row in itertools.product(names, repeat=5):
        if len(set(row)) < 5:
            assert tour.tally_single_quintet(row) == compact.tally_single_quintet(row), row


@pytest.mark.parametrize(
    "text, kind",
    [
        (b"", "compact"),
        (b"\n\n", "compact"),
        (b"A;\n(A,B);\n((A,B),(C,D),E);\n", "compact"),
        (b"((A,B),(C,D),E);\n(x[](A,B),C,D);\n", "tour"),  # a taxon on an inner node
        (b"((A,B),C,D);\n((A,B),A,D);\n", "tour"),  # a taxon twice in one tree
        (b"x[]((A,B),C,D);\n", "tour"),  # a taxon on the root above its children
        (b"((A,B)x,C,D)y;\n((A,B),C,D)\n", "compact"),  # labels after a ')' name no taxon there
    ],
)
def test_from_text_takes_the_compact_index_exactly_when_every_tree_fits(tree_file, text, kind):
    ts = norvane.TreeSet.from_text(text)
    assert ts._index_kind == kind
    tour = norvane.TreeSet(tree_file(text))
    assert tour._index_kind == "tour"
    assert len(ts) == len(tour) and ts.taxa == tour.taxa
    assert_same(ts.taxon_presence(), tour.taxon_presence())
    if len(tour.taxa) >= 4:
        rows = sample_rows(tour.taxa, 4, 20, 0)
        assert_same(ts.quartet_shapes(rows), tour.quartet_shapes(rows))


def test_from_text_of_random_trees_agrees_with_the_file(tree_file):
    text = random_file(21, 150, 12)
    compact, tour = norvane.TreeSet.from_text(text), norvane.TreeSet(tree_file(text))
    assert compact._index_kind == "compact"
    inputs = Inputs(tour)
    for call in ["tally_quintets weights", "quartet_shapes", "group quintets normalize weights", "branch_counts"]:
        assert_same(CALLS[call](compact, inputs), CALLS[call](tour, inputs), call)


def test_compact_sets_hold_a_fraction_of_the_tour_index():
    tour, compact = norvane.TreeSet(SIMULATED), norvane.TreeSet.read(SIMULATED)
    assert compact.nbytes < tour.nbytes / 5
    # What is held grows with the trees: their ranks at the least.
    leaves = compact.taxon_presence().sum()
    assert compact.nbytes > leaves
    text = SIMULATED.read_bytes()
    once, twice = norvane.TreeSet.from_text(text), norvane.TreeSet.from_text(text + text)
    assert once._index_kind == "compact"
    assert abs(twice.nbytes - 2 * once.nbytes) < 0.02 * once.nbytes


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda ts: ts.tally_quintets([["t0", "t1", "t2", "t3", "nope"]]), ValueError, "unknown taxon"),
        (lambda ts: ts.tally_quartets([[0, 1, 2, 99]]), IndexError, "taxon index 99"),
        (lambda ts: ts.tally_quartets([[0, 1, 2]]), ValueError, "shape (m, 4)"),
        (lambda ts: ts.tally_quintets([["t0", "t1", "t2", "t3", "t4"]], weights=[1.0]), ValueError, "weights"),
        (lambda ts: ts.tally_quintets([["t0", "t1", "t2", "t3", "t4"]], trees=[-1]), IndexError, "trees[0]"),
        (lambda ts: ts.tally_quartets_per_tree(["t0", "t1", "t2", "t3"], trees=[len(ts)]), IndexError, "outside"),
        (
            lambda ts: ts.tally_quartets([["g0", "g1", "g2", "zz"]], groups={"g0": ["t0"], "g1": ["t1"], "g2": ["t2"]}),
            ValueError,
            "unknown group 'zz'",
        ),
        (lambda ts: ts.branch_counts("((t0,t1),(t2,t0));"), ValueError, "appears twice"),
    ],
)
def test_errors_are_the_same_on_both_indexes(tree_file, call, kind, message):
    path = tree_file(random_file(5, 20, 10))
    caught = []
    for ts in (norvane.TreeSet(path), norvane.TreeSet.read(path)):
        with pytest.raises(kind) as error:
            call(ts)
        caught.append(str(error.value))
    assert caught[0] == caught[1]
    assert message in caught[0]


def test_unknown_names_fail_the_single_tally_alike(tree_file, capfd):
    path = tree_file(random_file(5, 20, 10))
    texts = []
    for ts in (norvane.TreeSet(path), norvane.TreeSet.read(path)):
        capfd.readouterr()
        failure = failure_of(lambda ts=ts: ts.tally_single_quintet(("t0", "t1", "t2", "t3", "nope")))
        texts.append((str(failure), capfd.readouterr().err))
    assert texts[0] == texts[1]
    assert "Taxon not found" in texts[0][1]


@pytest.mark.parametrize("options", [{"min_support": 0.6}, {"min_support": 0.6, "support_scale": "percent"}])
def test_contraction_waiting_for_the_scale_indexes_the_same_trees(tree_file, options):
    """With support_scale="auto" the trees wait for the last file before they
    are contracted and indexed; the counts are those of the scale told."""
    rng = random.Random(4)
    lines = []
    for _ in range(60):
        tree = random_newick(rng, [f"t{k}" for k in range(9)], unary=0)
        # A support label on every inner edge, none on the root.
        lines.append(re.sub(r"\)(?!;)", lambda _: f"){rng.randrange(101)}", tree))
    path = tree_file("\n".join(lines) + "\n")
    told = norvane.TreeSet.read(path, min_support=0.6, support_scale="percent")
    waited = norvane.TreeSet.read(path, **options)
    rows = sample_rows(told.taxa, 4, 40, 3)
    assert_same(waited.quartet_shapes(rows), told.quartet_shapes(rows))
    assert (told.quartet_shapes(rows) == norvane.TreeSet.SHAPE_UNRESOLVED).any()


@pytest.mark.parametrize("count", [1, 3, 7])
def test_parts_count_as_their_trees_do_in_the_whole(tree_file, count):
    path = tree_file(random_file(9, 50, 12))
    tour = norvane.TreeSet(path)
    rows = sample_rows(tour.taxa, 5, 30, 4)
    start = 0
    for index in range(count):
        part = norvane.TreeSet.read(path, part=(index, count))
        trees = list(range(start, start + len(part)))
        start += len(part)
        assert_same(part.tally_quintets(rows), tour.tally_quintets(rows, trees=trees))
        assert [s[1] for s in part.sources] == [t + 1 for t in trees]
    assert start == len(tour)


def test_sharded_sets_agree_with_the_tour_index(tree_file):
    """norvane.dask reads every shard with TreeSet.read; its answers equal
    those of TreeSet(path) of the whole file."""
    distributed = pytest.importorskip("distributed")
    dask_tally = pytest.importorskip("norvane.dask")
    path = tree_file(random_file(13, 90, 14))
    tour = norvane.TreeSet(path)
    inputs = Inputs(tour)
    whole = np.floor(inputs.weights)  # whole weights add up alike in any order
    calls = {
        "tally_quintets": lambda ts: ts.tally_quintets(inputs.quintets),
        "tally_quartets weights": lambda ts: ts.tally_quartets(inputs.quartets, weights=whole),
        "tally_quartets trees": lambda ts: ts.tally_quartets(inputs.quartets, trees=inputs.trees),
        "group quintets": lambda ts: ts.tally_quintets(inputs.group_quintets, groups=inputs.groups),
        "group quartets normalize": lambda ts: ts.tally_quartets(
            inputs.group_quartets[:3], groups=inputs.groups, normalize=True, weights=whole
        ),
        "per tree": lambda ts: ts.tally_quintets_per_tree(inputs.quintets[0], trees=inputs.trees),
        "group per tree": lambda ts: ts.tally_quartets_per_tree(inputs.group_quartets[0], groups=inputs.groups),
        "quartet_shapes": lambda ts: ts.quartet_shapes(inputs.quartets),
        "quintet_shapes": lambda ts: ts.quintet_shapes(inputs.quintets),
    }
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None, silence_logs=logging.CRITICAL
    )
    with cluster, distributed.Client(cluster) as client:
        sharded = dask_tally.open_sharded(client, path, shards=3)
        assert len(sharded) == len(tour)
        for name, call in calls.items():
            assert_same(call(sharded), call(tour), name)
