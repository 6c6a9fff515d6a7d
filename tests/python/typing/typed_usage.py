"""Typed use of norvane, checked with mypy against the installed stubs."""

import gzip
import itertools
import pathlib
from typing import Any, List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

import norvane


def shape_counts(path: pathlib.Path) -> List[int]:
    ts = norvane.TreeSet(path)
    trees: int = len(ts)
    counts = ts.tally_single_quintet(("A", "B", "C", "D", "E"))
    return counts + [trees]


def by_str(path: str) -> norvane.TreeSet:
    return norvane.TreeSet(path)


def loaded_or_none(path: str) -> "norvane.TreeSet | None":
    try:
        return norvane.TreeSet(path)
    except norvane.InternalFailure as failure:
        message: str = failure.args[0]
        print(message)
        return None


def clade_counts(ts: norvane.TreeSet) -> NDArray[np.uint64]:
    taxa: Tuple[str, ...] = ts.taxa
    by_name = ts.tally_quintets(list(itertools.combinations(taxa[:7], 5)))
    by_index = ts.tally_quintets(np.array([[0, 1, 2, 3, 4]]), threads=1)
    by_list = ts.tally_quintets([[0, 1, 2, 3, 4]], trees=range(len(ts)), threads=None)
    by_rows = ts.tally_quintets([np.arange(5)], trees=[0, 0, 1])
    by_str_array = ts.tally_quintets(np.array([taxa[:5]]))
    return by_name + by_index + by_list + by_rows + by_str_array


def bootstrap(ts: norvane.TreeSet, seed: int) -> NDArray[np.uint64]:
    trees = np.random.default_rng(seed).integers(0, len(ts), len(ts))
    return ts.tally_quintets([("A", "B", "C", "D", "E")], trees=trees)


def weighted(ts: norvane.TreeSet, spans: NDArray[np.float64]) -> NDArray[np.float64]:
    quintets = ts.tally_quintets([("A", "B", "C", "D", "E")], weights=spans)
    quartets = ts.tally_quartets([("A", "B", "C", "D")], trees=[0, 0], weights=[1.0, 2])
    total: NDArray[np.float64] = quintets[:, 0] + quartets[:, 0]
    return total


def quartets(ts: norvane.TreeSet) -> Tuple[NDArray[np.uint64], NDArray[np.int8], Tuple[str, ...]]:
    counts = ts.tally_quartets(np.array([[0, 1, 2, 3]]), threads=1)
    labels: Tuple[str, ...] = norvane.TreeSet.QUARTET_SHAPES + ts.QUINTET_SHAPES
    return counts, ts.quartet_shapes([("A", "B", "C", "D")]), labels


def grouped(ts: norvane.TreeSet) -> Tuple[NDArray[np.uint64], NDArray[np.float64], NDArray[np.uint64]]:
    groups = {"P": ["A", "B"], "Q": ["C"], "R": ["D"], "S": ["E", "F"]}
    counts = ts.tally_quartets([("P", "Q", "R", "S")], groups=groups)
    cf = ts.tally_quartets([("P", "Q", "R", "S")], groups={"A": "P", "C": "Q", "D": "R", "E": "S"}, normalize=True)
    per_tree = ts.tally_quartets_per_tree(("P", "Q", "R", "S"), groups=groups, trees=[0, 1], threads=1)
    quintets: NDArray[np.uint64] = ts.tally_quintets_per_tree(("A", "B", "C", "D", "E"))
    return counts + quintets.sum(), cf, per_tree


def shapes(ts: norvane.TreeSet) -> NDArray[np.int8]:
    per_tree = ts.quintet_shapes([("A", "B", "C", "D", "E")], threads=2)
    resolved: NDArray[np.bool_] = per_tree >= 0
    return per_tree[resolved].reshape(1, -1)


def from_memory(path: pathlib.Path) -> List[norvane.TreeSet]:
    with gzip.open(path, "rb") as packed:
        data = packed.read()
    return [norvane.TreeSet.from_text(data), norvane.TreeSet.from_text("((A,B),C,(D,E));\n")]


