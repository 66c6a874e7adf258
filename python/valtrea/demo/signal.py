"""A short built-in test signal that has the structure of speech.

Voiced syllables are synthesised additively: the harmonics of a gliding
pitch contour, weighted by the resonances of a vowel whose formants move
from syllable to syllable, under a syllable-rate loudness envelope, with
short bursts of high-passed noise standing in for fricatives and pauses in
between. It is deterministic for a given seed. It exercises pitch tracking,
silence and onsets like a recording would, without shipping one.
"""

from __future__ import annotations

import numpy as np

__all__ = ["speech_like_signal"]

# First three formants (Hz) of five vowels: a, i, u, e, o.
_VOWELS = np.array(
    [
        [730.0, 1090.0, 2440.0],
        [270.0, 2290.0, 3010.0],
        [300.0, 870.0, 2240.0],
        [530.0, 1840.0, 2480.0],
        [570.0, 840.0, 2410.0],
    ]
)
_BANDWIDTHS = np.array([90.0, 110.0, 170.0])
_FORMANT_GAINS = np.array([1.0, 0.5, 0.25])
_SYLLABLE_SECONDS = 0.25
_TOP_FREQUENCY = 7000.0


def speech_like_signal(seconds: float = 4.0, rate: int = 16_000, seed: int = 0, peak: float = 0.5) -> np.ndarray:
    """Mono float32 samples at rate, peaking at ``peak``."""
    n = int(round(seconds * rate))
    if n <= 0:
        return np.zeros(0, dtype=np.float32)
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate

    # Pitch: a slow intonation melody over a gently falling line, plus a
    # little jitter, between roughly 100 and 200 Hz.
    f0 = 135.0 * np.exp2(0.35 * np.sin(2 * np.pi * 0.6 * t) + 0.1 * np.sin(2 * np.pi * 2.3 * t + 1.0))
    f0 *= 1.0 - 0.12 * t / max(seconds, 1e-9)
    f0 *= 1.0 + 0.004 * rng.standard_normal(n).cumsum() / np.sqrt(np.arange(1, n + 1))
    phase = 2 * np.pi * np.cumsum(f0) / rate

    # Syllables: a vowel target each, formants interpolated between centres.
    syllables = max(1, int(np.ceil(seconds / _SYLLABLE_SECONDS)))
    vowels = rng.integers(0, len(_VOWELS), syllables)
    centres = (np.arange(syllables) + 0.5) * _SYLLABLE_SECONDS
    formants = np.stack([np.interp(t, centres, _VOWELS[vowels, i]) for i in range(3)])

    # Loudness: each syllable rises and falls; every fourth one is a pause.
    position = (t / _SYLLABLE_SECONDS) % 1.0
    index = np.minimum((t / _SYLLABLE_SECONDS).astype(int), syllables - 1)
    envelope = np.sin(np.pi * np.clip((position - 0.15) / 0.75, 0.0, 1.0)) ** 2
    envelope[index % 4 == 3] = 0.0

    voiced = np.zeros(n)
    k = 1
    while k * 90.0 < _TOP_FREQUENCY:
        freq = k * f0
        gain = np.zeros(n)
        for i in range(3):
            gain += _FORMANT_GAINS[i] / (1.0 + ((freq - formants[i]) / _BANDWIDTHS[i]) ** 2)
        gain *= (freq < _TOP_FREQUENCY) / np.sqrt(k)  # glottal tilt; nothing above the top
        voiced += gain * np.sin(k * phase)
        k += 1

    # Fricative-like noise at the start of every other syllable.
    noise = np.diff(rng.standard_normal(n + 1))
    onset = np.clip(1.0 - position / 0.15, 0.0, 1.0) * (index % 2 == 0) * (index % 4 != 3)
    signal = voiced * envelope + 0.15 * noise * onset
    top = np.max(np.abs(signal))
    if top > 0:
        signal *= peak / top
    return signal.astype(np.float32)
