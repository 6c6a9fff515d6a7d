"""norvane side by side with its peers and the floors, one table per size.

    python bench/run.py                      # small, medium and large
    python bench/run.py --sizes medium --reps 3
    python bench/run.py --write              # also rewrite bench/RESULTS.md and the plot

For every size the generator's file is loaded and tallied over the same seeded
quintets by norvane, by the floors (compiled here from bench/floors) and by the
peers, each repetition in a fresh process, round robin so that all see the same
machine. Peers too slow for the whole file run on its first trees; their load
time and memory are then scaled up to the whole file and marked "*". Every
peer's counts are checked against norvane's on the same trees for every
quintet; any difference stops the run.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from generate import SIZES, Params, generate  # noqa: E402
from quintet_shapes import newick_of  # noqa: E402

OUT = os.path.join(HERE, "out")
FLOORS_SOURCE = os.path.join(HERE, "floors", "floors.cpp")
FLOORS = os.path.join(OUT, "floors")
RESULTS = os.path.join(HERE, "RESULTS.md")
PLOT = os.path.join(HERE, "tally_scaling.png")

PEER_ORDER = ["pure-python", "treeswift", "dendropy", "ete3"]
# Trees each peer runs on, per size; None is the whole file.
SUBSET = {
    "small": {"pure-python": None, "treeswift": None, "dendropy": None, "ete3": None},
    "medium": {"pure-python": None, "treeswift": 400, "dendropy": 200, "ete3": 100},
    "large": {"pure-python": 1000, "treeswift": 100, "dendropy": 50, "ete3": 30},
}
REPS = {"small": 5, "medium": 5, "large": 3}
QUINTETS = 20


# ---------------------------------------------------------------- running


def build_floors() -> None:
    os.makedirs(OUT, exist_ok=True)
    if os.path.exists(FLOORS) and os.path.getmtime(FLOORS) >= os.path.getmtime(FLOORS_SOURCE):
        return
    cxx = os.environ.get("CXX", "c++")
    subprocess.run([cxx, "-O3", "-std=c++20", "-o", FLOORS, FLOORS_SOURCE], check=True)


def run_json(cmd: list[str]) -> dict:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def worker(impl: str, path: str, quintets: str, min_seconds: float = 0.3) -> dict:
    return run_json(
        [sys.executable, os.path.join(HERE, "worker.py"), impl, path, quintets, "--min-seconds", str(min_seconds)]
    )


def prefix_file(path: str, trees: int) -> str:
    """The first `trees` lines of `path`, as a file of their own."""
    sub = f"{path[:-4]}-first{trees}.tre"
    if not os.path.exists(sub):
        with open(path, "rb") as src, open(sub + ".part", "wb") as dst:
            for _ in range(trees):
                line = src.readline()
                if not line:
                    break
                dst.write(line)
        os.replace(sub + ".part", sub)
    return sub


def write_quintets(meta: dict, tag: str, count: int, seed: int) -> tuple[str, list[list[str]]]:
    rng = random.Random(f"quintets/{seed}/{tag}")
    quintets = [rng.sample(meta["taxon_names"], 5) for _ in range(count)]
    path = os.path.join(OUT, f"quintets-{tag}.tsv")
    with open(path, "w", encoding="utf-8") as f:
        f.writelines("\t".join(q) + "\n" for q in quintets)
    return path, quintets


def self_check(impls: list[str]) -> None:
    """Every implementation gives every one of the 15 shapes its own index, and
    counts nothing for an unresolved tree or a tree that lacks a name."""
    names = ["Ta", "Tb", "Tc", "Td", "Te"]
    lines = [newick_of(k, names) for k in range(15)]
    lines += [
        "(Ta,Tb,Tc,Td,Te);",
        "((Ta,Tb,Tc),(Td,Te));",
        "((Ta,Tb),(Tc,(Td,Tx)));",
        "((Ta:0.1,Tb:0.2)90:0.3,(Tc:1,(Td:1,Te:1)99:1)80:1,Tx:1);",
    ]
    path = os.path.join(OUT, "shapes.tre")
    with open(path, "w") as f:
        f.writelines(line + "\n" for line in lines)
    qpath = os.path.join(OUT, "shapes-quintets.tsv")
    with open(qpath, "w") as f:
        f.write("\t".join(names) + "\n" + "\t".join(reversed(names)) + "\n")
    want = [[1] * 15, None]
    want[0][0] += 1  # the last line is shape 0
    for impl in impls:
        got = worker(impl, path, qpath, min_seconds=0)["counts"]
        if got[0] != want[0]:
            raise SystemExit(f"{impl} numbers the 15 shapes differently: {got[0]}")
        if want[1] is None:
            want[1] = got[1]
        elif got[1] != want[1]:
            raise SystemExit(f"{impl} disagrees on the reversed names: {got[1]} != {want[1]}")


def measure_size(size: str, seed: int, reps: int, peers: list[str], quintet_count: int) -> dict:
    trees, taxa = SIZES[size]
    path, meta = generate(Params(trees, taxa, seed), OUT)
    qpath, quintets = write_quintets(meta, f"{size}-s{seed}", quintet_count, seed)
    file_bytes = os.path.getsize(path)
    print(
        f"[{size}] {trees} trees x {taxa} taxa, {file_bytes / 1e6:.1f} MB, {len(quintets)} quintets, "
        f"{reps} repetitions",
        file=sys.stderr,
        flush=True,
    )

    runs: dict[str, list[dict]] = {}
    subsets = {p: SUBSET[size].get(p) for p in peers}
    files = {p: (prefix_file(path, n) if n and n < trees else path) for p, n in subsets.items()}
    for rep in range(reps):
        runs.setdefault("norvane", []).append(worker("norvane", path, qpath))
        runs.setdefault("load floor", []).append(run_json([FLOORS, "load", path]))
        runs.setdefault("tally floor", []).append(run_json([FLOORS, "tally", path, qpath, "0.3"]))
        runs.setdefault("compact floor", []).append(run_json([FLOORS, "compact", path, qpath, "0.3"]))
        for p in peers:
            runs.setdefault(p, []).append(worker(p, files[p], qpath, min_seconds=0))
        print(f"[{size}] repetition {rep + 1} done", file=sys.stderr, flush=True)

    # The check: every peer's counts equal norvane's on the same trees.
    reference = {path: runs["norvane"][0]["counts"]}
    checked = {}
    for p in peers:
        f = files[p]
        if f not in reference:
            reference[f] = worker("norvane", f, qpath, min_seconds=0)["counts"]
        for run in runs[p]:
            if run["counts"] != reference[f]:
                bad = next(i for i, (a, b) in enumerate(zip(run["counts"], reference[f])) if a != b)
                raise SystemExit(
                    f"{p} disagrees with norvane on {f}, quintet {quintets[bad]}: "
                    f"{run['counts'][bad]} != {reference[f][bad]}"
                )
        checked[p] = runs[p][0]["trees"]
    return summarize(size, path, file_bytes, len(quintets), runs, peers, checked)


def median(runs: list[dict], key: str) -> float:
    return statistics.median(r[key] for r in runs)


def summarize(size, path, file_bytes, q, runs, peers, checked) -> dict:
    full_trees = runs["norvane"][0]["trees"]
    model = runs["load floor"][0]["model_bytes"]
    rows = {}
    nv = runs["norvane"]
    rows["norvane"] = {
        "trees": full_trees,
        "extrapolated": False,
        "load_s": median(nv, "load_s"),
        "tally_us": median(nv, "pass_s") / (full_trees * q) * 1e6,
        "peak_mb": median(nv, "peak_rss_kb") / 1024,
        "base_mb": median(nv, "rss_base_kb") / 1024,
    }
    lf, tf = runs["load floor"], runs["tally floor"]
    rows["load floor"] = {
        "trees": full_trees,
        "extrapolated": False,
        "load_s": median(lf, "load_s"),
        "scan_s": median(lf, "scan_s"),
        "peak_mb": median(lf, "peak_rss_kb") / 1024,
    }
    rows["tally floor"] = {
        "trees": full_trees,
        "extrapolated": False,
        "tally_us": median(tf, "pass_s") / (full_trees * q) * 1e6,
    }
    # The same reads in the layout of the compact index of TreeSet.read.
    rows["compact tally floor"] = {
        "trees": full_trees,
        "extrapolated": False,
        "tally_us": median(runs["compact floor"], "pass_s") / (full_trees * q) * 1e6,
    }
    for p in peers:
        r = runs[p]
        n = r[0]["trees"]
        scale = full_trees / n
        sub_bytes = os.path.getsize(r[0]["file"])
        base = median(r, "rss_base_kb") / 1024
        rows[p] = {
            "trees": n,
            "extrapolated": n < full_trees,
            "load_s": median(r, "load_s") * file_bytes / sub_bytes,
            "tally_us": median(r, "pass_s") / (n * q) * 1e6,
            "peak_mb": base + (median(r, "peak_rss_kb") / 1024 - base) * scale,
            "base_mb": base,
        }
    return {
        "size": size,
        "trees": full_trees,
        "taxa": SIZES[size][1],
        "file": os.path.basename(path),
        "file_bytes": file_bytes,
        "quintets": q,
        "model_bytes": model,
        "reps": len(nv),
        "rows": rows,
        "checked": checked,
        "raw": runs,
    }


# ---------------------------------------------------------------- reporting


def fmt_time(s: float | None) -> str:
    if s is None:
        return ""
    if s >= 1:
        return f"{s:.2f} s"
    return f"{s * 1e3:.1f} ms" if s >= 1e-3 else f"{s * 1e6:.0f} µs"


def fmt_ratio(x: float | None) -> str:
    if x is None:
        return ""
    return f"{x:.0f}×" if x >= 100 else f"{x:.1f}×" if x >= 10 else f"{x:.2f}×"


def table(result: dict) -> str:
    rows = result["rows"]
    nv = rows["norvane"]
    mb = result["file_bytes"] / 1e6
    out = [
        f"**{result['size']}**: {result['trees']} trees × {result['taxa']} taxa, "
        f"{mb:.1f} MB, {result['quintets']} quintets, median of {result['reps']} runs",
        "",
        "| implementation | trees run | load | MB/s | tally µs/tree/quintet | peak RSS MB "
        "| load ÷ norvane | tally ÷ norvane | RSS ÷ norvane |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, r in rows.items():
        star = "*" if r.get("extrapolated") else ""
        load = r.get("load_s")
        tally = r.get("tally_us")
        peak = r.get("peak_mb")
        cells = [
            name,
            f"{r['trees']}",
            f"{fmt_time(load)}{star}" if load else "",
            f"{mb / load:.0f}" if load else "",
            f"{tally:.3f}" if tally is not None and tally < 10 else f"{tally:.1f}" if tally else "",
            f"{peak:.0f}{star}" if peak else "",
            fmt_ratio(load / nv["load_s"]) if load and name != "norvane" else "",
            fmt_ratio(tally / nv["tally_us"]) if tally and name != "norvane" else "",
            fmt_ratio(peak / nv["peak_mb"]) if peak and name != "norvane" else "",
        ]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    label = "Targets" if result["size"] in ("medium", "large") else "Target ratios (set for medium and large)"
    out.append(f"{label}: " + "; ".join(targets(result)))
    return "\n".join(out)


def targets(result: dict) -> list[str]:
    rows = result["rows"]
    nv = rows["norvane"]
    model_mb = result["model_bytes"] / 2**20
    tally = nv["tally_us"] / rows["tally floor"]["tally_us"]
    load = nv["load_s"] / rows["load floor"]["load_s"]
    memory = (nv["peak_mb"] - nv["base_mb"]) / model_mb
    parses = [rows[p]["load_s"] for p in PEER_ORDER if p in rows]
    # The targets are set for the medium and the large size.
    judged = result["size"] in ("medium", "large")

    def verdict(ok: bool) -> str:
        return (" met" if ok else " MISSED") if judged else ""

    lines = [
        f"tally {tally:.2f}× the tally floor (≤ 1.5{verdict(tally <= 1.5)})",
        f"load {load:.2f}× the load floor (≤ 3{verdict(load <= 3)})",
        f"memory {memory:.2f}× the data model of {model_mb:.0f} MB above the interpreter's "
        f"{nv['base_mb']:.0f} MB (≤ 1.25{verdict(memory <= 1.25)})",
    ]
    if parses:
        ahead = min(parses) / nv["load_s"]
        lines.append(f"fastest peer's load {ahead:.1f}× norvane's (≥ 6{verdict(ahead >= 6)})")
    return lines


def machine_line() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            mem = int(f.readline().split()[1]) / 2**20
    except OSError:
        mem = 0
    cxx = subprocess.run([os.environ.get("CXX", "c++"), "--version"], capture_output=True, text=True).stdout
    cxx = cxx.splitlines()[0] if cxx else "?"
    commit = subprocess.run(
        ["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True, text=True
    ).stdout.strip()
    dirty = subprocess.run(
        ["git", "-C", HERE, "status", "--porcelain", "--", "..", ":!bench"], capture_output=True, text=True
    ).stdout.strip()
    return (
        f"{cpu}, {os.cpu_count()} cores, {mem:.0f} GiB; {platform.system()} {platform.release()}; "
        f"CPython {platform.python_version()}; {cxx}; norvane at {commit or '?'}"
        f"{' with local changes' if dirty else ''}; "
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}"
    )


def peer_versions() -> str:
    code = (
        "import importlib.metadata as m\n"
        "print(', '.join(f'{p} {m.version(p)}' for p in ('DendroPy', 'ete3', 'treeswift')))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    return done.stdout.strip()


def write_results(results: list[dict], command: str, plot_ok: bool) -> None:
    body = [
        "<!-- latest run: written by bench/run.py --write -->",
        "",
        "Command: `" + command + "`",
        "",
        "Machine: " + machine_line(),
        "",
        "Peers: " + peer_versions(),
        "",
    ]
    for r in results:
        body += [table(r), ""]
    body += [
        "Load is constructing the trees from the file (for norvane: `TreeSet(path)`, parsing and "
        "indexing); tally is one quintet over every tree, per tree. Times are CPU time of the "
        "process; ratios are to norvane in the same run. `*`: the peer ran on the file's first "
        "`trees run` trees; its load time is scaled by file size and its memory above the "
        "interpreter by tree count.",
        "",
    ]
    if plot_ok:
        body += [f"![tally time per tree and load time against tree and taxon count]({os.path.basename(PLOT)})", ""]
    write_block("<!-- results:begin -->", "<!-- results:end -->", "\n".join(body))


def write_block(begin: str, end: str, text: str, heading: str = "") -> None:
    """Puts `text` between the markers `begin` and `end` of RESULTS.md; where
    the file has no such block, appends one after `heading`."""
    old = "# Benchmarks\n"
    if os.path.exists(RESULTS):
        with open(RESULTS, encoding="utf-8") as f:
            old = f.read()
    block = f"{begin}\n{text}\n{end}"
    if begin in old:
        new = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: block, old, flags=re.S)
    else:
        new = old.rstrip("\n") + "\n\n" + heading + block + "\n"
    with open(RESULTS, "w", encoding="utf-8") as f:
        f.write(new)


# ---------------------------------------------------------------- scaling

SWEEP_BUDGET = {"pure-python": 2000, "treeswift": 300, "dendropy": 100, "ete3": 60}


def scaling(seed: int, peers: list[str]) -> dict:
    """The data of the plot, one run each: tally and load against tree count
    (prefixes of the medium file, 200 taxa) and against taxon count (files of
    200 trees). Peers run on at most their budget of trees, and their counts are
    checked against norvane's on the same trees here too."""
    points = []
    medium = generate(Params(*SIZES["medium"], seed), OUT)
    qpath, _ = write_quintets(medium[1], f"medium-s{seed}", 10, seed)
    series = [("trees", n, prefix_file(medium[0], n), qpath) for n in (30, 60, 100, 300, 1000, 2000)]
    for taxa in (25, 50, 100, 200, 500, 1000):
        path, meta = generate(Params(200, taxa, seed, tag="sweep"), OUT)
        q, _ = write_quintets(meta, f"sweep{taxa}-s{seed}", 10, seed)
        series.append(("taxa", taxa, path, q))
    reference: dict[str, list] = {}
    for axis, x, path, q in series:
        trees = sum(1 for _ in open(path, "rb"))
        for impl in ["norvane"] + peers:
            f = path
            if impl != "norvane":
                budget = SWEEP_BUDGET.get(impl, 0)
                if axis == "trees" and trees > budget:
                    continue
                if trees > budget:
                    f = prefix_file(path, budget)
            r = worker(impl, f, q, min_seconds=0.2 if impl == "norvane" else 0)
            key = f + "|" + q
            if key not in reference:
                reference[key] = r["counts"] if impl == "norvane" else worker("norvane", f, q, min_seconds=0)["counts"]
            if r["counts"] != reference[key]:
                raise SystemExit(f"{impl} disagrees with norvane on {f}")
            points.append(
                {
                    "axis": axis,
                    "x": x,
                    "impl": impl,
                    "trees": r["trees"],
                    "tally_us": r["pass_s"] / (r["trees"] * r["quintets"]) * 1e6,
                    "load_s": r["load_s"],
                    "bytes": os.path.getsize(f),
                }
            )
        tf = run_json([FLOORS, "tally", path, q, "0.1"])
        lf = run_json([FLOORS, "load", path])
        points.append(
            {
                "axis": axis,
                "x": x,
                "impl": "tally floor",
                "trees": trees,
                "tally_us": tf["pass_s"] / (trees * tf["quintets"]) * 1e6,
            }
        )
        points.append(
            {
                "axis": axis,
                "x": x,
                "impl": "load floor",
                "trees": trees,
                "load_s": lf["load_s"],
                "bytes": os.path.getsize(path),
            }
        )
        print(f"[scaling] {axis} = {x} done", file=sys.stderr, flush=True)
    return {"points": points}


