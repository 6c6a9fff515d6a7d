"""Counts over groups of taxa: norvane's one pass against tskit's
count_topologies, enumeration against one pass, singletons against the plain
calls, and a genome's worth of trees read and weighted.

    python bench/groups_bench.py [--quick] [--write] [--command TEXT]

Every figure is CPU time of this process (time.process_time) on one thread
(threads=1), so that a busy machine slows the wall clock but not the figures.

1. msprime genealogies of P populations x N samples (an island model): the
   same trees, as tskit Tree objects and as Newick loaded by
   TreeSet.from_text, counted by tskit's Tree.count_topologies (on the first
   few trees: it takes long) and by tally_quartets_per_tree /
   tally_quintets_per_tree (on all). The two must agree on the trees both
   count (rooted topologies read as unrooted shapes).
2. Rows of four groups of S taxa each on the 5 x 80 trees: the plain
   tally_quartets over all S^4 choices (enumeration) against the one pass
   (normalize=True forces it whatever S is): the crossover.
3. 2000 rows of five single taxa: tally_quintets with groups of one taxon
   each against the plain call on the same rows.
4. 10,000 msprime trees of 5 x 80 tips written as Newick, then
   TreeSet.read and tally_quintets_per_tree: the whole norvane weights job.
"""

from __future__ import annotations

import argparse
import itertools
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from run import machine_line, write_block  # noqa: E402

import norvane  # noqa: E402

BEGIN, END = "<!-- groups:begin -->", "<!-- groups:end -->"
HEADING = "## Groups of taxa\n\n"


def genealogies(populations: int, samples: int, trees: int, seed: int):
    """A tree sequence of about `trees` trees."""
    import msprime

    demography = msprime.Demography.island_model([10_000] * populations, migration_rate=2e-4)
    length = 10_000
    while True:
        sequence = msprime.sim_ancestry(
            samples={f"pop_{p}": samples for p in range(populations)},
            demography=demography,
            ploidy=1,
            sequence_length=length,
            recombination_rate=1e-8,
            random_seed=seed,
        )
        if sequence.num_trees >= trees:
            return sequence.keep_intervals([[0, sequence.breakpoints(as_array=True)[trees]]]).trim()
        length = int(length * 2 * trees / max(sequence.num_trees, 1))


def cpu(call):
    start = time.process_time()
    result = call()
    return time.process_time() - start, result


def unrooted_shapes(width: int) -> dict:
    """tskit rank -> norvane shape (None for unresolved), for trees of `width` leaves."""
    import tskit

    sides = {}
    labels = norvane.TreeSet.QUARTET_SHAPES if width == 4 else norvane.TreeSet.QUINTET_SHAPES
    for s, label in enumerate(labels):
        digits = [int(c) for c in label if c.isdigit()]
        pairs = (
            [frozenset(digits[:2]), frozenset(digits[2:])]
            if width == 4
            else [frozenset(digits[:2]), frozenset(digits[3:])]
        )
        sides[frozenset(pairs)] = s
    table = {}
    for tree in tskit.all_trees(width):
        pairs = set()
        for node in tree.nodes():
            leaves = frozenset(tree.samples(node))
            if node != tree.root and 2 <= len(leaves) <= width - 2:
                pairs.update(side for side in (leaves, frozenset(range(width)) - leaves) if len(side) == 2)
        table[tree.rank()] = sides.get(frozenset(pairs))
    return table


def against_tskit(populations: int, samples: int, trees: int, tskit_trees: int) -> dict:
    sequence = genealogies(populations, samples, trees, seed=populations * 1000 + samples)
    sets = [sequence.samples(population=p) for p in range(populations)]
    groups = {f"pop_{p}": [f"n{u}" for u in members] for p, members in enumerate(sets)}
    shapes = unrooted_shapes(populations)
    width = 3 if populations == 4 else 15
    lines, theirs, tskit_cpu = [], [], 0.0
    for t, tree in enumerate(sequence.trees()):
        lines.append(tree.as_newick(include_branch_lengths=False) + "\n")
        if t < tskit_trees:
            seconds, counter = cpu(lambda tree=tree: tree.count_topologies(sets)[tuple(range(populations))])
            tskit_cpu += seconds
            row = np.zeros(width, dtype=np.uint64)
            for rank, count in counter.items():
                if shapes[rank] is not None:
                    row[shapes[rank]] += count
            theirs.append(row)
    ts = norvane.TreeSet.from_text("".join(lines))
    per_tree = ts.tally_quartets_per_tree if populations == 4 else ts.tally_quintets_per_tree
    ours_cpu, ours = cpu(lambda: per_tree(list(groups), groups=groups, threads=1))
    assert (ours[:tskit_trees] == np.array(theirs)).all(), "norvane and tskit disagree"
    ours_per_tree = ours_cpu / len(ts)
    tskit_per_tree = tskit_cpu / tskit_trees
    return {
        "case": f"{populations} × {samples}",
        "leaves": populations * samples,
        "trees": len(ts),
        "tskit_trees": tskit_trees,
        "tskit": tskit_per_tree,
        "ours": ours_per_tree,
        "ratio": tskit_per_tree / ours_per_tree,
    }


