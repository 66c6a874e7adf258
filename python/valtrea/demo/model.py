"""The built-in demo models: designed weights (the default) or deterministic random ones.

The designed model (see ``pitch_design`` and ``voice_design``) is a robot
voice that follows the speaker's intonation, loudness and voicing: its
weights are worked out in closed form, not trained. The random model below
only exercises every part of the pipeline.

Random weights:

The weights are random but scaled like a freshly initialised network (normal
with variance gain^2 / fan_in, unit layer-norm scales, zero biases), with a
few hand-set tensors that keep the output audible and bounded: a prior on the
pitch classes around speaking pitches, a falling spectral tilt and a Hann
window for the keltor pulses, a decaying envelope for the mirran pulses, and
small noise gains and output-filter corrections. The result sounds like a
buzzy, noisy voice-like signal: it is no meaningful voice.
"""

from __future__ import annotations

import os
import zlib
from pathlib import Path
from typing import BinaryIO, Optional

import numpy as np

from ..constants import BINS_PER_OCTAVE, FORMS, PITCH_BINS, PITCH_FILE_SIZE, WAVEFORM_FILE_SIZES
from ..manifest import write_manifest
from .pitch_design import pitch_parameters
from .tensors import Tensor, phone_tensors, pitch_tensors, waveform_tensors
from .voice_design import designed_speaker_rows, keltor_parameters, mirran_parameters

__all__ = ["write_demo_model", "demo_speaker_embeddings", "designed_speaker_embeddings", "DEMO_FILES", "DEMO_NOTICE", "RANDOM_NOTICE", "WEIGHTS"]

DEMO_FILES = {"phone": "phone.bin", "pitch": "pitch.bin", "waveform": "waveform.bin", "speakers": "speakers.bin"}
DEMO_NOTICE = (
    "designed demo voice: a robot voice that follows the speaker's pitch, loudness and voicing "
    "(weights worked out by hand, not a trained voice)"
)
RANDOM_NOTICE = "random weights: this model runs the whole pipeline but produces no meaningful voice"
WEIGHTS = ("designed", "random")

# Bin 120 is about 131 Hz, between typical male and female speaking pitches.
_PRIOR_CENTRE = 120.0
_PRIOR_WIDTH = 40.0


def _rng(seed: int, name: str) -> np.random.Generator:
    # One stream per tensor: each tensor's values depend only on the seed and
    # its own name, not on what was generated before it.
    return np.random.Generator(np.random.PCG64([seed, zlib.crc32(name.encode())]))


def _values(t: Tensor, seed: int, scope: str) -> np.ndarray:
    rng = _rng(seed, f"{scope}/{t.name}")
    if t.kind == "weight":
        v = rng.standard_normal(t.count) * (t.gain / np.sqrt(t.fan))
        if t.rows_decay is not None:
            rows = v.reshape(t.shape[0], -1)
            rows *= np.exp(-np.arange(t.shape[0]) / t.rows_decay)[:, None]
        return v
    if t.kind == "zeros":
        return np.zeros(t.count)
    if t.kind == "ones":
        return np.ones(t.count)
    if t.kind == "hann":
        n = np.arange(t.count)
        return 0.5 - 0.5 * np.cos(2.0 * np.pi * n / t.count)
    if t.kind == "pitch_prior":
        # Log-prior over the classes: a broad bump around speaking pitches;
        # class 0 (no pitch) somewhat less likely than a typical voiced class.
        d = np.arange(PITCH_BINS, dtype=np.float64)
        prior = -0.5 * ((d - _PRIOR_CENTRE) / _PRIOR_WIDTH) ** 2
        prior[0] = -2.0
        return prior
    if t.kind == "pulse_spectrum_prior":
        # Elements 0..256: log-magnitudes of bins 0..256, a falling tilt with
        # almost no DC; elements 257..511: phases of bins 1..255, all zero.
        k = np.arange(257, dtype=np.float64)
        logmag = np.log(0.6) - 4.0 * k / 256.0
        logmag[0] = -8.0
        return np.concatenate([logmag, np.zeros(255)])
    if t.kind == "pitch_embedding":
        # Smooth in pitch: neighbouring bins get similar rows, so the
        # conditioning changes gradually as the pitch glides.
        width = t.shape[1]
        cycles = rng.uniform(0.05, 1.0, width)  # cycles per octave
        phase = rng.uniform(0.0, 2.0 * np.pi, width)
        d = np.arange(t.shape[0], dtype=np.float64)[:, None]
        return 0.5 * np.cos(2.0 * np.pi * cycles * d / BINS_PER_OCTAVE + phase)
    raise ValueError(f"unknown initialisation {t.kind!r} for {t.name}")


