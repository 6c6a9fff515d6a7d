"""`norvane weights`: twisst's topology weights of four to eight groups, tree by tree."""

from __future__ import annotations

import contextlib
import gzip
import re
import sys

import norvane
from norvane._cli.common import DataError, positive, read_taxon_map
from norvane.stats import topology_weights, write_weights

HELP = "topology weights of four to eight groups per tree, as twisst's weights file"
DESCRIPTION = """\
Topology weights of groups of taxa (populations) in each tree, as twisst writes them.

For each tree, every choice of one taxon per group is counted under the
shape its subtree shows; the counts are exact, with no sampling. Groups come
as -g NAME MEMBER,MEMBER,... (once per group, in order), or as --groups-file,
a file of tab-separated taxon and group lines (groups in order of first
appearance), as twisst takes them. Four to eight groups.

The weights file is twisst's: a "#topoK NEWICK" line per topology, a
tab-separated header topo1 ... topoN and one row of absolute counts per tree;
gzip when the name ends in .gz. With --unresolved, a last column counts the
choices that no topology counts (a polytomy): the product of the members each
group has in the tree less the row's sum. A taxon absent from a tree adds
nothing to its row. The trees are read by TreeSet.read: Newick or NEXUS,
gzip or not.

With --tree-sequence FILE.trees (needs norvane[tskit]), the rows are the trees
of a tskit tree sequence in order, and a windows file goes beside the weights:
start, end, mid, trees, each topology's mean weight by span and the
unresolved share, per window of --window-size base pairs or --window-trees
trees (default: a hundredth of the sequence). Samples are named by node id
(0) or as tskit's Newick names them (n0).
"""
EXAMPLE = """\
Example:
  norvane weights genealogies.nwk -g A a1,a2,a3 -g B b1,b2 -g C c1 -g D d1,d2 -o weights.tsv.gz
"""


def add_arguments(parser) -> None:
    parser.add_argument("files", nargs="*", metavar="FILE", help="tree files (Newick or NEXUS, gzip or not)")
    parser.add_argument("--tree-sequence", metavar="FILE.trees",
                        help="weigh every tree of a tskit tree sequence instead (samples as 0 or n0)")
    parser.add_argument("--windows", metavar="PATH",
                        help="with --tree-sequence: the windows file (default: OUT's name with .windows.tsv)")
    parser.add_argument("--window-size", type=float, metavar="BP", help="windows of BP base pairs (default: 1/100)")
    parser.add_argument("--window-trees", type=positive, metavar="N", help="windows of N trees")
    parser.add_argument("-g", "--group", nargs=2, action="append", metavar=("NAME", "MEMBERS"), dest="groups",
                        help="a group and its taxa, comma-separated; once per group")
    parser.add_argument("--groups-file", metavar="PATH", help="tab-separated taxon and group, one taxon per line")
    parser.add_argument("--unresolved", action="store_true", help="add a column of the unresolved choices")
    parser.add_argument("-o", "--output", "-w", metavar="PATH", help="write the weights here instead of to stdout")
    parser.add_argument("--threads", type=positive, metavar="T", help="threads (default: every core)")


def check(parser, args) -> None:
    """What the command line alone shows to be wrong."""
    if bool(args.files) == (args.tree_sequence is not None):
        parser.error("give tree files or --tree-sequence FILE.trees, one of the two")
    if (args.groups is None) == (args.groups_file is None):
        parser.error("give the groups as -g NAME MEMBERS or as --groups-file, one of the two")
    if args.groups is not None:
        names = [name for name, _ in args.groups]
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            parser.error(f"group {', '.join(map(repr, repeated))} given more than once")
        for name, members in args.groups:
            if not [m for m in members.split(",") if m]:
                parser.error(f"group {name!r} has no members")


def read_groups_file(path: str) -> dict[str, list[str]]:
    """Groups in order of first appearance, from the map of taxon to group."""
    groups: dict[str, list[str]] = {}
    for taxon, group in read_taxon_map(path).items():
        groups.setdefault(group, []).append(taxon)
    return groups


@contextlib.contextmanager
def weights_output(path: str | None):
    """The weights file, gzip when its name ends in .gz, or standard output."""
    if path is None:
        yield sys.stdout
        return
    try:
        out = gzip.open(path, "wt", encoding="utf-8") if path.endswith(".gz") else open(path, "w", encoding="utf-8")
    except OSError as error:
        raise DataError(f"cannot write {path}: {error.strerror}") from None
    with out:
        yield out


def run(args) -> int:
    if args.groups is not None:
        groups = {name: [m for m in members.split(",") if m] for name, members in args.groups}
    else:
        groups = read_groups_file(args.groups_file)
    if args.tree_sequence is not None:
        return run_tree_sequence(args, groups)
    try:
        trees = norvane.TreeSet.read(args.files)
    except (OSError, ValueError) as error:
        raise DataError(str(error)) from None
    try:
        counts, unresolved = topology_weights(trees, groups, threads=args.threads)
    except ValueError as error:
        raise DataError(str(error)) from None
    with weights_output(args.output) as out:
        write_weights(out, list(groups), counts, unresolved if args.unresolved else None)
    return 0


def run_tree_sequence(args, groups) -> int:
    """--tree-sequence: the weights file, and the windows file beside it."""
    windows = args.windows
    if windows is None and args.output is not None:
        stem = re.sub(r"(\.tsv|\.txt)?(\.gz)?$", "", args.output)
        windows = stem + ".windows.tsv" + (".gz" if args.output.endswith(".gz") else "")
    with weights_output(args.output) as out, contextlib.ExitStack() as files:
        windows_out = files.enter_context(weights_output(windows)) if windows is not None else None
        try:
            from norvane.tskit import write_sequence_weights  # tskit is an optional dependency

            write_sequence_weights(args.tree_sequence, groups, out, windows_out, window_size=args.window_size,
                                   window_trees=args.window_trees, unresolved=args.unresolved)
        except (OSError, ValueError, ImportError) as error:
            raise DataError(str(error)) from None
    return 0
