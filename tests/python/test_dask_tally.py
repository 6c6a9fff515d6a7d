"""norvane.dask on a LocalCluster of two worker processes: the sharded counts
and shapes equal one process's exactly, whatever the cut, and a worker that dies
in a call costs a reload or a clear error, never a partial sum, even when the
files have changed or gone meanwhile."""
import functools
import itertools
import logging
import os
import pathlib
import re
import shutil
import subprocess
import sys

import dask_faults
import numpy as np
import pytest

import norvane
from conftest import MAMMALS, SIMULATED

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")
dask_tally = pytest.importorskip("norvane.dask")
# Importing a submodule makes it an attribute of the package; the surface tests
# (test_module.py) check the namespace that `import norvane` alone gives.
del norvane.dask

SCRIPT = pathlib.Path(sys.executable).with_name("norvane")
FAULTS = pathlib.Path(__file__).with_name("dask_faults.py")


@pytest.fixture(scope="module")
def cluster():
    # A worker that the fault tests kill is started again by its nanny; on a
    # busy machine it may take longer than the 15 s after which LocalCluster
    # takes a worker that has not come back for lost, and closes its nanny
    # for good. Wait as long as the client fixture does.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "600s"}):
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      silence_logs=logging.CRITICAL, dashboard_address=None) as cluster:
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


def one_process(*paths):
    """All the files' trees in one TreeSet: each file's lines, a missing last line feed added."""
    texts = [pathlib.Path(p).read_bytes() for p in paths]
    return norvane.TreeSet.from_text(b"".join(t + b"\n" if t and not t.endswith(b"\n") else t for t in texts))


def random_quintets(taxa, count, seed):
    rng = np.random.default_rng(seed)
    return [tuple(rng.choice(taxa, 5, replace=False).tolist()) for _ in range(count)]


@pytest.fixture(scope="module")
def bundled():
    """Both bundled files, their quintets (from each file and across them) and a bootstrap replicate."""
    reference = one_process(MAMMALS, SIMULATED)
    mammals, simulated = norvane.TreeSet(MAMMALS), norvane.TreeSet(SIMULATED)
    quintets = (random_quintets(mammals.taxa, 60, 1) + random_quintets(simulated.taxa, 60, 2)
                + random_quintets(reference.taxa, 30, 3))
    replicate = np.random.default_rng(4).integers(0, len(reference), len(reference))
    return reference, (mammals, simulated), quintets, replicate


@pytest.mark.parametrize("shards", [1, 2, 5])
def test_bundled_files_equal_one_process(client, bundled, shards):
    reference, files, quintets, replicate = bundled
    with dask_tally.open_sharded(client, [MAMMALS, SIMULATED], shards) as trees:
        assert trees.shard_count == shards
        assert len(trees) == len(reference) == sum(map(len, files))
        assert trees.taxa == reference.taxa
        expected = reference.tally_quintets(quintets)
        # The file loader's trees, file by file, give the same sums.
        assert np.array_equal(expected[:60], files[0].tally_quintets(quintets[:60]))
        assert np.array_equal(expected[60:120], files[1].tally_quintets(quintets[60:120]))
        got = trees.tally_quintets(quintets)
        assert got.dtype == np.uint64 and got.shape == (len(quintets), 15)
        assert np.array_equal(got, expected)
        by_index = np.array([[trees.taxa.index(name) for name in q] for q in quintets])
        assert np.array_equal(trees.tally_quintets(by_index), expected)
        assert np.array_equal(trees.tally_quintets(quintets, trees=replicate),
                              reference.tally_quintets(quintets, trees=replicate))
        some = np.array([5, 5, 5, 2923, 424, 423, 0])
        assert np.array_equal(trees.tally_quintets(quintets, trees=some),
                              reference.tally_quintets(quintets, trees=some))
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
        assert np.array_equal(trees.tally_quartets(quartets, trees=replicate),
                              reference.tally_quartets(quartets, trees=replicate))
        assert np.array_equal(trees.quartet_shapes(quartets[:40]), reference.quartet_shapes(quartets[:40]))
        for method in ("tally_quintets", "tally_quartets"):
            rows = quintets if method == "tally_quintets" else quartets
            summed = getattr(trees, method)(rows, weights=whole)
            assert summed.dtype == np.float64
            assert np.array_equal(summed, getattr(reference, method)(rows, weights=whole))
            np.testing.assert_allclose(getattr(trees, method)(rows, trees=replicate, weights=fractional),
                                       getattr(reference, method)(rows, trees=replicate, weights=fractional),
                                       rtol=1e-12)
        assert trees.tally_quartets(quartets, trees=[], weights=[]).shape == (len(quartets), 3)


# Line rules at every cut: CR LF, empty lines, a last line without a line feed,
# an empty file, and taxa F and G that only some lines (so some shards) have.
EDGE_FILES = [
    b"((A,B),C,(D,E));\r\n\n((A,C),B,(D,E));\n(((((((((A,B),C),D),E),G),H),I),J),K);\n((A,F),B,(C,D),E);",
    b"",
    b"\r\n((F,B),A,(C,E),D);\n\n((G,A),(B,C),(D,F));",
]