def plot(data: dict) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is missing: no plot", file=sys.stderr)
        return False
    points = data["points"]
    impls = ["norvane", "tally floor", "load floor"] + PEER_ORDER
    fig, axes = plt.subplots(2, 2, figsize=(12, 9))
    panels = [
        (
            axes[0][0],
            "trees",
            lambda p: p.get("tally_us"),
            "trees (200 taxa each)",
            "tally µs per tree per quintet",
            "tally against tree count",
        ),
        (
            axes[0][1],
            "taxa",
            lambda p: p.get("tally_us"),
            "taxa (200 trees)",
            "tally µs per tree per quintet",
            "tally against taxon count",
        ),
        (
            axes[1][0],
            "trees",
            lambda p: p["load_s"] * 1e3 if "load_s" in p else None,
            "trees (200 taxa each)",
            "load ms (whole file)",
            "load against tree count",
        ),
        (
            axes[1][1],
            "taxa",
            lambda p: p["load_s"] * 1e3 / p["trees"] if "load_s" in p else None,
            "taxa (200 trees)",
            "load ms per tree",
            "load per tree against taxon count",
        ),
    ]
    for ax, axis, value, xlabel, ylabel, title in panels:
        for impl in impls:
            pts = sorted(
                (p["x"], value(p)) for p in points if p["axis"] == axis and p["impl"] == impl and value(p) is not None
            )
            if not pts:
                continue
            style = "o-" if impl == "norvane" else "s--" if "floor" in impl else ".-"
            ax.plot(
                [x for x, _ in pts], [y for _, y in pts], style, label=impl, linewidth=2.2 if impl == "norvane" else 1.2
            )
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
    axes[0][1].legend(fontsize=8)
    fig.suptitle(
        "norvane, its peers and the floors (log scales; peers on at most "
        + ", ".join(f"{k} {v}" for k, v in SWEEP_BUDGET.items())
        + " trees)",
        fontsize=10,
    )
    fig.tight_layout()
    fig.savefig(PLOT, dpi=100)
    plt.close(fig)
    return True


