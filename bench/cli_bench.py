"""`norvane quartets FILE --sample N` against the same tally from Python, in one run.

The command's wall time (start-up, reading, the draw, the tallies and the CSV)
against reading the trees and `table_cf` on the very rows the command draws;
the goal is at most 1.5 times:
    .venv/bin/python bench/cli_bench.py [--sample 1000000] [--repeats 3]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import norvane
from norvane._cli.common import chosen_sets
from norvane.stats import table_cf

DATA = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "simulated-100taxa-2500trees.tre"
SCRIPT = pathlib.Path(sys.executable).with_name("norvane")


def command_seconds(sample: int, seed: int, out: str) -> float:
    start = time.perf_counter()
    subprocess.run(
        [str(SCRIPT), "quartets", str(DATA), "--sample", str(sample), "--seed", str(seed), "--out", out], check=True
    )
    return time.perf_counter() - start


def python_seconds(sample: int, seed: int) -> float:
    ts = norvane.TreeSet.read(str(DATA))
    draw, _, _ = chosen_sets(list(range(len(ts.taxa))), 4, sample, seed)
    rows = draw()
    start = time.perf_counter()
    ts = norvane.TreeSet.read(str(DATA))
    table_cf(ts, rows)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sample", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "tableCF.csv")
        command = min(command_seconds(args.sample, args.seed, out) for _ in range(args.repeats))
        python = min(python_seconds(args.sample, args.seed) for _ in range(args.repeats))
    print(f"| {DATA.name}, --sample {args.sample:,} | wall s (best of {args.repeats}) |\n|---|---:|")
    print(f"| norvane quartets (start-up, read, draw, tally, CSV) | {command:.2f} |")
    print(f"| TreeSet.read + table_cf on the same rows | {python:.2f} |")
    print(f"| ratio | {command / python:.2f} |")


if __name__ == "__main__":
    main()
