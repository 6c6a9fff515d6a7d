"""norvane.dask on a LocalCluster of two worker processes: the sharded counts
and shapes equal one process's TreeSet.read exactly, whatever the cut and
whatever the files (NEXUS, multi-line, gzip, several), the reader's errors
come through as they are, and a worker that dies in a call costs a reload or a
clear error, never a partial sum, even when the files have changed or gone
meanwhile."""

import functools
import gzip
import itertools
import logging
import os
import pathlib
import re
import shutil
import subprocess
import sys

import dask_faults
import door_inputs
import numpy as np
import pytest

import norvane
from conftest import MAMMALS, SIMULATED

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
dask_tally = pytest.importorskip("norvane.dask")

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")
FAULTS = pathlib.Path(__file__).with_name("dask_faults.py")


@pytest.fixture(scope="module")
def cluster():
    # A worker that the fault tests kill is started again by its nanny; on a
    # busy machine it may take longer than the 15 s after which LocalCluster
    # takes a worker that has not come back for lost, and closes its nanny
    # for good. Wait as long as the client fixture does.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "600s"}):
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, silence_logs=logging.CRITICAL, dashboard_address=None
        ) as cluster:
            yield cluster


@pytest.fixture(scope="module")
def cluster_client(cluster):
    with distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def client(cluster_client):
    """The module's client, once both workers are up (a fault test kills them;
    on a machine whose cores are busy a worker can take over a minute to restart)."""
    cluster_client.wait_for_workers(2, timeout=600)
    return cluster_client


def one_process(*paths, **options):
    """All the files' trees in one TreeSet, as TreeSet.read reads them."""
    return norvane.TreeSet.read(list(paths), **options)


def random_quintets(taxa, count, seed):
    rng = np.random.default_rng(seed)
    return [tuple(rng.choice(taxa, 5, replace=False).tolist()) for _ in range(count)]


@pytest.fixture(scope="module")
def bundled():
    """Both bundled files, their quintets (from each file and across them) and a bootstrap replicate."""
    reference = one_process(MAMMALS, SIMULATED)
    mammals, simulated = norvane.TreeSet(MAMMALS), norvane.TreeSet(SIMULATED)
    quintets = (
        random_quintets(mammals.taxa, 60, 1)
        + random_quintets(simulated.taxa, 60, 2)
        + random_quintets(reference.taxa, 30, 3)
    )
    replicate = np.random.default_rng(4).integers(0, len(reference), len(reference))
    return reference, (mammals, simulated), quintets, replicate


@pytest.mark.parametrize("shards", [1, 2, 5])
def test_bundled_files_equal_one_process(client, bundled, shards):
    reference, files, quintets, replicate = bundled
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], shards) as trees:
        assert trees.shard_count == shards
        assert len(trees) == len(reference) == sum(map(len, files))
        assert trees.taxa == reference.taxa
        assert trees.sources == tuple((str(f), n, name) for f, n, name in reference.sources)
        expected = reference.tally_quintets(quintets)
        # The file loader's trees, file by file, give the same sums.
        assert np.array_equal(expected[:60], files[0].tally_quintets(quintets[:60]))
        assert np.array_equal(expected[60:120], files[1].tally_quintets(quintets[60:120]))
        got = trees.tally_quintets(quintets)
        assert got.dtype == np.uint64 and got.shape == (len(quintets), 15)
        assert np.array_equal(got, expected)
        by_index = np.array([[trees.taxa.index(name) for name in q] for q in quintets])
        assert np.array_equal(trees.tally_quintets(by_index), expected)
        assert np.array_equal(
            trees.tally_quintets(quintets, trees=replicate), reference.tally_quintets(quintets, trees=replicate)
        )
        some = np.array([5, 5, 5, 2923, 424, 423, 0])
        assert np.array_equal(
            trees.tally_quintets(quintets, trees=some), reference.tally_quintets(quintets, trees=some)
        )
        assert np.array_equal(trees.tally_quintets(quintets, progress=True), expected)
        assert np.array_equal(trees.tally_quintets(quintets, threads=1), expected)
        shapes = trees.quintet_shapes(quintets[:40])
        assert shapes.dtype == np.int8
        assert np.array_equal(shapes, reference.quintet_shapes(quintets[:40]))


