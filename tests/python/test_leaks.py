"""Long use in one process: every way of calling the module, repeated 10^4
times, leaves resident memory, the C heap and the reference counts of the
objects involved where they were; and valgrind finds no leak in the module."""

import ctypes
import errno
import gc
import gzip
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ElementTree

import numpy
import pytest

import norvane
from sanitizer import SANITIZED

ROUNDS = 10**4
WARM_UP = 500
# Built at run time, so that they are ordinary objects and not the
# interpreter's cached one-letter strings.
NAMES = tuple("".join([name, "_taxon"]) for name in "ABCDE")
COULD_NOT_READ = 'Failed to load tree collection: "Could not read file"'
ERROR_READING = 'Failed to load tree collection: "Error reading file"'


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2
# The worker threads of the batch calls would otherwise make glibc open a new
# malloc arena whenever they meet contention, a one-time step in the heap
# figures that is no leak. M_ARENA_MAX is -8.
if hasattr(_libc, "mallopt"):
    _libc.mallopt(-8, 1)


def heap_in_use():
    """Bytes handed out by malloc and not yet freed (the module's own storage
    and every larger Python object), or None where glibc cannot tell."""
    if _mallinfo2 is None:
        return None
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class PathWithFailingStr(pathlib.PosixPath):
    def __str__(self):
        raise ValueError("no text for this path")


@pytest.fixture(scope="module")
def ctx(tmp_path_factory):
    directory = tmp_path_factory.mktemp("leaks")
    trees = directory / "trees.tre"
    # Enough trees that a TreeSet left behind would show: some 20 kB each.
    lines = ["((A,B),C,(D,E));", "((A,C),B,(D,E));", "(A,B,C,D,E);", "(((A,B),(F,G)),C,(D,(E,H)));"] * 10
    text = "\n".join(lines) + "\n"
    for letter, name in zip("ABCDE", NAMES):
        text = text.replace(letter, name)
    trees.write_text(text)
    broken = directory / "broken.tre"
    # Everything before the last line is read, then has to be released.
    broken.write_bytes(trees.read_bytes() + b"((A_taxon,B_taxon),C_taxon,(D_taxon,\xff));\n")
    ctx = {
        "path": str(trees),
        "pathlib": pathlib.Path(trees),
        "missing": str(directory / "missing.tre"),
        "broken": str(broken),
        "failing_path": PathWithFailingStr(trees),
        "names": tuple(NAMES),
        "unknown": NAMES[:4] + ("nobody",),
        "short": NAMES[:4],
        "as_list": list(NAMES),
        "not_str": NAMES[:4] + (b"E_taxon",),
        "odd": object(),
    }
    ctx["ts"] = norvane.TreeSet(ctx["path"])
    ctx["counts"] = [20, 0, 0, 10] + [0] * 11
    assert ctx["ts"].tally_single_quintet(ctx["names"]) == ctx["counts"]
    ctx["text"] = trees.read_bytes()
    ctx["gzip"] = directory / "trees.tre.gz"
    ctx["gzip"].write_bytes(gzip.compress(ctx["text"]))
    ctx["broken_text"] = broken.read_bytes()
    ctx["quintet_rows"] = [ctx["names"]] * 3
    ctx["quintet_indexes"] = numpy.array([[ctx["ts"].taxa.index(name) for name in ctx["names"]]] * 3)
    ctx["tree_indexes"] = numpy.arange(40).repeat(2)
    ctx["unknown_rows"] = [ctx["names"], ctx["unknown"]]
    ctx["outside_rows"] = numpy.array([[0, 1, 2, 3, 99]])
    return ctx


def _raises(kind, message, call):
    """`call` raises `kind` with the one argument `message`, or with the
    arguments `message` when it is a tuple (OSError's errno and text)."""
    args = message if isinstance(message, tuple) else (message,)
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - the failure class derives from BaseException
        assert isinstance(error, kind) and error.args == args, repr(error)
    else:
        raise AssertionError("no exception")


def _failure_class(ctx):
    try:
        norvane.TreeSet(ctx["missing"])
    except BaseException as error:  # noqa: BLE001
        return type(error)


