"""Checks the release files of `make dist` before they are installed anywhere.

    python packaging/check_release.py DIST_DIR PLATFORM...

DIST_DIR must hold one sdist and, per PLATFORM (for instance
manylinux_2_28_x86_64), one wheel of norvane. Each wheel must be abi3 and
tagged with its PLATFORM, and `auditwheel show` must find its binary consistent
with that manylinux tag or an older one of the same processor. The version of
the wheels, of their metadata, of the sdist and of the newest release in
CHANGELOG.md must be one, and the changelog's [Unreleased] section must be
empty: entries there belong to a release not yet numbered. The sdist must hold what a build needs and
the licence texts, and no build output.
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import tarfile
import zipfile

REPO = pathlib.Path(__file__).resolve().parents[1]
# Paths in the sdist, below its top folder, that a build or the licence needs.
SDIST_REQUIRED = [
    "pyproject.toml",
    "CMakeLists.txt",
    "README.md",
    "CHANGELOG.md",
    "LICENSE",
    "src/binding/exports.map",
    "src/binding/exports.darwin",
    "python/norvane/dask.py",
    "python/norvane/_cli/__init__.py",
    "stubs/norvane-stubs/__init__.pyi",
    "examples/data/LICENSE-gene-tree-data.txt",
    "examples/data/mammals-37taxa-424genes.tre",
    "packaging/smoke_test.py",
]
# Nothing built or installed locally belongs in the sdist.
SDIST_FORBIDDEN = re.compile(r"^(build|\.venv|bench/out|dist)/|(^|/)__pycache__/|\.(so|o|a|pyc|whl)$")
MANYLINUX = re.compile(r"^manylinux_(\d+)_(\d+)_(\w+)$")


def fail(message: str) -> None:
    raise SystemExit("check_release: " + message)


def one(folder: pathlib.Path, pattern: str) -> pathlib.Path:
    found = sorted(folder.glob(pattern))
    if len(found) != 1:
        fail(f"expected one {pattern} in {folder}, found {[p.name for p in found]}")
    return found[0]


def changelog_release(changelog: pathlib.Path) -> str:
    """The version of the newest release in the changelog (Unreleased skipped)."""
    for line in changelog.read_text(encoding="utf-8").splitlines():
        match = re.match(r"## \[(\d+\.\d+\.\d+)\]", line)
        if match:
            return match.group(1)
    fail(f"{changelog.name} names no release")
    return ""


def unreleased_entries(changelog: pathlib.Path) -> list:
    """The entries ("- ...") of the [Unreleased] section."""
    entries, inside = [], False
    for line in changelog.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            inside = line.startswith("## [Unreleased]")
        elif inside and line.startswith("- "):
            entries.append(line)
    return entries


def metadata_version(text: str) -> str:
    match = re.search(r"^Version: (\S+)$", text, re.MULTILINE)
    return match.group(1) if match else ""


def within(tag: str, platform: str) -> bool:
    """Whether manylinux `tag` asks for no newer glibc than manylinux `platform`."""
    found, limit = MANYLINUX.match(tag), MANYLINUX.match(platform)
    if not found or not limit or found.group(3) != limit.group(3):
        return False
    return tuple(map(int, found.groups()[:2])) <= tuple(map(int, limit.groups()[:2]))


def check_wheel(wheel: pathlib.Path, platform: str) -> str:
    name, version, _python, abi, plat = wheel.name[: -len(".whl")].split("-")
    if name != "norvane" or abi != "abi3" or plat != platform:
        fail(f"{wheel.name}: expected norvane-VERSION-cp3X-abi3-{platform}.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = archive.read(f"norvane-{version}.dist-info/METADATA").decode()
    for needed in ("norvane/__init__.abi3.so", "norvane/dask.py", "norvane-stubs/__init__.pyi"):
        if needed not in names:
            fail(f"{wheel.name} lacks {needed}")
    if not any(n.startswith(f"norvane-{version}.dist-info/") and n.endswith("LICENSE") for n in names):
        fail(f"{wheel.name} lacks the LICENSE file")
    if metadata_version(metadata) != version:
        fail(f"{wheel.name}: METADATA has version {metadata_version(metadata)!r}")

    shown = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True)
    text = " ".join(shown.stdout.split())
    match = re.search(r'is consistent with the following platform tag: "([^"]+)"', text)
    if shown.returncode != 0 or not match:
        fail(f"auditwheel show gave no platform tag:\n{shown.stdout}{shown.stderr}")
    if not within(match.group(1), platform):
        fail(f"auditwheel show: {match.group(0)}, which is not {platform} or older")
    print(f"auditwheel show: {wheel.name} {match.group(0)}")
    return version


def check_sdist(sdist: pathlib.Path) -> str:
    version = sdist.name[len("norvane-") : -len(".tar.gz")]
    top = f"norvane-{version}/"
    with tarfile.open(sdist) as archive:
        members = [m.name for m in archive.getmembers() if m.isfile()]
        pkg_info = archive.extractfile(top + "PKG-INFO").read().decode()
    if any(not m.startswith(top) for m in members):
        fail(f"{sdist.name}: a file outside {top}")
    paths = {m[len(top) :] for m in members}
    missing = [p for p in SDIST_REQUIRED if p not in paths]
    if missing:
        fail(f"{sdist.name} lacks {missing}")
    stray = sorted(p for p in paths if SDIST_FORBIDDEN.search(p))
    if stray:
        fail(f"{sdist.name} holds build output: {stray[:10]}")
    if metadata_version(pkg_info) != version:
        fail(f"{sdist.name}: PKG-INFO has version {metadata_version(pkg_info)!r}")
    return version


def main() -> int:
    dist, platforms = pathlib.Path(sys.argv[1]), sys.argv[2:]
    versions = {check_wheel(one(dist, f"norvane-*-{platform}.whl"), platform) for platform in platforms}
    sdist_version = check_sdist(one(dist, "norvane-*.tar.gz"))
    released = changelog_release(REPO / "CHANGELOG.md")
    if versions != {sdist_version} or sdist_version != released:
        fail(f"versions differ: wheels {sorted(versions)}, sdist {sdist_version}, CHANGELOG.md {released}")
    pending = unreleased_entries(REPO / "CHANGELOG.md")
    if pending:
        fail(
            f"CHANGELOG.md lists {len(pending)} unreleased changes, but {released} is released already: "
            "give them a new version"
        )
    print(f"check_release: norvane {released}: wheels, sdist and CHANGELOG.md agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
