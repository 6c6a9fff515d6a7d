"""One convention for the statistics: the TreeSet first as `ts`, `trees`
for tree indexes, keyword options of one name, results whose `.table` is a
pandas frame's columns; and each older form working with a DeprecationWarning."""

import io

import numpy as np
import pandas as pd
import pytest

import norvane
import norvane.stats as stats
from norvane.stats import (
    branch_lengths,
    concordance,
    local_posteriors,
    score_branches,
    star_test,
    table_cf,
    topology_weights,
    write_table_cf,
)

# Five genes; the fourth lacks c1 and e, the last leaves a1, b1 and c1 unresolved.
GENES = (
    "(((a1,a2),(b1,b2)),((c1,d1),e));\n((a1,b1),(a2,d1),(b2,(c1,e)));\n(((a1,c1),b2),(b1,e),(a2,d1));\n"
    "((a1,a2),(b1,b2),d1);\n((a1,b1,c1),(a2,b2),(d1,e));\n"
)
QUARTETS = [("a1", "b1", "c1", "d1"), ("a2", "b2", "d1", "e"), ("a1", "a2", "b1", "e")]
# Effective counts of two branches, their q1 and EN.
EFFECTIVE = np.array([(30.0, 12.0, 8.0), (5.0, 9.0, 6.0)])
Q1, EN = EFFECTIVE[:, 0] / EFFECTIVE.sum(axis=1), EFFECTIVE.sum(axis=1)
GROUPS = {"a1": "A", "a2": "A", "b1": "B", "b2": "B", "c1": "c1", "d1": "d1", "e": "e"}


@pytest.fixture(scope="module")
def ts():
    return norvane.TreeSet.from_text(GENES)


@pytest.mark.parametrize("unresolved", ["phylonetworks", "mscquartets"])
@pytest.mark.parametrize("weighted", [False, True])
def test_table_cf_trees_are_tree_indexes(ts, unresolved, weighted):
    """`trees=` selects genes as taking those genes alone does, a gene
    listed twice counting twice."""
    chosen = [3, 0, 3, 4]
    weights = [0.5, 2.0, 1.0, 3.0] if weighted else None
    got = table_cf(ts, QUARTETS, trees=chosen, weights=weights, unresolved=unresolved)
    lines = GENES.splitlines()
    alone = norvane.TreeSet.from_text("".join(lines[k] + "\n" for k in chosen))
    want = table_cf(alone, QUARTETS, weights=weights, unresolved=unresolved)
    np.testing.assert_allclose(got.cfs, want.cfs)
    np.testing.assert_allclose(got.ngenes, want.ngenes)
    assert got.ngenes.dtype == want.ngenes.dtype


@pytest.mark.parametrize("groups", [None, GROUPS])
def test_table_cf_carries_its_names_and_makes_a_frame(ts, groups):
    rows = [("A", "B", "c1", "d1"), ("A", "B", "d1", "e")] if groups else QUARTETS
    result = table_cf(ts, rows, groups=groups, tests=True)
    assert result.quartets.tolist() == [list(row) for row in rows]
    by_index = table_cf(ts, [[0, 2, 4, 5]] if groups is None else [[0, 1, 3, 4]], groups=groups)
    names = ["a1", "a2", "b1", "b2", "c1", "d1", "e"] if groups is None else ["A", "B", "c1", "d1", "e"]
    want_names = [ts.taxa[i] for i in (0, 2, 4, 5)] if groups is None else [names[i] for i in (0, 1, 3, 4)]
    assert by_index.quartets.tolist() == [want_names]
    frame = pd.DataFrame(result.table)
    assert list(frame.columns) == ["t1", "t2", "t3", "t4", "CF12_34", "CF13_24", "CF14_23", "ngenes", "p_star"]
    np.testing.assert_array_equal(frame[["CF12_34", "CF13_24", "CF14_23"]].to_numpy(), result.cfs)
    np.testing.assert_array_equal(frame["ngenes"].to_numpy(), result.ngenes)
    assert frame["t1"].tolist() == [row[0] for row in rows]


