"""`norvane weights`: twisst's weights file, checked against the per-tree
counts, read back as twisst's plotting code reads it (comment lines of
topologies, then a tab-separated table), and its one-line errors."""

import gzip
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import treeswift

import norvane

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")
# Three trees, the second with a polytomy, the last two lacking b2.
TREES = "(((a1,a2),(b1,b2)),((c1,d1),c2),d2);\n((a1,b1,c1),(a2,d1),(c2,d2));\n(((a1,c1),a2),(b1,c2),(d1,d2));\n"
GROUPS = {"A": ["a1", "a2"], "B": ["b1", "b2"], "C": ["c1", "c2"], "D": ["d1", "d2"]}


def run(*args):
    return subprocess.run([str(SCRIPT), "weights", *map(str, args)], capture_output=True, text=True, timeout=120)


def read_weights(text):
    """The topologies by name and the table, as twisst's plotting code takes
    them: '#'-lines of name and Newick, then a header and rows."""
    lines = text.splitlines()
    topologies = {}
    while lines and lines[0].startswith("#"):
        name, newick = lines.pop(0)[1:].split(" ")
        topologies[name] = newick
    header = lines[0].split("\t")
    rows = np.array([[int(cell) for cell in line.split("\t")] for line in lines[1:]], dtype=np.int64)
    return topologies, header, rows


def leaf_sets_of_splits(newick):
    tree = treeswift.read_tree_newick(newick)
    leaves = frozenset(tree.labels(leaves=True, internal=False))
    splits = set()
    for node in tree.traverse_postorder(leaves=False):
        below = frozenset(leaf.label for leaf in node.traverse_leaves())
        if 1 < len(below) < len(leaves) - 1:
            splits.add(frozenset([below, leaves - below]))
    return leaves, frozenset(splits)


@pytest.mark.parametrize("form", ["groups", "groups-file"])
def test_weights_file_holds_the_per_tree_counts(tree_file, tmp_path, form):
    path = tree_file(TREES)
    if form == "groups":
        args = [arg for name, members in GROUPS.items() for arg in ("-g", name, ",".join(members))]
    else:
        table = tmp_path / "groups.tsv"
        table.write_text("".join(f"{m}\t{name}\n" for name, members in GROUPS.items() for m in members))
        args = ["--groups-file", table]
    out = tmp_path / "weights.tsv.gz"
    result = run(path, *args, "--unresolved", "-o", out)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "")
    topologies, header, rows = read_weights(gzip.decompress(out.read_bytes()).decode())
    assert list(topologies) == ["topo1", "topo2", "topo3"]
    assert header == ["topo1", "topo2", "topo3", "unresolved"]
    ts = norvane.TreeSet.read(path)
    counts = ts.tally_quartets_per_tree(list(GROUPS), groups=GROUPS)
    np.testing.assert_array_equal(rows[:, :3], counts)
    # Every choice present is counted once: under a topology or as unresolved.
    np.testing.assert_array_equal(rows.sum(axis=1), [16, 8, 8])
    assert rows[1, 3] > 0
    # The three topologies are the three unrooted trees of the four groups.
    shapes = [leaf_sets_of_splits(newick) for newick in topologies.values()]
    assert all(leaves == frozenset(GROUPS) for leaves, _ in shapes)
    assert len({splits for _, splits in shapes}) == 3
    # Topology k is QUARTET_SHAPES[k] of the groups in their order.
    for (_, splits), label in zip(shapes, norvane.TreeSet.QUARTET_SHAPES):
        names = list(GROUPS)
        side = frozenset([names[int(label[0])], names[int(label[1])]])
        assert splits == {frozenset([side, frozenset(GROUPS) - side])}


def test_five_groups_give_fifteen_topologies(tree_file):
    rng = np.random.default_rng(2)
    taxa = [f"{g}{i}" for g in "ABCDE" for i in range(3)]
    lines = []
    for _ in range(4):
        order = list(rng.permutation(taxa))
        while len(order) > 3:
            a, b = order.pop(), order.pop()
            order.insert(int(rng.integers(0, len(order) + 1)), f"({a},{b})")
        lines.append("(" + ",".join(order) + ");\n")
    path = tree_file("".join(lines))
    args = [arg for g in "ABCDE" for arg in ("-g", g, ",".join(f"{g}{i}" for i in range(3)))]
    result = run(path, *args)
    assert result.returncode == 0, result.stderr
    topologies, header, rows = read_weights(result.stdout)
    assert header == [f"topo{k}" for k in range(1, 16)] == list(topologies)
    assert len({leaf_sets_of_splits(newick) for newick in topologies.values()}) == 15
    groups = {g: [f"{g}{i}" for i in range(3)] for g in "ABCDE"}
    np.testing.assert_array_equal(rows, norvane.TreeSet.read(path).tally_quintets_per_tree(list(groups), groups=groups))
    assert (rows.sum(axis=1) == 3**5).all()  # binary trees resolve every choice


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["-g", "A", "a1", "-g", "B", "b1", "-g", "C", "c1"], 1, "topology weights need 4 to 8 groups, not 3"),
        (
            [arg for g in "ABCDEFGHI" for arg in ("-g", g, g.lower() + "1")],
            1,
            "topology weights need 4 to 8 groups, not 9",
        ),
        (["-g", "A", "a1", "-g", "B", "b1", "-g", "C", "c1", "-g", "D", "x9"], 1, "groups['D']: unknown taxon 'x9'"),
        (
            ["-g", "A", "a1,b1", "-g", "B", "b1", "-g", "C", "c1", "-g", "D", "d1"],
            1,
            "groups: taxon 'b1' is in both group 'A' and group 'B'",
        ),
        (["-g", "A", "a1", "-g", "A", "b1"], 2, "group 'A' given more than once"),
        (["-g", "A", ","], 2, "group 'A' has no members"),
        ([], 2, "give the groups as -g NAME MEMBERS or as --map, one of the two"),
    ],
)
def test_weights_errors_are_one_line(tree_file, args, status, message):
    result = run(tree_file(TREES), *args)
    assert result.returncode == status
    assert result.stderr.splitlines() == [f"norvane weights: error: {message}"]
    assert result.stdout == ""
