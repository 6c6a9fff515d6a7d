"""The `norvane` command through its installed entry points: `norvane quintets`
against single tallies, the shared column names, and the one-line errors with
exit status 2 for the command line and 1 for the data."""

import csv
import io
import itertools
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import norvane
from conftest import MAMMALS

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")
APES_AND_RODENTS = ["Human", "Chimpanzee", "Gorilla", "Orangutan", "Mouse", "Rat", "Cow"]
SHAPE_COLUMNS = [
    "((0,1),2,(3,4))",
    "((0,1),3,(2,4))",
    "((0,1),4,(2,3))",
    "((0,2),1,(3,4))",
    "((0,2),3,(1,4))",
    "((0,2),4,(1,3))",
    "((0,3),1,(2,4))",
    "((0,3),2,(1,4))",
    "((0,3),4,(1,2))",
    "((0,4),1,(2,3))",
    "((0,4),2,(1,3))",
    "((0,4),3,(1,2))",
    "((1,2),0,(3,4))",
    "((1,3),0,(2,4))",
    "((1,4),0,(2,3))",
]
HEADER = ["taxon0", "taxon1", "taxon2", "taxon3", "taxon4"] + SHAPE_COLUMNS


def run_table(*args):
    return subprocess.run([str(SCRIPT), "quintets", *map(str, args)], capture_output=True, text=True, timeout=120)


def table_rows(text):
    """The header and the rows as (five names, 15 counts)."""
    lines = text.splitlines()
    rows = []
    for line in lines[1:]:
        cells = line.split("\t")
        assert len(cells) == 20, line
        rows.append((tuple(cells[:5]), [int(cell) for cell in cells[5:]]))
    return lines[0].split("\t"), rows


@pytest.fixture(scope="module")
def mammals():
    return norvane.TreeSet(MAMMALS)


