"""root_species_tree: each candidate root's likelihood against a direct sum
over quintets, the root of simulated data sets found, groups of alleles,
samples of quintets, the bootstrap and the refusals."""

import itertools
import math
import random
import warnings

import numpy as np
import pytest
from rooting_simulation import gene_text, newick, perturb, random_species_tree, root_split, simulate_genes

import norvane
from norvane.stats import quintet_probabilities, root_species_tree, score_branches

dendropy = pytest.importorskip("dendropy")
pytest.importorskip("msprime")


SHAPES = norvane.TreeSet.QUINTET_SHAPES


def _drop_leaf(gene, name):
    """The nested gene tree without leaf `name` (a node left with one child is spliced out)."""
    if isinstance(gene, str):
        return None if gene == name else gene
    kept = [c for c in (_drop_leaf(child, name) for child in gene) if c is not None]
    return kept[0] if len(kept) == 1 else kept


@pytest.fixture(scope="module")
def seven():
    """A 7-taxon species tree with lengths and 300 gene trees, a third of them lacking a taxon."""
    rng = random.Random(5)
    species = random_species_tree(7, rng, 0.1, 1.2)
    genes = simulate_genes(species, 300, seed=9)
    names = [f"t{i}" for i in range(7)]
    genes = [_drop_leaf(g, rng.choice(names)) if k % 3 == 0 else g for k, g in enumerate(genes)]
    return newick(species), norvane.TreeSet.from_text(gene_text(genes))


def _nni_spread(p, epsilon):
    splits = []
    for label in SHAPES:
        digits = [int(c) for c in label if c.isdigit()]
        splits.append({frozenset(digits[0:2]), frozenset(digits[3:5])})
    moved = np.array([sum(p[b] for b in range(15) if b != a and splits[a] & splits[b]) for a in range(15)])
    return (1 - epsilon) * p + epsilon / 4 * moved


def _direct_loglik(species_newick, ts, split, pendant, position, epsilon):
    """Root the tree with DendroPy on the edge of `split` at `position`, and
    sum counts * log p over every quintet of the restricted rooted trees."""
    tree = dendropy.Tree.get(data=species_newick, schema="newick", rooting="force-unrooted")
    tree.collapse_basal_bifurcation()
    side = set(split.split(","))
    for node in tree.leaf_node_iter():
        if node.edge.length is None:
            node.edge.length = 0.0
    every = set(tree.taxon_namespace.labels())
    edge = next(
        e
        for e in tree.postorder_edge_iter()
        if e.tail_node is not None and {leaf.taxon.label for leaf in e.head_node.leaf_iter()} in (side, every - side)
    )
    head_side = {leaf.taxon.label for leaf in edge.head_node.leaf_iter()}
    # The root is `position` from the end away from the split side (on a
    # pendant edge, above the other taxa); DendroPy's length1 is the tail's.
    to_split_end = 0.0 if pendant else edge.length - position
    head, tail = (to_split_end, position) if head_side == side else (position, to_split_end)
    if pendant:
        head, tail = (0.0, position) if head_side == side else (position, 0.0)
    tree.reroot_at_edge(edge, length1=tail, length2=head, suppress_unifurcations=True)
    total = 0.0
    for quintet in itertools.combinations(sorted(tree.taxon_namespace.labels()), 5):
        counts = np.array(ts.tally_single_quintet(quintet), dtype=np.float64)
        if counts.sum() == 0:
            continue
        small = tree.extract_tree_with_taxa_labels(labels=set(quintet))
        text = small.as_string(schema="newick", suppress_rooting=True).strip()
        p = _nni_spread(quintet_probabilities(text, order=quintet), epsilon)
        total += float((counts * np.log(p)).sum())
    return total


@pytest.mark.parametrize("lengths, epsilon", [("tree", 0.0), ("tree", 0.1), ("quartets", 0.0), ("quartets", 0.1)])
def test_every_candidate_root_matches_a_direct_sum_over_quintets(seven, lengths, epsilon):
    species_newick, ts = seven
    result = root_species_tree(ts, species_newick, lengths=lengths, epsilon=epsilon, bootstrap=0)
    table = result.table
    assert len(table["split"]) == 2 * 7 - 3
    assert int(table["pendant"].sum()) == 7
    if lengths == "quartets":
        # The lengths are ASTRAL's: write them into the tree the oracle roots.
        tree = dendropy.Tree.get(data=species_newick, schema="newick", rooting="force-unrooted")
        tree.collapse_basal_bifurcation()
        by_side = {}
        for split, length in zip(table["split"], table["length"]):
            by_side[frozenset(split.split(","))] = length
        every = frozenset(tree.taxon_namespace.labels())
        for e in tree.postorder_edge_iter():
            if e.tail_node is not None and not e.head_node.is_leaf():
                below = frozenset(leaf.taxon.label for leaf in e.head_node.leaf_iter())
                e.length = by_side.get(below, by_side.get(every - below))
        species_newick = tree.as_string(schema="newick", suppress_rooting=True).strip()
    for k in range(len(table["split"])):
        want = _direct_loglik(
            species_newick, ts, table["split"][k], bool(table["pendant"][k]), float(table["position"][k]), epsilon
        )
        assert math.isclose(table["loglik"][k], want, rel_tol=1e-10), table["split"][k]
    ranks = sorted(table["rank"].tolist())
    assert ranks == list(range(1, len(ranks) + 1))
    assert table["loglik"][result.best] == max(table["loglik"])


