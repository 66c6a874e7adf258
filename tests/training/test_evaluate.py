"""The figures of training/evaluate.py: text normalisation, word and character errors, pitch agreement,
bandwidth and noise floor, paired counts, and the recogniser itself where its model is already on disk.

A wrong edit distance, a normalisation that lets "3" differ from "three",
or a lag search that misses the output's latency would move every published
figure, so they are checked here on cases whose answers are known by hand.
"""

from __future__ import annotations

import numpy as np
import pytest

from evaluate import char_error_rate, energy_above, level_dbfs, normalise, number_words, paired, pitch_agreement, word_error_rate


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


@pytest.mark.parametrize(
    "text, language, expected",
    [
        ("The cat, sat!", "english", "the cat sat"),
        ("It's 3 o'clock.", "english", "it's three o'clock"),
        ("In 1984 we had 2,500 cats", "english", "in one thousand nine hundred eighty four we had two thousand five hundred cats"),
        ("50% of 7.5", "english", "fifty percent of seven point five"),
        ("rock-and-roll & blues", "english", "rock and roll and blues"),
        ("'quoted' words", "english", "quoted words"),  # quotes are not apostrophes
        ("Don’t", "english", "don't"),  # a typographic apostrophe is the same letter
        ("Composez le 0, s'il vous plaît.", "french", "composez le 0 s'il vous plaît"),  # other languages keep digits
        ("Ещё РАЗ.", "russian", "еще раз"),
    ],
)
def test_normalise(text, language, expected):
    assert normalise(text, language) == expected


@pytest.mark.parametrize("n, words", [(0, "zero"), (13, "thirteen"), (40, "forty"), (99, "ninety nine"), (100, "one hundred"),
                                      (1001, "one thousand one"), (2_000_017, "two million seventeen")])
def test_number_words(n, words):
    assert number_words(n) == words


def test_numbers_written_either_way_are_no_error():
    assert word_error_rate("I have 3 cats.", "I have three cats") == (0, 4)
    assert char_error_rate("I have 3 cats.", "I have three cats") == (0, len("i have three cats"))


def test_character_error_rate_counts_characters_and_spaces():
    assert char_error_rate("abc de", "abd de", "french") == (1, 6)
    assert char_error_rate("abc de", "abcde", "french") == (1, 6)
    assert char_error_rate("abc", "", "french") == (3, 3)


def test_energy_above_8k_and_level():
    rate, t = 24000, np.arange(24000) / 24000
    low, high = np.sin(2 * np.pi * 1000 * t), 0.1 * np.sin(2 * np.pi * 10000 * t)
    assert energy_above(low, rate) < -100  # nothing but leakage
    assert energy_above(low + high, rate) == pytest.approx(10 * np.log10(0.01 / 1.01), abs=0.1)
    assert energy_above(np.zeros(100), rate) == -np.inf
    assert level_dbfs(low) == pytest.approx(-3.01, abs=0.01)
    assert level_dbfs(np.zeros(10)) == -np.inf


def test_whisper_reads_a_clear_sentence(speech_sentence):
    """The listener itself, with the smallest checkpoint and only where it is already on disk (never downloaded here)."""
    pytest.importorskip("transformers", reason="needs pip install '.[evaluate]'")
    from huggingface_hub import try_to_load_from_cache

    if not isinstance(try_to_load_from_cache("openai/whisper-tiny", "model.safetensors"), str):
        pytest.skip("openai/whisper-tiny is not in the local Hugging Face cache")
    from evaluate import Whisper

    text, audio = speech_sentence
    heard = Whisper("openai/whisper-tiny").transcribe([audio, np.zeros(16000, np.float32)])
    errors, words = word_error_rate(text, heard[0])
    assert errors / words <= 0.25, heard
    assert len(normalise(heard[1]).split()) <= 2, heard  # silence: no sentence


@pytest.fixture(scope="module")
def speech_sentence():
    """The demo's sentence (flite's awb voice, 16 kHz) and its text."""
    from valtrea.audio import read_audio
    from valtrea.demo import __file__ as demo

    from pathlib import Path

    data, rate = read_audio(Path(demo).with_name("sentence.flac"))
    assert rate == 16000
    return "I just got out of the hospital after a speed reading accident.", (data.mean(axis=1) if data.ndim > 1 else data).astype(np.float32)


def test_pitch_agreement_finds_the_output_latency_and_applies_the_shift():
    # A rise of 120 cents a hop: a hop off in time is more than 50 cents off in pitch.
    f0 = np.concatenate([np.zeros(5), 100.0 * 2 ** (np.arange(60) * 0.1), np.zeros(5)])
    late = np.concatenate([np.zeros(3), f0 * 2 ** (-5 / 12)])[: len(f0)]  # 3 hops late, 5 semitones down
    voiced = int((f0[:-3] > 0).sum())
    assert pitch_agreement(f0, late, shift=-5.0) == (voiced, voiced)
    # 500 cents off: more than the rise can make up at any searched lag (at most 360 cents, 3 hops the other way).
    agree, both = pitch_agreement(f0, late, shift=0.0)
    assert agree == 0 and both > 0
    # Beyond max_lag the latency is not searched, so the hops no longer line up.
    very_late = np.concatenate([np.zeros(9), f0])[: len(f0)]
    agree, both = pitch_agreement(f0, very_late, max_lag=6)
    assert agree == 0 and both > 0
    # A pitch a hop ahead (a late generator's, once its delay is taken out) is found as well.
    early = np.concatenate([f0[1:], np.zeros(1)])
    assert pitch_agreement(f0, early) == (int((f0[1:] > 0).sum()), int((f0[1:] > 0).sum()))


def test_pitch_agreement_without_voiced_hops_is_zero_not_a_division_by_zero():
    assert pitch_agreement(np.zeros(20), np.zeros(20)) == (0, 1)


def test_paired_counts_fewer_and_more_errors_and_leaves_ties_out():
    assert paired([0, 2, 5, 3], [1, 2, 4, 3]) == "1 / 1"
    assert paired([0, 0], [3, 3]) == "2 / 0"


def test_a_looping_transcript_counts_as_lost_once_in_the_capped_rate():
    from evaluate import Item, _rates

    items = [Item("a", "abcd", "french", np.zeros(1)), Item("b", "efgh", "french", np.zeros(1))]
    r = _rates(items, ["abcd", "xy " * 20])  # the second invents 59 characters for 4
    assert r["cer"] == pytest.approx(59 / 8) and r["cer_capped"] == pytest.approx(4 / 8)
    assert r["word_errors"] == [0, 20]
