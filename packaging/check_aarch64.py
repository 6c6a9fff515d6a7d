"""Installs the aarch64 wheel for Debian's arm64 CPython and tests it under qemu-user.

    python packaging/check_aarch64.py WHEEL ROOT SITE X86_PYTHON

ROOT holds the arm64 interpreter (packaging/arm64_python.sh). The wheel and
its dependencies for aarch64 (numpy's wheel from the package index) are
installed into SITE by this machine's pip; then, from outside the source tree,
packaging/smoke_test.py runs under `qemu-aarch64`, and packaging/
bundled_counts.py gives the same lines there as with X86_PYTHON, an
interpreter with the x86-64 wheel installed.
"""

from __future__ import annotations

import pathlib
import shlex
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
DATA = REPO / "examples" / "data"
PYTHON = "python3.11"  # Debian 12's


def run(cmd: list, **kwargs) -> str:
    done = subprocess.run([str(c) for c in cmd], check=True, stdout=subprocess.PIPE, text=True, **kwargs)
    return done.stdout


def main() -> int:
    wheel, root, site = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    x86_python = pathlib.Path(sys.argv[4]).absolute()  # a venv's link, kept as it is
    version = wheel.name.split("-")[1]
    shutil.rmtree(site, ignore_errors=True)
    run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "--quiet",
            "--target",
            site,
            "--only-binary=:all:",
            "--platform",
            "manylinux_2_28_aarch64",
            "--python-version",
            PYTHON[len("python") :],
            "--implementation",
            "cp",
            wheel,
        ]
    )
    arm = ["qemu-aarch64", "-L", root, root / "usr" / "bin" / PYTHON]
    env = {"PYTHONPATH": str(site), "PATH": "/usr/bin:/bin", "NORVANE_SMOKE_LAUNCHER": shlex.join(map(str, arm))}
    with tempfile.TemporaryDirectory(prefix="norvane-aarch64-") as outside:
        print(
            run(
                [*arm, REPO / "packaging" / "smoke_test.py", DATA / "mammals-37taxa-424genes.tre", version],
                cwd=outside,
                env=env,
            ),
            end="",
        )
        on_arm = run([*arm, REPO / "packaging" / "bundled_counts.py", DATA], cwd=outside, env=env)
        on_x86 = run([x86_python, REPO / "packaging" / "bundled_counts.py", DATA], cwd=outside)
    print(on_arm, end="")
    if on_arm != on_x86:
        raise SystemExit(f"check_aarch64: the aarch64 build counts otherwise than the x86-64 one:\n{on_x86}")
    print("check_aarch64: the counts on the bundled data equal the x86-64 build's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
