"""Paths and files that are not ordinary tree files: special files, paths the
operating system refuses, files without read permission, and files that change
while they are read. Each gives its defined result or exception, never a crash."""

import json
import os
import pathlib
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import norvane

NAMES = ("A", "B", "C", "D", "E")
COULD_NOT_READ = 'Failed to load tree collection: "Could not read file"'
ERROR_READING = 'Failed to load tree collection: "Error reading file"'
TREES = "((A,B),C,(D,E));\n((A,C),B,(D,E));\n(A,B,C,D,E);\n(((A,B),C),(D,E));\n"
# Tally of TREES with NAMES: the first and the last tree at 0, the second at 3.
TREES_COUNTS = [2, 0, 0, 1] + [0] * 11


def outcome(load, names=NAMES):
    """('trees', len, counts) for a loaded TreeSet, ('failure', args) otherwise;
    counts are the args of the failure when the tally fails."""
    try:
        ts = load()
    except BaseException as error:  # noqa: BLE001 - the failure class derives from BaseException
        assert type(error).__name__ == "InternalFailure", repr(error)
        return ("failure", error.args)
    try:
        counts = ts.tally_single_quintet(names)
    except BaseException as error:  # noqa: BLE001
        assert type(error).__name__ == "InternalFailure", repr(error)
        counts = error.args
    return ("trees", len(ts), counts)


@pytest.fixture
def trees_path(tmp_path):
    path = tmp_path / "trees.tre"
    path.write_text(TREES)
    return path


# ---------------------------------------------------------------- special files


def _unix_socket(tmp_path):
    path = tmp_path / "socket"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return str(path), server


def _symlink_loop(tmp_path):
    (tmp_path / "loop-a").symlink_to(tmp_path / "loop-b")
    (tmp_path / "loop-b").symlink_to(tmp_path / "loop-a")
    return str(tmp_path / "loop-a"), None


def _dangling_symlink(tmp_path):
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere.tre")
    return str(tmp_path / "dangling"), None


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda tmp: ("/dev/null", None), ("trees", 0, ("Taxon not found",))),
        (lambda tmp: (str(tmp), None), ("failure", (ERROR_READING,))),
        (_unix_socket, ("failure", (COULD_NOT_READ,))),
        (_symlink_loop, ("failure", (COULD_NOT_READ,))),
        (_dangling_symlink, ("failure", (COULD_NOT_READ,))),
    ],
    ids=["dev-null", "directory", "unix-socket", "symlink-loop", "dangling-symlink"],
)
def test_special_files(tmp_path, make, expected):
    path, keep_alive = make(tmp_path)
    try:
        assert outcome(lambda: norvane.TreeSet(path)) == expected
    finally:
        if keep_alive is not None:
            keep_alive.close()


# ------------------------------------------------------- paths the system refuses


def _limit(name, fallback):
    try:
        return os.pathconf("/", name)
    except (OSError, ValueError):
        return fallback


NAME_MAX = _limit("PC_NAME_MAX", 255)
PATH_MAX = _limit("PC_PATH_MAX", 4096)


