"""A file system that is (nearly) full, for the tests of what a full disk
does: a tmpfs of a few hundred kB mounted in a user and mount namespace of
the command's own (``unshare -rm``), so that no privilege is needed and
nothing outside sees it. What the command left there is copied out when it
ends, for the test to look at.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path
from typing import Optional

import pytest

_SCRIPT = r"""
set -e
mount -t tmpfs -o size="$1"k tmpfs "$2"
cp -a "$4/." "$2/"
if [ "$3" -gt 0 ]; then dd if=/dev/zero of="$2/.fill" bs=1k count="$3" 2>/dev/null || true; fi
disk="$2"; after="$5"; shift 5
set +e
"$@"
code=$?
rm -f "$disk/.fill"
cp -a "$disk/." "$after/"
exit $code
"""


def run_on_a_small_disk(
    kib: int, disk: Path, argv: list[str], *, fill_kib: int = 0, before: Optional[Path] = None
) -> tuple[subprocess.CompletedProcess, Path]:
    """Runs argv with a tmpfs of kib KiB at disk, fill_kib of it taken (before's entries are put on
    it first). Returns the finished process and a folder with what the disk held at the end."""
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare (util-linux) for a small file system of the test's own")
    disk.mkdir(parents=True, exist_ok=True)
    after = disk.with_name(disk.name + ".after")
    after.mkdir(exist_ok=True)
    seed = before if before is not None else disk.with_name(disk.name + ".empty")
    seed.mkdir(exist_ok=True)
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$1"', "sh", str(disk)],
                           capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs in a namespace of the test's own: {probe.stderr.strip()}")
    done = subprocess.run(
        ["unshare", "-rm", "sh", "-c", _SCRIPT, "sh", str(kib), str(disk), str(fill_kib), str(seed), str(after), *argv],
        capture_output=True, text=True, timeout=300,
    )
    return done, after
