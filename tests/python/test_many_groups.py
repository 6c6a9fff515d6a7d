"""Six to eight groups: the pass over subsets of the groups against every
choice of one taxon per group read off random Newick trees, against tskit's
count_topologies on tree sequences, and against the four- and five-group
counts it must repeat."""

import itertools
import math
import pathlib
import random
import subprocess
import sys

import msprime
import numpy as np
import pytest
import tskit

import norvane
import norvane.tskit as nt
from norvane.stats import twisst
from norvane.stats.branches import _group_members
from tree_sequence_oracle import joined_at_the_top, oracle_counts, shape_splits

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")


def random_tree(leaves, rng):
    """A random unrooted tree as nested lists: pairs and now and then triples
    joined until three or fewer parts remain, so that some nodes are polytomies."""
    parts = list(leaves)
    while len(parts) > 3:
        take = 3 if rng.random() < 0.2 and len(parts) > 4 else 2
        chosen = rng.sample(range(len(parts)), take)
        joined = [parts[i] for i in chosen]
        parts = [p for i, p in enumerate(parts) if i not in chosen] + [joined]
    return parts


def newick(node):
    return node if isinstance(node, str) else "(" + ",".join(newick(child) for child in node) + ")"


def clades(node, out):
    """The leaf set of every inner node."""
    if isinstance(node, str):
        return frozenset([node])
    below = frozenset().union(*(clades(child, out) for child in node))
    out.append(below)
    return below


def enumerated_counts(tree, groups):
    """Each choice of one taxon per group, its splits read off the clades."""
    k = len(groups)
    place = {splits: s for s, splits in enumerate(shape_splits(k))}
    inner = []
    leaves = clades(tree, inner)
    counts = np.zeros(len(place), dtype=np.uint64)
    present = [[m for m in members if m in leaves] for members in groups.values()]
    for choice in itertools.product(*present):
        group_of = {taxon: g for g, taxon in enumerate(choice)}
        splits = set()
        for clade in inner:
            side = frozenset(group_of[t] for t in clade if t in group_of)
            if 2 <= len(side) <= k - 2:
                splits.add(side if 0 not in side else frozenset(range(k)) - side)
        if len(splits) == k - 3:
            counts[place[frozenset(splits)]] += 1
    return counts


def random_case(k, seed):
    rng = random.Random(seed)
    groups = {f"G{g}": [f"t{g}_{m}" for m in range(rng.choice([1, 2, 2]))] for g in range(k)}
    taxa = [t for members in groups.values() for t in members] + ["x1", "x2"]
    trees = []
    for _ in range(6):
        # Now and then a taxon is missing from a tree.
        kept = [t for t in taxa if rng.random() > 0.08]
        trees.append(random_tree(kept, rng))
    return groups, trees


@pytest.mark.parametrize("k", [6, 7, 8])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_newick_trees_against_every_choice(k, seed):
    groups, trees = random_case(k, seed * 10 + k)
    ts = norvane.TreeSet.from_text("".join(newick(tree) + ";\n" for tree in trees))
    counts, unresolved = twisst.topology_weights(ts, groups)
    assert counts.shape == (len(trees), math.prod(range(1, 2 * k - 4, 2)))
    for t, tree in enumerate(trees):
        np.testing.assert_array_equal(counts[t], enumerated_counts(tree, groups), err_msg=f"tree {t}")
    present = twisst.members_present(ts, list(groups.values()))
    assert unresolved == [math.prod(row) - int(total) for row, total in zip(present.tolist(), counts.sum(axis=1))]
    members = list(_group_members(ts.taxa, groups).values())
    one = ts._group_topologies_per_tree(members, trees=[len(trees) - 1, 0], threads=1)
    np.testing.assert_array_equal(one, counts[[len(trees) - 1, 0]])


