"""TreeSet.branch_counts and norvane.stats.score_branches: quartet counts
against exact enumeration with single-taxon tallies, gene concordance
against IQ-TREE 2 and against a direct reading of each gene's
bipartitions, species trees with polytomies and missing taxa."""

import itertools
import math
import random
import shutil
import subprocess
import sys
import textwrap

import dendropy
import numpy as np
import pytest

import norvane
from conftest import MAMMALS, SIMULATED
from norvane.stats import score_branches
from sanitizer import SANITIZED


def random_tree(rng, names, contract=0.0):
    """A random unrooted tree in Newick on `names`, each inner edge
    contracted with probability `contract`."""
    nodes = list(names)
    rng.shuffle(nodes)
    while len(nodes) > 3:
        a, b = sorted(rng.sample(range(len(nodes)), 2), reverse=True)
        x, y = nodes.pop(a), nodes.pop(b)
        if rng.random() < contract:
            inner = lambda t: t[1:-1] if t.startswith("(") else t  # noqa: E731
            nodes.append("(" + inner(x) + "," + inner(y) + ")")
        else:
            nodes.append("(" + x + "," + y + ")")
    return "(" + ",".join(nodes) + ");"


def gene_collection(rng, taxa, count, missing, extra):
    lines = []
    for _ in range(count):
        kept = [t for t in taxa if rng.random() > missing] + extra
        lines.append(random_tree(rng, kept if len(kept) >= 4 else taxa, contract=0.3))
    return "\n".join(lines) + "\n"


def clade_members(counts, b):
    """The clades around branch b, lower ones first: the leaves below each
    child of its node, below each other child of its parent, then the rest,
    read from the parents alone."""
    leaves, parents, leaf = counts.leaves, counts.parents, counts.leaf
    node = counts.branches[b]
    parent = parents[node]

    def below(top):
        out, stack = [], [top]
        while stack:
            v = stack.pop()
            if leaf[v] >= 0:
                out.append(leaves[leaf[v]])
            stack.extend(int(c) for c in np.flatnonzero(parents == v))
        return sorted(out)

    children = lambda v: [int(c) for c in np.flatnonzero(parents == v)]  # noqa: E731
    clades = [below(c) for c in children(node)] + [below(c) for c in children(parent) if c != node]
    if parents[parent] >= 0:
        clades.append(sorted(set(leaves) - set(below(parent))))
    assert len(clades) == counts.lower_clades[b] + counts.upper_clades[b]
    return clades


@pytest.fixture(scope="module")
def random_case():
    rng = random.Random(7)
    taxa = [f"t{i}" for i in range(11)]
    species = random_tree(rng, taxa + ["lonely"], contract=0.0)
    genes = gene_collection(rng, taxa, 40, missing=0.2, extra=["stray"])
    return norvane.TreeSet.from_text(genes), species, genes.splitlines()


def label_inner_nodes(rng, newick, names):
    """`newick` with each of `names` put on a random inner node (the root
    included) as that node's taxon: the line parser reads `x[](...)` as
    inner node x."""
    opens = [i for i, ch in enumerate(newick) if ch == "("]
    at = dict(zip(rng.sample(opens, min(len(names), len(opens))), names))
    return "".join(at.get(i, "") + "[]" * (i in at) + ch for i, ch in enumerate(newick))


@pytest.fixture(scope="module")
def inner_taxa_case():
    """Gene trees with taxa on inner nodes as well as on leaves."""
    rng = random.Random(11)
    taxa = [f"t{i}" for i in range(11)]
    species = random_tree(rng, taxa, contract=0.0)
    lines = []
    for _ in range(30):
        rng.shuffle(taxa)
        on_leaves = taxa[:7] if rng.random() < 0.5 else taxa[:9]
        lines.append(label_inner_nodes(rng, random_tree(rng, on_leaves, contract=0.3), taxa[len(on_leaves) :]))
    ts = norvane.TreeSet.from_text("\n".join(lines) + "\n")
    assert sorted(ts.taxa) == sorted(taxa)
    return ts, species, lines


# A taxon on an inner node of a gene tree counts as a leaf hung from that
# node, as the single-taxon tallies place it.
CASES = ["random_case", "inner_taxa_case"]


