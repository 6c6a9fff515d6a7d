"""Checks an installed norvane: its version, a load, two tallies and two failures.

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
import sys
import tempfile

import norvane

# Counts of the g++ build of the same sources on the mammals file.
TALLIES = [
    (("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat"), [276, 0, 0, 78, 0, 0, 0, 0, 0, 0, 0, 0, 70, 0, 0]),
    (("Human", "Mouse", "Cow", "Dog", "Opossum"), [2, 3, 389, 0, 0, 0, 1, 0, 0, 5, 2, 3, 0, 2, 17]),
]
TREES = 424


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
    check(type(error).__name__ == "InternalFailure", "raised " + repr(error))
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

    module = os.path.basename(norvane.__file__)
    print(f"norvane {installed} on CPython {platform.python_version()}: "
          f"import, load, tallies and failures as expected ({module})")


if __name__ == "__main__":
    main()