# ---------------------------------------------------------------- main


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="small,medium,large")
    ap.add_argument("--reps", type=int, help="repetitions per size (default 5, 3 for large)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--quintets", type=int, default=QUINTETS)
    ap.add_argument("--peers", default=",".join(PEER_ORDER), help="comma-separated; empty for none")
    ap.add_argument("--write", action="store_true", help="rewrite bench/RESULTS.md and the plot")
    ap.add_argument("--no-plot", action="store_true", help="with --write: keep the old plot")
    ap.add_argument("--json", help="also save the raw results here")
    ap.add_argument("--command", help="with --write: the command to name in RESULTS.md (default: this one)")
    a = ap.parse_args()
    sizes = [s for s in a.sizes.split(",") if s]
    peers = [p for p in a.peers.split(",") if p]
    for s in sizes:
        if s not in SIZES:
            ap.error(f"unknown size {s}")
    for p in peers:
        if p not in PEER_ORDER:
            ap.error(f"unknown peer {p}")
    if not shutil.which(os.environ.get("CXX", "c++")):
        ap.error("a C++ compiler is needed for the floors (set CXX)")
    build_floors()
    self_check(["norvane"] + peers)
    results = []
    for size in sizes:
        r = measure_size(size, a.seed, a.reps or REPS[size], peers, a.quintets)
        results.append(r)
        print(table(r) + "\n", flush=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    saved = a.json or os.path.join(OUT, f"results-{stamp}.json")
    with open(saved, "w") as f:
        json.dump(results, f)
    print(f"raw results: {saved}", file=sys.stderr)
    if a.write:
        plot_ok = os.path.exists(PLOT)
        if not a.no_plot:
            data = scaling(a.seed, peers)
            with open(os.path.join(OUT, f"scaling-{stamp}.json"), "w") as f:
                json.dump(data, f)
            plot_ok = plot(data)
        command = a.command or "python bench/run.py " + " ".join(sys.argv[1:])
        write_results(results, command, plot_ok)
        print(f"wrote {RESULTS}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
