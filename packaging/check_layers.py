"""Checks the layer rule over the #include lines of the C++ sources.

The folders of src/ depend one way, binding -> engine -> shapes -> index ->
treelib -> support: a file may include its own folder and those below it,
never one above. Only src/binding/ includes Python.h, directly or through
binding/python.hpp. Every breach is printed as `file:line: reason`, and the
exit status is 1 when there is one.

Usage: python packaging/check_layers.py [SRC]   (SRC defaults to ./src)
"""

from __future__ import annotations

import pathlib
import re
import sys

# From the top down: each folder may include those after it.
LAYERS = ("binding", "engine", "shapes", "index", "treelib", "support")
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".inc")
PYTHON_HEADERS = ("Python.h", "binding/python.hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def breaches(src: pathlib.Path) -> list[str]:
    """Every breach of the rule under `src`, as `path:line: reason`."""
    rank = {name: place for place, name in enumerate(LAYERS)}
    found = []
    for path in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SUFFIXES):
        relative = path.relative_to(src)
        where = path.relative_to(src.parent).as_posix()
        folder = relative.parts[0] if len(relative.parts) > 1 else None
        if folder not in rank:
            found.append(f"{where}:1: {relative.as_posix()} is in no layer of {' -> '.join(LAYERS)}")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            bracket, header = match.groups()
            if header in PYTHON_HEADERS and folder != "binding":
                found.append(f"{where}:{number}: {header} is included outside src/binding/")
                continue
            if bracket == "<":
                continue
            target = header.split("/", 1)[0] if "/" in header else None
            if target not in rank:
                found.append(f'{where}:{number}: "{header}" names no layer (include as "layer/file")')
            elif rank[target] < rank[folder]:
                found.append(f"{where}:{number}: {folder} includes {header}, a layer above it")
    return found


def main(argv: list[str]) -> int:
    src = pathlib.Path(argv[1] if len(argv) > 1 else "src")
    if not src.is_dir():
        print(f"check_layers: {src} is not a folder", file=sys.stderr)
        return 2
    found = breaches(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
