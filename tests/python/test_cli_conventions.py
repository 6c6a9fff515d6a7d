"""What every command shares: the reading options, --out and its failures,
the exit statuses, the map files and the species tree's names, each run on
every command it concerns."""

import csv
import io
import os
import pathlib
import resource
import subprocess
import sys

import numpy as np
import pytest

import norvane
from conftest import MAMMALS
from norvane.stats import SpeciesTreeWarning, score_branches, table_cf

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")
# Two groups of two, a third of one and three taxa of their own; the last tree lacks a2 and d1.
GENES = "(((a1,a2),(b1,b2)),((c1,d1),e),f);\n((a1,b1,c1),(a2,d1),(b2,e),f);\n(((a1,c1),b2),(b1,e),f);\n"
MAP = {"a1": "A", "a2": "A", "b1": "B", "b2": "B", "c1": "C", "d1": "D", "e": "E"}  # f is left out
GROUPED_SPECIES = "((A,B),((C,D),E),f);"


def run(*args, **kwargs):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=300, **kwargs)


@pytest.fixture
def genes(tmp_path):
    path = tmp_path / "genes.tre"
    path.write_text(GENES)
    return path


def command_line(command, genes, folder, out=None):
    """A run of `command` on the genes, writing to `out` (a path, or None for
    its default), with what it needs beside."""
    species = folder / "species.tre"
    species.write_text("(((a1,a2),(b1,b2)),((c1,d1),e),f);")
    args = {
        "quartets": ["quartets", genes],
        "quintets": ["quintets", genes],
        "weights": ["weights", genes, "-g", "A", "a1,a2", "-g", "B", "b1,b2", "-g", "C", "c1", "-g", "D", "d1,e"],
        "branches": ["branches", species, genes],
    }[command]
    if out is not None:
        args += ["--out", out]
    elif command == "branches":
        args += ["--out", folder / "scored"]
    return args


WRITERS = ["quartets", "quintets", "weights", "branches"]


@pytest.mark.parametrize("command", WRITERS + ["dask"])
@pytest.mark.parametrize(
    "flags, message",
    [
        (["--min-support", "70"], "argument --min-support: must be a proportion from 0 to 1, not 70"),
        (["--support-scale", "permille"], "argument --support-scale: invalid choice: 'permille'"),
        (["--support-index", "x"], "argument --support-index: invalid int value: 'x'"),
        (["--colour"], "unrecognized arguments: --colour"),
    ],
)
def test_command_line_mistakes_exit_2_naming_the_command(command, flags, message, genes, tmp_path):
    args = command_line(command, genes, tmp_path) if command != "dask" else ["dask", genes, "--quintets", genes]
    result = run(*args, *flags)
    assert (result.returncode, result.stdout) == (2, "")
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"norvane {command}: error: {message}")


@pytest.mark.parametrize("command", WRITERS)
def test_reading_options_reach_the_reader(command, genes, tmp_path):
    # Supports on every inner edge of gene 1: contracting below 0.95 leaves it a star.
    genes.write_text("(((a1,a2)0.9,(b1,b2)0.2)0.9,((c1,d1)0.3,e)0.8,f);\n" + GENES.split("\n", 1)[1])
    outputs = []
    for flags in ([], ["--min-support", "0.95", "--support-index", "-1"]):
        out = tmp_path / f"out{len(flags)}"
        result = run(*command_line(command, genes, tmp_path, out), *flags)
        assert result.returncode == 0, result.stderr
        outputs.append([path.read_text() for path in outputs_of(command, out)])
    assert outputs[0] != outputs[1]
    # A bad support index is the data's mistake, as the reader says it.
    result = run(
        *command_line(command, genes, tmp_path, tmp_path / "bad"), "--min-support", "0.5", "--support-index", "5"
    )
    assert result.returncode == 1 and len(result.stderr.splitlines()) == 1


@pytest.mark.parametrize("command", ["quartets", "quintets", "weights"])
def test_out_dash_is_standard_output(command, genes, tmp_path):
    to_stdout = run(*command_line(command, genes, tmp_path, "-"))
    to_file = run(*command_line(command, genes, tmp_path, tmp_path / "table"))
    assert to_stdout.returncode == to_file.returncode == 0, to_stdout.stderr
    assert to_stdout.stdout == (tmp_path / "table").read_text() != ""
    assert not (tmp_path / "-").exists()


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))


