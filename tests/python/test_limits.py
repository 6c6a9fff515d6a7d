"""Inputs at the edges of size: trees a million levels deep, a single line of
100 MB, a hundred thousand empty lines, and running out of memory."""

import gzip
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import norvane
from conftest import MAMMALS, failure_of
from sanitizer import SANITIZED

DEPTH = 10**6


def write_caterpillar(path, depth):
    """(((...((t0,t1),t2)...),t<depth>); nested `depth` levels deep."""
    with open(path, "w") as file:
        file.write("(" * depth)
        file.write("t0,t1)")
        for k in range(2, depth + 1):
            file.write(f",t{k})")
        file.write(";\n")


def write_chain(path, depth):
    """A resolved five-taxon tree inside `depth` nodes of one child each."""
    with open(path, "w") as file:
        file.write("(" * depth + "((A,B),C,(D,E))" + ")" * depth + ";\n")


@pytest.fixture(scope="module")
def caterpillar_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("deep") / "caterpillar.tre"
    write_caterpillar(path, DEPTH)
    return path


@pytest.fixture(scope="module")
def caterpillar(caterpillar_file):
    ts = norvane.TreeSet(str(caterpillar_file))
    assert len(ts) == 1
    return ts


# In a caterpillar the two oldest leaves form one cherry and the two youngest
# of the five another; the numbering follows the inputs' places in the tuple.
@pytest.mark.parametrize(
    "names, shape",
    [
        (("t0", "t1", "t2", "t3", f"t{DEPTH}"), 0),  # {0,1} | 2 | {3,4}
        (("t0", "t2", "t1", "t3", f"t{DEPTH}"), 3),  # {0,2} | 1 | {3,4}
        ((f"t{DEPTH}", "t500000", "t1", "t0", "t999999"), 9),  # {0,4} | 1 | {2,3}
        # A taxon named twice: the two equal inputs are one cherry.
        (("t0", "t1", "t2", "t3", "t1"), 14),  # {1,4} | 0 | {2,3}
    ],
)
def test_million_deep_caterpillar(caterpillar, names, shape):
    expected = [0] * 15
    expected[shape] = 1
    assert caterpillar.tally_single_quintet(names) == expected


def test_million_deep_chain_of_single_children(tmp_path):
    path = tmp_path / "chain.tre"
    write_chain(path, DEPTH)
    ts = norvane.TreeSet(str(path))
    assert len(ts) == 1
    assert ts.tally_single_quintet(("A", "B", "C", "D", "E")) == [1] + [0] * 14
    assert ts.tally_single_quintet(("A", "D", "C", "B", "E")) == [0] * 7 + [1] + [0] * 7  # {0,3} | 2 | {1,4}


@pytest.mark.slow
def test_single_line_of_100_mb(tmp_path):
    # One leaf label of 100 MB in which every 9-byte step differs, so a byte
    # lost, doubled or moved across the loader's refills changes the name.
    steps = 100 * 10**6 // 9 + 1
    label = "".join(
        "".join(f"{k:08d}-" for k in range(start, min(start + 10**5, steps))) for start in range(0, steps, 10**5)
    )
    path = tmp_path / "long.tre"
    with open(path, "w") as file:
        file.write("((")
        file.write(label)
        file.write(",B),C,(D,E));\r\n")
    assert path.stat().st_size > 100 * 10**6
    ts = norvane.TreeSet(str(path))
    assert len(ts) == 1
    assert ts.tally_single_quintet((label, "B", "C", "D", "E")) == [1] + [0] * 14
    truncated = failure_of(lambda: ts.tally_single_quintet((label[:-1], "B", "C", "D", "E")))
    assert truncated.args == ("Taxon not found",)