@pytest.mark.parametrize("case", CASES)
def test_quartets_equal_single_taxon_tallies(case, request):
    ts, species, _ = request.getfixturevalue(case)
    counts = ts.branch_counts(species)
    known = set(ts.taxa)
    assert len(counts.branches) == len(counts.leaves) - 3
    for b in range(len(counts.branches)):
        groups = [[t for t in clade if t in known] for clade in clade_members(counts, b)]
        rows = list(itertools.product(*groups))
        want = ts.tally_quartets(rows).sum(axis=0) if rows else np.zeros(3)
        # shapes 01|23, 02|13, 03|12 are LR|SO, LS|RO = RO|LS, LO|RS = RS|LO
        assert counts.quartets[b].tolist() == [want[0], want[2], want[1]]


@pytest.mark.parametrize("case", CASES)
def test_quartet_score_equals_every_quartet_compared(case, request):
    ts, species, _ = request.getfixturevalue(case)
    counts = ts.branch_counts(species)
    in_species = sorted(set(counts.leaves) & set(ts.taxa))
    rows = list(itertools.combinations(in_species, 4))
    gene = ts.tally_quartets(rows)
    shapes = norvane.TreeSet.from_text(species + "\n").quartet_shapes(rows)[:, 0]
    assert counts.score == sum(int(gene[k, s]) for k, s in enumerate(shapes) if s >= 0)
    assert counts.total == int(gene.sum())


def gene_splits(newick, present):
    tree = dendropy.Tree.get(data=newick, schema="newick", preserve_underscores=True)
    splits = set()
    for node in tree.postorder_node_iter():
        side = frozenset(leaf.taxon.label for leaf in node.leaf_iter()) & present
        splits.add(side)
        splits.add(present - side)
    return splits, frozenset(leaf.taxon.label for leaf in tree.leaf_node_iter())


def test_a_taxon_on_the_root_counts_nowhere():
    species = "((a,b),((c,x),(d,e)));"
    rooted = norvane.TreeSet.from_text("x[]((a,b),(c,f),(d,e));\n")
    bare = norvane.TreeSet.from_text("((a,b),(c,f),(d,e));\n")
    assert "x" in rooted.taxa
    assert not rooted.tally_quartets([("a", "c", "d", "x")]).any()
    got, want = rooted.branch_counts(species), bare.branch_counts(species)
    for key in ("quartets", "concordance", "decisive", "score", "total"):
        np.testing.assert_array_equal(got[key], want[key])
    assert want["decisive"].tolist() == [1, 0, 1]


def test_concordance_equals_each_genes_bipartitions(random_case):
    ts, species, lines = random_case
    counts = ts.branch_counts(species, quartets=False)
    want_concordance = np.zeros_like(counts.concordance)
    want_decisive = np.zeros_like(counts.decisive)
    for newick in lines:
        _, leaves = gene_splits(newick, frozenset())
        present = leaves & frozenset(counts.leaves)
        splits, _ = gene_splits(newick, present)
        for b in range(len(counts.branches)):
            clades = [frozenset(c) & present for c in clade_members(counts, b)]
            if not all(clades):
                continue
            want_decisive[b] += 1
            low = frozenset().union(*clades[: counts.lower_clades[b]])
            found = 3
            if low in splits:
                found = 0
            elif len(clades) == 4 and clades[1] | clades[2] in splits:
                found = 1
            elif len(clades) == 4 and clades[1] | clades[3] in splits:
                found = 2
            want_concordance[b, found] += 1
    assert counts.decisive.tolist() == want_decisive.tolist()
    assert counts.concordance.tolist() == want_concordance.tolist()
    assert not counts.quartets.any() and counts.score == 0


