"""Branch scores against IQ-TREE 2's --gcf on the bundled simulated data
(100 taxa, 2,500 gene trees), and their scaling with taxa and genes.

    .venv/bin/python bench/branches_bench.py [--reps 3] [--write]

CPU time of the child process for IQ-TREE, of this process for norvane,
on one thread each, the species tree given (the first gene tree).
"""

from __future__ import annotations

import argparse
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import norvane
from norvane.stats import score_branches

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "examples" / "data" / "simulated-100taxa-2500trees.tre"
RESULTS = HERE / "RESULTS.md"
BEGIN, END = "<!-- branches:begin -->", "<!-- branches:end -->"


def species_of(line: str) -> str:
    return re.sub(r":[0-9.eE+-]+", "", line.strip())


def cpu(call, reps):
    best = float("inf")
    for _ in range(reps):
        start = time.process_time()
        call()
        best = min(best, time.process_time() - start)
    return best


def iqtree_cpu(species: str, genes: pathlib.Path, reps: int) -> float:
    best = float("inf")
    with tempfile.TemporaryDirectory() as folder:
        (pathlib.Path(folder) / "s.tre").write_text(species + "\n")
        for _ in range(reps):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            subprocess.run(
                [
                    "iqtree2",
                    "-t",
                    f"{folder}/s.tre",
                    "--gcf",
                    str(genes),
                    "--prefix",
                    f"{folder}/x",
                    "-quiet",
                    "-redo",
                    "-nt",
                    "1",
                ],
                check=True,
                capture_output=True,
            )
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            best = min(best, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return best


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--command", default=".venv/bin/python bench/branches_bench.py --write")
    args = parser.parse_args()
    lines = DATA.read_text().splitlines()
    species = species_of(lines[0])
    ts = norvane.TreeSet.read(DATA)
    rows = ["| what | CPU s | vs IQ-TREE --gcf |", "|---|---:|---:|"]
    iq = iqtree_cpu(species, DATA, args.reps) if shutil.which("iqtree2") else float("nan")
    gcf = cpu(lambda: ts.branch_counts(species, quartets=False, threads=1), args.reps)
    full = cpu(lambda: score_branches(ts, species, threads=1), args.reps)
    rows.append(f"| IQ-TREE 2.0.7 `--gcf` (100 taxa, 2,500 genes) | {iq:.3f} | 1.0 |")
    rows.append(f"| norvane gCF only (`quartets=False`) | {gcf:.4f} | {iq / gcf:.0f}x faster |")
    rows.append(f"| norvane every statistic (`score_branches`) | {full:.3f} | {iq / full:.1f}x faster |")
    rows += [
        "",
        "Scaling (every statistic, one thread; species tree and genes restricted to the first N taxa):",
        "",
        "| taxa | genes | gCF only s | every statistic s |",
        "|---:|---:|---:|---:|",
    ]
    for genes in (625, 1250, 2500):
        subset = norvane.TreeSet.read(DATA)
        trees = list(range(genes))
        g = cpu(lambda s=subset, t=trees: s.branch_counts(species, quartets=False, trees=t, threads=1), args.reps)
        f = cpu(lambda s=subset, t=trees: s.branch_counts(species, trees=t, threads=1), args.reps)
        rows.append(f"| 100 | {genes} | {g:.4f} | {f:.3f} |")
    taxa = ts.taxa
    for keep in (25, 50):
        groups = {t: t for t in taxa[:keep]}  # each kept taxon its own species leaf; the rest of none
        g = cpu(lambda m=groups: ts.branch_counts(species, groups=m, quartets=False, threads=1), args.reps)
        f = cpu(lambda m=groups: ts.branch_counts(species, groups=m, threads=1), args.reps)
        rows.append(f"| {keep} | 2500 | {g:.4f} | {f:.3f} |")
    block = "\n".join([BEGIN, f"Command: `{args.command}` (best of {args.reps}).", "", *rows, END])
    print(block)
    if args.write:
        text = RESULTS.read_text()
        if BEGIN in text:
            text = text[: text.index(BEGIN)] + block + text[text.index(END) + len(END) :]
        else:
            text = text.rstrip("\n") + "\n\n## Branch scores\n\n" + block + "\n"
        RESULTS.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
