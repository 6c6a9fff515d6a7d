"""`norvane dask`: shape counts of listed quintets over tree files sharded on a Dask cluster."""

from __future__ import annotations

import os
import sys

from norvane._cli.common import (
    HEADER,
    TABLE_HELP,
    DataError,
    add_out_argument,
    add_read_arguments,
    os_error_text,
    output,
    positive,
    read_options,
    read_quintets,
    write_rows,
)

HELP = "shape counts of listed quintets over tree files sharded on a Dask cluster"
DESCRIPTION = f"""\
Tally the quintets of a list over tree files whose trees are spread over the
workers of a Dask cluster (pip install 'norvane[dask]'). The files are read by
the workers, so they must be at the same path on each of them, and each
worker reads with TreeSet.read (Newick or NEXUS, gzip or not, with the
options below), so the counts are one process's over the same files.

The quintets file holds five tab-separated taxon names per line; further
columns and a header in the table's layout are ignored, so the table of
`norvane quintets` serves as it is.

{TABLE_HELP}
"""
EXAMPLE = """\
Example:
  norvane quintets genes-1.tre --taxa Human Chimpanzee Gorilla Mouse Rat --out q.tsv
  norvane dask genes-1.tre genes-2.nex.gz --quintets q.tsv --local 4 --out counts.tsv
"""


def add_arguments(parser) -> None:
    parser.add_argument(
        "files", nargs="+", metavar="FILE", help="Newick or NEXUS tree files, gzip or not, read as one collection"
    )
    parser.add_argument("--quintets", required=True, metavar="Q.tsv", help="five tab-separated taxon names per line")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="an existing Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--local", type=positive, metavar="N", help="a local cluster of N worker processes")
    parser.add_argument(
        "--shards",
        type=positive,
        help="parts to cut the trees into, by whole files or runs of a file's trees (default: one per worker)",
    )
    parser.add_argument(
        "--threads",
        type=positive,
        metavar="T",
        help="threads per worker call (default: the worker's, shared among its shards)",
    )
    add_out_argument(parser, "the table")
    add_read_arguments(parser)


def _client(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler)
    if args.local:
        threads = max(1, (os.cpu_count() or 1) // args.local)
        return Client(LocalCluster(n_workers=args.local, threads_per_worker=threads, processes=True))
    return Client(LocalCluster(processes=True))


def run(args) -> int:
    try:
        import norvane.dask as sharded
    except ImportError as error:
        raise DataError(f"needs dask ({error}): pip install 'norvane[dask]'") from None
    quintets = read_quintets(args.quintets)
    bar = sys.stderr.isatty()
    try:
        with _client(args) as client:
            with sharded.open_sharded(client, args.files, args.shards, progress=bar, **read_options(args)) as trees:
                if len(trees) == 0:
                    raise DataError(f"no trees in {', '.join(args.files)}")
                print(f"{len(trees)} trees of {len(trees.taxa)} taxa in {trees.shard_count} shards", file=sys.stderr)
                counts = trees.tally_quintets(quintets, threads=args.threads, progress=bar)
    except OSError as error:
        raise DataError(os_error_text(error)) from None
    except (ValueError, IndexError, TypeError, RuntimeError) as error:
        raise DataError(str(error)) from None
    with output(args.out) as out:
        out.write("\t".join(HEADER) + "\n")
        write_rows(out, quintets, counts)
    return 0
