"""Counts over groups of taxa: tally_quartets / tally_quintets with groups=
and normalize=, and the per-tree forms. Each count is checked against the
single tallies over every one-taxon-per-group choice, or against tskit."""

import collections
import itertools
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import norvane
from conftest import MAMMALS
from sanitizer import SANITIZED

WIDTH = {"quartets": 4, "quintets": 5}
SHAPES = {"quartets": 3, "quintets": 15}


def tally(ts, kind, *args, **kwargs):
    return getattr(ts, f"tally_{kind}")(*args, **kwargs)


def per_tree(ts, kind, *args, **kwargs):
    return getattr(ts, f"tally_{kind}_per_tree")(*args, **kwargs)


def random_tree(rng, taxa):
    """A random unrooted tree on `taxa`, with polytomies and now and then a
    unary node."""
    nodes = list(taxa)
    while len(nodes) > 3:
        k = min(rng.choice([2, 2, 2, 3, 4]), len(nodes) - 1)
        picked = rng.sample(nodes, k)
        for node in picked:
            nodes.remove(node)
        clade = "(" + ",".join(picked) + ")"
        nodes.append(f"({clade})" if rng.random() < 0.05 else clade)
    return "(" + ",".join(nodes) + ");"


def random_collection(seed, taxon_count=22, tree_count=25):
    """Trees with polytomies and missing taxa, and the taxa each holds."""
    rng = random.Random(seed)
    taxa = [f"t{i}" for i in range(taxon_count)]
    lines, present = [], []
    for _ in range(tree_count):
        kept = [t for t in taxa if rng.random() < 0.8] or taxa[:4]
        kept = kept if len(kept) >= 4 else taxa[:4]
        lines.append(random_tree(rng, kept))
        present.append(set(kept))
    return "\n".join(lines) + "\n", present


def random_groups(seed, taxa, width):
    """`width` disjoint groups of 1 to 4 taxa."""
    rng = random.Random(seed)
    order = list(taxa)
    rng.shuffle(order)
    groups, start = {}, 0
    for g in range(width):
        size = rng.randint(1, 4)
        groups[f"G{g}"] = order[start : start + size]
        start += size
    return groups


def by_enumeration(ts, kind, groups, row, trees=None):
    choices = list(itertools.product(*(groups[g] for g in row)))
    return tally(ts, kind, choices, trees=trees).sum(axis=0)


@pytest.fixture(params=["from_text", "read"])
def loaded(request, tree_file):
    def load(text):
        if request.param == "from_text":
            return norvane.TreeSet.from_text(text)
        return norvane.TreeSet.read(tree_file(text))

    return load


