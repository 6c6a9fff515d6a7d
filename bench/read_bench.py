"""TreeSet.read against TreeSet(path), gzip against plain text, and NEXUS
against DendroPy, on the generated medium and large files.

    python bench/read_bench.py                    # medium and large
    python bench/read_bench.py --sizes medium --reps 3
    python bench/read_bench.py --write            # also rewrite the "Reading files" block of bench/RESULTS.md

For every size the generator's file (one tree per line) is also written as
gzip (level 6) and as NEXUS (a TRANSLATE table of numbers, one named TREE
command per tree), beside it in bench/out. Each repetition loads, in a fresh
process each and in turn: (a) TreeSet(path), (b) TreeSet.read(path),
(c) TreeSet.read of the gzip file, (d) TreeSet.read of the NEXUS file, and
(e) DendroPy's TreeList.get of the NEXUS file of the first trees only
(DendroPy takes minutes over the whole), its time scaled up by file size.
Loading includes indexing. Every load of the whole file must give as many
trees as (a). The table gives medians of CPU time (process time) and wall
time.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from generate import SIZES, Params, generate, gzip_of, nexus_of  # noqa: E402
from run import fmt_ratio, fmt_time, machine_line, write_block  # noqa: E402

OUT = os.path.join(HERE, "out")
BEGIN, END = "<!-- read:begin -->", "<!-- read:end -->"
REPS = {"medium": 5, "large": 3}
DENDROPY_TREES = {"medium": 200, "large": 20}

# What each row loads, in the child process.
LOADS = {
    "path": "norvane.TreeSet(path)",
    "read": "norvane.TreeSet.read(path)",
    "gzip": "norvane.TreeSet.read(path)",
    "nexus": "norvane.TreeSet.read(path)",
    "dendropy": "dendropy.TreeList.get(path=path, schema='nexus', preserve_underscores=True)",
}
ROWS = [
    ("path", "(a) `TreeSet(path)`"),
    ("read", "(b) `TreeSet.read(path)`"),
    ("gzip", "(c) `TreeSet.read(path)`, gzip"),
    ("nexus", "(d) `TreeSet.read(path)`, NEXUS"),
    ("dendropy", "(e) DendroPy `TreeList.get`, NEXUS"),
]

CHILD = """
import json, sys, time
path = sys.argv[1]
import norvane
{imports}
wall, cpu = time.perf_counter(), time.process_time()
loaded = {load}
cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
print(json.dumps({{"cpu": cpu, "wall": wall, "trees": len(loaded)}}))
"""


def load_once(kind: str, path: str) -> dict:
    code = CHILD.format(imports="import dendropy" if kind == "dendropy" else "", load=LOADS[kind])
    done = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{kind} on {path} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout)


def run_size(size: str, seed: int, reps: int) -> dict:
    trees, taxa = SIZES[size]
    path, _ = generate(Params(trees, taxa, seed), OUT)
    files = {
        "path": path,
        "read": path,
        "gzip": gzip_of(path),
        "nexus": nexus_of(path),
        "dendropy": nexus_of(path, DENDROPY_TREES[size]),
    }
    sizes = {kind: os.path.getsize(f) for kind, f in files.items()}
    print(
        f"[{size}] {trees} trees x {taxa} taxa; " + ", ".join(f"{k} {v / 1e6:.1f} MB" for k, v in sizes.items()),
        file=sys.stderr,
        flush=True,
    )
    runs: dict[str, list[dict]] = {kind: [] for kind in files}
    for rep in range(reps):
        for kind, f in files.items():
            result = load_once(kind, f)
            expected = DENDROPY_TREES[size] if kind == "dendropy" else trees
            if result["trees"] != expected:
                raise SystemExit(f"{kind} read {result['trees']} trees of {f}, not {expected}")
            runs[kind].append(result)
        print(f"[{size}] repetition {rep + 1} done", file=sys.stderr, flush=True)
    return {
        "size": size,
        "trees": trees,
        "taxa": taxa,
        "bytes": sizes,
        "reps": reps,
        "runs": runs,
        "dendropy_trees": DENDROPY_TREES[size],
    }


def median(result: dict, kind: str, clock: str) -> float:
    value = statistics.median(r[clock] for r in result["runs"][kind])
    if kind == "dendropy":  # scaled from its first trees to the whole NEXUS file
        value *= result["bytes"]["nexus"] / result["bytes"]["dendropy"]
    return value


def table(result: dict) -> str:
    mb = result["bytes"]
    out = [
        f"**{result['size']}**: {result['trees']} trees × {result['taxa']} taxa; plain {mb['path'] / 1e6:.1f} MB, "
        f"gzip {mb['gzip'] / 1e6:.1f} MB, NEXUS {mb['nexus'] / 1e6:.1f} MB; median of {result['reps']} runs",
        "",
        "| load | CPU | wall | CPU ÷ (a) | CPU ÷ (b) | CPU ÷ (d) |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for kind, label in ROWS:
        cpu, wall = median(result, kind, "cpu"), median(result, kind, "wall")
        star = "*" if kind == "dendropy" else ""
        bases = ("path", "read", "nexus")
        ratios = [fmt_ratio(cpu / median(result, base, "cpu")) if kind != base else "" for base in bases]
        out.append(f"| {label} | {fmt_time(cpu)}{star} | {fmt_time(wall)}{star} | " + " | ".join(ratios) + " |")
    out.append("")
    out.append("Goals: " + "; ".join(goals(result)))
    return "\n".join(out)


def goals(result: dict) -> list[str]:
    def ratio(kind: str, base: str, clock: str) -> float:
        return median(result, kind, clock) / median(result, base, clock)

    def judged(label: str, limit: float, kind: str, base: str) -> str:
        cpu, wall = ratio(kind, base, "cpu"), ratio(kind, base, "wall")
        return (
            f"{label} ≤ {limit}: CPU {cpu:.2f} {'met' if cpu <= limit else 'MISSED'}, "
            f"wall {wall:.2f} {'met' if wall <= limit else 'MISSED'}"
        )

    return [
        judged("(b) ÷ (a)", 1.25, "read", "path"),
        judged("(c) ÷ (b)", 1.6, "gzip", "read"),
        f"DendroPy ÷ `TreeSet.read` on the same NEXUS file: {ratio('dendropy', 'nexus', 'cpu'):.0f}× (CPU)",
    ]


def write_results(results: list[dict], command: str) -> None:
    body = [
        "## Reading files",
        "",
        "<!-- written by bench/read_bench.py --write -->",
        "",
        f"Command: `{command}`",
        "",
        "Machine: " + machine_line(),
        "",
        "`TreeSet.read` against `TreeSet(path)` on the same one-tree-per-line file, on its gzip copy "
        "and on the same trees as NEXUS, and DendroPy reading that NEXUS file (bench/read_bench.py says "
        "how). Loads include indexing; each runs in a fresh process; CPU is process time, wall is "
        "elapsed time. `*`: DendroPy read the first trees only (200 of medium, 20 of large) and its "
        "times are scaled by file size.",
        "",
    ]
    for result in results:
        body += [table(result), ""]
    write_block(BEGIN, END, "\n".join(body).rstrip("\n"))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="medium,large")
    ap.add_argument("--reps", type=int, help="repetitions per size (default 5, 3 for large)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--write", action="store_true", help="rewrite the Reading files block of bench/RESULTS.md")
    ap.add_argument("--command", help="with --write: the command to name in RESULTS.md (default: this one)")
    a = ap.parse_args()
    sizes = [s for s in a.sizes.split(",") if s]
    for s in sizes:
        if s not in DENDROPY_TREES:
            ap.error(f"unknown size {s} (medium or large)")
    results = []
    for size in sizes:
        result = run_size(size, a.seed, a.reps or REPS[size])
        results.append(result)
        print(table(result) + "\n", flush=True)
    with open(os.path.join(OUT, f"read-{time.strftime('%Y%m%d-%H%M%S')}.json"), "w") as f:
        json.dump(results, f)
    if a.write:
        write_results(results, a.command or "python bench/read_bench.py " + " ".join(sys.argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
