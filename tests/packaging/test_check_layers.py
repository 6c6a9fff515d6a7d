"""The layer rule of `make lint` (packaging/check_layers.py), on small trees of sources."""

import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "packaging" / "check_layers.py"

# A tree that keeps the rule: each folder includes its own and those below.
GOOD = {
    "support/error.hpp": "#include <cstdint>\n",
    "treelib/tree.hpp": '#include "support/error.hpp"\n',
    "index/lca.hpp": '#include "treelib/tree.hpp"\n#include "support/error.hpp"\n',
    "shapes/quintet.hpp": '#include "index/lca.hpp"\n',
    "engine/batch.cpp": '#include "engine/batch.hpp"\n#include "shapes/quintet.hpp"\n',
    "engine/batch.hpp": "#pragma once\n",
    "binding/python.hpp": "#include <Python.h>\n",
    "binding/module.cpp": '#include "binding/python.hpp"\n#include "engine/batch.hpp"\n',
}


NOWHERE = "is in no layer of binding -> engine -> shapes -> index -> treelib -> support"


def write_tree(root, files):
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root / "src"


def run(src):
    done = subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def test_the_repository_keeps_the_rule():
    assert run(REPO / "src") == (0, "", "")


def test_a_tree_that_keeps_the_rule_passes(tmp_path):
    assert run(write_tree(tmp_path, GOOD)) == (0, "", "")


@pytest.mark.parametrize(
    "name, text, breach",
    [
        ("treelib/r.cpp", '#include "index/lca.hpp"\n', "treelib/r.cpp:1: treelib includes index/lca.hpp, {above}"),
        ("support/a.hpp", '//\n#include "binding/m.hpp"\n', "support/a.hpp:2: support includes binding/m.hpp, {above}"),
        ("shapes/q.hpp", '  #  include "engine/b.hpp"\n', "shapes/q.hpp:1: shapes includes engine/b.hpp, {above}"),
        ("engine/tally.cpp", "#include <Python.h>\n", "engine/tally.cpp:1: Python.h {outside}"),
        ("engine/tally.cpp", '#include "Python.h"\n', "engine/tally.cpp:1: Python.h {outside}"),
        ("index/lca.cpp", '#include "binding/python.hpp"\n', "index/lca.cpp:1: binding/python.hpp {outside}"),
        ("engine/t.cpp", '#include "t.hpp"\n', 'engine/t.cpp:1: "t.hpp" names no layer (include as "layer/file")'),
        ("extra/odd.cpp", '#include "support/error.hpp"\n', "extra/odd.cpp:1: extra/odd.cpp {nowhere}"),
        ("main.cpp", "int main() {}\n", "main.cpp:1: main.cpp {nowhere}"),
    ],
)
def test_each_breach_is_named_with_its_place(tmp_path, name, text, breach):
    files = dict(GOOD)
    files[name] = files.get(name, "") + text
    status, out, err = run(write_tree(tmp_path, files))
    words = {"above": "a layer above it", "outside": "is included outside src/binding/", "nowhere": NOWHERE}
    assert (status, out, err) == (1, "src/" + breach.format(**words) + "\n", "")


def test_every_breach_is_reported(tmp_path):
    files = dict(GOOD, **{"support/a.hpp": '#include "treelib/tree.hpp"\n#include "engine/batch.hpp"\n'})
    status, out, _ = run(write_tree(tmp_path, files))
    assert status == 1
    assert out.splitlines() == [
        "src/support/a.hpp:1: support includes treelib/tree.hpp, a layer above it",
        "src/support/a.hpp:2: support includes engine/batch.hpp, a layer above it",
    ]


def test_a_missing_folder_is_refused(tmp_path):
    assert run(tmp_path / "nowhere")[0] == 2
