"""`norvane branches`: the annotated tree reads back with DendroPy, labels
and lengths those of score_branches, and the table holds its columns."""

import csv
import subprocess
import sys

import dendropy
import numpy as np
import pytest

import norvane
from conftest import MAMMALS
from norvane._cli.branches import HEADER
from norvane.stats import score_branches


def run(*args):
    command = [sys.executable, "-m", "norvane", "branches", *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True)


@pytest.fixture(scope="module")
def scored(tmp_path_factory):
    folder = tmp_path_factory.mktemp("branches")
    species = dendropy.Tree.get(path=str(MAMMALS), schema="newick", preserve_underscores=True, tree_offset=0)
    text = species.as_string(schema="newick", suppress_edge_lengths=True, unquoted_underscores=True)
    (folder / "species.tre").write_text(text)
    done = run(folder / "species.tre", MAMMALS, "--out", folder / "scored")
    assert done.returncode == 0, done.stderr
    return folder, text, done.stdout


def test_annotated_tree_reads_back_with_its_labels(scored):
    folder, text, stdout = scored
    table = score_branches(norvane.TreeSet.read(MAMMALS), text)
    tree = dendropy.Tree.get(path=str(folder / "scored.tre"), schema="newick", preserve_underscores=True)
    leaves = frozenset(t.label for t in tree.taxon_namespace)
    by_split = {}
    for b, split in enumerate(table.table["split"]):
        side = frozenset(split.split(","))
        by_split[min(side, leaves - side, key=sorted)] = b
    labelled = 0
    for node in tree.internal_nodes():
        if node.label is None:
            continue
        side = frozenset(leaf.taxon.label for leaf in node.leaf_iter())
        b = by_split[min(side, leaves - side, key=sorted)]
        values = dict(item.split("=") for item in node.label.strip("[]").split(";"))
        assert list(values) == ["q1", "q2", "q3", "f1", "f2", "f3", "pp1", "pp2", "pp3", "QC", "EN"]
        for name, value in values.items():
            assert float(value) == pytest.approx(table.table[name][b], rel=1e-5, abs=1e-300)
        assert node.edge.length == pytest.approx(table.table["length"][b], rel=1e-5)
        labelled += 1
    assert labelled == len(table.table["split"]) == len(leaves) - 3
    assert f"quartet score: {table.quartet_score}" in stdout


def test_table_holds_every_column(scored):
    folder, text, _ = scored
    with open(folder / "scored.tsv") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    assert rows[0] == HEADER
    table = score_branches(norvane.TreeSet.read(MAMMALS), text)
    assert [row[0] for row in rows[1:]] == table.table["split"]
    for column, name in enumerate(HEADER[1:], 1):
        got = np.array([float("nan") if row[column] == "NA" else float(row[column]) for row in rows[1:]])
        np.testing.assert_allclose(got, np.asarray(table.table[name], dtype=float), rtol=1e-5)


def test_polytomy_and_map_and_bad_input(tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text("((a1,a2),(b1,(c1,d1)),e1);\n((a1,b1),(c1,d1),(a2,e1));\n")
    (tmp_path / "map.tsv").write_text("a1\tA\na2\tA\nb1\tB\nc1\tC\nd1\tD\ne1\tE\n")
    (tmp_path / "species.tre").write_text("((A,B,E),(C,D));")
    done = run(tmp_path / "species.tre", genes, "--map", tmp_path / "map.tsv", "--out", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    rows = list(csv.reader(open(tmp_path / "out.tsv"), delimiter="\t"))
    assert len(rows) == 2 and rows[1][1] == "NA" and rows[1][HEADER.index("gN")] == "2"
    dendropy.Tree.get(path=str(tmp_path / "out.tre"), schema="newick")
    (tmp_path / "two.tre").write_text("(A,B,C);(A,B,D);")
    done = run(tmp_path / "two.tre", genes, "--out", tmp_path / "bad")
    assert done.returncode == 1 and "exactly one tree, not 2" in done.stderr