# Each operation asserts its own outcome, so a loop that stops doing the work
# (or starts failing differently) does not pass unnoticed.
OPERATIONS = {
    "construct-and-drop": lambda c: assert_equal(len(norvane.TreeSet(c["path"])), 40),
    "construct-from-pathlib": lambda c: assert_equal(len(norvane.TreeSet(c["pathlib"])), 40),
    "construct-by-keyword": lambda c: assert_equal(len(norvane.TreeSet(path=c["path"])), 40),
    "tally": lambda c: assert_equal(c["ts"].tally_single_quintet(c["names"]), c["counts"]),
    "tally-by-keyword": lambda c: assert_equal(c["ts"].tally_single_quintet(names=c["names"]), c["counts"]),
    "length": lambda c: assert_equal(len(c["ts"]), 40),
    "missing-file": lambda c: _raises(FAILURE, COULD_NOT_READ, lambda: norvane.TreeSet(c["missing"])),
    "unreadable-file": lambda c: _raises(FAILURE, ERROR_READING, lambda: norvane.TreeSet(c["broken"])),
    "unknown-taxon": lambda c: _raises(FAILURE, "Taxon not found", lambda: c["ts"].tally_single_quintet(c["unknown"])),
    "path-of-wrong-type": lambda c: _raises(
        TypeError,
        "argument 'path': 'object' object cannot be converted to 'PyString'",
        lambda: norvane.TreeSet(c["odd"]),
    ),
    "path-str-raises": lambda c: _raises(
        ValueError, "no text for this path", lambda: norvane.TreeSet(c["failing_path"])
    ),
    "unexpected-keyword": lambda c: _raises(
        TypeError,
        "TreeSet.__new__() got an unexpected keyword argument 'odd'",
        lambda: norvane.TreeSet(c["path"], odd=1),
    ),
    "too-many-arguments": lambda c: _raises(
        TypeError,
        "TreeSet.tally_single_quintet() takes 1 positional arguments but 2 were given",
        lambda: c["ts"].tally_single_quintet(c["names"], c["names"]),
    ),
    "names-too-short": lambda c: _raises(
        ValueError,
        "Expected tuple of length 5, but got tuple of length 4.",
        lambda: c["ts"].tally_single_quintet(c["short"]),
    ),
    "names-not-a-tuple": lambda c: _raises(
        TypeError,
        "argument 'names': 'list' object cannot be converted to 'PyTuple'",
        lambda: c["ts"].tally_single_quintet(c["as_list"]),
    ),
    "name-not-a-str": lambda c: _raises(
        TypeError,
        "argument 'names': 'bytes' object cannot be converted to 'PyString'",
        lambda: c["ts"].tally_single_quintet(c["not_str"]),
    ),
    "taxa": lambda c: assert_equal(len(c["ts"].taxa), 8),
    "tally-quintets-by-name": lambda c: assert_equal(
        c["ts"].tally_quintets(c["quintet_rows"]).tolist(), [c["counts"]] * 3
    ),
    "tally-quintets-by-index-on-two-threads": lambda c: assert_equal(
        c["ts"].tally_quintets(c["quintet_indexes"], threads=2).tolist(), [c["counts"]] * 3
    ),
    "tally-quintets-of-chosen-trees": lambda c: assert_equal(
        c["ts"].tally_quintets(c["quintet_rows"], trees=c["tree_indexes"], threads=1).tolist(),
        [[2 * n for n in c["counts"]]] * 3,
    ),
    "quintet-shapes": lambda c: assert_equal(c["ts"].quintet_shapes(c["quintet_rows"]).shape, (3, 40)),
    "tally-quartets-weighted": lambda c: assert_equal(
        c["ts"].tally_quartets([row[:4] for row in c["quintet_rows"]], weights=[0.5] * 40).shape, (3, 3)
    ),
    "quartet-shapes": lambda c: assert_equal(c["ts"].quartet_shapes(c["quintet_indexes"][:, :4]).shape, (3, 40)),
    "tally-quintets-bad-weight": lambda c: _raises(
        ValueError,
        "weights[0]: weight -1.0 is not a finite number of at least 0",
        lambda: c["ts"].tally_quintets(c["quintet_rows"], weights=[-1.0] + [1.0] * 39),
    ),
    "from-text": lambda c: assert_equal(len(norvane.TreeSet.from_text(c["text"])), 40),
    "from-text-invalid": lambda c: _raises(
        ValueError,
        f"data is not valid UTF-8: the line at byte offset {len(c['text'])}",
        lambda: norvane.TreeSet.from_text(c["broken_text"]),
    ),
    "read-two-files-contracting": lambda c: assert_equal(
        len(norvane.TreeSet.read([c["path"], c["gzip"]], min_support=0.5, min_length=0.0)), 80
    ),
    "read-missing": lambda c: _raises(
        FileNotFoundError,
        (errno.ENOENT, "No such file or directory"),
        lambda: norvane.TreeSet.read([c["path"], c["missing"]]),
    ),
    "read-malformed": lambda c: _raises(
        ValueError,
        f"{c['broken']}, line 41, column 37: the bytes there are not valid UTF-8",
        lambda: norvane.TreeSet.read(c["broken"]),
    ),
    "read-bad-option": lambda c: _raises(
        ValueError,
        "min_support must be a proportion from 0 to 1, not 2",
        lambda: norvane.TreeSet.read(c["path"], min_support=2),
    ),
    "sources": lambda c: assert_equal(c["ts"].sources[39], (c["path"], 40, None)),
    "tally-quintets-unknown-taxon": lambda c: _raises(
        ValueError, "quintets[1]: unknown taxon 'nobody'", lambda: c["ts"].tally_quintets(c["unknown_rows"])
    ),
    "tally-quintets-index-outside": lambda c: _raises(
        IndexError,
        "quintets[0, 4]: taxon index 99 is outside [0, 8)",
        lambda: c["ts"].tally_quintets(c["outside_rows"]),
    ),
}

RETURNS_ARRAYS = {name for name in OPERATIONS if "quintet" in name or "quartet" in name}


