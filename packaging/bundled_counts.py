"""Prints a digest of the batch calls on the bundled tree files, so that two
builds (x86-64 and aarch64 under qemu) can be compared line for line.

    python bundled_counts.py DATA_DIR

Runs on every supported CPython, so it uses nothing newer than 3.8.
"""

import hashlib
import os
import sys

import numpy as np

import norvane

FILES = ["mammals-37taxa-424genes.tre", "simulated-100taxa-2500trees.tre"]
QUINTETS = 1000


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()[:16]


def main():
    for name in FILES:
        trees = norvane.TreeSet(os.path.join(sys.argv[1], name))
        rng = np.random.default_rng(len(trees))
        quintets = np.array([rng.choice(len(trees.taxa), 5, replace=False) for _ in range(QUINTETS)])
        counts = trees.tally_quintets(quintets)
        shapes = trees.quintet_shapes(quintets[:100])
        print(
            f"{name}: {len(trees)} trees, {len(trees.taxa)} taxa, {int(counts.sum())} counted, "
            f"tally_quintets {digest(counts)}, quintet_shapes {digest(shapes)}"
        )


if __name__ == "__main__":
    main()