def outputs_of(command, out):
    return [pathlib.Path(f"{out}.tre"), pathlib.Path(f"{out}.tsv")] if command == "branches" else [pathlib.Path(out)]


@pytest.mark.parametrize("command", WRITERS)
@pytest.mark.parametrize("failure", ["file size limit", "missing folder", "full device"])
def test_a_failed_write_is_one_line_and_leaves_earlier_files(command, failure, tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text(GENES * 400)  # the tables outgrow the limit
    out = {"missing folder": tmp_path / "no" / "such" / "x", "full device": "/dev/full"}.get(failure, tmp_path / "t")
    if command == "branches" and failure == "full device":
        pytest.skip("branches writes PREFIX.tre and PREFIX.tsv, never a device it is given")
    earlier = [(path, f"earlier {path.name}\n") for path in outputs_of(command, out) if failure == "file size limit"]
    for path, text in earlier:
        path.write_text(text)
    args = command_line(command, genes, tmp_path, out)
    if command == "quintets":
        args += ["--taxa", "a1", "a2", "b1", "b2", "c1", "d1", "e", "f"]
    result = run(*args, preexec_fn=limit_file_size if failure == "file size limit" else None)
    assert result.returncode == 1, result.stderr
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"norvane {command}: error: cannot write ")
    assert line.endswith(
        {
            "file size limit": "File too large",
            "missing folder": "No such file or directory",
            "full device": "No space left on device",
        }[failure]
    )
    assert "Traceback" not in result.stderr
    for path, text in earlier:
        assert path.read_text() == text
    if failure == "file size limit":
        assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
            ["genes.tre", "species.tre"] + [p.name for p, _ in earlier]
        )


def test_branches_replaces_neither_file_unless_both_are_written(genes, tmp_path):
    tree, table = tmp_path / "scored.tre", tmp_path / "scored.tsv"
    tree.write_text("earlier tree\n")
    table.mkdir()  # PREFIX.tsv cannot be written
    result = run(*command_line("branches", genes, tmp_path))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"norvane branches: error: cannot write {table}: Is a directory"]
    assert tree.read_text() == "earlier tree\n"
    table.rmdir()
    result = run(*command_line("branches", genes, tmp_path))
    assert result.returncode == 0 and tree.read_text().startswith("(") and table.read_text().startswith("split\t")


@pytest.mark.parametrize("command", WRITERS)
def test_writing_through_a_link_writes_the_file_it_points_to(command, genes, tmp_path):
    (tmp_path / "real").mkdir()
    out = tmp_path / "link"
    for path, real in zip(outputs_of(command, out), outputs_of(command, tmp_path / "real" / "file")):
        real.write_text("earlier\n")
        path.symlink_to(real)
    result = run(*command_line(command, genes, tmp_path, out))
    assert result.returncode == 0, result.stderr
    for path, real in zip(outputs_of(command, out), outputs_of(command, tmp_path / "real" / "file")):
        assert path.is_symlink() and path.resolve() == real.resolve()
        assert real.read_text() not in ("", "earlier\n")
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == sorted(
        p.name for p in outputs_of(command, tmp_path / "real" / "file")
    )