@pytest.mark.parametrize("shards", [2, 5])
def test_quartets_and_weights_equal_one_process(client, bundled, shards):
    reference, _, quintets, replicate = bundled
    quartets = [q[1:] for q in quintets]
    rng = np.random.default_rng(6)
    # Whole weights add up exactly in any order; others to the last bits.
    whole, fractional = rng.integers(0, 4, len(reference)).astype(float), rng.random(len(replicate))
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], shards) as trees:
        got = trees.tally_quartets(quartets)
        assert got.dtype == np.uint64 and got.shape == (len(quartets), 3)
        assert np.array_equal(got, reference.tally_quartets(quartets))
        assert np.array_equal(
            trees.tally_quartets(quartets, trees=replicate), reference.tally_quartets(quartets, trees=replicate)
        )
        assert np.array_equal(trees.quartet_shapes(quartets[:40]), reference.quartet_shapes(quartets[:40]))
        for method in ("tally_quintets", "tally_quartets"):
            rows = quintets if method == "tally_quintets" else quartets
            summed = getattr(trees, method)(rows, weights=whole)
            assert summed.dtype == np.float64
            assert np.array_equal(summed, getattr(reference, method)(rows, weights=whole))
            np.testing.assert_allclose(
                getattr(trees, method)(rows, trees=replicate, weights=fractional),
                getattr(reference, method)(rows, trees=replicate, weights=fractional),
                rtol=1e-12,
            )
        assert trees.tally_quartets(quartets, trees=[], weights=[]).shape == (len(quartets), 3)


# Reader rules at every cut: CR LF, trees over lines and several on a line, a
# last tree without a line feed, an empty file, a gzip file of two members, and
# taxa F and G that only some trees (so some shards) have.
EDGE_FILES = [
    b"((A,B),C,(D,E));\r\n\n((A,C),\nB,(D,E)); (((((((((A,B),C),D),E),G),H),I),J),K);\n((A,F),B,(C,D),E);",
    b"",
    gzip.compress(b"\r\n((F,B),A,(C,E),D);\n") + gzip.compress(b"\n((G,A),(B,C),(D,F));"),
    door_inputs.NEXUS,
]


# Fewer shards than files (runs of whole files), as many, and more (parts of
# files), up to more shards than trees.
@pytest.mark.parametrize("shards", [1, 2, 3, 4, 7, 40])
def test_every_cut_equals_one_process(client, tmp_path, shards):
    paths = []
    for k, text in enumerate(EDGE_FILES):
        paths.append(tmp_path / f"edge-{k}.tre")
        paths[-1].write_bytes(text)
    reference = one_process(*paths)
    assert len(reference) == 10
    quintets = list(itertools.permutations("ABCDEFG", 5))[::7] + [("F", "G", "A", "B", "C")]
    with dask_tally.open_sharded(client, paths, shards) as trees:
        assert trees.sources == tuple((str(f), n, name) for f, n, name in reference.sources)
        assert len(trees) == len(reference)
        assert trees.taxa == reference.taxa
        assert np.array_equal(trees.tally_quintets(quintets), reference.tally_quintets(quintets))
        chosen = np.array([8, 8, 4, 0, 1, 6, 7, 4, 9])
        assert np.array_equal(
            trees.tally_quintets(quintets, trees=chosen), reference.tally_quintets(quintets, trees=chosen)
        )
        assert trees.tally_quintets(quintets, trees=[]).sum() == 0
        assert trees.tally_quintets([]).shape == (0, 15)
        assert np.array_equal(trees.quintet_shapes(quintets, threads=2), reference.quintet_shapes(quintets))
        assert trees.quintet_shapes([]).shape == (0, 10)
        quartets = list(itertools.permutations("ABCDEFG", 4))[::5]
        weights = np.arange(1.0, 11.0)
        assert np.array_equal(
            trees.tally_quartets(quartets, weights=weights), reference.tally_quartets(quartets, weights=weights)
        )
        assert np.array_equal(
            trees.tally_quartets(quartets, trees=chosen, weights=weights[:9]),
            reference.tally_quartets(quartets, trees=chosen, weights=weights[:9]),
        )
        assert np.array_equal(trees.quartet_shapes(quartets), reference.quartet_shapes(quartets))


@pytest.mark.parametrize(
    "quintets, tree_selection",
    [
        ([("Human", "Chimpanzee", "Gorilla", "Mouse", "Nobody")], None),
        ([("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat"), ("Human", "Chimpanzee", "Gorilla", "Mouse")], None),
        ([("Human", "Chimpanzee", "Gorilla", "Mouse", 7)], None),
        (["Human"], None),
        ("Human", None),
        (np.array([[0, 1, 2, 3, 137]]), None),
        (np.array([[0, 1, 2, 3, -1]]), None),
        (np.array([[0, 1, 2, 3]]), None),
        (np.array([[0.0, 1, 2, 3, 4]]), None),
        (np.array([[0, 1, 2, 3, 4]]), [0, 2924]),
        (np.array([[0, 1, 2, 3, 4]]), [-1]),
        (np.array([[0, 1, 2, 3, 4]]), [[0, 1]]),
        (np.array([[0, 1, 2, 3, 4]]), [0.5]),
        (np.array([[0, 1, 2, 3, 4]]), {"threads": 0}),
        (np.array([[0, 1, 2, 3, 4]]), {"threads": "2"}),
        (np.array([[0, 1, 2, 3, 4]]), {"weights": [1.0, 2.0]}),
        (np.array([[0, 1, 2, 3, 4]]), {"trees": [0, 1], "weights": [1.0, float("nan")]}),
        (np.array([[0, 1, 2, 3, 4]]), {"trees": [0], "weights": [-1]}),
        (np.array([[0, 1, 2, 3, 4]]), {"trees": [0], "weights": ["1"]}),
        (np.array([[0, 1, 2, 3, 4]]), {"trees": [0], "weights": [[1.0]]}),
        (np.array([[0, 1, 2, 3, 4]]), {"trees": [0], "weights": [1.0], "threads": 1025}),
    ],
)
def test_bad_arguments_fail_as_on_one_process(client, bundled, quintets, tree_selection):
    reference = bundled[0]
    options = tree_selection if isinstance(tree_selection, dict) else {"trees": tree_selection}
    with pytest.raises(Exception) as expected:
        reference.tally_quintets(quintets, **options)
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], 2) as trees:
        with pytest.raises(type(expected.value), match="^" + re.escape(str(expected.value)) + "$"):
            trees.tally_quintets(quintets, **options)
        if options == {"trees": None}:  # a bad quintet: quintet_shapes refuses it alike
            with pytest.raises(type(expected.value), match="^" + re.escape(str(expected.value)) + "$"):
                trees.quintet_shapes(quintets)
        assert trees.tally_quintets([("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")]).sum() == 424


