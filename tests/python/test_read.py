"""TreeSet.read: real files read right or refused. DendroPy reads the same
generated Newick and NEXUS files (gzip or not) and collapses the same edges;
per-tree quintet shapes must agree. One table of malformed inputs with their
messages; sources; and agreement with TreeSet(path) on plain files."""

import errno
import gzip
import pathlib
import random
import re
import warnings

import numpy as np
import pytest
import read_oracle

import norvane
from conftest import MAMMALS, SIMULATED

QUINTET_COUNT = 12


def quintets_of(taxa, seed=7):
    rng = random.Random(seed)
    return [tuple(rng.sample(sorted(taxa), 5)) for _ in range(QUINTET_COUNT)]


def assert_matches_dendropy(ts, path, schema, resolved=0.2, **contraction):
    trees = read_oracle.read_trees(path, schema)
    if contraction:
        read_oracle.contract(trees, **contraction)
    assert len(ts) == len(trees)
    assert set(ts.taxa) == {taxon.label for taxon in trees.taxon_namespace}
    quintets = quintets_of(ts.taxa)
    index = {name: k for k, name in enumerate(ts.taxa)}
    expected = read_oracle.shapes(trees, ts.taxa, [[index[n] for n in q] for q in quintets])
    np.testing.assert_array_equal(ts.quintet_shapes(quintets), expected)
    # Enough shapes are resolved for the comparison to compare something.
    assert (expected >= 0).mean() > resolved


# --- the same trees written as real files are -----------------------------------------


def newick_layout(lines, quote):
    """The trees over several lines, two per line at times, CR LF, comments and
    quoted labels ('Mouse Lemur', "it''s") in place of some plain ones."""
    out = []
    for k, line in enumerate(lines):
        tree = line.strip()
        if quote:
            tree = re.sub(r"([(,])([A-Za-z][A-Za-z0-9]*)_([A-Za-z0-9_]+)", lambda m: f"{m[1]}'{m[2]} {m[3]}'", tree)
        tree = tree.replace(",(", ",\r\n  (", 3).replace(")", ")[&note]", 2)
        out.append(tree + (" " if k % 3 == 0 else "\r\n"))
    return "".join(out) + "\n"


def nexus_layout(lines):
    """A NEXUS file: a TAXA and a DATA block to skip, a TRANSLATE table, named trees."""
    names = []
    for line in lines:
        for name in re.findall(r"[(,]([^(),:;\[]+)", line):
            if name not in names:
                names.append(name)
    key = {name: str(k + 1) for k, name in enumerate(names)}
    translate = ",\n".join(f"    {key[n]} {n}" for n in names)
    trees = []
    for k, line in enumerate(lines):
        tree = re.sub(r"([(,])([^(),:;\[]+)", lambda m: m[1] + key[m[2]], line.strip())
        trees.append(f"  Tree gene_{k + 1} = [&U] {tree}\n")
    return (
        f"#NEXUS\n[written by the test]\nBEGIN TAXA;\n  DIMENSIONS NTAX={len(names)};\n"
        f"  TAXLABELS {' '.join(names)};\nEND;\n"
        f"begin data; format datatype=dna missing=? gap=-; matrix {names[0]} ACGT; end;\n"
        f"begin trees;\n  translate\n{translate};\n{''.join(trees)}End;\n"
    )


@pytest.fixture(scope="module", params=[MAMMALS, SIMULATED], ids=["mammals", "simulated"])
def data_lines(request):
    # DendroPy takes a minute over the whole simulated set as NEXUS; its
    # first 500 trees show the same.
    return request.param.read_text().splitlines()[:500]


@pytest.mark.parametrize(
    "layout, packed",
    [("newick", False), ("newick-quoted", True), ("nexus", False), ("nexus", True)],
    ids=["newick", "newick-quoted-gzip", "nexus", "nexus-gzip"],
)
def test_layouts_agree_with_dendropy(tmp_path, data_lines, layout, packed):
    text = nexus_layout(data_lines) if layout == "nexus" else newick_layout(data_lines, layout == "newick-quoted")
    data = text.encode()
    path = tmp_path / "trees.txt"  # the name says nothing of the format
    path.write_bytes(gzip.compress(data) if packed else data)
    ts = norvane.TreeSet.read(path)
    assert_matches_dendropy(ts, path, "nexus" if layout == "nexus" else "newick")
    if layout == "nexus":
        assert ts.sources[:2] == ((path, 1, "gene_1"), (path, 2, "gene_2"))


