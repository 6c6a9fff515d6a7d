"""The built wheel and the installed module: abi3, one exported symbol, type information."""

import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

import norvane

REPO = pathlib.Path(__file__).resolve().parents[2]
# Beside the suite, where each new method adds its typed uses.
TYPING = REPO / "tests" / "python" / "typing"


def _wheels():
    return sorted((REPO / "build" / "dist").glob("norvane-*.whl"))


@pytest.fixture(scope="module")
def wheel():
    wheels = _wheels()
    if not wheels:
        pytest.skip("no wheel in build/dist: run `make install` first")
    return wheels[-1]


def test_wheel_is_abi3_for_lowest_limited_api(wheel):
    tag = wheel.name.split("-", 2)[2]
    assert tag.startswith("cp38-abi3-")
    archive = zipfile.ZipFile(wheel)
    names = archive.namelist()
    assert "norvane/__init__.abi3.so" in names
    for typed in (
        "norvane-stubs/__init__.pyi",
        "norvane-stubs/dask.pyi",
        "norvane-stubs/stats/__init__.pyi",
        "norvane-stubs/stats/table_cf.pyi",
        "norvane/py.typed",
    ):
        assert typed in names, typed
    (metadata_name,) = [name for name in names if name.endswith(".dist-info/METADATA")]
    metadata = archive.read(metadata_name).decode().splitlines()
    assert "Requires-Python: >=3.8" in metadata


def test_abi3audit_finds_no_violation(wheel):
    result = subprocess.run(
        [sys.executable, "-m", "abi3audit", "--verbose", "--summary", "--strict", str(wheel)],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 ABI version mismatches and 0 ABI violations" in " ".join((result.stdout + result.stderr).split())


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) not installed")
def test_only_init_function_exported():
    result = subprocess.run(
        ["nm", "-D", "--defined-only", norvane.__file__], capture_output=True, text=True, check=True
    )
    symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_norvane"]


def _mypy(path):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "/dev/null", str(path)],
        capture_output=True,
        text=True,
        cwd=path.parent,
    )


def test_mypy_accepts_typed_usage():
    result = _mypy(TYPING / "typed_usage.py")
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_misuse():
    path = TYPING / "typed_misuse.py"
    marked = [number for number, line in enumerate(path.read_text().splitlines(), 1) if line.endswith("# rejected")]
    assert len(marked) == 38
    result = _mypy(path)
    assert result.returncode == 1
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [int(line.split(":")[1]) for line in errors] == marked, result.stdout


def test_stubs_match_the_runtime():
    """mypy's stubtest: every public name of norvane, norvane.stats and
    norvane.dask is in the stubs with the runtime's signature (from_text's
    data positional only, the keyword-only options), and nothing more."""
    pytest.importorskip("distributed")  # norvane.dask imports it
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "norvane", "--allowlist", str(TYPING / "stubtest_allowlist.txt")],
        capture_output=True,
        text=True,
        cwd=TYPING,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_version_is_the_installed_release():
    import importlib.metadata

    assert norvane.__version__ == importlib.metadata.version("norvane")


def test_import_loads_neither_dask_nor_the_command_line():
    loaded = subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys, norvane; print(sorted(m for m in sys.modules"
            " if m.split('.')[0] in ('dask', 'distributed', 'tqdm', 'norvane')))",
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    assert loaded.stdout.strip() == "['norvane']"
