"""The speech-statistics distance that quick voices learn from: it must tell speakers apart whatever they say.

The speakers are espeak-ng voices (made here, a few seconds each); the
distance is compared between one voice saying other sentences and another
voice saying the same sentences, so that a measure which followed the words
rather than the voice fails.
"""

from __future__ import annotations

import shutil
import subprocess

import numpy as np
import pytest
import soundfile as sf

from valtrea.audio import resample

# A program around the engine (the own-voice trainer), and espeak-ng does not run under the
# sanitizer stage's preloaded runtimes: with the other training tests, outside that stage.
pytestmark = pytest.mark.app

TEXTS = (
    ("The rainbow is a division of white light into many beautiful colors.",
     "These take the shape of a long round arch, with its path high above."),
    ("She sells sea shells by the sea shore every summer morning.",
     "Please call Stella and ask her to bring these things with her from the store."),
)
VOICES = ("en-us+f3", "en-us+m3", "en-us+f2")


@pytest.fixture(scope="module")
def said(tmp_path_factory) -> dict:
    """(voice, set of sentences) -> 24 kHz audio of that voice saying them."""
    if shutil.which("espeak-ng") is None:
        pytest.skip("needs espeak-ng")
    d = tmp_path_factory.mktemp("said")
    out = {}
    for voice in VOICES:
        for k, texts in enumerate(TEXTS):
            path = d / f"{voice}-{k}.wav"
            subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "-w", str(path), " ".join(texts)], check=True)
            x, rate = sf.read(path, dtype="float32")
            out[voice, k] = resample(x, rate, 24_000).astype(np.float32)
    return out


def test_a_voice_saying_other_words_is_nearer_than_another_voice_saying_the_same(said):
    from valtrea_train.voice_statistics import statistics_distance

    for voice in VOICES:
        assert statistics_distance(said[voice, 0], said[voice, 0]) == pytest.approx(0.0, abs=1e-6)
        same_voice = statistics_distance(said[voice, 1], said[voice, 0])
        for other in VOICES:
            if other != voice:
                same_words = statistics_distance(said[other, 0], said[voice, 0])
                assert same_voice < 0.8 * same_words, (voice, other, same_voice, same_words)


def test_only_the_band_a_persons_recordings_carry_counts(said):
    """16 kHz recordings hold nothing above 8 kHz: a generator's sound there must not count for or against a voice."""
    from valtrea_train.voice_statistics import TOP_HZ, statistics_distance

    x = said[VOICES[0], 0]
    t = np.arange(len(x)) / 24_000
    level = 0.3 * np.abs(x).max()
    above = x + level * np.sin(2 * np.pi * (TOP_HZ + 1_200) * t).astype(np.float32)
    below = x + level * np.sin(2 * np.pi * 3_000 * t).astype(np.float32)
    assert statistics_distance(above, x) < 0.1 * statistics_distance(below, x)


def test_the_pattern_term_follows_the_words_and_not_the_voices_level_or_spread(said):
    """Standardised, the same speech louder and brighter moves as it did; other words do not."""
    import torch

    from valtrea_train.voice_statistics import statistics_loss

    x = torch.from_numpy(said[VOICES[0], 0])[None]
    n = min(x.shape[1], len(said[VOICES[0], 1]))
    x = x[:, :n]
    brighter = 2.0 * x + 0.5 * torch.diff(x, prepend=x[:, :1])  # louder, and a rising tilt
    other_words = torch.from_numpy(said[VOICES[0], 1][:n])[None]
    base = statistics_loss(brighter, x).item()
    assert base > 0.1
    moved = statistics_loss(brighter, x, pattern=1.0).item() - base
    lost = statistics_loss(other_words, x, pattern=1.0).item() - statistics_loss(other_words, x).item()
    assert moved < 0.1 * lost, (moved, lost)  # 0.001 against 1.18 seen
