"""The designed demo voice: its output measured with Praat against its input, and its level calibration."""

from __future__ import annotations

import math

import numpy as np
import pytest

from valtrea.demo import demo_phrase
from valtrea.demo import voice_design
from valtrea.demo.voice_design import VoiceDesign

# Output hop h reflects the input around hop h's centre plus this: the
# estimator describes the window about 13.5 ms before a hop's end, and each
# keltor pulse peaks 256 samples (10.7 ms) after it starts, a mirran pulse
# at once.
OUTPUT_DELAY = {"keltor": 0.02, "mirran": 0.01}
HOP = 0.01


def _compare(model, clips, praat, levels):
    delay = OUTPUT_DELAY[model.form]
    """Pitch agreement over hops voiced in both, and (input level, output level) pairs over input-voiced hops."""
    agree, total, level_in, level_out = 0, 0, [], []
    worst_peak = 0.0
    for x in clips:
        y = model.convert(x, 16_000, progress=False)
        assert np.all(np.isfinite(y))
        worst_peak = max(worst_peak, float(np.max(np.abs(y))))
        hops = len(x) // 160
        t = (np.arange(hops) + 0.5) * HOP
        f_in = praat.pitch_at(x, 16_000, t)
        f_out = praat.pitch_at(y, 24_000, t + delay)
        both = (f_in > 0) & (f_out > 0)
        cents = 1200.0 * np.log2(f_out[both] / f_in[both])
        agree += int(np.sum(np.abs(cents) < 50.0))
        total += int(both.sum())
        voiced = f_in > 0
        level_in.append(levels(x, 16_000, t)[voiced])
        level_out.append(levels(y, 24_000, t + delay)[voiced])
    return agree / total, total, np.concatenate(level_in), np.concatenate(level_out), worst_peak


@pytest.mark.parametrize("form", ["keltor", "mirran"])
@pytest.mark.parametrize("source", ["alsa_clips", "espeak_clips"])
def test_voice_follows_pitch_and_loudness(source, form, request, praat, levels):
    clips = request.getfixturevalue(source)
    share, hops, level_in, level_out, peak = _compare(request.getfixturevalue(form), clips, praat, levels)
    assert hops > 300
    # Pulses sit on the quantized pitch (12.5-cent steps), so Praat should
    # find the input's pitch in the output wherever both are voiced.
    assert share >= 0.90
    # Levels over 30 ms around each hop: the loudness feature is measured
    # over a 35 ms window, so single-hop dips (stop closures) cannot follow.
    assert np.corrcoef(level_in, level_out)[0, 1] >= 0.9
    assert peak <= 1.0


def _steady_output(model, loudness, unvoiced, pitch_bin, hops=30):
    generator = model.waveform_generator
    context = generator.new_context(1)
    embedding = model.embeddings[:1]
    out = []
    for _ in range(hops):
        y = generator(
            np.zeros((1, 256), np.float32),
            np.array([pitch_bin], np.int32),
            np.array([[loudness, unvoiced, 0.0, 0.0]], np.float32),
            embedding,
            context,
        )
        out.append(np.asarray(y).ravel())
    return np.concatenate(out[10:]).astype(np.float64)


def _db(x):
    return 20.0 * math.log10(math.sqrt(float(np.mean(x**2))) + 1e-30)


def _one_pulse(form):
    """One designed pulse at 24 kHz as the generator makes it, up to its scale."""
    d = VoiceDesign()
    if form == "mirran":
        return voice_design._pulse_waveform(d)
    mag = np.exp(voice_design._pulse_envelope(d))
    spectrum = mag.astype(complex)
    spectrum[2:256:2] *= -1.0  # the generator turns the even bins by pi: the pulse sits mid-frame
    frame = np.fft.irfft(spectrum, 512)
    return frame * (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(512) / 512))


