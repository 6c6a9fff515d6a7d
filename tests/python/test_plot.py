"""norvane.plot: each figure is written and reads back at its size, and what
it draws is the data it was given."""

import builtins
import importlib
import itertools
import math
import subprocess
import sys

import numpy as np
import pytest

from sanitizer import SANITIZED

if SANITIZED:
    # matplotlib's own extension throws C++ exceptions while it loads, which
    # the preloaded AddressSanitizer runtime cannot intercept: it aborts.
    pytest.skip("matplotlib cannot load under the preloaded AddressSanitizer runtime", allow_module_level=True)

import matplotlib
import matplotlib.image
import matplotlib.pyplot as plt

import norvane
from conftest import MAMMALS
from norvane import plot
from norvane.stats import TableCF, root_species_tree, score_branches, table_cf
from norvane.stats.rooting import Rooting

plt.switch_backend("Agg")


NAMES = ("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat")
# Six mammals and a bird, the species tree that the root tests place a root on.
SPECIES = "(((Human,Chimpanzee),Gorilla),(Mouse,Rat),((Cow,Dog),Chicken));"


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def mammals():
    return norvane.TreeSet.read(MAMMALS)


@pytest.fixture(scope="module")
def scores(mammals):
    with open(MAMMALS) as handle:
        species = handle.readline()  # the first gene tree stands in for a species tree
    return score_branches(mammals, species)


def _figures(mammals, scores):
    quartets = list(itertools.combinations(range(8), 4))
    weights = np.array([[3, 1, 0], [0, 4, 0], [1, 1, 2]])
    return {
        "concordance_tree": lambda: plot.concordance_tree(scores),
        "branch_shares": lambda: plot.branch_shares(scores),
        "ternary": lambda: plot.ternary(table_cf(mammals, quartets, tests=True)),
        "topology_weights": lambda: plot.topology_weights(weights, ["a", "b", "c"]),
        "quintet_shares": lambda: plot.quintet_shares(mammals.tally_quintets([NAMES])[0], names=NAMES),
        "root_shares": lambda: plot.root_shares(_hand_rooting(bootstrap=True)),
    }


@pytest.mark.parametrize(
    "kind", ["concordance_tree", "branch_shares", "ternary", "topology_weights", "quintet_shares", "root_shares"]
)
def test_figure_is_written_and_opens_at_its_size(kind, mammals, scores, tmp_path):
    ax = _figures(mammals, scores)[kind]()
    figure = ax.figure
    path = tmp_path / f"{kind}.png"
    figure.savefig(path, dpi=50)
    image = matplotlib.image.imread(path)
    width, height = figure.get_size_inches() * 50
    assert abs(image.shape[0] - height) < 1 and abs(image.shape[1] - width) < 1  # pixels are whole
    assert image[..., :3].std() > 0.05  # something is drawn on the white


def test_draws_on_the_axes_it_is_given():
    _, (left, right) = plt.subplots(1, 2)
    assert plot.topology_weights([[1, 0], [0, 1]], ["x", "y"], ax=right) is right
    assert len(right.collections) == 2 and not left.collections


def test_ternary_places_each_quartet_by_its_cfs_and_marks_rejections():
    cfs = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1 / 3, 1 / 3, 1 / 3], [0.5, 0.5, 0], [0, 0, 0]])
    p_star = np.array([0.001, 0.2, 0.01, 0.9, 0.04, np.nan])
    ax = plot.ternary(TableCF(cfs, np.array([5, 5, 5, 6, 4, 0]), p_star), alpha=0.05)
    kept, rejected = (collection.get_offsets() for collection in ax.collections)
    h = math.sqrt(3) / 2
    np.testing.assert_allclose(kept, [[1, 0], [0.5, h / 3]])
    np.testing.assert_allclose(rejected, [[0, 0], [0.5, h], [0.5, 0]])  # the row without genes is left out


def test_ternary_without_tests_draws_every_row_alike(mammals):
    table = table_cf(mammals, [(0, 3, 8, 12), (3, 4, 5, 8)])
    (points,) = (collection.get_offsets() for collection in plot.ternary(table).collections)
    np.testing.assert_allclose(points, plot.ternary_coordinates(table.cfs))
    np.testing.assert_allclose(points[:, 0], table.cfs[:, 1] + table.cfs[:, 2] / 2)