def assert_equal(actual, expected):
    assert actual == expected, (actual, expected)


FAILURE = None


def watched(ctx):
    """The objects whose reference counts must not drift."""
    objects = {"TreeSet": norvane.TreeSet, "InternalFailure": FAILURE, "TypeError": TypeError, "ValueError": ValueError}
    for key in (
        "path",
        "pathlib",
        "missing",
        "broken",
        "failing_path",
        "names",
        "unknown",
        "short",
        "as_list",
        "not_str",
        "odd",
        "ts",
        "text",
        "gzip",
        "quintet_rows",
        "quintet_indexes",
        "tree_indexes",
    ):
        objects[key] = ctx[key]
    for k, name in enumerate(ctx["names"]):
        objects[f"names[{k}]"] = name
    return objects


def snapshot(ctx):
    gc.collect()
    return {key: sys.getrefcount(value) for key, value in watched(ctx).items()}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory back, so memory cannot stay flat")
@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_repeated_use_keeps_memory_and_references_flat(ctx, operation):
    global FAILURE
    FAILURE = FAILURE or _failure_class(ctx)
    assert FAILURE.__name__ == "InternalFailure"
    run = OPERATIONS[operation]
    for _ in range(WARM_UP):
        run(ctx)
    # In the first few 10^4 calls that make numpy arrays, the process keeps
    # about 1 MB and a few hundred small objects for good, in steps that
    # shrink from one window to the next (measured: 141, 15, 2, then none)
    # and may fall into two windows in a row: not a leak. So those calls are
    # measured over three windows of ROUNDS calls, each figure in the window
    # where it grew least; a leak grows in every one.
    growth = []
    for _ in range(3 if operation in RETURNS_ARRAYS else 1):
        references_before = snapshot(ctx)
        before = sys.getallocatedblocks(), heap_in_use(), resident_bytes()
        for _ in range(ROUNDS):
            run(ctx)
        references_after = snapshot(ctx)
        after = sys.getallocatedblocks(), heap_in_use(), resident_bytes()
        assert references_after == references_before
        growth.append([None if b is None else a - b for a, b in zip(after, before)])
        print(f"{operation}: small objects, heap and resident bytes grew by {growth[-1]}")
    blocks, heap, resident = (min(figures, key=lambda g: g or 0) for figures in zip(*growth))
    # Over 10^4 rounds one small object or one byte of native storage leaked
    # per round would show, and a leaked TreeSet many times over.
    assert blocks < 100
    assert resident < 4 * 2**20
    if heap is not None:
        assert heap < 8 * 2**10


# Every operation a few times, the TreeSets dropped, then the interpreter ends.
VALGRIND_SCRIPT = textwrap.dedent(
    """
    import pathlib, sys
    import norvane
    path = sys.argv[1]
    for _ in range(3):
        ts = norvane.TreeSet(path)
        counts = ts.tally_single_quintet(("A", "B", "C", "D", "E"))
        for call in (
            lambda: norvane.TreeSet(path + ".missing"),
            lambda: ts.tally_single_quintet(("A", "B", "C", "D", "nobody")),
            lambda: ts.tally_single_quintet(("A", "B")),
            lambda: ts.tally_single_quintet(["A", "B", "C", "D", "E"]),
            lambda: norvane.TreeSet(path, extra=1),
            lambda: norvane.TreeSet(object()),
            lambda: norvane.TreeSet.read(path + ".missing"),
            lambda: norvane.TreeSet.read(path, min_support=2),
        ):
            try:
                call()
            except BaseException:
                pass
        ts = norvane.TreeSet(pathlib.Path(path))
        del ts
        read = norvane.TreeSet.read([path, path], min_support=0.5)
        assert len(read.sources) == 6  # the empty line is no tree here
    print("tallied", counts, len(norvane.TreeSet(path)))
    """
)


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(SANITIZED, reason="valgrind cannot run a process that has the sanitizer runtime loaded")
def test_valgrind_finds_no_leak_or_memory_error_in_the_module(tmp_path):
    trees = tmp_path / "trees.tre"
    trees.write_text("((A,B),C,(D,E));\n((A,C),B,(D,E));\n\n(A,B,C,D,E);\n")
    report = tmp_path / "memcheck.xml"
    env = dict(os.environ, PYTHONMALLOC="malloc")
    env.pop("LD_PRELOAD", None)
    result = subprocess.run(
        [
            "valgrind",
            "--tool=memcheck",
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--xml=yes",
            f"--xml-file={report}",
            sys.executable,
            "-c",
            VALGRIND_SCRIPT,
            str(trees),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "tallied [1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] 4\n"
    module = pathlib.Path(norvane.__file__).name
    findings = []
    for error in ElementTree.parse(report).getroot().iter("error"):
        objects = [obj.text or "" for obj in error.iter("obj")]
        if any(obj.endswith(module) for obj in objects):
            kind = error.findtext("kind")
            what = error.findtext("what") or error.findtext("xwhat/text")
            findings.append(f"{kind}: {what}")
    assert findings == []
