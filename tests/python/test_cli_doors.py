"""`norvane quintets` and `norvane quartets` read every file as TreeSet.read
does (NEXUS, multi-line, gzip, several files; the reader's errors for the
rest) with its options, and their output never lies: --out is replaced only
by a whole table, a write error is one line, a closed pipe ends quietly."""

import csv
import io
import itertools
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import door_inputs
import numpy as np
import pytest
from test_interrupt import Child

import norvane
from conftest import MAMMALS, SIMULATED
from norvane.stats import table_cf

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")
TAXA = list("ABCDEF")


def run(*args):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    return door_inputs.write_cases(tmp_path_factory.mktemp("doors"))


def quintet_table(text):
    lines = text.splitlines()
    rows = [line.split("\t") for line in lines[1:]]
    return [tuple(r[:5]) for r in rows], np.array([r[5:] for r in rows], dtype=np.uint64).reshape(-1, 15)


def quartet_table(text):
    rows = list(csv.reader(io.StringIO(text)))[1:]
    return (
        [tuple(r[:4]) for r in rows],
        np.array([r[4:7] for r in rows], dtype=float).reshape(-1, 3),
        np.array([r[7] for r in rows], dtype=np.int64),
    )


def assert_table_of(command, stdout, trees):
    """The command's table equals one computed from `trees` directly."""
    if command == "quintets":
        names, counts = quintet_table(stdout)
        assert names == list(itertools.combinations(TAXA, 5))
        np.testing.assert_array_equal(counts, trees.tally_quintets(names))
    else:
        names, cfs, ngenes = quartet_table(stdout)
        assert names == list(itertools.combinations(TAXA, 4))
        expected = table_cf(trees, names)
        np.testing.assert_array_equal(ngenes, expected.ngenes)
        np.testing.assert_array_equal(cfs, expected.cfs)  # written with repr: exactly


@pytest.mark.parametrize("case", list(door_inputs.CASES))
@pytest.mark.parametrize("command", ["quintets", "quartets"])
def test_each_input_reads_as_the_reader_reads_it(cases, case, command):
    paths = cases[case]
    result = run(command, *paths, "--taxa", *TAXA)
    kind, value = door_inputs.expected(paths)
    if kind == "trees":
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        assert_table_of(command, result.stdout, value)
        return
    message = value if kind == "error" else f"no trees in {', '.join(map(str, paths))}"
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [f"norvane {command}: error: {message}"]


@pytest.mark.parametrize(
    "options",
    [
        {"min_support": 0.5},
        {"min_support": 0.85, "support_scale": "proportion"},
        {"min_support": 0.5, "support_index": 0},
        {"min_length": 0.0},
    ],
)
@pytest.mark.parametrize("command", ["quintets", "quartets"])
def test_read_options_mean_what_they_mean_to_the_reader(cases, command, options, tmp_path):
    paths = cases["several-files"] + cases["multi-line"]
    flags = [part for key, value in options.items() for part in (f"--{key.replace('_', '-')}", value)]
    result = run(command, *paths, "--taxa", *TAXA, *flags)
    assert result.returncode == 0, result.stderr
    trees = norvane.TreeSet.read(paths, **options)
    assert_table_of(command, result.stdout, trees)
    plain = run(command, *paths, "--taxa", *TAXA)
    if "min_support" in options:  # the supports of the multi-line file contract something
        assert plain.stdout != result.stdout


@pytest.mark.parametrize(
    "flags, message",
    [
        (["--min-support", "1.5"], "argument --min-support: must be a proportion from 0 to 1, not 1.5"),
        (["--min-length", "nan"], "argument --min-length: must be a finite number, not nan"),
        (["--support-scale", "permille"], "argument --support-scale: invalid choice: 'permille'"),
    ],
)
def test_bad_read_options_are_command_line_errors(flags, message):
    result = run("quartets", MAMMALS, *flags)
    assert result.returncode == 2 and result.stdout == ""
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"norvane quartets: error: {message}")


