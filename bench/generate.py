"""Seeded generator of gene-tree files that look like the output of tree inference.

Each file draws one ultrametric species tree (a Yule process) over a pool of taxa,
then simulates every gene tree under a multispecies coalescent inside it, so the
gene trees disagree with each other the way real ones do. Per gene tree a share
of the taxa is missing, a few inner edges are collapsed into polytomies, branch
lengths are written with 10 to 17 significant digits and inner nodes carry
integer support values. Trees are written unrooted, with a three-way root, one
per line.

Every tree is drawn from its own generator seeded by (seed, file tag, tree
number), so a file is the same whatever the number of worker processes.

    python bench/generate.py medium --out bench/out
"""

from __future__ import annotations

import argparse
import gzip
import itertools
import json
import math
import os
import random
import re
import shutil
import sys
from dataclasses import asdict, dataclass
from multiprocessing import Pool

SIZES = {
    "small": (200, 50),
    "medium": (2000, 200),
    "large": (10000, 1000),
}

SYLLABLES = [
    "ba",
    "ce",
    "di",
    "fo",
    "gu",
    "ha",
    "je",
    "ki",
    "lo",
    "mu",
    "na",
    "pe",
    "qui",
    "ra",
    "se",
    "ti",
    "vo",
    "xu",
    "ya",
    "ze",
    "bro",
    "cla",
    "dre",
    "fli",
    "gra",
    "plo",
    "stri",
    "tho",
    "vel",
    "wen",
]


@dataclass(frozen=True)
class Params:
    trees: int
    taxa: int
    seed: int = 1
    missing: float = 0.1  # mean share of taxa missing from one gene tree
    polytomy: float = 0.02  # chance that an inner edge is collapsed
    tag: str = ""  # distinguishes files of equal size and seed

    def name(self) -> str:
        base = f"genes-{self.trees}x{self.taxa}-s{self.seed}-m{self.missing:g}-p{self.polytomy:g}"
        return base + (f"-{self.tag}" if self.tag else "")


def taxon_names(count: int, rng: random.Random) -> list[str]:
    """Binomial-looking names such as 'Gralo_fibrowen', all distinct."""
    names: list[str] = []
    seen: set[str] = set()
    while len(names) < count:
        genus = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3))).capitalize()
        epithet = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
        name = f"{genus}_{epithet}"
        if name in seen:
            name = f"{name}_{len(names)}"
        seen.add(name)
        names.append(name)
    return names


class SpeciesTree:
    """Ultrametric Yule tree: children lists, heights, postorder of the nodes."""

    def __init__(self, taxa: int, rng: random.Random, height: float = 4.0):
        # Backwards in time: merge two random lineages at exponential intervals.
        self.children: list[tuple[int, int] | None] = [None] * taxa
        self.height: list[float] = [0.0] * taxa
        lineages = list(range(taxa))
        t = 0.0
        while len(lineages) > 1:
            k = len(lineages)
            t += rng.expovariate(k)
            a = lineages.pop(rng.randrange(k))
            b = lineages.pop(rng.randrange(k - 1))
            self.children.append((a, b))
            self.height.append(t)
            lineages.append(len(self.children) - 1)
        scale = height / t if t > 0 else 1.0
        self.height = [h * scale for h in self.height]
        self.root = len(self.children) - 1
        self.parent = [-1] * len(self.children)
        for node, kids in enumerate(self.children):
            if kids:
                for kid in kids:
                    self.parent[kid] = node
        # Children are created before their parents, so ids are a postorder.
        self.postorder = list(range(len(self.children)))


def fmt_length(x: float, rng: random.Random) -> str:
    return f"{x:.{rng.randint(10, 17)}g}"


def gene_tree(species: SpeciesTree, names: list[str], params: Params, rng: random.Random) -> str:
    """One gene tree as a Newick line, without the line feed."""
    share = min(0.5, params.missing * 2.0 * rng.random())
    rate = 0.01 * math.exp(rng.gauss(0.0, 0.5))  # substitutions per coalescent unit
    # A lineage is (text without branch length, time, child parts or None). The
    # child parts ("text:length" of each child) let the root be rewritten as a
    # three-way node and let an edge be collapsed into a polytomy.
    outgoing: list[list | None] = [None] * len(species.children)
    for node in species.postorder:
        kids = species.children[node]
        if kids is None:
            lineages = [] if rng.random() < share else [(names[node], 0.0, None)]
        else:
            lineages = outgoing[kids[0]] + outgoing[kids[1]]
            outgoing[kids[0]] = outgoing[kids[1]] = None
        t = species.height[node]
        is_root = node == species.root
        end = math.inf if is_root else species.height[species.parent[node]]
        while len(lineages) > 1:
            k = len(lineages)
            t += rng.expovariate(k * (k - 1) / 2.0)
            if t >= end:
                break
            a = lineages.pop(rng.randrange(k))
            b = lineages.pop(rng.randrange(k - 1))
            if is_root and k == 2 and (a[2] is not None or b[2] is not None):
                # The last merge: written unrooted as inference programs do,
                # the inner child opened so that the root has three children.
                inner, other = (a, b) if a[2] is not None else (b, a)
                length = (2 * t - inner[1] - other[1]) * rate * math.exp(rng.gauss(0.0, 0.3))
                parts = inner[2] + [f"{other[0]}:{fmt_length(length, rng)}"]
                rng.shuffle(parts)
                return f"({','.join(parts)});"
            parts = []
            for child in (a, b):
                length = (t - child[1]) * rate * math.exp(rng.gauss(0.0, 0.3))
                if child[2] is not None and rng.random() < params.polytomy:
                    parts.extend(child[2])  # collapse the edge above `child`
                else:
                    parts.append(f"{child[0]}:{fmt_length(length, rng)}")
            rng.shuffle(parts)
            support = min(100, int(101 * rng.betavariate(4.0, 1.0)))
            lineages.append((f"({','.join(parts)}){support}", t, parts))
        outgoing[node] = lineages
    # Only a tree of at most two taxa gets here.
    lineage = (outgoing[species.root] or [("", 0.0, None)])[0]
    if lineage[2] is None:
        return f"{lineage[0]};"
    return f"({','.join(lineage[2])});"


