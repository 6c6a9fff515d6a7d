"""Sharded tallies through a LocalCluster of two worker processes against one process.

    python bench/dask_bench.py                           # medium file, 10,000 quintets, 5 repetitions
    python bench/dask_bench.py --sizes medium large --write

One process: `TreeSet(path)` then `tally_quintets(quintets, threads=2)`, in a
fresh interpreter. Dask: a fresh `LocalCluster(n_workers=2, threads_per_worker=1)`,
then `open_sharded(client, path)` (two shards, loaded at once) and the handle's
`tally_quintets(quintets)`, each shard on one thread. And, to tell the machine
from Dask, the two shards loaded at once by two plain processes. Times are wall
clock from the call to its result; memory is each process's peak resident set
(VmHWM) and its growth over the resident set before loading. The three alternate,
and the counts of every run must be equal. `--write` replaces the Dask section
of bench/RESULTS.md.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import logging
import multiprocessing
import os
import platform
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from generate import SIZES, Params, generate  # noqa: E402
from run import write_block  # noqa: E402

OUT = os.path.join(HERE, "out")
BEGIN, END = "<!-- dask:begin -->", "<!-- dask:end -->"
# Quintets per size: on the large file 1,000 keep a run under a minute.
QUINTETS = {"small": 10_000, "medium": 10_000, "large": 1_000}


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def digest(counts) -> str:
    return hashlib.sha256(counts.tobytes()).hexdigest()[:16]


def read_quintets(path: str) -> list:
    with open(path, encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]


# ---------------------------------------------------------------- the three ways


def one_process(path: str, quintets_path: str) -> dict:
    """Runs in a fresh interpreter (--one-process)."""
    import norvane

    quintets = read_quintets(quintets_path)
    base = status_kb("VmRSS")
    start, cpu = time.perf_counter(), time.process_time()
    trees = norvane.TreeSet(path)
    load, load_cpu = time.perf_counter() - start, time.process_time() - cpu
    start = time.perf_counter()
    counts = trees.tally_quintets(quintets, threads=2)
    tally = time.perf_counter() - start
    return {
        "load_s": load,
        "load_cpu_s": load_cpu,
        "tally_s": tally,
        "base_kb": base,
        "peak_kb": status_kb("VmHWM"),
        "counts": digest(counts),
    }


def sharded(path: str, quintets_path: str) -> dict:
    from distributed import Client, LocalCluster

    import norvane.dask as dask_tally

    quintets = read_quintets(quintets_path)
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, silence_logs=logging.CRITICAL, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        base = client.run(status_kb, "VmRSS")
        start = time.perf_counter()
        trees = dask_tally.open_sharded(client, path)
        load = time.perf_counter() - start
        start = time.perf_counter()
        counts = trees.tally_quintets(quintets)
        tally = time.perf_counter() - start
        peak = client.run(status_kb, "VmHWM")
        workers = sorted(base)
        return {
            "load_s": load,
            "tally_s": tally,
            "shards": trees.shard_count,
            "base_kb": [base[w] for w in workers],
            "peak_kb": [peak[w] for w in workers],
            "counts": digest(counts),
        }


def load_half(args) -> tuple:
    """One shard's load without Dask, started with its twin at `start_at`:
    wall clock and CPU time."""
    path, number, start_at = args
    import norvane.dask

    shard_class = norvane.dask.Shard
    time.sleep(max(0.0, start_at - time.time()))
    start, cpu = time.perf_counter(), time.process_time()
    shard_class(number, [path], 2, {})
    return time.perf_counter() - start, time.process_time() - cpu


def plain_halves(path: str) -> dict:
    """The two shards loaded at once by two plain processes: what the machine
    gives two loads in parallel. Wall clock of the slower, CPU time of the larger."""
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        start_at = time.time() + 2.0  # both processes up and the recipe imported
        times = pool.map(load_half, [(path, 0, start_at), (path, 1, start_at)])
    return {"load_s": max(t[0] for t in times), "load_cpu_s": max(t[1] for t in times)}


def measure(size: str, reps: int) -> dict:
    trees, taxa = SIZES[size]
    path, meta = generate(Params(trees, taxa, 1), OUT)
    count = QUINTETS[size]
    rng = random.Random(f"dask-quintets/1/{size}")
    quintets_path = os.path.join(OUT, f"quintets-dask-{size}-{count}.tsv")
    with open(quintets_path, "w", encoding="utf-8") as f:
        f.writelines("\t".join(rng.sample(meta["taxon_names"], 5)) + "\n" for _ in range(count))
    runs = {"one": [], "dask": [], "halves": []}
    for rep in range(reps):
        done = subprocess.run(
            [sys.executable, __file__, "--one-process", path, quintets_path], capture_output=True, text=True, check=True
        )
        runs["one"].append(json.loads(done.stdout.strip().splitlines()[-1]))
        runs["dask"].append(sharded(path, quintets_path))
        runs["halves"].append(plain_halves(path))
        if runs["dask"][-1]["counts"] != runs["one"][-1]["counts"]:
            raise SystemExit(f"{size}: the sharded counts differ from one process's")
        print(f"[{size}] repetition {rep + 1} of {reps} done", file=sys.stderr, flush=True)
    return {
        "size": size,
        "trees": trees,
        "taxa": taxa,
        "quintets": count,
        "mb": os.path.getsize(path) / 1e6,
        "runs": runs,
    }


# ---------------------------------------------------------------- report


def table(result: dict) -> str:
    runs = result["runs"]
    one, dask, halves = runs["one"], runs["dask"], runs["halves"]
    med = statistics.median
    one_load, one_tally = med(r["load_s"] for r in one), med(r["tally_s"] for r in one)
    dask_load, dask_tally = med(r["load_s"] for r in dask), med(r["tally_s"] for r in dask)
    halves_load = med(r["load_s"] for r in halves)
    one_cpu, half_cpu = med(r["load_cpu_s"] for r in one), med(r["load_cpu_s"] for r in halves)
    one_peak = med(r["peak_kb"] for r in one) / 1024
    one_growth = med(r["peak_kb"] - r["base_kb"] for r in one) / 1024
    worker_peak = med(max(r["peak_kb"]) for r in dask) / 1024
    worker_growth = med(max(p - b for p, b in zip(r["peak_kb"], r["base_kb"])) for r in dask) / 1024

    def ms(s: float) -> str:
        return f"{s * 1e3:.0f} ms" if s < 10 else f"{s:.1f} s"

    return "\n".join(
        [
            f"**{result['size']}**: {result['trees']:,} trees × {result['taxa']:,} taxa, {result['mb']:.1f} MB, "
            f"{result['quintets']:,} quintets by name, median of {len(one)} runs",
            "",
            "| | load | tally | peak RSS | growth over RSS before loading |",
            "|---|---:|---:|---:|---:|",
            f"| one process, `threads=2` | {ms(one_load)} | {ms(one_tally)} | {one_peak:.0f} MB "
            f"| {one_growth:.0f} MB |",
            f"| LocalCluster, 2 workers × 1 thread, {dask[0]['shards']} shards | {ms(dask_load)} | {ms(dask_tally)} "
            f"| {worker_peak:.0f} MB per worker | {worker_growth:.0f} MB per worker |",
            f"| Dask ÷ one process | {dask_load / one_load:.2f}× | {dask_tally / one_tally:.2f}× "
            f"| {worker_peak / one_peak:.2f}× | {worker_growth / one_growth:.2f}× |",
            f"| the two shards loaded at once by two plain processes, no Dask | {ms(halves_load)} "
            f"({halves_load / one_load:.2f}×) | | | |",
            "",
            f"CPU time of the load: {ms(one_cpu)} in one process, {ms(half_cpu)} for the larger shard "
            f"({half_cpu / one_cpu:.2f}×).",
            "",
            f"Goals: load faster than one process: {dask_load / one_load:.2f}×, "
            f"{'met' if dask_load < one_load else 'MISSED'}; tally within 1.3×: {dask_tally / one_tally:.2f}×, "
            f"{'met' if dask_tally <= 1.3 * one_tally else 'MISSED'}; memory per worker about half: "
            f"{worker_growth / one_growth:.2f}× of the growth.",
        ]
    )


def machine() -> str:
    cpu = platform.machine()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    import dask

    commit = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    load = os.getloadavg()[0]
    return (
        f"{cpu}, {os.cpu_count()} cores, load average {load:.1f} at the end; CPython "
        f"{platform.python_version()}; dask and distributed {dask.__version__}; "
        f"norvane at {commit.stdout.strip() or '?'}"
    )


def write_section(text: str) -> None:
    write_block(BEGIN, END, text, heading="## Beyond one machine: sharded tallies on Dask\n\n")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", nargs="+", choices=sorted(SIZES), default=["medium"])
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--write", action="store_true", help="rewrite the Dask section of bench/RESULTS.md")
    ap.add_argument("--one-process", nargs=2, metavar=("FILE", "QUINTETS"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.one_process:
        print(json.dumps(one_process(*a.one_process)))
        return 0
    results = [measure(size, a.reps) for size in a.sizes]
    command = " ".join(["python bench/dask_bench.py"] + sys.argv[1:])
    text = "\n\n".join(
        [f"Command: `{command}`", f"Machine: {machine()}"]
        + [table(r) for r in results]
        + ["Raw runs: " + json.dumps({r["size"]: r["runs"] for r in results})]
    )
    print(text)
    if a.write:
        write_section(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