def _data_set(seed, genes=500, alleles=1):
    rng = random.Random(seed)
    species = random_species_tree(8, rng, 0.1, 1.0)
    return species, simulate_genes(species, genes, seed=seed + 100, alleles=alleles)


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 4])
def test_finds_the_root_of_simulated_data_sets(seed):
    species, genes = _data_set(seed)
    ts = norvane.TreeSet.from_text(gene_text(genes))
    result = root_species_tree(ts, newick(species, lengths=False), bootstrap=20, seed=seed)
    truth = root_split(species)
    assert frozenset(result.split.split(",")) in truth
    assert result.table["bootstrap"][result.best] >= 0.5
    assert math.isclose(float(np.nansum(result.table["bootstrap"])), 1.0)
    # The rooted tree puts the root between the two true sides.
    rooted = dendropy.Tree.get(data=result.newick, schema="newick", rooting="force-rooted")
    sides = [frozenset(leaf.taxon.label for leaf in child.leaf_iter()) for child in rooted.seed_node.child_nodes()]
    assert set(sides) == set(truth)


def test_groups_of_two_alleles_per_species_find_the_same_root():
    species, genes = _data_set(2, genes=300, alleles=2)
    ts = norvane.TreeSet.from_text(gene_text(genes))
    groups = {taxon: taxon.rsplit("_", 1)[0] for taxon in ts.taxa}
    result = root_species_tree(ts, newick(species, lengths=False), groups=groups, bootstrap=0)
    assert frozenset(result.split.split(",")) in root_split(species)
    # A map of one allele per species leaves the others out, named in a warning.
    mapping = {taxon: taxon[:-2] for taxon in ts.taxa if taxon.endswith("_0")}
    with pytest.warns(UserWarning, match="left out: .*_1"):
        one = root_species_tree(ts, newick(species, lengths=False), groups=mapping, bootstrap=0)
    assert frozenset(one.split.split(",")) in root_split(species)
    assert one.quintets == result.quintets == math.comb(8, 5)


def test_a_sample_of_quintets_covers_the_edges_and_repeats_with_its_seed():
    species, genes = _data_set(1)
    ts = norvane.TreeSet.from_text(gene_text(genes))
    text = newick(species, lengths=False)
    budget = 30 * len(ts)
    a = root_species_tree(ts, text, budget=budget, seed=3, bootstrap=10)
    b = root_species_tree(ts, text, budget=budget, seed=3, bootstrap=10)
    full = root_species_tree(ts, text, bootstrap=0)
    assert a.sampled and not full.sampled
    assert a.quintets == 30 and full.quintets == math.comb(8, 5)
    np.testing.assert_array_equal(a.table["loglik"], b.table["loglik"])
    np.testing.assert_array_equal(a.table["bootstrap"], b.table["bootstrap"])
    assert a.split == full.split


def test_the_bootstrap_repeats_with_its_seed_and_moves_with_another():
    species, genes = _data_set(3, genes=120)
    ts = norvane.TreeSet.from_text(gene_text(genes))
    text = newick(species, lengths=False)
    runs = [root_species_tree(ts, text, bootstrap=30, seed=s).table["bootstrap"] for s in (1, 1, 3)]
    np.testing.assert_array_equal(runs[0], runs[1])
    assert not np.array_equal(runs[0], runs[2])  # other replicates, on data they split
    assert all(math.isclose(float(r.sum()), 1.0) for r in runs)
    assert all(np.all((r * 30) == np.round(r * 30)) for r in runs)


