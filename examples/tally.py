#!/usr/bin/env python3
"""Tally the quintet shapes of five taxa over a file of gene trees (Newick or
NEXUS, gzip or not).

usage: tally.py FILE NAME NAME NAME NAME NAME
"""

import sys

import norvane

BAR_WIDTH = 30


def shape_text(index, names):
    """Shape `index` with each taxon number of its label replaced by the name."""
    return "".join(names[int(c)] if c.isdigit() else c for c in norvane.TreeSet.QUINTET_SHAPES[index])


def format_table(counts, names, tree_count):
    total = sum(counts)
    shapes = [shape_text(k, names) for k in range(15)]
    width = max(len(text) for text in shapes)
    lines = [f"{'#':>2}  {'shape':<{width}}  {'trees':>6}  {'share':>6}"]
    for k in sorted(range(15), key=lambda k: (-counts[k], k)):
        share = counts[k] / total if total else 0.0
        bar = "#" * round(share * BAR_WIDTH)
        lines.append(f"{k:>2}  {shapes[k]:<{width}}  {counts[k]:>6}  {share:>6.1%}  {bar}".rstrip())
    lines.append(
        f"{total} of {tree_count} trees resolved on these five taxa; the others lack one or leave them unresolved."
    )
    return "\n".join(lines)


def main(argv):
    if len(argv) != 7:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    path, names = argv[1], tuple(argv[2:])
    try:
        trees = norvane.TreeSet.read(path)
    except (OSError, ValueError) as error:
        print(f"tally.py: cannot load {path}: {error}", file=sys.stderr)
        return 1
    print(f"Loaded {len(trees)} trees from {path}")
    missing = [name for name in dict.fromkeys(names) if name not in trees.taxa]
    if missing:
        print(f"tally.py: {', '.join(missing)}: not a taxon of {path}", file=sys.stderr)
        return 1
    counts = trees.tally_quintets([names])[0].tolist()
    print(format_table(counts, names, len(trees)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
