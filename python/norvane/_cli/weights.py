"""`norvane weights`: twisst's topology weights of four to eight groups, tree by tree."""

from __future__ import annotations

import argparse
import contextlib
import re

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

HELP = "topology weights of four to eight groups per tree, as twisst's weights file"
DESCRIPTION = """\
Topology weights of groups of taxa (populations) in each tree, as twisst writes them.

For each tree, every choice of one taxon per group is counted under the
shape its subtree shows; the counts are exact, with no sampling. Groups come
as -g NAME MEMBER,MEMBER,... (once per group, in order), or as --map (or
--groups-file, as twisst names it), a file of tab-separated taxon and group
lines (groups in the file's order), as twisst takes them, or PhyloNetworks'
CSV with columns allele and species. Four to eight groups.

The weights file is twisst's: a "#topoK NEWICK" line per topology, a
tab-separated header topo1 ... topoN and one row of absolute counts per tree;
gzip when the name ends in .gz. With --unresolved, a last column counts the
choices that no topology counts (a polytomy): the product of the members each
group has in the tree less the row's sum. A taxon absent from a tree adds
nothing to its row. The trees are read by TreeSet.read: Newick or NEXUS,
gzip or not, with the reading options below.

The file named by --out is replaced only once whole (--output and -w are
older names of --out, which still work for now and say so).

With --tree-sequence FILE.trees (needs norvane[tskit]), the rows are the trees
of a tskit tree sequence in order, and a windows file goes beside the weights:
start, end, mid, trees, each topology's mean weight by span and the
unresolved share, per window of --window-size base pairs or --window-trees
trees (default: a hundredth of the sequence). Samples are named by node id
(0) or as tskit's Newick names them (n0).
"""
EXAMPLE = """\
Example:
  norvane weights genealogies.nwk -g A a1,a2,a3 -g B b1,b2 -g C c1 -g D d1,d2 --out weights.tsv.gz
"""


def add_arguments(parser) -> None:
    parser.add_argument("files", nargs="*", metavar="FILE", help="tree files (Newick or NEXUS, gzip or not)")
    parser.add_argument(
        "--tree-sequence",
        metavar="FILE.trees",
        help="weigh every tree of a tskit tree sequence instead (samples as 0 or n0)",
    )
    parser.add_argument(
        "--windows",
        metavar="PATH",
        help="with --tree-sequence: the windows file (default: OUT's name with .windows.tsv)",
    )
    parser.add_argument("--window-size", type=float, metavar="BP", help="windows of BP base pairs (default: 1/100)")
    parser.add_argument("--window-trees", type=positive, metavar="N", help="windows of N trees")
    parser.add_argument(
        "-g",
        "--group",
        nargs=2,
        action="append",
        metavar=("NAME", "MEMBERS"),
        dest="groups",
        help="a group and its taxa, comma-separated; once per group",
    )
    parser.add_argument(
        "--map",
        "--groups-file",
        metavar="FILE",
        dest="map",
        help="taxon<TAB>group lines (or a CSV with allele,species columns)",
    )
    parser.add_argument("--unresolved", action="store_true", help="add a column of the unresolved choices")
    parser.add_argument("--threads", type=positive, metavar="T", help="threads (default: every core)")
    parser.add_argument(
        "--plot",
        metavar="FILE",
        help="also draw the weights into FILE (.png, .svg, .pdf); with --tree-sequence, along the "
        "genome, each tree at its midpoint",
    )
    add_out_argument(parser, "the weights (gzip when the name ends in .gz)", "--output", "-w")
    parser.add_argument("-o", dest="out", metavar="PATH", help=argparse.SUPPRESS)  # the short --out
    add_read_arguments(parser)


def check(parser, args) -> None:
    """What the command line alone shows to be wrong."""
    if bool(args.files) == (args.tree_sequence is not None):
        parser.error("give tree files or --tree-sequence FILE.trees, one of the two")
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


def groups_of_options(args, trees) -> dict[str, list[str]]:
    """The groups of -g or of --map, in order; with `trees`, each with the
    taxa of the map that they hold (a tree sequence's samples are checked by
    norvane.tskit)."""
    if args.groups is not None:
        return {name: [m for m in members.split(",") if m] for name, members in args.groups}
    if trees is not None:
        return groups_of_map(trees, args.map)
    groups: dict[str, list[str]] = {}
    for taxon, group in read_taxon_map(args.map).items():
        groups.setdefault(group, []).append(taxon)
    return groups


def run(args) -> int:
    if args.tree_sequence is not None:
        return run_tree_sequence(args, groups_of_options(args, None))
    trees = load_trees(args.files, read_options(args))
    groups = groups_of_options(args, trees)
    try:
        counts, unresolved = topology_weights(trees, groups, threads=args.threads)
    except (ValueError, IndexError) as error:
        raise DataError(str(error)) from None
    with output(args.out, compress=args.out is not None and args.out.endswith(".gz")) as out:
        write_weights(out, list(groups), counts, unresolved if args.unresolved else None)
    if args.plot:
        draw_to(args.plot, "topology_weights", counts, topology_newicks(list(groups)))
    return 0


def run_tree_sequence(args, groups) -> int:
    """--tree-sequence: the weights file, and the windows file beside it."""
    windows = args.windows
    if windows is None and args.out not in (None, "-"):
        stem = re.sub(r"(\.tsv|\.txt)?(\.gz)?$", "", args.out)
        windows = stem + ".windows.tsv" + (".gz" if args.out.endswith(".gz") else "")
    with output(
        args.out, compress=args.out is not None and args.out.endswith(".gz")
    ) as out, contextlib.ExitStack() as files:
        gzipped = windows is not None and windows.endswith(".gz")
        windows_out = None if windows is None else files.enter_context(output(windows, compress=gzipped))
        try:
            from norvane.tskit import write_sequence_weights  # tskit is an optional dependency

            found = write_sequence_weights(
                args.tree_sequence,
                groups,
                out,
                windows_out,
                window_size=args.window_size,
                window_trees=args.window_trees,
                unresolved=args.unresolved,
            )
        except (OSError, ValueError, ImportError) as error:
            raise DataError(str(error)) from None
    if args.plot:
        draw_to(args.plot, "topology_weights", found.counts, found.topologies, positions=(found.left + found.right) / 2)
    return 0