@pytest.mark.parametrize(
    "quartets",
    [
        [("Human", "Chimpanzee", "Gorilla", "Nobody")],
        [("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")],
        np.array([[0, 1, 2]]),
        np.array([[0, 1, 2, 137]]),
    ],
)
def test_bad_quartets_fail_as_on_one_process(client, bundled, quartets):
    reference = bundled[0]
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], 2) as trees:
        for method in ("tally_quartets", "quartet_shapes"):
            with pytest.raises(Exception) as expected:
                getattr(reference, method)(quartets)
            with pytest.raises(type(expected.value), match="^" + re.escape(str(expected.value)) + "$"):
                getattr(trees, method)(quartets)


@pytest.mark.parametrize("shards", [1, 2, 3])
def test_bad_file_raises_the_readers_error(client, tmp_path, shards):
    path = tmp_path / "bad.tre"
    lines = [b"((A,B),C,(D,E));\n"] * 10
    lines[6] = b"((A,\xff),C,(D,E));\n"
    path.write_bytes(b"".join(lines))
    with pytest.raises(ValueError) as expected:
        norvane.TreeSet.read(path)
    assert "line 7, column 5" in str(expected.value)
    with pytest.raises(ValueError) as caught:
        dask_tally.open_sharded(client, path, shards)
    assert caught.value.args == expected.value.args
    with pytest.raises(FileNotFoundError, match=re.escape(str(tmp_path / "missing.tre"))):
        dask_tally.open_sharded(client, [MAMMALS, tmp_path / "missing.tre"])
    with pytest.raises(IsADirectoryError, match=re.escape(str(tmp_path))):
        dask_tally.open_sharded(client, [MAMMALS, tmp_path], 2)


@pytest.fixture
def no_second_chances(cluster, client, monkeypatch):
    """A task whose worker dies fails at once, so the recipe's own reload and
    retry do the work; the workers can unpickle the dying tally."""
    monkeypatch.setattr(cluster.scheduler, "allowed_failures", 0)
    client.upload_file(str(FAULTS))


@pytest.mark.usefixtures("no_second_chances")
def test_worker_killed_mid_call_reloads_the_shard(client, bundled, monkeypatch, tmp_path):
    reference, _, quintets, _ = bundled
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], 2) as trees:
        dying = functools.partial(dask_faults.tally_or_die, dask_tally._tally_shard, str(tmp_path / "killed"))
        monkeypatch.setattr(dask_tally, "_tally_shard", dying)
        assert np.array_equal(trees.tally_quintets(quintets), reference.tally_quintets(quintets))
        assert (tmp_path / "killed").exists()


@pytest.mark.usefixtures("no_second_chances")
def test_shard_lost_twice_is_a_clear_error(client, bundled, monkeypatch):
    reference, _, quintets, _ = bundled
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], 2) as trees:
        with monkeypatch.context() as patch:
            dying = functools.partial(dask_faults.tally_or_die, dask_tally._tally_shard, None)
            patch.setattr(dask_tally, "_tally_shard", dying)
            lost = rf"^shard 1 of 2 \({MAMMALS} trees 1-424\) failed, and again after reloading: "
            with pytest.raises(RuntimeError, match=lost):
                trees.tally_quintets(quintets)
        # The workers come back, and so do the shards.
        client.wait_for_workers(2, timeout=60)
        assert np.array_equal(trees.tally_quintets(quintets), reference.tally_quintets(quintets))


