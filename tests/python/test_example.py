"""The example script that users run first."""

import gzip
import pathlib
import subprocess
import sys

import pytest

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
            "cannot load /nonexistent.tre: [Errno 2] No such file or directory: '/nonexistent.tre'",
        ),
        ((DATA, "Human", "Chimp", "Gorilla", "Mouse", "Rats"), f"tally.py: Chimp, Rats: not a taxon of {DATA}\n"),
        (("{malformed}", "A", "B", "C", "D", "E"), "cannot load {malformed}: {malformed}, line 1, column 15: "),
        ((DATA, "Human"), "usage: tally.py FILE NAME NAME NAME NAME NAME"),
    ],
)
def test_clear_messages_not_tracebacks(args, message, tmp_path):
    malformed = tmp_path / "malformed.tre"
    malformed.write_text("((A,B),(C,D),E;\n")  # a parenthesis left open
    args = [str(arg).format(malformed=malformed) for arg in args]
    message = message.format(malformed=malformed)
    result = run(*args)
    assert result.returncode != 0
    assert message in result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize("form", ["nexus", "gzip"])
def test_same_table_from_nexus_and_gzip(form, tmp_path):
    lines = DATA.read_text().splitlines()
    if form == "nexus":
        path = tmp_path / "genes.nex"
        trees = "".join(f"  TREE gene{k} = {line}\n" for k, line in enumerate(lines, 1))
        path.write_text(f"#NEXUS\nBEGIN TREES;\n{trees}END;\n")
    else:
        path = tmp_path / "genes.tre.gz"
        path.write_bytes(gzip.compress(DATA.read_bytes()))
    names = ("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")
    plain, other = run(DATA, *names), run(path, *names)
    assert other.returncode == 0, other.stderr
    assert other.stdout.splitlines()[0] == f"Loaded 424 trees from {path}"
    assert other.stdout.splitlines()[1:] == plain.stdout.splitlines()[1:]
