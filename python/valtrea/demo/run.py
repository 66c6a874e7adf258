"""The main job of the README: convert a spoken sentence and a built-in phrase with the built-in voices.

The sentence (a man's voice, shipped beside this module) is said again by
three of the trained target voices. The phrase is synthesised here: a short
voiced phrase whose intonation contour is known; it is written with its
conversion by the trained voices and by the designed voice in both forms of
the waveform generator, and the job prints how closely the tracked pitch
followed the known contour, and how fast each network ran, as a real-time
factor: processing time divided by the audio's duration (below 1 is faster
than real time).
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np

from ..audio import read_audio, write_audio
from ..constants import IN_HOP, IN_RATE, OUT_RATE
from ..conversion import Pipeline
from ..model import Model
from .cache import default_model, designed_model
from .phrase import PITCH_DELAY, demo_phrase

__all__ = ["DemoResult", "run_demo", "convert_sentence", "SENTENCE", "SENTENCE_TEXT", "SENTENCE_TARGETS"]

# A held-out sentence of the training text, said by flite's awb voice (male,
# Scottish English; see training/DATA.md for its source and licence).
SENTENCE = Path(__file__).resolve().with_name("sentence.flac")
SENTENCE_TEXT = "I just got out of the hospital after a speed reading accident."
# Who says it again, and the pitch shift in semitones: the woman's voice
# speaks an octave above the man's.
SENTENCE_TARGETS = (("ljspeech", 12.0), ("john", 0.0), ("bryce", 0.0))


def network_seconds(model: Model, signal: np.ndarray) -> dict[str, float]:
    """Seconds each of the three networks takes for the 16 kHz signal, hop by hop
    through the model-level calls (the chain runs them in one call per chunk,
    which cannot tell them apart)."""
    phone, pitch, wave = model.phone_extractor, model.pitch_estimator, model.waveform_generator
    contexts = phone.new_context(1), pitch.new_context(1), wave.new_context(1)
    embedding = model.speaker_embedding(0).reshape(1, -1)
    seconds = {"phone": 0.0, "pitch": 0.0, "waveform": 0.0}
    for i in range(0, len(signal) - IN_HOP + 1, IN_HOP):
        hop = np.ascontiguousarray(signal[i : i + IN_HOP], dtype=np.float32)
        t0 = time.perf_counter()
        p = phone(hop, contexts[0])
        t1 = time.perf_counter()
        q, f = pitch(hop, contexts[1])
        t2 = time.perf_counter()
        wave(p, q, f, embedding, contexts[2])
        t3 = time.perf_counter()
        seconds["phone"] += t1 - t0
        seconds["pitch"] += t2 - t1
        seconds["waveform"] += t3 - t2
    return seconds


@dataclass
class DemoResult:
    voice: str  # "trained", "designed-keltor" or "designed-mirran"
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


def convert_sentence(out_dir: Path, model: Model, report: Callable[[str], None] = print) -> list[Path]:
    """The shipped sentence and its conversions by those of SENTENCE_TARGETS that model has."""
    x, rate = read_audio(SENTENCE)
    paths = [write_audio(out_dir / "sentence.wav", x, rate)]
    said = []
    for name, shift in SENTENCE_TARGETS:
        if name not in (model.speaker_names or ()):
            continue
        y = model.convert(x, rate, speaker=name, pitch_shift=shift, progress=False)
        paths.append(write_audio(out_dir / f"sentence-{name}.wav", y, OUT_RATE))
        said.append(f"{name} ({shift:+g} semitones)" if shift else name)
    report(f'sentence: a man says "{SENTENCE_TEXT}" -> {paths[0]}')
    if said:
        report(f"        said again by {', '.join(said)} -> {', '.join(p.name for p in paths[1:])}")
    return paths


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
    voices = builtin_voices() if voices is None else voices
    if voices:
        convert_sentence(out_dir, voices[0][1], report)
    phrase = demo_phrase(seconds, IN_RATE)
    signal = phrase.samples
    duration = len(signal) / IN_RATE
    source = write_audio(out_dir / "phrase.wav", signal, IN_RATE)
    report(f"phrase: {duration:.2f} s, a harmonic voice with a known pitch contour, pauses and a hiss -> {source}")
    results = []
    for k, (name, model) in enumerate(voices):
        accuracy, recall = contour_score(phrase, model.pitch_track(signal, IN_RATE, progress=False))
        # The whole-recording pipeline (a late voice put back in time); the
        # networks' shares are timed apart through the model-level calls.
        pipeline = Pipeline(model, IN_RATE, OUT_RATE, len(signal), speaker=speaker, pitch_shift=pitch_shift)
        start = time.perf_counter()
        pieces = [pipeline.feed(signal[i : i + IN_RATE]) for i in range(0, len(signal), IN_RATE)]
        pieces.append(pipeline.finish())
        total = time.perf_counter() - start
        y = np.concatenate(pieces)
        path = write_audio(out_dir / f"phrase-{name}.wav", y, OUT_RATE)
        rtf = {part: t / duration for part, t in network_seconds(model, signal).items()}
        rtf["total"] = total / duration
        results.append(
            DemoResult(
                name, model.form, path, duration, len(y), float(np.max(np.abs(y))) if len(y) else 0.0, rtf, accuracy, recall
            )
        )
        if k == 0 and np.isfinite(accuracy):
            report(
                f"        pitch: {100 * accuracy:.1f}% of the phrase's voiced hops tracked within 50 cents of the known "
                f"contour; voicing found on {100 * recall:.1f}%"
            )
        report(
            f"        {name}: {path.name}  real-time factor: phone {rtf['phone']:.3f}, pitch {rtf['pitch']:.3f}, "
            f"waveform {rtf['waveform']:.3f}, total {rtf['total']:.3f} ({1 / rtf['total']:.1f}x real time)"
            if rtf["total"] > 0
            else f"        {name}: {path.name}"
        )
    return results