@pytest.mark.parametrize("path", [MAMMALS, SIMULATED], ids=["mammals", "simulated"])
def test_one_tree_per_line_agrees_with_tree_set_path(tmp_path, path):
    plain = norvane.TreeSet(path)
    packed = tmp_path / "trees.tre.gz"
    packed.write_bytes(gzip.compress(path.read_bytes()))
    quintets = quintets_of(plain.taxa, seed=3)
    for ts in (norvane.TreeSet.read(path), norvane.TreeSet.read(str(packed))):
        assert ts.taxa == plain.taxa
        assert len(ts) == len(plain)
        np.testing.assert_array_equal(ts.tally_quintets(quintets), plain.tally_quintets(quintets))
        assert ts.tally_single_quintet(quintets[0]) == plain.tally_single_quintet(quintets[0])


# --- contraction ----------------------------------------------------------------------


def with_supports(lines, pairs):
    """The trees with a seeded support (percent) on every inner node, or an
    'SH-aLRT/UFBoot' pair whose two values differ."""
    rng = random.Random(11)

    def label(_):
        boot = rng.randint(0, 100)
        return f"){rng.randint(0, 100)}/{boot}" if pairs else f"){boot}"

    return "".join(re.sub(r"\)(?=[:,);])", label, line.strip()) + "\n" for line in lines)


@pytest.mark.parametrize(
    "pairs, options",
    [
        (False, {"min_support": 0.5}),
        (False, {"min_support": 0.9}),
        (True, {"min_support": 0.7}),
        (True, {"min_support": 0.7, "support_index": 0}),
        (False, {"min_length": 0.005}),
        (False, {"min_support": 0.3, "min_length": 0.002}),
    ],
)
def test_contraction_agrees_with_dendropy(tmp_path, pairs, options):
    path = tmp_path / "supported.tre"
    path.write_text(with_supports(MAMMALS.read_text().splitlines(), pairs))
    ts = norvane.TreeSet.read(path, **options)
    assert_matches_dendropy(ts, path, "newick", resolved=0.02, **options)
    # Something was contracted: fewer resolved quintets than without.
    quintets = quintets_of(ts.taxa)
    assert (ts.quintet_shapes(quintets) >= 0).sum() < (norvane.TreeSet.read(path).quintet_shapes(quintets) >= 0).sum()


def test_support_scale_is_found_once_for_the_collection_unless_told(tree_file):
    proportions = tree_file("(((A,B)0.6,C),D,E);\n")
    percents = tree_file("(((A,B)60,C),D,E);\n")
    quintet = [("A", "B", "C", "D", "E")]
    for path in (proportions, percents):
        assert norvane.TreeSet.read(path, min_support=0.5).quintet_shapes(quintet).tolist() == [[0]]
        contracted = norvane.TreeSet.read(path, min_support=0.7).quintet_shapes(quintet)
        assert contracted.tolist() == [[norvane.TreeSet.SHAPE_UNRESOLVED]]
    told = norvane.TreeSet.read(percents, min_support=0.7, support_scale="proportion").quintet_shapes(quintet)
    assert told.tolist() == [[0]]


# Whether each tree keeps the split AB|CDE and the split CD|ABE.
SPLITS = [("A", "B", "C", "E"), ("C", "D", "A", "E")]


def kept_splits(ts):
    return (ts.quartet_shapes(SPLITS) >= 0).T.tolist()


def test_one_scale_for_every_file(tree_file):
    # One tree per file: the label 1 is 1 % in every file, as the collection
    # holds percentages, not 100 % in the files where it is the only value.
    ones = [tree_file("((A,B)1,(C,D)90,E);\n") for _ in range(2)]
    ones.insert(1, tree_file("((A,B)1,(C,D)1,E);\n"))
    ts = norvane.TreeSet.read(ones, min_support=0.5)
    assert kept_splits(ts) == [[False, True], [False, False], [False, True]]


@pytest.mark.parametrize(
    "text, options, kept",
    [
        # The root's label is no edge's: it does not make 0.3 and 0.9 percentages.
        ("((A,B)0.3,(C,D)0.9,E)5;", {"min_support": 0.5}, [[False, True]]),
        # An edge contracted by its length still votes: 1 is 1 % with or without min_length.
        ("((A,B)100:0,(C,D)1:1,E);", {"min_support": 0.5}, [[True, False]]),
        ("((A,B)100:0,(C,D)1:1,E);", {"min_support": 0.5, "min_length": 0}, [[False, False]]),
        # 0 and 1 are of either scale.
        ("((A,B)0,(C,D)1,E);", {"min_support": 0.5}, [[False, True]]),
    ],
)
def test_which_labels_decide_the_scale(tree_file, text, options, kept):
    assert kept_splits(norvane.TreeSet.read(tree_file(text), **options)) == kept