def _band_tops(collection):
    """The upper edge of a stacked band: the largest y at each x."""
    vertices = collection.get_paths()[0].vertices
    tops: dict = {}
    for x, y in vertices:
        tops[x] = max(tops.get(x, -np.inf), y)
    return tops


def test_topology_weights_stack_the_shares_of_each_tree():
    counts = np.array([[3, 1, 0], [0, 0, 0], [1, 1, 2], [0, 5, 5]])
    positions = np.array([100.0, 250.0, 400.0, 900.0])
    ax = plot.topology_weights(counts, ["t1", "t2", "t3"], positions=positions)
    shares = np.array([[0.75, 0.25, 0], [0, 0, 0], [0.25, 0.25, 0.5], [0, 0.5, 0.5]])
    tops = [_band_tops(band) for band in ax.collections[:3]]
    for k in range(3):
        np.testing.assert_allclose([tops[k][x] for x in positions], shares[:, : k + 1].sum(axis=1))
    assert [text.get_text() for text in ax.get_legend().get_texts()] == ["t1", "t2", "t3"]


def test_topology_weights_window_is_a_centred_running_mean():
    counts = np.array([[1, 0]] * 3 + [[0, 1]] + [[1, 0]] * 3)
    ax = plot.topology_weights(counts, ["a", "b"], window=3)
    first = _band_tops(ax.collections[0])
    # at the ends the window holds fewer trees, and the mean is over those it holds
    np.testing.assert_allclose([first[x] for x in range(7)], [1, 1, 2 / 3, 2 / 3, 2 / 3, 1, 1])
    wide = _band_tops(plot.topology_weights(counts, ["a", "b"], window=50).collections[0])
    np.testing.assert_allclose([wide[x] for x in range(7)], [6 / 7] * 7)  # a window past the trees is all of them


def test_quintet_shares_bars_are_the_shares_largest_first(mammals):
    counts = mammals.tally_single_quintet(NAMES)
    ax = plot.quintet_shares(counts, names=NAMES)
    (bars,) = ax.containers
    order = sorted(range(15), key=lambda k: (-counts[k], k))
    np.testing.assert_allclose([bar.get_width() for bar in bars], np.asarray(counts)[order] / sum(counts))
    labels = [label.get_text() for label in ax.get_yticklabels()]
    assert labels[0] == "((Human,Chimpanzee),Gorilla,(Mouse,Rat))"
    assert labels == [plot._shape_label(k, NAMES) for k in order]
    assert all(name in label for label in labels for name in NAMES)


def test_branch_shares_bars_are_the_columns(scores):
    for columns, scale in ((("q1", "q2", "q3"), 1), (("gCF", "gDF1", "gDF2"), 100)):
        ax = plot.branch_shares(scores, columns=columns)
        assert len(ax.containers) == 3
        for name, bars in zip(columns, ax.containers):
            widths = [bar.get_width() for bar in bars]
            np.testing.assert_allclose(widths, np.nan_to_num(np.asarray(scores[name]) / scale))
        assert [label.get_text() for label in ax.get_yticklabels()] == [plot._short(s) for s in scores["split"]]


def test_concordance_tree_labels_each_branch_with_its_values(scores):
    ax = plot.concordance_tree(scores, labels=("gCF", "q1", "pp1"))
    texts = ax.texts
    leaves = len(scores["leaves"])
    assert sorted(t.get_text() for t in texts[:leaves]) == sorted(scores["leaves"])
    branch_texts = texts[leaves:]
    assert len(branch_texts) == len(scores["branches"])
    by_leaf = {t.get_text(): t.get_position()[1] for t in texts[:leaves]}
    b = scores["split"].index("Chimpanzee,Human")
    gcf, q1, pp1 = branch_texts[b].get_text().split(" / ")
    assert float(gcf) == pytest.approx(scores["gCF"][b], abs=0.05)
    assert float(q1) == pytest.approx(scores["q1"][b], abs=0.005)
    assert float(pp1) == pytest.approx(scores["pp1"][b], abs=0.005)
    # the label sits on the branch above the two leaves, between them in height
    y = branch_texts[b].get_position()[1]
    assert min(by_leaf["Human"], by_leaf["Chimpanzee"]) < y < max(by_leaf["Human"], by_leaf["Chimpanzee"]) + 0.5