def test_species_polytomies_are_scored_where_defined(random_case):
    ts, _, _ = random_case
    species = "((t0,t1,t2),(t3,t4),(t5,t6,(t7,t8,t9,t10)));"
    table = score_branches(ts, species)
    resolved = np.array([u == "" for u in table.table["undefined"]])
    assert not resolved.all() and resolved.any()
    assert np.isnan(table.table["pp1"][~resolved]).all() and np.isnan(table.table["gDF1"][~resolved]).all()
    assert np.isfinite(table.table["gCF"]).all() and (table.table["gN"] > 0).all()
    assert np.isfinite(table.table["pp1"][resolved]).all()
    # The score counts only quartets the species tree resolves.
    full = score_branches(ts, "((t0,(t1,t2)),(t3,t4),(t5,(t6,((t7,t8),(t9,t10)))));")
    assert 0 < table.quartet_score < full.quartet_score


@pytest.mark.parametrize(
    "species, branches",
    [("(a,b);", 0), ("(a,b,c);", 0), ("((a,b),c,d);", 1), ("(((a,b)),((c)),(d,e));", 2), ("a;", 0)],
)
def test_small_and_odd_species_trees(species, branches):
    ts = norvane.TreeSet.from_text("((a,b),(c,d),e);\n")
    table = score_branches(ts, species)
    assert len(table.table["split"]) == branches


def test_groups_make_the_species_leaves():
    ts = norvane.TreeSet.from_text("((a1,a2),(b1,(c1,d1)));\n((a1,b1),(c1,d1),a2);\n")
    groups = {"A": ["a1", "a2"], "B": ["b1"], "C": ["c1"], "D": ["d1"]}
    table = score_branches(ts, "((A,B),(C,D));", groups=groups)
    assert table.table["split"] == ["A,B"] or table.table["split"] == ["C,D"]
    assert table.table["QC"][0] == 2  # two choices of A's taxon
    assert table.quartets[0].tolist() == [4.0, 0.0, 0.0]
    assert table.table["gCF_N"][0] == 2 and table.table["gN"][0] == 2
    by_taxon = score_branches(ts, "((A,B),(C,D));", groups={"a1": "A", "a2": "A", "b1": "B", "c1": "C", "d1": "D"})
    assert by_taxon.quartets[0].tolist() == table.quartets[0].tolist()


# Every table of branch_counts that counts genes or their weights.
COUNTED = ["quartets", "concordance", "decisive", "score", "total"]


def test_weights_and_trees_select_and_scale(random_case):
    ts, species, _ = random_case
    plain = ts.branch_counts(species)
    ones = ts.branch_counts(species, weights=np.ones(len(ts)))
    doubled = ts.branch_counts(species, trees=[0, 0, 1])
    first = ts.branch_counts(species, trees=[0])
    second = ts.branch_counts(species, trees=[1])
    weighted = ts.branch_counts(species, trees=[0, 1], weights=[2.0, 0.5])
    one_thread = ts.branch_counts(species, threads=1)
    assert plain.score > 0 and plain.decisive.sum() > 0
    for field in COUNTED:
        count, summed = getattr(plain, field), getattr(ones, field)
        assert np.asarray(summed).dtype == np.float64 and np.asarray(count).dtype != np.float64, field
        np.testing.assert_array_equal(summed, np.asarray(count, dtype=float), err_msg=field)
        parts = [getattr(first, field), getattr(second, field)]
        np.testing.assert_array_equal(getattr(doubled, field), 2 * np.asarray(parts[0]) + parts[1], err_msg=field)
        np.testing.assert_allclose(getattr(weighted, field), 2.0 * np.asarray(parts[0]) + 0.5 * np.asarray(parts[1]))
        np.testing.assert_array_equal(getattr(one_thread, field), count, err_msg=field)
    np.testing.assert_array_equal(ones.quartet_fractions, plain.quartet_fractions)


