"""The figures of training/evaluate.py that need no recogniser: word errors, pitch agreement, paired counts.

A wrong edit distance or a lag search that misses the output's latency
would move every published figure, so they are checked here on cases whose
answers are known by hand.
"""

from __future__ import annotations

import numpy as np
import pytest

from evaluate import paired, pitch_agreement, word_error_rate


@pytest.mark.parametrize(
    "reference, hypothesis, expected",
    [
        ("the cat sat", "the cat sat", (0, 3)),
        ("The cat, sat!", "the cat sat", (0, 3)),  # case and punctuation are not words
        ("the cat sat", "the bat sat", (1, 3)),  # substitution
        ("the cat sat", "the sat", (1, 3)),  # deletion
        ("the cat sat", "the cat sat down", (1, 3)),  # insertion
        ("the cat sat", "", (3, 3)),  # nothing heard: a rate of 1
        ("the cat", "a dog and a bird", (5, 2)),  # more errors than words: above 1
        ("it's here", "its here", (1, 2)),  # an apostrophe belongs to its word
    ],
)
def test_word_error_rate(reference, hypothesis, expected):
    assert word_error_rate(reference, hypothesis) == expected


def test_pitch_agreement_finds_the_output_latency_and_applies_the_shift():
    # A rise of 120 cents a hop: a hop off in time is more than 50 cents off in pitch.
    f0 = np.concatenate([np.zeros(5), 100.0 * 2 ** (np.arange(60) * 0.1), np.zeros(5)])
    late = np.concatenate([np.zeros(3), f0 * 2 ** (5 / 12)])[: len(f0)]  # 3 hops late, 5 semitones up
    voiced = int((f0[:-3] > 0).sum())
    assert pitch_agreement(f0, late, shift=5.0) == (voiced, voiced)
    agree, both = pitch_agreement(f0, late, shift=0.0)  # 500 cents off everywhere
    assert agree == 0 and both > 0
    # Beyond max_lag the latency is not searched, so the hops no longer line up.
    very_late = np.concatenate([np.zeros(9), f0])[: len(f0)]
    agree, both = pitch_agreement(f0, very_late, max_lag=6)
    assert agree == 0 and both > 0


def test_pitch_agreement_without_voiced_hops_is_zero_not_a_division_by_zero():
    assert pitch_agreement(np.zeros(20), np.zeros(20)) == (0, 1)


def test_paired_counts_fewer_and_more_errors_and_leaves_ties_out():
    assert paired([0, 2, 5, 3], [1, 2, 4, 3]) == "1 / 1"
    assert paired([0, 0], [3, 3]) == "2 / 0"
