"""Misuse that the stubs must reject: mypy reports an error on each line marked
"# rejected" and on no other line."""

import pathlib
from typing import List

import numpy as np
from numpy.typing import NDArray

import norvane
import norvane.dask
import norvane.stats

ts = norvane.TreeSet(b"/tmp/trees.tre")  # rejected
ts.tally_single_quintet(["A", "B", "C", "D", "E"])  # rejected
ts.tally_single_quintet(("A", "B", "C", "D"))  # rejected
total: str = ts.tally_single_quintet(("A", "B", "C", "D", "E"))  # rejected
ts.taxa = ("A", "B")  # rejected
ts.tally_quintets([("A", "B", "C", "D", "E")], [0, 1])  # rejected
ts.tally_quintets([(0.5, 1.5, 2.5, 3.5, 4.5)])  # rejected
ts.tally_quintets([("A", "B", "C", "D", "E")], trees=[0.5])  # rejected
ts.tally_quintets([("A", "B", "C", "D", "E")], threads="2")  # rejected
counts: List[int] = ts.tally_quintets([("A", "B", "C", "D", "E")])  # rejected
ts.quintet_shapes([("A", "B", "C", "D", "E")], trees=[0])  # rejected
shapes: NDArray[np.uint64] = ts.quintet_shapes([("A", "B", "C", "D", "E")])  # rejected
norvane.TreeSet.from_text(pathlib.Path("trees.tre"))  # rejected
weighted: NDArray[np.uint64] = ts.tally_quintets([("A", "B", "C", "D", "E")], weights=[1.0])  # rejected
ts.tally_quartets([("A", "B", "C", "D")], weights="1")  # rejected
ts.quartet_shapes([("A", "B", "C", "D")], weights=[1.0])  # rejected
norvane.TreeSet.read("a.tre", 0.7)  # rejected
norvane.TreeSet.read("a.tre", support_scale="percentage")  # rejected
norvane.TreeSet.read(3)  # rejected
norvane.TreeSet.read("a.tre", min_support="0.5")  # rejected
ts.sources = ()  # rejected
ts.support_evidence = None  # rejected
ts.taxon_presence(0)  # rejected
presence: NDArray[np.int8] = ts.taxon_presence()  # rejected
exact: NDArray[np.uint64] = ts.tally_quartets([("P", "Q", "R", "S")], groups={"P": ["A"]}, normalize=True)  # rejected
ts.tally_quartets([("P", "Q", "R", "S")], groups=["A", "B"])  # rejected
ts.tally_quartets_per_tree(("P", "Q", "R", "S"), weights=[1.0])  # rejected
norvane.TreeSet._check_batch_arguments("pairs", [("A", "B")], taxa=("A", "B"), tree_count=1)  # rejected
ts.branch_counts("((A,B),(C,D));", groups=["A", "B"])  # rejected
norvane.TreeSet.from_text(data="(A,B);")  # rejected

norvane.stats.table_cf(ts, [("A", "B", "C", "D")], unresolved="split")  # rejected
cfs: NDArray[np.uint64] = norvane.stats.table_cf(ts, [("A", "B", "C", "D")]).cfs  # rejected
norvane.dask.open_sharded(None, "a.tre", min_support="high")  # rejected
norvane.dask.open_sharded(None, "a.tre", chunk_bytes=1 << 20)  # rejected
norvane.stats.table_cf(ts, [("P", "Q", "R", "S")], groups=["A", "B"])  # rejected
pstar: NDArray[np.int64] = norvane.stats.table_cf(ts, [("A", "B", "C", "D")], tests=True).p_star  # rejected
sharded = norvane.dask.open_sharded(None, "a.tre")
shared: NDArray[np.uint64] = sharded.tally_quartets([("P", "Q")], groups={"P": ["A"]}, normalize=True)  # rejected
sharded.tally_quartets_per_tree(("P", "Q", "R", "S"), weights=[1.0])  # rejected