@pytest.mark.parametrize("min_length", [None, 0])
def test_mixed_scales_are_refused(tree_file, min_length):
    first = tree_file("((A,B)1,(C,D)0.95,E);\n")
    second = tree_file("((A,B)0.5,(C,D)1,E);\n((A,B)100:0,(C,D)95/98,E);\n")
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.read([first, second], min_support=0.5, min_length=min_length)
    assert caught.value.args == (
        f"support values of both scales: {first}, line 1, column 14: '0.95' is a proportion, but {second}, "
        "line 2, column 7: '100' is a percentage; give support_scale='proportion' or support_scale='percent'",
    )
    told = norvane.TreeSet.read([first, second], min_support=0.5, support_scale="percent")
    assert kept_splits(told) == [[False, False], [False, False], [True, True]]
    assert len(norvane.TreeSet.read([first, second])) == 3  # without min_support the scale is not needed


# --- refused ---------------------------------------------------------------------------

DUPLICATE = (
    "the leaf label 'A' appears twice in this tree (every leaf needs a label of its own: name gene "
    "copies apart, as A_1 and A_2)"
)

END_EXPECTED = "expected ';' to end the tree, found the end of the file"

MALFORMED = {
    "unbalanced": (b"((A,B),C;\n", "line 1, column 9: expected ',' or ')', found ';'"),
    "extra-close": (b"(A,B));\n", "line 1, column 6: expected ';' to end the tree, found ')'"),
    "no-final-semicolon": (b"(A,B);\n(C,D)\n", "line 3, column 1: " + END_EXPECTED),
    "text-after-last": (b"(A,B);\nhello\n", "line 3, column 1: " + END_EXPECTED),
    "empty-leaf": (b"(A,,B);", "line 1, column 4: expected a leaf label or '(', found ','"),
    "duplicate-leaf": (b"(A,(B,\n A));", "line 2, column 2: " + DUPLICATE),
    "invalid-utf8": ("(Bj\u00f6rk,B);".encode("latin-1"), "line 1, column 4: the bytes there are not valid UTF-8"),
    "utf16": ("(A,B);".encode("utf-16"), "line 1, column 1: the bytes there are not valid UTF-8"),
    "nexus-no-trees": (
        b"#NEXUS\nbegin taxa; dimensions ntax=2; taxlabels A B; end;\n",
        "expected a TREES block in this NEXUS file, found none",
    ),
    "nexus-undefined-key": (
        b"#NEXUS\nbegin trees;\ntranslate 1 A, 2 B;\ntree t = (1,3);\nend;\n",
        "line 4, column 13: the label '3' is not defined by the TRANSLATE table",
    ),
    "unclosed-comment": (b"(A,B)[& oops;\n", "line 1, column 6: the comment opened here has no closing ']'"),
}


@pytest.mark.parametrize("data, message", list(MALFORMED.values()), ids=list(MALFORMED))
def test_malformed_files_are_refused_with_their_place(tree_file, capfd, data, message):
    good = tree_file(b"((A,B),C,(D,E));\n")
    bad = tree_file(data)
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.read([good, bad])
    separator = ", " if message.startswith("line") else ": "
    assert caught.value.args == (f"{bad}{separator}{message}",)
    with pytest.raises(ValueError):  # gzip or not, the same refusal
        norvane.TreeSet.read(tree_file(gzip.compress(data)))
    assert capfd.readouterr() == ("", "")


def test_unreadable_files_are_os_errors(tmp_path):
    missing = tmp_path / "missing.tre"
    with pytest.raises(FileNotFoundError) as caught:
        norvane.TreeSet.read([MAMMALS, missing])
    assert caught.value.errno == errno.ENOENT
    assert str(caught.value) == f"[Errno 2] No such file or directory: '{missing}'"
    with pytest.raises(IsADirectoryError) as caught:
        norvane.TreeSet.read(str(tmp_path))
    assert str(caught.value) == f"[Errno 21] Is a directory: '{tmp_path}'"
    damaged = tmp_path / "damaged.gz"
    damaged.write_bytes(gzip.compress(b"(A,B);\n" * 100)[:-20])
    with pytest.raises(ValueError, match=r"damaged\.gz: the gzip data (ends early|is corrupt)"):
        norvane.TreeSet.read(damaged)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"paths": 3}, TypeError, "paths"),
        ({"paths": [MAMMALS, 3]}, TypeError, "paths"),
        ({"paths": []}, ValueError, "paths"),
        ({"min_support": 1.5}, ValueError, "min_support"),
        ({"min_support": float("nan")}, ValueError, "min_support"),
        ({"min_support": "0.5"}, TypeError, "min_support"),
        ({"min_length": float("inf")}, ValueError, "min_length"),
        ({"min_length": -1}, ValueError, r"^min_length must be a finite number of at least 0, not -1$"),
        ({"min_length": np.float64(-0.5)}, ValueError, "min_length"),
        ({"min_support": np.str_("0.5")}, TypeError, "min_support"),
        ({"min_support": 0.5j}, TypeError, "min_support"),
        ({"support_index": 10**30}, IndexError, r"^support_index 10{30} is outside the range of any label's values$"),
        ({"support_index": -(10**30)}, IndexError, "support_index"),
        ({"support_index": np.float64(1)}, TypeError, "support_index"),
        ({"support_scale": "percentage"}, ValueError, "support_scale"),
        ({"support_index": 1.0}, TypeError, "support_index"),
        ({"colour": 1}, TypeError, "colour"),
    ],
)
def test_bad_arguments(kwargs, error, text):
    kwargs = {"paths": MAMMALS, **kwargs}
    with pytest.raises(error, match=text):
        norvane.TreeSet.read(**kwargs)


