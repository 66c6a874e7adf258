"""Runs the four models of valtrea.keltor / valtrea.mirran over fixed inputs
and digests every output bit for bit.

  python3 regression_run.py            prints the digests as JSON
  python3 regression_run.py --record   records them in recorded_outputs.json
                                       for this processor's reciprocal
                                       fingerprint (other entries stay)

The inputs: the fixed random model of random_model.py, its test signal for
the phone extractor and the pitch estimator, and for the waveform generators
the phone features and pitch features that the engine computed, with a
quantized pitch sweeping every bin from 0 to 383 and back (so hops with no
pulse and hops with nine are both covered) and one speaker row.

A digest is the SHA-256 of all outputs of a model in hop order, plus a CRC-32
per hop so that a mismatch names the first hop that differs. The recording
holds one entry per reciprocal fingerprint (processor.py): processors whose
approximate reciprocal gives other bits give other digests.
"""

from __future__ import annotations

import json
import sys
import tempfile
import zlib
from hashlib import sha256
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from processor import processor_name, record  # noqa: E402
from random_model import signal_hops, speaker_embedding, write_random_model  # noqa: E402

HOPS = 120
RECORDED = HERE / "recorded_outputs.json"


def pitch_sweep(hops: int) -> np.ndarray:
    """0 ... 383 ... 0, spread over the hops (both ends included)."""
    position = np.abs(np.linspace(-1.0, 1.0, hops))
    return np.round(383 * (1.0 - position)).astype(np.int32)


def compute_outputs(directory) -> dict:
    import valtrea.keltor as keltor
    import valtrea.mirran as mirran

    files = write_random_model(directory)
    signal = signal_hops(HOPS)
    phone_model, pitch_model = keltor.PhoneExtractor(), keltor.PitchEstimator()
    phone_model.read_parameters(str(files["phone"]))
    pitch_model.read_parameters(str(files["pitch"]))
    pc, qc = phone_model.new_context(1), pitch_model.new_context(1)
    phone = np.stack([phone_model(signal[h], pc) for h in range(HOPS)])
    pitch = [pitch_model(signal[h], qc) for h in range(HOPS)]
    quantized = np.stack([q for q, _ in pitch])
    features = np.stack([f for _, f in pitch])

    sweep = pitch_sweep(HOPS)
    embedding = speaker_embedding()
    outputs = {"phone": phone, "pitch_quantized": quantized, "pitch_features": features}
    for name, module in (("keltor", keltor), ("mirran", mirran)):
        model = module.WaveformGenerator()
        model.read_parameters(str(files[name]))
        c = model.new_context(1)
        outputs[name] = np.stack(
            [model(phone[h], sweep[h : h + 1], features[h], embedding, c) for h in range(HOPS)])
    return outputs


def digest(outputs: dict) -> dict:
    result = {}
    for name, value in outputs.items():
        value = np.ascontiguousarray(value)
        result[name] = {
            "dtype": str(value.dtype),
            "shape": list(value.shape),
            "sha256": sha256(value.tobytes()).hexdigest(),
            "hop_crc32": [f"{zlib.crc32(value[h].tobytes()):08x}" for h in range(value.shape[0])],
            "finite": bool(np.all(np.isfinite(value))),
            "rms": float(np.sqrt(np.mean(np.square(value, dtype=np.float64)))),
        }
    return result


def current_digests() -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        return digest(compute_outputs(tmp))


def main(argv) -> int:
    digests = current_digests()
    if "--record" in argv:
        fingerprint = record(RECORDED, "outputs", digests)
        print(f"recorded {', '.join(digests)} to {RECORDED} for reciprocal {fingerprint} ({processor_name()})")
    else:
        print(json.dumps(digests))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