def test_command_line(client, bundled, tmp_path):
    reference, _, quintets, _ = bundled
    table = tmp_path / "q.tsv"
    # The table of `norvane quintets`, header and counts included, lists quintets too.
    table.write_text(
        "\t".join(["taxon0", "taxon1", "taxon2", "taxon3", "taxon4", "((0,1),2,(3,4))"])
        + "\n"
        + "".join("\t".join(q) + "\t0\n" for q in quintets[:20])
    )
    out = tmp_path / "counts.tsv"
    address = client.scheduler.address
    done = subprocess.run(
        [
            str(SCRIPT),
            "dask",
            str(MAMMALS),
            str(SIMULATED),
            "--quintets",
            str(table),
            "--scheduler",
            address,
            "--shards",
            "3",
            "--threads",
            "1",
            "--out",
            str(out),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    rows = [line.split("\t") for line in out.read_text().splitlines()]
    listed = subprocess.run([str(SCRIPT), "quintets", str(MAMMALS), "--sample", "1"], capture_output=True, text=True)
    assert rows[0] == listed.stdout.splitlines()[0].split("\t")
    assert rows[0] == [f"taxon{k}" for k in range(5)] + list(norvane.TreeSet.QUINTET_SHAPES)
    assert [tuple(r[:5]) for r in rows[1:]] == quintets[:20]
    assert np.array_equal(np.array([r[5:] for r in rows[1:]], dtype=np.uint64), reference.tally_quintets(quintets[:20]))

    table.write_text("Human\tChimpanzee\tGorilla\tMouse\tNobody\n")
    done = subprocess.run(
        [str(SCRIPT), "dask", str(MAMMALS), "--quintets", str(table), "--scheduler", address, "--out", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "norvane dask: error: quintets[0]: unknown taxon 'Nobody'"
    assert "Traceback" not in done.stderr

    done = subprocess.run(
        [str(SCRIPT), "dask", str(MAMMALS), "--quintets", str(table), "--shards", "0"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 2
    assert done.stderr.splitlines() == ["norvane dask: error: argument --shards: must be at least 1, not 0"]


@pytest.fixture
def own_copy(tmp_path):
    """A copy of the mammals file that a test may change; two shards of 212 trees."""
    path = tmp_path / "mammals.tre"
    shutil.copyfile(MAMMALS, path)
    return path


def killing(marker):
    """norvane.dask's tally, killing the worker of shard 1 once."""
    return functools.partial(dask_faults.tally_or_die, dask_tally._tally_shard, str(marker))


@pytest.mark.usefixtures("no_second_chances")
def test_shard_whose_file_went_raises_until_it_is_back(client, bundled, own_copy, monkeypatch, tmp_path):
    quintets = [("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")]
    expected = norvane.TreeSet(MAMMALS).tally_quintets(quintets)
    with dask_tally.open_sharded(client, own_copy, 2) as trees:
        away = own_copy.with_suffix(".away")
        os.rename(own_copy, away)
        with monkeypatch.context() as patch:
            patch.setattr(dask_tally, "_tally_shard", killing(tmp_path / "killed"))
            with pytest.raises(
                dask_tally.StaleShardError,
                match=r"^shard 1 of 2 \(\S+ trees 1-212\) was loaded again, it failed: .*No such file",
            ):
                trees.tally_quintets(quintets)
        assert (tmp_path / "killed").exists()
        with pytest.raises(dask_tally.StaleShardError):
            trees.quintet_shapes(quintets)
        # Once the file is back as it was, the shard is loaded afresh.
        os.rename(away, own_copy)
        assert np.array_equal(trees.tally_quintets(quintets), expected)
        assert np.array_equal(trees.quintet_shapes(quintets), norvane.TreeSet(MAMMALS).quintet_shapes(quintets))


@pytest.mark.usefixtures("no_second_chances")
def test_shard_of_a_changed_file_raises(client, own_copy, monkeypatch, tmp_path):
    quintets = [("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")]
    with dask_tally.open_sharded(client, own_copy, 2) as trees:
        assert len(trees) == 424
        with open(own_copy, "ab") as f:
            f.write(MAMMALS.read_bytes()[: len(MAMMALS.read_bytes()) // 2].rsplit(b"\n", 1)[0] + b"\n")
        monkeypatch.setattr(dask_tally, "_tally_shard", killing(tmp_path / "killed"))
        with pytest.raises(dask_tally.StaleShardError, match=rf"was loaded again, {own_copy} has changed"):
            trees.tally_quintets(quintets)
        assert (tmp_path / "killed").exists()
        assert len(trees) == 424


@pytest.fixture(scope="module")
def door_cases(tmp_path_factory):
    return door_inputs.write_cases(tmp_path_factory.mktemp("doors"))


@pytest.mark.parametrize("case", list(door_inputs.CASES))
@pytest.mark.parametrize("shards", [1, 3])
def test_each_input_reads_as_the_reader_reads_it(client, door_cases, case, shards):
    paths = door_cases[case]
    kind, reference = door_inputs.expected(paths)
    if kind == "error":
        with pytest.raises(ValueError) as caught:
            dask_tally.open_sharded(client, paths, shards)
        assert caught.value.args == (reference,)
        return
    with dask_tally.open_sharded(client, paths, shards) as trees:
        if kind == "empty":
            assert (len(trees), trees.taxa, trees.sources) == (0, (), ())
            assert trees.tally_quintets([]).shape == (0, 15)
            return
        assert trees.sources == tuple((str(f), n, name) for f, n, name in reference.sources)
        assert trees.taxa == reference.taxa
        quintets = list(itertools.combinations("ABCDEF", 5))
        quartets = list(itertools.combinations("ABCDEF", 4))
        assert np.array_equal(trees.tally_quintets(quintets), reference.tally_quintets(quintets))
        assert np.array_equal(trees.quartet_shapes(quartets), reference.quartet_shapes(quartets))


@pytest.mark.parametrize(
    "options",
    [
        {"min_support": 0.5},
        {"min_support": 0.85, "support_scale": "proportion"},
        {"min_length": 0.0, "support_index": 0},
    ],
)
def test_read_options_mean_what_they_mean_to_the_reader(client, door_cases, options):
    paths = door_cases["several-files"]
    reference = norvane.TreeSet.read(paths, **options)
    quartets = list(itertools.combinations("ABCDEF", 4))
    with dask_tally.open_sharded(client, paths, 4, **options) as trees:
        assert np.array_equal(trees.quartet_shapes(quartets), reference.quartet_shapes(quartets))
    with pytest.raises(ValueError) as expected:
        norvane.TreeSet.read(paths, min_support=2)
    with pytest.raises(ValueError) as caught:
        dask_tally.open_sharded(client, paths, 2, min_support=2)
    assert caught.value.args == expected.value.args


class ColumnFirstFrame:
    """What a pandas DataFrame looks like to a reader of rows: frame[0] is its
    first column, to_numpy() its rows."""

    def __init__(self, rows):
        self._rows = [tuple(row) for row in rows]

    def __len__(self):
        return len(self._rows)

    def __getitem__(self, column):
        return [row[column] for row in self._rows]

    def to_numpy(self):
        return np.array(self._rows, dtype=object)


def test_rows_with_a_numpy_form_are_read_by_rows(client, bundled):
    reference = bundled[0]
    quartets = [
        ("Human", "Chimpanzee", "Mouse", "Rat"),
        ("Human", "Mouse", "Chimpanzee", "Rat"),
        ("Gorilla", "Human", "Rat", "Cow"),
        ("Cow", "Rat", "Mouse", "Human"),
    ]
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], 2) as trees:
        expected = reference.tally_quartets(quartets)
        assert np.array_equal(trees.tally_quartets(ColumnFirstFrame(quartets)), expected)
        assert np.array_equal(trees.quartet_shapes(ColumnFirstFrame(quartets)), reference.quartet_shapes(quartets))
        # Rows of groups too, through Dask as in one process.
        groups = {name: [name] for name in ("Human", "Chimpanzee", "Mouse", "Rat", "Gorilla", "Cow")}
        assert np.array_equal(trees.tally_quartets(ColumnFirstFrame(quartets), groups=groups), expected)
        assert np.array_equal(reference.tally_quartets(ColumnFirstFrame(quartets), groups=groups), expected)


def test_command_line_reads_nexus_gzip_and_several_files(client, door_cases, tmp_path):
    paths = door_cases["several-files"]
    reference = norvane.TreeSet.read(paths)
    table = tmp_path / "q.tsv"
    quintets = list(itertools.combinations("ABCDEF", 5))
    table.write_text("".join("\t".join(q) + "\n" for q in quintets))
    out = tmp_path / "counts.tsv"
    command = [
        str(SCRIPT),
        "dask",
        *map(str, paths),
        "--quintets",
        str(table),
        "--scheduler",
        client.scheduler.address,
        "--shards",
        "4",
    ]
    done = subprocess.run(command + ["--out", str(out)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = [line.split("\t") for line in out.read_text().splitlines()[1:]]
    assert np.array_equal(np.array([r[5:] for r in rows], dtype=np.uint64), reference.tally_quintets(quintets))
    for case in ("malformed", "empty-file"):
        done = subprocess.run(
            command[:2] + list(map(str, door_cases[case])) + command[2 + len(paths) :],
            capture_output=True,
            text=True,
            timeout=120,
        )
        kind, message = door_inputs.expected(door_cases[case])
        if kind == "empty":
            message = f"no trees in {door_cases[case][0]}"
        assert done.returncode == 1
        assert done.stderr.splitlines()[-1] == f"norvane dask: error: {message}"


def rewrite_same_size(path):
    """Other trees of the same size in place: the shapes of AB|CD become AC|BD."""
    text = path.read_bytes()
    path.write_bytes(text.replace(b"((A,B),(C,D))", b"((A,C),(B,D))"))
    assert len(path.read_bytes()) == len(text)


def test_shards_that_read_different_bytes_are_stale(tmp_path):
    """A file rewritten between the reads of two shards (same size, other
    trees) is caught by what each read, not by the figures taken before."""
    path = tmp_path / "genes.tre"
    path.write_bytes(b"((A,B),(C,D));\n" * 1000)
    first = dask_tally.Shard(0, [str(path)], 2, {})
    rewrite_same_size(path)
    second = dask_tally.Shard(1, [str(path)], 2, {})
    assert first.error is None and second.error is None and len(first) == len(second) == 500
    assert first.fingerprint()[0] == second.fingerprint()[0]  # the sizes agree
    with pytest.raises(dask_tally.StaleShardError, match="its shards read different bytes"):
        dask_tally._check_agreement([first.fingerprint(), second.fingerprint()])


def test_a_shard_loaded_again_must_read_the_same_bytes(tmp_path):
    path = tmp_path / "genes.tre"
    path.write_bytes(b"((A,B),(C,D));\n" * 10)
    expected = dask_tally.Shard(0, [str(path)], 1, {}).fingerprint()
    times = path.stat()
    rewrite_same_size(path)
    os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))  # the same size and modification time
    again = dask_tally.Shard(0, [str(path)], 1, {})
    with pytest.raises(dask_tally.StaleShardError, match=f"loaded again, {re.escape(str(path))} has changed"):
        again.check(expected)


def test_a_file_changed_during_the_read_is_stale(tmp_path, monkeypatch):
    path = tmp_path / "genes.tre"
    path.write_bytes(b"((A,B),(C,D));\n" * 10)
    read = norvane.TreeSet.read

    def read_then_append(paths, **options):
        trees = read(paths, **options)
        with open(path, "ab") as f:
            f.write(b"((A,C),(B,D));\n")
        return trees

    monkeypatch.setattr(dask_tally.norvane.TreeSet, "read", read_then_append)
    shard = dask_tally.Shard(0, [str(path)], 1, {})
    assert isinstance(shard.error, dask_tally.StaleShardError) and shard.trees is None
    assert str(shard.error) == f"{path} changed while it was read"


@pytest.mark.parametrize(
    "sizes, shards, plan",
    [
        ([10, 10, 10], 1, [((0, 1, 2), (0, 1))]),
        ([10, 10, 10], 3, [((0,), (0, 1)), ((1,), (0, 1)), ((2,), (0, 1))]),
        ([30, 10, 10, 10], 2, [((0,), (0, 1)), ((1, 2, 3), (0, 1))]),
        ([0, 0, 0, 0], 2, [((0, 1), (0, 1)), ((2, 3), (0, 1))]),
        ([30, 10], 4, [((0,), (0, 3)), ((0,), (1, 3)), ((0,), (2, 3)), ((1,), (0, 1))]),
        ([5], 3, [((0,), (0, 3)), ((0,), (1, 3)), ((0,), (2, 3))]),
    ],
)
def test_plans_follow_whole_files_or_parts_of_one(sizes, shards, plan):
    assert dask_tally.plan_shards(sizes, shards) == plan


# Files whose support labels alone would each decide the scale their own way.
SCALES = {
    "proportions": "((A,B)0.6,(C,D)0.9,E);\n((A,C)0.8,(B,D)0.4,E);\n",
    "zeros and ones": "((A,B)1,(C,D)0,E);\n((A,D)1,(B,C)1,E);\n",
    "percentages": "((A,B)60,(C,D)90,E);\n((A,C)30,(B,D)1,E);\n",
    "percentage then proportion": "((A,B)60,(C,D)0.5,E);\n",
}


def scale_files(tmp_path, names):
    paths = []
    for i, name in enumerate(names):
        paths.append(str(tmp_path / f"{i}.tre"))
        pathlib.Path(paths[-1]).write_text(SCALES[name])
    return paths


@pytest.mark.parametrize(
    "names",
    [
        ("zeros and ones", "percentages"),
        ("percentages", "zeros and ones"),
        ("proportions", "zeros and ones"),
        ("zeros and ones", "zeros and ones"),
    ],
)
def test_support_scale_is_judged_over_every_shard(client, tmp_path, names):
    paths = scale_files(tmp_path, names)
    quartets = list(itertools.combinations("ABCDE", 4))
    reference = one_process(*paths, min_support=0.5)
    with dask_tally.open_sharded(client, paths, len(paths), min_support=0.5) as trees:
        assert np.array_equal(trees.quartet_shapes(quartets), reference.quartet_shapes(quartets))
        assert np.array_equal(trees.tally_quartets(quartets), reference.tally_quartets(quartets))


@pytest.mark.parametrize(
    "names",
    [
        ("proportions", "zeros and ones", "percentages"),
        ("zeros and ones", "proportions", "percentage then proportion"),
        ("percentages", "percentage then proportion", "proportions"),
    ],
)
def test_mixed_scales_across_shards_are_refused(client, tmp_path, names):
    paths = scale_files(tmp_path, names)
    with pytest.raises(ValueError) as expected:
        one_process(*paths, min_support=0.5)
    with pytest.raises(ValueError) as caught:
        dask_tally.open_sharded(client, paths, len(paths), min_support=0.5)
    assert caught.value.args == expected.value.args


@pytest.fixture(scope="module")
def group_rows(bundled):
    """Groups of the mammals, of the simulated taxa and one spanning both
    files (so some shards hold none, or only some, of a group's members)."""
    reference, (_, simulated), _, _ = bundled
    s = simulated.taxa
    groups = {
        "Apes": ["Human", "Chimpanzee", "Gorilla", "Orangutan"],
        "Rodents": ["Mouse", "Rat", "Kangaroo_Rat", "Guinea_Pig", "Squirrel"],
        "Bats": ["Microbat", "Megabat"],
        "Mixed": ["Cow", s[0], s[1]],
        "Sim1": list(s[2:12]),
        "Sim2": list(s[12:20]),
        "Sim3": [s[20]],
        "Sim4": [s[21], s[22]],
        "Dog": ["Dog"],
    }
    quartets = [
        ("Apes", "Rodents", "Bats", "Mixed"),
        ("Mixed", "Sim1", "Sim2", "Sim3"),
        ("Apes", "Bats", "Dog", "Rodents"),
        ("Sim1", "Apes", "Sim2", "Sim3"),
    ]
    quintets = [
        ("Apes", "Rodents", "Bats", "Mixed", "Dog"),
        ("Mixed", "Sim1", "Sim2", "Sim3", "Apes"),
        ("Sim3", "Sim2", "Sim1", "Mixed", "Sim4"),
    ]
    return reference, groups, quartets, quintets


@pytest.mark.parametrize("shards", [2, 5])
def test_group_counts_equal_one_process(client, bundled, group_rows, shards):
    reference, groups, quartets, quintets = group_rows
    replicate = bundled[3]
    by_taxon = {taxon: name for name, members in groups.items() for taxon in members}
    whole = np.random.default_rng(9).integers(0, 4, len(reference)).astype(float)
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], shards) as trees:
        for method, rows in (("tally_quartets", quartets), ("tally_quintets", quintets)):
            expected = getattr(reference, method)(rows, groups=groups)
            assert expected.sum() > 0
            for form in (groups, by_taxon):
                got = getattr(trees, method)(rows, groups=form)
                assert got.dtype == np.uint64
                assert np.array_equal(got, expected)
            by_index = [[list(groups).index(g) for g in row] for row in rows]
            assert np.array_equal(getattr(trees, method)(np.array(by_index), groups=groups), expected)
            assert np.array_equal(
                getattr(trees, method)(rows, groups=groups, trees=replicate),
                getattr(reference, method)(rows, groups=groups, trees=replicate),
            )
            assert np.array_equal(
                getattr(trees, method)(rows, groups=groups, weights=whole),
                getattr(reference, method)(rows, groups=groups, weights=whole),
            )
            np.testing.assert_allclose(
                getattr(trees, method)(rows, groups=groups, normalize=True),
                getattr(reference, method)(rows, groups=groups, normalize=True),
                rtol=1e-12,
            )


@pytest.mark.parametrize("shards", [1, 3])
def test_per_tree_group_counts_come_in_tree_order(client, group_rows, shards):
    reference, groups, quartets, quintets = group_rows
    some = np.array([2900, 5, 5, 424, 0, 423, 1000])
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], shards) as trees:
        for method, row in (("tally_quartets_per_tree", quartets[0]), ("tally_quintets_per_tree", quintets[2])):
            expected = getattr(reference, method)(row, groups=groups)
            assert expected.shape[0] == len(reference) and expected.sum() > 0
            assert np.array_equal(getattr(trees, method)(row, groups=groups), expected)
            assert np.array_equal(
                getattr(trees, method)(row, groups=groups, trees=some),
                getattr(reference, method)(row, groups=groups, trees=some),
            )
        taxa = ("Human", "Chimpanzee", "Mouse", "Rat")
        assert np.array_equal(trees.tally_quartets_per_tree(taxa), reference.tally_quartets_per_tree(taxa))


@pytest.mark.parametrize(
    "call",
    [
        lambda t, g: t.tally_quartets([("Apes", "Bats", "Dog", "Nobody")], groups=g),
        lambda t, g: t.tally_quartets([("Apes", "Bats", "Dog", "Apes")], groups=g),
        lambda t, g: t.tally_quartets([("Apes", "Bats", "Dog", "Rodents")], groups={**g, "Dup": ["Human"]}),
        lambda t, g: t.tally_quartets([("Apes", "Bats", "Dog", "Rodents")], groups={**g, "Empty": []}),
        lambda t, g: t.tally_quartets([("Apes", "Bats", "Dog", "Rodents")], groups={**g, "X": ["Nobody"]}),
        lambda t, g: t.tally_quartets([("Human", "Chimpanzee", "Mouse", "Rat")], normalize=True),
        lambda t, g: t.tally_quintets([("Apes", "Bats", "Dog", "Rodents")], groups=g),
        lambda t, g: t.tally_quintets_per_tree(("Apes", "Bats", "Dog", "Rodents", "Dog"), groups=g),
        lambda t, g: t.tally_quartets_per_tree(("Apes", "Bats", "Dog", "Rodents"), groups=g, trees=[99999]),
        lambda t, g: t.tally_quartets([("Apes", "Bats", "Dog", "Rodents")], groups={**g, "Cow": "Apes"}),
        lambda t, g: t.tally_quartets_per_tree(("Apes", "Bats", "Apes", "Rodents"), groups=g),
        lambda t, g: t.tally_quartets_per_tree(("Human", "Nobody", "Mouse", "Rat")),
        lambda t, g: t.tally_quartets_per_tree(("Human", "Chimpanzee", "Mouse", "Rat"), trees=[-1]),
    ],
)
def test_bad_group_calls_fail_as_on_one_process(client, group_rows, call):
    reference, groups, _, _ = group_rows
    with pytest.raises(Exception) as expected:
        call(reference, groups)
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], 2) as trees:
        with pytest.raises(type(expected.value), match="^" + re.escape(str(expected.value)) + "$"):
            call(trees, groups)


