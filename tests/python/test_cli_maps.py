"""`norvane quartets --map` and `norvane quintets --map`: rows of groups read
from a taxon map, against enumeration of one taxon per group over the
single-taxon calls; the one map reader the commands share; and the star-tree
test column of `norvane quartets --tests`."""

import csv
import io
import itertools
import math
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import norvane
from conftest import MAMMALS
from norvane.stats import table_cf

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")

# Groups of the mammal trees; the taxa the map leaves out stand for themselves.
CLADES = {
    "Apes": ["Human", "Chimpanzee", "Gorilla", "Orangutan"],
    "Rodents": ["Mouse", "Rat", "Kangaroo_Rat", "Guinea_Pig", "Squirrel"],
    "Bats": ["Microbat", "Megabat"],
}
ROWS_OF = ["Apes", "Rodents", "Bats", "Cow", "Chicken"]


def run(*args):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=120)


def write_map(path, groups, form):
    pairs = [(taxon, group) for group, members in groups.items() for taxon in members]
    if form == "tsv":
        path.write_text("".join(f"{taxon}\t{group}\n" for taxon, group in pairs))
    else:
        path.write_text("species,allele\n" + "".join(f"{group},{taxon}\n" for taxon, group in pairs))
    return path


def quartet_rows(text):
    rows = list(csv.reader(io.StringIO(text)))
    return rows[0], {tuple(row[:4]): row[4:] for row in rows[1:]}


def members(trees, name):
    return CLADES.get(name, [name])


@pytest.fixture(scope="module")
def mammals():
    return norvane.TreeSet.read(MAMMALS)


@pytest.mark.parametrize("form", ["tsv", "csv"])
def test_the_phylonetworks_multi_allele_example(tmp_path, form):
    """PhyloNetworks' documented example of countquartetsintrees with a taxon
    map: a1 and a2 are alleles of A."""
    genes = tmp_path / "genes.tre"
    genes.write_text("(E,(a1,B),(a2,D),O);\n(((a1,a2),(B,D)),E);\n")
    taxon_map = write_map(tmp_path / f"map.{form}", {"A": ["a1", "a2"]}, form)
    result = run("quartets", genes, "--map", taxon_map, "--taxa", "A", "B", "D", "E", "O")
    assert (result.returncode, result.stderr) == (0, "")
    header, table = quartet_rows(result.stdout)
    assert header == ["t1", "t2", "t3", "t4", "CF12_34", "CF13_24", "CF14_23", "ngenes"]
    assert [float(x) for x in table[("A", "B", "D", "E")]] == [0.25, 0.25, 0.5, 2]
    assert [float(x) for x in table[("A", "B", "E", "O")]] == [1, 0, 0, 0.5]
    assert len(table) == 5


def enumerated_quartet(trees, row, rule):
    """CFs and ngenes of a row of groups by every one-taxon-per-group choice,
    each a single-taxon quartet, weighted 1/(n_a n_b n_c n_d) within a tree."""
    held = trees.taxon_presence()
    column = {name: k for k, name in enumerate(trees.taxa)}
    choices = list(itertools.product(*(members(trees, g) for g in row)))
    shapes = trees.quartet_shapes(choices)  # (choices, trees)
    totals = np.zeros(3)
    ngenes = 0.0
    for t in range(len(trees)):
        present = [sum(held[t, column[m]] for m in members(trees, g)) for g in row]
        if 0 in present:
            continue
        weight = 1.0 / math.prod(present)
        for shape in shapes[:, t]:
            if shape >= 0:
                totals[shape] += weight
            elif shape == norvane.TreeSet.SHAPE_UNRESOLVED and rule == "mscquartets":
                totals += weight / 3
        ngenes += 1.0 if rule == "mscquartets" else 0.0
    if rule != "mscquartets":
        ngenes = totals.sum()
    return totals / ngenes if ngenes else totals, ngenes


@pytest.mark.parametrize("rule", ["phylonetworks", "mscquartets"])
def test_quartets_of_groups_equal_enumeration_of_their_members(mammals, tmp_path, rule):
    taxon_map = write_map(tmp_path / "map.tsv", CLADES, "tsv")
    result = run("quartets", MAMMALS, "--map", taxon_map, "--taxa", *ROWS_OF, "--unresolved", rule)
    assert (result.returncode, result.stderr) == (0, "")
    _, table = quartet_rows(result.stdout)
    assert list(table) == list(itertools.combinations(ROWS_OF, 4))
    for row, cells in table.items():
        cfs, ngenes = enumerated_quartet(mammals, row, rule)
        np.testing.assert_allclose([float(c) for c in cells], [*cfs, ngenes], rtol=1e-12, atol=1e-12)


def test_quintets_of_groups_equal_the_sum_over_their_members(mammals, tmp_path):
    taxon_map = write_map(tmp_path / "map.csv", CLADES, "csv")
    result = run("quintets", MAMMALS, "--map", taxon_map, "--taxa", *ROWS_OF)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[1].split("\t")[:5] == ROWS_OF
    counts = np.array(lines[1].split("\t")[5:], dtype=np.uint64)
    choices = list(itertools.product(*(members(mammals, g) for g in ROWS_OF)))
    np.testing.assert_array_equal(counts, mammals.tally_quintets(choices).sum(axis=0))
    assert counts.sum() > 0


