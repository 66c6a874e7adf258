"""Bad input samples as the tests of every host boundary feed them (the C
chain, the LV2 plugin, ``convert``, the corpus job, the web app), and what
"back to normal" means for what comes out.

A bad stretch is one hop's worth of samples (10 ms) at the input's rate:
finite values as a huge tone (value * sin(0.05 i), what a broken driver
gives), NaN and infinities as they are, denormals as a tone far below
hearing. The output must be finite everywhere and, from VT_RECOVERY_HOPS
hops after the stretch on, be what the undisturbed input gives in level
(each 200 ms window within 1.5 dB where that is audible, silent where it is
silent) with no offset (each window's mean within 0.01 of it).
"""

from __future__ import annotations

import numpy as np

from valtrea.constants import RECOVERY_HOPS

FLT_MAX = float(np.finfo(np.float32).max)
BAD_SAMPLES = {
    "1e17": 1e17,
    "1e20": 1e20,
    "FLT_MAX": FLT_MAX,
    "-FLT_MAX": -FLT_MAX,
    "+inf": np.inf,
    "-inf": -np.inf,
    "NaN": np.nan,
    "denormals": 1e-40,
}
WINDOW_S = 0.2
LEVEL_DB = 1.5
AUDIBLE_DB = -45.0
SILENT_DB = -35.0
OFFSET = 0.01


def spoiled(x: np.ndarray, value: float, start: int, length: int) -> np.ndarray:
    """x (float32, mono or frames x channels) with samples start .. start + length bad in every channel."""
    y = np.array(x, dtype=np.float32, copy=True)
    if np.isfinite(value):
        tone = (np.float64(value) * np.sin(0.05 * np.arange(length))).astype(np.float32)
    else:
        tone = np.full(length, value, np.float32)
    y[start : start + length] = tone if y.ndim == 1 else tone[:, None]
    return y


def _windows(y: np.ndarray, rate: float, start_s: float) -> np.ndarray:
    w = int(round(WINDOW_S * rate))
    first = int(np.ceil(start_s * rate))
    n = (len(y) - first) // w
    return np.asarray(y[first : first + n * w], dtype=np.float64).reshape(n, w)


def check_back_to_normal(y: np.ndarray, undisturbed: np.ndarray, rate: float, bad_end_s: float) -> None:
    """Asserts that output y is finite and, from RECOVERY_HOPS hops after the bad stretch ended
    (bad_end_s, in output time), what the undisturbed output is in level and offset."""
    assert len(y) == len(undisturbed)
    assert np.all(np.isfinite(y)), "the output holds NaN or infinite samples"
    start = bad_end_s + RECOVERY_HOPS * 0.01
    got, want = _windows(y, rate, start), _windows(undisturbed, rate, start)
    assert len(want) >= 2, "too little audio after the recovery time to compare"
    level = 10 * np.log10(np.mean(got**2, axis=1) + 1e-12)
    wanted = 10 * np.log10(np.mean(want**2, axis=1) + 1e-12)
    audible = wanted > AUDIBLE_DB
    assert np.all(np.abs(level - wanted)[audible] <= LEVEL_DB), (level - wanted)[audible]
    assert np.all(level[~audible] <= SILENT_DB), level[~audible]
    offset = np.abs(got.mean(axis=1) - want.mean(axis=1))
    assert np.all(offset <= OFFSET), offset