# Shard counts with the text a worker reads at a time: the default, a few lines,
# and a byte, so that every line is a chunk of its own.
@pytest.mark.parametrize("shards, chunk_bytes", [(1, 64 << 20), (2, 30), (3, 1), (7, 64 << 20), (40, 20)])
def test_every_cut_equals_one_process(client, tmp_path, shards, chunk_bytes):
    paths = []
    for k, text in enumerate(EDGE_FILES):
        paths.append(tmp_path / f"edge-{k}.tre")
        paths[-1].write_bytes(text)
    reference = one_process(*paths)
    assert len(reference) == sum(len(norvane.TreeSet(p)) for p in paths) == 9
    quintets = list(itertools.permutations("ABCDEFG", 5))[::7] + [("F", "G", "A", "B", "C")]
    with dask_tally.open_sharded(client, paths, shards, chunk_bytes=chunk_bytes) as trees:
        assert len(trees) == len(reference)
        assert trees.taxa == reference.taxa
        assert np.array_equal(trees.tally_quintets(quintets), reference.tally_quintets(quintets))
        chosen = np.array([8, 8, 4, 0, 1, 6, 7, 4])
        assert np.array_equal(trees.tally_quintets(quintets, trees=chosen),
                              reference.tally_quintets(quintets, trees=chosen))
        assert trees.tally_quintets(quintets, trees=[]).sum() == 0
        assert trees.tally_quintets([]).shape == (0, 15)
        assert np.array_equal(trees.quintet_shapes(quintets, threads=2), reference.quintet_shapes(quintets))
        assert trees.quintet_shapes([]).shape == (0, 9)
        quartets = list(itertools.permutations("ABCDEFG", 4))[::5]
        weights = np.arange(1.0, 10.0)
        assert np.array_equal(trees.tally_quartets(quartets, weights=weights),
                              reference.tally_quartets(quartets, weights=weights))
        assert np.array_equal(trees.tally_quartets(quartets, trees=chosen, weights=weights[:8]),
                              reference.tally_quartets(quartets, trees=chosen, weights=weights[:8]))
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


@pytest.mark.parametrize("chunk_bytes", [64 << 20, 20])
def test_bad_file_names_its_path_and_lines(client, tmp_path, chunk_bytes):
    path = tmp_path / "bad.tre"
    lines = [b"((A,B),C,(D,E));\n"] * 10
    lines[6] = b"((A,\xff),C,(D,E));\n"
    path.write_bytes(b"".join(lines))
    with pytest.raises(ValueError, match=rf"^{path}, lines 6-10 \(shard 2 of 2\): line 7 is not valid UTF-8$"):
        dask_tally.open_sharded(client, path, 2, chunk_bytes=chunk_bytes)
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
            lost = (rf"^shard 1 of 2 \({MAMMALS} lines 1-424, {SIMULATED} lines 1-\d+\) "
                    r"failed, and again after reloading: ")
            with pytest.raises(RuntimeError, match=lost):
                trees.tally_quintets(quintets)
        # The workers come back, and so do the shards.
        client.wait_for_workers(2, timeout=60)
        assert np.array_equal(trees.tally_quintets(quintets), reference.tally_quintets(quintets))


def test_command_line(client, bundled, tmp_path):
    reference, _, quintets, _ = bundled
    table = tmp_path / "q.tsv"
    # The table of `norvane quintets`, header and counts included, lists quintets too.
    table.write_text("\t".join(["taxon0", "taxon1", "taxon2", "taxon3", "taxon4", "((0,1),2,(3,4))"]) + "\n"
                     + "".join("\t".join(q) + "\t0\n" for q in quintets[:20]))
    out = tmp_path / "counts.tsv"
    address = client.scheduler.address
    done = subprocess.run([str(SCRIPT), "dask", str(MAMMALS), str(SIMULATED), "--quintets", str(table),
                           "--scheduler", address, "--shards", "3", "--threads", "1", "--out", str(out)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = [line.split("\t") for line in out.read_text().splitlines()]
    listed = subprocess.run([str(SCRIPT), "quintets", str(MAMMALS), "--sample", "1"], capture_output=True, text=True)
    assert rows[0] == listed.stdout.splitlines()[0].split("\t")
    assert rows[0] == [f"taxon{k}" for k in range(5)] + list(norvane.TreeSet.QUINTET_SHAPES)
    assert [tuple(r[:5]) for r in rows[1:]] == quintets[:20]
    assert np.array_equal(np.array([r[5:] for r in rows[1:]], dtype=np.uint64), reference.tally_quintets(quintets[:20]))

    table.write_text("Human\tChimpanzee\tGorilla\tMouse\tNobody\n")
    done = subprocess.run([str(SCRIPT), "dask", str(MAMMALS), "--quintets", str(table),
                           "--scheduler", address, "--out", str(out)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "norvane dask: error: quintets[0]: unknown taxon 'Nobody'"
    assert "Traceback" not in done.stderr

    done = subprocess.run([str(SCRIPT), "dask", str(MAMMALS), "--quintets", str(table), "--shards", "0"],
                          capture_output=True, text=True, timeout=120)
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
            with pytest.raises(dask_tally.StaleShardError,
                               match=r"^shard 1 of 2 \(\S+ lines 1-212\) was loaded again, it failed: .*No such file"):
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