@pytest.mark.parametrize("command", ["quintets", "quartets"])
def test_a_failed_run_leaves_the_earlier_file_whole(cases, command, tmp_path):
    out = tmp_path / "table.txt"
    out.write_text("an earlier table\n")
    os.chmod(out, 0o640)
    for paths in (cases["malformed"], cases["empty-file"], [MAMMALS, tmp_path / "missing.tre"]):
        result = run(command, *paths, "--out", out)
        assert result.returncode == 1 and len(result.stderr.splitlines()) == 1
        assert out.read_text() == "an earlier table\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["table.txt"]
    # A run that succeeds replaces it, keeping its permissions, and leaves nothing beside it.
    result = run(command, MAMMALS, "--taxa", *["Human", "Chimpanzee", "Gorilla", "Mouse", "Rat"], "--out", out)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert out.read_text().startswith("taxon0" if command == "quintets" else "t1,")
    assert oct(out.stat().st_mode & 0o777) == oct(0o640)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["table.txt"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("to_file", [False, True])
def test_a_full_disk_is_a_one_line_error(to_file):
    args = ["quartets", MAMMALS, "--sample", 2000]
    if to_file:
        result = run(*args, "--out", "/dev/full")
        where = "/dev/full"
    else:
        with open("/dev/full", "w") as full:
            result = subprocess.run(
                [str(SCRIPT), *map(str, args)], stdout=full, stderr=subprocess.PIPE, text=True, timeout=120
            )
        where = "standard output"
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"norvane quartets: error: cannot write {where}: No space left on device"]


def test_a_closed_pipe_ends_quietly():
    reader = subprocess.Popen(
        [str(SCRIPT), "quartets", str(SIMULATED), "--sample", "200000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    assert reader.stdout.readline().startswith(b"t1,t2,t3,t4,")
    reader.stdout.close()  # as `| head -1` does
    errors = reader.stderr.read()
    assert reader.wait(timeout=300) == 141  # 128 + SIGPIPE, as the shell's own tools end
    assert errors == b""


# The child runs the command and says "ready" once the first rows are
# written, long before the last; the parent then sends Ctrl-C.
CHILD = textwrap.dedent(
    """
    import sys
    import norvane._cli.quartets as quartets
    from norvane._cli import main

    real = quartets.table_cf
    calls = []

    def announcing(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            print("ready", flush=True)
        return real(*args, **kwargs)

    quartets.table_cf = announcing
    status = main(["quartets", sys.argv[1], "--sample", "3000000", "--threads", "1", "--out", sys.argv[2]])
    print("status", status, flush=True)
    """
)


def test_ctrl_c_leaves_the_earlier_file_whole(tmp_path):
    out = tmp_path / "tableCF.csv"
    out.write_text("t1,t2,t3,t4,CF12_34,CF13_24,CF14_23,ngenes\nA,B,C,D,1.0,0.0,0.0,9\n")
    before = out.read_bytes()
    child = Child(CHILD, SIMULATED, out)
    try:
        assert child.readline() == "ready\n"
        child.send_signal(signal.SIGINT)
        rest, errors, status = child.finish(timeout=300)
        assert status == 0, errors
    finally:
        if child.running():
            child.kill()
    assert rest == "status 130\n", errors
    assert errors.splitlines()[-1] == "norvane quartets: interrupted"
    assert out.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["tableCF.csv"]


def test_table_cf_file_of_the_phylonetworks_example(tmp_path):
    """PhyloNetworks' countquartetsintrees example through the command line:
    the rows its documentation gives, in the columns readTableCF reads."""
    path = tmp_path / "genes.tre"
    path.write_text("(E,(A,B),(C,D),O);\n(((A,B),(C,D)),E);\n")
    result = run("quartets", path, "--taxa", "A", "B", "C", "D", "E", "O")
    assert (result.returncode, result.stderr) == (0, "")
    rows = list(csv.reader(io.StringIO(result.stdout)))
    assert rows[0] == ["t1", "t2", "t3", "t4", "CF12_34", "CF13_24", "CF14_23", "ngenes"]
    assert all(len(row) == 8 for row in rows)
    table = {tuple(row[:4]): [float(cell) for cell in row[4:7]] + [int(row[7])] for row in rows[1:]}
    assert len(table) == 15
    assert table[("A", "B", "C", "D")] == [1, 0, 0, 2]
    assert table[("A", "C", "D", "O")] == [0, 0, 1, 1]
    assert table[("A", "C", "E", "O")] == [0, 0, 0, 0]
    # Every row with genes has CFs summing to 1; those without are all zeros.
    for cfs_and_genes in table.values():
        assert sum(cfs_and_genes[:3]) == pytest.approx(1.0 if cfs_and_genes[3] else 0.0)
