"""Extreme input signals through the three models: nothing crashes, every
output keeps its shape, the quantized pitch stays a pitch class, and every
signal but NaN gives finite outputs (the models hold samples beyond their
input range, infinities too, at its limit)."""

import numpy as np
import pytest

HOPS = 120
t = np.arange(HOPS * 160)


def square(frequency):
    return np.where(np.sin(2 * np.pi * frequency * (t + 0.5) / 16_000) >= 0, 1.0, -1.0)


def speech_like_at(scale):
    from valtrea.demo import speech_like_signal

    return speech_like_signal(HOPS / 100, 16_000, seed=3, peak=1.0) * scale


# name: (signal, whether its outputs must be finite)
SIGNALS = {
    "silence": (lambda: np.zeros(t.size), True),
    "DC +1": (lambda: np.ones(t.size), True),
    "DC -1": (lambda: -np.ones(t.size), True),
    "square 55 Hz full scale": (lambda: square(55), True),
    "square 1 kHz full scale": (lambda: square(1000), True),
    "alternating +1 -1 (8 kHz)": (lambda: np.where(t % 2 == 0, 1.0, -1.0), True),
    "one full-scale click per hop": (lambda: np.where(t % 160 == 0, 1.0, 0.0), True),
    "white noise at full scale": (lambda: np.random.default_rng(0).uniform(-1, 1, t.size), True),
    "smallest denormal": (lambda: np.full(t.size, np.float32(1e-45)), True),
    "denormal noise": (lambda: np.random.default_rng(1).uniform(-1e-39, 1e-39, t.size), True),
    "speech at 16-bit integer scale": (lambda: speech_like_at(32768.0), True),
    "largest finite samples": (lambda: np.where(t % 3 == 0, 3.4e38, -3.4e38), True),
    "the limit of the input range": (lambda: np.where(t % 7 < 3, 65536.0, -65536.0), True),
    "all NaN": (lambda: np.full(t.size, np.nan), False),
    "all +inf": (lambda: np.full(t.size, np.inf), True),
    "all -inf": (lambda: np.full(t.size, -np.inf), True),
}


@pytest.mark.parametrize("name", list(SIGNALS))
def test_extreme_signal(engine, name):
    make, must_be_finite = SIGNALS[name]
    x = make().astype(np.float32).reshape(HOPS, 160)
    contexts = engine.contexts()
    nonfinite_hops = 0
    for hop in x:
        phone, pitch, features, wave = engine.hop(hop, contexts)
        assert phone.shape == (1, 256) and features.shape == (1, 4) and wave.shape == (240,)
        assert 1 <= int(pitch[0]) <= 383
        nonfinite_hops += not (np.isfinite(phone).all() and np.isfinite(features).all() and np.isfinite(wave).all())
    if must_be_finite:
        assert nonfinite_hops == 0, f"{nonfinite_hops} of {HOPS} hops gave non-finite outputs"
