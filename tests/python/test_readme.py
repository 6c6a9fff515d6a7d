"""Every snippet of README.md runs as written, from the repository's root, on
the bundled data: its Python blocks in order in one namespace, with what each
comment promises; its norvane commands as a shell runs them."""

import pathlib
import re
import shlex
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
README = REPO / "README.md"
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# Shell lines that set the machine up: shown, not run here (`make test` runs them).
SET_UP = ("pip install ", "make install", "make docs", "make test")


def _blocks(language):
    return [body for kind, body in BLOCK.findall(README.read_text(encoding="utf-8")) if kind == language]


def _printed_comments(code):
    """(expression printed, what its comment says it prints) for each `print(...)  # text` line."""
    for line in code.splitlines():
        match = re.match(r"print\((.*)\)\s+# (.*)$", line)
        if match:
            yield match.group(1), match.group(2)


def _run_python(blocks):
    """The blocks run one after another in a fresh interpreter from the
    repository's root, as a reader pastes them: its output, one block's per item."""
    marker = "=== next block ==="
    code = f"\nprint({marker!r})\n".join(blocks)
    done = subprocess.run([sys.executable, "-c", code], cwd=REPO, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.split(marker + "\n")


def test_python_snippets_run_and_print_what_they_say():
    blocks = _blocks("python")
    assert len(blocks) >= 4
    checked = 0
    outputs = _run_python(blocks)
    assert len(outputs) == len(blocks)
    for code, output in zip(blocks, outputs):
        printed = [line.strip() for line in output.splitlines()]
        for _, promise in _printed_comments(code):
            assert promise.strip() in printed, f"README promises {promise!r}, the snippet printed {printed!r}"
            checked += 1
    assert checked >= 4


def test_every_shell_line_is_a_set_up_step_or_a_command_that_runs(tmp_path):
    (tmp_path / "examples").symlink_to(REPO / "examples")
    commands = 0
    for body in _blocks("sh"):
        for line in body.splitlines():
            command = line.split("#")[0].strip()
            if not command:
                continue
            if command.startswith(SET_UP):
                continue
            assert command.startswith("norvane "), f"README runs {command!r}, which this test does not know"
            argv = shlex.split(command)
            done = subprocess.run(
                [sys.executable, "-m", "norvane", *argv[1:]], cwd=tmp_path, capture_output=True, text=True, timeout=300
            )
            assert done.returncode == 0, done.stderr
            commands += 1
    assert commands >= 1
    table = (tmp_path / "tableCF.csv").read_text().splitlines()
    assert table[0] == "t1,t2,t3,t4,CF12_34,CF13_24,CF14_23,ngenes,p_star"
    assert len(table) == 1 + 5  # the five quartets of five apes


def test_readme_stays_short():
    words = len(README.read_text(encoding="utf-8").split())
    assert words <= 1200, f"README.md has {words} words"


@pytest.mark.parametrize("language", ["python", "sh"])
def test_readme_has_snippets_of(language):
    assert _blocks(language)


def _rst_python_blocks(path):
    """The bodies of the ``.. code-block:: python`` blocks of a reST page, dedented."""
    blocks, lines = [], path.read_text(encoding="utf-8").splitlines()
    for k, line in enumerate(lines):
        if line.strip() == ".. code-block:: python":
            body = []
            for following in lines[k + 1 :]:
                if following and not following.startswith("   "):
                    break
                body.append(following[3:])
            blocks.append("\n".join(body).strip("\n") + "\n")
    return blocks


def test_getting_started_snippets_run():
    blocks = _rst_python_blocks(REPO / "docs" / "getting-started.rst")
    assert len(blocks) >= 2
    read, table = _run_python(blocks)[:2]
    assert read.strip() == "424 trees over 37 taxa"
    header, *rows = table.splitlines()
    assert header.split() == ["t1", "t2", "t3", "t4", "CF12_34", "CF13_24", "CF14_23", "ngenes", "p_star"]
    assert len(rows) == 5  # the quartets of five apes