def test_group_calls_over_taxa_a_one_line_tree_cannot_name(client, tmp_path):
    path = tmp_path / "quoted.tre"
    path.write_text("(('a,b',c),('d:e',f),g);\n((('a,b',f),c),'d:e',g);\n")
    reference = one_process(path)
    groups = {"P": ["a,b", "c"], "Q": ["d:e"], "R": ["f"], "S": ["g"]}
    with dask_tally.open_sharded(client, [path], 2) as trees:
        assert np.array_equal(
            trees.tally_quartets([("P", "Q", "R", "S")], groups=groups),
            reference.tally_quartets([("P", "Q", "R", "S")], groups=groups),
        )
        assert np.array_equal(
            trees.tally_quartets_per_tree(("a,b", "c", "d:e", "g")),
            reference.tally_quartets_per_tree(("a,b", "c", "d:e", "g")),
        )
        # Errors name the taxa as the user wrote them.
        for bad in ({**groups, "T": ["Nobody"]}, {**groups, "T": ["a,b"]}):
            with pytest.raises(ValueError) as expected:
                reference.tally_quartets([("P", "Q", "R", "S")], groups=bad)
            with pytest.raises(ValueError) as caught:
                trees.tally_quartets([("P", "Q", "R", "S")], groups=bad)
            assert caught.value.args == expected.value.args
            assert "Nobody" in str(caught.value) or "'a,b'" in str(caught.value)