@pytest.mark.parametrize("entry", [[str(SCRIPT)], [sys.executable, "-m", "norvane"]])
def test_entry_points_list_commands_and_version(entry):
    listed = subprocess.run(entry + ["--help"], capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0, listed.stderr
    assert all(command in listed.stdout for command in ("quintets", "quartets", "dask", "weights"))
    version = subprocess.run(entry + ["--version"], capture_output=True, text=True, timeout=60)
    assert version.stdout.strip() == f"norvane {norvane.__version__}"


@pytest.mark.parametrize("command", ["quintets", "quartets", "dask", "weights"])
def test_help_shows_an_example(command):
    shown = subprocess.run([str(SCRIPT), command, "--help"], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    example = shown.stdout.split("Example:\n", 1)[1]
    assert f"norvane {command} " in example


def test_table_of_named_taxa_matches_single_tallies(mammals, tmp_path):
    result = run_table(MAMMALS, "--taxa", *APES_AND_RODENTS, "--threads", 2)
    assert result.returncode == 0, result.stderr
    header, rows = table_rows(result.stdout)
    assert header == HEADER
    assert [names for names, _ in rows] == list(itertools.combinations(APES_AND_RODENTS, 5))
    for names, counts in rows:
        assert counts == mammals.tally_single_quintet(names), names
    assert any(counts[0] > 0 for _, counts in rows) and any(sum(counts[1:]) > 0 for _, counts in rows)
    # --out writes the same table to a file; off a terminal no progress bar is drawn.
    out = tmp_path / "table.tsv"
    written = run_table(MAMMALS, "--taxa", *APES_AND_RODENTS, "--threads", 1, "--out", out)
    assert (written.returncode, written.stdout, written.stderr) == (0, "", "")
    assert out.read_text() == result.stdout


@pytest.mark.parametrize(
    "taxa, sample",
    [
        (None, 300),  # of all 37 taxa: a sparse draw from 435,897 quintets
        (APES_AND_RODENTS, 15),  # a dense draw from 21
    ],
)
def test_sample_is_reproducible_with_seed(mammals, taxa, sample):
    args = ["--sample", sample] + (["--taxa", *taxa] if taxa else [])
    first, again, other = (run_table(MAMMALS, *args, "--seed", seed) for seed in (7, 7, 8))
    for result in (first, again, other):
        assert result.returncode == 0, result.stderr
    assert first.stdout == again.stdout
    assert first.stdout != other.stdout
    _, rows = table_rows(first.stdout)
    quintets = [names for names, _ in rows]
    assert len(quintets) == sample and len(set(quintets)) == sample
    order = {name: i for i, name in enumerate(taxa or mammals.taxa)}
    positions = [tuple(order[name] for name in quintet) for quintet in quintets]
    assert all(list(p) == sorted(set(p)) for p in positions)  # five distinct taxa, in combinations order
    assert positions == sorted(positions)
    for quintet, counts in rows:
        assert counts == mammals.tally_single_quintet(quintet), quintet


def test_few_taxa_give_every_quintet(tree_file):
    path = tree_file("((A,B),(C,D),(E,F));\n((A,C),B,(D,(E,F)));\n(A,B,C,D,E,F);\n")
    result = run_table(path)
    assert result.returncode == 0, result.stderr
    _, rows = table_rows(result.stdout)
    assert [names for names, _ in rows] == list(itertools.combinations("ABCDEF", 5))
    # On A to E the first tree is ((A,B),E,(C,D)), shape 2, the second ((A,C),B,(D,E)), shape 3,
    # and the third leaves them unresolved.
    assert rows[0] == (("A", "B", "C", "D", "E"), [0, 0, 1, 1] + [0] * 11)


@pytest.mark.parametrize(
    "args, status, message",
    [
        (
            (MAMMALS, "--taxa", "Human", "Chimp", "Gorilla", "Mouse", "Rats"),
            1,
            f"unknown taxon 'Chimp', 'Rats': not a taxon of {MAMMALS}",
        ),
        (
            (MAMMALS, "--taxa", "Human", "Chimpanzee", "Gorilla", "Mouse", "Human"),
            2,
            "taxon 'Human' given more than once",
        ),
        ((MAMMALS, "--taxa", "Human", "Chimpanzee", "Gorilla", "Mouse"), 2, "--taxa needs at least 5 taxa, got 4"),
        (("/nonexistent.tre",), 1, re.compile(r"(could not open )?/nonexistent\.tre: No such file or directory")),
        (
            (MAMMALS, "--out", "/nonexistent/table.tsv"),
            1,
            "cannot write /nonexistent/table.tsv: No such file or directory",
        ),
        ((MAMMALS, "--sample", 0), 2, "argument --sample: must be at least 1, not 0"),
        ((MAMMALS, "--colour"), 2, "unrecognized arguments: --colour"),
        ((), 2, "the following arguments are required: FILE"),
    ],
)
def test_table_errors_are_one_line(args, status, message):
    result = run_table(*args)
    assert result.returncode == status
    prog = "norvane quintets"
    (line,) = result.stderr.splitlines()
    if isinstance(message, re.Pattern):  # the reader's OSError, whose wording is its own
        assert re.fullmatch(f"{prog}: error: {message.pattern}", line), line
    else:
        assert line == f"{prog}: error: {message}"
    assert result.stdout == ""


def test_file_that_does_not_load_is_a_data_error(tree_file):
    path = tree_file(b"((A,B),C,(D,E));\n\n((A,\xc3(B),C,(D,E));\n")
    result = run_table(path)
    assert result.returncode == 1
    with pytest.raises(ValueError) as refused:
        norvane.TreeSet.read(path)
    assert "line 3, column 5" in str(refused.value)
    assert result.stderr.splitlines() == [f"norvane quintets: error: {refused.value}"]


def test_dask_command_names_the_extra_when_dask_is_missing(tmp_path):
    # The command as the console script runs it, in an interpreter where
    # distributed cannot be imported.
    table = tmp_path / "q.tsv"
    table.write_text("Human\tChimpanzee\tGorilla\tMouse\tRat\n")
    code = (
        "import sys; sys.modules['distributed'] = None; from norvane._cli import main; "
        f"sys.exit(main(['dask', {str(MAMMALS)!r}, '--quintets', {str(table)!r}]))"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line.startswith("norvane dask: error: needs dask (") and line.endswith("pip install 'norvane[dask]'")


# norvane quartets: quartet concordance factors as PhyloNetworks' tableCF.
CF_HEADER = ["t1", "t2", "t3", "t4", "CF12_34", "CF13_24", "CF14_23", "ngenes"]
# Over A, B, C, D: AB|CD twice, AC|BD once, a star once, a tree without D, and
# AD|BC once; E is in the last tree only, F and G in none with the others.
HAND_WORKED = "((A,B),(C,D));\n((A,B),C,D);\n((A,C),(B,D));\n(A,B,C,D);\n((A,B),C);\n((A,D),(B,(C,E)));\n(F,G);\n"


def run_cf(*args):
    return subprocess.run([str(SCRIPT), "quartets", *map(str, args)], capture_output=True, text=True, timeout=120)


def read_table_cf(text):
    rows = list(csv.DictReader(io.StringIO(text)))
    assert text.splitlines()[0].split(",") == CF_HEADER
    return {
        (row["t1"], row["t2"], row["t3"], row["t4"]): ([float(row[c]) for c in CF_HEADER[4:7]], int(row["ngenes"]))
        for row in rows
    }


@pytest.mark.parametrize(
    "rule, abcd",
    [
        # MSCquartets: the star counts in ngenes and adds 1/3 to each CF: (2 + 1/3, 1 + 1/3, 1 + 1/3) / 5.
        (["--unresolved", "mscquartets"], ([7 / 15, 4 / 15, 4 / 15], 5)),
        # PhyloNetworks, the default: left out, (2, 1, 1) / 4.
        (["--unresolved", "phylonetworks"], ([0.5, 0.25, 0.25], 4)),
        ([], ([0.5, 0.25, 0.25], 4)),
    ],
)
def test_table_cf_of_a_hand_worked_case(tree_file, rule, abcd):
    result = run_cf(tree_file(HAND_WORKED), "--taxa", *"ABCDE", *rule)
    assert result.returncode == 0, result.stderr
    table = read_table_cf(result.stdout)
    assert list(table) == list(itertools.combinations("ABCDE", 4))
    assert table[tuple("ABCD")][1] == abcd[1]
    assert table[tuple("ABCD")][0] == pytest.approx(abcd[0], abs=1e-15)
    # Only the last tree holds E: (A,D),(B,(C,E)) shows AB|CE, AD|BE, AD|CE and BD|CE.
    assert table[tuple("ABCE")] == ([1.0, 0.0, 0.0], 1)
    for quartet in ("ABDE", "ACDE", "BCDE"):
        assert table[tuple(quartet)] == ([0.0, 1.0, 0.0], 1), quartet
    # A quartet that no tree holds has a row of zeros, as tablequartetCF keeps
    # it; --drop-empty leaves it out.
    result = run_cf(tree_file(HAND_WORKED), "--taxa", "A", "B", "C", "F")
    assert (result.returncode, result.stderr) == (0, "")
    assert read_table_cf(result.stdout) == {tuple("ABCF"): ([0.0, 0.0, 0.0], 0)}
    result = run_cf(tree_file(HAND_WORKED), "--taxa", "A", "B", "C", "F", "--drop-empty")
    assert (result.returncode, result.stderr) == (0, "") and read_table_cf(result.stdout) == {}


def test_table_cf_agrees_with_the_tallies(tree_file):
    # The mammal genes hold every taxon and resolve every quartet; stars over six of
    # the taxa, which lack the others, add genes that are unresolved or missing taxa.
    star = "(Human,Chimpanzee,(Gorilla,Mouse,Rat,Cow));\n"
    path = tree_file(MAMMALS.read_text() + star * 40)
    taxa = ["Human", "Chimpanzee", "Gorilla", "Mouse", "Rat", "Cow", "Chicken", "Opossum"]
    result = run_cf(path, "--taxa", *taxa, "--threads", 2, "--unresolved", "mscquartets")
    assert result.returncode == 0, result.stderr
    table = read_table_cf(result.stdout)
    quartets = list(itertools.combinations(taxa, 4))
    assert list(table) == quartets
    trees = norvane.TreeSet(path)
    counts = trees.tally_quartets(quartets).astype(float)
    # Genes holding all four taxa, from the labels of each line.
    held = [set(re.findall(r"[(,]([^(),:;\[\]]+)", line)) for line in path.read_text().splitlines()]
    with_all_four = np.array([sum(set(q) <= labels for labels in held) for q in quartets])
    cfs = np.array([table[q][0] for q in quartets])
    ngenes = np.array([table[q][1] for q in quartets])
    np.testing.assert_array_equal(ngenes, with_all_four)
    unresolved = ngenes - counts.sum(axis=1)
    assert (ngenes < len(trees)).any() and (unresolved > 0).any() and (unresolved == 0).any()
    np.testing.assert_allclose(cfs * ngenes[:, None], counts + unresolved[:, None] / 3, rtol=1e-12)
    np.testing.assert_allclose(cfs.sum(axis=1), 1.0, rtol=1e-12)
    # PhyloNetworks' rule, the default: the resolving genes alone.
    result = run_cf(path, "--taxa", *taxa)
    assert result.returncode == 0, result.stderr
    table = read_table_cf(result.stdout)
    ngenes = np.array([table[q][1] for q in quartets])
    np.testing.assert_array_equal(ngenes, counts.sum(axis=1))
    np.testing.assert_allclose(np.array([table[q][0] for q in quartets]) * ngenes[:, None], counts, rtol=1e-12)


@pytest.mark.parametrize(
    "args, status, message",
    [
        (
            (MAMMALS, "--taxa", "Human", "Chimp", "Gorilla", "Mouse"),
            1,
            f"unknown taxon 'Chimp': not a taxon of {MAMMALS}",
        ),
        ((MAMMALS, "--taxa", "Human", "Gorilla", "Mouse"), 2, "--taxa needs at least 4 taxa, got 3"),
        # argparse words the choices its own way in each Python version.
        ((MAMMALS, "--unresolved", "half"), 2, "argument --unresolved: invalid choice: 'half'"),
    ],
)
def test_table_cf_errors_are_one_line(args, status, message):
    result = run_cf(*args)
    assert result.returncode == status
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"norvane quartets: error: {message}")
    assert result.stdout == ""
