"""Installs the release files of `make dist` where a user would and smoke-tests them.

    python packaging/check_install.py wheel WHEEL VENV_DIR VERSION...
    python packaging/check_install.py sdist SDIST PYTHON

`wheel`: for each CPython VERSION (such as 3.8 and 3.13) a fresh virtual
environment in VENV_DIR, the wheel installed there with its dependencies, then
packaging/smoke_test.py run by that environment's interpreter. An interpreter is
looked up among pyenv's, then on PATH; a missing one is skipped with a message,
but one at least must be found.

`sdist`: the sdist unpacked into a fresh temporary folder (no git checkout, no
.venv), built there by plain `pip wheel` in a fresh environment of PYTHON with
the machine's own C++ compiler and CMake (pip fetches the build backend), the
result installed into that environment and smoke-tested with the sdist's own
data and script.
"""

from __future__ import annotations

import glob
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = pathlib.Path("examples/data/mammals-37taxa-424genes.tre")
SMOKE = pathlib.Path("packaging/smoke_test.py")
# Variables of the portable build that must not reach a plain build.
PORTABLE_ONLY = ("NORVANE_ZIG", "ZIG_GLOBAL_CACHE_DIR", "ZIG_LOCAL_CACHE_DIR", "CMAKE_TOOLCHAIN_FILE")


def run(cmd: list, **kwargs) -> None:
    subprocess.run([str(c) for c in cmd], check=True, **kwargs)


def find_python(version: str) -> str | None:
    pyenv = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv")) / "versions"
    found = sorted(
        glob.glob(str(pyenv / f"{version}.*" / "bin" / f"python{version}")),
        key=lambda p: [int(x) for x in pathlib.Path(p).parents[1].name.split(".") if x.isdigit()],
    )
    return found[-1] if found else shutil.which(f"python{version}")


def version_of(package: pathlib.Path) -> str:
    """The version in the name of a wheel or sdist of norvane."""
    name = package.name[: -len(".tar.gz")] if package.name.endswith(".tar.gz") else package.name
    return name.split("-")[1]


def smoke(python: str, venv: pathlib.Path, package: pathlib.Path, root: pathlib.Path, env: dict | None = None) -> None:
    """A fresh environment of `python` in `venv`, `package` installed into it with
    its dependencies, and the smoke test run from `venv`, where nothing else
    named norvane can be imported."""
    venv = venv.resolve()
    shutil.rmtree(venv, ignore_errors=True)
    run([python, "-m", "venv", venv])
    vpy = venv / "bin" / "python"
    run([vpy, "-m", "pip", "install", "--quiet", package], env=env)
    run([vpy, root / SMOKE, root / DATA, version_of(package)], cwd=venv, env=env)


def check_wheel(wheel: pathlib.Path, venvs: pathlib.Path, versions: list) -> int:
    tested = []
    for version in versions:
        python = find_python(version)
        if python is None:
            print(f"check_install: no CPython {version} here (pyenv or PATH); skipped")
            continue
        smoke(python, venvs / f"py{version}", wheel.resolve(), REPO)
        tested.append(version)
    if not tested:
        raise SystemExit(f"check_install: none of CPython {', '.join(versions)} found")
    return 0


def check_sdist(sdist: pathlib.Path, python: str) -> int:
    env = {k: v for k, v in os.environ.items() if k not in PORTABLE_ONLY}
    with tempfile.TemporaryDirectory(prefix="norvane-sdist-") as temp:
        work = pathlib.Path(temp)
        with tarfile.open(sdist) as archive:
            # The "data" filter where Python has it (3.12 warns without one).
            archive.extractall(work, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
        source = work / f"norvane-{version_of(sdist)}"
        builder = work / "build-venv"
        run([python, "-m", "venv", builder])
        start = time.monotonic()
        pip = [builder / "bin" / "python", "-m", "pip"]
        run([*pip, "wheel", "--quiet", "--no-deps", "--wheel-dir", work / "wheel", source], cwd=work, env=env)
        built = next((work / "wheel").glob("norvane-*.whl"))
        took = time.monotonic() - start
        print(f"check_install: {sdist.name} built into {built.name} in a clean folder in {took:.0f} s")
        smoke(python, work / "venv", built, source, env)
    return 0


def main() -> int:
    mode, package, *rest = sys.argv[1:]
    if mode == "wheel":
        return check_wheel(pathlib.Path(package), pathlib.Path(rest[0]), rest[1:])
    if mode == "sdist":
        return check_sdist(pathlib.Path(package), rest[0])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
