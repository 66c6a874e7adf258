"""Every model's outputs on fixed inputs stay bit-identical to the recording,
with the kernels the processor selects and with the AVX/FMA/F16C kernels
forced (VALTREA_KERNELS=avx), so that the wider kernels chosen at run time
and the default path are both held to the same bits.

A speed change that reorders any per-output operation shows up here as a
changed digest, with the first hop that differs. Re-record only for a
deliberate change of results (python3 tests/regression/regression_run.py
--record) and say so in the commit.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
RECORDED = json.loads((HERE / "recorded_outputs.json").read_text())


def run_digests(kernels):
    env = dict(os.environ)
    env.pop("VALTREA_KERNELS", None)
    if kernels is not None:
        env["VALTREA_KERNELS"] = kernels
    result = subprocess.run([sys.executable, str(HERE / "regression_run.py")], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def first_difference(name, got):
    want = RECORDED[name]
    for hop, (a, b) in enumerate(zip(got["hop_crc32"], want["hop_crc32"])):
        if a != b:
            return f"{name}: first differing hop {hop} of {len(want['hop_crc32'])} (rms {got['rms']!r}, recorded {want['rms']!r})"
    return f"{name}: digest differs (shape {got['shape']} / {want['shape']}, dtype {got['dtype']} / {want['dtype']})"


@pytest.mark.parametrize("kernels", [None, "avx"], ids=["selected", "avx-forced"])
def test_outputs_are_bit_identical_to_the_recording(kernels):
    got = run_digests(kernels)
    assert sorted(got) == sorted(RECORDED)
    differences = [first_difference(name, got[name]) for name in RECORDED if got[name]["sha256"] != RECORDED[name]["sha256"]]
    assert not differences, "\n".join(differences)


def test_recording_is_meaningful():
    # Outputs that were all zero or not finite would make the comparison vacuous.
    for name, d in RECORDED.items():
        assert d["finite"], name
        assert d["rms"] > 1e-3, name
