"""The designed pitch estimator against Praat on real and synthetic speech, and against known contours."""

from __future__ import annotations

import numpy as np
import pytest

from valtrea.demo import demo_phrase
from valtrea.demo.phrase import PITCH_DELAY
from valtrea.demo.pitch_design import PitchDesign, pitch_parameters

HOP = 0.01


def _tracks(model, clips):
    return [model.pitch_track(x, 16_000, progress=False) for x in clips]


def _scores(tracks, clips, praat):
    """Pooled raw pitch accuracy, octave-error rate, voicing precision and recall against Praat.

    A tracked hop describes the signal about PITCH_DELAY before its end, so
    Praat is read there.
    """
    ours, ref, hz = [], [], []
    for track, x in zip(tracks, clips):
        ref.append(praat.pitch_at(x, 16_000, track.times - PITCH_DELAY))
        ours.append(track.voiced)
        hz.append(track.frequencies)
    ours_v, ref_hz, hz_all = np.concatenate(ours), np.concatenate(ref), np.concatenate(hz)
    ref_v = ref_hz > 0
    both = ours_v & ref_v
    cents = 1200.0 * np.log2(hz_all[both] / ref_hz[both])
    return {
        "accuracy": float(np.mean(np.abs(cents) < 50.0)),
        "octave": float(np.mean(np.abs(np.abs(cents) - 1200.0) < 100.0)),
        "two_octaves": int(np.sum(np.abs(np.abs(cents) - 2400.0) < 150.0)),
        "gross": float(np.mean(np.abs(cents) > 300.0)),
        "precision": float(both.sum() / ours_v.sum()),
        "recall": float(both.sum() / ref_v.sum()),
        "hops": int(both.sum()),
    }


@pytest.mark.parametrize("source", ["alsa_clips", "espeak_clips"])
def test_speech_tracks_like_praat(source, request, keltor, praat):
    clips = request.getfixturevalue(source)
    s = _scores(_tracks(keltor, clips), clips, praat)
    assert s["hops"] > 300, s
    # The pitch classes are 12.5 cents apart and the design reads a lag
    # curve, not a spectrum; 50 cents leaves room for both and for Praat's
    # own resolution. Voicing is judged against Praat's, whose silence
    # threshold is relative to each recording's peak while ours is absolute,
    # hence the lower bar there.
    assert s["accuracy"] >= 0.95, s
    assert s["octave"] <= 0.01, s
    # Errors of more than three semitones, two-octave jumps among them, come
    # at the ends of voiced stretches, where the pulses stop and the ringing
    # of the first formant remains for a hop or two (the README's figures:
    # 4 of about 700 hops on the espeak-ng clips, 3 of them two octaves up;
    # none on the recorded clips).
    assert s["gross"] <= 0.01, s
    assert s["two_octaves"] <= (4 if source == "espeak_clips" else 0), s
    assert s["precision"] >= 0.85, s
    assert s["recall"] >= 0.85, s


def _contour_accuracy(model, phrase):
    track = model.pitch_track(phrase.samples, phrase.rate, progress=False)
    known, voiced = phrase.contour_at(track.times - PITCH_DELAY)
    both = voiced & track.voiced
    cents = 1200.0 * np.log2(track.frequencies[both] / known[both])
    return float(np.sum(np.abs(cents) < 50.0) / voiced.sum()), track


def test_built_in_phrase_follows_its_known_contour(keltor):
    accuracy, track = _contour_accuracy(keltor, demo_phrase(3.0))
    assert accuracy >= 0.98
    # The pauses and the hiss are not voiced.
    phrase = demo_phrase(3.0)
    known, _ = phrase.contour_at(track.times - PITCH_DELAY)
    silent = np.array([not np.any(phrase.f0[max(0, int((t - 0.05) * 16000)) : int(t * 16000)]) for t in track.times])
    assert np.mean(track.voiced[silent]) < 0.05


def _harmonic_voice(f0: np.ndarray, rate: int = 16_000, harmonics: int = 30, tilt: float = 1.0) -> np.ndarray:
    phase = 2 * np.pi * np.cumsum(f0) / rate
    x = np.zeros(len(f0))
    for h in range(1, harmonics + 1):
        x += (h * f0 < rate / 2 - 500) * np.sin(h * phase) / h**tilt
    return (0.3 * x / np.max(np.abs(x))).astype(np.float32)


@pytest.mark.parametrize(
    "name, start, end, vibrato",
    [
        ("low male", 70.0, 90.0, 0.0),
        ("male glide", 95.0, 160.0, 0.0),
        ("female vibrato", 220.0, 240.0, 0.3),
        ("child", 320.0, 420.0, 0.0),
    ],
)
def test_synthetic_voices_with_known_contours(keltor, name, start, end, vibrato):
    rate = 16_000
    t = np.arange(int(1.5 * rate)) / rate
    f0 = start * (end / start) ** (t / t[-1]) * 2 ** (vibrato / 12 * np.sin(2 * np.pi * 5.5 * t))
    x = _harmonic_voice(f0)
    track = keltor.pitch_track(x, rate, progress=False)
    when = track.times - PITCH_DELAY
    known = np.interp(when, t, f0)
    steady = when > 0.1  # the window has filled
    cents = 1200.0 * np.log2(track.frequencies[steady] / known[steady])
    assert np.mean(track.voiced[steady] & (np.abs(cents) < 50.0)) >= 0.98, name


@pytest.mark.parametrize(
    "kind", ["silence", "white noise", "quiet hum", "noise at -96 dBFS", "noise at -110 dBFS", "noise at -80 dBFS", "16-bit dither"]
)
def test_no_pitch_where_there_is_none(keltor, kind):
    rng = np.random.default_rng(1)
    n = 16_000
    if kind == "silence":
        x = np.zeros(n, np.float32)
    elif kind == "white noise":
        x = (0.1 * rng.standard_normal(n)).astype(np.float32)
    elif kind.startswith("noise at"):
        # Near-digital silence: the level-free lag curve must not find a
        # pitch in rounding noise (it once tracked this at 55 Hz).
        level = float(kind.split()[2])
        x = (10 ** (level / 20) * rng.standard_normal(n)).astype(np.float32)
    elif kind == "16-bit dither":
        x = (rng.integers(-1, 2, n) / 32768).astype(np.float32)
    else:  # a periodic signal below the energy gate (about -60 dBFS)
        x = _harmonic_voice(np.full(n, 120.0)) * np.float32(0.003)
    track = keltor.pitch_track(x, 16_000, progress=False)
    assert np.mean(track.voiced) <= 0.02
    if kind == "silence":
        assert np.all(track.features[:, 1] > 0.99)


def test_designed_parameters_are_exact_binary16_and_deterministic():
    a, b = pitch_parameters(), pitch_parameters(PitchDesign())
    assert len(a) == 52 and sum(t.size for t in a) * 2 == 3_434_112
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
        np.testing.assert_array_equal(x.astype(np.float16).astype(np.float64), x)
