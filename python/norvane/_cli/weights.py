"""`norvane weights`: twisst's topology weights of four or five groups, tree by tree."""

from __future__ import annotations

import argparse

from norvane._cli.common import (
    DataError,
    add_out_argument,
    add_read_arguments,
    groups_of_taxa,
    load_trees,
    output,
    positive,
    read_options,
    read_taxon_map,
)
from norvane._cli.plotting import draw_to
from norvane.stats import topology_newicks, topology_weights, write_weights

HELP = "topology weights of four or five groups per tree, as twisst's weights file"
DESCRIPTION = """\
Topology weights of groups of taxa (populations) in each tree, as twisst writes them.

For each tree, every choice of one taxon per group is counted under the
shape its subtree shows; the counts are exact, with no sampling. Groups come
as -g NAME MEMBER,MEMBER,... (once per group, in order), or as --map (or
--groups-file, as twisst names it), a file of tab-separated taxon and group
lines (groups in the file's order), as twisst takes them, or PhyloNetworks'
CSV with columns allele and species. Four or five groups.

The weights file is twisst's: a "#topoK NEWICK" line per topology, a
tab-separated header topo1 ... topoN and one row of absolute counts per tree;
gzip when the name ends in .gz. With --unresolved, a last column counts the
choices that no topology counts (a polytomy): the product of the members each
group has in the tree less the row's sum. A taxon absent from a tree adds
nothing to its row. The trees are read by TreeSet.read: Newick or NEXUS,
gzip or not, with the reading options below.

The file named by --out is replaced only once whole (--output and -w are
older names of --out, which still work for now and say so).
"""
EXAMPLE = """\
Example:
  norvane weights genealogies.nwk -g A a1,a2,a3 -g B b1,b2 -g C c1 -g D d1,d2 --out weights.tsv.gz
"""


def add_arguments(parser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="tree files (Newick or NEXUS, gzip or not)")
    parser.add_argument("-g", "--group", nargs=2, action="append", metavar=("NAME", "MEMBERS"), dest="groups",
                        help="a group and its taxa, comma-separated; once per group")
    parser.add_argument("--map", "--groups-file", metavar="FILE", dest="map",
                        help="taxon<TAB>group lines (or a CSV with allele,species columns)")
    parser.add_argument("--unresolved", action="store_true", help="add a column of the unresolved choices")
    parser.add_argument("--threads", type=positive, metavar="T", help="threads (default: every core)")
    parser.add_argument("--plot", metavar="FILE", help="also draw the weights into FILE (.png, .svg, .pdf)")
    add_out_argument(parser, "the weights (gzip when the name ends in .gz)", "--output", "-w")
    parser.add_argument("-o", dest="out", metavar="PATH", help=argparse.SUPPRESS)  # the short --out
    add_read_arguments(parser)


def check(parser, args) -> None:
    """What the command line alone shows to be wrong."""
    if (args.groups is None) == (args.map is None):
        parser.error("give the groups as -g NAME MEMBERS or as --map, one of the two")
    if args.groups is not None:
        names = [name for name, _ in args.groups]
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            parser.error(f"group {', '.join(map(repr, repeated))} given more than once")
        for name, members in args.groups:
            if not [m for m in members.split(",") if m]:
                parser.error(f"group {name!r} has no members")


def groups_of_map(trees, path: str) -> dict[str, list[str]]:
    """Groups in the map's order, each with its taxa that the trees hold."""
    groups: dict[str, list[str]] = {}
    mapping = read_taxon_map(path)
    for taxon, group in groups_of_taxa(trees, mapping, path).items():
        if taxon in mapping:
            groups.setdefault(group, []).append(taxon)
    return groups


def run(args) -> int:
    trees = load_trees(args.files, read_options(args))
    if args.groups is not None:
        groups = {name: [m for m in members.split(",") if m] for name, members in args.groups}
    else:
        groups = groups_of_map(trees, args.map)
    try:
        counts, unresolved = topology_weights(trees, groups, threads=args.threads)
    except (ValueError, IndexError) as error:
        raise DataError(str(error)) from None
    with output(args.out, compress=args.out is not None and args.out.endswith(".gz")) as out:
        write_weights(out, list(groups), counts, unresolved if args.unresolved else None)
    if args.plot:
        draw_to(args.plot, "topology_weights", counts, topology_newicks(list(groups)))
    return 0
