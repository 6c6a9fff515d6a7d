"""Checks an installed norvane: its version, a load, two tallies, two failures,
the batch calls on two threads, loading from memory, and a clean exit while a
daemon thread is inside a call.

    python smoke_test.py TREE_FILE VERSION

TREE_FILE is examples/data/mammals-37taxa-424genes.tre; VERSION the release the
installed distribution must carry. `make dist` runs this with the interpreter
of each fresh virtual environment it installs a wheel into, from outside the
source tree, so it imports nothing but what was installed. Runs on every
supported CPython, so it uses nothing newer than 3.8.
"""

import importlib.metadata
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

import norvane

# Counts of the g++ build of the same sources on the mammals file.
TALLIES = [
    (("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat"), [276, 0, 0, 78, 0, 0, 0, 0, 0, 0, 0, 0, 70, 0, 0]),
    (("Human", "Mouse", "Cow", "Dog", "Opossum"), [2, 3, 389, 0, 0, 0, 1, 0, 0, 5, 2, 3, 0, 2, 17]),
]
TREES = 424

# The interpreter must exit cleanly while a daemon thread goes on calling the
# module without the interpreter lock.
EXIT_WHILE_BUSY = textwrap.dedent(
    """
    import sys, threading
    import norvane

    ts = norvane.TreeSet(sys.argv[1])
    quintets = [ts.taxa[k:k + 5] for k in range(20)]
    finished = threading.Semaphore(0)

    def repeat():
        while True:
            ts.tally_quintets(quintets, threads=2)
            finished.release()

    threading.Thread(target=repeat, daemon=True).start()
    for _ in range(3):
        finished.acquire()
    """
)


def check(ok, what):
    if not ok:
        raise SystemExit("smoke test failed: " + what)


def failure(call):
    """Runs `call`, which must fail inside the module; returns the exception
    and what the module wrote to file descriptor 2 meanwhile."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as captured:
        os.dup2(captured.fileno(), 2)
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - InternalFailure derives from BaseException
            error = e
        else:
            error = None
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        captured.seek(0)
        diagnostic = captured.read().decode("utf-8", "replace")
    check(error is not None, "no failure raised")
    check(type(error) is norvane.InternalFailure, "raised " + repr(error))
    return error, diagnostic


def main():
    path, version = sys.argv[1:]
    installed = importlib.metadata.version("norvane")
    check(installed == version, f"installed version {installed} is not {version}")

    trees = norvane.TreeSet(path)
    check(len(trees) == TREES, f"{len(trees)} trees, not {TREES}")
    for names, counts in TALLIES:
        got = trees.tally_single_quintet(names)
        check(got == counts, f"{names}: {got} instead of {counts}")

    names, counts = TALLIES[0]
    error, diagnostic = failure(lambda: trees.tally_single_quintet(names[:4] + ("Unicorn",)))
    check(error.args == ("Taxon not found",), "unknown taxon: " + repr(error.args))
    check("Taxon not found" in diagnostic, "no diagnostic on stderr: " + repr(diagnostic))
    check(trees.tally_single_quintet(names) == counts, "tally after a failure differs")

    error, _ = failure(lambda: norvane.TreeSet(path + ".missing"))
    check(error.args == ('Failed to load tree collection: "Could not read file"',), "missing file: " + repr(error.args))

    check_batch_calls(trees, path)
    # NORVANE_SMOKE_LAUNCHER starts this interpreter where it cannot start
    # itself (under qemu-user, "qemu-aarch64 -L ROOT ROOT/usr/bin/python3.11").
    launcher = shlex.split(os.environ.get("NORVANE_SMOKE_LAUNCHER", "")) or [sys.executable]
    exited = subprocess.run([*launcher, "-c", EXIT_WHILE_BUSY, path], capture_output=True, text=True)
    check((exited.returncode, exited.stderr) == (0, ""), f"exit with a busy daemon thread: {exited}")

    module = os.path.basename(norvane.__file__)
    print(
        f"norvane {installed} on CPython {platform.python_version()}: "
        f"import, load, tallies, failures, batch calls and exit as expected ({module})"
    )


def check_batch_calls(trees, path):
    """tally_quintets on two threads (by name and by index), quintet_shapes
    and from_text, each against the single tallies."""
    names = [names for names, _ in TALLIES]
    expected = [counts for _, counts in TALLIES]
    by_name = trees.tally_quintets(names, threads=2)
    check(by_name.dtype == np.uint64 and by_name.tolist() == expected, f"tally_quintets: {by_name.tolist()}")
    indexes = np.array([[trees.taxa.index(name) for name in row] for row in names])
    by_index = trees.tally_quintets(indexes, trees=np.arange(TREES), threads=2)
    check(by_index.tolist() == expected, f"tally_quintets by index: {by_index.tolist()}")
    shapes = trees.quintet_shapes(names, threads=2)
    check(shapes.shape == (len(names), TREES), f"quintet_shapes: shape {shapes.shape}")
    per_shape = [[int((row == shape).sum()) for shape in range(15)] for row in shapes]
    check(per_shape == expected, f"quintet_shapes counted: {per_shape}")
    with open(path, "rb") as trees_file:
        in_memory = norvane.TreeSet.from_text(trees_file.read())
    check(len(in_memory) == TREES, f"from_text: {len(in_memory)} trees")
    check(in_memory.tally_quintets(names).tolist() == expected, "from_text: tallies differ")


if __name__ == "__main__":
    main()