# --- where each tree came from --------------------------------------------------------


def test_sources_name_file_number_and_nexus_name(tree_file):
    first = tree_file("(A,B);(B,C);\n")
    nexus = tree_file("#NEXUS\nbegin trees; tree one = (A,C); tree 'two too' = (C,D); end;\n")
    as_given = [str(first), tree_file(""), nexus]
    ts = norvane.TreeSet.read(as_given)
    assert ts.sources == ((str(first), 1, None), (str(first), 2, None), (nexus, 1, "one"), (nexus, 2, "two too"))
    assert ts.sources[2][0] is nexus  # the object given, not a copy
    assert ts.sources is ts.sources


def test_sources_of_the_line_loaders(tree_file):
    path = tree_file("(A,B);\n\n(C,D);\n")
    assert norvane.TreeSet(path).sources == ((path, 1, None), (path, 2, None), (path, 3, None))
    assert norvane.TreeSet.from_text("(A,B);\n(C,D);").sources == ((None, 1, None), (None, 2, None))


def test_path_like_and_bytes_paths(tree_file):
    path = tree_file("((A,B),C,(D,E));\n")

    class Custom:
        def __fspath__(self):
            return str(path)

    for given in (path, str(path), bytes(path), Custom()):
        assert norvane.TreeSet.read(given).taxa == ("A", "B", "C", "D", "E")
    assert len(norvane.TreeSet.read((path, pathlib.Path(str(path))))) == 2


# A rooted tree and the same tree unrooted, whose one inner edge the two root
# edges make: contracted alike.
ROOT_EDGE_CASES = [
    ("((A,B)0.1,(C,D));", "(A,B,(C,D)0.1);", {"min_support": 0.5}, False),
    ("((A,B),(C,D)0.1);", "(A,B,(C,D)0.1);", {"min_support": 0.5}, False),
    ("((A,B)0.9,(C,D));", "(A,B,(C,D)0.9);", {"min_support": 0.5}, True),
    # Two different supports: the lower counts.
    ("((A,B)0.3,(C,D)0.9);", "(A,B,(C,D)0.3);", {"min_support": 0.5}, False),
    ("((A,B)0.9,(C,D)0.3);", "(A,B,(C,D)0.3);", {"min_support": 0.5}, False),
    # Lengths add, a missing one counting 0.
    ("((A,B):0.3,(C,D,E):0.3);", "(A,B,(C,D,E):0.6);", {"min_length": 0.4}, True),
    ("((A,B):0.3,(C,D,E):0.3);", "(A,B,(C,D,E):0.6);", {"min_length": 0.6}, False),
    ("((A,B):0.3,(C,D,E));", "(A,B,(C,D,E):0.3);", {"min_length": 0.4}, False),
    ("((A,B),(C,D,E));", "(A,B,(C,D,E));", {"min_length": 0.4}, True),
    ("((A,B)0.9:0.1,(C,D,E)0.9:0.1);", "(A,B,(C,D,E)0.9:0.2);", {"min_support": 0.5, "min_length": 0.1}, True),
    # Lengths written with an exponent, as tree inference programs write short ones.
    ("((A,B):4e-7,(C,D,E):2E-7);", "(A,B,(C,D,E):6e-7);", {"min_length": 5e-7}, True),
    ("((A,B):4e-7,(C,D,E):2E-7);", "(A,B,(C,D,E):6e-7);", {"min_length": 6e-7}, False),
]


@pytest.mark.parametrize("rooted, unrooted, options, resolved", ROOT_EDGE_CASES)
def test_the_two_edges_at_a_bifurcating_root_are_one_edge(tree_file, rooted, unrooted, options, resolved):
    quartet = [("A", "B", "C", "D")]
    shapes = [
        norvane.TreeSet.read(tree_file(text), **options).quartet_shapes(quartet)[0, 0] for text in (rooted, unrooted)
    ]
    assert [shape >= 0 for shape in shapes] == [resolved, resolved]