@pytest.mark.parametrize("command", ["quintets", "weights"])
def test_a_closed_pipe_ends_with_141_and_nothing_on_stderr(command, tmp_path):
    genes = tmp_path / "genes.tre"
    genes.write_text(GENES * 20_000)
    args = command_line(command, genes, tmp_path)
    if command == "quintets":
        args += ["--taxa", "a1", "a2", "b1", "b2", "c1", "d1", "e", "f"]
    reader = subprocess.Popen([str(SCRIPT), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader.stdout.readline()
    reader.stdout.close()
    errors = reader.stderr.read()
    assert reader.wait(timeout=300) == 141
    assert errors == b""


def test_weights_output_is_a_deprecated_name_of_out(genes, tmp_path):
    args = command_line("weights", genes, tmp_path)
    new = run(*args, "--out", tmp_path / "new.tsv")
    for alias in ("--output", "-w"):
        old = run(*args, alias, tmp_path / "old.tsv")
        assert old.returncode == 0
        assert old.stderr == f"norvane weights: warning: {alias} is deprecated and will be removed; use --out\n"
        assert (tmp_path / "old.tsv").read_text() == (tmp_path / "new.tsv").read_text() != ""
    short = run(*args, "-o", tmp_path / "short.tsv")
    assert (short.returncode, short.stderr, new.stderr) == (0, "", "")
    assert (tmp_path / "short.tsv").read_text() == (tmp_path / "new.tsv").read_text()


# The map as each form writes it, with and without the byte-order mark of "UTF-8" in Excel and Notepad.
def map_text(form, mapping):
    if form == "tsv":
        return "".join(f"{taxon}\t{group}\n" for taxon, group in mapping.items())
    return "allele,species\n" + "".join(f"{taxon},{group}\n" for taxon, group in mapping.items())


def map_arguments(command, genes, folder, path, out="-"):
    if command == "weights":  # --map, or --groups-file as twisst names it
        return ["weights", genes, "--map" if "map" in path.name else "--groups-file", path, "--out", out]
    if command == "branches":
        species = folder / "groups.tre"
        species.write_text(GROUPED_SPECIES)
        return ["branches", species, genes, "--map", path, "--out", folder / "scored" if out == "-" else out]
    return [command, genes, "--map", path, "--out", out]


@pytest.mark.parametrize("command", ["quartets", "quintets", "weights", "branches"])
@pytest.mark.parametrize("form", ["tsv", "csv"])
def test_a_byte_order_mark_at_the_head_of_a_map_is_skipped(command, form, genes, tmp_path):
    outputs = []
    for mark in ("", "\ufeff"):
        path = tmp_path / f"map{len(mark)}.txt"
        path.write_text(mark + map_text(form, MAP), encoding="utf-8")
        out = tmp_path / f"out{len(mark)}"
        result = run(*map_arguments(command, genes, tmp_path, path, out))
        assert (result.returncode, result.stderr) == (0, "")
        outputs.append([p.read_text() for p in outputs_of(command, out)])
    assert outputs[0] == outputs[1] and "A" in outputs[0][-1]


@pytest.mark.parametrize("command", ["quartets", "quintets", "weights", "branches"])
def test_a_map_that_matches_no_taxon_is_an_error(command, genes, tmp_path):
    path = tmp_path / "map.tsv"
    path.write_text("a-1\tA\na-2\tA\nb-1\tB\n")
    result = run(*map_arguments(command, genes, tmp_path, path))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [
        f"norvane {command}: error: {path}: none of its 3 taxa is in the trees (such as 'a-1', 'a-2', 'b-1'; "
        "the names must match exactly)"
    ]


@pytest.mark.parametrize("command", ["quartets", "weights", "branches"])
def test_map_lines_of_taxa_in_no_tree_are_named_on_stderr(command, genes, tmp_path):
    path = tmp_path / "map.tsv"
    extra = {f"x{k}": "A" for k in range(7)}
    path.write_text(map_text("tsv", dict(MAP, **extra)))
    result = run(*map_arguments(command, genes, tmp_path, path))
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        f"norvane {command}: warning: {path}: 7 of its taxa are in no tree: 'x0', 'x1', 'x2', 'x3', 'x4', ..."
    ]


def test_branches_and_quartets_treat_left_out_taxa_alike(genes, tmp_path):
    """A taxon the map leaves out is a group of its own in both: the species
    tree names it as a leaf, and its quartet rows are those of the groups."""
    path = tmp_path / "map.tsv"
    path.write_text(map_text("tsv", MAP))
    done = run(*map_arguments("branches", genes, tmp_path, path))
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    rows = list(csv.DictReader(open(tmp_path / "scored.tsv"), delimiter="\t"))
    ts = norvane.TreeSet.read(genes)
    groups = {taxon: MAP.get(taxon, taxon) for taxon in ts.taxa}
    want = score_branches(ts, GROUPED_SPECIES, groups=groups)
    assert [row["split"] for row in rows] == want.table["split"] and len(rows) == 3
    assert [float(row["gN"]) for row in rows] == list(want.table["gN"]) and min(want.table["gN"]) > 0
    assert [row["q1"] for row in rows].count("NA") < 3
    quartets = run(*map_arguments("quartets", genes, tmp_path, path))
    table = list(csv.DictReader(io.StringIO(quartets.stdout)))
    assert {(row["t1"], row["t2"], row["t3"], row["t4"]) for row in table} >= {("A", "B", "C", "f")}


@pytest.mark.parametrize(
    "species, status, message",
    [
        (
            "(((a1,a2),(b1,Gorila_typo)),((c1,d1),e),f);",
            0,
            "norvane branches: warning: species tree: leaf 'Gorila_typo' names no taxon of the gene trees and "
            "holds no genes\nnorvane branches: warning: taxon 'b2' of the gene trees is in no leaf of the species "
            "tree and counts nowhere",
        ),
        (
            "(((a1,a2),(b1,b2)),(c1,d1),e);",
            0,
            "norvane branches: warning: taxon 'f' of the gene trees is in no leaf of the species tree and counts "
            "nowhere",
        ),
    ],
)
def test_branches_names_taxa_the_species_tree_and_genes_do_not_share(genes, tmp_path, species, status, message):
    (tmp_path / "scored.tre").write_text("earlier\n")
    (tmp_path / "species.tre").write_text(species)
    result = run("branches", tmp_path / "species.tre", genes, "--out", tmp_path / "scored")
    assert result.returncode == status
    assert result.stderr.splitlines() == message.split("\n")
    assert ((tmp_path / "scored.tre").read_text() == "earlier\n") == (status == 1)


@pytest.mark.parametrize(
    "species, warning",
    [
        (
            "((a1,a2),(b1,b2,typo),(c1,d1),e,f);",
            "species tree: leaf 'typo' names no taxon of the gene trees and holds no genes",
        ),
        (
            "((a1,a2,x),(b1,b2,y,z),(c1,d1),e,f);",
            "species tree: 3 leaves name no taxon of the gene trees and hold no genes: 'x', 'y', 'z'",
        ),
    ],
)
def test_score_branches_names_leaves_of_no_taxon(species, warning):
    ts = norvane.TreeSet.from_text(GENES)
    with pytest.warns(SpeciesTreeWarning) as caught:
        with_leaves = score_branches(ts, species)
    assert [str(w.message) for w in caught] == [warning]
    assert np.isfinite(with_leaves.table["gCF"]).any()  # the rest is still scored


def test_score_branches_warns_of_gene_taxa_the_species_tree_lacks():
    ts = norvane.TreeSet.from_text(GENES)
    with pytest.warns(UserWarning) as caught:
        table = score_branches(ts, "((a1,a2),(b1,b2),(c1,d1));")
    assert [str(w.message) for w in caught] == [
        "2 taxa of the gene trees are in no leaf of the species tree and count nowhere: 'e', 'f'"
    ]
    assert table.table["split"] and caught[0].filename == __file__


def ladder(names):
    text = names[0]
    for name in names[1:]:
        text = f"({text},{name})"
    return text + ";"


def test_branches_writes_a_ladder_of_5000_species(tmp_path):
    names = [f"s{k}" for k in range(5000)]
    rng = np.random.default_rng(3)
    genes = tmp_path / "genes.tre"
    genes.write_text(ladder(names) + "\n" + ladder(list(rng.permutation(names))) + "\n")
    (tmp_path / "species.tre").write_text(ladder(names))
    result = run("branches", tmp_path / "species.tre", genes, "--out", tmp_path / "scored", "--threads", "2")
    assert result.returncode == 0, result.stderr[-2000:]
    written = (tmp_path / "scored.tre").read_text()
    # Unrooted, the root's two sides join: 4,998 inner nodes, 4,997 of them on an inner branch.
    assert written.count("(") == written.count(")") == 4998 and written.count("[q1=") == 4997
    assert len((tmp_path / "scored.tsv").read_text().splitlines()) == 1 + 4997


@pytest.mark.parametrize("command", ["quartets", "quintets"])
def test_a_default_sample_of_a_larger_whole_says_so(command):
    result = run(command, MAMMALS, "--sample", "5")
    assert result.returncode == 0 and result.stderr == ""
    result = run(command, MAMMALS, "--out", "/dev/null")
    total = {"quartets": 66045, "quintets": 435897}[command]
    assert result.returncode == 0
    assert result.stderr == (
        f"norvane {command}: note: tallying a random sample of 10,000 of the {total:,} {command} "
        "(--sample N for another number, --taxa for chosen taxa)\n"
    )


@pytest.mark.parametrize("sample", [3, 500, 40_000, 66_044])
def test_a_sample_is_distinct_sorted_and_fixed_by_its_seed(sample, tmp_path):
    """Sparse and dense draws alike: `sample` distinct quartets in
    combinations order, the same for a seed and not for another."""

    def rows(seed):
        result = run("quartets", MAMMALS, "--sample", sample, "--seed", seed, "--out", tmp_path / f"{seed}.csv")
        assert result.returncode == 0, result.stderr
        table = list(csv.reader(open(tmp_path / f"{seed}.csv")))[1:]
        return [tuple(row[:4]) for row in table]

    first, again, other = rows(1), rows(1), rows(2)
    assert first == again != other and len(first) == len(set(first)) == sample
    place = {name: k for k, name in enumerate(norvane.TreeSet.read(MAMMALS).taxa)}
    ranks = [tuple(place[name] for name in row) for row in first]
    assert all(list(row) == sorted(row) for row in ranks) and ranks == sorted(ranks)


def test_group_counts_that_are_whole_print_whole(tmp_path):
    """Each gene adds a sum of 1/(n_a n_b n_c n_d) shares to ngenes: a row of
    genes that hold all four groups resolved prints the whole count."""
    genes = tmp_path / "genes.tre"
    genes.write_text("(((a1,a2,a3),(b1,b2,b3)),((c1,c2,c3),d));\n" * 7 + "(((a1,b1),(a2,b2)),(c1,d),a3);\n")
    path = tmp_path / "map.tsv"
    path.write_text("".join(f"{g}{k}\t{g.upper()}\n" for g in "abc" for k in (1, 2, 3)))
    result = run("quartets", genes, "--map", path, "--out", "-")
    assert result.returncode == 0, result.stderr
    (row,) = list(csv.DictReader(io.StringIO(result.stdout)))
    ts = norvane.TreeSet.read(genes)
    groups = dict({f"{g}{k}": g.upper() for g in "abc" for k in (1, 2, 3)}, d="d")
    want = table_cf(ts, [["A", "B", "C", "d"]], groups=groups).ngenes[0]
    assert row["ngenes"] == "8" and want == pytest.approx(8)
    assert [float(row[c]) for c in ("CF12_34", "CF13_24", "CF14_23")] == list(
        table_cf(ts, [["A", "B", "C", "d"]], groups=groups).cfs[0]
    )


def test_the_command_line_keeps_blas_to_one_thread():
    probe = "import os, norvane._cli, numpy; print(os.environ['OPENBLAS_NUM_THREADS'], os.environ['MKL_NUM_THREADS'])"
    env = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")}
    shown = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, timeout=60)
    assert shown.stdout.split() == ["1", "1"], shown.stderr
    env["OPENBLAS_NUM_THREADS"] = "3"  # a user's own choice stays
    shown = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, timeout=60)
    assert shown.stdout.split() == ["3", "1"], shown.stderr


