"""Builds of norvane side by side: load and tally of each, in one run.

    python bench/compare_builds.py --sizes medium,large NAME=DIR|NAME=WHEEL ...

Each DIR holds a built module (norvane*.so), for instance a CMake build
directory of the project configured with NORVANE_BUILD_MODULE=ON; a WHEEL
(a path ending in .whl) is unpacked into a temporary folder first. Every
repetition runs every build in a fresh process, round robin; the table gives
medians and the ratio of each build to the one before it and to the first.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from generate import SIZES, Params, generate  # noqa: E402
from run import OUT, write_quintets  # noqa: E402


def measure(build_dir: str, path: str, quintets: str) -> dict:
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build_dir))
    cmd = [sys.executable, os.path.join(HERE, "worker.py"), "norvane", path, quintets, "--min-seconds", "0.3"]
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-2000:])
    return json.loads(done.stdout)


def module_dir(name: str, path: str, temp: str) -> str:
    """The folder to import build `name` from: `path`, or where its wheel is unpacked."""
    if not path.endswith(".whl"):
        return path
    target = os.path.join(temp, name)
    with zipfile.ZipFile(path) as wheel:
        wheel.extractall(target)
    return target


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", metavar="NAME=DIR|NAME=WHEEL")
    ap.add_argument("--sizes", default="medium,large")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as temp:
        builds = [(name, module_dir(name, path, temp)) for name, path in (b.split("=", 1) for b in a.builds)]
        compare(builds, a)
    return 0


def compare(builds: list[tuple[str, str]], a: argparse.Namespace) -> None:
    for size in a.sizes.split(","):
        trees, taxa = SIZES[size]
        path, meta = generate(Params(trees, taxa, a.seed), OUT)
        qpath, _ = write_quintets(meta, f"{size}-s{a.seed}", 20, a.seed)
        runs: dict[str, list[dict]] = {name: [] for name, _ in builds}
        for _ in range(a.reps):
            for name, d in builds:
                runs[name].append(measure(d, path, qpath))
        counts = {name: r[0]["counts"] for name, r in runs.items()}
        if any(c != counts[builds[0][0]] for c in counts.values()):
            raise SystemExit(f"{size}: the builds give different counts")
        print(f"\n{size}: {trees} trees x {taxa} taxa, median of {a.reps}, CPU time")
        print("| build | load ms | × previous | × first | tally µs/tree/quintet | × previous | × first | peak RSS MB |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        first = previous = None
        for name, _ in builds:
            r = runs[name]
            load = statistics.median(x["load_s"] for x in r) * 1e3
            tally = statistics.median(x["pass_s"] for x in r) / (r[0]["trees"] * r[0]["quintets"]) * 1e6
            peak = statistics.median(x["peak_rss_kb"] for x in r) / 1024
            cells = [name, f"{load:.1f}", "", "", f"{tally:.3f}", "", "", f"{peak:.0f}"]
            if previous:
                cells[2] = f"{load / previous[0]:.2f}"
                cells[3] = f"{load / first[0]:.2f}"
                cells[5] = f"{tally / previous[1]:.2f}"
                cells[6] = f"{tally / first[1]:.2f}"
            else:
                first = (load, tally)
            previous = (load, tally)
            print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    sys.exit(main())