def test_options_take_numpy_scalars(tree_file):
    path = tree_file("((A,B)0.4/0.9:0.5,(C,D)0.6/0.3:0.01,E);\n")
    given = {"min_support": 0.5, "support_index": -1, "min_length": 0.1}
    expected = kept_splits(norvane.TreeSet.read(path, **given))
    assert expected == [[True, False]]
    numpy = {"min_support": np.float32(0.5), "support_index": np.int64(-1), "min_length": np.float16(0.1)}
    assert kept_splits(norvane.TreeSet.read(path, **numpy)) == expected
    assert kept_splits(norvane.TreeSet.read(path, min_support=np.float64(0.5), support_index=np.uint8(0))) == [
        [False, True]
    ]


def test_os_errors_are_as_open_gives_them(tmp_path):
    missing = str(tmp_path / "missing.tre")
    for given, opened in ((missing, missing), (tmp_path, str(tmp_path))):
        with pytest.raises(OSError) as ours:
            norvane.TreeSet.read([MAMMALS, given])
        with pytest.raises(OSError) as theirs:
            open(opened).read()
        got, want = ours.value, theirs.value
        assert (type(got), got.errno, got.strerror, got.filename) == (
            type(want),
            want.errno,
            want.strerror,
            want.filename,
        )
        assert str(got) == str(want)
    # A NUL byte names no file: a ValueError, as open() gives.
    for path in ("trees\0.tre", b"trees\0.tre"):
        with pytest.raises(ValueError, match="embedded null byte"):
            open(path)
        with pytest.raises(ValueError) as caught:
            norvane.TreeSet.read([MAMMALS, path])
        assert caught.value.args == ("paths[1]: embedded null byte",)


# A tree with one length to read, "X", and the column where it starts: on a
# leaf's edge, an inner edge, an edge at a bifurcating root and the root.
LENGTH_PLACES = [("(A:X,B,C);", 4), ("((A,B):X,C,D);", 8), ("((A,B):X,(C,D):1);", 8), ("(A,B,C):X;", 9)]


# Only contracting by length converts a length (an inner edge's); elsewhere
# its syntax is checked: either way a malformed one is refused alike.
@pytest.mark.parametrize("options", [{}, {"min_support": 0.5}, {"min_length": 0.1}])
@pytest.mark.parametrize("tree, column", LENGTH_PLACES)
@pytest.mark.parametrize(
    "length",
    ["1.2.3", "1e999", "-1e999", "1e-999", "--1", "-+1", "++1", "1e", "1e+", "1e5.5", ".", "-", "+", ".e1", "1-2"]
    + ["0x1A", "nan", "inf", "-inf", "1_5", "1" * 400 + "e-100x"],
)
def test_branch_lengths_are_checked_whatever_the_options(tree_file, options, tree, column, length):
    path = tree_file(tree.replace("X", length))
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.read(path, **options)
    assert caught.value.args == (f"{path}, line 1, column {column}: expected a branch length, found '{length}'",)


# Where a length stands, and whether contracting by length judges it (only
# an inner edge's; the two at a bifurcating root add up).
JUDGED_PLACES = [("((A:X,B),C,D);", False), ("((A,B):X,C,D);", True), ("((A,B):X,(C,D):0);", True)]
JUDGED_PLACES += [("((A,B),C,D):X;", False)]


@pytest.mark.parametrize("tree, judged", JUDGED_PLACES)
@pytest.mark.parametrize(
    "length, value",
    [("1e-06", 1e-6), ("+.5", 0.5), ("+-0.5", -0.5), ("5.", 5.0), ("-0", 0.0), ("1E+5", 1e5)]
    + [("1e-310", 1e-310), ("1e308", 1e308), ("0e999", 0.0), ("0." + "0" * 298 + "2", 2e-299)],
)
def test_well_formed_branch_lengths_are_read_whatever_the_options(tree_file, tree, judged, length, value):
    path = tree_file(tree.replace("X", length))
    quartet = [("A", "B", "C", "D")]
    for min_length in (None, 0.1, 1e-300):
        kept = min_length is None or not judged or value > min_length
        shape = norvane.TreeSet.read(path, min_length=min_length).quartet_shapes(quartet)[0, 0]
        assert (shape == 0) == kept and shape in (0, norvane.TreeSet.SHAPE_UNRESOLVED)


