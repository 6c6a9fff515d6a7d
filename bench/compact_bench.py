"""The compact index of `TreeSet.read` against the index of `TreeSet(path)`,
side by side in one run, on the bundled simulated file and the generated
medium and large files.

    python bench/compact_bench.py                                  # simulated, medium and large
    python bench/compact_bench.py --sizes medium --reps 3
    python bench/compact_bench.py --baseline /path/to/other/python  # also a build of main
    python bench/compact_bench.py --write                          # also rewrite the "Compact index" block

Each repetition runs, in a fresh process each and in turn, one measurement per
index: (a) `TreeSet.read(path)` and (b) `TreeSet(path)`, and with
`--baseline PYTHON` also (c) `TreeSet.read(path)` under that interpreter,
whose norvane is the build to compare with (the same script runs there; it
needs only norvane and numpy). A measurement loads the file (wall and CPU
time), takes `ts.nbytes`, tallies seeded random quintets of the file's taxa by
`tally_single_quintet` (CPU per tree and quintet, the median of passes over
them for at least 0.3 s after one that warms the caches), then every quintet
of the first 30 taxa (`tally_quintets`) and every quartet of the first 40
(`tally_quartets`), both with threads=1 (CPU per tree and row). A process of
its own only reads the file and reports its peak resident memory (VmHWM) and
what it was before the read. Every measurement's counts must equal the
others'; any difference stops the run.

Where bench/floors/floors.cpp has a floor of the compact layout (a mode
whose name holds "compact"), it runs on the same quintets as the single
tallies: the bare reads that layout needs per tree and quintet.

The table gives medians of the repetitions, and the goals of the compact
index beside the figures, judged where they are set: memory, load and the
single tally on the large file, the batch rows on the bundled simulated file.
"""

from __future__ import annotations

import argparse
import hashlib
import itertools
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from generate import SIZES, Params, generate  # noqa: E402
from run import FLOORS, FLOORS_SOURCE, build_floors, fmt_time, machine_line, write_block, write_quintets  # noqa: E402

OUT = os.path.join(HERE, "out")
BEGIN, END = "<!-- compact:begin -->", "<!-- compact:end -->"
SIMULATED = os.path.join(os.path.dirname(HERE), "examples", "data", "simulated-100taxa-2500trees.tre")
REPS = {"simulated": 5, "medium": 5, "large": 3}
QUINTETS = 20
QUINTET_TAXA, QUARTET_TAXA = 30, 40
SINGLE_SECONDS = 0.3

COLUMNS = [
    ("read", "(a) `TreeSet.read`"),
    ("path", "(b) `TreeSet(path)`"),
    ("baseline", "(c) `TreeSet.read`, baseline"),
]

# Goals: (what, limit, the size where it is judged).
GOAL_NBYTES = 0.5  # ts.nbytes of (a) against the file's bytes, large
GOAL_RSS = 1.0  # peak RSS of a read of (a) against the file's bytes, large
GOAL_SINGLE = 0.25  # tally_single_quintet of (a) against (c), large
GOAL_QUINTETS_NS = 8.0  # every quintet of 30 taxa, (a), ns of CPU per tree-quintet, simulated
GOAL_QUARTETS_NS = 2.0  # every quartet of 40 taxa, (a), ns of CPU per tree-quartet, simulated
GOAL_LOAD = 0.7  # CPU of loading (a) against (c), large
NOISE = 1.05  # "never slower": a ratio up to this is noise, not slower


# ---------------------------------------------------------------- in the child process


def timed(call):
    wall, cpu = time.perf_counter(), time.process_time()
    result = call()
    return result, time.perf_counter() - wall, time.process_time() - cpu


def load(kind: str, path: str):
    """The file loaded into the compact index (read) or the index of `TreeSet(path)` (path)."""
    import norvane

    return norvane.TreeSet.read(path) if kind == "read" else norvane.TreeSet(path)


def digest(array) -> str:
    return hashlib.sha256(array.tobytes()).hexdigest()[:16]


