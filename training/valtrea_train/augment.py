"""Recording conditions for training audio: speed (pitch and formants), rooms, filters, codecs, noise and level.

Each transform keeps the clip's hops in step with its labels, except the
speed warp, which returns for every output hop the input hop it came from
(so per-hop targets follow it). All draws come from the caller's
generator, so a run's augmentation is reproducible from its seed.
"""

from __future__ import annotations

import numpy as np
from scipy.signal import butter, fftconvolve, sosfilt

from valtrea.audio import resample

__all__ = ["speed_warp", "reverb", "band_filter", "codec", "add_noise", "level", "condition"]

RATE = 16_000
HOP = 160


def speed_warp(x: np.ndarray, hops: int, factor: float) -> tuple[np.ndarray, np.ndarray]:
    """Play x factor times faster (pitch and formants up by factor), cut to hops hops.

    Returns the audio and, for each output hop, the input hop under its centre.
    x must hold at least ceil(hops·factor) hops.
    """
    need = int(np.ceil(hops * factor)) * HOP
    y = resample(x[:need], RATE * factor, RATE).astype(np.float32)
    if len(y) < hops * HOP:
        y = np.concatenate([y, np.zeros(hops * HOP - len(y), np.float32)])
    # Output hop t shows the source around its centre, (t + 1/2)·factor hops in.
    return y[: hops * HOP], np.minimum(((np.arange(hops) + 0.5) * factor).astype(np.int64), int(np.ceil(hops * factor)) - 1)


def reverb(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """A synthetic room: exponentially decaying noise (RT60 0.15-0.8 s) after the direct sound, some of it mixed in."""
    rt60 = rng.uniform(0.15, 0.8)
    n = int(rt60 * RATE)
    t = np.arange(n) / RATE
    ir = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    ir[: int(0.002 * RATE)] = 0  # the reflections arrive after the direct sound
    ir *= rng.uniform(0.1, 0.6) / np.sqrt(np.sum(ir**2))
    ir[0] = 1.0
    return fftconvolve(x, ir)[: len(x)].astype(np.float32)


def band_filter(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """One of: a low-pass (telephone to wide band), a high-pass (small speakers), a spectral tilt."""
    kind = rng.integers(3)
    if kind == 0:
        sos = butter(int(rng.integers(2, 7)), rng.uniform(3000, 7500), "low", fs=RATE, output="sos")
    elif kind == 1:
        sos = butter(int(rng.integers(1, 4)), rng.uniform(80, 400), "high", fs=RATE, output="sos")
    else:
        tilt = rng.uniform(-0.9, 0.9)
        y = x.copy()
        y[1:] = y[1:] - tilt * x[:-1]
        return y
    return sosfilt(sos, x).astype(np.float32)


def codec(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """A narrow-band channel: 8 kHz telephone band, or 8-bit mu-law, or both."""
    kind = rng.integers(3)
    y = x
    if kind in (0, 2):
        y = resample(resample(y, RATE, 8000), 8000, RATE).astype(np.float32)[: len(x)]
        if len(y) < len(x):
            y = np.concatenate([y, np.zeros(len(x) - len(y), np.float32)])
    if kind in (1, 2):
        peak = max(float(np.abs(y).max()), 1e-6)
        v = np.clip(y / peak, -1, 1)
        mu = 255.0
        q = np.round(np.sign(v) * np.log1p(mu * np.abs(v)) / np.log1p(mu) * 127) / 127
        y = (np.sign(q) * np.expm1(np.abs(q) * np.log1p(mu)) / mu * peak).astype(np.float32)
    return y


def add_noise(x: np.ndarray, rng: np.random.Generator, snr_db: tuple[float, float] = (5, 40)) -> np.ndarray:
    """White, pink or brown noise at a drawn signal-to-noise ratio."""
    n = rng.standard_normal(len(x))
    colour = rng.integers(3)
    if colour:
        spectrum = np.fft.rfft(n)
        f = np.maximum(np.fft.rfftfreq(len(n), 1 / RATE), 20.0)
        spectrum /= f ** (0.5 * colour)
        n = np.fft.irfft(spectrum, len(n))
    power = float(np.mean(x.astype(np.float64) ** 2)) or 1e-8
    n *= np.sqrt(power / max(float(np.mean(n**2)), 1e-12)) * 10 ** (-rng.uniform(*snr_db) / 20)
    return (x + n).astype(np.float32)


def level(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """Peak at -30 to -1 dB re full scale."""
    return (x * 10 ** (rng.uniform(-30, -1) / 20) / max(float(np.abs(x).max()), 1e-4)).astype(np.float32)


def condition(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """A random chain of the above (each with its own chance), then noise and level."""
    y = x
    if rng.random() < 0.3:
        y = reverb(y, rng)
    if rng.random() < 0.5:
        y = band_filter(y, rng)
    if rng.random() < 0.2:
        y = codec(y, rng)
    if rng.random() < 0.7:
        y = add_noise(y, rng)
    return level(y, rng)