def _harmonic_correction_db(form, f0):
    """Power of a train of these pulses at f0, over the smooth-spectrum value (pulse energy * rate).

    A pulse train's power sits on the harmonics: sum_h 2 |P(h f0)|^2 / T^2
    with P the pulse's spectrum and T the period in samples; the design
    levels assume a smooth spectrum, E / T. Narrow formants make the two
    differ by a few dB at high pitches, as in a real voice.
    """
    pulse = _one_pulse(form)
    period = 24_000.0 / f0
    h = np.arange(1, int(12_000 / f0) + 1)
    n = np.arange(len(pulse))
    spectrum = np.exp(-2j * np.pi * np.outer(h / period, n)) @ pulse
    harmonic = np.sum(2.0 * np.abs(spectrum) ** 2) / period**2
    smooth = np.sum(pulse**2) / period
    return 10.0 * math.log10(harmonic / smooth)


@pytest.mark.parametrize("form", ["keltor", "mirran"])
@pytest.mark.parametrize("loudness", [-1.0, 0.0, 0.8])
@pytest.mark.parametrize("pitch_bin", [40, 130, 250])
def test_voiced_level_is_the_inputs_at_every_pitch(request, form, loudness, pitch_bin):
    model = request.getfixturevalue(form)
    # The loudness feature is half the decimal log of a window energy whose
    # Hann weights sum to 280, so an input of RMS a has loudness
    # log10(a * sqrt(280)); the voice gives pulses of pulse_level times it.
    f0 = 55.0 * 2.0 ** (pitch_bin / 96)
    expected = _db(np.array([10.0**loudness / math.sqrt(280.0) * VoiceDesign().pulse_level]))
    expected += _harmonic_correction_db(form, f0)
    # 0.3 dB: binary16 weights, the approximate reciprocal in silu_fast and a
    # 200 ms stretch that holds a whole number of pulses only approximately.
    assert _db(_steady_output(model, loudness, 0.0, pitch_bin)) == pytest.approx(expected, abs=0.3)


@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_unvoiced_hops_carry_noise_at_the_inputs_level(request, form):
    model = request.getfixturevalue(form)
    d = VoiceDesign()
    loud = 0.5
    expected = _db(np.array([10.0**loud / math.sqrt(280.0) * d.noise_level]))
    # Noise: the average over 200 ms of random draws (about 0.2 dB); the
    # keltor gain is a piecewise-linear stand-in for the exponential, the
    # mirran one exact; the zeroed DC bin.
    assert _db(_steady_output(model, loud, 1.0, 130)) == pytest.approx(expected, abs=0.5)


def test_silence_in_is_far_below_voice_out(keltor):
    phrase = demo_phrase(3.0)
    voiced_out = keltor.convert(phrase.samples, 16_000, progress=False)
    silent_out = keltor.convert(np.zeros(16_000, np.float32), 16_000, progress=False)
    assert np.all(np.isfinite(silent_out))
    assert _db(silent_out) <= _db(voiced_out) - 30.0


def test_designed_speakers_change_only_the_timbre(keltor):
    x = demo_phrase(1.0).samples
    ys = [keltor.convert(x, 16_000, speaker=s, progress=False) for s in range(keltor.num_speakers)]
    # Same loudness within 3 dB, different spectra: the brighter speaker has
    # relatively more energy above 2 kHz.
    levels = [_db(y) for y in ys]
    assert max(levels) - min(levels) < 3.0

    def high_share(y):
        spec = np.abs(np.fft.rfft(y)) ** 2
        f = np.fft.rfftfreq(len(y), 1 / 24_000)
        return spec[f > 2000].sum() / spec.sum()

    assert high_share(ys[1]) < high_share(ys[0]) < high_share(ys[2]) < high_share(ys[3])
    # Blends (spherical means of the rows) land between their speakers.
    blend = keltor.convert(x, 16_000, speaker={0: 0.5, 2: 0.5}, progress=False)
    assert high_share(ys[0]) < high_share(blend) < high_share(ys[2])
    blend = keltor.convert(x, 16_000, speaker={1: 0.5, 3: 0.5}, progress=False)
    assert high_share(ys[1]) < high_share(blend) < high_share(ys[3])
