"""`norvane root`: the rooted tree and the table agree with root_species_tree,
--map takes alleles, and mistakes exit 2, unusable data 1, without a file."""

import csv
import random
import subprocess
import sys

import dendropy
import pytest
from rooting_simulation import gene_text, newick, random_species_tree, root_split, simulate_genes

import norvane
from norvane._cli.root import HEADER
from norvane.stats import root_species_tree

pytest.importorskip("msprime")


def run(*args):
    command = [sys.executable, "-m", "norvane", "root", *map(str, args)]
    return subprocess.run(command, capture_output=True, text=True)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("root")
    species = random_species_tree(8, random.Random(2), 0.1, 1.0)
    (folder / "species.tre").write_text(newick(species, lengths=False) + "\n")
    (folder / "genes.tre").write_bytes(gene_text(simulate_genes(species, 300, seed=5)))
    alleles = simulate_genes(species, 200, seed=6, alleles=2)
    (folder / "alleles.tre").write_bytes(gene_text(alleles))
    (folder / "map.txt").write_text("".join(f"t{i}_{a}\tt{i}\n" for i in range(8) for a in range(2)))
    return folder, species


def _table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def test_writes_the_rooted_tree_and_one_row_per_edge(data):
    folder, species = data
    done = run(folder / "species.tre", folder / "genes.tre", "--bootstrap", "20", "--out", folder / "r")
    assert done.returncode == 0, done.stderr
    rows = _table(folder / "r.tsv")
    assert list(rows[0]) == HEADER and len(rows) == 2 * 8 - 3
    ts = norvane.TreeSet.read(str(folder / "genes.tre"))
    want = root_species_tree(ts, (folder / "species.tre").read_text(), bootstrap=20)
    for row, split, loglik, share in zip(rows, want.table["split"], want.table["loglik"], want.table["bootstrap"]):
        assert row["split"] == split
        assert float(row["loglik"]) == pytest.approx(loglik, rel=1e-9)
        assert float(row["bootstrap"]) == pytest.approx(share)
    best = next(row for row in rows if row["rank"] == "1")
    assert frozenset(best["split"].split(",")) in root_split(species)
    assert f"root: {best['split']}" in done.stdout
    tree = dendropy.Tree.get(
        path=str(folder / "r.tre"), schema="newick", rooting="force-rooted", extract_comment_metadata=True
    )
    sides = {frozenset(leaf.taxon.label for leaf in child.leaf_iter()) for child in tree.seed_node.child_nodes()}
    assert sides == set(root_split(species))
    shares = [
        float(node.annotations.get_value("root_share"))
        for node in tree.postorder_node_iter()
        if node is not tree.seed_node
    ]
    assert len(shares) == 2 * 8 - 2  # the root edge is in two pieces
    assert max(shares) == pytest.approx(float(best["bootstrap"]))


def test_map_of_alleles_roots_the_species(data):
    folder, species = data
    done = run(
        folder / "species.tre",
        folder / "alleles.tre",
        "--map",
        folder / "map.txt",
        "--bootstrap",
        "0",
        "--out",
        folder / "a",
    )
    assert done.returncode == 0, done.stderr
    best = next(row for row in _table(folder / "a.tsv") if row["rank"] == "1")
    assert frozenset(best["split"].split(",")) in root_split(species)
    assert best["bootstrap"] == "NA"


@pytest.mark.parametrize(
    "species, extra, status, message",
    [
        ("((t0,t1),(t2,t3,t4),(t5,(t6,t7)));", [], 1, "not binary"),
        ("((t0,t1),(t2,t3),(t4,(t5,(t6,zz))));", [], 1, "taxon 'zz' is in no gene tree"),
        ("((t0,t1),(t2,t3));", [], 1, "needs at least 5"),
        (None, ["--epsilon", "1.5"], 2, "--epsilon"),
        (None, ["--bootstrap", "-2"], 2, "--bootstrap"),
    ],
)
def test_mistakes_and_unusable_data_leave_no_file(data, tmp_path, species, extra, status, message):
    folder, _ = data
    tree = folder / "species.tre"
    if species is not None:
        tree = tmp_path / "species.tre"
        tree.write_text(species)
    done = run(tree, folder / "genes.tre", *extra, "--out", tmp_path / "out")
    assert done.returncode == status
    assert message in done.stderr and done.stderr.count("\n") == 1
    assert not (tmp_path / "out.tre").exists() and not (tmp_path / "out.tsv").exists()
