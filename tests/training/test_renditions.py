"""Parallel renditions: another voice's rendition of a sentence lines up with the target's hops.

The generator learns "these phones in the target's voice and timing" from
a rendition's phone features read at the aligned positions; an alignment
off by a phone, positions not moved with the crop, or a warp that does not
carry the positions along would teach it to say the wrong phone at the
wrong time, and no loss curve would show it.
"""

from __future__ import annotations

import ctypes.util

import numpy as np
import pytest
import torch

from valtrea_train.data import PHONES, VOICES, synthesise
from valtrea_train.renditions import align, runs
from valtrea.audio import resample
from valtrea_train.train_waveform import Pool, crop_source, phone_features

pytestmark = pytest.mark.app

P = {name: i for i, name in enumerate(PHONES)}


def labels(*spans: tuple[str, int]) -> np.ndarray:
    """Hop labels from (phone, hops) spans; phone None is unlabelled."""
    return np.concatenate([np.full(n, -1 if p is None else P[p], np.int16) for p, n in spans])


def agreement(target: np.ndarray, source: np.ndarray, positions: np.ndarray) -> float:
    known = target >= 0
    return float((source[np.round(positions).astype(int)][known] == target[known]).mean())


def test_runs_skip_unlabelled_hops():
    assert runs(labels(("pau", 2), (None, 3), ("s", 1), ("s", 2), ("iy", 1))) == [(P["pau"], 0, 2), (P["s"], 5, 8), (P["iy"], 8, 9)]


@pytest.mark.parametrize(
    "target, source",
    [
        # Same phones, each stretched differently.
        (labels(("pau", 10), ("s", 8), ("iy", 20), ("pau", 10)), labels(("pau", 3), ("s", 15), ("iy", 9), ("pau", 30))),
        # A pause only the source makes (between words), and unlabelled hops in it.
        (
            labels(("pau", 5), ("k", 6), ("ae", 12), ("t", 4), ("s", 10), ("pau", 5)),
            labels(("pau", 9), ("k", 4), ("ae", 20), ("t", 7), ("pau", 15), (None, 3), ("s", 6), ("pau", 2)),
        ),
        # A dialect's vowel: its hops go to the other vowel, the phones around it still line up.
        (
            labels(("pau", 4), ("b", 3), ("aa", 14), ("th", 9), ("pau", 4)),
            labels(("pau", 8), ("b", 5), ("ao", 9), ("th", 14), ("pau", 8)),
        ),
    ],
)
def test_aligned_positions_say_the_same_phone(target, source):
    positions = align(target, source)
    assert positions.shape == target.shape and positions.dtype == np.float32
    assert (np.diff(positions) >= 0).all() and positions.min() >= 0 and positions.max() <= len(source) - 1
    said_as = np.where(target == P["aa"], P["ao"], target)  # the dialect's vowel
    assert agreement(said_as, source, positions) == 1.0


def test_nothing_to_align_gives_none():
    assert align(labels((None, 5)), labels(("pau", 5))) is None


@pytest.mark.skipif(ctypes.util.find_library("espeak-ng") is None, reason="needs libespeak-ng (Debian package espeak-ng)")
def test_two_voices_of_one_sentence_line_up(tmp_path):
    """Two espeak-ng voices of other dialects, rates and pauses: aligned hops name the same phone, a plain stretch does not."""
    by_name = {v.name: v for v in VOICES}
    text = "Every cloud has a silver lining, they say."
    _, target = synthesise(by_name["espeak-us-m1"], text, tmp_path)
    _, source = synthesise(by_name["espeak-rp-f5"], text, tmp_path)
    stretched = np.linspace(0, len(source) - 1, len(target))
    assert agreement(target, source, align(target, source)) > 0.9  # 0.96 seen
    assert agreement(target, source, stretched) < 0.6  # 0.45 seen


def test_rendition_features_follow_the_target_hops(speech):
    """A rendition slowed down and delayed: a crop's features, read at its positions, line up with the target's own hops.

    A stand-in extractor (each hop's log level) shows the timing: the best
    lag of the crop's features against the target's plain levels must be
    that of the interpolation (0 or -1 hop), whatever the crop's start and
    whether the rendition was warped as well (seeds draw both).
    """

    def level(audio: torch.Tensor) -> torch.Tensor:
        return audio.reshape(audio.shape[0], 1, -1, 160).square().mean(-1).add(1e-8).log()

    hops, delay, slow = len(speech) // 160, 37, 1.25
    slowed = resample(speech, 16_000, round(16_000 * slow)).astype(np.float32)
    rendition = np.concatenate([np.zeros(delay * 160, np.float32), slowed])
    rendition = rendition[: len(rendition) // 160 * 160]
    positions = (delay + (np.arange(hops) + 0.5) * slow - 0.5).astype(np.float32)

    pool = Pool(None, None)
    pool.items.append((speech, np.ones(hops, np.int64), np.zeros((hops, 4), np.float32), np.zeros(hops * 240, np.float32), 0, np.zeros(hops, np.int16)))
    pool.renditions.append([(np.round(rendition * 32768).astype(np.int16), positions)])
    plain = level(torch.from_numpy(speech[None]))[0, 0]
    crop, half = 120, 60
    for start in (0, 45, hops - crop):
        for seed in range(3):
            rng = np.random.default_rng(seed)
            features = phone_features(level, [crop_source(pool, 0, start, crop, crop, rng, share=1.0)], rng)[0, 0]
            assert features.shape == (crop,)

            def score(lag: int) -> float:
                a, b = features[half : crop - 8], plain[start + half + lag : start + crop - 8 + lag]
                a, b = a - a.mean(), b - b.mean()
                return torch.nn.functional.cosine_similarity(a, b, dim=0).item()

            assert max(range(-6, 7), key=score) in (-1, 0), (start, seed)
