"""Internal failures as Python sees them, and their diagnostic on the process's stderr."""

import functools
import re
import subprocess
import sys
import textwrap

import pytest

import norvane
from conftest import failure_of

NAMES = ("A", "B", "C", "D", "E")


def test_missing_file_raises_internal_failure(tmp_path):
    missing = tmp_path / "absent.tre"
    message = 'Failed to load tree collection: "Could not read file"'
    try:
        norvane.TreeSet(str(missing))
    except Exception:  # noqa: BLE001 - must not be reached
        pytest.fail("InternalFailure must not derive from Exception")
    except BaseException as error:  # noqa: BLE001 - the failure under test
        assert type(error).__name__ == "InternalFailure"
        assert type(error).__module__ == "native_runtime"
        assert type(error).__bases__ == (BaseException,)
        assert error.args == (message,)
        assert str(error) == message
    else:
        pytest.fail("no exception")


def test_failure_class_is_shared_and_documented(tmp_path, tree_file):
    first = failure_of(lambda: norvane.TreeSet(str(tmp_path / "absent.tre")))
    ts = norvane.TreeSet(tree_file("(A,B);\n"))
    second = failure_of(lambda: ts.tally_single_quintet(NAMES))
    assert type(first) is type(second)
    doc = type(first).__doc__
    assert "BaseException" in doc and "SystemExit" in doc


@pytest.mark.parametrize(
    "content, message",
    [
        (b"\xff\xfe(\x00A\x00)\x00;\x00\n\x00", 'Failed to load tree collection: "Error reading file"'),
        (b"(A,B);\n(C,\xc3(D);\n", 'Failed to load tree collection: "Error reading file"'),
    ],
)
def test_unreadable_content(tree_file, content, message):
    assert failure_of(lambda: norvane.TreeSet(tree_file(content))).args == (message,)


@pytest.mark.parametrize(
    "path",
    ["/nonexistent/dir/trees.tre", "", "with\0nul"],
)
def test_paths_that_cannot_be_opened(path):
    error = failure_of(lambda: norvane.TreeSet(path))
    assert error.args == ('Failed to load tree collection: "Could not read file"',)


def test_directory_reads_fail(tmp_path):
    error = failure_of(lambda: norvane.TreeSet(tmp_path))
    assert error.args == ('Failed to load tree collection: "Error reading file"',)


def test_unknown_taxon_leaves_set_usable(tree_file):
    ts = norvane.TreeSet(tree_file("((A,B),C,(D,E));\n"))
    for names in [
        ("A", "B", "C", "D", "Z"),
        ("Z", "B", "C", "D", "E"),
        ("a", "B", "C", "D", "E"),
        ("A ", "B", "C", "D", "E"),
    ]:
        assert failure_of(functools.partial(ts.tally_single_quintet, names)).args == ("Taxon not found",)
    assert ts.tally_single_quintet(NAMES) == [1] + [0] * 14


def test_empty_file_fails_every_tally(tree_file):
    ts = norvane.TreeSet(tree_file(""))
    assert failure_of(lambda: ts.tally_single_quintet(NAMES)).args == ("Taxon not found",)


def run_python(code, **env):
    import os

    full_env = dict(os.environ)
    full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full_env, timeout=120
    )


DIAGNOSTIC_SCRIPT = """
    import io, sys, norvane
    sys.stderr = io.StringIO()
    try:
        norvane.TreeSet("/nonexistent/trees.tre")
    except BaseException as error:
        captured = sys.stderr.getvalue()
        sys.stderr = sys.__stderr__
        print(repr(error.args[0]))
        print("python-level stderr:", repr(captured))
"""


def test_diagnostic_goes_to_process_stderr_even_when_sys_stderr_redirected():
    result = run_python(DIAGNOSTIC_SCRIPT, NORVANE_BACKTRACE="0")
    assert result.returncode == 0, result.stderr
    assert "python-level stderr: ''" in result.stdout
    lines = result.stderr.splitlines()
    assert len(lines) == 2, result.stderr
    assert "thread 'main'" in lines[0]
    assert 'Failed to load tree collection: "Could not read file"' in lines[0]
    assert re.search(r" failed at \S+\.cpp:\d+:\d+: ", lines[0]), lines[0]
    assert "NORVANE_BACKTRACE=1" in lines[1]


def test_backtrace_on_request():
    result = run_python(DIAGNOSTIC_SCRIPT, NORVANE_BACKTRACE="1")
    assert result.returncode == 0, result.stderr
    assert "Could not read file" in result.stderr
    assert "NORVANE_BACKTRACE=1" not in result.stderr
    assert "backtrace" in result.stderr
    assert len(result.stderr.splitlines()) > 3


def test_unnamed_thread_diagnostic():
    code = """
        import threading, norvane
        def work():
            try:
                norvane.TreeSet("/nonexistent/trees.tre")
            except BaseException:
                pass
        t = threading.Thread(target=work)
        t.start(); t.join()
    """
    result = run_python(code, NORVANE_BACKTRACE="")
    assert result.returncode == 0
    assert "thread '<unnamed>'" in result.stderr


def test_uncaught_failure_ends_interpreter_with_traceback():
    result = run_python('import norvane\nnorvane.TreeSet("/nonexistent/trees.tre")\nprint("unreachable")')
    assert result.returncode == 1
    assert "unreachable" not in result.stdout
    assert 'native_runtime.InternalFailure: Failed to load tree collection: "Could not read file"' in result.stderr
