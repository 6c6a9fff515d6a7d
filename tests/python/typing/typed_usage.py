"""Typed use of norvane, checked with mypy against the installed stubs."""
import pathlib
from typing import List

import norvane


def shape_counts(path: pathlib.Path) -> List[int]:
    ts = norvane.TreeSet(path)
    trees: int = len(ts)
    counts = ts.tally_single_quintet(("A", "B", "C", "D", "E"))
    return counts + [trees]


def by_str(path: str) -> norvane.TreeSet:
    return norvane.TreeSet(path)
