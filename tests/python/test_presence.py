"""taxon_presence and the two codes of the shapes calls: which taxa each tree
holds, against treeswift, and missing taxa told from unresolved ones."""

import gzip

import numpy as np
import pytest
import treeswift

import norvane
from conftest import MAMMALS, SIMULATED

NEXUS = b"""#NEXUS
begin trees;
  translate 1 Alpha, 2 'Beta two', 3 Gamma, 4 Delta, 5 Eps;
  tree one = [&U] ((1,2),(3,4));
  tree two = (1,2,3,4,5);
  tree three = (((5,1),2),3);
end;
"""


@pytest.fixture(scope="module")
def pruned(tmp_path_factory):
    """The mammal trees, each without a few random leaves (cut by treeswift)."""
    rng = np.random.default_rng(3)
    lines = []
    for line in MAMMALS.read_text().splitlines():
        tree = treeswift.read_tree_newick(line)
        leaves = sorted(leaf.label for leaf in tree.traverse_leaves())
        cut = set(rng.choice(leaves, size=rng.integers(0, 6), replace=False).tolist())
        lines.append(tree.extract_tree_without(cut).newick() if cut else line)
    path = tmp_path_factory.mktemp("pruned") / "pruned.tre"
    path.write_text("\n".join(lines) + "\n")
    return path


def leaf_labels(lines, taxa):
    """Boolean (trees, taxa) from treeswift's leaves of each line."""
    index = {name: k for k, name in enumerate(taxa)}
    held = np.zeros((len(lines), len(taxa)), dtype=bool)
    for t, line in enumerate(lines):
        held[t, [index[leaf.label] for leaf in treeswift.read_tree_newick(line).traverse_leaves()]] = True
    return held


@pytest.mark.parametrize("name", ["pruned", "simulated"])
def test_presence_matches_treeswift(name, pruned):
    path = pruned if name == "pruned" else SIMULATED
    lines = path.read_text().splitlines()
    for ts in (norvane.TreeSet(path), norvane.TreeSet.read(path)):
        held = ts.taxon_presence()
        assert held.dtype == np.bool_ and held.shape == (len(ts), len(ts.taxa))
        np.testing.assert_array_equal(held, leaf_labels(lines, ts.taxa))


def test_presence_of_nexus_names_the_translated_taxa(tmp_path):
    path = tmp_path / "genes.nex.gz"
    path.write_bytes(gzip.compress(NEXUS))
    ts = norvane.TreeSet.read(path)
    assert ts.taxa == ("Alpha", "Beta two", "Gamma", "Delta", "Eps")
    assert ts.taxon_presence().astype(int).tolist() == [[1, 1, 1, 1, 0], [1, 1, 1, 1, 1], [1, 1, 1, 0, 1]]
    shapes = ts.quartet_shapes([("Alpha", "Beta two", "Gamma", "Delta"), ("Alpha", "Beta two", "Gamma", "Eps")])
    missing, unresolved = norvane.TreeSet.SHAPE_MISSING, norvane.TreeSet.SHAPE_UNRESOLVED
    assert shapes.tolist() == [[0, unresolved, missing], [missing, unresolved, 2]]


def test_no_trees_and_no_taxa():
    assert norvane.TreeSet.from_text(b"").taxon_presence().shape == (0, 0)
    assert norvane.TreeSet.from_text(b"\n\n").taxon_presence().shape == (2, 0)
    with pytest.raises(TypeError):
        norvane.TreeSet.from_text(b"(A,B);\n").taxon_presence(True)


def test_codes_are_distinct_negative_constants():
    assert (norvane.TreeSet.SHAPE_MISSING, norvane.TreeSet.SHAPE_UNRESOLVED) == (-1, -2)


@pytest.mark.parametrize("method, width", [("quintet_shapes", 5), ("quartet_shapes", 4)])
def test_missing_exactly_where_a_taxon_is_absent(method, width, pruned):
    """On real trees: SHAPE_MISSING where presence lacks a row's taxon, and
    every other uncounted entry SHAPE_UNRESOLVED."""
    ts = norvane.TreeSet(pruned)
    rows = np.random.default_rng(7).choice(len(ts.taxa), size=(200, width))
    shapes = getattr(ts, method)(rows)
    held = ts.taxon_presence()[:, rows].all(axis=2).T  # (rows, trees)
    assert (~held).any() and (shapes == norvane.TreeSet.SHAPE_UNRESOLVED).any()
    np.testing.assert_array_equal(shapes == norvane.TreeSet.SHAPE_MISSING, ~held)
    assert set(np.unique(shapes[held]).tolist()) <= {norvane.TreeSet.SHAPE_UNRESOLVED, *range(15)}
