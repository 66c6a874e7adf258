"""A long stream through the three models of one form, run in a process of
its own so that its resident memory is the stream's alone.

usage: python3 soak_run.py FORM MODEL_DIR SECONDS

Streams SECONDS of speech-like input hop by hop (five-second pieces of six
voices, at loudness from near silence to full scale), then feeds a known
four-second stretch to the long-running contexts, to fresh ones and to ones
that ran only a few seconds, and prints one JSON object with what it saw:
  hops              hops streamed
  nonfinite         per model, hops whose output held NaN or infinity
  peak              per model, the largest output magnitude
  pitch_range       smallest and largest quantized pitch
  rss_kb            resident memory at the start and after each five-second piece
  stretch           per model and per comparison ("long", "short"), how the
                    outputs over the stretch differ from a fresh context's:
                    pitch: the first hop from which outputs are bit-identical
                    phone: the largest difference over the last 100 hops,
                           relative to the largest fresh output
                    waveform: the output power over the last 200 hops
                           relative to the fresh context's
"""

import ctypes
import importlib
import json
import os
import sys
from pathlib import Path

import numpy as np

from valtrea.demo import speech_like_signal

IN_HOP = 160
PIECE_SECONDS = 5
GAINS = [0.5, 0.05, 1.0, 0.2, 0.002, 0.8]


_libc = ctypes.CDLL(None)


def resident_kb() -> int:
    """Resident memory after the C allocator has handed its free pages back:
    without that, memory freed earlier (the input signal's temporaries) stays
    resident and new allocations, leaked ones too, fill it unseen."""
    if hasattr(_libc, "malloc_trim"):
        _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


class Engine:
    def __init__(self, form: str, directory: Path):
        module = importlib.import_module(f"valtrea.{form}")
        self.phone, self.pitch, self.wave = module.PhoneExtractor(), module.PitchEstimator(), module.WaveformGenerator()
        self.phone.read_parameters(directory / "phone.bin")
        self.pitch.read_parameters(directory / "pitch.bin")
        self.wave.read_parameters(directory / "waveform.bin")
        self.embedding = module.read_speaker_embeddings(directory / "speakers.bin")[:1].copy()

    def contexts(self):
        return [self.phone.new_context(1), self.pitch.new_context(1), self.wave.new_context(1)]

    def hop(self, x, contexts, conditioning=None):
        """One hop; the waveform generator takes the given (phone, pitch,
        features) instead of this stream's own when they are passed."""
        pc, tc, wc = contexts
        phone = self.phone(x, pc)
        pitch, features = self.pitch(x, tc)
        p, q, f = conditioning if conditioning is not None else (phone, pitch, features)
        return phone, pitch, features, self.wave(p, q, f, self.embedding, wc)


def stream(engine: Engine, seconds: float):
    pieces = [speech_like_signal(PIECE_SECONDS, 16_000, seed=s, peak=1.0).reshape(-1, IN_HOP) for s in range(6)]
    contexts = engine.contexts()
    hops = int(round(seconds * 100))
    nonfinite = {"phone": 0, "pitch": 0, "waveform": 0}
    peak = {"phone": 0.0, "pitch": 0.0, "waveform": 0.0}
    lowest, highest = 383, 1
    rss = [resident_kb()]
    per_piece = len(pieces[0])
    for h in range(hops):
        piece = (h // per_piece) % len(pieces)
        x = pieces[piece][h % per_piece] * np.float32(GAINS[piece])
        phone, pitch, features, wave = engine.hop(x, contexts)
        for name, out in (("phone", phone), ("pitch", features), ("waveform", wave)):
            if not np.isfinite(out).all():
                nonfinite[name] += 1
            else:
                peak[name] = max(peak[name], float(np.abs(out).max()))
        q = int(pitch[0])
        lowest, highest = min(lowest, q), max(highest, q)
        if (h + 1) % per_piece == 0:
            rss.append(resident_kb())
    return contexts, {"hops": hops, "nonfinite": nonfinite, "peak": peak, "pitch_range": [lowest, highest],
                      "rss_kb": rss}


def compare_stretch(engine: Engine, long_contexts):
    stretch = speech_like_signal(4, 16_000, seed=12345, peak=0.7).reshape(-1, IN_HOP)
    short_contexts = engine.contexts()
    for x in speech_like_signal(3, 16_000, seed=777, peak=0.4).reshape(-1, IN_HOP):
        engine.hop(x, short_contexts)
    fresh_contexts = engine.contexts()
    runs = {"fresh": [], "long": [], "short": []}
    for x in stretch:
        fresh = engine.hop(x, fresh_contexts)
        runs["fresh"].append(fresh)
        # The waveform generators all get the fresh stream's conditioning, so
        # that they differ only by their own state.
        conditioning = fresh[:3]
        runs["long"].append(engine.hop(x, long_contexts, conditioning))
        runs["short"].append(engine.hop(x, short_contexts, conditioning))
    result = {}
    fresh = runs["fresh"]
    for name in ("long", "short"):
        run = runs[name]
        differing = [t for t in range(len(stretch))
                     if run[t][1].tobytes() != fresh[t][1].tobytes() or run[t][2].tobytes() != fresh[t][2].tobytes()]
        phone_fresh = np.array([r[0][0] for r in fresh[-100:]])
        phone_run = np.array([r[0][0] for r in run[-100:]])
        wave_fresh = np.concatenate([r[3] for r in fresh[-200:]]).astype(np.float64)
        wave_run = np.concatenate([r[3] for r in run[-200:]]).astype(np.float64)
        result[name] = {
            "pitch_identical_from": (max(differing) + 1) if differing else 0,
            "phone_difference": float(np.abs(phone_run - phone_fresh).max() / np.abs(phone_fresh).max()),
            "waveform_power_ratio": float(np.mean(wave_run**2) / np.mean(wave_fresh**2)),
        }
    return result


def main():
    form, directory, seconds = sys.argv[1], Path(sys.argv[2]), float(sys.argv[3])
    engine = Engine(form, directory)
    contexts, report = stream(engine, seconds)
    report["stretch"] = compare_stretch(engine, contexts)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
