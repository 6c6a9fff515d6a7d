"""`norvane quartets`: quartet concordance factors of tree files, as PhyloNetworks' tableCF."""

from __future__ import annotations

import numpy as np

from norvane._cli.common import (
    add_set_arguments,
    check_taxa,
    chunks,
    output,
    progress,
    sets_to_tally,
    tallied,
)
from norvane._cli.plotting import draw_to, joined
from norvane.stats import RULES, table_cf
from norvane.stats.table_cf import CF_COLUMNS, csv_cell, table_cf_lines

DEFAULT_SAMPLE = 10_000
CHUNK = 100_000  # quartets per call: the bar moves, memory stays small, and a call outweighs its start-up
HEADER = ["t1", "t2", "t3", "t4", *CF_COLUMNS, "ngenes"]

HELP = "quartet concordance factors of chosen taxa, as PhyloNetworks' tableCF"
DESCRIPTION = f"""\
Quartet concordance factors of gene tree files, as PhyloNetworks' tableCF.

The files (Newick or NEXUS, gzip or not, one or many) are read as one
collection by TreeSet.read: malformed trees are refused with the file, line
and column, and --min-support / --min-length contract poorly supported edges.

Which quartets:
  --taxa A B C ...   every quartet of these taxa (itertools.combinations, in the
                     order given); with --sample N, N of them at random.
  no --taxa          quartets of all the taxa: every one if there are at most
                     N (--sample, {DEFAULT_SAMPLE:,} by default), else N drawn at random.
A random draw takes N distinct quartets with numpy.random.default_rng(--seed),
so the same command gives the same table on every machine (earlier releases
drew other quartets for a seed); the rows are in itertools.combinations
order either way. Without --taxa or --sample, a draw from a larger whole is
said on stderr, with both numbers.

The table is the CSV that PhyloNetworks reads with readTableCF: one row per
quartet, columns t1,t2,t3,t4 (the four taxa), CF12_34, CF13_24, CF14_23 (the
share of genes showing t1t2|t3t4, t1t3|t2t4 and t1t4|t2t3) and ngenes.

Genes, as PhyloNetworks' countquartetsintrees counts them (the default,
--unresolved phylonetworks):
  - a gene tree that lacks one of the four taxa adds nothing;
  - a gene tree that holds all four but leaves them unresolved (a polytomy,
    or a contracted edge) adds nothing either;
  - ngenes counts the genes that resolve the quartet, and the CFs are their
    shares; a whole count prints whole.
With --unresolved mscquartets (MSCquartets' quartetTableResolved), a gene that
holds all four unresolved adds 1/3 to each CF and counts in ngenes.
A quartet that no gene resolves has a row of CFs 0 and ngenes 0, as
PhyloNetworks' tablequartetCF keeps it; --drop-empty leaves such rows out
(tablequartetCF's keepQwithoutdata=false).

With --map FILE (lines of taxon<TAB>group, as twisst's groups file, or
PhyloNetworks' CSV with columns allele and species), the rows name groups
(species) in the map's order, and --taxa names groups; a taxon the map
leaves out is a group of its own, as in norvane branches --map. Each gene
counts each choice of one allele per species with weight 1/(n_a n_b n_c n_d),
its alleles of each species present in it, as PhyloNetworks'
countquartetsintrees with a taxon map: ngenes is then the sum of those
weights, a gene holding all four species resolved adding 1.

With --tests, a last column p_star gives MSCquartets' star-tree test of the
row: Pearson's chi-square (two degrees of freedom) that the three topologies'
counts (CFs times ngenes) are equally likely; NA for a row without genes.
"""
EXAMPLE = """\
Example:
  norvane quartets loci/*.treefile.gz --min-support 0.7 --taxa Human Chimpanzee Gorilla Mouse Rat --out tableCF.csv
"""


def add_arguments(parser) -> None:
    add_set_arguments(parser, 4, DEFAULT_SAMPLE)
    parser.add_argument(
        "--unresolved",
        choices=RULES,
        default=RULES[0],
        help="genes holding the four unresolved add nothing (phylonetworks, the default) "
        "or 1/3 to each CF (mscquartets)",
    )
    parser.add_argument(
        "--map", metavar="FILE", help="taxon<TAB>group lines (or a CSV with allele,species columns): rows name groups"
    )
    parser.add_argument("--tests", action="store_true", help="add a column p_star, MSCquartets' star-tree test")
    parser.add_argument("--drop-empty", action="store_true", help="leave out quartets that no gene counts for")
    parser.add_argument(
        "--plot",
        metavar="FILE",
        help="also draw the CFs as a ternary plot into FILE (with --tests, the star test's rejections marked)",
    )


def check(parser, args) -> None:
    """What the command line alone shows to be wrong."""
    check_taxa(parser, args.taxa, 4)


def write_table_cf(
    trees,
    draw,
    count,
    out,
    *,
    rule=RULES[0],
    drop_empty=False,
    threads=None,
    groups=None,
    names=None,
    tests=False,
    kept=None,
) -> None:
    """Writes the tableCF rows of the quartets `draw()` gives (rows of four
    taxon indexes, `count` of them) to `out`; with `groups`, rows of indexes
    into `names`, the groups in order. Each chunk is written while the next
    one is tallied; each chunk's TableCF is appended to `kept` when it is
    a list."""
    names = np.array([csv_cell(name) for name in (trees.taxa if names is None else names)], dtype=object)
    out.write(",".join(HEADER + (["p_star"] if tests else [])) + "\n")
    with progress(count, " quartets") as bar:
        presence = trees.taxon_presence() if rule == "mscquartets" else None

        def tally(chunk):
            return table_cf(
                trees, chunk, groups=groups, unresolved=rule, presence=presence, tests=tests, threads=threads
            )

        for chunk, table in tallied(chunks(draw(), 4, CHUNK), tally):
            if kept is not None:
                kept.append(table)
            out.write(table_cf_lines(names[chunk], table, tests=tests, drop_empty=drop_empty))
            bar.update(len(chunk))


def run(args) -> int:
    trees, groups, names, draw, count = sets_to_tally(args, 4, DEFAULT_SAMPLE)
    kept: list | None = [] if args.plot else None
    with output(args.out) as out:
        write_table_cf(
            trees,
            draw,
            count,
            out,
            rule=args.unresolved,
            drop_empty=args.drop_empty,
            threads=args.threads,
            groups=groups,
            names=names,
            tests=args.tests,
            kept=kept,
        )
    if kept is not None:
        draw_to(args.plot, "ternary", joined(kept))
    return 0
