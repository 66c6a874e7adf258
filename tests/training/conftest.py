"""Shared material of the training tests: the training package on the path, torch or a skip, a speech-like signal."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest

TRAINING = Path(__file__).resolve().parents[2] / "training"
if str(TRAINING) not in sys.path:
    sys.path.insert(0, str(TRAINING))

torch = pytest.importorskip("torch", reason="needs PyTorch (pip install '.[train]')")
torch.set_num_threads(min(2, torch.get_num_threads()))


@pytest.fixture(scope="session")
def speech() -> np.ndarray:
    """About 3 s of a voiced phrase with pauses and a hiss over a faint noise floor, 16 kHz, whole hops.

    The floor keeps every hop away from exact digital silence, where the
    engine's layer norms magnify the last-bit remainders of its approximate
    gates (tanh_fast(0) is not exactly 0) into values the mirror has no
    reason to share.
    """
    from valtrea.demo import demo_phrase

    x = demo_phrase(3.0).samples.astype(np.float32)
    x = x[: len(x) // 160 * 160]
    return x + (np.random.default_rng(5).standard_normal(x.size) * 3e-3).astype(np.float32)
