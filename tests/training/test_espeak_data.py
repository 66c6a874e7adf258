"""espeak-ng speech with phone labels: the labels follow the words and line up with the sound.

The phone extractor learns from these labels, so a label a few hops late
(a wrong time base for libespeak-ng's phoneme events), a phoneme mapped to
the wrong class (espeak-ng's mnemonics are case-sensitive: "S" is "sh",
"s" is "s") or audio that differs from what the held-out voices were
evaluated on would all pass silently into training.
"""

from __future__ import annotations

import ctypes.util
import shutil
import subprocess

import numpy as np
import pytest
import soundfile as sf

from valtrea_train.data import PHONES, VOICES, TARGET_SPEAKERS, Voice, _espeak_class, synthesise

pytestmark = [
    pytest.mark.app,
    pytest.mark.skipif(ctypes.util.find_library("espeak-ng") is None, reason="needs libespeak-ng (Debian package espeak-ng)"),
]

BY_NAME = {v.name: v for v in VOICES}


def runs(labels: np.ndarray) -> list[str]:
    """The label sequence with repeats and pauses dropped."""
    out = []
    for i in labels:
        name = PHONES[i]
        if name != "pau" and (not out or out[-1] != name):
            out.append(name)
    return out


@pytest.mark.parametrize(
    "voice, text, phones",
    [
        ("espeak-us-m1", "She sees the cheese.", "sh iy s iy z dh ax ch iy z"),
        ("espeak-scotland-m2", "Joy went up to the yard.", "jh oy w eh n t ah p t ax dh ax y aa r d"),  # a rhotic dialect
        # Settings that move pitch and rate must not move the labels off the words.
        ("espeak-us-f4-high", "The thin dog chewed a big fish.", "dh ax th ih n d aa g ch uw d ax b ih g f ih sh"),
    ],
)
def test_labels_follow_the_words_in_order(voice, text, phones, tmp_path):
    audio, labels = synthesise(BY_NAME[voice], text, tmp_path)
    assert audio.dtype == np.float32 and len(audio) == 160 * len(labels)
    assert (labels >= 0).all(), "every hop of espeak-ng speech carries a label"
    assert PHONES[labels[0]] == "pau" and PHONES[labels[-1]] == "pau"
    assert runs(labels) == phones.split()


def test_labels_line_up_with_the_sound(tmp_path):
    # Fricative hops are noisy (many zero crossings), vowel hops are not; a
    # label late or early by a few hops mixes the two and closes the gap
    # (seen here: 0.45 against 0.14 when aligned, ratio under 2 four hops off).
    fricatives = {"s", "sh", "z", "f", "ch", "th"}
    vowels = {"aa", "ae", "ah", "ao", "ay", "ey", "iy", "ih", "eh", "ow", "uw", "ax", "er"}
    hiss, tone = [], []
    for text in ("Six fresh fish sat on the sunny shore.", "Cheese is a source of strength for the father of this house."):
        audio, labels = synthesise(BY_NAME["espeak-gb-m4"], text, tmp_path)
        hops = audio.reshape(-1, 160)
        crossings = (np.diff(np.signbit(hops), axis=1) != 0).mean(axis=1)
        names = np.array(PHONES)[labels]
        hiss += list(crossings[np.isin(names, list(fricatives))])
        tone += list(crossings[np.isin(names, list(vowels))])
    assert len(hiss) > 20 and len(tone) > 40
    assert np.mean(hiss) > 2.5 * np.mean(tone), (np.mean(hiss), np.mean(tone))


@pytest.mark.skipif(shutil.which("espeak-ng") is None, reason="needs the espeak-ng program")
@pytest.mark.parametrize("name", ["espeak-f3", "espeak-m7"])
def test_held_out_voices_sound_as_the_espeak_ng_program_makes_them(name, tmp_path):
    # Their cached speech was made with the program and is what every
    # published evaluation figure was measured on: the library path must
    # give the very same samples, not just similar ones.
    voice = BY_NAME[name]
    text = "My only love sprung from my only hate!"
    flags = {"rate": "-s", "pitch": "-p"}
    cmd = ["espeak-ng", "-v", voice.voice, "-w", str(tmp_path / "program.wav")]
    for key, value in voice.settings:
        cmd += [flags[key], str(value)]
    subprocess.run(cmd + [text], check=True, capture_output=True)
    program, rate = sf.read(tmp_path / "program.wav", dtype="float32")
    from valtrea.audio import resample

    expected = resample(program, rate, 16_000).astype(np.float32)
    audio, _ = synthesise(voice, text, tmp_path)
    assert np.array_equal(audio, expected[: len(audio)]) and len(expected) - len(audio) < 160


