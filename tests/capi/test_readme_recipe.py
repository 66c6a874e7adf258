"""The README's C library section, run as a user runs it: its commands, read
from the README (so that the two cannot drift apart), build and install the
library for a user whose home is a temporary folder, and the programs they
link start and work without any LD_LIBRARY_PATH."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from capi_support import build_dir, toolchain_env  # noqa: E402

pytestmark = pytest.mark.app

ROOT = Path(__file__).resolve().parents[2]


def _blocks() -> list[tuple[str, str]]:
    """(language, text) of every fenced block of the README's C library section, in order."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## The C library\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```(\w+)\n(.*?)^```", section, re.MULTILINE | re.DOTALL)


def _sh(k: int) -> str:
    return [text for lang, text in _blocks() if lang == "sh"][k]


@pytest.fixture(scope="module")
def clone() -> Path:
    # A stand-in for the clone the README's commands run in: links to its
    # entries, in a folder of the build under test (kept between runs, so
    # that its CMake build is incremental; the clone's own build/ stays as it is).
    work = build_dir() / "readme-c-library"
    work.mkdir(exist_ok=True)
    for entry in ROOT.iterdir():
        link = work / entry.name
        if entry.name.startswith(".") or entry.name == "build" or link.exists() or link.is_symlink():
            continue
        link.symlink_to(entry)
    return work


@pytest.fixture(scope="module")
def user(tmp_path_factory, clone) -> dict[str, str]:
    """A user's environment: a home of its own, this interpreter as python3, valtrea's build importable."""
    home = tmp_path_factory.mktemp("home")
    env = {k: v for k, v in toolchain_env().items() if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH")}
    env["HOME"] = str(home)
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    env["PYTHONPATH"] = os.pathsep.join([str(build_dir() / "pkg"), *([env["PYTHONPATH"]] if "PYTHONPATH" in env else [])])
    return env


def _run(script: str, clone: Path, env: dict[str, str]) -> str:
    result = subprocess.run(["bash", "-c", "set -euo pipefail\n" + script], cwd=clone, env=env, capture_output=True,
                            text=True, timeout=900)
    assert result.returncode == 0, f"{script}\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    return result.stdout


@pytest.fixture(scope="module")
def installed(clone, user) -> str:
    """The first recipe, run as written: build, install, compile app.c and run it; returns what it printed."""
    languages = [lang for lang, _ in _blocks()]
    assert languages[:2] == ["c", "sh"], languages
    (clone / "app.c").write_text(_blocks()[0][1])
    return _run(_sh(0), clone, user)


def test_the_first_program_builds_and_starts(installed):
    from valtrea import __version__

    assert installed.splitlines()[-1] == f"valtrea {__version__}, this processor runs it"


def test_the_install_holds_what_the_readme_names(installed, user):
    prefix = Path(user["HOME"]) / ".local"
    files = sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if not p.is_dir())
    named = re.compile(r"include/valtrea/valtrea\.h|lib/libvaltrea\.(a|so(\.[0-9.]+)?)|lib/pkgconfig/valtrea\.pc"
                       r"|lib/lv2/valtrea\.lv2/.+")
    assert [f for f in files if not named.fullmatch(f)] == []
    assert {"include/valtrea/valtrea.h", "lib/libvaltrea.a", "lib/libvaltrea.so", "lib/pkgconfig/valtrea.pc"} <= set(files)
    lv2 = [f for f in files if f.startswith("lib/lv2/")]
    has_plugin = "valtrea_lv2" in subprocess.run(["cmake", "--build", "build/lib", "--target", "help"], capture_output=True,
                                                 text=True, cwd=build_dir() / "readme-c-library", env=user).stdout
    assert bool(lv2) == has_plugin
    if lv2:
        assert {"lib/lv2/valtrea.lv2/manifest.ttl", "lib/lv2/valtrea.lv2/voice/valtrea.toml"} <= set(lv2)


def test_the_example_converts_as_the_readme_says(installed, clone, user):
    import soundfile as sf

    from valtrea.demo import speech_like_signal, write_demo_model

    for package in ("sndfile", "soxr"):
        if subprocess.run(["pkg-config", "--exists", package], env=user).returncode != 0:
            pytest.skip(f"the example needs the {package} development files")
    # The files its first command line names, in the folder it runs in.
    for name in ("out.wav", "john.wav"):
        (clone / name).unlink(missing_ok=True)
    write_demo_model(clone / "my-model", "keltor")
    sf.write(clone / "in.wav", speech_like_signal(0.5, 16_000), 16_000)
    export = next(line for line in _sh(0).splitlines() if line.startswith("export "))
    _run(export + "\n" + _sh(1), clone, user)
    out, rate = sf.read(clone / "out.wav")
    assert rate == 24_000 and len(out) == 12_000
    _run(_sh(2), clone, user)  # the trained voices on the sentence the demo writes
    john, rate = sf.read(clone / "john.wav")
    assert rate == 24_000 and len(john) == 90_000 and np.sqrt(np.mean(john**2)) > 0.01


@pytest.mark.parametrize("hidden, named", [(("boost_headers",), "boost-headers"),
                                           (("numpy", "boost_headers"), "numpy boost-headers")])
def test_configuring_without_the_build_packages_says_what_to_install(tmp_path, hidden, named):
    # A plain "cmake -S . -B build" builds the Python modules too: without
    # their build packages it must stop at once, not in the compile.
    if Path("/usr/include/boost/math/special_functions/sinc.hpp").exists():
        pytest.skip("the system's Boost headers are there, which CMake would find")
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    for module in hidden:
        (shadow / f"{module}.py").write_text("raise ImportError('not installed')\n")
    env = toolchain_env()
    env["PYTHONPATH"] = os.pathsep.join([str(shadow), *([env["PYTHONPATH"]] if "PYTHONPATH" in env else [])])
    result = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"), f"-DPython_EXECUTABLE={sys.executable}"],
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode != 0
    said = [line.strip() for line in result.stderr.splitlines() if "valtrea:" in line]
    assert said == [f"valtrea: the Python modules need {named} for {sys.executable}: pip install {named}, "
                    "or configure with -DVALTREA_PYTHON=OFF for the C library alone"], result.stderr