def test_a_sample_on_an_inner_node_is_a_side_of_its_own():
    # Sample 2 is the node that joins 0 and 1 on [0, 10): with all five
    # chosen it has four sides, so nothing resolves; on [10, 20) it hangs
    # above the pair, and ((0,1),2,(3,4)) is resolved.
    tables = tskit.TableCollection(sequence_length=20)
    for node, time in enumerate((0, 0, 1, 0, 0, 1, 2, 0.5, 1.5)):
        tables.nodes.add_row(flags=tskit.NODE_IS_SAMPLE if node < 5 else 0, time=time)
    for edge in [
        (0, 10, 2, 0),
        (0, 10, 2, 1),
        (0, 20, 5, 3),
        (0, 20, 5, 4),
        (0, 10, 6, 2),
        (0, 20, 6, 5),
        (10, 20, 7, 0),
        (10, 20, 7, 1),
        (10, 20, 8, 7),
        (10, 20, 8, 2),
        (10, 20, 6, 8),
    ]:
        tables.edges.add_row(*edge)
    tables.sort()
    tables.build_index()
    ts = tables.tree_sequence()
    groups = [[g] for g in range(5)]
    updated = nt.topology_weights(ts, groups)
    assert updated.counts.sum(axis=1).tolist() == [0, 1] and updated.unresolved.tolist() == [1, 0]
    assert norvane.TreeSet.QUINTET_SHAPES[int(np.argmax(updated.counts[1]))] == "((0,1),2,(3,4))"
    place = {splits: s for s, splits in enumerate(shape_splits(5))}
    order = [place[splits] for splits in shape_splits(5, subsets=True)]
    np.testing.assert_array_equal(nt.topology_weights(ts, groups, subsets=True).counts, updated.counts[:, order])


def test_names_and_order_of_the_shapes():
    names = list("ABCDEFGH")
    for k, count in [(6, 105), (7, 945), (8, 10395)]:
        texts = twisst.topology_newicks(names[:k])
        assert len(texts) == len(set(texts)) == count
        assert all(text.startswith("(A,") and text.endswith(");") for text in texts)
    assert twisst.topology_newicks(names[:6])[0] == "(A,B,(C,(D,(E,F))));"


def test_weights_command_from_newick_with_six_groups(tree_file, tmp_path):
    groups, trees = random_case(6, 99)
    path = tree_file("".join(newick(tree) + ";\n" for tree in trees))
    args = [arg for name, members in groups.items() for arg in ("-g", name, ",".join(members))]
    out = tmp_path / "w.tsv"
    result = subprocess.run(
        [str(SCRIPT), "weights", str(path), *args, "-o", str(out)], capture_output=True, text=True, timeout=120
    )
    assert (result.returncode, result.stderr) == (0, "")
    lines = out.read_text().splitlines()
    assert [line.split(" ")[1] for line in lines[:105]] == twisst.topology_newicks(list(groups))
    rows = np.array([line.split("\t") for line in lines[106:]], dtype=np.uint64)
    np.testing.assert_array_equal(rows, np.stack([enumerated_counts(tree, groups) for tree in trees]))


def island(k, n, *, seed, **options):
    return msprime.sim_ancestry(
        samples={f"pop_{p}": n for p in range(k)},
        demography=msprime.Demography.island_model([1000] * k, 1e-3),
        sequence_length=1e5,
        random_seed=seed,
        ploidy=1,
        **options,
    )


SEQUENCES = {
    "recombining": lambda k, n: island(k, n, seed=71, recombination_rate=1e-8),
    "polytomies": lambda k, n: msprime.sim_ancestry(
        samples=n * k,
        model=msprime.BetaCoalescent(alpha=1.1),
        population_size=1000,
        sequence_length=1e5,
        recombination_rate=2e-6,
        random_seed=72,
        ploidy=1,
    ),
    "not coalesced": lambda k, n: island(k, n, seed=73, recombination_rate=1e-8, end_time=500),
}


@pytest.mark.parametrize(("k", "per_group"), [(6, 2), (7, 1), (8, 1)])
@pytest.mark.parametrize("name", list(SEQUENCES))
def test_tree_sequences_against_tskit(name, k, per_group):
    ts = SEQUENCES[name](k, per_group)
    groups = [ts.samples()[p::k].tolist() for p in range(k)]
    found = nt.topology_weights(ts, groups)
    assert found.counts.shape == (ts.num_trees, math.prod(range(1, 2 * k - 4, 2)))
    np.testing.assert_array_equal(nt.topology_weights(ts, groups, threads=1).counts, found.counts)
    assert found.topologies == twisst.topology_newicks(list(found.groups))
    expected = oracle_counts(joined_at_the_top(ts) if name == "not coalesced" else ts, groups)
    np.testing.assert_array_equal(found.counts, expected)
    np.testing.assert_array_equal(found.unresolved, found.choices - found.counts.sum(axis=1))
    assert ts.num_trees > 1


