"""Topology weights along tree sequences (norvane.tskit) against tskit's
count_topologies on every tree of msprime sequences."""

import math
import signal
import subprocess
import sys
import textwrap
import time

import msprime
import numpy as np
import pytest
import tskit
from test_interrupt import ANSWERED_WITHIN, Child

import norvane
import norvane.tskit as nt
from tree_sequence_oracle import joined_at_the_top, oracle_counts


def island(groups, per_group, *, seed, recombination=1e-8, length=2e5, **options):
    return msprime.sim_ancestry(
        samples={f"pop_{p}": per_group for p in range(groups)},
        demography=msprime.Demography.island_model([1000] * groups, 1e-3),
        sequence_length=length,
        recombination_rate=recombination,
        random_seed=seed,
        ploidy=1,
        **options,
    )


def beta(groups, per_group, *, seed):
    # A multiple-merger coalescent: its trees have polytomies.
    return msprime.sim_ancestry(
        samples=groups * per_group,
        model=msprime.BetaCoalescent(alpha=1.1),
        population_size=1000,
        sequence_length=2e5,
        recombination_rate=1e-5,
        random_seed=seed,
        ploidy=1,
    )


SEQUENCES = {
    "recombining": lambda k: island(k, 3, seed=11),
    "one tree": lambda k: island(k, 3, seed=12, recombination=0),
    "polytomies": lambda k: beta(k, 3, seed=13),
    # Not fully coalesced: several roots per tree, some samples alone.
    "not coalesced": lambda k: island(k, 3, seed=14, end_time=400),
    "uneven groups": lambda k: island(k, 1, seed=15, recombination=2e-8) if k == 4 else island(k, 2, seed=15),
}


def interleaved(ts, k):
    """k groups of the samples taken in turn, so that groups mix populations."""
    return [ts.samples()[p::k].tolist() for p in range(k)]


@pytest.mark.parametrize("k", [4, 5])
@pytest.mark.parametrize("name", list(SEQUENCES))
def test_every_tree_equals_a_recount_and_tskit(name, k):
    ts = SEQUENCES[name](k)
    groups = interleaved(ts, k)
    found = nt.topology_weights(ts, groups, threads=1)
    again = nt.topology_weights(ts, groups, recount=True, threads=1)
    # Runs of trees on several threads, each seeded where it starts.
    for threaded in (nt.topology_weights(ts, groups, threads=4), nt.topology_weights(ts, groups, recount=True)):
        np.testing.assert_array_equal(threaded.counts, found.counts)
        np.testing.assert_array_equal(threaded.left, found.left)
    assert len(found.left) == ts.num_trees
    np.testing.assert_array_equal(found.left, ts.breakpoints(as_array=True)[:-1])
    np.testing.assert_array_equal(found.right, ts.breakpoints(as_array=True)[1:])
    np.testing.assert_array_equal(found.counts, again.counts)
    # tskit counts each root apart; joined at one node above them all, its
    # resolved choices are those norvane counts.
    expected = oracle_counts(joined_at_the_top(ts) if name == "not coalesced" else ts, groups)
    np.testing.assert_array_equal(found.counts, expected)
    choices = math.prod(len(g) for g in groups)
    assert found.choices == choices
    np.testing.assert_array_equal(found.unresolved, choices - found.counts.sum(axis=1))
    if name in ("polytomies", "not coalesced"):
        assert found.unresolved.sum() > 0
    else:
        assert found.unresolved.sum() == 0
    assert ts.num_trees > 1 or name == "one tree"


def test_unjoined_roots_are_what_tskit_counts_apart():
    # Choices held whole by one root are counted alike; norvane counts more,
    # the choices whose shape no joining of the roots can change.
    ts = island(4, 3, seed=14, end_time=400)
    groups = interleaved(ts, 4)
    found = nt.topology_weights(ts, groups).counts
    apart = oracle_counts(ts, groups)
    assert (found >= apart).all() and (found > apart).any()


