"""The ``norvane-commands`` directive: every command of ``norvane._cli.build_parser()``
with its help text, so the page follows the parsers without edits."""

from __future__ import annotations

import argparse
import os

from docutils import nodes
from sphinx.util.docutils import SphinxDirective

# The width argparse wraps the help to, whatever the terminal of the build.
WIDTH = "88"


def _subcommands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def _help(parser: argparse.ArgumentParser) -> nodes.literal_block:
    """The --help text, as plain text: no highlighter splits its options apart."""
    block = nodes.literal_block(text=parser.format_help())
    block["language"] = "text"
    return block


class Commands(SphinxDirective):
    """A section per command: its one-line summary, then its --help."""

    def run(self):
        from norvane._cli import COMMANDS, build_parser

        columns = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = WIDTH
        try:
            parser = build_parser()
            sections = [_help(parser)]
            helps = {
                a.dest: a.help
                for action in parser._actions
                if isinstance(action, argparse._SubParsersAction)
                for a in action._choices_actions
            }
            for name, sub in _subcommands(parser).items():
                if name not in COMMANDS:
                    continue
                section = nodes.section(ids=[nodes.make_id(f"norvane-{name}")])
                section += nodes.title(text=f"norvane {name}")
                section += nodes.paragraph(text=(helps.get(name) or "").capitalize() + ".")
                section += _help(sub)
                sections.append(section)
        finally:
            if columns is None:
                del os.environ["COLUMNS"]
            else:
                os.environ["COLUMNS"] = columns
        return sections


def setup(app):
    app.add_directive("norvane-commands", Commands)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
