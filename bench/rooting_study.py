"""How often root_species_tree finds the root of simulated species trees, and
how long it takes.

Each data set: a random rooted species tree of N taxa (joined in random
order, inner branches uniform in 0.05 to 2 coalescent units), G gene trees
simulated under it by msprime, and the same genes with random NNI moves on
a tenth of their inner edges (at least one per gene) as estimation error.
The unrooted species tree (its topology only) is rooted by quintets with
ASTRAL's lengths from the gene quartets, with no error term, with epsilon
fitted and with epsilon 0.1, and by two baselines: midpoint rooting of the true
species tree with its lengths in coalescent units (the pendant ones too, so
it has no clock), and an outgroup drawn at random from the smaller side of
the true root, rooted on its pendant edge. Roots on pendant edges and on
inner edges are reported apart. The distance of a root is the number of
edges from the true root edge (0 when it is that edge).

    .venv/bin/python bench/rooting_study.py [--taxa 8,12,20] [--genes 100,300,1000]
        [--sets 10] [--bootstrap 20] [--timing] [--write]
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
import warnings
from collections import defaultdict

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))

from rooting_simulation import (  # noqa: E402
    gene_text,
    leaves,
    newick,
    perturb,
    random_species_tree,
    root_split,
    simulate_genes,
)
from run import machine_line, write_block  # noqa: E402

import norvane  # noqa: E402
from norvane.stats import root_species_tree  # noqa: E402

BEGIN, END = "<!-- rooting:begin -->", "<!-- rooting:end -->"
# No error term, the share fitted by likelihood, and one given.
EPSILONS = (0.0, "fit", 0.1)
TIMING_BEGIN, TIMING_END = "<!-- rooting-timing:begin -->", "<!-- rooting-timing:end -->"
HEADING = "## Rooting by quintets\n\n"


class Unrooted:
    """The species tree as an unrooted graph: node ids, edges with their
    coalescent-unit lengths, each edge named by its side without t0."""

    def __init__(self, species):
        self.neighbours = defaultdict(dict)
        self.leaf_of = {}
        self.names = leaves(species)
        counter = iter(range(10**6))
        heights = {}

        def height(v):
            if isinstance(v, str):
                return 0.0
            if id(v) not in heights:
                heights[id(v)] = 1.0 + max(height(c) for c in v[0])
            return heights[id(v)]

        def build(v, parent_height):
            node = next(counter)
            if isinstance(v, str):
                self.leaf_of[v] = node
                # A leaf's population has size 1: its length is its time.
                return node, parent_height
            for child in v[0]:
                child_node, length = build(child, height(v))
                self.link(node, child_node, length)
            return node, v[1]

        root, _ = build(species, None)
        (a, la), (b, lb) = self.neighbours[root].items()
        del self.neighbours[a][root], self.neighbours[b][root], self.neighbours[root]
        self.link(a, b, la + lb)
        self.true_edge = self.name_of(a, b)

    def link(self, a, b, length):
        self.neighbours[a][b] = length
        self.neighbours[b][a] = length

    def below(self, a, b):
        """Leaves on b's side of edge (a, b)."""
        seen, stack, out = {a}, [b], set()
        leaf_names = {node: name for name, node in self.leaf_of.items()}
        while stack:
            x = stack.pop()
            seen.add(x)
            if x in leaf_names:
                out.add(leaf_names[x])
            stack.extend(n for n in self.neighbours[x] if n not in seen)
        return frozenset(out)

    def name_of(self, a, b):
        return self.canonical(self.below(a, b))

    def canonical(self, side):
        """An edge's name: its side without t0."""
        side = frozenset(side)
        return side if "t0" not in side else frozenset(self.names) - side

    def edges(self):
        return {self.name_of(a, b): (a, b) for a in self.neighbours for b in self.neighbours[a] if a < b}

    def distance(self, split_a, split_b):
        """Edges from one edge to another (0 for the same edge)."""
        edges = self.edges()
        start, goal = edges[self.canonical(split_a)], edges[self.canonical(split_b)]
        if set(start) == set(goal):
            return 0
        frontier, seen, steps = set(start), set(start), 0
        while True:
            steps += 1
            if frontier & set(goal):
                return steps
            frontier = {n for x in frontier for n in self.neighbours[x]} - seen
            seen |= frontier

    def midpoint_edge(self):
        """The edge holding the midpoint of the longest leaf-to-leaf path."""
        best = (-1.0, None)
        for start in self.leaf_of.values():
            dist, back, stack = {start: 0.0}, {start: None}, [start]
            while stack:
                x = stack.pop()
                for n, length in self.neighbours[x].items():
                    if n not in dist:
                        dist[n] = dist[x] + length
                        back[n] = x
                        stack.append(n)
            far = max((self.leaf_of[t] for t in self.names), key=dist.get)
            if dist[far] > best[0]:
                best = (dist[far], (far, back, dist))
        total, (far, back, dist) = best
        x = far
        while back[x] is not None and dist[back[x]] >= total / 2:
            x = back[x]
        return self.name_of(x, back[x])


