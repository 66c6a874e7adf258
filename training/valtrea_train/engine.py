"""Run the built engine hop by hop on parameter files: what the mirror is checked against."""

from __future__ import annotations

import importlib
import os

import numpy as np

__all__ = ["engine_phone", "engine_pitch", "engine_waveform"]

IN_HOP = 160


def _module(form: str):
    return importlib.import_module(f"valtrea.{form}")


def engine_phone(path: os.PathLike[str] | str, audio: np.ndarray) -> np.ndarray:
    """Phone frames (T, 256) of a 16 kHz signal whose length is a multiple of 160."""
    m = _module("keltor").PhoneExtractor()
    m.read_parameters(str(path))
    ctx = m.new_context(1)
    x = np.ascontiguousarray(audio, dtype=np.float32).reshape(-1, IN_HOP)
    return np.concatenate([m(hop, ctx) for hop in x])


def engine_pitch(path: os.PathLike[str] | str, audio: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Quantized pitch (T,) and pitch features (T, 4)."""
    m = _module("keltor").PitchEstimator()
    m.read_parameters(str(path))
    ctx = m.new_context(1)
    x = np.ascontiguousarray(audio, dtype=np.float32).reshape(-1, IN_HOP)
    bins, feats = zip(*(m(hop, ctx) for hop in x))
    return np.concatenate(bins), np.concatenate(feats)


def engine_waveform(form: str, path: os.PathLike[str] | str, phone: np.ndarray, bins: np.ndarray, features: np.ndarray, speaker: np.ndarray) -> np.ndarray:
    """Audio (240·T,) at 24 kHz from per-hop phone (T, 256), bins (T,), features (T, 4) and one speaker row (256,)."""
    m = _module(form).WaveformGenerator()
    m.read_parameters(str(path))
    ctx = m.new_context(1)
    phone = np.ascontiguousarray(phone, dtype=np.float32)
    bins = np.ascontiguousarray(bins, dtype=np.int32)
    features = np.ascontiguousarray(features, dtype=np.float32)
    row = np.ascontiguousarray(speaker, dtype=np.float32).reshape(1, 256)
    out = [m(phone[h : h + 1], bins[h : h + 1], features[h : h + 1], row, ctx) for h in range(len(bins))]
    return np.concatenate(out).reshape(-1)
