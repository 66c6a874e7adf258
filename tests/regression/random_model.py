"""A fixed random model for the four networks: deterministic parameter files
with the scaling of a freshly initialised network, so that every layer works
on values of order one (no saturation, no subnormal activations).

Used by the bit-exactness regression (whose recorded outputs depend on every
value written here: change nothing without re-recording) and by the
benchmarks. Only the names and shapes of the tensors come from the engine's
file tables; the values are drawn here, one generator stream per tensor.
"""

from __future__ import annotations

import zlib
from pathlib import Path

import numpy as np

from valtrea.demo.tensors import phone_tensors, pitch_tensors, waveform_tensors

FORMS = ("keltor", "mirran")
GELU_GAIN = 2.0**0.5  # layers followed by GELU
RESIDUAL_GAIN = 0.5   # the second layer of a residual block: keeps stacked blocks tame
HEAD_GAINS = {"pulse_head_weight": 0.2, "noise_head_weight": 0.1, "filter_head_weight": 0.02,
              "feature_in_weight": 0.5, "head_weight": 1.0}


def _gain(name: str) -> float:
    base = name.rsplit(".", 1)[-1]
    if base in HEAD_GAINS:
        return HEAD_GAINS[base]
    if base == "pw2_weight":
        return RESIDUAL_GAIN
    if base == "pw1_weight" or base.startswith("feature_conv") or base.endswith("fc1_weight"):
        return GELU_GAIN
    return 1.0


def _values(name: str, shape: tuple, seed: int, scope: str) -> np.ndarray:
    rng = np.random.Generator(np.random.PCG64([seed, zlib.crc32(f"{scope}/{name}".encode())]))
    base = name.rsplit(".", 1)[-1]
    if base == "pulse_window":
        n = np.arange(shape[0])
        return 0.5 - 0.5 * np.cos(2.0 * np.pi * n / shape[0])
    if base == "pitch_embedding":
        return 0.5 * rng.standard_normal(shape)
    if len(shape) == 1:
        if base.endswith("gamma"):
            return 1.0 + 0.1 * rng.standard_normal(shape)
        return 0.05 * rng.standard_normal(shape)
    fan_in = int(np.prod(shape[1:]))
    return rng.standard_normal(shape) * (_gain(name) / np.sqrt(fan_in))


def _write(path: Path, tensors, seed: int, scope: str) -> Path:
    with open(path, "wb") as f:
        for t in tensors:
            f.write(np.asarray(_values(t.name, t.shape, seed, scope), np.float64).astype("<f2").tobytes())
    return path


def write_random_model(directory, seed: int = 0) -> dict:
    """Writes phone.bin, pitch.bin, keltor.bin and mirran.bin into directory;
    returns name -> path."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    files = {
        "phone": _write(d / "phone.bin", phone_tensors(), seed, "phone"),
        "pitch": _write(d / "pitch.bin", pitch_tensors(), seed, "pitch"),
    }
    for form in FORMS:
        files[form] = _write(d / f"{form}.bin", waveform_tensors(form), seed, form)
    return files


def speaker_embedding(seed: int = 0) -> np.ndarray:
    """One speaker row (1, 256) as stored (binary16 values)."""
    rng = np.random.Generator(np.random.PCG64([seed, zlib.crc32(b"speaker")]))
    return (0.5 * rng.standard_normal((1, 256))).astype("<f2").astype(np.float32)


def signal_hops(hops: int, seed: int = 0) -> np.ndarray:
    """(hops, 160) float32: a voiced tone gliding between about 80 and 400 Hz
    under a syllable-rate envelope, with a little noise and a silent stretch."""
    n = hops * 160
    t = np.arange(n) / 16000.0
    f0 = 80.0 * 5.0 ** (0.5 - 0.5 * np.cos(2 * np.pi * t / 1.7))
    phase = 2 * np.pi * np.cumsum(f0) / 16000.0
    voiced = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = 0.5 - 0.5 * np.cos(2 * np.pi * t / 0.31)
    rng = np.random.default_rng(seed)
    x = 0.2 * voiced * envelope + 0.01 * rng.standard_normal(n)
    x[(t % 1.3) > 1.15] = 0.0
    return x.astype(np.float32).reshape(hops, 160)
