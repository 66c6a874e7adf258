"""A built-in voiced phrase with a known intonation contour.

Three "words" of a harmonic voice (each harmonic weighted by the resonances
of a vowel, under a soft attack and release) glide along set pitch contours:
a rise and fall, a fall, and a question-like rise; pauses separate them and
a hiss (high-passed noise) stands in for a fricative. Because the contour is
known sample by sample, a pitch track of the phrase can be scored against it.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["Phrase", "demo_phrase", "PITCH_DELAY"]

# A tracked hop describes the signal about this long before the hop's end:
# the lag analysis compares the newest 304 samples with samples up to 256
# earlier, and the network adds a quarter of the previous hop.
PITCH_DELAY = 0.0135

# (kind, seconds, start Hz, middle Hz, end Hz, formants)
_SEGMENTS = (
    ("pause", 0.20, 0, 0, 0, None),
    ("voiced", 0.80, 110.0, 185.0, 125.0, (730.0, 1090.0, 2440.0)),
    ("pause", 0.12, 0, 0, 0, None),
    ("hiss", 0.15, 0, 0, 0, None),
    ("voiced", 0.70, 210.0, 160.0, 115.0, (530.0, 1840.0, 2480.0)),
    ("pause", 0.20, 0, 0, 0, None),
    ("voiced", 0.60, 140.0, 150.0, 240.0, (300.0, 870.0, 2240.0)),
    ("pause", 0.23, 0, 0, 0, None),
)
_BANDWIDTHS = np.array([90.0, 110.0, 170.0])
_FORMANT_GAINS = np.array([1.0, 0.5, 0.25])
_EDGE = 0.03  # attack and release, seconds


@dataclass
class Phrase:
    samples: np.ndarray  # float32 at rate
    rate: int
    f0: np.ndarray  # Hz per sample, 0 where there is no voice
    voiced: np.ndarray  # bool per sample: voiced at full strength (edges excluded)

    def contour_at(self, times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The known pitch (Hz) and voicing at the given times in seconds."""
        i = np.clip(np.round(np.asarray(times) * self.rate).astype(int), 0, len(self.samples) - 1)
        inside = (np.asarray(times) >= 0) & (np.asarray(times) * self.rate < len(self.samples))
        return np.where(inside, self.f0[i], 0.0), inside & self.voiced[i]


def demo_phrase(seconds: float = 3.0, rate: int = 16_000, seed: int = 0, peak: float = 0.5) -> Phrase:
    """The phrase, repeated or cut to ``seconds``; deterministic for a seed."""
    n = max(0, int(round(seconds * rate)))
    rng = np.random.default_rng(seed)
    f0 = np.zeros(n)
    env = np.zeros(n)
    formants = np.zeros((3, n))
    hiss = np.zeros(n)
    pos = 0
    k = 0
    while pos < n:
        kind, dur, a, b, c, vowel = _SEGMENTS[k % len(_SEGMENTS)]
        k += 1
        m = int(round(dur * rate))
        end = min(n, pos + m)
        t = np.arange(end - pos) / rate
        x = t / dur
        if kind == "voiced":
            # A smooth glide through the middle value (quadratic in time).
            f0[pos:end] = a * (1 - x) * (1 - 2 * x) + 4 * b * x * (1 - x) + c * x * (2 * x - 1)
            env[pos:end] = np.clip(np.minimum(t, dur - t) / _EDGE, 0.0, 1.0)
            formants[:, pos:end] = np.asarray(vowel)[:, None]
        elif kind == "hiss":
            edge = np.clip(np.minimum(t, dur - t) / _EDGE, 0.0, 1.0)
            hiss[pos:end] = edge
        pos = end
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = np.zeros(n)
    h = 1
    while h * 100.0 < 7000.0:
        freq = h * f0
        gain = np.zeros(n)
        for i in range(3):
            gain += _FORMANT_GAINS[i] / (1.0 + ((freq - formants[i]) / _BANDWIDTHS[i]) ** 2)
        gain *= (freq < 7000.0) / np.sqrt(h)
        voice += gain * np.sin(h * phase)
        h += 1
    noise = np.diff(rng.standard_normal(n + 1))
    signal = voice * env + 0.3 * noise * hiss
    top = np.max(np.abs(signal)) if n else 0.0
    if top > 0:
        signal *= peak / top
    return Phrase(samples=signal.astype(np.float32), rate=rate, f0=np.where(env > 0, f0, 0.0), voiced=env >= 1.0)