def one_data_set(taxa, genes, seed, bootstrap):
    rng = random.Random(seed)
    species = random_species_tree(taxa, rng, 0.05, 2.0)
    truth = Unrooted(species)
    true_side = min(root_split(species), key=lambda s: (len(s), sorted(s)))
    kind = "pendant" if len(true_side) == 1 else "internal"
    clean = simulate_genes(species, genes, seed=seed + 1)
    noisy = perturb(clean, 0.1, seed=seed + 2)
    text = newick(species, lengths=False)
    out = []
    for noise, trees in (("true", clean), ("NNI", noisy)):
        ts = norvane.TreeSet.from_text(gene_text(trees))
        for epsilon in EPSILONS:
            start = time.process_time()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = root_species_tree(ts, text, epsilon=epsilon, bootstrap=bootstrap, seed=seed, threads=1)
            seconds = time.process_time() - start
            table = result.table
            share = next(
                float(table["bootstrap"][k])
                for k, split in enumerate(table["split"])
                if truth.canonical(split.split(",")) == truth.true_edge
            )
            out.append(
                {
                    "noise": noise,
                    "method": f"quintets, epsilon {epsilon:g}" if epsilon != "fit" else "quintets, epsilon fit",
                    "kind": kind,
                    "distance": truth.distance(frozenset(result.split.split(",")), truth.true_edge),
                    "share": share,
                    "seconds": seconds,
                    "epsilon": result.epsilon,
                }
            )
        midpoint = truth.midpoint_edge()
        outgroup = frozenset({rng.choice(sorted(true_side))})
        for method, edge in (("midpoint", midpoint), ("random outgroup", outgroup)):
            out.append(
                {
                    "noise": noise,
                    "method": method,
                    "kind": kind,
                    "distance": truth.distance(edge, truth.true_edge),
                    "share": np.nan,
                    "seconds": 0.0,
                    "epsilon": np.nan,
                }
            )
    return out


def study(taxa_list, gene_list, sets, bootstrap):
    rows = []
    for taxa in taxa_list:
        for genes in gene_list:
            cell = []
            for k in range(sets):
                cell += one_data_set(taxa, genes, seed=1000 * taxa + 10 * genes + k, bootstrap=bootstrap)
            for noise in ("true", "NNI"):
                methods = [f"quintets, epsilon {e:g}" if e != "fit" else "quintets, epsilon fit" for e in EPSILONS]
                for method in methods + ["midpoint", "random outgroup"]:
                    runs = [r for r in cell if r["noise"] == noise and r["method"] == method]
                    rows.append(_summary(taxa, genes, noise, method, runs))
            print(f"{taxa} taxa, {genes} genes done", file=sys.stderr, flush=True)
    return rows


