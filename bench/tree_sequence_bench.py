"""Topology weights along a tree sequence: norvane's updates edge by edge
against its own recount of every tree and against tskit's count_topologies,
and the peak memory against the .trees file.

    python bench/tree_sequence_bench.py [--trees N] [--tskit-trees T] [--write] [--command TEXT]

Every time is CPU time of this process (time.process_time), so that a busy
machine slows the wall clock but not the figures.

1. msprime island model of 5 demes (each of 2,000, migration 1e-4,
   recombination 1e-8), 80 samples per deme, the sequence long enough for
   about N trees (10,000): 4 to 8 groups, the samples in deme order cut into
   k equal runs (for 4 and 5 groups, whole demes: the first 4, or all 5).
   norvane counts every tree incrementally (4 and 5 groups), by recounting
   each tree with the one-pass count (4 and 5), and by the pass over subsets
   of the groups (4 to 8); tskit counts the first T trees (4 and 5 groups)
   or the first tree (6 to 8). The norvane methods must agree with each
   other, and with tskit on the trees it counts.
2. The same with 400 samples per deme; tskit for 4 and 5 groups only, and
   the pass over subsets for 6 to 8 groups on the first 1,000 trees.
3. The peak resident memory of a fresh process that loads the 5 x 400
   sequence from its .trees file and weighs it in 5 groups, against the
   file's size and against the same process stopped before weighing.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from run import machine_line, write_block  # noqa: E402

BEGIN, END = "<!-- tree-sequence:begin -->", "<!-- tree-sequence:end -->"
HEADING = "## Tree sequences\n\n"


def island(per_deme: int, trees: int, seed: int):
    """A tree sequence of about `trees` trees (the length scaled from a first try)."""
    import msprime

    demography = msprime.Demography.island_model([2000] * 5, 1e-4)
    length = 1e6
    for _ in range(3):
        ts = msprime.sim_ancestry(
            samples={f"pop_{p}": per_deme for p in range(5)},
            demography=demography,
            sequence_length=length,
            recombination_rate=1e-8,
            random_seed=seed,
            ploidy=1,
        )
        if abs(ts.num_trees - trees) <= trees // 10:
            break
        length = float(round(length * trees / ts.num_trees))
    return ts


def cpu(call):
    start = time.process_time()
    result = call()
    return time.process_time() - start, result


def tskit_per_tree(ts, groups, count: int):
    """CPU seconds per tree of count_topologies over the first `count` trees, and their counts."""
    from tree_sequence_oracle import oracle_counts

    head = ts.keep_intervals([[0, ts.breakpoints(as_array=True)[count]]], simplify=False).trim()
    seconds, counts = cpu(lambda: oracle_counts(head, groups))
    return seconds / head.num_trees, counts, head.num_trees


def head(ts, count: int):
    """The first `count` trees of `ts`."""
    if count >= ts.num_trees:
        return ts
    return ts.keep_intervals([[0, ts.breakpoints(as_array=True)[count]]], simplify=False).trim()


def measure(per_deme: int, trees: int, tskit_trees: int, seed: int, *, many_tskit: bool, many_trees: int):
    import norvane.tskit as nt

    ts = island(per_deme, trees, seed)
    rows = []
    for k in (4, 5, 6, 7, 8):
        if k <= 5:
            groups = [ts.samples(population=p).tolist() for p in range(k)]
        else:
            groups = [run.tolist() for run in np.array_split(ts.samples(), k)]
        part = ts if k <= 5 else head(ts, many_trees)
        n = part.num_trees
        subsets, by_subsets = cpu(lambda groups=groups, part=part: nt.topology_weights(part, groups, subsets=True))
        incremental = recount = None
        if k <= 5:
            incremental, found = cpu(lambda groups=groups: nt.topology_weights(ts, groups))
            recount, again = cpu(lambda groups=groups: nt.topology_weights(ts, groups, recount=True))
            if not np.array_equal(found.counts, again.counts):
                raise SystemExit(f"{k} groups of {per_deme}: the incremental counts differ from the recount")
            if not np.array_equal(np.sort(found.counts, axis=1), np.sort(by_subsets.counts, axis=1)):
                raise SystemExit(f"{k} groups of {per_deme}: the pass over subsets differs")
        per_tree = None
        if k <= 5 or many_tskit:
            per_tree, oracle, counted = tskit_per_tree(ts, groups, tskit_trees if k <= 5 else 1)
            mine = found.counts if k <= 5 else by_subsets.counts
            if not np.array_equal(mine[:counted], oracle):
                raise SystemExit(f"{k} groups of {per_deme}: the counts differ from tskit's")
        best = (incremental if incremental is not None else subsets) / (ts.num_trees if k <= 5 else n)
        rows.append(
            (
                f"{k} x {per_deme}",
                len(groups[0]),
                n if k > 5 else ts.num_trees,
                None if incremental is None else incremental / ts.num_trees * 1e6,
                None if recount is None else recount / ts.num_trees * 1e6,
                subsets / n * 1e6,
                None if per_tree is None else per_tree * 1e6,
                None if recount is None else recount / incremental,
                None if per_tree is None else per_tree / best,
            )
        )
    return ts, rows


# The peak of the child's own memory (VmHWM starts afresh at exec, where
# ru_maxrss keeps the parent's peak), and its CPU time weighing.
MEMORY_CHILD = """
import sys, time, tskit
import norvane.tskit as nt
def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
ts = tskit.load(sys.argv[1])
groups = [ts.samples(population=p).tolist() for p in range(5)]
loaded = peak()
start = time.process_time()
found = nt.topology_weights(ts, groups)
print(loaded, peak(), time.process_time() - start, ts.num_trees, ts.num_samples)
"""


def memory(path: str) -> dict:
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path], capture_output=True, text=True, check=True)
    loaded, weighed, seconds, trees, samples = out.stdout.split()
    return {
        "loaded": int(loaded),
        "weighed": int(weighed),
        "seconds": float(seconds),
        "trees": int(trees),
        "samples": int(samples),
        "size": os.path.getsize(path),
    }


def memory_line(name: str, found: dict) -> str:
    size = found["size"]
    extra = (found["weighed"] - found["loaded"]) / size
    return (
        f"{name}: {found['trees']:,} trees of {found['samples']:,} samples, .trees file {size / 2**20:,.1f} MiB; "
        f"peak RSS {found['loaded'] / 2**20:,.1f} MiB loaded, {found['weighed'] / 2**20:,.1f} MiB after "
        f"weighing 5 groups in {found['seconds']:,.1f} s of CPU ({extra:.2f}× the file's size on top of "
        f"loading; {found['weighed'] / size:.2f}× in all)."
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", type=int, default=10_000)
    parser.add_argument("--tskit-trees", type=int, default=3)
    parser.add_argument("--write", action="store_true", help="rewrite the block of bench/RESULTS.md")
    parser.add_argument("--command", default="python bench/tree_sequence_bench.py")
    parser.add_argument("--memory-file", metavar="PATH", help="also the peak RSS of weighing this .trees file")
    args = parser.parse_args()
    rows = []
    _, small = measure(80, args.trees, args.tskit_trees, seed=1, many_tskit=True, many_trees=args.trees)
    rows += small
    big_ts, big = measure(400, args.trees, args.tskit_trees, seed=2, many_tskit=False, many_trees=1000)
    rows += big
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "island.trees")
        big_ts.dump(path)
        measured = [memory_line("The 5 x 400 sequence", memory(path))]
    if args.memory_file:
        measured.append(memory_line(os.path.basename(args.memory_file), memory(args.memory_file)))
    lines = [
        f"`{args.command}` on {machine_line()}; CPU time per tree, one thread.",
        "",
        "| groups x samples per deme | per group | trees | incremental µs | recount µs | subsets µs | tskit µs "
        "| recount / incremental | tskit / norvane's best |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]

    def cell(value, form):
        return "—" if value is None else format(value, form)

    lines += [
        f"| {g} | {size} | {n:,} | {cell(a, ',.1f')} | {cell(b, ',.1f')} | {cell(c, ',.1f')} "
        f"| {cell(d, ',.0f')} | {cell(e, ',.1f')}{'' if e is None else '×'} "
        f"| {cell(f, ',.0f')}{'' if f is None else '×'} |"
        for g, size, n, a, b, c, d, e, f in rows
    ]
    lines += [
        "",
        f"tskit counts the first {args.tskit_trees} trees of each sequence for 4 and 5 groups and the first "
        "tree for 6 to 8 (5 x 80 only). Six to eight groups are the samples in deme order cut into equal runs.",
        "",
        "Memory, in a fresh process:",
        "",
    ]
    lines += [f"- {line}" for line in measured]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.write:
        write_block(BEGIN, END, text, HEADING)


if __name__ == "__main__":
    main()
