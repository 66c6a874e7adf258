"""The chain cases that the C test checks against the Python host's Stream:
a fixed random model, a two-row speaker file, a test signal and, per case,
the form, the speaker (a row or an explicit embedding) and the pitch shift.
The Stream runs the library's chain through valtrea._chain, with its own
chunk buffering, speaker specs and semitone shifts; the C program drives the
installed library (shared and static) directly, so the two agree only if
the host's layer around the chain and the installed library both keep the
hops' bits.

  python3 chain_cases.py --record   records the Python Stream's digests of
                                    the imported build in recorded_chain.json
                                    for this processor's reciprocal
                                    fingerprint (other entries stay)

A case's digest is the 64-bit FNV-1a hash of the Stream's float32 output
bytes, which the C program computes the same way. The C program is checked
against the Stream's digests of the same run on every processor, and the
Stream against the recording where this processor's reciprocal has one.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "regression"))

from processor import record  # noqa: E402
from random_model import signal_hops, speaker_embedding, write_random_model  # noqa: E402

HOPS = 150
RECORDED = HERE / "recorded_chain.json"

# name: (form, speaker row or -1 for EMBEDDING, pitch shift in bins)
CASES = {
    "keltor_row0": ("keltor", 0, 0),
    "mirran_row1_up13": ("mirran", 1, 13),
    "keltor_embedding_down320": ("keltor", -1, -320),
    "mirran_row0_up400": ("mirran", 0, 400),
}
# Cases with an output ceiling (the random model's output passes full
# scale), checked like the others against the Python Stream's digests of the
# same run, so that the ceiling the Stream hands the chain (from the voice's
# manifest entry) is the one the C program sets; not recorded.
# name: (form, row, shift, ceiling)
CEILING_CASES = {
    "keltor_row1_ceiling_half": ("keltor", 1, 0, 0.5),
    "mirran_embedding_up13_ceiling_full": ("mirran", -1, 13, 1.0),
}


def embedding() -> np.ndarray:
    """An explicit embedding that C can write exactly: (i mod 17 - 8) / 16."""
    return ((np.arange(256) % 17 - 8) / 16).astype(np.float32)


def write_inputs(directory: Path) -> dict:
    """Model files, speakers.bin (two rows) and signal.f32 in directory."""
    files = {k: Path(v) for k, v in write_random_model(directory).items()}
    rows = np.concatenate([speaker_embedding(0), speaker_embedding(1)])
    files["speakers"] = directory / "speakers.bin"
    rows.astype("<f2").tofile(files["speakers"])
    files["signal"] = directory / "signal.f32"
    signal_hops(HOPS).astype("<f4").tofile(files["signal"])
    return files


def fnv1a64(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def python_outputs(files: dict, cases: dict = CASES) -> dict:
    from valtrea import load_model

    signal = np.fromfile(files["signal"], dtype="<f4")
    outputs = {}
    for name, (form, row, shift, *ceiling) in cases.items():
        model = load_model(form=form, phone=files["phone"], pitch=files["pitch"], waveform=files[form],
                           speakers=files["speakers"], output_ceiling=ceiling[0] if ceiling else None)
        stream = model.stream(speaker=row if row >= 0 else embedding(), pitch_shift=shift / 8)
        assert stream.pitch_shift_bins == shift
        outputs[name] = np.ascontiguousarray(stream.process(signal), dtype="<f4")
    return outputs


def python_digests(cases: dict = CASES) -> dict:
    """Case name -> digest of the Python Stream's output, computed now."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        outputs = python_outputs(write_inputs(Path(tmp)), cases)
    return {name: fnv1a64(out.tobytes()) for name, out in outputs.items()}


def main(argv) -> int:
    digests = python_digests()
    if "--record" in argv:
        record(RECORDED, "cases", digests)
    print(json.dumps(digests, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