def measure(kind: str, path: str, quintet_path: str) -> dict:
    """One load and the tallies, as the JSON line the parent reads."""
    import numpy as np

    with open(quintet_path, encoding="utf-8") as f:
        quintets = [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]
    ts, load_wall, load_cpu = timed(lambda: load(kind, path))
    out = {"kind": kind, "trees": len(ts), "nbytes": ts.nbytes, "load_wall": load_wall, "load_cpu": load_cpu}
    out["taxa"] = list(ts.taxa[:QUARTET_TAXA])
    # Single tallies: passes over the quintets for at least SINGLE_SECONDS
    # after a first one that warms the caches; the median pass.
    counts = [ts.tally_single_quintet(q) for q in quintets]
    passes = []
    begin = time.process_time()
    while not passes or time.process_time() - begin < SINGLE_SECONDS:
        got, _, cpu = timed(lambda: [ts.tally_single_quintet(q) for q in quintets])
        if got != counts:
            raise SystemExit(f"{kind}: a second pass of tally_single_quintet gave other counts")
        passes.append(cpu)
    out.update(single_cpu=statistics.median(passes), single_passes=len(passes), single_counts=counts)
    rows = {
        "quintets": (np.array(list(itertools.combinations(range(QUINTET_TAXA), 5))), ts.tally_quintets),
        "quartets": (np.array(list(itertools.combinations(range(QUARTET_TAXA), 4))), ts.tally_quartets),
    }
    for name, (taxa, call) in rows.items():
        got, wall, cpu = timed(lambda c=call, t=taxa: c(t, threads=1))
        out.update({f"{name}_rows": len(taxa), f"{name}_wall": wall, f"{name}_cpu": cpu})
        out[f"{name}_digest"] = digest(np.ascontiguousarray(got))
    return out


def read_only(kind: str, path: str) -> dict:
    import norvane  # noqa: F401  (the interpreter's own memory is measured with it)

    before = peak_rss()
    ts = load(kind, path)
    return {"kind": kind, "trees": len(ts), "peak_rss": peak_rss(), "rss_before": before}