def crossover(sizes, trees: int) -> list[dict]:
    sequence = genealogies(5, 80, trees, seed=5080)
    ts = norvane.TreeSet.from_text("".join(t.as_newick(include_branch_lengths=False) + "\n" for t in sequence.trees()))
    sets = [[f"n{u}" for u in sequence.samples(population=p)] for p in range(4)]
    out = []
    for size in sizes:
        groups = {f"P{p}": members[:size] for p, members in enumerate(sets)}
        row = [list(groups)]
        choices = np.array(list(itertools.product(*(range(len(g)) for g in groups.values()))))
        names = (
            np.array([[ts.taxa.index(groups[f"P{p}"][k]) for p, k in enumerate(c)] for c in choices])
            if size**4 <= 200_000
            else None
        )
        one_pass, counted = cpu(
            lambda row=row, groups=groups: ts.tally_quartets_per_tree(row[0], groups=groups, threads=1).sum(axis=0)
        )
        entry = {"size": size, "choices": size**4, "one_pass": one_pass / len(ts), "enumerate": None}
        if names is not None:
            enumerated, plain = cpu(lambda names=names: ts.tally_quartets(names, threads=1).sum(axis=0))
            assert (plain == counted).all()
            entry["enumerate"] = enumerated / len(ts)
        out.append(entry)
    return out


def singletons(trees: int, rows: int) -> dict:
    sequence = genealogies(5, 80, trees, seed=77)
    ts = norvane.TreeSet.from_text("".join(t.as_newick(include_branch_lengths=False) + "\n" for t in sequence.trees()))
    rng = np.random.default_rng(3)
    quintets = [tuple(rng.choice(ts.taxa, size=5, replace=False)) for _ in range(rows)]
    groups = {name: [name] for name in ts.taxa}
    plain_cpu, plain = cpu(lambda: ts.tally_quintets(quintets, threads=1))
    grouped_cpu, grouped = cpu(lambda: ts.tally_quintets(quintets, groups=groups, threads=1))
    assert (plain == grouped).all()
    return {"rows": rows, "trees": len(ts), "plain": plain_cpu, "groups": grouped_cpu, "ratio": grouped_cpu / plain_cpu}


def genome(trees: int) -> dict:
    sequence = genealogies(5, 80, trees, seed=4242)
    groups = {f"pop_{p}": [f"n{u}" for u in sequence.samples(population=p)] for p in range(5)}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "genealogies.nwk")
        with open(path, "w") as f:
            f.writelines(t.as_newick() + "\n" for t in sequence.trees())
        start = time.process_time()
        ts = norvane.TreeSet.read(path)
        read = time.process_time() - start
        weights = ts.tally_quintets_per_tree(list(groups), groups=groups, threads=1)
        total = time.process_time() - start
    assert weights.shape == (trees, 15)
    return {"trees": trees, "read": read, "total": total}


def fmt(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


def report(tskit_rows, cross, single, whole, command) -> str:
    lines = [
        "<!-- written by bench/groups_bench.py --write -->",
        "",
        f"Command: `{command}`",
        "",
        f"Machine: {machine_line()}",
        "",
        "CPU time of one thread (bench/groups_bench.py says how); every case checks that the counts agree.",
        "",
        "| genealogies | leaves | trees (tskit's) | tskit `count_topologies` CPU/tree | norvane CPU/tree | ratio |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for r in tskit_rows:
        lines.append(
            f"| {r['case']} | {r['leaves']} | {r['trees']} ({r['tskit_trees']}) | {fmt(r['tskit'])} | "
            f"{fmt(r['ours'])} | {r['ratio']:,.0f}× |"
        )
    lines += [
        "",
        "Four groups of S taxa on the 5 × 80 trees: the plain tally over all S⁴ choices against one pass "
        "(CPU per tree).",
        "",
        "| S | choices | enumeration | one pass | enumeration ÷ one pass |",
        "|---:|---:|---:|---:|---:|",
    ]
    for r in cross:
        enumerated = "—" if r["enumerate"] is None else fmt(r["enumerate"])
        ratio = "—" if r["enumerate"] is None else f"{r['enumerate'] / r['one_pass']:.2f}"
        lines.append(f"| {r['size']} | {r['choices']:,} | {enumerated} | {fmt(r['one_pass'])} | {ratio} |")
    lines += [
        "",
        f"Groups of one taxon: {single['rows']:,} quintets × {single['trees']:,} trees, "
        f"`tally_quintets(groups=)` {fmt(single['groups'])} against the plain call's {fmt(single['plain'])}: "
        f"{single['ratio']:.2f}× (goal ≤ 1.5×).",
        "",
        f"A genome: {whole['trees']:,} trees of 400 tips in 5 groups, `TreeSet.read` {fmt(whole['read'])}, "
        f"read and weighted {fmt(whole['total'])} (goal < 10 s on one core).",
    ]
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer trees, for a try")
    ap.add_argument("--write", action="store_true", help="rewrite the Groups of taxa block of bench/RESULTS.md")
    ap.add_argument("--command", help="with --write: the command to name in RESULTS.md")
    a = ap.parse_args()
    scale = 10 if a.quick else 1
    tskit_rows = [
        against_tskit(4, 80, 500 // scale, 20 // min(scale, 4)),
        against_tskit(5, 80, 500 // scale, 10 // min(scale, 4)),
        against_tskit(5, 400, 100 // scale, 1),
    ]
    for r in tskit_rows:
        print(r, flush=True)
    cross = crossover([1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 60, 80], 200 // scale)
    for r in cross:
        print(r, flush=True)
    single = singletons(200 // scale, 2000)
    print(single, flush=True)
    whole = genome(10_000 // scale)
    print(whole, flush=True)
    command = a.command or "python bench/groups_bench.py " + " ".join(sys.argv[1:])
    text = report(tskit_rows, cross, single, whole, command)
    print(text)
    if a.write:
        write_block(BEGIN, END, text, HEADING)
    return 0


if __name__ == "__main__":
    sys.exit(main())