@pytest.mark.parametrize("weighted", [False, True])
def test_few_trees_count_the_same_on_any_threads_and_index(tmp_path, weighted):
    # Three gene trees against a species tree of 150 taxa: fewer trees than
    # threads, so the branches are shared out among the threads; every table,
    # the float ones too, must come out the same to the bit however they are
    # shared, and the same on both indexes.
    rng = random.Random(23)
    taxa = [f"t{i}" for i in range(150)]
    species = random_tree(rng, taxa, contract=0.1)
    genes = gene_collection(rng, taxa, 3, missing=0.15, extra=[])
    (tmp_path / "genes.tre").write_text(genes)
    options = {"weights": [0.3, 1.7, 2.9]} if weighted else {}
    fields = ["quartets", "quartet_fractions", "concordance", "decisive", "score", "total"]
    results = [
        ts.branch_counts(species, threads=threads, **options)
        for ts in (norvane.TreeSet(str(tmp_path / "genes.tre")), norvane.TreeSet.from_text(genes))
        for threads in (1, 2, 5, 16)
    ]
    reference = results[0]
    assert np.asarray(reference.quartets).sum() > 0
    for result in results[1:]:
        for field in fields:
            expected, got = np.asarray(getattr(reference, field)), np.asarray(getattr(result, field))
            assert got.dtype == expected.dtype and got.tobytes() == expected.tobytes(), field


@pytest.mark.parametrize(
    "species, kwargs, error, message",
    [
        ("(a,b;", {}, ValueError, "species tree"),
        ("(a,b,c);(a,b,d);", {}, ValueError, "exactly one tree, not 2"),
        ("", {}, ValueError, "exactly one tree, not 0"),
        (3, {}, TypeError, "species_tree must be Newick text (str or bytes), not 'int'"),
        ("(a,b,c);", {"names": ["a"]}, ValueError, "names must hold one entry per taxon: 1 given for 5 taxa"),
        ("(a,b,c);", {"names": ["a", 2, None, None, None]}, TypeError, "names[1] must be a str or None, not 'int'"),
    ],
)
def test_refused_arguments(species, kwargs, error, message):
    ts = norvane.TreeSet.from_text("((a,b),(c,d),e);\n")
    with pytest.raises(error) as caught:
        ts.branch_counts(species, **kwargs)
    assert message in str(caught.value)


PAST_FLOAT64 = "is larger than a float64 can hold; scale the weights down"


@pytest.mark.parametrize(
    "call, kwargs, message",
    [
        ("branch_counts", {"weights": [1e308, 1e308]}, f"the weighted count of genes deciding branch 0 {PAST_FLOAT64}"),
        ("branch_counts", {"weights": [1e308, 1.0]}, f"the weighted count of resolved gene quartets {PAST_FLOAT64}"),
        ("score_branches", {"weights": [1e308, 1.0]}, f"the weighted count of resolved gene quartets {PAST_FLOAT64}"),
        # Without quartets the same weights count only genes, which fit.
        ("branch_counts", {"weights": [1e308, 1.0], "quartets": False}, None),
    ],
)
def test_weighted_branch_sums_past_float64_raise(call, kwargs, message):
    ts = norvane.TreeSet.from_text("((a,b),(c,d),e);\n((a,c),(b,d),e);\n")
    run = ts.branch_counts if call == "branch_counts" else lambda *args, **kw: score_branches(ts, *args, **kw)
    if message is None:
        assert np.all(np.isfinite(run("((a,b),(c,d),e);", **kwargs).decisive))
        return
    with pytest.raises(ValueError) as caught:
        run("((a,b),(c,d),e);", **kwargs)
    assert str(caught.value) == message


def iqtree_table(tmp_path, species, genes):
    prefix = tmp_path / "iq"
    (tmp_path / "species.tre").write_text(species)
    subprocess.run(
        ["iqtree2", "-t", str(tmp_path / "species.tre"), "--gcf", str(genes), "--prefix", str(prefix), "-quiet"],
        check=True,
        capture_output=True,
    )
    tree = dendropy.Tree.get(path=f"{prefix}.cf.branch", schema="newick", preserve_underscores=True)
    leaves = frozenset(leaf.taxon.label for leaf in tree.leaf_node_iter())
    split_of = {}
    for node in tree.postorder_node_iter():
        if not node.is_leaf() and node.label:
            side = frozenset(leaf.taxon.label for leaf in node.leaf_iter())
            split_of[node.label] = min(side, leaves - side, key=sorted)
    rows = {}
    for line in open(f"{prefix}.cf.stat"):
        if line[:1].isdigit():
            cells = line.split("\t")
            split = split_of[cells[0]]
            if min(len(split), len(leaves) - len(split)) >= 2:
                rows[split] = [float(cells[k]) for k in (2, 4, 6, 8, 9)]
    return rows, leaves


