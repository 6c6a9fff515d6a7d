"""The `norvane` command: one subcommand per module of this package.

A subcommand module has HELP (one line for the list of commands), DESCRIPTION
and EXAMPLE (its --help text), add_arguments(parser), optionally
check(parser, args) for what argparse cannot see, and run(args), which returns
the exit status or raises DataError. A new subcommand is a module and a line
of COMMANDS. Errors are one line on stderr:
exit status 2 for a wrong command line, 1 for data that cannot be used, 130
for Ctrl-C, and 141 (128 + SIGPIPE, as the shell's own tools end) when the
reader of standard output closed it early, as `| head` does; that ending
writes nothing to stderr.
"""

from __future__ import annotations

import os

# No command needs BLAS: keep OpenBLAS (and its kin) from starting a thread per
# core when numpy is first imported, which costs a second of CPU per command.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402 - after the variables above
import importlib  # noqa: E402
import sys  # noqa: E402

from norvane._cli import common  # noqa: E402
from norvane._cli.common import DataError  # noqa: E402

# The exit status of a run whose standard output was closed early.
CLOSED_PIPE_STATUS = 141

EPILOG = """\
Every command reads gene trees with the same options (--min-support,
--min-length, --support-index, --support-scale) and writes with --out PATH
(- or none: standard output): a file is replaced only once whole, and through
a symbolic link the file it points to is written. Maps (--map) are
taxon<TAB>group lines or PhyloNetworks' CSV (allele,species), a UTF-8
byte-order mark allowed; map lines of taxa in no tree are named in a warning,
and a map that matches no taxon is an error.

Exit status: 0 done; 1 the data cannot be used (one line on stderr); 2 a
mistake on the command line; 130 Ctrl-C; 141 the reader of standard output
closed it early (as `| head` does), with nothing on stderr."""

# Subcommand name -> module of this package.
COMMANDS = {
    "quintets": "quintets",
    "quartets": "quartets",
    "dask": "dask_tally",
    "branches": "branches",
    "weights": "weights",
    "root": "root",
}


class Parser(argparse.ArgumentParser):
    """Reports a wrong command line in one line, without the usage text."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def build_parser() -> Parser:
    parser = Parser(
        prog="norvane",
        description="Quintet topology counts over files of gene trees.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    for name, module_name in COMMANDS.items():
        module = importlib.import_module(f"norvane._cli.{module_name}")
        sub = commands.add_parser(
            name,
            help=module.HELP,
            description=module.DESCRIPTION,
            epilog=module.EXAMPLE,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        module.add_arguments(sub)
        sub.set_defaults(module=module, parser=sub)
    return parser


def _version() -> str:
    import norvane

    return norvane.__version__


def _drop_stdout() -> None:
    """Points standard output at /dev/null, so that the flush at exit finds
    nothing to write to the closed pipe."""
    import os

    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv=None) -> int:
    args, extra = build_parser().parse_known_args(argv)
    common.COMMAND[0] = args.parser.prog
    if extra:
        args.parser.error(f"unrecognized arguments: {' '.join(extra)}")
    check = getattr(args.module, "check", None)
    if check is not None:
        check(args.parser, args)
    try:
        status = args.module.run(args)
        sys.stdout.flush()
        return status
    except DataError as error:
        print(f"{args.parser.prog}: error: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:  # the reader stopped early, as `| head` does: end quietly
        _drop_stdout()
        return CLOSED_PIPE_STATUS
    except KeyboardInterrupt:
        print(f"{args.parser.prog}: interrupted", file=sys.stderr)
        return 130