def test_without_taxa_every_group_and_unmapped_taxon_is_a_row_member(mammals, tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text("(E,(a1,B),(a2,D),O);\n(((a1,a2),(B,D)),E);\n")
    taxon_map = write_map(tmp_path / "map.tsv", {"A": ["a1", "a2"], "Z": ["absent"]}, "tsv")
    result = run("quartets", genes, "--map", taxon_map)
    # A map line of a taxon no tree has is named, and the run goes on without it.
    assert result.returncode == 0
    assert result.stderr == f"norvane quartets: warning: {taxon_map}: 1 of its taxa are in no tree: 'absent'\n"
    _, table = quartet_rows(result.stdout)
    # The map's groups in its order, then the taxa it leaves out in the trees' order.
    assert list(table) == list(itertools.combinations(["A", "E", "B", "D", "O"], 4))


@pytest.mark.parametrize(
    "text, message",
    [
        ("a1\tA\na1\tB\n", "line 2: taxon 'a1' is mapped to both 'A' and 'B'"),
        ("a1\tA\na2\n", "line 2: expected a taxon and its group, tab-separated"),
        ("allele,species\na1,A\na2,\n", "line 3: expected an allele and a species, as the header names them"),
    ],
)
@pytest.mark.parametrize("command", ["quartets", "quintets", "weights", "branches"])
def test_every_command_reads_maps_with_the_same_errors(tmp_path, text, message, command):
    genes = tmp_path / "genes.tre"
    genes.write_text("((a1,B),(a2,D),(E,O));\n")
    taxon_map = tmp_path / "map.txt"
    taxon_map.write_text(text)
    args = {
        "quartets": ["quartets", genes, "--map", taxon_map],
        "quintets": ["quintets", genes, "--map", taxon_map],
        "weights": ["weights", genes, "--groups-file", taxon_map],
        "branches": ["branches", genes, genes, "--map", taxon_map, "--out", tmp_path / "out"],
    }[command]
    result = run(*args)
    assert result.returncode == 1
    assert f"{taxon_map}, {message}" in result.stderr


def test_weights_read_a_phylonetworks_csv_as_its_tab_separated_map(tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text("((a1,b1),(c1,d1));\n((a1,c1),(a2,b1),d1);\n")
    groups = {"A": ["a1", "a2"], "B": ["b1"], "C": ["c1"], "D": ["d1"]}
    outputs = [
        run("weights", genes, "--groups-file", write_map(tmp_path / f"m.{form}", groups, form))
        for form in ("tsv", "csv")
    ]
    assert [o.returncode for o in outputs] == [0, 0]
    assert outputs[0].stdout == outputs[1].stdout


def test_an_unknown_group_is_named(tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text("(E,(a1,B),(a2,D),O);\n")
    taxon_map = write_map(tmp_path / "map.tsv", {"A": ["a1", "a2"]}, "tsv")
    result = run("quartets", genes, "--map", taxon_map, "--taxa", "A", "B", "D", "a1")
    assert result.returncode == 1
    assert "unknown group 'a1'" in result.stderr


def pearson_star_p(counts):
    """The star-tree test from its definition, by other arithmetic: the
    statistic as 3/n * sum(o^2) - n, and its chi-square (two degrees of
    freedom) tail by integrating the density numerically."""
    n = sum(counts)
    if n == 0:
        return math.nan
    statistic = 3.0 / n * sum(c * c for c in counts) - n
    grid = np.linspace(statistic, statistic + 80.0, 200_001)  # the tail past it is e^-40 of the whole
    density = 0.5 * np.exp(-grid / 2)
    return float(np.sum((density[1:] + density[:-1]) / 2 * np.diff(grid)))


def test_star_test_column_and_its_python_form(mammals, tmp_path):
    taxa = ["Human", "Chimpanzee", "Gorilla", "Macaque", "Tarsier", "Cow"]
    result = run("quartets", MAMMALS, "--taxa", *taxa, "--tests")
    assert (result.returncode, result.stderr) == (0, "")
    header, table = quartet_rows(result.stdout)
    assert header[-1] == "p_star" and len(header) == 9
    rows = list(table)
    counts = mammals.tally_quartets(rows)
    python_form = table_cf(mammals, rows, tests=True)
    assert table_cf(mammals, rows).p_star is None
    for k, row in enumerate(rows):
        expected = pearson_star_p(counts[k].tolist())
        assert float(table[row][-1]) == pytest.approx(expected, rel=1e-6, abs=1e-9)
        assert python_form.p_star[k] == pytest.approx(expected, rel=1e-6, abs=1e-9)


def test_star_test_of_group_rows_is_on_their_weighted_counts(tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text("(E,(a1,B),(a2,D),O);\n(((a1,a2),(B,D)),E);\n")
    taxon_map = write_map(tmp_path / "map.tsv", {"A": ["a1", "a2"]}, "tsv")
    result = run("quartets", genes, "--map", taxon_map, "--taxa", "A", "B", "D", "E", "--tests")
    assert (result.returncode, result.stderr) == (0, "")
    _, table = quartet_rows(result.stdout)
    assert float(table[("A", "B", "D", "E")][-1]) == pytest.approx(pearson_star_p([0.5, 0.5, 1.0]), rel=1e-6)


def test_star_test_of_a_row_without_genes_is_na(tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text("(A,B,C,D);\n")
    result = run("quartets", genes, "--tests")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[1] == "A,B,C,D,0.0,0.0,0.0,0,NA"
