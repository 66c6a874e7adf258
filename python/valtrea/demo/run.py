"""The main job of the README: convert a built-in phrase with the built-in voices.

It synthesises a short voiced phrase whose intonation contour is known,
writes it and its conversion by the trained voices (the built-in voice) and
by the designed voice in both forms of the waveform generator, prints how
closely the tracked pitch followed the known contour, and how fast each
network ran, as a real-time factor: processing time divided by the audio's
duration (below 1 is faster than real time).
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np

from ..audio import write_audio
from ..constants import IN_HOP, IN_RATE, OUT_HOP, OUT_RATE
from ..model import Model
from .cache import default_model, designed_model
from .phrase import PITCH_DELAY, demo_phrase

__all__ = ["DemoResult", "run_demo"]


@dataclass
class DemoResult:
    voice: str  # the output file's stem: "trained", "designed-keltor" or "designed-mirran"
    form: str
    output: Path
    seconds: float
    samples: int
    peak: float
    rtf: dict[str, float]  # phone, pitch, waveform, total
    pitch_accuracy: float  # share of the phrase's voiced hops tracked within 50 cents
    voicing_recall: float  # share of the phrase's voiced hops tracked as voiced


def builtin_voices() -> list[tuple[str, Model]]:
    """The voices the main job converts with: the built-in trained voices, then the designed voice's forms."""
    return [("trained", default_model())] + [(f"designed-{form}", designed_model(form)) for form in ("keltor", "mirran")]


def contour_score(phrase, track) -> tuple[float, float]:  # type: ignore[no-untyped-def]
    """(share of voiced hops tracked within 50 cents, share of voiced hops tracked as voiced)."""
    known, voiced = phrase.contour_at(track.times - PITCH_DELAY)
    if not voiced.any():
        return float("nan"), float("nan")
    both = voiced & track.voiced
    cents = 1200.0 * np.log2(track.frequencies[both] / known[both])
    return float(np.sum(np.abs(cents) < 50.0) / voiced.sum()), float(both.sum() / voiced.sum())


def run_demo(
    output_dir: os.PathLike[str] | str = "valtrea-demo",
    *,
    seconds: float = 3.0,
    voices: Optional[Sequence[tuple[str, Model]]] = None,
    speaker: int = 0,
    pitch_shift: float = 0.0,
    report: Callable[[str], None] = print,
) -> list[DemoResult]:
    out_dir = Path(os.fspath(output_dir))
    out_dir.mkdir(parents=True, exist_ok=True)
    phrase = demo_phrase(seconds, IN_RATE)
    signal = phrase.samples
    duration = len(signal) / IN_RATE
    source = write_audio(out_dir / "input.wav", signal, IN_RATE)
    report(f"input: {duration:.2f} s built-in phrase (harmonic voice with a known pitch contour, pauses, a hiss) -> {source}")
    results = []
    for k, (name, model) in enumerate(builtin_voices() if voices is None else voices):
        accuracy, recall = contour_score(phrase, model.pitch_track(signal, IN_RATE, progress=False))
        stream = model.stream(speaker=speaker, pitch_shift=pitch_shift)
        start = time.perf_counter()
        pieces = [stream.process(signal[i : i + IN_RATE]) for i in range(0, len(signal), IN_RATE)]
        # A voice that speaks late finishes over silence and is put back in
        # time, as whole-recording conversions do.
        pieces.append(stream.process(np.zeros(model.delay_hops * IN_HOP, np.float32)))
        pieces.append(stream.flush())
        total = time.perf_counter() - start
        late = model.delay_hops * OUT_HOP
        y = np.concatenate(pieces)[late : late + len(signal) * OUT_RATE // IN_RATE]
        path = write_audio(out_dir / f"{name}.wav", y, OUT_RATE)
        rtf = {part: t / duration for part, t in stream.timings.items()}
        rtf["total"] = total / duration
        results.append(
            DemoResult(
                name, model.form, path, duration, len(y), float(np.max(np.abs(y))) if len(y) else 0.0, rtf, accuracy, recall
            )
        )
        if k == 0 and np.isfinite(accuracy):
            report(
                f"pitch: {100 * accuracy:.1f}% of the phrase's voiced hops tracked within 50 cents of the known "
                f"contour; voicing found on {100 * recall:.1f}%"
            )
        report(
            f"{name}: {path}  real-time factor: phone {rtf['phone']:.3f}, pitch {rtf['pitch']:.3f}, "
            f"waveform {rtf['waveform']:.3f}, total {rtf['total']:.3f} ({1 / rtf['total']:.1f}x real time)"
            if rtf["total"] > 0
            else f"{name}: {path}"
        )
    return results