def test_a_row_of_taxa_per_tree_counts_as_in_one_process(client, tmp_path):
    # A taxon twice in the row, and a row of taxa some shards lack.
    path = tmp_path / "genes.tre"
    path.write_text("((a,b),(c,d),e);\n((a,c),(b,d),e);\n((a,b),c,f);\n((f,b),(c,d),a);\n")
    reference = one_process(path)
    with dask_tally.open_sharded(client, [path], 2) as trees:
        for row in [("a", "a", "b", "c"), ("f", "b", "c", "d"), ("a", "b", "c", "d")]:
            expected = reference.tally_quartets_per_tree(row)
            assert expected.sum() > 0
            np.testing.assert_array_equal(trees.tally_quartets_per_tree(row), expected)
            np.testing.assert_array_equal(
                trees.tally_quartets_per_tree(row, trees=[3, 0]), reference.tally_quartets_per_tree(row, trees=[3, 0])
            )


@pytest.mark.parametrize("support_index", [2**70, -(2**70)])
def test_a_reading_option_out_of_range_is_the_readers_error(client, tmp_path, support_index):
    path = tmp_path / "supported.tre"
    path.write_text("((a,b)90/0.5:1,(c,d)80/0.7:1,e);\n((a,c)70/0.2:1,(b,d)60/0.1:1,e);\n")
    with pytest.raises(IndexError) as expected:
        one_process(path, min_support=0.5, support_index=support_index)
    with pytest.raises(IndexError) as caught:
        dask_tally.open_sharded(client, [path], 2, min_support=0.5, support_index=support_index)
    assert caught.value.args == expected.value.args


def test_a_mistake_found_on_a_shard_is_raised_once(client, bundled, monkeypatch):
    # Every shard refuses the thread count alike: retrying cannot help.
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], 2) as trees:
        ids = trees._check("quartets", [("Human", "Chimpanzee", "Mouse", "Rat")], None, None, None)[0]
        submitted = []
        submit = trees._submit
        monkeypatch.setattr(trees, "_submit", lambda *a, **k: submitted.append(a[1]) or submit(*a, **k))
        monkeypatch.setattr(trees, "_reload", lambda failures: pytest.fail(f"reloaded after {failures}"))
        with pytest.raises(ValueError) as caught:
            trees._run(dask_tally._tally_shard, [0, 1], ("quartets", ids, False), None, -1, False)
        assert caught.value.args == ("threads must be between 1 and 1024, not -1",)
        assert submitted == [[0, 1]]