@pytest.mark.skipif(shutil.which("iqtree2") is None, reason="IQ-TREE 2 is installed by make test-tools")
@pytest.mark.parametrize("genes", [MAMMALS, SIMULATED])
def test_gene_concordance_equals_iqtree(tmp_path, genes):
    first = open(genes).readline()
    species = dendropy.Tree.get(data=first, schema="newick", preserve_underscores=True)
    for edge in species.preorder_edge_iter():
        edge.length = None
    text = species.as_string(schema="newick", suppress_rooting=True, unquoted_underscores=True).strip()
    want, leaves = iqtree_table(tmp_path, text, genes)
    table = score_branches(norvane.TreeSet.read(genes), text)
    got = {}
    for b, split in enumerate(table.table["split"]):
        side = frozenset(split.split(","))
        key = min(side, leaves - side, key=sorted)
        got[key] = [table.table[c][b] for c in ("gCF_N", "gDF1_N", "gDF2_N", "gDFP_N", "gN")]
    assert set(got) == set(want)
    for key in want:
        assert got[key] == want[key], sorted(key)


def resolved_in_gene(splits, a, b, c, d):
    """Whether a gene with these bipartitions (of its present taxa) shows ab|cd."""
    return any({a, b} <= side and not ({c, d} & side) for side in splits)


def per_gene_oracle(lines, clades, present_in_species):
    """ASTRAL's per-gene normalised counts f1 f2 f3 of LR|SO, RS|LO, RO|LS by
    brute force: per gene, each choice of one taxon per clade it holds is
    read off its bipartitions, and the gene adds its shares."""
    f = np.zeros(3)
    for newick in lines:
        _, leaves = gene_splits(newick, frozenset())
        present = leaves & present_in_species
        splits, _ = gene_splits(newick, present)
        held = [sorted(frozenset(c) & present) for c in clades]
        choices = np.prod([len(h) for h in held])
        if choices == 0:
            continue
        found = np.zeros(3)
        for left, right, sister, other in itertools.product(*held):
            found += [
                resolved_in_gene(splits, left, right, sister, other),
                resolved_in_gene(splits, right, sister, left, other),
                resolved_in_gene(splits, right, other, left, sister),
            ]
        f += found / choices
    return f


def test_incomplete_genes_count_by_their_share_of_quartets(random_case):
    ts, species, lines = random_case
    counts = ts.branch_counts(species)
    table = score_branches(ts, species)
    present = frozenset(counts.leaves) & frozenset(ts.taxa)
    checked = 0
    for b in range(len(counts.branches)):
        clades = [[t for t in clade if t in present] for clade in clade_members(counts, b)]
        want = per_gene_oracle(lines, clades, present)
        got = [table.table["f1"][b], table.table["f2"][b], table.table["f3"][b]]
        if not all(clades):  # a clade only of taxa in no gene
            assert want.tolist() == got == [0, 0, 0] and table.table["EN"][b] == 0
            continue
        groups = {f"c{k}": clade for k, clade in enumerate(clades)}
        tally = ts.tally_quartets([["c0", "c1", "c2", "c3"]], groups=groups, normalize=True)[0]
        # shapes 01|23, 02|13, 03|12 are LR|SO, RO|LS, RS|LO
        np.testing.assert_allclose([tally[0], tally[2], tally[1]], want, rtol=1e-12)
        np.testing.assert_allclose(got, want, rtol=1e-12)
        np.testing.assert_allclose(table.table["EN"][b], want.sum(), rtol=1e-12)
        np.testing.assert_allclose(table.table["q1"][b], want[0] / want.sum(), rtol=1e-12)
        checked += want.sum() > 0
    assert checked >= 3
    # Genes lacking taxa make the per-gene figures differ from the counts
    # over the full clades.
    full = table.table["QC"] > 0
    assert not np.allclose(table.table["EN"][full], counts.quartets.sum(axis=1)[full] / table.table["QC"][full])