@pytest.mark.parametrize(
    "content, trees, counts",
    [
        ("\n" * 10**5, 10**5, None),
        ("\r\n" * 10**5, 10**5, None),
        ("\n" * 10**5 + "((A,B),C,(D,E))", 10**5 + 1, [1] + [0] * 14),
        ("((A,B),C,(D,E));" + "\n" * 10**5, 10**5, [1] + [0] * 14),
    ],
    ids=["line-feeds", "crlf", "then-a-tree", "after-a-tree"],
)
def test_hundred_thousand_empty_lines(tmp_path, content, trees, counts):
    path = tmp_path / "empty-lines.tre"
    path.write_bytes(content.encode())
    ts = norvane.TreeSet(str(path))
    assert len(ts) == trees
    names = ("A", "B", "C", "D", "E")
    if counts is None:
        assert failure_of(lambda: ts.tally_single_quintet(names)).args == ("Taxon not found",)
    else:
        assert ts.tally_single_quintet(names) == counts


# Caps the address space a little above what the interpreter already uses,
# then loads the file; the module must end the process itself.
EXHAUST = textwrap.dedent(
    """
    import resource, sys
    import norvane
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = used + int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    ts = norvane.TreeSet(sys.argv[1])
    print("loaded", len(ts))
    """
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
@pytest.mark.parametrize(
    "make, headroom",
    [
        # While a line longer than the remaining memory is read.
        (lambda path: path.write_text("(" + "x" * (64 * 2**20) + ",B);\n"), 16 * 2**20),
        # While a deep tree is indexed: its table of range minima does not fit.
        (lambda path: write_caterpillar(path, DEPTH), 256 * 2**20),
    ],
    ids=["long-line", "deep-tree"],
)
def test_memory_exhaustion_ends_the_process(tmp_path, make, headroom):
    path = tmp_path / "big.tre"
    make(path)
    result = subprocess.run(
        [sys.executable, "-c", EXHAUST, str(path), str(headroom)], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == -signal.SIGABRT, result
    assert result.stdout == ""
    match = re.fullmatch(r"memory allocation of (\d+) bytes failed\n", result.stderr)
    assert match, result.stderr
    assert 0 < int(match.group(1)) < 2**40


# A path of argv[1] characters, led by a lone surrogate with argv[3]
# "surrogate", then the address space capped a little above what the
# interpreter uses: encoding the path needs a second copy of it, which does not
# fit. Prints what the construction raised.
PATH_EXHAUST = textwrap.dedent(
    """
    import resource, sys
    import norvane
    path = ("\\udcff" if sys.argv[3] == "surrogate" else "") + "x" * int(sys.argv[1])
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        norvane.TreeSet(path)
    except BaseException as error:
        print(type(error).__name__, error.args)
    """
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
@pytest.mark.parametrize("lead", ["ascii", "surrogate"])
def test_memory_exhausted_while_encoding_a_path_propagates(lead):
    # Only an encoding error falls back to another encoding or makes a path
    # that names no file; the interpreter's MemoryError reaches the caller as
    # it is.
    result = subprocess.run(
        [sys.executable, "-c", PATH_EXHAUST, str(64 * 2**20), str(16 * 2**20), lead],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "MemoryError ()\n", "")


# A lazy sequence of quintets (say every 5 of 1,000 taxa, made on demand)
# claims a length far beyond memory and yields three rows. Storage sized by
# that claim would end the process; the rows must be read as they come, and
# the sequence's own IndexError reach the caller.
LYING_LENGTH = textwrap.dedent(
    """
    import sys
    import norvane

    ts = norvane.TreeSet(sys.argv[1])
    claimed, call = int(sys.argv[2]), sys.argv[3]

    class Lazy:
        def __len__(self):
            return claimed

        def __getitem__(self, k):
            if k >= 3:
                raise IndexError(f"only three rows, not {k + 1}")
            return ts.taxa[k:k + 5]

    try:
        getattr(ts, call)(Lazy())
    except BaseException as error:
        print(type(error).__name__, error)
    """
)


@pytest.mark.parametrize("claimed", [3 * 10**12, 3 * 10**17])
@pytest.mark.parametrize("call", ["tally_quintets", "quintet_shapes"])
def test_a_sequence_that_claims_more_rows_than_memory_holds(claimed, call):
    result = subprocess.run(
        [sys.executable, "-c", LYING_LENGTH, str(MAMMALS), str(claimed), call],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "IndexError only three rows, not 4\n", "")


# --- TreeSet.read: the longest label or number, and memory ---------------------------

MAX_TOKEN = 2**20


@pytest.mark.parametrize(
    "prefix, lead, token, suffix, column",
    [
        ("(B,C,", "", "A", ");", 6),
        ("(B,C,'", "", "A", "');", 6),
        ("(B,C,A:", "0.", "1", ");", 8),
        ("(B,(C,A)", "", "9", ");", 9),
    ],
    ids=["label", "quoted-label", "branch-length", "support"],
)
def test_labels_and_numbers_are_capped(tree_file, prefix, lead, token, suffix, column):
    # At the cap the file reads; one byte past it is refused at the token's start.
    at_cap = tree_file(prefix + lead + token * (MAX_TOKEN - len(lead)) + suffix)
    assert len(norvane.TreeSet.read(at_cap, min_support=0.5)) == 1
    past = tree_file("(X,Y);\n" + prefix + lead + token * (MAX_TOKEN - len(lead) + 1) + suffix)
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.read(past, min_support=0.5)
    assert caught.value.args == (
        f"{past}, line 2, column {column}: a label or number longer than {MAX_TOKEN} bytes starts here",
    )


def test_long_words_of_skipped_nexus_blocks_are_read_through(tree_file):
    # A DATA block's sequence may be far longer than any label.
    sequence = "ACGTé" * MAX_TOKEN
    text = f"#NEXUS\nbegin data; matrix A {sequence} '{sequence}';\nend;\nbegin trees; tree t = (A,B); end;\n"
    ts = norvane.TreeSet.read(tree_file(text))
    assert ts.taxa == ("A", "B")
    # Its characters are checked and counted all the same: 2 MiB of two-byte
    # characters, then a byte that is not UTF-8.
    bad = tree_file(text.encode() + b"begin data; x" + "\u00e9".encode() * 2 * MAX_TOKEN + b"\xff; end;")
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.read(bad)
    column = len("begin data; x") + 2 * MAX_TOKEN + 1
    assert caught.value.args == (f"{bad}, line 5, column {column}: the bytes there are not valid UTF-8",)


# Reads argv[1] with the address space capped argv[2] bytes above what the
# interpreter uses; prints what the call raised.
READ_CAPPED = textwrap.dedent(
    """
    import resource, sys
    import norvane
    call = {"read": norvane.TreeSet.read, "from_text": lambda p: norvane.TreeSet.from_text(open(p).read())}
    text = open(sys.argv[1], "rb").read() if sys.argv[3] == "from_text" else None
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        if text is None:
            norvane.TreeSet.read(sys.argv[1])
        else:
            norvane.TreeSet.from_text(text)
        print("read")
    except BaseException as error:
        print(type(error).__name__, error)
    """
)


def run_capped(path, headroom, call="read"):
    return subprocess.run(
        [sys.executable, "-c", READ_CAPPED, str(path), str(headroom), call],
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
def test_a_long_gzip_label_is_refused_within_bounded_memory(tmp_path):
    # 4 GiB of one label in 64 gzip members: the reader stops at the cap.
    member = gzip.compress(b"A" * 64 * 2**20)
    path = tmp_path / "long-label.tre.gz"
    with open(path, "wb") as file:
        file.write(gzip.compress(b"(B,C,"))
        for _ in range(64):
            file.write(member)
    result = run_capped(path, 256 * 2**20)
    expected = f"ValueError {path}, line 1, column 6: a label or number longer than {MAX_TOKEN} bytes starts here\n"
    assert (result.returncode, result.stdout, result.stderr) == (0, expected, "")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
@pytest.mark.parametrize("call", ["read", "from_text"])
def test_memory_exhausted_in_read_and_from_text_raises_memory_error(caterpillar_file, call):
    # A million-deep tree (40 MB of nodes) and its index do not fit in the
    # room left; unlike TreeSet(path), these calls raise MemoryError and the
    # process goes on.
    result = run_capped(caterpillar_file, 96 * 2**20, call)
    assert (result.returncode, result.stderr) == (0, "")
    assert re.fullmatch(r"MemoryError out of memory: an allocation of \d+ bytes failed\n", result.stdout), result
