"""scripts/setup-debian, the Debian half of the set-up, run against stand-ins for
id, dpkg-query and apt-get: what a user without root sees, and how apt-get is called."""

from __future__ import annotations

import shlex
import shutil
import subprocess
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "setup-debian"


def _setup(tmp_path: Path, uid: int) -> tuple[subprocess.CompletedProcess, list[str], list[str]]:
    """Runs the script with nothing installed; returns its result, the packages it lists and apt-get's calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "apt-calls"
    stubs = {
        "id": f"echo {uid}",
        "dpkg-query": "exit 1",  # nothing is installed
        "apt-get": f'echo "DEBIAN_FRONTEND=$DEBIAN_FRONTEND DEBCONF_NOWARNINGS=$DEBCONF_NOWARNINGS $*" >> {calls}',
    }
    for name, body in stubs.items():
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    for tool in ("grep", "env"):  # the only other programs it runs; no sudo
        (bin_dir / tool).symlink_to(shutil.which(tool))
    result = subprocess.run([shutil.which("bash"), str(SCRIPT)], capture_output=True, text=True, timeout=60,
                            env={"PATH": str(bin_dir)})
    listed = [line.split()[0] for line in result.stdout.splitlines() if line.startswith("  ") and "apt-get" not in line]
    return result, listed, calls.read_text().splitlines() if calls.exists() else []


def test_without_root_or_sudo_it_says_the_one_command_to_run(tmp_path):
    result, listed, calls = _setup(tmp_path, uid=1000)
    assert result.returncode == 0 and result.stderr == "" and calls == []
    assert len(listed) == 20
    lines = result.stdout.splitlines()
    assert "not root and no sudo" in lines[-2]
    assert shlex.split(lines[-1]) == ["apt-get", "install", "--no-install-recommends", *listed]


def test_as_root_each_package_installs_quietly(tmp_path):
    result, listed, calls = _setup(tmp_path, uid=0)
    assert result.returncode == 0 and result.stderr == ""
    # debconf's "delaying package configuration" line (one per package without
    # apt-utils) is a warning that DEBCONF_NOWARNINGS turns off.
    assert all(c.startswith("DEBIAN_FRONTEND=noninteractive DEBCONF_NOWARNINGS=yes ") for c in calls), calls
    assert [c.split()[2:] for c in calls] == [["update", "-qq"]] + [
        ["install", "-y", "-qq", "--no-install-recommends", pkg] for pkg in listed
    ]