def release() -> str:
    return norvane.__version__


def read_files(folder: pathlib.Path) -> List[Tuple[object, int, Optional[str]]]:
    ts = norvane.TreeSet.read(folder / "a.tre")
    many = norvane.TreeSet.read(["a.tre", folder / "b.nex.gz", b"c.tre"], min_support=0.7, support_index=0)
    short = norvane.TreeSet.read(folder, min_length=1e-6, support_scale="percent", part=(0, 2))
    scalars = norvane.TreeSet.read(folder, min_support=np.float32(0.5), support_index=np.int64(-1))
    return list(ts.sources + many.sources + short.sources + scalars.sources)


def branches(ts: norvane.TreeSet) -> Any:
    counts = ts.branch_counts("((A,B),(C,D),E);", groups={"A": ["A"], "C": ["C"]}, trees=[0], threads=1, quartets=False)
    return counts.table["LR_SO"] + counts.quartets[:, 0]


def presence(ts: norvane.TreeSet) -> NDArray[np.bool_]:
    held = ts.taxon_presence()
    codes: Tuple[int, int] = (norvane.TreeSet.SHAPE_MISSING, ts.SHAPE_UNRESOLVED)
    missing: NDArray[np.bool_] = ts.quartet_shapes([("A", "B", "C", "D")]) == codes[0]
    return held[:, :1] & missing[:, :1]


def checked(ts: norvane.TreeSet) -> Tuple[NDArray[np.int64], int]:
    rows, trees, weights, threads = norvane.TreeSet._check_batch_arguments(
        "quartets", [("A", "B", "C", "D")], taxa=ts.taxa, tree_count=len(ts), trees=[0], weights=[1.0]
    )
    assert trees is not None and weights is not None and threads is None
    evidence = ts.support_evidence
    if evidence is not None and evidence[1] is not None:
        file, line, column, label = evidence[1]
        assert isinstance(file, str) and line + column > 0 and label
    return rows, ts.nbytes


def concordance_table(ts: norvane.TreeSet) -> NDArray[np.float64]:
    import norvane.stats

    table = norvane.stats.table_cf(ts, [("A", "B", "C", "D")], unresolved="mscquartets", threads=1)
    counts = ts.tally_quartets([("A", "B", "C", "D")], weights=[1.0] * len(ts))
    weighted = norvane.stats.concordance(counts, unresolved="phylonetworks")
    alleles = norvane.stats.table_cf(ts, [("A", "B", "D", "E")], groups={"a1": "A", "a2": "A"}, tests=True)
    assert alleles.p_star is not None
    return table.cfs + weighted.cfs + alleles.cfs


def sharded(client: object, paths: List[pathlib.Path]) -> NDArray[np.float64]:
    import norvane.dask

    with norvane.dask.open_sharded(client, paths, 4, min_support=0.7, support_scale="percent") as trees:
        counts = trees.tally_quintets([("A", "B", "C", "D", "E")], trees=[0, 1], threads=1)
        sums = trees.tally_quartets([("A", "B", "C", "D")], weights=[1.0] * len(trees))
        shapes: NDArray[np.int8] = trees.quartet_shapes([("A", "B", "C", "D")])
        groups = {"P": ["A", "B"], "Q": ["C"], "R": ["D"], "S": ["E"], "T": ["F"]}
        exact: NDArray[np.uint64] = trees.tally_quintets([("P", "Q", "R", "S", "T")], groups=groups)
        shares: NDArray[np.float64] = trees.tally_quartets([("P", "Q", "R", "S")], groups=groups, normalize=True)
        each: NDArray[np.uint64] = trees.tally_quartets_per_tree(("P", "Q", "R", "S"), groups=groups, trees=[0])
        print(exact, shares, each)
        where: Tuple[str, int, Optional[str]] = trees.sources[0]
        print(counts, shapes, where, trees.shard_text(0), trees.taxa)
        return sums
