"""`norvane quintets`: shape counts of many quintets of tree files, as a table."""

from __future__ import annotations

import numpy as np

from norvane._cli.common import (
    HEADER,
    TABLE_HELP,
    add_set_arguments,
    check_taxa,
    chunks,
    output,
    progress,
    sets_to_tally,
    tallied,
    write_rows,
)

DEFAULT_SAMPLE = 10_000
CHUNK = 10_000  # quintets per call: the bar moves, and memory stays small

HELP = "shape counts of every quintet of chosen taxa, or of a seeded sample"
DESCRIPTION = f"""\
Tally many quintets of gene tree files into a table of shape counts.

The files (Newick or NEXUS, gzip or not, one or many) are read as one
collection by TreeSet.read: malformed trees are refused with the file, line
and column, and --min-support / --min-length contract poorly supported edges
(a quintet spanning a contracted edge is unresolved and counted nowhere).

Which quintets:
  --taxa A B C ...   every quintet of these taxa (itertools.combinations, in the
                     order given); with --sample N, N of them at random.
  no --taxa          quintets of all the taxa: every one if there are at
                     most N (--sample, {DEFAULT_SAMPLE:,} by default), else N drawn at random.
A random draw takes N distinct quintets with numpy.random.default_rng(--seed),
so the same command gives the same table on every machine (earlier releases
drew other quintets for a seed); the rows are in itertools.combinations
order either way. Without --taxa or --sample, a draw from a larger whole is
said on stderr, with both numbers.

{TABLE_HELP}

With --map FILE (lines of taxon<TAB>group, as twisst's groups file, or
PhyloNetworks' CSV with columns allele and species), the rows name groups, in
the map's order, and --taxa names groups; a taxon the map leaves out is a
group of its own. Each
count is then over every choice of one taxon per group, summed over the trees.
"""
EXAMPLE = """\
Example:
  norvane quintets genes.nex.gz --min-support 0.5 --taxa Human Chimpanzee Gorilla Mouse Rat Cow --out table.tsv
"""


def add_arguments(parser) -> None:
    add_set_arguments(parser, 5, DEFAULT_SAMPLE)
    parser.add_argument(
        "--map", metavar="FILE", help="taxon<TAB>group lines (or a CSV with allele,species columns): rows name groups"
    )


def check(parser, args) -> None:
    """What the command line alone shows to be wrong."""
    check_taxa(parser, args.taxa, 5)


def write_table(trees, draw, count, threads, out, *, groups=None, names=None) -> None:
    """The table of the quintets `draw()` gives (rows of taxon indexes; with
    `groups`, of indexes into `names`, the groups in order)."""
    names = np.asarray(trees.taxa if names is None else names, dtype=object)
    out.write("\t".join(HEADER) + "\n")
    with progress(count, " quintets") as bar:

        def tally(chunk):
            return trees.tally_quintets(chunk, groups=groups, threads=threads)

        for chunk, counts in tallied(chunks(draw(), 5, CHUNK), tally):
            write_rows(out, names[chunk], counts)
            bar.update(len(chunk))


def run(args) -> int:
    trees, groups, names, draw, count = sets_to_tally(args, 5, DEFAULT_SAMPLE)
    with output(args.out) as out:
        write_table(trees, draw, count, args.threads, out, groups=groups, names=names)
    return 0