# Five taxa, ((A,B),C,(D,E)) unrooted, rooted on the edge of A,B; a share per
# edge, each a different number.
HAND_SHARES = {"A": 0.05, "B": 0.1, "C": 0.15, "D": 0.0, "E": 0.02, "A,B": 0.6, "D,E": 0.08}


def _hand_rooting(bootstrap):
    splits = list(HAND_SHARES)
    shares = np.array([HAND_SHARES[split] if bootstrap else np.nan for split in splits])
    table = {
        "split": splits,
        "pendant": np.array(["," not in split for split in splits]),
        "length": np.array([np.nan if "," not in split else 1.0 for split in splits]),
        "loglik": -np.arange(1.0, 8.0),
        "position": np.zeros(7),
        "rank": np.array([2, 3, 4, 5, 6, 1, 7]),
        "bootstrap": shares,
    }
    return Rooting(table, "((A:0.5,B):0.4,(C,(D,E):0.8):0.6);", 0.0, 5, False, 100 if bootstrap else 0, 1, "")


@pytest.mark.parametrize("bootstrap", [True, False])
def test_root_shares_colour_each_edge_by_its_share(bootstrap):
    ax = plot.root_shares(_hand_rooting(bootstrap))
    (lines,) = ax.collections
    drawn = lines.get_array()
    widths = lines.get_linewidths()
    segments = lines.get_segments()
    assert len(segments) == 8  # a rooted tree of five leaves: the root's edge drawn as its two halves
    leaf_at = {text.get_position()[1]: text.get_text() for text in ax.texts if text.get_text() in "ABCDE"}
    assert sorted(leaf_at.values()) == list("ABCDE")
    if not bootstrap:
        assert np.ma.getmaskarray(drawn).all()  # grey: no replicates, no shares
        assert sorted(text.get_text() for text in ax.texts) == list("ABCDE")
        return
    # each pendant edge ends at its leaf's name and carries that leaf's share
    tip = max(segment[1][0] for segment in segments)
    pendant = [(leaf_at[end[1]], share) for (_, end), share in zip(segments, drawn) if end[0] == tip]
    assert sorted(pendant) == sorted((name, HAND_SHARES[name]) for name in "ABCDE")
    # every edge once, the root's edge on both sides of the root, drawn thicker
    assert sorted(drawn.tolist()) == sorted([*HAND_SHARES.values(), HAND_SHARES["A,B"]])
    thick = widths == max(widths)
    assert thick.sum() == 2 and np.allclose(drawn[thick], HAND_SHARES["A,B"])
    labels = sorted(float(text.get_text()) for text in ax.texts if text.get_text() not in "ABCDE")
    assert labels == sorted([share for share in [*HAND_SHARES.values(), 0.6] if share > 0])


def test_root_shares_of_a_rooting(mammals):
    with pytest.warns(UserWarning):  # the gene trees hold taxa that the species tree does not
        rooting = root_species_tree(mammals, SPECIES, bootstrap=20, seed=3)
    ax = plot.root_shares(rooting)
    drawn = ax.collections[0].get_array()
    assert len(drawn) == 2 * 8 - 2
    np.testing.assert_allclose(drawn.sum() - rooting.table["bootstrap"][rooting.best], 1)  # the root's edge twice
    assert rooting.split in ax.get_title()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: plot.ternary(np.ones((3, 4))), ValueError, "shape (m, 3), not (3, 4)"),
        (lambda s: plot.topology_weights(np.ones((4, 3)), ["a", "b"]), ValueError, "(trees, 2) for 2 topologies"),
        (
            lambda s: plot.topology_weights(np.ones((4, 2)), ["a", "b"], positions=[1, 2]),
            ValueError,
            "positions: one per tree (4)",
        ),
        (lambda s: plot.topology_weights(np.ones((4, 2)), ["a", "b"], window=0), ValueError, "at least 1, not 0"),
        (lambda s: plot.quintet_shares(np.ones(14)), ValueError, "15 shapes of one quintet, not shape (14,)"),
        (lambda s: plot.quintet_shares(np.ones(15), names=NAMES[:4]), ValueError, "five taxa of the quintet, not 4"),
        (lambda s: plot.branch_shares(s, columns=("q1", "q2")), ValueError, "three topologies per branch, not 2"),
        (lambda s: plot.concordance_tree(s, labels=("gCF", "nope")), KeyError, "'nope' is not a column"),
    ],
)
def test_bad_input_is_named(call, error, message, scores):
    with pytest.raises(error) as raised:
        call(scores)
    assert message in str(raised.value)


