"""The example scripts: the one users run first, and the table of many quintets."""
import itertools
import pathlib
import subprocess
import sys

import pytest

import norvane

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "examples" / "tally.py"
DATA = REPO / "examples" / "data" / "mammals-37taxa-424genes.tre"


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=60)


def test_demo_table():
    result = run(DATA, "Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"Loaded 424 trees from {DATA}"
    rows = lines[2:17]
    assert len(rows) == 15
    counts = [int(row.split()[2]) for row in rows]
    assert counts == sorted(counts, reverse=True)
    assert sum(counts) == 424
    assert rows[0].split()[:2] == ["0", "((Human,Chimpanzee),Gorilla,(Mouse,Rat))"]
    assert sorted(int(row.split()[0]) for row in rows) == list(range(15))


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ("/nonexistent.tre", "A", "B", "C", "D", "E"),
            'cannot load /nonexistent.tre: Failed to load tree collection: "Could not read file"',
        ),
        ((DATA, "Human", "Chimp", "Gorilla", "Mouse", "Rats"), "Taxon not found: Chimp, Rats is not a taxon of"),
        ((DATA, "Human"), "usage: tally.py FILE NAME NAME NAME NAME NAME"),
    ],
)
def test_clear_messages_not_tracebacks(args, message):
    result = run(*args)
    assert result.returncode != 0
    assert message in result.stderr
    assert "Traceback" not in result.stderr


# examples/quintet_table.py: many quintets into a tab-separated table.
TABLE_SCRIPT = REPO / "examples" / "quintet_table.py"
APES_AND_RODENTS = ["Human", "Chimpanzee", "Gorilla", "Orangutan", "Mouse", "Rat", "Cow"]
SHAPE_COLUMNS = [
    "((1,2),3,(4,5))", "((1,2),4,(3,5))", "((1,2),5,(3,4))", "((1,3),2,(4,5))", "((1,3),4,(2,5))",
    "((1,3),5,(2,4))", "((1,4),2,(3,5))", "((1,4),3,(2,5))", "((1,4),5,(2,3))", "((1,5),2,(3,4))",
    "((1,5),3,(2,4))", "((1,5),4,(2,3))", "((2,3),1,(4,5))", "((2,4),1,(3,5))", "((2,5),1,(3,4))",
]


def run_table(*args):
    return subprocess.run(
        [sys.executable, str(TABLE_SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=120
    )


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
    return norvane.TreeSet(DATA)


def test_table_of_named_taxa_matches_single_tallies(mammals, tmp_path):
    result = run_table(DATA, "--taxa", *APES_AND_RODENTS, "--threads", 2)
    assert result.returncode == 0, result.stderr
    header, rows = table_rows(result.stdout)
    assert header == ["taxon1", "taxon2", "taxon3", "taxon4", "taxon5"] + SHAPE_COLUMNS
    assert [names for names, _ in rows] == list(itertools.combinations(APES_AND_RODENTS, 5))
    for names, counts in rows:
        assert counts == mammals.tally_single_quintet(names), names
    assert any(counts[0] > 0 for _, counts in rows) and any(sum(counts[1:]) > 0 for _, counts in rows)
    # --out writes the same table to a file, and nothing but the progress bar to the terminal.
    out = tmp_path / "table.tsv"
    written = run_table(DATA, "--taxa", *APES_AND_RODENTS, "--threads", 1, "--out", out)
    assert written.returncode == 0, written.stderr
    assert written.stdout == ""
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
    first, again, other = (run_table(DATA, *args, "--seed", seed) for seed in (7, 7, 8))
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
    "args, message",
    [
        (
            (DATA, "--taxa", "Human", "Chimp", "Gorilla", "Mouse", "Rats"),
            "unknown taxon 'Chimp', 'Rats': not a taxon of",
        ),
        ((DATA, "--taxa", "Human", "Chimpanzee", "Gorilla", "Mouse", "Human"), "taxon 'Human' given more than once"),
        ((DATA, "--taxa", "Human", "Chimpanzee", "Gorilla", "Mouse"), "--taxa needs at least 5 taxa, got 4"),
        (("/nonexistent.tre",), "cannot read /nonexistent.tre: No such file or directory"),
        ((DATA, "--out", "/nonexistent/table.tsv"), "cannot write /nonexistent/table.tsv: No such file or directory"),
        ((DATA, "--sample", 0), "argument --sample: must be at least 1, not 0"),
    ],
)
def test_table_errors_are_usage_errors(args, message):
    result = run_table(*args)
    assert result.returncode == 2
    assert f"quintet_table.py: error: {message}" in result.stderr
    assert "Traceback" not in result.stderr
    assert result.stdout == ""