def test_groups_by_population_mapping_and_file(tmp_path):
    ts = island(5, 4, seed=21)
    by_lists = nt.topology_weights(ts, [ts.samples(population=p) for p in range(5)])
    by_ids = nt.topology_weights(ts, populations=range(5))
    by_names = nt.topology_weights(ts, populations=[f"pop_{p}" for p in range(5)])
    mapping = {f"g{p}": ts.samples(population=p).tolist() for p in range(5)}
    path = tmp_path / "island.trees"
    ts.dump(path)
    by_file = nt.topology_weights(str(path), mapping)
    for other in (by_ids, by_names, by_file):
        np.testing.assert_array_equal(other.counts, by_lists.counts)
    assert by_lists.groups == tuple("ABCDE")
    assert by_names.groups == by_ids.groups == tuple(f"pop_{p}" for p in range(5))
    assert by_file.groups == tuple(mapping)
    assert by_lists.sizes == (4,) * 5


def span_average(left, right, shares, start, end):
    """The mean of `shares` over [start, end), each tree weighted by its overlap."""
    total, span = np.zeros(shares.shape[1]), 0.0
    for t in range(len(left)):
        overlap = min(right[t], end) - max(left[t], start)
        if overlap > 0:
            total += overlap * shares[t]
            span += overlap
    return total / span


@pytest.mark.parametrize("options", [{"size": 15_000.0}, {"size": 1e6}, {"trees": 3}, {"trees": 1}])
def test_windows_are_span_weighted_means(options):
    ts = beta(4, 4, seed=31)
    found = nt.topology_weights(ts, interleaved(ts, 4))
    shares = np.column_stack([found.counts, found.unresolved]) / found.choices
    result = nt.windows(found, **options)
    if "size" in options:
        step = options["size"]
        expected_starts = np.arange(0, ts.sequence_length, step)
        np.testing.assert_array_equal(result.start, expected_starts)
        np.testing.assert_array_equal(result.end, np.minimum(expected_starts + step, ts.sequence_length))
    else:
        n = options["trees"]
        np.testing.assert_array_equal(result.start, found.left[::n])
        assert result.trees.sum() == ts.num_trees
    for w in range(len(result.start)):
        expected = span_average(found.left, found.right, shares, result.start[w], result.end[w])
        np.testing.assert_allclose(result.weights[w], expected[:-1], rtol=1e-12)
        assert result.unresolved[w] == pytest.approx(expected[-1], rel=1e-12)
        inside = (found.left < result.end[w]) & (found.right > result.start[w])
        assert result.trees[w] == inside.sum()


def sample_sets_of(ts, sizes):
    samples = ts.samples().tolist()
    out, at = [], 0
    for size in sizes:
        out.append(samples[at : at + size])
        at += size
    return out


@pytest.mark.parametrize(
    ("groups", "message"),
    [
        ([[0, 1], [1, 2], [3], [4]], "sample 1 is in groups 'A' and 'B'"),
        ([[0, 1], [], [3], [4]], "group 'B' is empty"),
        ([[0, 1], [2], [3], [4, 9999]], "group 'D': node 9999 is not a sample of the tree sequence"),
        ([[0], [1], [2], [3, -1]], "group 'D': node -1 is not a sample of the tree sequence"),
        ([[k] for k in range(9)], "topology weights take at most 8 groups, not 9"),
        ({f"g{k}": [k] for k in range(9)}, "topology weights take at most 8 groups, not 9"),
        ([[0], [1], [2]], "tree sequences are weighed in 4 to 8 groups, not 3"),
    ],
)
def test_bad_groups_are_named(groups, message):
    ts = island(4, 3, seed=41)
    with pytest.raises(ValueError) as caught:
        nt.topology_weights(ts, groups)
    assert str(caught.value) == message


def test_inner_node_named_as_sample_is_refused():
    ts = island(4, 3, seed=41)
    inner = int(ts.first().root)
    with pytest.raises(ValueError, match=f"group 'A': node {inner} is not a sample"):
        nt.topology_weights(ts, [[inner], [1], [2], [3]])


