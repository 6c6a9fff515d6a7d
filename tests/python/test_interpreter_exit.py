"""The interpreter exits cleanly while a daemon thread is inside a call that
runs without the interpreter lock: that thread must not take the lock back
once the interpreter is shutting down."""

import subprocess
import sys
import textwrap

import pytest

from conftest import MAMMALS

# The daemon thread repeats one short call, so that the main thread's exit
# finds it about to take the lock back after the work; the main thread exits
# once the call has run a few times.
CHILD = textwrap.dedent(
    """
    import sys, threading
    import numpy as np
    import norvane

    path, name = sys.argv[1], sys.argv[2]
    ts = norvane.TreeSet(path)
    text = open(path).read()
    quintets = np.random.default_rng(1).integers(0, len(ts.taxa), size=(50, 5))

    class Rows:
        # Python code run from inside the call, which may hand the lock over.
        def __len__(self):
            return 50

        def __getitem__(self, k):
            if k >= 50:
                raise IndexError(k)
            return [ts.taxa[(k + j) % len(ts.taxa)] for j in range(5)]

    inside = threading.Event()

    class Reentering:
        # Python code inside the call that enters the module again, for ever:
        # the main thread exits while this thread is inside the module twice.
        def __len__(self):
            return 1

        def __getitem__(self, k):
            inside.set()
            while True:
                ts.taxa

    calls = {
        "TreeSet(path)": lambda: norvane.TreeSet(path),
        "from_text": lambda: norvane.TreeSet.from_text(text),
        "tally_quintets": lambda: ts.tally_quintets(quintets, threads=1),
        "tally_quintets threads=2": lambda: ts.tally_quintets(quintets, threads=2),
        "quintet_shapes threads=2": lambda: ts.quintet_shapes(quintets, threads=2),
        "tally_quintets of names": lambda: ts.tally_quintets(Rows(), threads=1),
        "taxa from inside tally_quintets": lambda: ts.tally_quintets(Reentering(), threads=1),
    }
    call = calls[name]
    finished = threading.Semaphore(0)

    def repeat():
        while True:
            call()
            finished.release()

    threading.Thread(target=repeat, daemon=True).start()
    if name == "taxa from inside tally_quintets":
        inside.wait()
    else:
        for _ in range(3):
            finished.acquire()
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize(
    "call",
    [
        "TreeSet(path)",
        "from_text",
        "tally_quintets",
        "tally_quintets threads=2",
        "quintet_shapes threads=2",
        "tally_quintets of names",
        "taxa from inside tally_quintets",
    ],
)
def test_exit_while_a_daemon_thread_works_without_the_lock(call):
    for _ in range(3):
        result = subprocess.run(
            [sys.executable, "-c", CHILD, str(MAMMALS), call], capture_output=True, text=True, timeout=120
        )
        assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", "")


# The daemon thread runs Python code of its own from inside a call, which is
# not the module's work: exit waits on none of it, whether it blocks for good,
# keeps the processor busy, or returns into the call while the interpreter
# exits. The main thread exits once the thread is in that code.
CALLER_CODE_CHILD = textwrap.dedent(
    """
    import os, queue, sys, threading, time
    import norvane

    path, name = sys.argv[1], sys.argv[2]
    ts = norvane.TreeSet(path)
    inside = threading.Event()
    never = queue.Queue()
    row = list(ts.taxa[:4])

    def blocked():
        inside.set()
        never.get()

    def busy():
        inside.set()
        while True:
            pass

    def returning():
        # Returns into the call again and again, some of the times while
        # the interpreter exits.
        inside.set()
        time.sleep(0.001)
        return row

    class Rows:
        def __init__(self, code):
            self.code = code

        def __len__(self):
            return 10**9

        def __getitem__(self, k):
            return self.code() or row

    class Path:
        def __init__(self, code):
            self.code = code

        def __fspath__(self):
            self.code()
            return path

    def paths(code):
        code()
        yield path

    calls = {
        "row blocked": lambda: ts.tally_quartets(Rows(blocked)),
        "row busy": lambda: ts.tally_quartets(Rows(busy)),
        "row returning": lambda: ts.tally_quartets(Rows(returning)),
        "paths generator blocked": lambda: norvane.TreeSet.read(paths(blocked)),
        "paths generator busy": lambda: norvane.TreeSet.read(paths(busy)),
        "__fspath__ blocked": lambda: norvane.TreeSet.read([Path(blocked)]),
    }
    threading.Thread(target=calls[name], daemon=True).start()
    inside.wait()
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize(
    "call",
    [
        "row blocked",
        "row busy",
        "row returning",
        "paths generator blocked",
        "paths generator busy",
        "__fspath__ blocked",
    ],
)
def test_exit_does_not_wait_on_python_code_run_from_inside_a_call(call):
    # Without the module the same threads let the process exit at once; the
    # limit only ends a child that waits for good.
    result = subprocess.run(
        [sys.executable, "-c", CALLER_CODE_CHILD, str(MAMMALS), call], capture_output=True, text=True, timeout=120
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", "")
