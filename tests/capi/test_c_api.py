"""The installed C library: cmake --install of the build under test into a
temporary prefix, then the C test compiled as C99 (pedantic, warnings as
errors) against the installed header with pkg-config, linked once against the
shared and once against the static library, and run on the fixed random
model against the Python host's Stream (the same chain, reached through the
host's buffering and valtrea._chain): bit for bit on every processor, and
the Stream against the digests recorded for this processor's reciprocal."""

from __future__ import annotations

import json
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from chain_cases import CASES, CEILING_CASES, RECORDED, python_digests, write_inputs  # noqa: E402
from processor import no_recording_reason, reciprocal_fingerprint  # noqa: E402

from capi_support import pkg_config, sanitizer_flags, toolchain_env  # noqa: E402


@pytest.fixture(scope="module")
def stream_digests():
    return python_digests()


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("model")
    write_inputs(directory)
    return directory


def test_installed_layout(prefix, pkg_env):
    assert (prefix / "include" / "valtrea" / "valtrea.h").is_file()
    # One version, from the header, for the C library and the Python package.
    import valtrea

    assert pkg_config(pkg_env, "--modversion") == [valtrea.__version__]
    libdir = Path(pkg_config(pkg_env, "--variable=libdir")[0])
    assert (libdir / "libvaltrea.a").is_file() and (libdir / "libvaltrea.so").exists()
    # The shared library exports the C API and nothing else.
    nm = subprocess.run(["nm", "-D", "--defined-only", str(libdir / "libvaltrea.so")], capture_output=True, text=True)
    if nm.returncode == 0:
        symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
        assert symbols and all(s.startswith("vt_") for s in symbols), [s for s in symbols if not s.startswith("vt_")]


def test_the_header_and_the_python_host_state_one_input_range():
    import re

    from valtrea import constants

    header = (HERE.parents[1] / "include" / "valtrea" / "valtrea.h").read_text()
    limit = re.search(r"#define VT_INPUT_LIMIT ([0-9.]+)f", header)
    hops = re.search(r"#define VT_RECOVERY_HOPS ([0-9]+)", header)
    assert limit and float(limit.group(1)) == constants.INPUT_LIMIT
    assert hops and int(hops.group(1)) == constants.RECOVERY_HOPS


@pytest.mark.parametrize("linkage", ["shared", "static"])
def test_c_program(linkage, prefix, pkg_env, inputs, stream_digests, tmp_path):
    cflags = pkg_config(pkg_env, "--cflags")
    if linkage == "shared":
        libs = pkg_config(pkg_env, "--libs")
        libdir = pkg_config(pkg_env, "--variable=libdir")[0]
        libs += [f"-Wl,-rpath,{libdir}"]
    else:
        libs = ["-Wl,-Bstatic", *pkg_config(pkg_env, "--libs"), "-Wl,-Bdynamic"]
        libs += [flag for flag in pkg_config(pkg_env, "--static", "--libs") if flag not in libs]
    program = tmp_path / f"test_capi_{linkage}"
    compile_cmd = ["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", *sanitizer_flags(), *cflags,
                   str(HERE / "test_capi.c"), "-o", str(program), *libs]
    built = subprocess.run(compile_cmd, capture_output=True, text=True, env=pkg_env)
    assert built.returncode == 0, f"{shlex.join(compile_cmd)}\n{built.stderr}"

    cases = [f"{name}={form}:{row}:{shift}:{stream_digests[name]}" for name, (form, row, shift) in CASES.items()]
    ceilings = python_digests(CEILING_CASES)
    cases += [f"{name}={form}:{row}:{shift}:{ceilings[name]}:{ceiling}"
              for name, (form, row, shift, ceiling) in CEILING_CASES.items()]
    run = subprocess.run([str(program), str(inputs), *cases], capture_output=True, text=True, timeout=300, env=pkg_env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"all checks passed ({len(cases)} chain cases)" in run.stdout


def test_stream_is_bit_identical_to_this_processors_recording(stream_digests):
    fingerprint = reciprocal_fingerprint()
    if fingerprint is None:
        pytest.skip("the reciprocal fingerprint needs a C compiler (cc)")
    recorded = json.loads(RECORDED.read_text())
    if fingerprint not in recorded:
        pytest.skip(no_recording_reason("chain digests", "python3 tests/capi/chain_cases.py --record"))
    entry = recorded[fingerprint]
    assert stream_digests == entry["cases"], f"the Python Stream against the recording of {entry['processor']}"


def test_orbmean_interface_is_plain_c(tmp_path):
    # The spherical mean's C interface is included by C hosts too.
    source = tmp_path / "orbmean_user.c"
    source.write_text('#include "orbmean/orbmean_core.h"\n'
                      "int main(void) { orbmean_handle *h = orbmean_create(); orbmean_destroy(h); return 0; }\n")
    src = HERE.parents[1] / "src"
    built = subprocess.run(["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                            f"-I{src}", str(source)], capture_output=True, text=True, env=toolchain_env())
    assert built.returncode == 0, built.stderr