def test_gzip_followed_by_zero_padding(tree_file):
    trees = b"((A,B),C,(D,E));\n((A,C),B,(D,E));\n"
    padded = gzip.compress(trees) + bytes(4096)
    between = gzip.compress(trees[:17]) + bytes(10) + gzip.compress(trees[17:]) + bytes(1)
    plain = norvane.TreeSet.read(tree_file(trees))
    quintet = [("A", "B", "C", "D", "E")]
    for data in (padded, between):
        assert gzip.decompress(data) == trees  # the padding as Python's gzip reads it
        ts = norvane.TreeSet.read(tree_file(data))
        assert ts.quintet_shapes(quintet).tolist() == plain.quintet_shapes(quintet).tolist()
    # Anything else after a member starts another.
    with pytest.raises(ValueError, match=r"the gzip data (is corrupt|ends early)"):
        norvane.TreeSet.read(tree_file(padded + b"x"))


def test_weights_whose_sums_overflow_are_refused():
    ts = norvane.TreeSet(MAMMALS)
    rows = [ts.taxa[:4], ts.taxa[4:8]]
    huge = np.full(len(ts), 1e306)
    with pytest.raises(ValueError) as caught:
        ts.tally_quartets(rows, weights=huge)
    shape = int(np.argmax(ts.tally_quartets(rows[:1])[0]))
    assert caught.value.args == (
        f"the weighted count of row 0, shape {shape} is larger than a float64 can hold; scale the weights down",
    )
    assert np.isfinite(ts.tally_quartets(rows, weights=huge / 1e4)).all()


@pytest.mark.parametrize(
    "data, message",
    [
        (b"(A,B)\x00;", "line 1, column 6: expected ';' to end the tree, found '\\x00'"),
        (b"(A,B\x1b);", "line 1, column 5: expected ',' or ')', found '\\x1b'"),
        (b"('a\tb',(C,'a\tb'));", "line 1, column 11: the leaf label 'a\\x09b' appears twice in this tree"),
        (b"(A:1\x7f,B);", "line 1, column 4: expected a branch length, found '1\\x7f'"),
    ],
)
def test_control_bytes_in_messages_are_escaped(tree_file, data, message):
    path = tree_file(data)
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.read(path)
    assert caught.value.args[0].startswith(f"{path}, {message}")


NEXUS_PARTS = b"""#NEXUS
begin trees;
  translate 1 A, 2 B, 3 C, 4 D, 5 E;
  tree t1 = ((1,2),(3,4));
  tree t2 = ((1,3),(2,4));
  tree t3 = ((1,4),(2,3),5);
end;
"""


