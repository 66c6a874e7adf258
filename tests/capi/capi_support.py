"""Helpers of the C library tests: where the build under test is, how it was
built, and pkg-config against an install of it."""

from __future__ import annotations

import os
import shlex
import subprocess
from pathlib import Path

import pytest


def build_dir() -> Path:
    import valtrea.keltor

    # <build>/pkg/valtrea/keltor*.so
    build = Path(valtrea.keltor.__file__).resolve().parents[2]
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("valtrea was not imported from a CMake build tree (scripts/dev-build)")
    return build


def toolchain_env() -> dict[str, str]:
    # Under the sanitizer stage the interpreter runs with the sanitizer runtime
    # preloaded; the compiler and build tools must not inherit it (LeakSanitizer
    # would report their own leaks at exit). The C programs get the sanitizers
    # by being compiled with them.
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}


def sanitizer_flags() -> list[str]:
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return ["-fsanitize=address,undefined"] if "VALTREA_SANITIZE:BOOL=ON" in cache else []


def pkg_config(env, *args, package="valtrea") -> list[str]:
    out = subprocess.run(["pkg-config", *args, package], env=env, check=True, capture_output=True, text=True)
    return shlex.split(out.stdout)