SPECIES_MAMMALS = (
    "(((Opossum,Wallaby),(((((Galagos,Mouse_Lemur),(Tarsier,(Marmoset,(Macaque,(Orangutan,(Gorilla,"
    "(Human,Chimpanzee))))))),(((Rabbit,Pika),((Squirrel,(Kangaroo_Rat,(Mouse,Rat))),Guinea_Pig)),"
    "Tree_Shrew)),((Alpaca,(Pig,(Dolphin,Cow))),(((Shrew,Hedgehog),(Dog,Cat)),((Microbat,Megabat),Horse)))),"
    "((Lesser_Hedgehog_Tenrec,(Hyrax,Elephant)),(Sloth,Armadillos)))),(Chicken,Platypus));"
)


def test_pruned_mammal_genes_agree_with_the_group_tally():
    # 3 to 15 of the taxa named so far pruned from each of the first 200 genes.
    rng = random.Random(1)
    lines = []
    namespace = dendropy.TaxonNamespace()
    for line in MAMMALS.read_text().splitlines()[:200]:
        tree = dendropy.Tree.get(data=line, schema="newick", preserve_underscores=True, taxon_namespace=namespace)
        labels = [taxon.label for taxon in namespace]
        tree.prune_taxa_with_labels(rng.sample(labels, rng.randint(3, 15)))
        lines.append(tree.as_string(schema="newick", suppress_rooting=True).strip())
    ts = norvane.TreeSet.from_text("\n".join(lines) + "\n")
    table = score_branches(ts, SPECIES_MAMMALS)
    b = table.table["split"].index("Opossum,Wallaby")
    counts = ts.branch_counts(SPECIES_MAMMALS)
    known = set(ts.taxa)
    clades = [[t for t in clade if t in known] for clade in clade_members(counts, b)]
    groups = {f"c{k}": clade for k, clade in enumerate(clades)}
    tally = ts.tally_quartets([["c0", "c1", "c2", "c3"]], groups=groups, normalize=True)[0]
    assert table.table["f1"][b] == pytest.approx(tally[0], rel=1e-12)
    assert table.table["EN"][b] == pytest.approx(tally.sum(), rel=1e-12)
    assert round(table.table["f1"][b]) == 111 and round(table.table["EN"][b]) == 112


