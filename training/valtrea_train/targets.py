"""The target speakers' own speech at the generator's rate: Piper voices of people, rendered at 24 kHz.

A target's audio must carry what the voice should sound like up to 12 kHz,
so it is rendered from the Piper voice (22,050 Hz, content to about 11 kHz)
straight to 24 kHz; the 16 kHz copy the generator's inputs are computed
from is taken from the same rendition (Piper's sampling noise is not
seeded, so a second rendition would not line up with the first). The
sentences, rates and prosody are those of piper_voices.jobs for the same
voice, training sentences only: the held-out ones stay for evaluate.py.

    python -m valtrea_train.targets --per-voice 500 --workers 8      # about 3 minutes
"""

from __future__ import annotations

import argparse
import os
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

from valtrea.audio import resample

from .data import cache_dir
from .piper_voices import NATIVE_RATE, PIPER_VOICES, jobs, speak, voice_files

__all__ = ["OUT_RATE", "OUT_HOP", "TARGETS", "target_dir", "build", "load"]

OUT_RATE = 24_000
OUT_HOP = 240
# Speaker name (as the model directory names it) -> the Piper voice it is rendered from.
# Two women and two men; LJSpeech's recordings are in the public domain (DATA.md).
TARGETS = {"ljspeech": "piper-ljspeech-high", "cori": "piper-cori", "john": "piper-john", "bryce": "piper-bryce"}


def target_dir(speaker: str) -> Path:
    return cache_dir() / "targets" / speaker


def _make(job) -> str:
    speaker, spec, index, text, length_scale, noise_scale = job
    path = target_dir(speaker) / f"{index:05d}.npz"
    if path.exists():
        return str(path)
    audio = resample(speak(spec, text, length_scale, noise_scale), NATIVE_RATE, OUT_RATE).astype(np.float32)
    audio = audio[: len(audio) // OUT_HOP * OUT_HOP]
    peak = max(float(np.abs(audio).max(initial=0.0)), 1.0)
    pcm = np.round(np.clip(audio / peak, -1, 1) * 32767).astype(np.int16)
    partial = path.with_suffix(".part.npz")
    np.savez(partial, audio=pcm, text=text, index=index)
    os.replace(partial, path)
    return str(path)


def build(per_voice: int, workers: int = 4, seed: int = 0) -> Path:
    specs = {p.name: p for p in PIPER_VOICES}
    todo = []
    for speaker, voice in TARGETS.items():
        target_dir(speaker).mkdir(parents=True, exist_ok=True)
        voice_files(specs[voice])  # download before the workers start
        for spec, index, text, ls, ns, _ in jobs(per_voice, heldout=0, seed=seed, voices=(specs[voice],)):
            todo.append((speaker, spec, index, text, ls, ns))
    with ProcessPoolExecutor(max_workers=workers) as pool:
        for n, _ in enumerate(pool.map(_make, todo, chunksize=8)):
            if n % 200 == 0:
                print(f"{n}/{len(todo)} utterances", flush=True)
    return cache_dir() / "targets"


def load(speaker: str) -> list[tuple[int, np.ndarray]]:
    """(index, 24 kHz float32 audio) of every rendered utterance of a target speaker, in index order."""
    out = []
    for path in sorted(target_dir(speaker).glob("[0-9]*.npz")):
        if path.name.endswith(".part.npz"):
            continue
        with np.load(path) as z:
            out.append((int(z["index"]), z["audio"].astype(np.float32) / 32768.0))
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--per-voice", type=int, default=500)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    print(build(args.per_voice, args.workers, args.seed))


if __name__ == "__main__":
    main()