@pytest.mark.parametrize(
    "voice, message",
    [
        (Voice("x", "espeak", "no-such-voice"), "espeak-ng has no voice 'no-such-voice'"),
        (Voice("x", "espeak", "en-us", (("speed", 150),)), "unknown espeak-ng setting 'speed'"),
        (Voice("x", "espeak", "en-us", (("rate", "fast"),)), "is not NAME=INTEGER"),
        (Voice("x", "mbrola", "us1"), "unknown speech engine 'mbrola'"),
    ],
)
def test_bad_voices_fail_with_a_clear_message(voice, message, tmp_path):
    with pytest.raises((ValueError, RuntimeError), match=message):
        synthesise(voice, "Hello.", tmp_path)


@pytest.mark.parametrize(
    "name, phone",
    [
        ("S", "sh"), ("s", "s"), ("T", "th"), ("t", "t"), ("D", "dh"), ("N", "ng"), ("j", "y"),  # case matters
        ("t#", "t"), ("r-", "r"), ("aI3", "ay"), ("@5", "ax"), ("i@3", "ih"),  # variants fall back to their base
        ("_:", "pau"), ("_", "pau"), ("_!", "pau"),
        ("@L", "el"), ("3:", "er"), ("0", "aa"),
        (";", "other"), ("?", "other"), ("", "other"),
    ],
)
def test_espeak_phoneme_classes(name, phone):
    assert _espeak_class(name) == phone


def test_held_out_espeak_voices_stay_unheard_and_espeak_voices_train_only_the_extractor():
    espeak = [v for v in VOICES if v.engine == "espeak"]
    held_out = {v.voice.partition("+")[2] for v in espeak if v.role == "heldout"}
    training = [v for v in espeak if v.role == "train"]
    assert held_out == {"m3", "f3", "m7", "f2"} and len(training) >= 8
    # No training voice uses a held-out variant, in any dialect.
    assert not [v.name for v in training if v.voice.partition("+")[2] in held_out]
    # The waveform generator learns only voices of a target speaker: espeak-ng has none.
    assert not [v.name for v in espeak if v.speaker or v.speaker in TARGET_SPEAKERS]


def _cache_file(root, voice: str, index: int, labelled: bool) -> None:
    folder = root / "speech" / voice
    folder.mkdir(parents=True, exist_ok=True)
    labels = np.full(20, 3 if labelled else -1, np.int16)
    np.savez(folder / f"{index:05d}.npz", audio=np.zeros(3200, np.int16), labels=labels, voice=voice, text=f"{voice} {index}", index=index)


@pytest.mark.parametrize("heldout_labelled", [False, True])
def test_evaluation_keeps_its_figures_and_adds_the_espeak_ones(heldout_labelled, tmp_path, monkeypatch):
    # The published figures stay over the human-derived voices even when the
    # espeak-ng training voices bring labelled sentences of their own; the
    # held-out espeak-ng voices count only once their cache carries labels.
    from evaluate import held_out_sentences
    from valtrea_train.train_phone import evaluation_sets

    monkeypatch.setenv("VALTREA_TRAIN_CACHE", str(tmp_path))
    for voice in ("flite-slt", "flite-awb", "espeak-us-m1"):
        _cache_file(tmp_path, voice, 0, True)
        _cache_file(tmp_path, voice, 10_000, True)
    _cache_file(tmp_path, "espeak-m3", 10_000, heldout_labelled)
    sets = {name: sorted(u.voice for u in utts) for name, utts in evaluation_sets(5)}
    expected = {
        "held-out sentences of the human-derived voices": ["flite-awb", "flite-slt"],
        "training sentences of the human-derived voices": ["flite-awb", "flite-slt"],
        "training sentences of the espeak-ng training voices": ["espeak-us-m1"],
    }
    if heldout_labelled:
        expected["held-out espeak-ng voices (never trained on)"] = ["espeak-m3"]
    assert sets == expected
    assert [voice for voice, _, _ in held_out_sentences(5, "kal")] == ["flite-slt", "flite-awb"]
