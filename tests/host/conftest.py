"""Shared fixtures of the host tests: one demo model per form for the whole session."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import valtrea
from valtrea.demo import speech_like_signal, write_demo_model

IN_HOP = 160
OUT_HOP = 240


@pytest.fixture(scope="session")
def demo_dirs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    root = tmp_path_factory.mktemp("models")
    return {form: write_demo_model(root / form, form) for form in ("keltor", "mirran")}


@pytest.fixture(scope="session")
def keltor_dir(demo_dirs: dict[str, Path]) -> Path:
    return demo_dirs["keltor"]


@pytest.fixture(scope="session")
def models(demo_dirs: dict[str, Path]) -> dict[str, valtrea.Model]:
    return {form: valtrea.load_model(d) for form, d in demo_dirs.items()}


@pytest.fixture(scope="session")
def keltor(models: dict[str, valtrea.Model]) -> valtrea.Model:
    return models["keltor"]


@pytest.fixture(scope="session")
def speech() -> np.ndarray:
    """Half a second of speech-like sound at 16 kHz (not a whole number of hops)."""
    return speech_like_signal(0.5, 16_000)[:7_937]


def reference_conversion(model: valtrea.Model, x: np.ndarray, embedding: np.ndarray, shift_bins=0) -> np.ndarray:
    """Whole-hop conversion straight through the three networks, fresh contexts.

    The last partial hop is completed with zeros; pitches are shifted by
    shift_bins and clamped to 1..383. embedding is one row for every hop or
    one row per hop; shift_bins one number or one per hop.
    """
    phone, pitch, wave = model.phone_extractor, model.pitch_estimator, model.waveform_generator
    pc, tc, wc = phone.new_context(1), pitch.new_context(1), wave.new_context(1)
    hops = -(-len(x) // IN_HOP)
    padded = np.zeros(hops * IN_HOP, dtype=np.float32)
    padded[: len(x)] = x
    emb = np.asarray(embedding, dtype=np.float32)
    emb = np.broadcast_to(emb.reshape(-1, emb.shape[-1]), (hops, emb.shape[-1]))
    shifts = np.broadcast_to(np.asarray(shift_bins), (hops,))
    out = []
    for h in range(hops):
        hop = padded[h * IN_HOP : (h + 1) * IN_HOP]
        ph = phone(hop, pc)
        q, f = pitch(hop, tc)
        q = np.clip(q.astype(np.int64) + int(shifts[h]), 1, 383).astype(np.int32)
        out.append(wave(ph, q, f, np.ascontiguousarray(emb[h : h + 1]), wc))
    return np.concatenate(out) if out else np.zeros(0, dtype=np.float32)


@pytest.fixture(scope="session")
def reference():
    return reference_conversion