def peak_rss() -> int:
    """The process's peak resident memory in bytes. Linux's VmHWM is that of
    this program's own memory; getrusage's ru_maxrss, where there is no
    /proc, also counts the parent's when the process was started by vfork
    (as subprocess starts it), up to the exec."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux


# ---------------------------------------------------------------- the run


# numpy's OpenBLAS starts a thread per core whose waiting spins on the
# processor while norvane works: process time would count it as norvane's.
QUIET_BLAS = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def child(python: str, args: list[str]) -> dict:
    command = [python, os.path.abspath(__file__), *args]
    done = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, **QUIET_BLAS))
    if done.returncode != 0:
        raise SystemExit(f"failed: {' '.join(command)}\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def compact_floor_mode() -> str | None:
    """The mode of the floors program that reads the compact layout, if it has one."""
    with open(FLOORS_SOURCE, encoding="utf-8") as f:
        modes = re.findall(r'strcmp\(argv\[1\], "([^"]+)"\)', f.read())
    return next((m for m in modes if "compact" in m), None)


def file_of(size: str, seed: int) -> tuple[str, list[str]]:
    """The file of `size` and its taxon names, generating it where it is missing."""
    if size == "simulated":
        return SIMULATED, list(load("read", SIMULATED).taxa)
    path, meta = generate(Params(*SIZES[size], seed), OUT)
    return path, meta["taxon_names"]


def run_size(size: str, seed: int, reps: int, baseline: str | None, floor: str | None) -> dict:
    path, names = file_of(size, seed)
    quintet_path, _ = write_quintets({"taxon_names": names}, f"compact-{size}-s{seed}", QUINTETS, seed)
    file_bytes = os.path.getsize(path)
    builds = [("read", sys.executable, "read"), ("path", sys.executable, "path")]
    if baseline:
        builds.append(("baseline", baseline, "read"))
    print(f"[{size}] {os.path.basename(path)}, {file_bytes / 1e6:.1f} MB, {reps} repetitions", file=sys.stderr)
    runs: dict[str, list[dict]] = {column: [] for column, _, _ in builds}
    memory: dict[str, list[dict]] = {column: [] for column, _, _ in builds}
    floors: list[dict] = []
    for rep in range(reps):
        for column, python, kind in builds:
            runs[column].append(child(python, ["--measure", kind, path, quintet_path]))
            memory[column].append(child(python, ["--read-only", kind, path]))
        if floor:
            floors.append(child_floor(floor, path, quintet_path))
        print(f"[{size}] repetition {rep + 1} of {reps} done", file=sys.stderr, flush=True)
    check_agreement(size, runs, memory)
    return {
        "size": size,
        "file": os.path.basename(path),
        "file_bytes": file_bytes,
        "quintets": QUINTETS,
        "reps": reps,
        "runs": runs,
        "memory": memory,
        "floor": floors,
        "floor_mode": floor,
        "baseline": baseline,
    }


def child_floor(mode: str, path: str, quintet_path: str) -> dict:
    done = subprocess.run([FLOORS, mode, path, quintet_path, str(SINGLE_SECONDS)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"the floor {mode} failed on {path}:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def check_agreement(size: str, runs: dict[str, list[dict]], memory: dict[str, list[dict]]) -> None:
    keys = ["trees", "taxa", "single_counts", "quintets_digest", "quartets_digest"]
    first = next(iter(runs.values()))[0]
    for column, measured in runs.items():
        for run in measured:
            for key in keys:
                if run[key] != first[key]:
                    raise SystemExit(f"[{size}] {column} disagrees with {first['kind']} on {key}")
        for run in memory[column]:
            if run["trees"] != first["trees"]:
                raise SystemExit(f"[{size}] {column} read {run['trees']} trees, not {first['trees']}")


# ---------------------------------------------------------------- reporting


def median(result: dict, column: str, key: str) -> float:
    source = result["memory"] if key in ("peak_rss", "rss_before") else result["runs"]
    return statistics.median(r[key] for r in source[column])


def per_row_ns(result: dict, column: str, rows: str) -> float:
    first = result["runs"][column][0]
    return median(result, column, f"{rows}_cpu") / (first["trees"] * first[f"{rows}_rows"]) * 1e9


def single_ns(result: dict, column: str) -> float:
    first = result["runs"][column][0]
    return median(result, column, "single_cpu") / (first["trees"] * result["quintets"]) * 1e9


def figures(result: dict) -> dict[str, dict[str, float]]:
    """Each row of the table: its figure per column present."""
    rows: dict[str, dict[str, float]] = {}
    for column in result["runs"]:
        cells = {
            "nbytes": median(result, column, "nbytes"),
            "peak_rss": median(result, column, "peak_rss"),
            "load_cpu": median(result, column, "load_cpu"),
            "load_wall": median(result, column, "load_wall"),
            "single": single_ns(result, column),
            "quintets": per_row_ns(result, column, "quintets"),
            "quartets": per_row_ns(result, column, "quartets"),
        }
        for key, value in cells.items():
            rows.setdefault(key, {})[column] = value
    return rows


ROW_LABELS = [
    ("nbytes", "`ts.nbytes`", "bytes"),
    ("peak_rss", "peak RSS of a process that only reads (MB before the read)", "bytes"),
    ("load_cpu", "load, CPU", "s"),
    ("load_wall", "load, wall", "s"),
    ("single", "`tally_single_quintet`, CPU ns per tree and quintet", "ns"),
    ("quintets", f"every quintet of {QUINTET_TAXA} taxa, `tally_quintets(threads=1)`, CPU ns per tree-quintet", "ns"),
    ("quartets", f"every quartet of {QUARTET_TAXA} taxa, `tally_quartets(threads=1)`, CPU ns per tree-quartet", "ns"),
]


def cell(value: float, unit: str, file_bytes: int) -> str:
    if unit == "bytes":
        return f"{value / 1e6:.1f} MB ({value / file_bytes:.2f}× file)"
    if unit == "s":
        return fmt_time(value)
    return f"{value:.2f}" if value < 100 else f"{value:.0f}"


def floor_ns(result: dict) -> float | None:
    if not result["floor"]:
        return None
    first = result["floor"][0]
    return statistics.median(r["pass_s"] for r in result["floor"]) / (first["trees"] * first["quintets"]) * 1e9


def table(result: dict) -> str:
    first = result["runs"]["read"][0]
    columns = [(c, label) for c, label in COLUMNS if c in result["runs"]]
    rows = figures(result)
    head = [label for _, label in columns] + ["(a) ÷ (b)"] + (["(a) ÷ (c)"] if "baseline" in result["runs"] else [])
    out = [
        f"**{result['size']}**: `{result['file']}`, {first['trees']:,} trees, "
        f"{result['file_bytes'] / 1e6:.1f} MB; median of {result['reps']} runs",
        "",
        "| | " + " | ".join(head) + " |",
        "|---|" + "---:|" * len(head),
    ]
    for key, label, unit in ROW_LABELS:
        values = rows[key]
        cells = [cell(values[c], unit, result["file_bytes"]) for c, _ in columns]
        if key == "peak_rss":  # what the interpreter held before reading
            cells = [
                f"{text}, {median(result, c, 'rss_before') / 1e6:.0f} before" for text, (c, _) in zip(cells, columns)
            ]
        cells.append(f"{values['read'] / values['path']:.2f}")
        if "baseline" in values:
            cells.append(f"{values['read'] / values['baseline']:.2f}")
        out.append(f"| {label} | " + " | ".join(cells) + " |")
    floor = floor_ns(result)
    if floor is None:
        floor_cell = "none yet (bench/floors has no floor of the compact layout)"
    else:
        floor_cell = f"{floor:.2f} (`floors {result['floor_mode']}`; (a) is {rows['single']['read'] / floor:.2f}× it)"
        layout = result["floor"][0].get("index_bytes")
        if layout:
            floor_cell += f"; the layout holds {cell(layout, 'bytes', result['file_bytes'])}"
    out += ["", f"Floor of the compact layout, the reads of a single tally, CPU ns per tree and quintet: {floor_cell}"]
    out += ["", "Goals: " + "; ".join(goals(result, rows)) + "."]
    return "\n".join(out)


def goals(result: dict, rows: dict[str, dict[str, float]]) -> list[str]:
    size, file_bytes = result["size"], result["file_bytes"]

    def judged(text: str, value: float, limit: float, where: str) -> str:
        if size != where:
            return f"{text} {value:.2f} (≤ {limit:g}, judged on {where})"
        return f"{text} {value:.2f} (≤ {limit:g} {'met' if value <= limit else 'MISSED'})"

    read = {key: values["read"] for key, values in rows.items()}
    lines = [
        judged("`ts.nbytes` ÷ file bytes", read["nbytes"] / file_bytes, GOAL_NBYTES, "large"),
        judged("peak RSS of the read ÷ file bytes", read["peak_rss"] / file_bytes, GOAL_RSS, "large"),
    ]
    if "baseline" in result["runs"]:
        base = {key: values["baseline"] for key, values in rows.items()}
        lines.append(judged("single tally ÷ the baseline's", read["single"] / base["single"], GOAL_SINGLE, "large"))
        lines.append(judged("load CPU ÷ the baseline's", read["load_cpu"] / base["load_cpu"], GOAL_LOAD, "large"))
    else:
        lines.append("single tally and load against a build of main: not measured (no `--baseline`)")
    lines.append(judged("quintets of 30, ns", read["quintets"], GOAL_QUINTETS_NS, "simulated"))
    lines.append(judged("quartets of 40, ns", read["quartets"], GOAL_QUARTETS_NS, "simulated"))
    # Never slower: every tally of (a) against the same call on (b) and (c).
    against = ["path"] + (["baseline"] if "baseline" in result["runs"] else [])
    worst = max(rows[key]["read"] / rows[key][other] for key in ("single", "quintets", "quartets") for other in against)
    others = " or ".join({"path": "(b)", "baseline": "(c)"}[other] for other in against)
    verdict = "met" if worst <= NOISE else "MISSED"
    lines.append(f"(a)'s tallies never slower than {others}: at worst {worst:.2f}× ({verdict}; up to {NOISE} is noise)")
    return lines


def write_results(results: list[dict], command: str) -> None:
    baseline = results[0]["baseline"]
    body = [
        "## Compact index",
        "",
        "<!-- written by bench/compact_bench.py --write -->",
        "",
        f"Command: `{command}`",
        "",
        "Machine: " + machine_line(),
        "",
        "The index that `TreeSet.read` builds (a) against the one of `TreeSet(path)` (b)"
        + (f" and against `TreeSet.read` of the build at `{baseline}` (c)" if baseline else "")
        + ", in one run (bench/compact_bench.py says how). Each figure is the median of fresh processes; "
        f"CPU is process time. The single tally runs {QUINTETS} seeded random quintets of the file's taxa; "
        "the batch rows are every quintet of its first 30 taxa and every quartet of its first 40.",
        "",
    ]
    for result in results:
        body += [table(result), ""]
    write_block(BEGIN, END, "\n".join(body).rstrip("\n"))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="simulated,medium,large", help="of simulated, medium and large")
    ap.add_argument("--reps", type=int, help="repetitions per size (default 5, 3 for large)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--baseline", metavar="PYTHON", help="an interpreter whose norvane is the build to compare with")
    ap.add_argument("--write", action="store_true", help="rewrite the Compact index block of bench/RESULTS.md")
    ap.add_argument("--command", help="with --write: the command to name in RESULTS.md (default: this one)")
    ap.add_argument("--measure", nargs=3, metavar=("KIND", "FILE", "QUINTETS"), help=argparse.SUPPRESS)
    ap.add_argument("--read-only", nargs=2, metavar=("KIND", "FILE"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.measure:
        print(json.dumps(measure(*a.measure)))
        return 0
    if a.read_only:
        print(json.dumps(read_only(*a.read_only)))
        return 0
    sizes = [s for s in a.sizes.split(",") if s]
    for s in sizes:
        if s not in REPS:
            ap.error(f"unknown size {s} (simulated, medium or large)")
    if a.baseline and not os.access(a.baseline, os.X_OK):
        ap.error(f"--baseline {a.baseline}: no such interpreter")
    floor = compact_floor_mode()
    if floor:
        build_floors()
    results = []
    for size in sizes:
        result = run_size(size, a.seed, a.reps or REPS[size], a.baseline, floor)
        results.append(result)
        print(table(result) + "\n", flush=True)
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, f"compact-{time.strftime('%Y%m%d-%H%M%S')}.json"), "w") as f:
        json.dump(results, f)
    if a.write:
        write_results(results, a.command or "python bench/compact_bench.py " + " ".join(sys.argv[1:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