def _write_tensors(f: BinaryIO, tensors: list[Tensor], seed: int, scope: str) -> None:
    for t in tensors:
        v = np.asarray(_values(t, seed, scope), dtype=np.float64).reshape(-1)
        assert v.size == t.count, t.name
        f.write(v.astype("<f2").tobytes())


def demo_speaker_embeddings(count: int, seed: int = 0) -> np.ndarray:
    """count distinct random speaker rows (float32, (count, 256)), as stored."""
    rng = _rng(seed, "speakers")
    rows = rng.standard_normal((count, 256)) * 0.5
    return rows.astype("<f2").astype(np.float32)


def designed_speaker_embeddings(count: int) -> np.ndarray:
    """Speaker rows for the designed voice (float32, (count, 256)): they differ only in timbre.

    Speaker 0 is neutral, 1 darker, 2 brighter, 3 brighter still; further
    speakers spread over the same range. Blends move between them.
    """
    return designed_speaker_rows(count).astype("<f2").astype(np.float32)


def _write_arrays(path: Path, arrays: list[np.ndarray], size: int) -> None:
    with open(path, "wb") as f:
        for a in arrays:
            f.write(np.asarray(a, dtype=np.float64).astype("<f2").tobytes())
    if path.stat().st_size != size:  # the tables and the engine must agree
        raise AssertionError(f"{path.name} has {path.stat().st_size} bytes, not {size}")


def _write_designed(d: Path, form: str, seed: int) -> None:
    # The designed voice does not read the phone features (its phone input
    # weights are zero); the phone extractor keeps the random weights so that
    # it still computes a varied, well-scaled stream like a trained one.
    with open(d / DEMO_FILES["phone"], "wb") as f:
        _write_tensors(f, phone_tensors(), seed, "phone")
    _write_arrays(d / DEMO_FILES["pitch"], pitch_parameters(), PITCH_FILE_SIZE)
    voice = keltor_parameters() if form == "keltor" else mirran_parameters()
    _write_arrays(d / DEMO_FILES["waveform"], voice, WAVEFORM_FILE_SIZES[form])


def write_demo_model(
    directory: os.PathLike[str] | str,
    form: str = "keltor",
    *,
    speakers: int = 4,
    seed: int = 0,
    name: Optional[str] = None,
    weights: str = "designed",
) -> Path:
    """Write a demo model (four files and ``valtrea.toml``) into directory.

    weights: "designed" (the default: the designed demo voice; the seed only
    sets the random phone extractor, whose output the voice ignores) or
    "random" (deterministic random weights, no meaningful voice).
    The same arguments always give byte-identical files. Returns the directory.
    """
    if weights not in WEIGHTS:
        raise ValueError(f"weights must be one of {', '.join(WEIGHTS)}, not {weights!r}")
    if form not in FORMS:
        raise ValueError(f"form must be one of {', '.join(FORMS)}, not {form!r}")
    if isinstance(speakers, bool) or not isinstance(speakers, int) or not 1 <= speakers <= 1000:
        raise ValueError(f"speakers must be a whole number from 1 to 1000, not {speakers!r}")
    if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        raise ValueError(f"seed must be a whole number >= 0, not {seed!r}")
    d = Path(os.fspath(directory))
    d.mkdir(parents=True, exist_ok=True)
    if weights == "designed":
        _write_designed(d, form, seed)
        rows = designed_speaker_embeddings(speakers)
        (d / DEMO_FILES["speakers"]).write_bytes(rows.astype("<f2").tobytes())
        write_manifest(
            d,
            {
                "form": form,
                "name": name if name is not None else f"demo {form} model (designed robot voice, not trained)",
                **DEMO_FILES,
                "speaker_names": [f"demo{i}" for i in range(speakers)],
            },
        )
        return d
    # Phone and pitch files are the same for both forms.
    for key, tensors, scope in (
        ("phone", phone_tensors(), "phone"),
        ("pitch", pitch_tensors(), "pitch"),
        ("waveform", waveform_tensors(form), "waveform"),
    ):
        with open(d / DEMO_FILES[key], "wb") as f:
            _write_tensors(f, tensors, seed, scope)
    (d / DEMO_FILES["speakers"]).write_bytes(demo_speaker_embeddings(speakers, seed).astype("<f2").tobytes())
    write_manifest(
        d,
        {
            "form": form,
            "name": name if name is not None else f"demo {form} model (random weights, no meaningful voice)",
            **DEMO_FILES,
            "speaker_names": [f"demo{i}" for i in range(speakers)],
        },
    )
    return d
