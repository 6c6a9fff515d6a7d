"""Ctrl-C during long work: KeyboardInterrupt within a few seconds however
busy the machine, no result, and the TreeSet still usable afterwards."""

import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import SIMULATED

# How soon Ctrl-C must be answered: the work polls every 0.1 s, but on a
# machine whose cores are busy with other work the child may wait its turn.
# Every call below runs far longer than this.
ANSWERED_WITHIN = 3.0


class Child:
    """A Python child whose output is read a line at a time without a buffer,
    so that the output after those lines all reaches `finish`. (A buffered
    readline may take the next lines too, and communicate() would not see
    them: the lines come together when the parent is slow to read.)"""

    # Python turns SIGINT into KeyboardInterrupt only if SIGINT was not ignored
    # when it started, and a background job of a non-interactive shell (nohup,
    # `make test &`) starts with it ignored: the child sets the handler itself,
    # as an interpreter started from a terminal has it.
    RESTORE_CTRL_C = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"

    def __init__(self, code, *args):
        command = [sys.executable, "-c", self.RESTORE_CTRL_C + code, *map(str, args)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.pid = self.process.pid

    def readline(self, timeout=300):
        """The next line; fails rather than waits for ever when none comes."""
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        assert ready, f"no line from the child within {timeout} s"
        return self.process.stdout.readline().decode()

    def send_signal(self, number):
        self.process.send_signal(number)

    def finish(self, timeout):
        """The rest of the output and of the errors, and the exit status."""
        rest, errors = self.process.communicate(timeout=timeout)
        return rest.decode(), errors.decode(), self.process.returncode

    def running(self):
        return self.process.poll() is None

    def kill(self):
        self.process.kill()
        self.process.wait()


# The child reports "ready" just before the long call, then how the call ended.
CHILD = textwrap.dedent(
    """
    import os, random, sys, threading, time
    import numpy as np
    import norvane

    ts = norvane.TreeSet(sys.argv[1])
    rng = np.random.default_rng(5)
    small = [ts.taxa[:5]]
    before = ts.tally_quintets(small)
    # Far more work than the test waits for: minutes, not seconds.
    many = rng.integers(0, len(ts.taxa), size=(400_000, 5))
    trees = rng.integers(0, len(ts), size=20 * len(ts))
    with open(sys.argv[1]) as genes:
        species = genes.readline()
    compact = norvane.TreeSet.read(sys.argv[1])

    def slow_writer(fifo):
        try:
            with open(fifo, "w") as out:
                while True:
                    out.write("((A,B),C,(D,E));\\n")
                    out.flush()
                    time.sleep(0.002)
        except BrokenPipeError:
            pass  # the reader stopped

    calls = {
        "tally_quintets": lambda: ts.tally_quintets(many, trees=trees, threads=int(sys.argv[3])),
        "quintet_shapes": lambda: ts.quintet_shapes(many, threads=int(sys.argv[3])),
        "tally_quartets": lambda: ts.tally_quartets(
            many[:, :4], trees=trees, weights=np.ones(len(trees)), threads=int(sys.argv[3])
        ),
        "group_quintets": lambda: ts.tally_quintets(
            [rng.permutation(5) for _ in range(100_000)], trees=trees, threads=int(sys.argv[3]),
            groups={name: ts.taxa[20 * g:20 * g + 20] for g, name in enumerate("ABCDE")},
        ),
        "group_per_tree": lambda: [
            ts.tally_quartets_per_tree(
                (0, 1, 2, 3), trees=trees, threads=int(sys.argv[3]),
                groups={name: ts.taxa[25 * g:25 * g + 25] for g, name in enumerate("ABCD")},
            )
            for _ in range(10_000)
        ],
        "branch_counts": lambda: [
            ts.branch_counts(species, trees=trees, threads=int(sys.argv[3])) for _ in range(100)
        ],
        "branch_counts_compact": lambda: [
            compact.branch_counts(species, weights=np.ones(len(compact)), threads=int(sys.argv[3]))
            for _ in range(1_000)
        ],
        "load": lambda: norvane.TreeSet(sys.argv[4]),
        "read": lambda: norvane.TreeSet.read(sys.argv[4]),
    }
    if sys.argv[2] in ("load", "read"):
        threading.Thread(target=slow_writer, args=(sys.argv[4],), daemon=True).start()
    print("ready", flush=True)
    started = time.monotonic()
    try:
        result = calls[sys.argv[2]]()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - started, flush=True)
    else:
        print("finished", flush=True)
    assert (ts.tally_quintets(small) == before).all()
    assert ts.tally_single_quintet(tuple(small[0])) == before[0].tolist()
    print("usable", flush=True)
    os._exit(0)  # the writer thread may still hold the FIFO
    """
)


@pytest.mark.parametrize(
    "call, threads",
    [
        ("tally_quintets", 1),
        ("tally_quintets", 2),
        ("quintet_shapes", 2),
        ("tally_quartets", 2),
        ("group_quintets", 1),
        ("group_quintets", 2),
        ("group_per_tree", 2),
        ("branch_counts", 2),
        ("branch_counts_compact", 1),
        ("load", 1),
        ("read", 1),
    ],
)
def test_ctrl_c_interrupts_long_calls(tmp_path, call, threads):
    fifo = tmp_path / "trees.fifo"
    os.mkfifo(fifo)
    child = Child(CHILD, SIMULATED, call, threads, fifo)
    try:
        assert child.readline() == "ready\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.readline().split()
        answered = time.monotonic() - sent
        rest, errors, status = child.finish(timeout=60)
    finally:
        child.kill()
    assert line and line[0] == "interrupted", (line, errors)
    assert answered < ANSWERED_WITHIN, answered
    assert (rest, errors, status) == ("usable\n", "", 0)


# The calling thread runs out of tiles long before the other thread. The
# quintets are one block of 8,192 of the file's taxa; the tree selection is a
# tree without taxa, many times, and then the file's trees, few enough to fall
# in the last of the selection's chunks. Tiles are taken chunk by chunk, so the
# one dear tile (the quintets by the file's trees) is the last. A SIGALRM
# handler, run at the calling thread's first poll, keeps that thread until the
# other thread has used the time of its cheap tiles and a third of the dear
# one (each measured first on one thread): by then the other is inside the dear
# tile, and the calling thread, released, finds nothing to do while most of it
# remains.
TAIL_CHILD = textwrap.dedent(
    """
    import os, signal, sys, time
    import numpy as np
    import norvane

    sys.path.insert(0, sys.argv[2])
    from test_interrupt import cpu_ticks

    text = open(sys.argv[1]).read()
    assert text.endswith("\\n")
    ts = norvane.TreeSet.from_text(text + "\\n")  # and a tree without taxa
    real = empty = len(ts) - 1
    rng = np.random.default_rng(7)
    present = np.array([rng.choice(100, 5, replace=False) for _ in range(8192)])
    entries, dear = 272_000, 7_900  # 34 chunks of 8,000 entries
    cheap_trees = np.full(entries - dear, empty)
    dear_trees = np.arange(dear) % real
    trees = np.concatenate([cheap_trees, dear_trees])

    def cpu_of(call):
        started = time.thread_time()
        call()
        return time.thread_time() - started

    cheap = cpu_of(lambda: ts.tally_quintets(present, trees=cheap_trees, threads=1))
    dear_cost = cpu_of(lambda: ts.tally_quintets(present, trees=dear_trees, threads=1))
    # The worker's own share of the cheap tiles: all but the one the calling
    # thread is held in. The worker starts with the call, so its processor time
    # is the work it has done.
    hold_ticks = (cheap * 33 / 34 + dear_cost / 3) * os.sysconf("SC_CLK_TCK")

    def hold_the_calling_thread(*_):
        if "norvane-worker" not in cpu_ticks(os.getpid()):
            signal.setitimer(signal.ITIMER_REAL, 0.001)  # before the call: again
            return
        while cpu_ticks(os.getpid())["norvane-worker"] < hold_ticks:
            time.sleep(0.01)
        print("released", flush=True)

    signal.signal(signal.SIGALRM, hold_the_calling_thread)
    print("ready", flush=True)
    signal.setitimer(signal.ITIMER_REAL, 0.001)
    try:
        ts.tally_quintets(present, trees=trees, threads=2)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
    """
)


def cpu_ticks(pid):
    """The processor time (in clock ticks) of each thread of a process, by name."""
    ticks = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            # utime and stime, the 12th and 13th fields after the parenthesised name.
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        ticks[name if task.name != str(pid) else "calling"] = int(fields[11]) + int(fields[12])
    return ticks


def wait_until_only_the_worker_works(child):
    """Whether the child's calling thread came to use next to no processor
    time while its worker used a fifth of a second: it has run out of tiles.
    A measure against the worker's, which holds however busy the machine;
    false when the call ended first."""
    before = None
    while child.running():
        time.sleep(0.05)
        now = cpu_ticks(child.pid)
        if "norvane-worker" not in now:
            return False
        if before is None:
            before = now
            continue
        if now["norvane-worker"] - before["norvane-worker"] >= 20:
            if now["calling"] - before["calling"] <= 1:
                return True
            before = now
    return False


@pytest.mark.slow
def test_ctrl_c_while_the_calling_thread_waits_for_another():
    # The child's timing rests on processor times measured just before: on a
    # busy machine the worker may finish before the calling thread is seen
    # waiting. Such a run proves nothing either way and is run again; once the
    # waiting is seen, the answer to Ctrl-C is judged.
    for _ in range(4):
        child = Child(TAIL_CHILD, SIMULATED, pathlib.Path(__file__).parent)
        try:
            assert child.readline() == "ready\n"
            if child.readline() != "released\n" or not wait_until_only_the_worker_works(child):
                continue
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.readline()
            answered = time.monotonic() - sent
            rest, errors, status = child.finish(timeout=120)
        finally:
            child.kill()
        break
    else:
        pytest.fail("the calling thread was never seen waiting for the worker")
    assert line == "interrupted\n", (line, errors)
    assert answered < ANSWERED_WITHIN, answered
    assert (rest, errors, status) == ("", "", 0)
