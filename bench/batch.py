"""The batch calls against a loop of single tallies, and loading from memory
against loading from the file, on the generated medium and large files.

    python bench/batch.py                          # medium and large
    python bench/batch.py --sizes medium --reps 3
    python bench/batch.py --write                  # also rewrite the "Batch calls" block of bench/RESULTS.md

For every size the same seeded random quintets (names) go through:
  (a) a loop of tally_single_quintet, on the first --loop-quintets of them;
  (b) tally_quintets(quintets, threads=1);
  (c) tally_quintets(quintets), on every core;
  (d) quintet_shapes(quintets), on every core;
  (f) tally_quartets(quartets, threads=1), the quartets being the first four
      taxa of each quintet, as many taxon sets as (b);
  (g) tally_quintets(quintets, weights=ones, threads=1);
  (h) tally_quartets(quartets, weights=ones, threads=1);
and the file is loaded by (e) TreeSet.from_text(data), with data already read
into memory, and by TreeSet(path). Each repetition runs in a fresh process
(the two loads alternate which goes first); the table gives medians of wall
and CPU time (process time, all threads together). Every repetition checks that
(a), (b), (c) and (d) give the same counts, and (g) and (h) the counts of (b)
and (f).

Then, on the bundled simulated file (2,500 trees), every quartet of its first
40 taxa (91,390 quartets) goes through tally_quartets(threads=1), beside the
~150 ns per quartet per gene tree published for PhyloNetworks'
countquartetsintrees, and every quintet of its first 30 taxa (142,506
quintets) through tally_quintets(threads=1); each against its goal of CPU
time per tree and row. Only these: `--sizes ""`.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from generate import SIZES, Params, generate  # noqa: E402
from run import fmt_time, machine_line, write_block  # noqa: E402

OUT = os.path.join(HERE, "out")
BEGIN, END = "<!-- batch:begin -->", "<!-- batch:end -->"
REPS = {"medium": 5, "large": 3}
ROWS = [
    ("loop", "(a) `tally_single_quintet` loop"),
    ("batch_one", "(b) `tally_quintets(threads=1)`"),
    ("batch_all", "(c) `tally_quintets()`"),
    ("shapes_all", "(d) `quintet_shapes()`"),
    ("quartets_one", "(f) `tally_quartets(threads=1)`"),
    ("weighted_one", "(g) `tally_quintets(weights=, threads=1)`"),
    ("weighted_quartets_one", "(h) `tally_quartets(weights=, threads=1)`"),
]
BUNDLED = os.path.join(os.path.dirname(HERE), "examples", "data", "simulated-100taxa-2500trees.tre")
# Every row of `width` of the first `taxa` taxa of the bundled file, and the
# goal in ns of CPU per tree and row, one thread.
ALL_ROWS = {"quartets": (4, 40, 2.0), "quintets": (5, 30, 8.0)}
PHYLONETWORKS_NS = 150  # published: ns per quartet per gene tree, countquartetsintrees


# ---------------------------------------------------------------- one repetition, in its own process


def timed(call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    return result, time.perf_counter() - wall, time.process_time() - cpu


def measure(path: str, quintet_path: str, loop_quintets: int, text_first: bool) -> dict:
    import numpy as np

    import norvane

    with open(quintet_path, encoding="utf-8") as f:
        quintets = [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]
    with open(path, "rb") as f:
        data = f.read()
    out: dict = {"load": os.getloadavg()[0]}
    loads = [("from_text", lambda: norvane.TreeSet.from_text(data)), ("from_path", lambda: norvane.TreeSet(path))]
    ts = None
    for name, load in loads[:: 1 if text_first else -1]:
        ts = None  # the previous set is freed before the next load
        ts, out[f"{name}_wall"], out[f"{name}_cpu"] = timed(load)
    trees = len(ts)
    loop, out["loop_wall"], out["loop_cpu"] = timed(
        lambda: [ts.tally_single_quintet(q) for q in quintets[:loop_quintets]]
    )
    one, out["batch_one_wall"], out["batch_one_cpu"] = timed(lambda: ts.tally_quintets(quintets, threads=1))
    every, out["batch_all_wall"], out["batch_all_cpu"] = timed(lambda: ts.tally_quintets(quintets))
    shapes, out["shapes_all_wall"], out["shapes_all_cpu"] = timed(lambda: ts.quintet_shapes(quintets))
    if one[:loop_quintets].tolist() != loop or not np.array_equal(one, every):
        raise SystemExit(f"{path}: tally_quintets disagrees with tally_single_quintet or with itself")
    for k, row in enumerate(shapes):
        if not np.array_equal(np.bincount(row[row >= 0], minlength=15), every[k]):
            raise SystemExit(f"{path}: quintet_shapes disagrees with tally_quintets on quintet {k}")
    quartets = [quintet[:4] for quintet in quintets]
    ones = np.ones(trees)
    four, out["quartets_one_wall"], out["quartets_one_cpu"] = timed(lambda: ts.tally_quartets(quartets, threads=1))
    weighted, out["weighted_one_wall"], out["weighted_one_cpu"] = timed(
        lambda: ts.tally_quintets(quintets, weights=ones, threads=1)
    )
    weighted_four, out["weighted_quartets_one_wall"], out["weighted_quartets_one_cpu"] = timed(
        lambda: ts.tally_quartets(quartets, weights=ones, threads=1)
    )
    if not np.array_equal(weighted, one) or not np.array_equal(weighted_four, four):
        raise SystemExit(f"{path}: weights of one disagree with the counts")
    out.update(
        trees=trees,
        quintets=len(quintets),
        loop_quintets=min(loop_quintets, len(quintets)),
        cores=len(os.sched_getaffinity(0)),
        load_after=os.getloadavg()[0],
    )
    return out


def measure_all_rows(path: str, kind: str) -> dict:
    import itertools

    import numpy as np

    import norvane

    width, taxa, _ = ALL_ROWS[kind]
    ts = norvane.TreeSet(path)
    rows = np.array(list(itertools.combinations(range(taxa), width)))
    call = ts.tally_quartets if kind == "quartets" else ts.tally_quintets
    counts, wall, cpu = timed(lambda: call(rows, threads=1))
    return {
        "trees": len(ts),
        "rows": len(rows),
        "wall": wall,
        "cpu": cpu,
        "resolved": int(counts.sum()),
        "load": os.getloadavg()[0],
    }


# ---------------------------------------------------------------- the run


def write_quintets(names: list[str], size: str, count: int, seed: int) -> str:
    rng = random.Random(f"batch/{seed}/{size}")
    path = os.path.join(OUT, f"batch-quintets-{size}-s{seed}-{count}.tsv")
    with open(path, "w", encoding="utf-8") as f:
        f.writelines("\t".join(rng.sample(names, 5)) + "\n" for _ in range(count))
    return path


def run_size(size: str, seed: int, reps: int, quintets: int, loop_quintets: int) -> dict:
    trees, taxa = SIZES[size]
    path, meta = generate(Params(trees, taxa, seed), OUT)
    quintet_path = write_quintets(meta["taxon_names"], size, quintets, seed)
    runs = []
    for rep in range(reps):
        command = [
            sys.executable,
            os.path.abspath(__file__),
            "--measure",
            path,
            quintet_path,
            "--loop-quintets",
            str(loop_quintets),
        ] + (["--text-first"] if rep % 2 == 0 else [])
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit(f"failed: {' '.join(command)}\n{done.stderr[-3000:]}")
        runs.append(json.loads(done.stdout))
        print(f"[{size}] repetition {rep + 1} of {reps} done", file=sys.stderr, flush=True)
    return {"size": size, "taxa": taxa, "file_bytes": os.path.getsize(path), "runs": runs}


def run_all_rows(reps: int) -> dict:
    """Per kind of ALL_ROWS, its runs; the kinds alternate, each run in a fresh process."""
    result: dict = {kind: {"runs": []} for kind in ALL_ROWS}
    for rep in range(reps):
        for kind in ALL_ROWS:
            command = [sys.executable, os.path.abspath(__file__), "--measure-all-rows", BUNDLED, kind]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise SystemExit(f"failed: {' '.join(command)}\n{done.stderr[-3000:]}")
            result[kind]["runs"].append(json.loads(done.stdout))
        print(f"[every row] repetition {rep + 1} of {reps} done", file=sys.stderr, flush=True)
    return result


def all_rows_table(result: dict) -> str:
    lines = [
        f"**Every row of the first taxa** of the bundled `{os.path.basename(BUNDLED)}`, one thread "
        f"(`threads=1`), median of {len(result['quartets']['runs'])} runs",
        "",
        "| call | rows × trees | wall | CPU | wall ns/row/gene | CPU ns/row/gene | goal (CPU) | load average |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    verdicts = []
    per_quartet_cpu = 0.0
    for kind, (_width, taxa, goal) in ALL_ROWS.items():
        runs = result[kind]["runs"]
        first = runs[0]
        wall = statistics.median(r["wall"] for r in runs)
        cpu = statistics.median(r["cpu"] for r in runs)
        per = [clock / (first["rows"] * first["trees"]) * 1e9 for clock in (wall, cpu)]
        if kind == "quartets":
            per_quartet_cpu = per[1]
        loads = f"{min(r['load'] for r in runs):.1f} to {max(r['load'] for r in runs):.1f}"
        lines.append(
            f"| `tally_{kind}`, every {kind[:-1]} of {taxa} taxa | {first['rows']:,} × {first['trees']:,} | "
            f"{fmt_time(wall)} | {fmt_time(cpu)} | {per[0]:.2f} | {per[1]:.2f} | {goal:g} ns | {loads} |"
        )
        verdicts.append(f"{kind} {per[1]:.2f} ns ≤ {goal:g} ns {'met' if per[1] <= goal else 'MISSED'}")
    ratio = PHYLONETWORKS_NS / per_quartet_cpu
    return "\n".join(
        lines
        + [
            "",
            "Goals, CPU per tree and row: " + "; ".join(verdicts) + ". Against PhyloNetworks' published "
            f"~{PHYLONETWORKS_NS} ns per quartet and gene, the quartets are {ratio:.0f}× faster per core "
            f"(goal at least 10×: {'met' if ratio >= 10 else 'MISSED'}).",
        ]
    )


def median(result: dict, key: str) -> float:
    return statistics.median(run[key] for run in result["runs"])


def per_tree_quintet(result: dict, row: str, clock: str) -> float:
    """Microseconds per tree per quintet."""
    first = result["runs"][0]
    quintets = first["loop_quintets"] if row == "loop" else first["quintets"]
    return median(result, f"{row}_{clock}") / (first["trees"] * quintets) * 1e6


def table(result: dict) -> str:
    first = result["runs"][0]
    lines = [
        f"**{result['size']}**: {first['trees']} trees × {result['taxa']} taxa, "
        f"{result['file_bytes'] / 1e6:.1f} MB, {first['quintets']} quintets "
        f"(the loop: the first {first['loop_quintets']}), {first['cores']} cores, "
        f"median of {len(result['runs'])} runs; load average "
        f"{min(r['load'] for r in result['runs']):.1f} to {max(r['load_after'] for r in result['runs']):.1f}",
        "",
        "| call | wall µs/tree/taxon set | CPU µs/tree/taxon set | wall ÷ (a) wall | CPU ÷ (a) CPU |",
        "|---|---:|---:|---:|---:|",
    ]
    loop_wall, loop_cpu = per_tree_quintet(result, "loop", "wall"), per_tree_quintet(result, "loop", "cpu")
    for row, label in ROWS:
        wall, cpu = per_tree_quintet(result, row, "wall"), per_tree_quintet(result, row, "cpu")
        ratios = ["", ""] if row == "loop" else [f"{wall / loop_wall:.3f}", f"{cpu / loop_cpu:.3f}"]
        lines.append(f"| {label} | {wall:.4f} | {cpu:.4f} | " + " | ".join(ratios) + " |")
    lines += ["", "| load | wall | CPU |", "|---|---:|---:|"]
    for key, label in (("from_path", "`TreeSet(path)`"), ("from_text", "(e) `TreeSet.from_text(data)`")):
        wall, cpu = fmt_time(median(result, key + "_wall")), fmt_time(median(result, key + "_cpu"))
        lines.append(f"| {label} | {wall} | {cpu} |")
    lines += ["", "Goals: " + "; ".join(goals(result)) + "."]
    return "\n".join(lines)


def goals(result: dict) -> list[str]:
    """Each goal judged on wall time and on CPU time. For (c) the CPU figure
    is CPU time ÷ cores: the wall time it would take with every core its own."""
    cores = result["runs"][0]["cores"]

    def ratio(row: str, clock: str) -> float:
        return per_tree_quintet(result, row, clock) / per_tree_quintet(result, "loop", clock)

    def judged(label: str, limit: float, wall: float, cpu: float, cpu_label: str = "CPU") -> str:
        def verdict(value: float) -> str:
            return f"{value:.3f} {'met' if value <= limit else 'MISSED'}"

        return f"{label} ≤ {limit:.3g}: wall {verdict(wall)}, {cpu_label} {verdict(cpu)}"

    def ratio_to(row: str, base: str, clock: str) -> float:
        return per_tree_quintet(result, row, clock) / per_tree_quintet(result, base, clock)

    def shapes_to_batch(clock: str) -> float:
        return per_tree_quintet(result, "shapes_all", clock) / per_tree_quintet(result, "batch_all", clock)

    def text_to_path(clock: str) -> float:
        return median(result, f"from_text_{clock}") / median(result, f"from_path_{clock}")

    return [
        judged(
            "(c) ÷ (a)", 0.125, ratio("batch_all", "wall"), ratio("batch_all", "cpu") / cores, f"CPU ÷ {cores} cores"
        ),
        judged("(b) ÷ (a)", 0.333, ratio("batch_one", "wall"), ratio("batch_one", "cpu")),
        judged("(d) ÷ (c)", 1.3, shapes_to_batch("wall"), shapes_to_batch("cpu")),
        judged("(e) ÷ `TreeSet(path)`", 1.1, text_to_path("wall"), text_to_path("cpu")),
        judged(
            "(f) ÷ (b)",
            0.6,
            ratio_to("quartets_one", "batch_one", "wall"),
            ratio_to("quartets_one", "batch_one", "cpu"),
        ),
        judged(
            "(g) ÷ (b)",
            1.2,
            ratio_to("weighted_one", "batch_one", "wall"),
            ratio_to("weighted_one", "batch_one", "cpu"),
        ),
        judged(
            "(h) ÷ (f)",
            1.2,
            ratio_to("weighted_quartets_one", "quartets_one", "wall"),
            ratio_to("weighted_quartets_one", "quartets_one", "cpu"),
        ),
    ]


def write_results(results: list[dict], all_rows: dict, command: str) -> None:
    body = [
        "## Batch calls",
        "",
        "<!-- written by bench/batch.py --write -->",
        "",
        f"Command: `{command}`",
        "",
        "Machine: " + machine_line(),
        "",
        "The batch calls against a loop of single tallies over the same quintets, and loading "
        "from bytes in memory against loading from the file (bench/batch.py says how). Times are "
        "per tree per quintet (per quartet for the quartet calls), medians over fresh processes. "
        "Wall time is what the goals are set on; CPU time is of the whole process, all threads "
        "together, and leaves out the time other processes hold the cores. Every run checks that "
        "the four quintet calls give the same counts, and the weighted calls with weights of one "
        "the counts.",
        "",
    ]
    for result in results:
        body += [table(result), ""]
    body += [all_rows_table(all_rows), ""]
    write_block(BEGIN, END, "\n".join(body).rstrip("\n"))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="medium,large")
    ap.add_argument("--reps", type=int, help="repetitions per size (default 5, 3 for large)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--quintets", type=int, default=10_000)
    ap.add_argument(
        "--loop-quintets",
        type=int,
        default=1_000,
        help="quintets of the single-tally loop (a), the first of the list (default 1,000)",
    )
    ap.add_argument("--write", action="store_true", help="rewrite the Batch calls block of bench/RESULTS.md")
    ap.add_argument("--command", help="with --write: the command to name in RESULTS.md (default: this one)")
    ap.add_argument("--measure", nargs=2, metavar=("FILE", "QUINTETS"), help=argparse.SUPPRESS)
    ap.add_argument("--text-first", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--measure-all-rows", nargs=2, metavar=("FILE", "KIND"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.measure:
        json.dump(measure(*a.measure, a.loop_quintets, a.text_first), sys.stdout)
        return 0
    if a.measure_all_rows:
        json.dump(measure_all_rows(*a.measure_all_rows), sys.stdout)
        return 0
    sizes = [s for s in a.sizes.split(",") if s]
    for s in sizes:
        if s not in SIZES:
            ap.error(f"unknown size {s}")
    results = []
    for size in sizes:
        result = run_size(size, a.seed, a.reps or REPS.get(size, 5), a.quintets, a.loop_quintets)
        results.append(result)
        print(table(result) + "\n", flush=True)
    all_rows = run_all_rows(a.reps or 3)
    print(all_rows_table(all_rows) + "\n", flush=True)
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, f"batch-{time.strftime('%Y%m%d-%H%M%S')}.json"), "w") as f:
        json.dump({"sizes": results, "all_rows": all_rows}, f)
    if a.write:
        write_results(results, all_rows, a.command or "python bench/batch.py " + " ".join(sys.argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