@pytest.mark.parametrize("door", ["function", "command"])
def test_without_matplotlib_the_error_names_the_extra(door, cli, monkeypatch, tmp_path):
    real_import = builtins.__import__

    def no_matplotlib(name, *args, **kwargs):
        if name.startswith("matplotlib"):
            raise ImportError(f"No module named {name!r}")
        return real_import(name, *args, **kwargs)

    from norvane._cli.common import DataError
    from norvane._cli.plotting import draw_to

    monkeypatch.setattr(builtins, "__import__", no_matplotlib)
    if door == "function":
        with pytest.raises(ImportError, match=r"pip install 'norvane\[plot\]'"):
            plot.quintet_shares(np.ones(15))
    else:
        with pytest.raises(DataError, match=r"^--plot needs matplotlib, .*: pip install 'norvane\[plot\]'$"):
            draw_to(str(tmp_path / "f.png"), "quintet_shares", np.ones(15))
        assert not (tmp_path / "f.png").exists()


def _command(*args):
    return subprocess.run([sys.executable, "-m", "norvane", *map(str, args)], capture_output=True, text=True)


@pytest.fixture(scope="module")
def species_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("species") / "species.tre"
    with open(MAMMALS) as handle:
        path.write_text(handle.readline())
    return path


@pytest.mark.parametrize(
    "kind, size",
    [
        ("weights", (9, 3.5)),
        ("branches", (7, 0.3 * 37 + 1.5)),
        ("quartets", (5.5, 5)),
    ],
)
def test_command_draws_its_figure(kind, size, species_file, tmp_path):
    figure = tmp_path / "figure.png"
    if kind == "weights":
        groups = ["-g", "A", "Human,Chimpanzee", "-g", "B", "Gorilla", "-g", "C", "Mouse,Rat", "-g", "D", "Chicken"]
        done = _command("weights", MAMMALS, *groups, "-o", tmp_path / "w.tsv", "--plot", figure)
    elif kind == "quartets":
        done = _command("quartets", MAMMALS, "--taxa", *NAMES, "--tests", "--out", tmp_path / "t.csv", "--plot", figure)
    else:
        done = _command("branches", species_file, MAMMALS, "--out", tmp_path / "scored", "--plot", figure)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    image = matplotlib.image.imread(figure)
    dpi = matplotlib.rcParams["savefig.dpi"]
    dpi = matplotlib.rcParams["figure.dpi"] if dpi == "figure" else dpi
    assert abs(image.shape[0] - size[1] * dpi) < 1 and abs(image.shape[1] - size[0] * dpi) < 1
    assert image[..., :3].std() > 0.05


def test_command_names_a_figure_it_cannot_write(species_file, tmp_path):
    figure = tmp_path / "missing" / "figure.png"
    done = _command("branches", species_file, MAMMALS, "--out", tmp_path / "scored", "--plot", figure)
    assert done.returncode == 1
    assert done.stderr.startswith(f"norvane branches: error: --plot: cannot write {figure}:")
    assert "Traceback" not in done.stderr


@pytest.fixture
def cli():
    yield importlib.import_module("norvane._cli")


