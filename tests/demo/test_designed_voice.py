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
# Per-hop levels are compared at the system's fixed latency, the same for
# every clip: the loudness feature of hop h weighs hop h - 1 most (its 35 ms
# Hann window is centred 17.5 ms before the hop's end), so output hop h
# carries the level of input hop h - 1, and a keltor pulse puts its energy
# 256 output samples (10.7 ms) after its start. One hop plus that.
KELTOR_LEVEL_LATENCY = HOP + 256 / 24_000


def _compare(model, clips, praat, levels):
    """Pitch agreement over hops voiced in both, (input, output) level pairs over input-voiced
    hops (10 ms per hop at the level latency, and 30 ms around the pitch delay), and the peak."""
    delay = OUTPUT_DELAY[model.form]
    agree, total, hop_in, hop_out, wide_in, wide_out = 0, 0, [], [], [], []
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
        hop_in.append(levels(x, 16_000, t, window=HOP)[voiced])
        hop_out.append(levels(y, 24_000, t + KELTOR_LEVEL_LATENCY, window=HOP)[voiced])
        wide_in.append(levels(x, 16_000, t)[voiced])
        wide_out.append(levels(y, 24_000, t + delay)[voiced])
    per_hop = np.corrcoef(np.concatenate(hop_in), np.concatenate(hop_out))[0, 1]
    wide = np.corrcoef(np.concatenate(wide_in), np.concatenate(wide_out))[0, 1]
    return agree / total, total, per_hop, wide, worst_peak


@pytest.mark.parametrize("form", ["keltor", "mirran"])
@pytest.mark.parametrize("source", ["alsa_clips", "espeak_clips"])
def test_voice_follows_pitch_and_loudness(source, form, request, praat, levels):
    clips = request.getfixturevalue(source)
    share, hops, per_hop, wide, peak = _compare(request.getfixturevalue(form), clips, praat, levels)
    assert hops > 300
    # Pulses sit on the quantized pitch (12.5-cent steps), so Praat should
    # find the input's pitch in the output wherever both are voiced.
    assert share >= 0.90
    if form == "keltor":
        # Single 10 ms hops. Stop closures shorter than the loudness
        # feature's 35 ms window cannot follow, which is why 0.9 and not more.
        assert per_hop >= 0.9, per_hop
    else:
        # A mirran pulse is the unwindowed ringing of the formants, about as
        # long as a hop, so each hop's level spreads over the next; levels
        # over 30 ms around each hop.
        assert wide >= 0.9, wide
    assert peak <= 1.0


def _steady_output(model, loudness, unvoiced, pitch_bin, embedding=None, hops=30):
    generator = model.waveform_generator
    context = generator.new_context(1)
    embedding = model.embeddings[:1] if embedding is None else embedding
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


def _noise_rms(form, loudness, unvoiced):
    """RMS the design gives the noise: noise_level times the input's RMS, times e^(-gn (1 - p))
    for the estimator's class0_probability p; the keltor gain stands in for e^u with e^u - e^u0,
    so that it vanishes at its floor u0, the mirran one falls steeply below u0."""
    d = VoiceDesign()
    u = math.log(10.0) * loudness - d.voiced_noise_cut * (1.0 - unvoiced)
    u0 = math.log(10.0) * d.noise_floor_loudness
    gain = math.exp(u)
    if form == "keltor":
        gain = max(0.0, gain - math.exp(u0))
    else:
        gain = math.exp(u - d.floor_slope * max(0.0, u0 - u))
    return gain / math.sqrt(280.0) * d.noise_level


@pytest.mark.parametrize("form", ["keltor", "mirran"])
@pytest.mark.parametrize("loudness", [-1.0, 0.0])
@pytest.mark.parametrize("pitch_bin", [40, 130, 250])
def test_voiced_level_is_the_inputs_at_every_pitch(request, form, loudness, pitch_bin):
    model = request.getfixturevalue(form)
    d = VoiceDesign()
    # The loudness feature is half the decimal log of a window energy whose
    # Hann weights sum to 280, so an input of RMS a has loudness
    # log10(a * sqrt(280)). A voiced hop (p = 0) is a mixture: the noise
    # keeps the power share e^(-2 gn) and the pulses take the rest, so the
    # two together have pulse_level times the input's RMS.
    f0 = 55.0 * 2.0 ** (pitch_bin / 96)
    pulse_share = 1.0 - math.exp(-2.0 * d.voiced_noise_cut)
    pulse_power = (10.0**loudness / math.sqrt(280.0) * d.pulse_level) ** 2 * pulse_share
    pulse_power *= 10.0 ** (_harmonic_correction_db(form, f0) / 10.0)
    expected = 10.0 * math.log10(pulse_power + _noise_rms(form, loudness, 0.0) ** 2)
    # 0.3 dB: binary16 weights, the approximate reciprocal in silu_fast, the
    # piecewise-linear voicing cut, the random noise (an eighth of the power,
    # averaged over 200 ms) and a stretch that holds a whole number of pulses
    # only approximately. These levels lie well below the output ceiling.
    assert _db(_steady_output(model, loudness, 0.0, pitch_bin)) == pytest.approx(expected, abs=0.3)