@pytest.mark.parametrize("n", [25_000, 30_000])  # genes summed in 64 bits, and in 128
def test_branch_counts_past_64_bits_stay_exact(n):
    # Four clades of n taxa; gene 0 shows AB|CD for all of them, gene 1 AC|BD.
    names = {c: [f"{c}{i}" for i in range(n)] for c in "abcd"}
    star = lambda *cs: "(" + ",".join(t for c in cs for t in names[c]) + ")"  # noqa: E731
    genes = f"({star('a', 'b')},{star('c', 'd')});\n({star('a', 'c')},{star('b', 'd')});\n"
    ts = norvane.TreeSet.from_text(genes)
    groups = {c.upper(): members for c, members in names.items()}
    selection = [0] * 50 + [1] * 10
    counts = ts.branch_counts("((A,B),(C,D));", groups={t: t[0].upper() for t in ts.taxa}, trees=selection)
    assert counts.quartets[0].tolist() == [float(50 * n**4), 0.0, float(10 * n**4)]
    table = score_branches(ts, "((A,B),(C,D));", groups=groups, trees=selection)
    assert table.quartets[0].tolist() == [float(50 * n**4), 0.0, float(10 * n**4)]
    assert table.table["q1"][0] == pytest.approx(50 / 60, rel=1e-12)
    assert table.table["EN"][0] == pytest.approx(60, rel=1e-12)
    assert table.table["f3"][0] == pytest.approx(10, rel=1e-12)
    # Each gene resolves the quartets of two taxa from each of its halves.
    half = 2 * n
    assert counts.total == 60 * (half * (half - 1) // 2) ** 2
    # The score halves, per gene, the quartets that agree with the species
    # tree at each of its two inner nodes: for gene 0 a pair from either half
    # with one taxon from each species of the other half, C(2n, 2) n^2 twice;
    # for gene 1 a pair within one species with one taxon from each of two
    # others, C(n, 2) n^2 four times.
    agree = [math.comb(half, 2) * n**2, 2 * math.comb(n, 2) * n**2]
    assert counts.score == 50 * agree[0] + 10 * agree[1] > 2**64


def ladder(names):
    """((((a,b),c),d),...);"""
    return "(" * (len(names) - 1) + names[0] + "".join(f",{name})" for name in names[1:]) + ";"


def branch_below(counts, names):
    """The branch whose node has exactly `names` below it."""
    branches, ends, leaf = counts.branches, counts.subtree_ends, counts.leaf
    for k in np.flatnonzero(ends[branches] - branches <= 2 * len(names)):
        node = branches[k]
        below = {counts.leaves[x] for x in leaf[node : ends[node]] if x >= 0}
        if below == set(names):
            return k
    raise AssertionError(names)


@pytest.mark.parametrize("leaves", [8, 2_000, 200_000])
def test_ladder_species_trees_score_as_their_small_part(leaves):
    # Genes on the ladder's first six taxa: the branches among them count as
    # on a ladder of eight, however long the ladder, in time and memory
    # linear in its length.
    rng = random.Random(4)
    taxa = [f"s{i}" for i in range(6)]
    ts = norvane.TreeSet.from_text(gene_collection(rng, taxa, 20, missing=0.1, extra=[]))
    small_species = ladder([f"s{i}" for i in range(8)])
    small, small_table = ts.branch_counts(small_species), score_branches(ts, small_species)
    species = ladder([f"s{i}" for i in range(leaves)])
    counts = ts.branch_counts(species)
    assert len(counts.branches) == leaves - 3 and len(counts.subtree_ends) == len(counts.parents)
    table = score_branches(ts, species) if leaves <= 2_000 else None
    for names in (taxa[:2], taxa[:3], taxa[:4]):
        b, k = branch_below(small, names), branch_below(counts, names)
        for key in ("quartets", "quartet_fractions", "concordance", "decisive"):
            np.testing.assert_array_equal(counts[key][k], small[key][b])
        if table is not None:
            for column in ("q1", "q2", "q3", "EN", "QC", "gCF"):
                assert table.table[column][k] == pytest.approx(small_table.table[column][b], nan_ok=True)
            assert table.table["split"][k] == small_table.table["split"][b] == ",".join(names)
    assert counts.quartets.sum() > 0


# argv: genes, species, headroom in bytes, call. Caps the address space that
# much above what the interpreter uses, then counts with four threads; prints "ok" or the MemoryError raised.
BRANCHES_UNDER_A_LIMIT = textwrap.dedent(
    """
    import resource, sys
    import norvane
    from norvane.stats import score_branches
    ts = norvane.TreeSet(sys.argv[1])
    species = open(sys.argv[2]).read()
    with open("/proc/self/status") as status:
        used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[3]), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        if sys.argv[4] == "branch_counts":
            ts.branch_counts(species, threads=4)
        else:
            score_branches(ts, species, threads=4)
        print("ok")
    except MemoryError as error:
        print("MemoryError", error)
    """
)


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves terabytes of address space")
@pytest.mark.parametrize("call", ["branch_counts", "score_branches"])
def test_branch_calls_under_a_memory_limit_raise_memory_error(tmp_path, call):
    rng = random.Random(2)
    taxa = [f"t{i}" for i in range(1500)]
    (tmp_path / "genes.tre").write_text("\n".join(random_tree(rng, taxa) for _ in range(30)) + "\n")
    (tmp_path / "species.tre").write_text(random_tree(rng, taxa) + "\n")
    outcomes = set()
    # An unweighted call fills only its integer tables: under a megabyte
    # beside the trees, so the margins start below one.
    for headroom in (256 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20, 16 << 20, 64 << 20):
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                BRANCHES_UNDER_A_LIMIT,
                str(tmp_path / "genes.tre"),
                str(tmp_path / "species.tre"),
                str(headroom),
                call,
            ],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert result.returncode == 0 and result.stderr == "", (headroom, result)
        assert result.stdout == "ok\n" or result.stdout.startswith("MemoryError out of memory: an allocation of "), (
            headroom,
            result.stdout,
        )
        outcomes.add(result.stdout.split()[0])
    assert outcomes == {"ok", "MemoryError"}