@pytest.mark.parametrize(
    "make_path",
    [
        # A NUL byte must end nothing early: the part before it names a real file.
        lambda p: f"{p}\0",
        lambda p: f"{p}\0.tre",
        lambda p: pathlib.Path(f"{p}\0junk"),
        # One component longer than the system allows.
        lambda p: str(p.parent / ("x" * (NAME_MAX + 1))),
        # The whole path longer than the system allows, though it leads to the file.
        lambda p: "/." * (PATH_MAX // 2 + 1) + str(p),
        lambda p: pathlib.Path("/.." * (PATH_MAX // 3 + 1) + str(p)),
    ],
    ids=["nul-at-end", "nul-inside", "nul-in-pathlib", "name-too-long", "path-too-long", "path-too-long-pathlib"],
)
def test_refused_paths_cannot_be_read(trees_path, make_path):
    assert outcome(lambda: norvane.TreeSet(str(trees_path))) == ("trees", 4, TREES_COUNTS)
    assert outcome(lambda: norvane.TreeSet(make_path(trees_path))) == ("failure", (COULD_NOT_READ,))


def test_longest_accepted_name_loads(tmp_path):
    path = tmp_path / ("n" * NAME_MAX)
    path.write_text(TREES)
    assert outcome(lambda: norvane.TreeSet(str(path))) == ("trees", 4, TREES_COUNTS)


# ------------------------------------------------------------ read permission


def _as_lists(value):
    return json.loads(json.dumps(value))


# Run in a fresh interpreter rather than a fork of this one: by now other
# tests have left threads behind, and a forked child of a threaded process may
# find a lock held for good. The child imports as root, then drops to 'nobody'.
AS_NOBODY = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
import norvane
from test_hostile_inputs import outcome
uid, gid, path = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
os.setgroups([])
os.setgid(gid)
os.setuid(uid)
print(json.dumps([os.access(path, os.R_OK), outcome(lambda: norvane.TreeSet(path))]))
"""


def _load_as_nobody(path):
    """Loads `path` in a child interpreter that has become the 'nobody' user."""
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no 'nobody' user to drop root privileges to")
    here = os.path.dirname(os.path.abspath(__file__))
    command = [sys.executable, "-c", AS_NOBODY, here, str(nobody.pw_uid), str(nobody.pw_gid), path]
    child = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout)


@pytest.mark.parametrize(
    "mode, expected",
    [
        (0o644, ("trees", 4, TREES_COUNTS)),
        (0o200, ("failure", (COULD_NOT_READ,))),
        (0o000, ("failure", (COULD_NOT_READ,))),
    ],
    ids=["readable", "write-only", "no-permission"],
)
def test_file_without_read_permission(mode, expected):
    # In a directory that everyone may enter, so that only the file's own mode
    # decides; as root the check runs in a child that has become 'nobody'.
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "trees.tre")
        with open(path, "w") as file:
            file.write(TREES)
        os.chmod(path, mode)
        if os.geteuid() == 0:
            readable, result = _load_as_nobody(path)
        else:
            readable, result = os.access(path, os.R_OK), outcome(lambda: norvane.TreeSet(path))
    if mode & 0o444 == 0 and readable:
        pytest.skip("this user reads files whatever their mode")
    assert readable == bool(mode & 0o004)
    assert _as_lists(result) == _as_lists(expected)


# ------------------------------------------------------- files that change while read

# Writes argv[3] (a JSON list of byte strings as latin-1 text) into the FIFO at
# argv[1] one piece at a time, pausing between pieces so that the reader waits
# in read(). With argv[2] "rdwr" it opens the FIFO for reading and writing and
# says "ready" once it has, so that the reader's open() finds a writer at once;
# with "wronly" it is the only writer and sees the reader close. It waits
# argv[4] seconds before it opens, so that the reader's open() waits for it.
FIFO_WRITER = textwrap.dedent(
    """
    import json, os, sys, time
    time.sleep(float(sys.argv[4]))
    fd = os.open(sys.argv[1], os.O_RDWR if sys.argv[2] == "rdwr" else os.O_WRONLY)
    print("ready", flush=True)
    try:
        for piece in json.loads(sys.argv[3]):
            os.write(fd, piece.encode("latin-1"))
            time.sleep(0.02)
    except BrokenPipeError:
        print("reader closed", flush=True)
    else:
        os.close(fd)
    """
)


def _pieces(content):
    """Cuts inside multi-byte characters, between CR and LF, and everywhere else."""
    cuts = sorted({1, 2, 5, 17, 18, 19, 40} | set(range(60, len(content), 97)))
    cuts = [c for c in cuts if c < len(content)]
    return [content[a:b] for a, b in zip([0, *cuts], [*cuts, len(content)])]


FIFO_CONTENT = (
    "((A,B),C,(D,E));\r\n((Ä,B),Ç,(D,E));\r\n" + "((A,C),B,(D,E));\n" * 40 + "((Ω,日本),C,(D,E))\r\n(A,B,C,D,E)"
).encode()


def _load_fifo(tmp_path, content, interrupt=None):
    """`interrupt` is None, "read" (signals while the reader waits in read())
    or "open" (signals while it waits in open() for the writer, and later)."""
    fifo = tmp_path / "trees.fifo"
    os.mkfifo(fifo)
    pieces = json.dumps([piece.decode("latin-1") for piece in _pieces(content)])
    mode = "rdwr" if interrupt == "read" else "wronly"
    # The writer is another process, so that the signals meant for the
    # reader's open() and read() interrupt nothing else.
    delay = "0.3" if interrupt == "open" else "0"
    writer = subprocess.Popen(
        [sys.executable, "-c", FIFO_WRITER, str(fifo), mode, pieces, delay], stdout=subprocess.PIPE, text=True
    )
    interrupted = []
    try:
        if interrupt == "read":
            assert writer.stdout.readline() == "ready\n"
        if interrupt:
            # Python installs its handlers without SA_RESTART: an open() or a
            # read() that waits for the writer fails with EINTR and must be
            # repeated.
            previous = signal.signal(signal.SIGALRM, lambda *_: interrupted.append(1))
            signal.setitimer(signal.ITIMER_REAL, 0.003, 0.003)
        try:
            result = outcome(lambda: norvane.TreeSet(str(fifo)))
        finally:
            if interrupt:
                signal.setitimer(signal.ITIMER_REAL, 0, 0)
                signal.signal(signal.SIGALRM, previous)
        # A load that gave up before the writer came would leave it waiting in
        # open() for ever: a reader of our own lets it finish.
        spare_reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if interrupt == "open" else None
        try:
            said = writer.communicate(timeout=60)[0]
        finally:
            if spare_reader is not None:
                os.close(spare_reader)
    finally:
        if writer.poll() is None:
            writer.kill()
    return result, said.replace("ready\n", ""), interrupted


@pytest.mark.parametrize(
    "interrupt", [None, "read", "open"], ids=["plain", "interrupted-by-signals", "open-interrupted-by-signals"]
)
def test_fifo_written_piece_by_piece_reads_like_a_file(tmp_path, interrupt):
    regular = tmp_path / "regular.tre"
    regular.write_bytes(FIFO_CONTENT)
    expected = outcome(lambda: norvane.TreeSet(str(regular)))
    assert expected[:2] == ("trees", 44)
    result, rest, interrupted = _load_fifo(tmp_path, FIFO_CONTENT, interrupt)
    assert result == expected
    assert rest == ""
    if interrupt:
        assert interrupted, "no signal arrived while the FIFO was read"


def test_fifo_with_invalid_text_fails_and_closes_it(tmp_path):
    # Broken in the second line, with plenty still to come after it.
    content = FIFO_CONTENT.replace("Ç".encode(), b"\xc3(", 1) + b"((A,B),C,(D,E));\n" * 100
    result, rest, _ = _load_fifo(tmp_path, content)
    assert result == ("failure", (ERROR_READING,))
    # The loader closed the FIFO at the failure, before the writer was done.
    assert rest == "reader closed\n"


# Cuts the file at argv[1] to random lengths and writes it back whole, over and
# over, for argv[2] seconds. The file only ever holds a prefix of its content.
MUTATOR = textwrap.dedent(
    """
    import os, random, sys, time
    path, seconds = sys.argv[1], float(sys.argv[2])
    content = open(path, "rb").read()
    fd = os.open(path, os.O_WRONLY)
    rng = random.Random(7)
    print("ready", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        os.ftruncate(fd, rng.randrange(len(content)))
        time.sleep(0.0005)
        os.pwrite(fd, content, 0)
    os.close(fd)
    """
)


def test_file_truncated_and_rewritten_while_read(tmp_path):
    line = "((A,B),Cé,(D,E));\n"
    lines = 4000
    path = tmp_path / "changing.tre"
    path.write_text(line * lines, encoding="utf-8")
    names = ("A", "B", "Cé", "D", "E")
    mutator = subprocess.Popen([sys.executable, "-c", MUTATOR, str(path), "8"], stdout=subprocess.PIPE, text=True)
    seen = {"whole": 0, "prefix": 0, "failure": 0}
    try:
        assert mutator.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 7
        while time.monotonic() < deadline and seen["prefix"] + seen["failure"] < 20:
            kind, *rest = outcome(lambda: norvane.TreeSet(str(path)), names)
            if kind == "failure":
                # A cut inside "é" leaves a last line that is not UTF-8.
                assert rest == [(ERROR_READING,)]
                seen["failure"] += 1
                continue
            # Whatever was read is a prefix of the content: whole lines, then
            # at most one cut line, which counts when it still reaches E.
            trees, counts = rest
            assert trees <= lines
            if trees <= 1 and counts == ("Taxon not found",):
                pass  # the first line was cut before all five names
            else:
                assert counts[1:] == [0] * 14
                assert counts[0] in (trees - 1, trees)
            seen["whole" if trees == lines else "prefix"] += 1
    finally:
        mutator.kill()
        mutator.wait()
    assert seen["prefix"] + seen["failure"] > 0, f"the file never changed under a read: {seen}"