def test_sequence_without_edges_and_bad_arguments():
    tables = tskit.TableCollection(sequence_length=10)
    for _ in range(4):
        tables.nodes.add_row(flags=tskit.NODE_IS_SAMPLE, time=0)
    empty = tables.tree_sequence()
    with pytest.raises(ValueError, match="the tree sequence has no edges"):
        nt.topology_weights(empty, [[0], [1], [2], [3]])
    ts = island(4, 3, seed=41)
    with pytest.raises(ValueError, match="one of the two"):
        nt.topology_weights(ts, [[0], [1], [2], [3]], populations=[0, 1, 2, 3])
    with pytest.raises(ValueError, match=r"populations\[1\]: no population is named 'nowhere'"):
        nt.topology_weights(ts, populations=["pop_0", "nowhere", "pop_2", "pop_3"])
    with pytest.raises(TypeError, match=r"expected a tskit\.TreeSequence or the path"):
        nt.topology_weights(42, [[0], [1], [2], [3]])
    found = nt.topology_weights(ts, [[0], [1], [2], [3]])
    with pytest.raises(ValueError, match="one of the two"):
        nt.windows(found)
    with pytest.raises(ValueError, match="trees=0"):
        nt.windows(found, trees=0)


def edge_columns(ts):
    return [np.array(column) for column in nt._edge_columns(ts)]


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        (lambda c, g: c[2].__setitem__(0, 10_000), ValueError, r"edge 0: node 10000 is outside \[0, \d+\)"),
        (lambda c, g: c[3].__setitem__(1, -5), ValueError, r"edge 1: node -5 is outside \[0, \d+\)"),
        (
            lambda c, g: c[4].__setitem__(0, c[4][1]),
            ValueError,
            r"the edge insertion order is not a permutation of the \d+ edges",
        ),
        (
            lambda c, g: c[5].__setitem__(2, 1 << 20),
            ValueError,
            r"the edge removal order is not a permutation of the \d+ edges",
        ),
        (lambda c, g: c.__setitem__(1, c[1][:-1]), ValueError, r"right: expected a column of \d+ entries, got \d+"),
        (lambda c, g: g.__setitem__(0, 8), ValueError, "tree sequences are counted in 4 to 8 groups, not 9"),
    ],
)
def test_engine_refuses_broken_columns(change, error, message):
    ts = island(4, 2, seed=51)
    columns = edge_columns(ts)
    group_of = nt.group_of_nodes(ts, {str(k): ts.samples()[k::4] for k in range(4)})
    change(columns, group_of)
    with pytest.raises(error, match=message):
        norvane.TreeSet._count_tree_sequence(tuple(columns), group_of, ts.sequence_length)
    with pytest.raises(TypeError, match="edges must be a tuple of six arrays, not 'list'"):
        norvane.TreeSet._count_tree_sequence(columns, group_of, ts.sequence_length)


def test_without_tskit_the_import_names_the_extra():
    code = "import sys; sys.modules['tskit'] = None\ntry:\n import norvane.tskit\nexcept ImportError as e: print(e)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'norvane[tskit]'" in out.stdout


CTRL_C_CHILD = textwrap.dedent(
    """
    import sys, time
    import msprime, numpy as np
    import norvane.tskit as nt

    ts = msprime.sim_ancestry(samples=400, population_size=2000, sequence_length=1e7, recombination_rate=1e-8,
                              random_seed=3, ploidy=1)
    groups = [run.tolist() for run in np.array_split(ts.samples(), 8)]
    print("ready", flush=True)
    try:
        while True:  # each call takes many seconds: eight groups over thousands of trees
            nt.topology_weights(ts, groups)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


def test_ctrl_c_stops_a_long_count():
    child = Child(CTRL_C_CHILD)
    try:
        assert child.readline() == "ready\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        assert child.readline(timeout=60) == "interrupted\n"
        assert time.monotonic() - sent < ANSWERED_WITHIN
        _, errors, status = child.finish(timeout=60)
        assert (errors, status) == ("", 0)
    finally:
        if child.running():
            child.kill()