@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_unvoiced_hops_carry_noise_at_the_inputs_level(request, form):
    model = request.getfixturevalue(form)
    loud = 0.0
    expected = _db(np.array([_noise_rms(form, loud, 1.0)]))
    # Noise: the average over 200 ms of random draws (about 0.2 dB); the
    # keltor gain is a piecewise-linear stand-in for the exponential, the
    # mirran one exact; the zeroed DC bin.
    assert _db(_steady_output(model, loud, 1.0, 130)) == pytest.approx(expected, abs=0.5)


def _extreme_speaker(model):
    # A row far outside the designed speakers' half circle: the voice reads
    # only its timbre channel, which the design clamps.
    row = np.array(model.embeddings[:1], dtype=np.float32)
    row[0, voice_design.TIMBRE_CHANNEL] = 200.0
    return row


@pytest.mark.parametrize("form", ["keltor", "mirran"])
@pytest.mark.parametrize("unvoiced", [0.0, 0.5, 1.0])
@pytest.mark.parametrize("pitch_bin", [0, 383])
@pytest.mark.parametrize("speaker", ["designed", "extreme"])
def test_output_stays_under_its_ceiling_for_any_loudness(request, form, unvoiced, pitch_bin, speaker):
    model = request.getfixturevalue(form)
    d = VoiceDesign()
    embedding = model.embeddings[:1] if speaker == "designed" else _extreme_speaker(model)
    # Loudness 1.2 is about a full-scale square wave; 30 is far beyond
    # anything a float recording holds, and must neither pass the ceiling
    # nor fold back below it.
    full = _steady_output(model, 1.2, unvoiced, pitch_bin, embedding)
    huge = _steady_output(model, 30.0, unvoiced, pitch_bin, embedding)
    assert np.all(np.isfinite(full)) and np.all(np.isfinite(huge))
    # The pulse train and the noise have bounded peaks by design; 1 % for
    # binary16 weights, fast_exp and the ramps' rounding.
    ceiling = (d.pulse_peak + d.noise_peak) * 1.01
    assert np.max(np.abs(full)) <= ceiling
    assert np.max(np.abs(huge)) <= ceiling
    assert _db(huge) >= _db(full) - 1.0


def _full_scale(kind):
    rng = np.random.default_rng(7)
    n = 32_000
    if kind == "white noise":
        return np.clip(rng.standard_normal(n) * 0.5, -1.0, 1.0).astype(np.float32)
    if kind == "square 80 Hz":
        return np.sign(np.sin(2 * np.pi * 80.0 * np.arange(n) / 16_000)).astype(np.float32)
    x = demo_phrase(2.0).samples
    x = x / np.max(np.abs(x))
    return (x if kind == "phrase at full scale" else 8.0 * x).astype(np.float32)


@pytest.mark.parametrize("form", ["keltor", "mirran"])
@pytest.mark.parametrize("kind", ["white noise", "square 80 Hz", "phrase at full scale", "phrase 18 dB over"])
def test_full_scale_input_gives_output_within_full_scale(request, form, kind):
    y = request.getfixturevalue(form).convert(_full_scale(kind), 16_000, progress=False)
    assert np.all(np.isfinite(y))
    assert np.max(np.abs(y)) <= 1.0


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


@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_an_uncertain_hop_keeps_the_inputs_level(request, form):
    model = request.getfixturevalue(form)
    # Between voiced and unvoiced the pulses give way to the noise at a
    # constant total power, so the output's level does not dip where the
    # estimator is unsure. 1 dB: the pulse train's harmonic correction at this
    # pitch, the piecewise-linear cut and 200 ms of random noise.
    levels = [_db(_steady_output(model, 0.0, p, 130)) for p in (0.0, 0.3, 0.6, 0.9, 0.97, 1.0)]
    assert max(levels) - min(levels) <= 1.0, levels


def _hop_db(y: np.ndarray, hop: int) -> np.ndarray:
    frames = y[: len(y) // hop * hop].reshape(-1, hop).astype(np.float64)
    return 10.0 * np.log10(np.mean(frames**2, axis=1) + 1e-30)


@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_silence_in_is_silence_out(request, form, alsa_clips):
    """Pauses stay silent: at least 60 dB below the voice, however quiet the input's noise floor.

    The spoken clips joined hold real pauses (near-digital silence around
    -96 dBFS between and around the words); the synthetic inputs are digital
    silence, white noise at -96 and -110 dBFS and 16-bit dither.
    """
    model = request.getfixturevalue(form)
    rng = np.random.default_rng(3)
    x = np.concatenate(alsa_clips)
    y = model.convert(x, 16_000)
    in_db = _hop_db(x, 160)
    out_db = _hop_db(y, 240)[: len(in_db)]
    speech = in_db > -80.0
    voice_db = 10.0 * math.log10(np.mean(10.0 ** (out_db[speech] / 10.0)))
    # Pauses: hops at least 60 ms away from any speech, so that no pulse or
    # window of the speech reaches them.
    pause = np.convolve(speech.astype(float), np.ones(13), mode="same") == 0
    assert pause.sum() > 20
    assert np.max(out_db[pause]) <= voice_db - 60.0, (np.max(out_db[pause]), voice_db)
    for quiet in (
        np.zeros(8_000),
        rng.standard_normal(8_000) * 10 ** (-96 / 20),
        rng.standard_normal(8_000) * 10 ** (-110 / 20),
        rng.integers(-1, 2, 8_000) / 32768.0,
    ):
        out = model.convert(quiet.astype(np.float32), 16_000)
        assert np.max(_hop_db(out, 240)) <= voice_db - 60.0