def _chunk(args: tuple[Params, int, int]) -> str:
    params, begin, end = args
    species, names = _setup(params)
    lines = []
    for i in range(begin, end):
        rng = random.Random(f"{params.seed}/{params.taxa}/{params.tag}/tree/{i}")
        lines.append(gene_tree(species, names, params, rng))
    return "\n".join(lines) + "\n"


def _setup(params: Params) -> tuple[SpeciesTree, list[str]]:
    rng = random.Random(f"{params.seed}/{params.taxa}/{params.tag}/species")
    names = taxon_names(params.taxa, rng)
    return SpeciesTree(params.taxa, rng), names


def generate(params: Params, out_dir: str, jobs: int = 2) -> tuple[str, dict]:
    """Writes the file (unless it exists already) and its description; returns both."""
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, params.name() + ".tre")
    meta_path = path[:-4] + ".json"
    if os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get("params") == asdict(params) and meta.get("bytes") == os.path.getsize(path):
            return path, meta
    chunk = 250
    tasks = [(params, b, min(b + chunk, params.trees)) for b in range(0, params.trees, chunk)]
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        if jobs > 1 and len(tasks) > 1:
            with Pool(jobs) as pool:
                for text in pool.imap(_chunk, tasks):
                    f.write(text)
        else:
            for task in tasks:
                f.write(_chunk(task))
    os.replace(tmp, path)
    _, names = _setup(params)
    meta = {"params": asdict(params), "bytes": os.path.getsize(path), "taxon_names": names}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    return path, meta


def gzip_of(path: str, level: int = 6) -> str:
    """`path` compressed as gzip, beside it (made once)."""
    packed = path + ".gz"
    if not os.path.exists(packed) or os.path.getmtime(packed) < os.path.getmtime(path):
        with open(path, "rb") as src, gzip.open(packed + ".part", "wb", compresslevel=level) as dst:
            shutil.copyfileobj(src, dst, 1 << 20)
        os.replace(packed + ".part", packed)
    return packed


def nexus_of(path: str, trees: int | None = None) -> str:
    """The trees of `path` (the first `trees` of them) as a NEXUS file beside
    it, made once: a TAXA block, a TRANSLATE table of numbers and one named
    TREE command per tree, as tree programs write them."""
    suffix = f"-first{trees}" if trees else ""
    nexus = f"{path[:-4]}{suffix}.nex"
    if os.path.exists(nexus) and os.path.getmtime(nexus) >= os.path.getmtime(path):
        return nexus
    label = re.compile(r"(?<=[(,])([^(),:;\[]+)")
    with open(path, encoding="utf-8") as src:
        lines = [line.strip() for line in itertools.islice(src, trees)]
    names: dict[str, str] = {}
    for line in lines:
        for name in label.findall(line):
            names.setdefault(name, str(len(names) + 1))
    with open(nexus + ".part", "w", encoding="utf-8") as out:
        out.write(f"#NEXUS\nBEGIN TAXA;\n  DIMENSIONS NTAX={len(names)};\n  TAXLABELS {' '.join(names)};\nEND;\n")
        out.write("BEGIN TREES;\n  TRANSLATE\n")
        out.write(",\n".join(f"    {key} {name}" for name, key in names.items()) + ";\n")
        for k, line in enumerate(lines):
            out.write(f"  TREE gene_{k + 1} = [&U] {label.sub(lambda m: names[m[1]], line)}\n")
        out.write("END;\n")
    os.replace(nexus + ".part", nexus)
    return nexus


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("size", nargs="?", choices=sorted(SIZES), help="a preset size")
    ap.add_argument("--trees", type=int)
    ap.add_argument("--taxa", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--missing", type=float, default=0.1)
    ap.add_argument("--polytomy", type=float, default=0.02)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "out"))
    ap.add_argument("--jobs", type=int, default=2)
    a = ap.parse_args(argv)
    trees, taxa = SIZES[a.size] if a.size else (a.trees, a.taxa)
    if a.trees:
        trees = a.trees
    if a.taxa:
        taxa = a.taxa
    if not trees or not taxa:
        ap.error("give a size or both --trees and --taxa")
    path, meta = generate(Params(trees, taxa, a.seed, a.missing, a.polytomy), a.out, a.jobs)
    print(f"{path}: {meta['bytes']} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
