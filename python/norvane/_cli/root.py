"""`norvane root`: the root of a species tree placed by quintets of the gene trees."""

from __future__ import annotations

import argparse
import math
import os
import sys
import warnings

from norvane._cli.common import (
    DataError,
    add_read_arguments,
    at_least,
    groups_of_taxa,
    load_trees,
    os_error_text,
    outputs,
    positive,
    read_options,
    read_taxon_map,
)
from norvane._cli.plotting import draw_to
from norvane.stats.rooting import DEFAULT_BUDGET, root_species_tree

HEADER = ["split", "pendant", "length", "loglik", "position", "rank", "bootstrap"]

HELP = "the root of a species tree, placed by quintets of the gene trees"
DESCRIPTION = """\
Scores every edge of the unrooted SPECIES_TREE, inner and pendant, as the place
of its root: the multispecies coalescent gives each quintet's 15 unrooted
shapes a probability under the rooted tree, and an edge's score is the largest
composite log-likelihood over quintets with the root along it. Writes:

  PREFIX.tre  the species tree rooted on the best edge, inner lengths in
              coalescent units, each edge labelled [&root_share=S] with its
              bootstrap share of the root (inner nodes also as their label).
  PREFIX.tsv  one row per candidate edge: split (the leaves of its smaller
              side), pendant, length, loglik, position (the root's distance
              from the edge's end away from the split side), rank, bootstrap.

The best edge goes to standard output. With --map, the species tree's leaves
are groups (one line per taxon and its group, or PhyloNetworks' CSV), and a
quintet of species counts every choice of one taxon per species."""
EXAMPLE = """\
example:
  norvane root species.tre genes.tre --out rooted
  norvane root species.tre genes/*.tre --map alleles.txt --epsilon fit --out rooted
  norvane root species.tre genes.tre --out rooted --plot root.png"""


def epsilon(text: str):
    if text == "fit":
        return text
    value = float(text)
    if not 0 <= value < 1:
        raise argparse.ArgumentTypeError(f"must be 'fit' or a number from 0 to below 1, not {text}")
    return value


replicates = at_least(0, "replicates")


def add_arguments(parser) -> None:
    parser.add_argument("species", metavar="SPECIES_TREE", help="a file holding one species tree (Newick)")
    parser.add_argument("genes", metavar="GENE_TREES", nargs="+", help="Newick or NEXUS files of gene trees")
    parser.add_argument("--out", required=True, metavar="PREFIX", help="write PREFIX.tre and PREFIX.tsv")
    parser.add_argument("--map", metavar="FILE", help="taxon<TAB>group per line: the species tree's leaves are groups")
    parser.add_argument(
        "--lengths",
        choices=("quartets", "tree"),
        default="quartets",
        help="inner edge lengths from the gene quartets (ASTRAL's, the default) or the species tree",
    )
    parser.add_argument(
        "--epsilon",
        type=epsilon,
        default=0.0,
        metavar="E",
        help="share of gene-tree error spread to NNI neighbours, or 'fit' (default 0)",
    )
    parser.add_argument(
        "--budget",
        type=positive,
        default=DEFAULT_BUDGET,
        metavar="N",
        help=f"score every quintet while quintets x genes <= N, else a sample (default {DEFAULT_BUDGET:,})",
    )
    parser.add_argument(
        "--bootstrap",
        type=replicates,
        default=100,
        metavar="R",
        help="bootstrap replicates over genes (default 100; 0 for none)",
    )
    parser.add_argument(
        "--seed", type=int, default=0, metavar="S", help="seed of the sample and the replicates (default 0)"
    )
    parser.add_argument("--threads", type=positive, metavar="T", help="threads per tally (default: every core)")
    parser.add_argument(
        "--plot",
        metavar="FILE",
        help="also draw the rooted tree, each edge with its share of the root, into FILE (.png, .pdf)",
    )
    add_read_arguments(parser)


def cell(value) -> str:
    if isinstance(value, (bool,)):
        return "true" if value else "false"
    if isinstance(value, float):
        return "NA" if math.isnan(value) else f"{value:.10g}"
    return str(value)


def run(args) -> int:
    trees = load_trees(args.genes, read_options(args))
    try:
        with open(args.species, "rb") as f:
            species = f.read()
    except OSError as error:
        raise DataError(os_error_text(error)) from None
    groups = None
    if args.map is not None:
        groups = groups_of_taxa(trees, read_taxon_map(args.map), args.map)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = root_species_tree(
                trees,
                species,
                groups=groups,
                lengths=args.lengths,
                epsilon=args.epsilon,
                budget=args.budget,
                bootstrap=args.bootstrap,
                seed=args.seed,
                threads=args.threads,
            )
    except (ValueError, IndexError, UnicodeDecodeError) as error:
        raise DataError(f"{os.fsdecode(args.species)}: {error}") from None
    notes = [f"{args.parser.prog}: warning: {w.message}" for w in caught]
    table = result.table
    with outputs([args.out + ".tre", args.out + ".tsv"]) as (tree, out):
        tree.write(result.labelled_newick() + "\n")
        out.write("\t".join(HEADER) + "\n")
        for k in range(len(table["split"])):
            row = [
                table["split"][k],
                bool(table["pendant"][k]),
                float(table["length"][k]),
                float(table["loglik"][k]),
                float(table["position"][k]),
                int(table["rank"][k]),
                float(table["bootstrap"][k]),
            ]
            out.write("\t".join(cell(v) for v in row) + "\n")
    if args.plot:
        draw_to(args.plot, "root_shares", result)
    share = table["bootstrap"][result.best]
    print(
        f"root: {result.split} (position {result.position:.6g}, log-likelihood {result.loglik:.10g}"
        + ("" if math.isnan(share) else f", bootstrap {share:.3g}")
        + f"); {result.quintets:,} quintets"
        + (" sampled" if result.sampled else "")
        + f", epsilon {result.epsilon:.4g}"
    )
    for note in notes:
        print(note, file=sys.stderr)
    return 0