@pytest.mark.parametrize("kind", ["quartets", "quintets"])
@pytest.mark.parametrize("seed", range(6))
def test_counts_equal_enumeration_over_single_tallies(loaded, kind, seed):
    text, _ = random_collection(seed)
    ts = loaded(text)
    width = WIDTH[kind]
    groups = random_groups(seed, ts.taxa, width + 1)
    names = list(groups)
    rows = [names[:width], names[1:], names[::-1][:width]]
    got = tally(ts, kind, rows, groups=groups)
    assert got.dtype == np.uint64 and got.shape == (3, SHAPES[kind])
    for row, counts in zip(rows, got):
        want = by_enumeration(ts, kind, groups, row)
        np.testing.assert_array_equal(counts, want)
        # The per-tree form counts in one pass whatever the group sizes.
        each = per_tree(ts, kind, row, groups=groups)
        assert each.dtype == np.uint64 and each.shape == (len(ts), SHAPES[kind])
        np.testing.assert_array_equal(each.sum(axis=0), want)
        for t in (0, len(ts) // 2, len(ts) - 1):
            np.testing.assert_array_equal(each[t], by_enumeration(ts, kind, groups, row, trees=[t]))


@pytest.mark.parametrize("kind", ["quartets", "quintets"])
def test_large_groups_counted_in_one_pass_equal_enumeration(kind):
    # Group products well past the enumeration cut-off.
    text, _ = random_collection(11, taxon_count=24, tree_count=8)
    ts = norvane.TreeSet.from_text(text)
    width = WIDTH[kind]
    size = 24 // width
    groups = {f"P{g}": list(ts.taxa[g * size : (g + 1) * size]) for g in range(width)}
    row = list(groups)
    np.testing.assert_array_equal(tally(ts, kind, [row], groups=groups)[0], by_enumeration(ts, kind, groups, row))


LABELLED_INNER = "(x(a,b),c,(d,e));\n((a,x),(b,c),d,e);\n(((a,b),x),(c,d),e);\n(a,(b,c),(a,d),e,x);\n"


@pytest.mark.parametrize("kind", ["quartets", "quintets"])
def test_labelled_inner_nodes_and_repeated_leaves_count_as_the_single_tallies(kind):
    # The line parser labels a node that gets children later, and keeps a
    # taxon seen twice in a tree; the group counts see both as the single
    # tallies do.
    ts = norvane.TreeSet.from_text(LABELLED_INNER)
    groups = {"X": ["x", "e"], "A": ["a"], "B": ["b"], "C": ["c"], "D": ["d"]}
    row = ["X", "A", "B", "C", "D"][: WIDTH[kind]]
    want = [by_enumeration(ts, kind, groups, row, trees=[t]) for t in range(len(ts))]
    np.testing.assert_array_equal(per_tree(ts, kind, row, groups=groups), want)


@pytest.mark.parametrize("kind", ["quartets", "quintets"])
def test_weights_trees_and_normalize(kind):
    text, present = random_collection(3)
    ts = norvane.TreeSet.from_text(text)
    width = WIDTH[kind]
    groups = random_groups(7, ts.taxa, width)
    row = list(groups)
    each = per_tree(ts, kind, row, groups=groups).astype(float)
    rng = np.random.default_rng(0)
    weights = rng.random(len(ts))
    np.testing.assert_allclose(tally(ts, kind, [row], groups=groups, weights=weights)[0], weights @ each)
    chosen = [3, 3, 0, 9]
    np.testing.assert_array_equal(tally(ts, kind, [row], groups=groups, trees=chosen)[0], each[chosen].sum(axis=0))
    np.testing.assert_array_equal(per_tree(ts, kind, row, groups=groups, trees=chosen), each[chosen])
    # PhyloNetworks' weight: 1 / (n_a n_b ...) per tree, from the taxa each tree holds.
    choices = np.array([np.prod([len(set(groups[g]) & taxa) for g in row]) for taxa in present], dtype=float)
    scale = np.divide(1.0, choices, out=np.zeros_like(choices), where=choices > 0)
    normalized = tally(ts, kind, [row], groups=groups, normalize=True)
    assert normalized.dtype == np.float64
    np.testing.assert_allclose(normalized[0], scale @ each)
    np.testing.assert_allclose(
        tally(ts, kind, [row], groups=groups, normalize=True, weights=weights)[0], (scale * weights) @ each
    )


@pytest.mark.parametrize("kind", ["quartets", "quintets"])
def test_groups_of_one_taxon_equal_the_plain_calls(kind):
    ts = norvane.TreeSet(MAMMALS)
    width = WIDTH[kind]
    rng = np.random.default_rng(1)
    rows = [tuple(rng.choice(ts.taxa, size=width, replace=False)) for _ in range(40)]
    singletons = {name: [name] for name in ts.taxa}
    weights = rng.random(len(ts))
    np.testing.assert_array_equal(tally(ts, kind, rows, groups=singletons), tally(ts, kind, rows))
    np.testing.assert_allclose(
        tally(ts, kind, rows, groups=singletons, weights=weights), tally(ts, kind, rows, weights=weights), rtol=1e-13
    )
    # normalize is the plain count where every taxon is present, else 0.
    np.testing.assert_array_equal(tally(ts, kind, rows, groups=singletons, normalize=True), tally(ts, kind, rows))
    shapes = getattr(ts, kind[:-1] + "_shapes")(rows[:3])
    for row, row_shapes in zip(rows[:3], shapes):
        one_hot = np.zeros((len(ts), SHAPES[kind]), dtype=np.uint64)
        counted = row_shapes >= 0
        one_hot[np.flatnonzero(counted), row_shapes[counted]] = 1
        np.testing.assert_array_equal(per_tree(ts, kind, row), one_hot)
        np.testing.assert_array_equal(per_tree(ts, kind, row, groups=singletons), one_hot)


def test_group_forms_and_orders_agree():
    text, _ = random_collection(5)
    ts = norvane.TreeSet.from_text(text)
    by_group = {"W": ["t0", "t1"], "X": ["t2"], "Y": ["t3", "t4", "t5"], "Z": ["t6", "t7"]}
    by_taxon = {taxon: group for group, members in by_group.items() for taxon in members}
    by_index = {group: [ts.taxa.index(t) for t in members] for group, members in by_group.items()}
    want = ts.tally_quartets([("W", "X", "Y", "Z")], groups=by_group)
    for groups in (by_taxon, by_index, {g: iter(m) for g, m in by_group.items()}):
        np.testing.assert_array_equal(ts.tally_quartets([("W", "X", "Y", "Z")], groups=groups), want)
    for rows in ([(0, 1, 2, 3)], np.array([[0, 1, 2, 3]]), np.array([["W", "X", "Y", "Z"]])):
        np.testing.assert_array_equal(ts.tally_quartets(rows, groups=by_group), want)
    # A taxon listed twice in its group counts once.
    doubled = dict(by_group, W=["t0", "t1", "t0"])
    np.testing.assert_array_equal(ts.tally_quartets([("W", "X", "Y", "Z")], groups=doubled), want)
    assert ts.tally_quartets([], groups=by_group).shape == (0, 3)


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_any_number_of_threads_gives_the_same_counts(threads):
    text, _ = random_collection(8, taxon_count=20, tree_count=60)
    ts = norvane.TreeSet.from_text(text)
    groups = {f"P{g}": list(ts.taxa[4 * g : 4 * g + 4]) for g in range(5)}
    rows = [list(p) for p in itertools.permutations(groups, 5)][:12]
    np.testing.assert_array_equal(
        ts.tally_quintets(rows, groups=groups, threads=threads), ts.tally_quintets(rows, groups=groups, threads=1)
    )
    np.testing.assert_array_equal(
        ts.tally_quintets_per_tree(rows[0], groups=groups, threads=threads),
        ts.tally_quintets_per_tree(rows[0], groups=groups, threads=1),
    )


# ------------------------------------------------------------ against tskit


def unrooted_shape(rank, width, shape_index):
    """The unrooted shape of tskit's rooted topology `rank` on leaves 0 to
    width - 1, or None when unresolved: the sides of two leaves of its
    splits, as pairs."""
    import tskit

    tree = tskit.Tree.unrank(width, rank)
    pairs = set()
    for node in tree.nodes():
        if node == tree.root:
            continue
        leaves = frozenset(tree.samples(node))
        for side in (leaves, frozenset(range(width)) - leaves):
            if len(side) == 2 and 2 <= len(leaves) <= width - 2:
                pairs.add(side)
    return shape_index.get(frozenset(pairs))


def shape_indexes():
    """Shape number by its set of two-leaf sides, per width."""
    quartets = {}
    for s, label in enumerate(norvane.TreeSet.QUARTET_SHAPES):
        left, right = label.split("|")
        quartets[frozenset([frozenset(map(int, left)), frozenset(map(int, right))])] = s
    quintets = {}
    for s, label in enumerate(norvane.TreeSet.QUINTET_SHAPES):
        digits = [int(c) for c in label if c.isdigit()]
        quintets[frozenset([frozenset(digits[:2]), frozenset(digits[3:])])] = s
    return {4: quartets, 5: quintets}


@pytest.mark.parametrize("populations, samples", [(4, 7), pytest.param(5, 5, marks=pytest.mark.slow)])
def test_counts_equal_tskit_count_topologies(populations, samples):
    msprime = pytest.importorskip("msprime")
    demography = msprime.Demography.island_model([1000] * populations, migration_rate=1e-3)
    sequence = msprime.sim_ancestry(
        samples={f"pop_{p}": samples for p in range(populations)},
        demography=demography,
        ploidy=1,
        sequence_length=2e5,
        recombination_rate=1e-8,
        random_seed=17,
    )
    sets = [sequence.samples(population=p) for p in range(populations)]
    assert sequence.num_trees > 3
    groups = {f"pop_{p}": [f"n{u}" for u in members] for p, members in enumerate(sets)}
    index = shape_indexes()
    kind = "quartets" if populations == 4 else "quintets"
    row = list(groups)
    # The iterator hands out one Tree object, moved along: read each in turn.
    lines, want = [], np.zeros((sequence.num_trees, SHAPES[kind]), dtype=np.uint64)
    for t, tree in enumerate(sequence.trees()):
        lines.append(tree.as_newick() + "\n")
        for rank, count in tree.count_topologies(sets)[tuple(range(populations))].items():
            shape = unrooted_shape(rank, populations, index[populations])
            if shape is not None:
                want[t, shape] += count
    ts = norvane.TreeSet.from_text("".join(lines))
    np.testing.assert_array_equal(per_tree(ts, kind, row, groups=groups), want)
    np.testing.assert_array_equal(tally(ts, kind, [row], groups=groups)[0], want.sum(axis=0))


# ------------------------------------------------------------ overflow


def clade(names):
    return "(" + ",".join(names) + ")"


def test_counts_past_64_bits_raise_and_never_wrap():
    n = 70_000  # n**4 > 2**64
    names = {g: [f"{g}{i}" for i in range(n)] for g in "ABCD"}
    groups = dict(names, D=names["D"] + ["d0"])
    # Every choice with d0 is ac|bd; the rest meet at the root: n**3 in all,
    # while the choices (n**3 (n + 1)) are past 64 bits.
    star = f"({clade(names['A'])},({clade(names['B'])},d0),{clade(names['C'])},{clade(names['D'])});\n"
    resolved = f"(({clade(names['A'])},{clade(names['B'])}),({clade(names['C'])},{clade(names['D'])}));\n"
    ts = norvane.TreeSet.from_text(star + resolved)
    row = ("A", "B", "C", "D")
    np.testing.assert_array_equal(ts.tally_quartets_per_tree(row, groups=groups, trees=[0]), [[0, n**3, 0]])
    with pytest.raises(ValueError, match=r"^row: a count over the groups in tree 1 does not fit in 64 bits$"):
        ts.tally_quartets_per_tree(row, groups=groups)
    with pytest.raises(ValueError, match=r"^quartets\[0\]: a count over the groups does not fit in 64 bits$"):
        ts.tally_quartets([row], groups=groups)


def test_a_sum_over_trees_past_64_bits_raises():
    n = 60_000  # n**4 fits in 64 bits, twice that does not
    names = {g: [f"{g}{i}" for i in range(n)] for g in "ABCD"}
    tree = f"(({clade(names['A'])},{clade(names['B'])}),({clade(names['C'])},{clade(names['D'])}));\n"
    ts = norvane.TreeSet.from_text(tree)
    row = ("A", "B", "C", "D")
    assert ts.tally_quartets([row], groups=names).tolist() == [[n**4, 0, 0]]
    with pytest.raises(ValueError, match=r"^quartets\[0\]: a count over the groups does not fit in 64 bits$"):
        ts.tally_quartets([row], groups=names, trees=[0, 0])
    np.testing.assert_allclose(
        ts.tally_quartets([row], groups=names, trees=[0, 0], weights=[1, 1]), [[2.0 * n**4, 0, 0]]
    )


# ------------------------------------------------------------ errors

GROUPS = {"A": ["a"], "B": ["b", "f"], "C": ["c"], "D": ["d"], "E": ["e"]}
MIXED = "groups must map every taxon to a group name or every group name to taxa, not both: "
NOT_MEMBERS = "groups['C']: expected an iterable of taxon names or indexes, not "
ROW = ("A", "B", "C", "D")
ERRORS = [
    ({"groups": {"A": ["a", "b"], "B": ["b"]}}, ValueError, "groups: taxon 'b' is in both group 'A' and group 'B'"),
    ({"groups": {"a": "A", "b": "B", 1: "A"}}, ValueError, "groups: taxon 'b' is in both group 'B' and group 'A'"),
    ({"groups": dict(GROUPS, C=[])}, ValueError, "groups['C']: a group needs at least one taxon"),
    ({"groups": dict(GROUPS, C=["c", "q"])}, ValueError, "groups['C']: unknown taxon 'q'"),
    ({"groups": dict(GROUPS, C=[9])}, IndexError, "groups['C']: taxon index 9 is outside [0, 6)"),
    (
        {"groups": dict(GROUPS, C=[1.5])},
        TypeError,
        "groups['C']: a taxon must be a str name or an int index, not 'float'",
    ),
    ({"groups": dict(GROUPS, C="c")}, TypeError, MIXED + "'C' maps to a group name, but 'A' to 'list'"),
    ({"groups": dict(GROUPS, C=3)}, TypeError, NOT_MEMBERS + "'int'"),
    ({"groups": {1: ["a"]}}, TypeError, "groups: group names must be str, not 'int'"),
    ({"groups": {"a": "A", "b": ["B"]}}, TypeError, MIXED + "'a' maps to a group name, but 'b' to 'list'"),
    (
        {"groups": [("A", ["a"])]},
        TypeError,
        "groups must be a mapping of group names to taxa or of taxon names to group names, not 'list'",
    ),
    ({"quartets": [ROW, ("A", "B", "C", "Q")]}, ValueError, "quartets[1]: unknown group 'Q'"),
    ({"quartets": [("A", "B", "C", "A")]}, ValueError, "quartets[0]: group 'A' appears twice in the row"),
    ({"quartets": [(0, 1, 2, 0)]}, ValueError, "quartets[0]: group 'A' appears twice in the row"),
    ({"quartets": [(0, 1, 2, 5)]}, IndexError, "quartets[0, 3]: group index 5 is outside [0, 5)"),
    ({"quartets": [(0, 1, 2, -1)]}, IndexError, "quartets[0, 3]: group index -1 is outside [0, 5)"),
    ({"quartets": [("A", "B", "C")]}, ValueError, "quartets[0]: expected 4 group names, got 3"),
    ({"quartets": ["ABCD"]}, TypeError, "quartets[0]: expected a sequence of 4 group names, not 'str'"),
    (
        {"quartets": [("A", "B", "C", 1.0)]},
        TypeError,
        "quartets[0][3]: a group must be a str name or an int index, not 'float'",
    ),
    (
        {"quartets": np.zeros((1, 4))},
        TypeError,
        "quartets must be a sequence of 4-tuples of group names or an integer array of shape (m, 4), "
        "not an array of dtype float64",
    ),
    ({"quartets": np.zeros((1, 5), dtype=int)}, ValueError, "quartets must have shape (m, 4), not (1, 5)"),
    (
        {"quartets": 4},
        TypeError,
        "quartets must be a sequence of 4-tuples of group names or an integer array of shape (m, 4), not 'int'",
    ),
    ({"groups": None, "normalize": True}, ValueError, "normalize=True needs groups="),
    ({"trees": [7]}, IndexError, "trees[0]: tree index 7 is outside [0, 2)"),
    ({"weights": [1.0]}, ValueError, "weights has length 1 but needs 2, one per tree"),
    ({"threads": 0}, ValueError, "threads must be between 1 and 1024, not 0"),
]


@pytest.mark.parametrize("kwargs, kind, message", ERRORS)
def test_bad_groups_and_rows_raise_ordinary_exceptions(capfd, kwargs, kind, message):
    ts = norvane.TreeSet.from_text("((a,b),(c,d),(e,f));\n((a,c),b,(d,e));\n")
    call = dict({"quartets": [ROW], "groups": GROUPS}, **kwargs)
    with pytest.raises(kind) as caught:
        ts.tally_quartets(call.pop("quartets"), **call)
    assert str(caught.value) == message
    assert capfd.readouterr() == ("", "")


def test_per_tree_errors_name_the_row():
    ts = norvane.TreeSet.from_text("((a,b),(c,d),(e,f));\n")
    with pytest.raises(ValueError, match=r"^row\[0\]: unknown group 'Q'$"):
        ts.tally_quartets_per_tree(("A", "B", "C", "Q"), groups=GROUPS)
    with pytest.raises(ValueError, match=r"^row\[0\]: unknown taxon 'q'$"):
        ts.tally_quartets_per_tree(("a", "b", "c", "q"))
    with pytest.raises(TypeError):
        ts.tally_quartets_per_tree(ROW, GROUPS)  # groups is keyword-only
    with pytest.raises(TypeError):
        ts.tally_quartets_per_tree(ROW, groups=GROUPS, weights=[1.0])  # no weights per tree


def test_counts_add_up_to_the_choices_present():
    # Every choice is resolved in a binary tree holding all taxa, so each
    # tree's counts add up to the product of the group sizes.
    text, _ = random_collection(9, taxon_count=15, tree_count=10)
    ts = norvane.TreeSet.from_text(text)
    groups = {f"P{g}": list(ts.taxa[3 * g : 3 * g + 3]) for g in range(5)}
    each = ts.tally_quintets_per_tree(list(groups), groups=groups)
    held = ts.taxon_presence()
    choices = np.prod([held[:, [ts.taxa.index(m) for m in members]].sum(axis=1) for members in groups.values()], axis=0)
    assert (each.sum(axis=1) <= choices).all()
    assert collections.Counter(each.sum(axis=1) == choices)[True] >= 1


def test_phylonetworks_multi_allele_example():
    # PhyloNetworks' documented example of countquartetsintrees with a1 and a2
    # mapped to species A: each gene adds 1/(n_a n_b n_c n_d) per choice, and
    # ngenes is the sum of those weights over the choices a gene resolves.
    ts = norvane.TreeSet.from_text("(E,(a1,B),(a2,D),O);\n(((a1,a2),(B,D)),E);\n")
    alleles = {"a1": "A", "a2": "A", "B": "B", "D": "D", "E": "E", "O": "O"}
    weights = ts.tally_quartets([("A", "B", "D", "E"), ("A", "B", "E", "O")], groups=alleles, normalize=True)
    ngenes = weights.sum(axis=1)
    np.testing.assert_allclose(weights / ngenes[:, None], [[0.25, 0.25, 0.5], [1, 0, 0]])
    np.testing.assert_allclose(ngenes, [2, 0.5])


# ------------------------------------------------------------ float sums


def float_sum_calls():
    """Weighted and normalized tallies over groups, through one pass and
    through enumeration, and the weighted batch tally, on 424 trees."""
    ts = norvane.TreeSet(str(MAMMALS))
    rng = np.random.default_rng(5)
    weights = rng.random(len(ts)) * 3.7
    taxa = list(ts.taxa)
    big = {f"B{g}": taxa[6 * g : 6 * g + 6] for g in range(5)}
    small = {f"S{g}": [taxa[g]] for g in range(5)}
    big_rows = [list(p) for p in itertools.permutations(big, 5)][:40]
    small_rows = [list(p) for p in itertools.permutations(small, 5)][:40]
    quartet_rows = [rng.choice(len(taxa), 4, replace=False).tolist() for _ in range(300)]
    return ts, {
        "weighted pass": lambda t: ts.tally_quintets(big_rows, groups=big, weights=weights, threads=t),
        "normalized": lambda t: ts.tally_quintets(big_rows, groups=big, normalize=True, threads=t),
        "weighted enumeration": lambda t: ts.tally_quintets(small_rows, groups=small, weights=weights, threads=t),
        "weighted batch": lambda t: ts.tally_quartets(quartet_rows, weights=weights, threads=t),
    }


@pytest.mark.parametrize("call", ["weighted pass", "normalized", "weighted enumeration", "weighted batch"])
def test_float_sums_are_the_same_on_any_number_of_threads(call):
    _, calls = float_sum_calls()
    one = calls[call](1)
    assert one.sum() > 0
    for threads in (2, 3, 8):
        got = calls[call](threads)
        assert got.tobytes() == one.tobytes(), threads


@pytest.mark.parametrize(
    "groups", [{"A": ["a"], "B": ["b"], "C": ["c"], "D": ["d"]}, {"A": ["a", "e"], "B": ["b"], "C": ["c"], "D": ["d"]}]
)
@pytest.mark.parametrize("normalize", [False, True])
def test_weighted_group_sums_past_float64_raise(groups, normalize):
    ts = norvane.TreeSet.from_text("((a,b),(c,d),e);\n((a,b),(c,d),e);\n")
    with pytest.raises(ValueError) as caught:
        ts.tally_quartets([["A", "B", "C", "D"]], groups=groups, weights=[1.5e308, 1.5e308], normalize=normalize)
    assert str(caught.value) == (
        "the weighted count of row 0, shape 0 is larger than a float64 can hold; scale the weights down"
    )


# 2,000 rows of five 4-taxon groups on 3,000-taxon trees: few enough choices
# per row (1,024) to be enumerated, 2 million in all. Prints how much the peak
# resident memory grew during the tally, in MB, and the counts' total.
ENUMERATED_ROWS = textwrap.dedent(
    """
    import random, resource
    import norvane
    rng = random.Random(1)
    names = [f"t{i}" for i in range(3000)]
    def tree():
        nodes = list(names)
        while len(nodes) > 3:
            a = nodes.pop(rng.randrange(len(nodes)))
            b = nodes.pop(rng.randrange(len(nodes)))
            nodes.append(f"({a},{b})")
        return "(" + ",".join(nodes) + ");"
    ts = norvane.TreeSet.from_text("\\n".join(tree() for _ in range(4)) + "\\n")
    groups = {f"G{g}": names[4 * g:4 * g + 4] for g in range(40)}
    rows = [rng.sample(sorted(groups), 5) for _ in range(2000)]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = ts.tally_quintets(rows, groups=groups)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024, int(out.sum()))
    """
)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime's own memory swamps the figure")
def test_enumerated_rows_are_tallied_in_bounded_memory():
    # All choices at once took about 360 MB here; tiles of them take tens.
    result = subprocess.run([sys.executable, "-c", ENUMERATED_ROWS], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    grew, total = map(int, result.stdout.split())
    assert total == 2000 * 4**5 * 4  # every choice resolved in every tree
    assert grew < 150
