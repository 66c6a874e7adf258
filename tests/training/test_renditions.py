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

from valtrea_train.data import PHONES, VOICES, synthesise
from valtrea_train.renditions import align, runs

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
