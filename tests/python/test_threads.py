"""TreeSets used from many Python threads: concurrent tallies of one shared
TreeSet, and TreeSets made, used and dropped on different threads."""

import queue
import random
import sys
import threading

import pytest

import norvane

TAXA = [f"taxon{k}" for k in range(14)]
THREADS = 8
TAXON_NOT_FOUND = ("Taxon not found",)


def random_tree(rng):
    """A random tree over a random subset of TAXA, with some multifurcations."""
    nodes = rng.sample(TAXA, rng.randint(4, len(TAXA)))
    while len(nodes) > 1:
        size = 3 if len(nodes) > 3 and rng.random() < 0.15 else 2
        picked = [nodes.pop(rng.randrange(len(nodes))) for _ in range(size)]
        nodes.append("(" + ",".join(picked) + ")")
    return nodes[0] + ";"


@pytest.fixture(scope="module")
def tree_path(tmp_path_factory):
    rng = random.Random(6)
    path = tmp_path_factory.mktemp("threads") / "trees.tre"
    path.write_text("\n".join(random_tree(rng) for _ in range(400)) + "\n")
    return str(path)


@pytest.fixture(scope="module")
def quintets():
    rng = random.Random(60)
    chosen = [tuple(rng.sample(TAXA, 5)) for _ in range(40)]
    # Failing calls in between: the threads must not disturb each other's
    # failures either.
    chosen += [("taxon0", "taxon1", "taxon2", "taxon3", "absent"), ("absent",) * 5]
    return chosen


def tally(ts, names):
    try:
        return ts.tally_single_quintet(names)
    except BaseException as error:  # noqa: BLE001 - the failure class derives from BaseException
        assert type(error).__name__ == "InternalFailure", repr(error)
        return error.args


@pytest.fixture(scope="module")
def sequential(tree_path, quintets):
    ts = norvane.TreeSet(tree_path)
    expected = {names: tally(ts, names) for names in quintets}
    assert sum(sum(counts) for counts in expected.values() if counts != TAXON_NOT_FOUND) > 0
    assert sum(counts == TAXON_NOT_FOUND for counts in expected.values()) == 2
    return expected


@pytest.fixture
def frequent_switches():
    """Makes the interpreter switch threads as often as it can."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def run_threads(count, work):
    """Runs work(k) on `count` threads started together; returns their results."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def body(k):
        try:
            barrier.wait()
            results[k] = work(k)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    return results


def test_shared_tree_set_tallied_from_many_threads(tree_path, quintets, sequential, frequent_switches):
    ts = norvane.TreeSet(tree_path)

    def work(k):
        order = list(quintets) * 3
        random.Random(k).shuffle(order)
        return [(names, tally(ts, names)) for names in order]

    for results in run_threads(THREADS, work):
        assert len(results) == 3 * len(quintets)
        for names, counts in results:
            assert counts == sequential[names], names


def test_tree_sets_made_on_many_threads_at_once(tree_path, quintets, sequential, frequent_switches):
    def work(k):
        ts = norvane.TreeSet(tree_path)
        return len(ts), {names: tally(ts, names) for names in quintets}

    for length, results in run_threads(THREADS, work):
        assert length == 400
        assert results == sequential


def test_tree_set_made_on_one_thread_used_and_dropped_on_others(tree_path, quintets, sequential):
    handoff = queue.Queue()
    maker = threading.Thread(target=lambda: handoff.put(norvane.TreeSet(tree_path)))
    maker.start()
    maker.join()
    ts = handoff.get()
    assert len(ts) == 400

    used = []
    user = threading.Thread(
        target=lambda tree_set: used.append({names: tally(tree_set, names) for names in quintets}), args=(ts,)
    )
    user.start()
    user.join()
    assert used == [sequential]

    # The last reference goes on yet another thread, which deallocates it.
    last = queue.Queue()
    last.put(ts)
    del ts
    dropped = []

    def drop():
        ts_there = last.get()
        dropped.append(sys.getrefcount(ts_there))
        del ts_there

    dropper = threading.Thread(target=drop)
    dropper.start()
    dropper.join()
    assert dropped == [2]  # the local and getrefcount's argument: nothing else held it
    assert {names: tally(norvane.TreeSet(tree_path), names) for names in quintets} == sequential


def test_batch_calls_from_many_threads_at_once(tree_path, quintets, sequential, frequent_switches):
    ts = norvane.TreeSet(tree_path)
    known = [names for names in quintets if sequential[names] != TAXON_NOT_FOUND]
    expected = [sequential[names] for names in known]

    def work(k):
        order = list(range(len(known)))
        random.Random(k).shuffle(order)
        counts = ts.tally_quintets([known[i] for i in order], threads=1 + k % 3)
        shapes = ts.quintet_shapes([known[i] for i in order], threads=1 + k % 2)
        return order, counts, shapes

    for order, counts, shapes in run_threads(THREADS, work):
        assert counts.tolist() == [expected[i] for i in order]
        assert [[int((row == s).sum()) for s in range(15)] for row in shapes] == counts.tolist()


def progress_of_another_thread_during(call):
    """How many times a Python thread went round its loop while `call` ran."""
    rounds = [0]
    done = threading.Event()

    def spin():
        while not done.is_set():
            rounds[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        while rounds[0] == 0:
            pass
        before = rounds[0]
        call()
        return rounds[0] - before
    finally:
        done.set()
        spinner.join()


@pytest.fixture(scope="module")
def long_text():
    """Enough trees that loading and a batch tally take a good part of a second."""
    rng = random.Random(61)
    return ("\n".join(random_tree(rng) for _ in range(4000)) + "\n") * 10


def test_long_calls_let_other_threads_run(tmp_path, long_text):
    path = tmp_path / "long.tre"
    path.write_text(long_text)
    ts = norvane.TreeSet.from_text(long_text)
    quintets = [tuple(random.Random(k).sample(TAXA, 5)) for k in range(100)]
    calls = {
        "TreeSet(path)": lambda: norvane.TreeSet(path),
        "TreeSet.read": lambda: norvane.TreeSet.read(path),
        "from_text": lambda: norvane.TreeSet.from_text(long_text),
        "tally_quintets": lambda: ts.tally_quintets(quintets, threads=1),
        "quintet_shapes": lambda: ts.quintet_shapes(quintets, threads=1),
    }
    for name, call in calls.items():
        # With the interpreter lock held throughout, the other thread could
        # only go round at the very start and end of the call.
        assert progress_of_another_thread_during(call) > 10_000, name