@pytest.mark.parametrize("epsilon", [0.0, 0.1])
def test_the_bootstrap_through_groups_of_one_taxon_matches_the_plain_one(epsilon):
    # Plain calls sum each gene's share of every quintet once; group calls
    # tally each replicate: the two must agree edge for edge.
    species, genes = _data_set(0, genes=150)
    ts = norvane.TreeSet.from_text(gene_text(genes))
    text = newick(species, lengths=False)
    weights = np.linspace(0.5, 2.0, len(ts))
    plain = root_species_tree(ts, text, bootstrap=40, seed=4, epsilon=epsilon, weights=weights)
    grouped = root_species_tree(
        ts, text, bootstrap=40, seed=4, epsilon=epsilon, weights=weights, groups={taxon: taxon for taxon in ts.taxa}
    )
    np.testing.assert_allclose(grouped.table["loglik"], plain.table["loglik"], rtol=1e-12)
    np.testing.assert_array_equal(grouped.table["bootstrap"], plain.table["bootstrap"])
    assert 0 < plain.table["bootstrap"].max() < 1  # replicates that disagree, or the test shows little


def test_fitted_epsilon_is_zero_or_more_and_scores_with_it():
    species, genes = _data_set(4, genes=200)
    ts = norvane.TreeSet.from_text(gene_text(genes))
    text = newick(species, lengths=False)
    fitted = root_species_tree(ts, text, epsilon="fit", bootstrap=0)
    assert 0 <= fitted.epsilon < 0.75
    given = root_species_tree(ts, text, epsilon=fitted.epsilon, bootstrap=0)
    np.testing.assert_allclose(fitted.table["loglik"], given.table["loglik"], rtol=1e-12)


@pytest.mark.parametrize("epsilon", [0.0, 0.05, 0.2])
def test_quartet_lengths_are_corrected_for_the_error_share(epsilon):
    # A quartet keeps its topology with chance 1 - 2 epsilon / 5 under the
    # quintet error share and moves to each alternative with half the rest:
    # the concordance is undone before ASTRAL's length is taken.
    from norvane.stats.branches import branch_lengths

    species, genes = _data_set(2, genes=200)
    ts = norvane.TreeSet.from_text(gene_text(perturb(genes, 0.1, seed=3)))
    text = newick(species, lengths=False)
    result = root_species_tree(ts, text, epsilon=epsilon, bootstrap=0)
    scored = score_branches(ts, text).table
    d = 0.4 * epsilon
    want = branch_lengths(np.clip((scored["q1"] - d / 2) / (1 - 1.5 * d), 0, 1), scored["EN"])
    by_split = {frozenset(split.split(",")): length for split, length in zip(scored["split"], want)}
    every = frozenset(ts.taxa)
    inner = ~result.table["pendant"]
    assert inner.sum() == 5
    for split, length in zip(np.array(result.table["split"])[inner], result.table["length"][inner]):
        side = frozenset(split.split(","))
        assert math.isclose(length, by_split.get(side, by_split.get(every - side)), rel_tol=1e-12), split


def test_a_fitted_share_on_noisy_genes_lengthens_the_edges_and_is_the_best_one():
    species, genes = _data_set(1, genes=400)
    ts = norvane.TreeSet.from_text(gene_text(perturb(genes, 0.1, seed=1)))
    text = newick(species, lengths=False)
    clean = root_species_tree(ts, text, bootstrap=0)
    fitted = root_species_tree(ts, text, epsilon="fit", bootstrap=0)
    assert fitted.epsilon > 0.02
    inner = ~clean.table["pendant"]
    assert np.all(fitted.table["length"][inner] >= clean.table["length"][inner])
    assert np.any(fitted.table["length"][inner] > clean.table["length"][inner])
    best = fitted.table["loglik"].max()
    # The share chosen beats its neighbours with the lengths corrected for each.
    for other in (fitted.epsilon * 0.5, min(fitted.epsilon * 1.5, 0.5)):
        assert root_species_tree(ts, text, epsilon=other, bootstrap=0).table["loglik"].max() < best


@pytest.mark.parametrize(
    "species, message",
    [
        ("((t0,t1),(t2,t3,t4),(t5,t6));", "not binary: the node between t2 \\| t3 \\| t4"),
        ("(t0,t1,(t2,t3));", "4 leaves; rooting by quintets needs at least 5"),
        ("((t0,t1),(t2,t3),(t4,zz));", "taxon 'zz' is in no gene tree"),
        ("((t0,t1),(t2,t3),(t4,t4));", r"column 22: the leaf label 't4' appears twice in this tree"),
        ("((t0,t1),(t2,t3),(t4,t5)", r"^species tree, line 1, column 25: expected ',' or '\)', found the end"),
    ],
)
def test_refuses_a_species_tree_it_cannot_root(species, message):
    ts = norvane.TreeSet.from_text(b"((t0,t1),(t2,t3),(t4,(t5,t6)));\n")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=message):
            root_species_tree(ts, species, bootstrap=0)


