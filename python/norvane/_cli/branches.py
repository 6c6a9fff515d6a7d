"""`norvane branches`: a species tree's branches scored by the gene trees,
as ASTRAL's -t 2 annotations and IQ-TREE's gene concordance factors."""

from __future__ import annotations

import math
import warnings

from norvane._cli.common import (
    DataError,
    add_read_arguments,
    groups_of_taxa,
    load_trees,
    note,
    outputs,
    positive,
    read_options,
    read_taxon_map,
)
from norvane._cli.plotting import draw_to
from norvane.stats import score_branches
from norvane.stats.branches import SpeciesTreeWarning

ASTRAL_LABELS = ["q1", "q2", "q3", "f1", "f2", "f3", "pp1", "pp2", "pp3", "QC", "EN"]
IQTREE_COLUMNS = ["gCF", "gCF_N", "gDF1", "gDF1_N", "gDF2", "gDF2_N", "gDFP", "gDFP_N", "gN"]
HEADER = ["split", *ASTRAL_LABELS, "length", "polytomy_p", *IQTREE_COLUMNS]

HELP = "a species tree's branches scored by the gene trees (ASTRAL -t 2, IQ-TREE --gcf)"
DESCRIPTION = """\
Scores every inner branch of SPECIES_TREE by the gene trees of GENE_TREES and
writes two files:

  PREFIX.tre  the species tree with ASTRAL's -t 2 labels on its inner nodes,
              '[q1=..;q2=..;q3=..;f1=..;f2=..;f3=..;pp1=..;pp2=..;pp3=..;QC=..;EN=..]',
              and each inner branch's length in coalescent units.
  PREFIX.tsv  one row per inner branch: split (the leaves below it), ASTRAL's
              values, length, polytomy_p (its -t 10 test) and IQ-TREE's gCF
              gCF_N gDF1 gDF1_N gDF2 gDF2_N gDFP gDFP_N gN.

The quartet score and normalised quartet score of the whole tree go to
standard output. A branch with more than two clades at an end has NA for its
quartet values and NNI alternatives. With --map, the species tree's leaves are
groups: each line of the map is a taxon and its group, tab-separated (or
PhyloNetworks' CSV with columns allele and species); a taxon the map leaves
out is a group of its own, as in norvane quartets --map.

A species-tree leaf that names no taxon (or group) of the gene trees, and
gene-tree taxa that no leaf stands for, are named in a warning on stderr:
the former hold no genes (the branches beside them are scored without them),
the latter count nowhere. Neither file is replaced unless both
are written whole."""
EXAMPLE = """\
example:
  norvane branches species.tre genes.tre --out scored
  norvane branches species.tre genes/*.tre --min-support 0.1 --out scored"""


def add_arguments(parser) -> None:
    parser.add_argument("species", metavar="SPECIES_TREE", help="a file holding one species tree")
    parser.add_argument("genes", metavar="GENE_TREES", nargs="+", help="Newick or NEXUS files of gene trees")
    parser.add_argument(
        "--out",
        required=True,
        metavar="PREFIX",
        help="write PREFIX.tre and PREFIX.tsv; neither is replaced unless both are written whole",
    )
    parser.add_argument(
        "--map",
        metavar="FILE",
        help="taxon<TAB>group lines (or a CSV with allele,species columns): the species tree's leaves are groups",
    )
    parser.add_argument("--threads", type=positive, metavar="N", help="threads to use (default: every core)")
    parser.add_argument("--plot", metavar="FILE", help="also draw the tree with gCF / q1 per branch into FILE")
    add_read_arguments(parser)


def cell(value) -> str:
    if isinstance(value, float) and math.isnan(value):
        return "NA"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def label(table, b: int) -> str:
    """ASTRAL's -t 2 label of branch b, from the columns of BranchScores.table."""
    if table["undefined"][b]:
        return ""
    return "'[" + ";".join(f"{name}={cell(float(table[name][b]))}" for name in ASTRAL_LABELS) + "]'"


def quoted(name: str) -> str:
    if all(c.isalnum() or c in "_.-" for c in name):
        return name
    return "'" + name.replace("'", "''") + "'"


def annotated_newick(scores) -> str:
    """The species tree of a BranchScores in Newick with its labels, written
    without recursion, so that a ladder of any depth is written."""
    table, tree = scores.table, scores.tree
    parents, leaf = tree["parents"], tree["leaf"]
    children: list[list[int]] = [[] for _ in parents]
    for node in range(1, len(parents)):
        children[parents[node]].append(node)
    branch_of = {int(node): b for b, node in enumerate(tree["branches"])}
    parts: list[str] = []
    stack: list[int | str] = [0]  # nodes still to write, and text to write between them
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            parts.append(item)
        elif leaf[item] >= 0:
            parts.append(quoted(tree["leaves"][leaf[item]]))
        else:
            b = branch_of.get(item)
            end = ")" if b is None else ")" + label(table, b) + f":{cell(float(table['length'][b]))}".replace("NA", "0")
            stack.append(end)
            for k, child in enumerate(reversed(children[item])):
                stack.extend([child] if k == 0 else [",", child])
            parts.append("(")
    return "".join(parts) + ";\n"


def run(args) -> int:
    ts = load_trees(args.genes, read_options(args))
    groups = groups_of_taxa(ts, read_taxon_map(args.map), args.map) if args.map else None
    try:
        with open(args.species, "rb") as f:
            species = f.read()
    except OSError as error:
        raise DataError(f"cannot read {args.species}: {error.strerror}") from None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", SpeciesTreeWarning)
            scores = score_branches(ts, species, groups=groups, threads=args.threads)
    except (ValueError, IndexError) as error:
        raise DataError(str(error)) from None
    for warning in caught:
        note(str(warning.message), kind="warning")
    with outputs([args.out + ".tre", args.out + ".tsv"]) as (tree, rows):
        tree.write(annotated_newick(scores))
        rows.write("\t".join(HEADER) + "\n")
        table = scores.table
        for b, split in enumerate(table["split"]):
            values = [table[name][b] for name in HEADER[1:]]
            rows.write("\t".join([split, *(cell(float(v)) for v in values)]) + "\n")
    print(f"quartet score: {cell(float(scores.quartet_score))}")
    print(f"normalized quartet score: {cell(float(scores.normalized_quartet_score))}")
    if args.plot:
        draw_to(args.plot, "concordance_tree", scores)
    return 0
