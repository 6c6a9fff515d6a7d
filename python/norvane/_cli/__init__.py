"""The `norvane` command: one subcommand per module of this package.

A subcommand module has HELP (one line for the list of commands), DESCRIPTION
and EXAMPLE (its --help text), add_arguments(parser), optionally
check(parser, args) for what argparse cannot see, and run(args), which returns
the exit status or raises DataError. A new subcommand is a module and a line
of COMMANDS. Errors are one line on stderr:
exit status 2 for a wrong command line, 1 for data that cannot be used.
"""

from __future__ import annotations

import argparse
import importlib
import sys

from norvane._cli.common import DataError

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
    parser = Parser(prog="norvane", description="Quintet topology counts over files of gene trees.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    commands.required = True
    for name, module_name in COMMANDS.items():
        module = importlib.import_module(f"norvane._cli.{module_name}")
        sub = commands.add_parser(name, help=module.HELP, description=module.DESCRIPTION, epilog=module.EXAMPLE,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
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
    args = build_parser().parse_args(argv)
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
        return 1
    except KeyboardInterrupt:
        print(f"{args.parser.prog}: interrupted", file=sys.stderr)
        return 130