@pytest.mark.parametrize(
    "text",
    [
        "((t0,t1),(t2,t3),(t4,t5)",
        "((t0,t1),(t2,t3),(t4:x,t5));",
        "((t0,t1),(t2,t3),(t4,t5));((t0,t1),(t2,t3),(t4,t5));",
        "((t0,t1),(t2,'t3),(t4,t5));",
    ],
)
def test_every_statistic_reads_a_species_tree_alike(text):
    ts = norvane.TreeSet.from_text(b"((t0,t1),(t2,t3),(t4,t5));\n")
    messages = set()
    for call in (
        lambda: score_branches(ts, text),
        lambda: root_species_tree(ts, text, bootstrap=0),
        lambda: quintet_probabilities(text),
    ):
        with pytest.raises(ValueError) as raised:
            call()
        messages.add(str(raised.value))
    assert len(messages) == 1 and "species tree" in next(iter(messages))


@pytest.mark.parametrize(
    "text, want",
    [
        ("((t0,t1):0.7,(t2,t3):1.3,(t4,t5):0.25);", {"t0,t1": 0.7, "t2,t3": 1.3, "t4,t5": 0.25}),
        # A root of two children is no node: the lengths of its edges add.
        ("(((t0,t1):0.7,(t2,t3):1.3):0.4,(t4:1,t5:2):0.25);", {"t0,t1": 0.7, "t2,t3": 1.3, "t4,t5": 0.65}),
    ],
)
def test_the_species_trees_own_lengths_are_read(text, want):
    ts = norvane.TreeSet.from_text(b"((t0,t1),(t2,t3),(t4,t5));\n((t0,t2),(t1,t3),(t4,t5));\n")
    table = root_species_tree(ts, text, lengths="tree", bootstrap=0).table
    taxa = set(ts.taxa)
    got = {}
    for split, pendant, length in zip(table["split"], table["pendant"], table["length"]):
        if not pendant:  # each inner edge cuts a cherry off: name it by the cherry
            side = set(split.split(","))
            got[",".join(sorted(side if len(side) == 2 else taxa - side))] = length
    assert got == pytest.approx(want, rel=1e-12)


def test_a_nexus_species_tree_roots_as_its_newick(tmp_path):
    species, genes = _data_set(0, genes=60)
    ts = norvane.TreeSet.from_text(gene_text(genes))
    text = newick(species, lengths=False)
    nexus = tmp_path / "species.nex"
    nexus.write_text(f"#NEXUS\nbegin trees;\n  tree species = {text}\nend;\n")
    plain, read = root_species_tree(ts, text, bootstrap=0), root_species_tree(ts, nexus, bootstrap=0)
    assert read.newick == plain.newick
    np.testing.assert_array_equal(read.table["loglik"], plain.table["loglik"])


@pytest.mark.parametrize(
    "options, message",
    [
        ({"epsilon": 1.0}, "epsilon: expected a number in \\[0, 1\\)"),
        ({"epsilon": "guess"}, "epsilon: expected"),
        ({"bootstrap": -1}, "bootstrap: expected a whole number"),
        ({"lengths": "clock"}, "lengths: expected 'quartets' or 'tree'"),
        ({"lengths": "tree"}, "has no length of at least 0"),
    ],
)
def test_refuses_bad_options(options, message):
    ts = norvane.TreeSet.from_text(b"((t0,t1),(t2,t3),(t4,t5));\n")
    with pytest.raises(ValueError, match=message):
        root_species_tree(ts, "((t0,t1),(t2,t3),(t4,t5));", **options)


def test_taxa_outside_the_species_tree_are_named_in_a_warning():
    ts = norvane.TreeSet.from_text(b"((t0,t1),(t2,t3),(t4,(t5,x9)));\n((t0,t2),(t1,t3),(t4,t5));\n")
    with pytest.warns(UserWarning, match="left out: x9"):
        root_species_tree(ts, "((t0,t1),(t2,t3),(t4,t5));", bootstrap=0)


@pytest.mark.parametrize("taxa, budget", [(9, 40), (20, 100), (40, 154)])
def test_a_sample_straddles_every_edge(taxa, budget):
    from norvane.stats import rooting

    species = rooting._Species(rooting._read_tree(newick(random_species_tree(taxa, random.Random(taxa)))))
    rows, sampled = rooting._choose_quintets(species, 1, budget, seed=2)
    assert sampled and len(rows) == budget and len({tuple(r) for r in rows.tolist()}) == budget
    for k in range(len(species.edges)):
        side = {species.names.index(x) for x in species.split_of(k)}
        if len(side) == 1:
            assert any(side <= set(r) for r in rows.tolist())
        else:
            assert any(len(side & set(r)) in (2, 3) for r in rows.tolist()), species.split_of(k)