def test_quartets_plot_draws_the_rows_it_writes(cli, monkeypatch, tmp_path):

    drawn = []
    real = plot.ternary

    def spy(table, **options):
        drawn.append(table)
        return real(table, **options)

    monkeypatch.setattr(plot, "ternary", spy)
    monkeypatch.setattr(importlib.import_module("norvane._cli.quartets"), "CHUNK", 2)  # several chunks, joined in order
    taxa = ("Human", "Chimpanzee", "Gorilla", "Mouse", "Rat", "Chicken")
    out = tmp_path / "t.csv"
    status = cli.main(
        ["quartets", str(MAMMALS), "--taxa", *taxa, "--tests", "--out", str(out), "--plot", str(tmp_path / "t.png")]
    )
    assert status == 0
    rows = [line.split(",") for line in out.read_text().splitlines()[1:]]
    (table,) = drawn
    assert len(rows) == len(table.cfs) == 15
    np.testing.assert_array_equal(table.cfs, [[float(v) for v in row[4:7]] for row in rows])
    np.testing.assert_array_equal(table.p_star, [float("nan") if row[8] == "NA" else float(row[8]) for row in rows])


def _spy(monkeypatch, name):
    """Records the arguments of each call of plot.`name`, which still draws."""
    calls = []
    real = getattr(plot, name)

    def spy(*args, **options):
        calls.append((args, options))
        return real(*args, **options)

    monkeypatch.setattr(plot, name, spy)
    return calls


def test_root_plot_draws_the_rooting_it_writes(cli, monkeypatch, tmp_path):
    calls = _spy(monkeypatch, "root_shares")
    species = tmp_path / "species.tre"
    species.write_text(SPECIES + "\n")
    figure = tmp_path / "root.png"
    status = cli.main(
        ["root", str(species), str(MAMMALS), "--bootstrap", "10", "--out", str(tmp_path / "r"), "--plot", str(figure)]
    )
    assert status == 0
    (((rooting,), _),) = calls
    rows = [line.split("\t") for line in (tmp_path / "r.tsv").read_text().splitlines()[1:]]
    assert [row[0] for row in rows] == list(rooting.table["split"])
    np.testing.assert_allclose([float(row[6]) for row in rows], rooting.table["bootstrap"])
    image = matplotlib.image.imread(figure)
    dpi = (
        matplotlib.rcParams["figure.dpi"]
        if matplotlib.rcParams["savefig.dpi"] == "figure"
        else matplotlib.rcParams["savefig.dpi"]
    )
    assert abs(image.shape[0] - (0.3 * 8 + 1.5) * dpi) < 1 and abs(image.shape[1] - 7 * dpi) < 1


def test_tree_sequence_plot_draws_each_tree_at_its_midpoint(cli, monkeypatch, tmp_path):
    msprime = pytest.importorskip("msprime")
    tskit_weights = pytest.importorskip("norvane.tskit")
    ts = msprime.sim_ancestry(
        {f"pop_{k}": 2 for k in range(4)},
        sequence_length=1e5,
        recombination_rate=1e-8,
        demography=msprime.Demography.island_model([500] * 4, 1e-3),
        random_seed=5,
        ploidy=1,
    )
    path = tmp_path / "sim.trees"
    ts.dump(path)
    calls = _spy(monkeypatch, "topology_weights")
    groups = [arg for k in range(4) for arg in ("-g", f"P{k}", ",".join(map(str, ts.samples(population=k))))]
    status = cli.main(
        [
            "weights",
            "--tree-sequence",
            str(path),
            *groups,
            "-o",
            str(tmp_path / "w.tsv"),
            "--plot",
            str(tmp_path / "w.png"),
        ]
    )
    assert status == 0
    (((counts, topologies), options),) = calls
    want = tskit_weights.topology_weights(ts, {f"P{k}": ts.samples(population=k).tolist() for k in range(4)})
    assert ts.num_trees > 1
    np.testing.assert_array_equal(counts, want.counts)
    assert topologies == want.topologies
    np.testing.assert_allclose(
        options["positions"], [(tree.interval.left + tree.interval.right) / 2 for tree in ts.trees()]
    )
    assert (tmp_path / "w.png").stat().st_size > 0