@pytest.mark.parametrize("count", [1, 2, 3, 4, 7])
def test_parts_split_the_collection_in_runs(tmp_path, count):
    """The parts of a collection, one after another, are the collection:
    the same sources, taxa and shapes; each part of about n / count trees."""
    first, second = tmp_path / "a.nex", tmp_path / "b.tre"
    first.write_bytes(NEXUS_PARTS)
    second.write_bytes(b"((A,B),(C,E));\n((D,E),(A,B));\n")
    whole = norvane.TreeSet.read([first, second])
    parts = [norvane.TreeSet.read([first, second], part=(k, count)) for k in range(count)]
    assert [len(p) for p in parts] == [(k + 1) * 5 // count - k * 5 // count for k in range(count)]
    assert sum((p.sources for p in parts), ()) == whole.sources
    assert all(p.taxa == whole.taxa for p in parts)
    quartets = [("A", "B", "C", "D"), ("A", "B", "C", "E")]
    shapes = np.concatenate([p.quartet_shapes(quartets) for p in parts], axis=1)
    np.testing.assert_array_equal(shapes, whole.quartet_shapes(quartets))


@pytest.mark.parametrize(
    "part, kind, message",
    [
        ((2, 2), ValueError, "part must be (index, count) with 0 <= index < count <= 1048576, not (2, 2)"),
        ((0, 0), ValueError, "part must be (index, count) with 0 <= index < count <= 1048576, not (0, 0)"),
        ((0, 2**21), ValueError, "part must be (index, count) with 0 <= index < count <= 1048576, not (0, 2097152)"),
        ((1,), ValueError, "part must be (index, count) with 0 <= index < count <= 1048576, not (1,)"),
        ((0.5, 2), TypeError, "part must be a pair of ints (index, count), not 'float'"),
        ("01", TypeError, "part must be a pair of ints (index, count), not 'str'"),
    ],
)
def test_bad_parts_are_refused(tmp_path, part, kind, message):
    path = tmp_path / "a.tre"
    path.write_bytes(b"((A,B),(C,D));\n")
    with pytest.raises(kind) as caught:
        norvane.TreeSet.read(path, part=part)
    assert caught.value.args == (message,)


def test_support_evidence_names_the_first_label_of_each_scale(tree_file):
    first = tree_file("((A,B)1,(C,D)0.95,E)0.5;\n")
    second = tree_file("((A,B)0.5,(C,D)1,E);\n((A,B)100:0,(C,D)95/98,E);\n")
    # Told a scale, the reader still notes what "auto" would have judged from.
    for scale in ("percent", "proportion"):
        evidence = norvane.TreeSet.read([first, second], min_support=0.5, support_scale=scale).support_evidence
        assert evidence == ((str(first), 1, 14, "0.95"), (str(second), 2, 7, "100"))
    assert norvane.TreeSet.read(second, min_support=0.5, support_scale="percent").support_evidence == (
        (str(second), 1, 7, "0.5"),
        (str(second), 2, 7, "100"),
    )
    # The root's label votes for neither; 0 and 1 are of either scale.
    assert norvane.TreeSet.read(tree_file("((A,B)0,(C,D)1,E)60;\n")).support_evidence == (None, None)
    assert norvane.TreeSet(first).support_evidence is None


# --- support in MrBayes and BEAST annotations -----------------------------------------


def as_annotations(text, style):
    """The percent labels after ')' written as the annotations MrBayes and BEAST
    write, as proportions: before the ':' of the edge, between it and the
    length, or after the length."""

    def annotate(match):
        share = f"{int(match[1]) / 100:.2f}"
        extra = match[2] or ""
        if style == "mrbayes":  # .con.tre: after the node, with further values
            return (
                f")[&prob={float(share):.8e},prob_stddev=1.0e-02,prob_range={{0.1,0.9}},"
                f'prob(percent)="{match[1]}",prob+-sd="{match[1]}+-1"]{extra}'
            )
        if style == "beast":  # TreeAnnotator: height ranges, the posterior among them
            return f")[&height=1.5,height_95%_HPD={{1.2,1.9}},posterior={share}]{extra}"
        if style == "after-colon":
            return f"){extra[:1]}[&rate=1.0,Posterior={share}]{extra[1:]}" if extra else f")[&posterior={share}]"
        return f"){extra}[&length_mean=0.1,prob={share}]"  # after the length

    return re.sub(r"\)(\d+)(:[0-9.e-]+)?", annotate, text)


@pytest.mark.parametrize("style", ["mrbayes", "beast", "after-colon", "after-length"])
@pytest.mark.parametrize("min_support", [0.5, 0.9])
def test_annotations_contract_as_labels_do(tmp_path, style, min_support):
    labelled = tmp_path / "labelled.tre"
    labelled.write_text(with_supports(MAMMALS.read_text().splitlines(), pairs=False))
    annotated = tmp_path / "annotated.tre"
    annotated.write_text(as_annotations(labelled.read_text(), style))
    assert "[&" in annotated.read_text() and ")0" not in annotated.read_text()
    by_labels = norvane.TreeSet.read(labelled, min_support=min_support)
    by_annotations = norvane.TreeSet.read(annotated, min_support=min_support)
    quintets = quintets_of(by_labels.taxa)
    np.testing.assert_array_equal(by_annotations.quintet_shapes(quintets), by_labels.quintet_shapes(quintets))
    # Something was contracted, and without min_support the annotations are skipped.
    whole = norvane.TreeSet.read(annotated).quintet_shapes(quintets)
    assert (whole >= 0).sum() > (by_annotations.quintet_shapes(quintets) >= 0).sum()
    np.testing.assert_array_equal(whole, norvane.TreeSet.read(labelled).quintet_shapes(quintets))


@pytest.mark.parametrize(
    "text, options, kept",
    [
        # A support label wins over an annotation, on either side of it.
        ("((A,B)0.9[&prob=0.1],(C,D)[&prob=0.1]0.9,E);", {"min_support": 0.5}, [[True, True]]),
        ("((A,B)0.1[&prob=0.9],(C,D)[&prob=0.9]0.1,E);", {"min_support": 0.5}, [[False, False]]),
        # A name is no support: the annotation counts.
        ("((A,B)n1[&prob=0.1],(C,D)'n2'[&prob=0.9],E);", {"min_support": 0.5}, [[False, True]]),
        # An annotation is a proportion, whatever the scale of the labels.
        ("((A,B)60,(C,D)[&prob=0.6],E);", {"min_support": 0.7}, [[False, False]]),
        ("((A,B)60,(C,D)[&prob=0.6],E);", {"min_support": 0.5}, [[True, True]]),
        ("((A,B)0.6,(C,D)[&prob=0.6],E);", {"min_support": 0.5, "support_scale": "percent"}, [[False, True]]),
        # Keys without case; other keys, plain comments and the rooting mark count nothing.
        (
            "[&R] ((A,B)[&PROB=0.2],(C,D)[&prob_stddev=0.1][prob=0.1],E)[&prob=0.1];",
            {"min_support": 0.5},
            [[False, True]],
        ),
        # Annotations on leaves and at the root belong to no inner edge.
        ("((A[&prob=0.1],B),(C,D)[&posterior=0.7],E)[&posterior=0.1];", {"min_support": 0.5}, [[True, True]]),
        # At a bifurcating root the two edges are one: of two annotations the lower counts.
        ("((A,B,E)[&prob=0.9],(C,D)[&prob=0.3]);", {"min_support": 0.5}, [[False, False]]),
        ("((A,B,E)[&prob=0.9],(C,D)[&prob=0.6]);", {"min_support": 0.5}, [[False, True]]),
    ],
)
def test_which_support_an_annotated_edge_has(tree_file, text, options, kept):
    assert kept_splits(norvane.TreeSet.read(tree_file(text), **options)) == kept


def test_annotations_of_a_nexus_tree_and_its_header(tree_file):
    path = tree_file(
        "#NEXUS\nbegin trees;\n  translate 1 A, 2 B, 3 C, 4 D, 5 E;\n"
        "  tree STATE_0 [&lnP=-1234.5,posterior=-1200.25] = [&R] ((1:[&rate=1]0.1,2:0.1)[&posterior=0.2]:0.1,"
        "(3,4)[&posterior=0.95]:0.1,5);\nend;\n"
    )
    assert kept_splits(norvane.TreeSet.read(path, min_support=0.5)) == [[False, True]]


@pytest.mark.parametrize(
    "annotation, key, value",
    [
        ("[&prob=abc]", "prob", "abc"),
        ("[&posterior=1.5]", "posterior", "1.5"),
        ("[&prob=-0.1]", "prob", "-0.1"),
        ("[&prob=]", "prob", ""),
        ('[&Posterior="0.3x"]', "Posterior", "0.3x"),
    ],
)
def test_annotations_that_give_no_proportion_are_refused_when_contracting(tree_file, annotation, key, value):
    path = tree_file(f"((A,B){annotation},(C,D),E);\n")
    column = len("((A,B)") + len(annotation) + 1
    with pytest.raises(ValueError) as caught:
        norvane.TreeSet.read(path, min_support=0.5)
    assert caught.value.args == (
        f"{path}, line 1, column {column}: expected a proportion from 0 to 1 for '{key}' in the comment before "
        f"here, found '{value}'",
    )
    # Read without contracting, comments are only skipped.
    assert kept_splits(norvane.TreeSet.read(path)) == [[True, True]]


def unsupported(path):
    return (
        f"{path}: no inner edge has a support value, so min_support contracts none of its edges (support is a "
        "numeric label, or prob= or posterior= in a [&...] comment)"
    )


def test_min_support_on_files_without_support_warns_of_each(tree_file, recwarn):
    bare = tree_file("((A,B),(C,D),E);\n((A,C),(B,D),E);\n")
    labelled = tree_file("((A,B)0.3,(C,D),E);\n((A,C),(B,D),E);\n")
    annotated = tree_file("((A,B),(C,D)[&prob=0.9],E);\n")
    also_bare = tree_file("((A,B),(C,D)'x',E);\n")
    ts = norvane.TreeSet.read([bare, labelled, annotated, also_bare], min_support=0.5)
    assert [(w.category, str(w.message)) for w in recwarn] == [
        (UserWarning, unsupported(bare)),
        (UserWarning, unsupported(also_bare)),
    ]
    # An unlabelled tree of a labelled file is no file without support.
    assert kept_splits(ts) == [[True, True], [True, True], [False, True], [True, True], [True, True], [True, True]]
    # The warning points at the caller's line.
    assert recwarn[0].filename == __file__


@pytest.mark.parametrize(
    "text, options",
    [
        ("((A,B),(C,D),E);\n", {}),  # no min_support
        ("((A,B),(C,D),E);\n", {"min_length": 0.1}),  # lengths only
        ("(A,B,C,D,E);\n(A,B);\n", {"min_support": 0.5}),  # no inner edge to judge
        ("((A,B)0,(C,D),E)0.9;\n", {"min_support": 0.5}),  # a support of 0 is a support
    ],
)
def test_no_warning_where_min_support_has_something_to_judge(tree_file, recwarn, text, options):
    norvane.TreeSet.read(tree_file(text), **options)
    assert [str(w.message) for w in recwarn] == []


def test_the_warning_can_be_made_an_error(tree_file):
    bare = tree_file("((A,B),(C,D),E);\n")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning) as caught:
            norvane.TreeSet.read(bare, min_support=0.5)
    assert str(caught.value) == unsupported(bare)
