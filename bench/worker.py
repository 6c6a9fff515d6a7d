"""Runs one implementation on one file in a fresh process and prints one JSON
object: load time, tally time per pass over all quintets, the counts of every
quintet, and resident memory before and after loading.

    python bench/worker.py IMPL FILE QUINTETS [--min-seconds S] [--max-passes N]

Times are the process's CPU time (user and system), which on a shared machine
leaves out the time other processes hold the core.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from peers import PEERS


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def read_quintets(path: str) -> list[tuple[str, ...]]:
    with open(path, encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("impl", choices=sorted(PEERS))
    ap.add_argument("file")
    ap.add_argument("quintets")
    ap.add_argument("--min-seconds", type=float, default=0.3, help="repeat tally passes at least this long")
    ap.add_argument("--max-passes", type=int, default=15)
    a = ap.parse_args()
    quintets = read_quintets(a.quintets)
    impl = PEERS[a.impl]()
    if a.impl == "norvane":
        import norvane  # noqa: F401  (the import belongs to the baseline)
    elif a.impl == "dendropy":
        import dendropy  # noqa: F401
    elif a.impl == "ete3":
        import ete3  # noqa: F401
    elif a.impl == "treeswift":
        import treeswift  # noqa: F401
    gc.collect()
    rss_base = status_kb("VmRSS")

    start = time.process_time()
    trees = impl.load(a.file)
    load_s = time.process_time() - start
    peak_after_load = status_kb("VmHWM")
    rss_after_load = status_kb("VmRSS")

    passes = []
    counts = None
    begin = time.process_time()
    while True:
        start = time.process_time()
        result = [list(impl.tally(q)) for q in quintets]
        passes.append(time.process_time() - start)
        if counts is None:
            counts = result
        elif result != counts:
            print(f"{a.impl}: a second tally pass gave other counts", file=sys.stderr)
            return 1
        if len(passes) >= a.max_passes or time.process_time() - begin >= a.min_seconds:
            break
    passes.sort()
    json.dump(
        {
            "impl": a.impl,
            "file": a.file,
            "trees": trees,
            "quintets": len(quintets),
            "load_s": load_s,
            "pass_s": passes[len(passes) // 2],
            "passes": len(passes),
            "rss_base_kb": rss_base,
            "peak_rss_kb": peak_after_load,
            "rss_after_load_kb": rss_after_load,
            "counts": counts,
        },
        sys.stdout,
    )
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