@pytest.mark.parametrize(
    "n, size, sample, shuffled",
    [(30, 4, 200, 2**24), (30, 4, 20_000, 2**24), (30, 4, 20_000, 0), (12, 5, 700, 0), (200, 5, 50, 2**24)],
)
def test_every_way_of_drawing_gives_distinct_rows_in_combinations_order(monkeypatch, n, size, sample, shuffled):
    """By ranks (few or many of the sets) or by rows (a dense draw from a
    whole too big to shuffle, forced here by a small limit)."""
    import math

    from norvane._cli import common

    monkeypatch.setattr(common, "SHUFFLED_RANKS", shuffled)
    rows = common._draw(n, size, sample, 7, math.comb(n, size))
    assert rows.shape == (sample, size) and rows.min() >= 0 and rows.max() < n
    assert (np.diff(rows, axis=1) > 0).all()
    as_tuples = [tuple(row) for row in rows.tolist()]
    assert as_tuples == sorted(set(as_tuples))
    np.testing.assert_array_equal(rows, common._draw(n, size, sample, 7, math.comb(n, size)))
    assert not np.array_equal(rows, common._draw(n, size, sample, 8, math.comb(n, size)))


@pytest.mark.parametrize("mark", ["", "\ufeff"])
def test_a_list_of_quintets_may_begin_with_a_byte_order_mark(mark, tmp_path):
    from norvane._cli.common import read_quintets

    path = tmp_path / "q.tsv"
    path.write_text(mark + "taxon0\ttaxon1\ttaxon2\ttaxon3\ttaxon4\nA\tB\tC\tD\tE\t7\n", encoding="utf-8")
    assert read_quintets(str(path)) == [("A", "B", "C", "D", "E")]