def _summary(taxa, genes, noise, method, runs):
    def correct(kind):
        chosen = [r for r in runs if r["kind"] == kind]
        return f"{sum(r['distance'] == 0 for r in chosen)}/{len(chosen)}" if chosen else "-"

    quintets = method.startswith("quintets")
    return [
        str(taxa),
        str(genes),
        noise,
        method,
        f"{np.mean([r['distance'] == 0 for r in runs]):.0%}",
        correct("internal"),
        correct("pendant"),
        f"{np.mean([r['distance'] for r in runs]):.2f}",
        f"{np.mean([r['share'] for r in runs]):.2f}" if quintets else "",
        f"{np.mean([r['epsilon'] for r in runs]):.3f}" if quintets else "",
        f"{np.mean([r['seconds'] for r in runs]):.2f}" if quintets else "",
    ]


def timing(bootstrap_replicates=100):
    """Processor seconds on one thread: 30 taxa x 1,000 genes, every quintet,
    without and with the bootstrap. Run it with OPENBLAS_NUM_THREADS=1 for
    numpy's matrix products on one core too."""
    rng = random.Random(30)
    species = random_species_tree(30, rng, 0.05, 2.0)
    ts = norvane.TreeSet.from_text(gene_text(simulate_genes(species, 1000, seed=31)))
    text = newick(species, lengths=False)
    out = []
    for replicates in (0, bootstrap_replicates):
        start, wall = time.process_time(), time.perf_counter()
        result = root_species_tree(ts, text, bootstrap=replicates, threads=1)
        out.append((30, 1000, replicates, result.quintets, time.process_time() - start, time.perf_counter() - wall))
    return out


COLUMNS = [
    "taxa",
    "genes",
    "gene trees",
    "method",
    "true root first",
    "inner roots first",
    "pendant roots first",
    "mean distance",
    "bootstrap on true",
    "mean epsilon",
    "seconds",
]


def markdown(rows, sets, bootstrap, command):
    lines = [
        f"`{command}`: {sets} data sets per cell (the same ones for every method and both kinds of gene",
        f'trees), {bootstrap} bootstrap replicates; {machine_line()}. "seconds": processor time of one',
        "rooting on one thread, bootstrap included.",
        "",
        "| " + " | ".join(COLUMNS) + " |",
        "|" + "---|" * len(COLUMNS),
    ]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])


def timing_markdown(times, command):
    lines = [
        f"`{command}`; {machine_line()}.",
        "",
        "| taxa | genes | bootstrap replicates | quintets | processor s | wall s |",
        "|---|---|---|---|---|---|",
    ]
    lines += [f"| {t} | {g:,} | {b} | {q:,} | {cpu:.1f} | {wall:.1f} |" for t, g, b, q, cpu, wall in times]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--taxa", default="8,12,20")
    parser.add_argument("--genes", default="100,300,1000")
    parser.add_argument("--sets", type=int, default=10)
    parser.add_argument("--bootstrap", type=int, default=20)
    parser.add_argument("--timing", action="store_true", help="time 30 taxa x 1,000 genes instead of the study")
    parser.add_argument("--write", action="store_true", help="rewrite the block of bench/RESULTS.md")
    parser.add_argument("--command", default=None)
    args = parser.parse_args()
    command = args.command or "bench/rooting_study.py " + " ".join(sys.argv[1:])
    if args.timing:
        text, block = timing_markdown(timing(), command), (TIMING_BEGIN, TIMING_END)
    else:
        taxa = [int(x) for x in args.taxa.split(",")]
        genes = [int(x) for x in args.genes.split(",")]
        text, block = (
            markdown(study(taxa, genes, args.sets, args.bootstrap), args.sets, args.bootstrap, command),
            (BEGIN, END),
        )
    print(text)
    if args.write:
        write_block(*block, text, HEADING if block[0] == BEGIN else "Time of one rooting on one thread:\n\n")


if __name__ == "__main__":
    main()
