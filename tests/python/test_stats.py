"""norvane.stats: tableCF as PhyloNetworks counts it (and MSCquartets' rule
as an option), against PhyloNetworks' documented example and against quartet
shapes read by treeswift on real gene trees, pruned and with polytomies."""

import numpy as np
import pytest
import treeswift
from quartet_oracle import quartet_shapes as oracle_shapes

import norvane
from conftest import MAMMALS
from norvane.stats import RULES, TableCF, concordance, table_cf

# countquartetsintrees' example: tree 1 lacks nothing but leaves ACEO
# unresolved; tree 2 lacks O.
PHYLONETWORKS_EXAMPLE = "(E,(A,B),(C,D),O);\n(((A,B),(C,D)),E);\n"


@pytest.mark.parametrize(
    "quartet, row",
    [
        (("A", "B", "C", "D"), [1.0, 0.0, 0.0, 2]),  # both genes show AB|CD
        (("A", "C", "D", "O"), [0.0, 0.0, 1.0, 1]),  # tree 2 lacks O; tree 1 shows AO|CD
        (("A", "C", "E", "O"), [0.0, 0.0, 0.0, 0]),  # unresolved in tree 1, O missing in tree 2: no data
    ],
)
def test_the_phylonetworks_example(quartet, row):
    trees = norvane.TreeSet.from_text(PHYLONETWORKS_EXAMPLE)
    table = table_cf(trees, [quartet])
    assert isinstance(table, TableCF) and table.ngenes.dtype == np.int64
    assert table.cfs[0].tolist() + table.ngenes.tolist() == row


def test_mscquartets_spreads_the_unresolved_gene():
    trees = norvane.TreeSet.from_text(PHYLONETWORKS_EXAMPLE)
    table = table_cf(trees, [("A", "C", "E", "O"), ("A", "B", "C", "D")], unresolved="mscquartets")
    np.testing.assert_allclose(table.cfs, [[1 / 3, 1 / 3, 1 / 3], [1.0, 0.0, 0.0]])
    assert table.ngenes.tolist() == [1, 2]


@pytest.fixture(scope="module")
def genes(tmp_path_factory):
    """The mammal trees, some without a few leaves and some with edges
    contracted into polytomies (by treeswift), as lines and as a file."""
    rng = np.random.default_rng(11)
    lines = []
    for line in MAMMALS.read_text().splitlines():
        tree = treeswift.read_tree_newick(line)
        leaves = sorted(leaf.label for leaf in tree.traverse_leaves())
        cut = set(rng.choice(leaves, size=rng.integers(0, 4), replace=False).tolist())
        if cut:
            tree = tree.extract_tree_without(cut)
        for node in list(tree.traverse_postorder()):
            if not node.is_leaf() and not node.is_root() and rng.random() < 0.3:
                node.contract()
        lines.append(tree.newick())
    path = tmp_path_factory.mktemp("genes") / "genes.tre"
    path.write_text("\n".join(lines) + "\n")
    return lines, norvane.TreeSet.read(path)


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("weighted", [False, True])
def test_table_cf_against_treeswift(genes, rule, weighted):
    lines, trees = genes
    rng = np.random.default_rng(12)
    quartets = np.array([rng.choice(len(trees.taxa), 4, replace=False) for _ in range(300)])
    shapes = oracle_shapes(lines, trees.taxa, quartets)  # (m, trees): -1 missing, -2 unresolved
    assert (shapes == -1).any() and (shapes == -2).any() and (shapes >= 0).any()
    weights = rng.random(len(trees)) * 3 if weighted else np.ones(len(trees))
    counts = np.stack([((shapes == k) * weights).sum(axis=1) for k in range(3)], axis=1)
    if rule == "phylonetworks":
        ngenes = counts.sum(axis=1)
    else:
        ngenes = ((shapes != -1) * weights).sum(axis=1)
        counts = counts + (((shapes == -2) * weights).sum(axis=1) / 3)[:, None]
    with np.errstate(invalid="ignore"):
        expected = np.where(ngenes[:, None] > 0, counts / ngenes[:, None], 0.0)
    table = table_cf(trees, quartets, unresolved=rule, weights=weights if weighted else None)
    np.testing.assert_allclose(table.cfs, expected, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(table.ngenes, ngenes, rtol=1e-12)
    assert table.ngenes.dtype == (np.float64 if weighted else np.int64)
    # The same from the tallies alone, and with the caller's presence table.
    held = trees.taxon_presence()
    again = table_cf(
        trees,
        [[trees.taxa[i] for i in q] for q in quartets],
        unresolved=rule,
        presence=held,
        weights=weights if weighted else None,
    )
    np.testing.assert_allclose(again.cfs, table.cfs, rtol=1e-12, atol=1e-15)


def test_concordance_refuses_what_it_cannot_count():
    with pytest.raises(ValueError, match="unresolved must be one of"):
        concordance(np.zeros((1, 3), np.uint64), unresolved="split")
    with pytest.raises(ValueError, match="needs with_all_four"):
        concordance(np.zeros((1, 3), np.uint64), unresolved="mscquartets")
    with pytest.raises(ValueError, match="unknown taxon"):
        table_cf(norvane.TreeSet.from_text(PHYLONETWORKS_EXAMPLE), [("A", "B", "C", "Q")], unresolved="mscquartets")