@pytest.mark.parametrize("k", [4, 5])
@pytest.mark.parametrize("name", list(SEQUENCES))
def test_the_pass_over_subsets_repeats_four_and_five_groups(name, k):
    ts = SEQUENCES[name](k, 3)
    groups = [ts.samples()[p::k].tolist() for p in range(k)]
    updated = nt.topology_weights(ts, groups).counts
    by_subsets = nt.topology_weights(ts, groups, subsets=True).counts
    place = {splits: s for s, splits in enumerate(shape_splits(k))}
    order = [place[splits] for splits in shape_splits(k, subsets=True)]
    np.testing.assert_array_equal(by_subsets, updated[:, order])
    assert sorted(order) == list(range(len(order)))


@pytest.mark.parametrize(
    ("groups", "message"),
    [
        ({f"G{g}": [f"t{g}_0"] for g in range(9)}, "topology weights need 4 to 8 groups, not 9"),
        ({**{f"G{g}": [f"t{g}_0"] for g in range(5)}, "G5": []}, "groups['G5']: a group needs at least one taxon"),
        ({**{f"G{g}": [f"t{g}_0"] for g in range(5)}, "G5": ["nowhere"]}, "groups['G5']: unknown taxon 'nowhere'"),
        (
            {**{f"G{g}": [f"t{g}_0"] for g in range(5)}, "G5": ["t0_0"]},
            "groups: taxon 't0_0' is in both group 'G0' and group 'G5'",
        ),
    ],
)
def test_bad_groups_of_six_to_eight(groups, message):
    ts = norvane.TreeSet.from_text("(" + ",".join(f"t{g}_0" for g in range(9)) + ");\n")
    with pytest.raises(ValueError) as caught:
        twisst.topology_weights(ts, groups)
    assert str(caught.value) == message


def test_engine_refuses_bad_group_lists():
    ts = norvane.TreeSet.from_text("(a,b,c,d,e,f,g,h,i);\n")
    with pytest.raises(ValueError, match=r"^topology counts take 4 to 8 groups, not 3$"):
        ts._group_topologies_per_tree([[0], [1], [2]])
    with pytest.raises(ValueError, match=r"^topology counts take 4 to 8 groups, not 9$"):
        ts._group_topologies_per_tree([[g] for g in range(9)])
    with pytest.raises(IndexError, match=r"^groups\[5, 0\]: taxon index 9 is outside \[0, 9\)$"):
        ts._group_topologies_per_tree([[0], [1], [2], [3], [4], [9]])


def clades_of_stars(joined_in_a_row: bool):
    """Eight clades of 300 samples, each a star, joined in a caterpillar or
    at one node: 300^8 choices, past 2^64."""
    tables = tskit.TableCollection(sequence_length=1)
    for _ in range(8 * 300):
        tables.nodes.add_row(flags=tskit.NODE_IS_SAMPLE, time=0)
    clades = [tables.nodes.add_row(time=1) for _ in range(8)]
    for c, clade in enumerate(clades):
        for m in range(300):
            tables.edges.add_row(0, 1, clade, c * 300 + m)
    if joined_in_a_row:
        below = clades[0]
        for step, clade in enumerate(clades[1:], 2):
            above = tables.nodes.add_row(time=step)
            tables.edges.add_row(0, 1, above, below)
            tables.edges.add_row(0, 1, above, clade)
            below = above
    else:
        top = tables.nodes.add_row(time=2)
        for clade in clades:
            tables.edges.add_row(0, 1, top, clade)
    tables.sort()
    return tables.tree_sequence(), [list(range(c * 300, c * 300 + 300)) for c in range(8)]


def test_counts_past_64_bits():
    # Every choice shows one shape: 300^8 of them do not fit in 64 bits.
    ts, groups = clades_of_stars(True)
    with pytest.raises(ValueError, match=r"^row: a count over the groups in tree 0 does not fit in 64 bits$"):
        nt.topology_weights(ts, groups)
    # Eight clades at one node resolve nothing: every choice is unresolved,
    # counted exactly past 64 bits.
    ts, groups = clades_of_stars(False)
    found = nt.topology_weights(ts, groups)
    assert found.counts.sum() == 0
    assert found.unresolved.tolist() == [300**8] and 300**8 > 2**64