def test_write_table_cf_writes_what_the_command_writes(ts, tmp_path):
    import subprocess
    import sys

    genes = tmp_path / "genes.tre"
    genes.write_text(GENES)
    script = __import__("pathlib").Path(sys.executable).with_name("norvane")
    command = subprocess.run(
        [str(script), "quartets", str(genes), "--taxa", "a1", "b1", "c1", "d1", "e", "--tests"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert command.returncode == 0, command.stderr
    rows = [line.split(",")[:4] for line in command.stdout.splitlines()[1:]]
    out = io.StringIO()
    write_table_cf(out, table_cf(norvane.TreeSet.read(genes), rows, tests=True))
    assert out.getvalue() == command.stdout
    write_table_cf(tmp_path / "t.csv", table_cf(norvane.TreeSet.read(genes), rows, tests=True))
    assert (tmp_path / "t.csv").read_text() == command.stdout
    with pytest.raises(ValueError, match="needs the quartets' names"):
        write_table_cf(out, concordance(np.zeros((1, 3), np.uint64)))


def test_write_table_cf_quotes_names_as_csv_does(tmp_path):
    import csv

    (tmp_path / "g.tre").write_text("(('a,1',b),(c,'d\"q'));\n")
    ts = norvane.TreeSet.read(tmp_path / "g.tre")
    assert "a,1" in ts.taxa and 'd"q' in ts.taxa
    table = table_cf(ts, [ts.taxa])
    out = io.StringIO()
    write_table_cf(out, table)
    assert list(csv.reader(io.StringIO(out.getvalue())))[1][:4] == list(ts.taxa)


def test_topology_weights_result_unpacks_and_makes_a_frame(ts):
    groups = {"A": ["a1", "a2"], "B": ["b1", "b2"], "C": ["c1"], "D": ["d1", "e"]}
    result = topology_weights(ts, groups)
    counts, unresolved = result
    np.testing.assert_array_equal(counts, ts.tally_quartets_per_tree(list(groups), groups=groups))
    frame = pd.DataFrame(result.table)
    assert list(frame.columns) == ["topo1", "topo2", "topo3", "unresolved"]
    assert frame["unresolved"].tolist() == unresolved and len(frame) == len(ts)
    picked = topology_weights(ts, groups, trees=[4, 1])
    np.testing.assert_array_equal(picked.counts, counts[[4, 1]])
    assert picked.unresolved == [unresolved[4], unresolved[1]]


def test_branch_scores_make_a_frame_with_the_tree_beside(ts):
    scores = score_branches(ts, "(((a1,a2),(b1,b2)),((c1,d1),e));")
    frame = pd.DataFrame(scores.table)
    assert len(frame) == len(scores) == 4
    assert {"split", "q1", "EN", "gCF", "quartets1", "quartets3", "undefined"} <= set(frame.columns)
    np.testing.assert_array_equal(frame[["quartets1", "quartets2", "quartets3"]].to_numpy(), scores.quartets)
    assert 0 < scores.normalized_quartet_score <= 1 and scores.quartet_score > 0
    assert set(scores.tree) == {"leaves", "parents", "leaf", "branches"}


# Each older form, the warning it gives, and the newer form it equals.
DEPRECATED = [
    (
        lambda ts: table_cf(trees=ts, quartets=QUARTETS),
        lambda ts: table_cf(ts, QUARTETS),
        r"table_cf\(\): the TreeSet is the first argument, ts; trees= now means tree indexes",
    ),
    (
        lambda ts: topology_weights(trees=ts, groups={"A": ["a1"], "B": ["b1"], "C": ["c1"], "D": ["d1"]}),
        lambda ts: topology_weights(ts, {"A": ["a1"], "B": ["b1"], "C": ["c1"], "D": ["d1"]}),
        r"topology_weights\(\): the TreeSet is the first argument",
    ),
    (
        lambda ts: concordance(ts.tally_quartets(QUARTETS), None, "phylonetworks"),
        lambda ts: concordance(ts.tally_quartets(QUARTETS), unresolved="phylonetworks"),
        r"concordance\(\): rule= is deprecated; use the keyword unresolved=",
    ),
    (
        lambda ts: concordance(ts.tally_quartets(QUARTETS), rule="phylonetworks"),
        lambda ts: concordance(ts.tally_quartets(QUARTETS)),
        r"rule= is deprecated",
    ),
    (
        lambda ts: score_branches(ts, "(((a1,a2),(b1,b2)),((c1,d1),e));")["q1"],
        lambda ts: score_branches(ts, "(((a1,a2),(b1,b2)),((c1,d1),e));").table["q1"],
        r"score_branches\(\.\.\.\)\['q1'\] is deprecated: use \.table\['q1'\]",
    ),
    (
        lambda ts: score_branches(ts, "(((a1,a2),(b1,b2)),((c1,d1),e));")["quartet_score"],
        lambda ts: score_branches(ts, "(((a1,a2),(b1,b2)),((c1,d1),e));").quartet_score,
        r"is deprecated",
    ),
    (
        lambda ts: stats.p_star,
        lambda ts: star_test,
        r"norvane\.stats\.p_star is deprecated; use norvane\.stats\.star_test",
    ),
    (lambda ts: stats.branches.p_star, lambda ts: star_test, r"p_star is deprecated"),
    (
        lambda ts: local_posteriors(EFFECTIVE, 2.0),
        lambda ts: local_posteriors(EFFECTIVE, lam=2.0),
        r"local_posteriors\(\): lam as a positional argument is deprecated; use the keyword lam=",
    ),
    (
        lambda ts: branch_lengths(Q1, EN, 2.0),
        lambda ts: branch_lengths(Q1, EN, lam=2.0),
        r"branch_lengths\(\): lam as a positional argument is deprecated",
    ),
]


@pytest.mark.parametrize("old, new, message", DEPRECATED)
def test_older_forms_work_with_a_deprecation_warning(ts, old, new, message):
    with pytest.warns(DeprecationWarning, match=message) as caught:
        got = old(ts)
    assert all(w.filename == __file__ for w in caught)
    want = new(ts)
    if callable(want):
        assert got is want
    else:
        assert type(got) is type(want)
        for a, b in zip(got, want) if isinstance(want, tuple) else [(got, want)]:
            np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ts: table_cf(QUARTETS), TypeError, "table_cf(): ts must be a norvane.TreeSet, not 'list'"),
        (
            lambda ts: concordance(ts.tally_quartets(QUARTETS), unresolved="x", rule="y"),
            TypeError,
            "concordance() takes unresolved= or its older name rule=, not both",
        ),
        (
            lambda ts: local_posteriors(EFFECTIVE, 2.0, lam=1.0),
            TypeError,
            "local_posteriors() got lam both as a positional argument and as the keyword lam=",
        ),
        (
            lambda ts: branch_lengths(Q1, EN, 2.0, 1.0),
            TypeError,
            "branch_lengths() takes at most 3 positional arguments (4 given)",
        ),
        (lambda ts: table_cf(ts, QUARTETS, trees=[9]), IndexError, None),
        (lambda ts: table_cf(ts, QUARTETS, trees=[9], unresolved="mscquartets"), IndexError, None),
    ],
)
def test_misuse_is_named(ts, call, error, message):
    with pytest.raises(error) as caught:
        call(ts)
    if message is not None:
        assert str(caught.value) == message


