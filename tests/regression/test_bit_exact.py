"""Every model's outputs on fixed inputs, held bit for bit.

Two checks:
- On every processor, the kernels the processor selects and the AVX/FMA/F16C
  kernels forced (VALTREA_KERNELS=avx) give the same bits, so the wider
  kernels chosen at run time can never drift from the default path.
- Where this processor's approximate reciprocal has a recording (keyed by
  its fingerprint, processor.py), the outputs are bit-identical to it. A
  speed change that reorders any per-output operation shows up as a changed
  digest, with the first hop that differs. On a processor with no recording
  that check skips and says so; the float64 reference tests of each model
  (tests/phone, tests/pitch, tests/waveform) and the bit-identity of the C
  library, batched streams and the plugin with the Python host still run.

Re-record only for a deliberate change of results, on each processor kind
whose entry it changes (python3 tests/regression/regression_run.py --record),
and say so in the commit.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from processor import no_recording_reason, reciprocal_fingerprint  # noqa: E402

RECORDED = json.loads((HERE / "recorded_outputs.json").read_text())
RECORD_COMMAND = "python3 tests/regression/regression_run.py --record"


def run_digests(kernels):
    env = dict(os.environ)
    env.pop("VALTREA_KERNELS", None)
    if kernels is not None:
        env["VALTREA_KERNELS"] = kernels
    result = subprocess.run([sys.executable, str(HERE / "regression_run.py")], env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def selected():
    return run_digests(None)


def differences(got, want, what):
    """One line per model whose digest differs, naming the first differing hop."""
    lines = []
    assert sorted(got) == sorted(want)
    for name in want:
        if got[name]["sha256"] == want[name]["sha256"]:
            continue
        hops = [h for h, (a, b) in enumerate(zip(got[name]["hop_crc32"], want[name]["hop_crc32"])) if a != b]
        where = f"first differing hop {hops[0]} of {len(want[name]['hop_crc32'])}" if hops else "digest differs"
        lines.append(f"{name}: {where} against {what} (rms {got[name]['rms']!r} / {want[name]['rms']!r})")
    return lines


def test_kernel_sets_give_the_same_bits(selected):
    forced = run_digests("avx")
    found = differences(selected, forced, "the forced AVX kernels")
    assert not found, "\n".join(found)


def test_outputs_are_bit_identical_to_this_processors_recording(selected):
    fingerprint = reciprocal_fingerprint()
    if fingerprint is None:
        pytest.skip("the reciprocal fingerprint needs a C compiler (cc)")
    if fingerprint not in RECORDED:
        pytest.skip(no_recording_reason("outputs", RECORD_COMMAND))
    entry = RECORDED[fingerprint]
    found = differences(selected, entry["outputs"], f"the recording of {entry['processor']}")
    assert not found, "\n".join(found)


def test_recordings_are_meaningful():
    # Outputs that were all zero or not finite would make the comparison vacuous.
    assert RECORDED
    for fingerprint, entry in RECORDED.items():
        assert len(fingerprint) == 16 and entry["processor"], fingerprint
        for name, d in entry["outputs"].items():
            assert d["finite"], (fingerprint, name)
            assert d["rms"] > 1e-3, (fingerprint, name)
