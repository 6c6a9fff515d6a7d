"""The checks that `make dist` applies to the release files (packaging/check_release.py)."""

import importlib.util
import io
import pathlib
import re
import tarfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
_spec = importlib.util.spec_from_file_location("check_release", REPO / "packaging" / "check_release.py")
check_release = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_release)


@pytest.mark.parametrize(
    "tag, ok",
    [
        ("manylinux_2_26_x86_64", True),
        ("manylinux_2_28_x86_64", True),
        ("manylinux_2_5_x86_64", True),  # compared as numbers: 5 < 28
        ("manylinux_2_29_x86_64", False),
        ("manylinux_2_36_x86_64", False),
        ("manylinux_3_0_x86_64", False),
        ("manylinux_2_17_aarch64", False),
        ("linux_x86_64", False),
    ],
)
def test_auditwheel_tag_must_be_manylinux_2_28_or_older(tag, ok):
    assert check_release.within(tag, "manylinux_2_28_x86_64") is ok
    arm = tag.replace("x86_64", "aarch64") if tag.endswith("x86_64") else tag.replace("aarch64", "x86_64")
    assert check_release.within(arm, "manylinux_2_28_aarch64") is (ok and arm.startswith("manylinux"))


def _sdist(tmp_path, version="1.2.3", drop=(), extra=(), pkg_version=None):
    """An sdist of the layout check_release expects, less `drop`, plus `extra`."""
    top = f"norvane-{version}/"
    files = {p: b"x" for p in check_release.SDIST_REQUIRED if p not in drop}
    files.update(dict.fromkeys(extra, b"x"))
    files["PKG-INFO"] = f"Metadata-Version: 2.1\nName: norvane\nVersion: {pkg_version or version}\n".encode()
    path = tmp_path / f"norvane-{version}.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        for name, data in files.items():
            info = tarfile.TarInfo(top + name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path


def test_complete_sdist_passes(tmp_path):
    assert check_release.check_sdist(_sdist(tmp_path)) == "1.2.3"


@pytest.mark.parametrize(
    "fault, message",
    [
        ({"drop": ["LICENSE"]}, "lacks"),
        ({"drop": ["examples/data/LICENSE-gene-tree-data.txt"]}, "lacks"),
        ({"drop": ["CMakeLists.txt"]}, "lacks"),
        ({"extra": ["build/wheel/CMakeCache.txt"]}, "build output"),
        ({"extra": [".venv/bin/python"]}, "build output"),
        ({"extra": ["bench/out/genes.tre"]}, "build output"),
        ({"extra": ["norvane.abi3.so"]}, "build output"),
        ({"extra": ["bench/__pycache__/run.cpython-311.pyc"]}, "build output"),
        ({"pkg_version": "1.2.4"}, "PKG-INFO has version"),
    ],
)
def test_faulty_sdist_is_refused(tmp_path, fault, message):
    with pytest.raises(SystemExit, match=message):
        check_release.check_sdist(_sdist(tmp_path, **fault))


def test_newest_release_of_changelog_skips_unreleased(tmp_path):
    changelog = tmp_path / "CHANGELOG.md"
    changelog.write_text(
        "# Changelog\n\n## [Unreleased]\n\n- x\n\n## [0.3.1] - 2027-01-02\n\n## [0.3.0] - 2027-01-01\n"
    )
    assert check_release.changelog_release(changelog) == "0.3.1"
    changelog.write_text("# Changelog\n\n## [Unreleased]\n")
    with pytest.raises(SystemExit, match="no release"):
        check_release.changelog_release(changelog)


@pytest.mark.parametrize(
    "unreleased, entries",
    [
        ("## [Unreleased]\n\n### Added\n\n- x\n- y\n\n", ["- x", "- y"]),
        ("## [Unreleased]\n\n", []),
        ("", []),
    ],
)
def test_unreleased_entries(tmp_path, unreleased, entries):
    changelog = tmp_path / "CHANGELOG.md"
    changelog.write_text(f"# Changelog\n\n- a note\n\n{unreleased}## [0.3.0] - 2027-01-01\n\n- z\n")
    assert check_release.unreleased_entries(changelog) == entries


def test_project_version_is_newest_changelog_release():
    pyproject = (REPO / "pyproject.toml").read_text(encoding="utf-8")
    version = re.search(r'^version = "([^"]+)"$', pyproject, re.MULTILINE).group(1)
    assert check_release.changelog_release(REPO / "CHANGELOG.md") == version
    assert check_release.unreleased_entries(REPO / "CHANGELOG.md") == []
