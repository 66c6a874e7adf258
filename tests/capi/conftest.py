"""The build under test installed into a temporary prefix, and pkg-config
pointed at it: what a C host of the library sees."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from capi_support import build_dir, toolchain_env  # noqa: E402


def pytest_collection_modifyitems(config, items):
    missing = [tool for tool in ("cc", "pkg-config", "cmake") if shutil.which(tool) is None]
    if missing:
        skip = pytest.mark.skip(reason=f"the C library tests need {', '.join(missing)}")
        for item in items:
            if Path(str(item.fspath)).parent == Path(__file__).parent:
                item.add_marker(skip)


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(build_dir()), "--prefix", str(prefix)], check=True, capture_output=True,
                   env=toolchain_env())
    return prefix


@pytest.fixture(scope="session")
def pkg_env(prefix):
    env = toolchain_env()
    pc_dirs = [p.parent for p in prefix.rglob("valtrea.pc")]
    assert pc_dirs, "cmake --install wrote no valtrea.pc"
    env["PKG_CONFIG_PATH"] = os.pathsep.join([str(pc_dirs[0])] + [p for p in [env.get("PKG_CONFIG_PATH")] if p])
    return env
