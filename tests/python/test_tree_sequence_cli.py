"""`norvane weights --tree-sequence`: twisst's weights file of every tree of a
tree sequence, the windows file beside it, and the one-line errors."""

import gzip
import pathlib
import subprocess
import sys

import msprime
import numpy as np
import pytest

import norvane.tskit as nt

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")


def run(*args):
    return subprocess.run([str(SCRIPT), "weights", *map(str, args)], capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def sequence(tmp_path_factory):
    ts = msprime.sim_ancestry(
        samples={f"pop_{p}": 3 for p in range(5)},
        demography=msprime.Demography.island_model([1000] * 5, 1e-3),
        sequence_length=2e5,
        recombination_rate=1e-8,
        random_seed=61,
        ploidy=1,
    )
    path = tmp_path_factory.mktemp("sequence") / "island.trees"
    ts.dump(path)
    return ts, path


def read_table(text):
    lines = text.splitlines()
    topologies = [line for line in lines if line.startswith("#topo")]
    table = [line.split("\t") for line in lines if not line.startswith("#")]
    return topologies, table[0], table[1:]


@pytest.mark.parametrize("naming", ["ids", "newick"])
def test_weights_and_windows_files(sequence, tmp_path, naming):
    ts, path = sequence
    groups = {f"P{p}": ts.samples(population=p).tolist() for p in range(5)}
    prefix = "n" if naming == "newick" else ""
    table = tmp_path / "groups.tsv"
    table.write_text("".join(f"{prefix}{m}\t{name}\n" for name, members in groups.items() for m in members))
    out = tmp_path / "weights.tsv.gz"
    result = run("--tree-sequence", path, "--groups-file", table, "--unresolved", "--window-size", 25_000, "-o", out)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "")
    expected = nt.topology_weights(ts, groups)

    topologies, header, rows = read_table(gzip.decompress(out.read_bytes()).decode())
    assert topologies == [f"#topo{k} {newick}" for k, newick in enumerate(expected.topologies, 1)]
    assert header == [f"topo{k}" for k in range(1, 16)] + ["unresolved"]
    cells = np.array(rows, dtype=np.uint64)
    assert len(cells) == ts.num_trees
    np.testing.assert_array_equal(cells[:, :-1], expected.counts)
    np.testing.assert_array_equal(cells[:, -1], expected.unresolved)

    windows = tmp_path / "weights.windows.tsv.gz"
    topologies, header, rows = read_table(gzip.decompress(windows.read_bytes()).decode())
    assert header == ["start", "end", "mid", "trees"] + [f"topo{k}" for k in range(1, 16)] + ["unresolved"]
    values = np.array(rows, dtype=float)
    assert len(values) == 8
    np.testing.assert_array_equal(values[:, 0], np.arange(0, 2e5, 25_000))
    np.testing.assert_array_equal(values[:, 2], values[:, 0] + 12_500)
    spans = nt.windows(expected, size=25_000)
    np.testing.assert_array_equal(values[:, 3], spans.trees)
    np.testing.assert_array_equal(values[:, 4:-1], spans.weights)
    # Each window's weights and its unresolved share cover every choice.
    np.testing.assert_allclose(values[:, 4:].sum(axis=1), 1.0, rtol=1e-12)


def test_windows_by_trees_to_a_named_file(sequence, tmp_path):
    ts, path = sequence
    table = tmp_path / "groups.tsv"
    table.write_text("".join(f"{m}\tG{m % 4}\n" for m in ts.samples()[:12]))
    windows = tmp_path / "w.tsv"
    result = run("--tree-sequence", path, "--groups-file", table, "--windows", windows, "--window-trees", 2)
    assert result.returncode == 0, result.stderr
    _, header, rows = read_table(result.stdout)
    assert header == ["topo1", "topo2", "topo3"] and len(rows) == ts.num_trees
    _, _, spans = read_table(windows.read_text())
    assert [int(row[3]) for row in spans] == [min(2, ts.num_trees - k) for k in range(0, ts.num_trees, 2)]


@pytest.mark.parametrize(
    ("lines", "extra", "message"),
    [
        (
            "x1\tA\n1\tB\n2\tC\n3\tD\n",
            [],
            "sample 'x1': name a sample by its node id (0) or as tskit's Newick does (n0)",
        ),
        ("0\tA\nn0\tB\n2\tC\n3\tD\n", [], "sample 0 is in groups 'A' and 'B'"),
        ("0\tA\n1\tB\n2\tC\n999\tD\n", [], "group 'D': node 999 is not a sample of the tree sequence"),
        ("0\tA\n1\tB\n2\tC\n3\tD\n", ["extra.nwk"], "give tree files or --tree-sequence FILE.trees, one of the two"),
    ],
)
def test_errors_are_one_line(sequence, tmp_path, lines, extra, message):
    _, path = sequence
    table = tmp_path / "groups.tsv"
    table.write_text(lines)
    result = run(*extra, "--tree-sequence", path, "--groups-file", table)
    assert result.returncode != 0 and result.stdout == ""
    assert message in result.stderr and len(result.stderr.splitlines()) <= 2


def test_unreadable_tree_sequence(tmp_path):
    table = tmp_path / "groups.tsv"
    table.write_text("0\tA\n1\tB\n2\tC\n3\tD\n")
    bad = tmp_path / "not.trees"
    bad.write_text("not a tree sequence\n")
    result = run("--tree-sequence", bad, "--groups-file", table)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(f"norvane weights: error: cannot read {bad} as a tree sequence")