def test_stats_exports_one_name_per_statistic():
    assert "p_star" not in stats.__all__ and "star_test" in stats.__all__
    assert {"BranchScores", "TopologyWeights", "TableCF", "write_table_cf"} <= set(stats.__all__)


@pytest.mark.parametrize("unresolved", ["phylonetworks", "mscquartets"])
def test_both_forms_of_groups_give_one_table(ts, unresolved):
    """Taxon -> group and group -> taxa (by name or index) read alike, rows
    of group indexes numbering the groups in the mapping's order."""
    by_group: dict = {}
    for taxon, group in GROUPS.items():
        by_group.setdefault(group, []).append(taxon)
    by_index = {group: [ts.taxa.index(t) for t in members] for group, members in by_group.items()}
    rows = [("A", "B", "c1", "d1"), ("A", "B", "d1", "e"), ("A", "c1", "d1", "e")]
    want = table_cf(ts, rows, groups=GROUPS, unresolved=unresolved)
    order = list(by_group)
    for groups in (by_group, by_index):
        for form in (rows, [[order.index(g) for g in row] for row in rows]):
            got = table_cf(ts, form, groups=groups, unresolved=unresolved)
            np.testing.assert_array_equal(got.cfs, want.cfs)
            np.testing.assert_array_equal(got.ngenes, want.ngenes)
            assert got.quartets.tolist() == [list(row) for row in rows]
