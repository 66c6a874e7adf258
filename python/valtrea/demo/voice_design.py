"""Designed (not trained) weights for the waveform generator: a robot voice that follows the speaker.

The pulse positions already follow the quantized pitch through the
generator's phase accumulator, so the networks only have to set, per hop,
how loud the pulses and the noise are and what spectrum they have. Every
network is used as a fixed linear chain on a handful of channels:

Conditioning (input frame x, before ``silu_fast``), each channel offset by
+20 so that ``silu_fast`` multiplies it by one constant factor (1 + e^-v is
exactly 1 in single precision there):

* ``LOUD``: ln 10 * loudness (the first pitch feature is half the decimal log
  of the window energy, so e^this is proportional to the input's amplitude);
* ``RATE``: -1/2 ln f0 from the pitch-embedding row: a pulse train's power
  grows with its rate, this keeps the output level independent of pitch;
* ``UNVOICED``: class0_probability, the estimator's "no pitch" probability;
* ``TIMBRE``: the speaker embedding's channel 4 (the designed speakers use it
  to brighten or darken the voice; see ``SPEAKER_RADIUS``); the voice ignores
  every other channel of the embedding, so another speaker file changes at
  most the timbre;
* ``REF``: the bare offset, which every later layer subtracts.

Trunk: its input convolution uses the current tap only and forms the pulse
log-level m = LOUD + RATE - gamma * UNVOICED, the noise log-level
u = LOUD - gamma_noise * (1 - UNVOICED) and the timbre, each beside its
negation, plus two large constant anchors +-A. Mirrored pairs keep the
layer norms' mean at zero and the anchors fix their standard deviation, so
with gamma equal to that deviation both layer norms pass the frame through.
The residual blocks pass through (zero ``pw2``).

Harmonic branch: the current tap adds +30 to the log-level and timbre
channels and makes a +30 reference, so ``silu_fast`` stays linear; the pulse
head reads (channel - reference): log-magnitude of bin k = m + envelope_k +
tilt_k * timbre, a vowel-like formant envelope, and zero phases.

Noise branch: the noise head has no exponential, so its one residual block
builds e^u - e^u0 (zero below the floor u0) from GELU ramps: 768 hidden units
gelu(S * (u - u_i)) at knots u_i, summed with the slope changes of the
piecewise-linear interpolant into one channel; the head spreads that gain
over a high-tilted noise spectrum.

Filter branch: all zero, so the output filter is the unit impulse.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = [
    "VoiceDesign",
    "keltor_parameters",
    "mirran_parameters",
    "designed_speaker_rows",
    "DESIGNED_SPEAKER_TIMBRES",
    "TIMBRE_CHANNEL",
]

C = 256
HIDDEN = 768
OUT_RATE = 24_000.0
# Conditioning channels.
LOUD, RATE, UNVOICED, REF, TIMBRE = 0, 1, 2, 3, 4
TIMBRE_CHANNEL = TIMBRE
# Trunk channels (pairs: value, negation).
T_M, T_MN, T_U, T_UN, T_B, T_BN, T_AP, T_AN, T_P, T_PN = range(10)
# Harmonic and noise branch channels.
H_M, H_B, H_REF, H_P = 0, 1, 2, 3
N_U, N_GAIN, N_REF = 0, 1, 2
# The designed speakers: timbre values (0 neutral, negative darker, positive brighter).
DESIGNED_SPEAKER_TIMBRES = (0.0, -1.0, 1.0, 1.6)
# A speaker row is SPEAKER_RADIUS * (sin a, cos a) on channels TIMBRE, TIMBRE + 1
# with timbre = 2 sin a: rows of equal length on a half circle, so that the
# host's spherical blends of speakers move the timbre smoothly between them
# and never cancel out. The design reads the sine channel only.
SPEAKER_RADIUS = 4.0
_TIMBRE_PER_UNIT = 2.0 / SPEAKER_RADIUS

_INPUT_OFFSET = 20.0
_NOISE_RMS_PER_GAIN = math.sqrt(1.0 / 12.0)
_BRANCH_OFFSET = 30.0
# Hann-window energy of a unit-amplitude signal: sum of hann560 is 280.
_HANN_SUM = 280.0


class VoiceDesign:
    def __init__(
        self,
        *,
        anchor: float = 2000.0,
        unvoiced_pulse_cut: float = 15.0,
        unvoiced_onset: float = 0.35,
        cut_ramp_gain: float = 20.0,
        voiced_noise_cut: float = 3.0,
        noise_floor_loudness: float = -1.4,
        noise_level: float = 0.2,
        pulse_level: float = 0.4,
        knot_step: float = 0.1,
        ramp_gain: float = 40.0,
        formants: tuple[tuple[float, float, float], ...] = (
            (650.0, 80.0, 1.0),
            (1100.0, 90.0, 0.6),
            (2450.0, 120.0, 0.25),
            (3300.0, 150.0, 0.12),
        ),
        tilt_per_timbre_db: float = 6.0,
    ):
        self.anchor = anchor
        self.unvoiced_pulse_cut = unvoiced_pulse_cut
        self.unvoiced_onset = unvoiced_onset
        self.cut_ramp_gain = cut_ramp_gain
        self.voiced_noise_cut = voiced_noise_cut
        self.noise_floor_loudness = noise_floor_loudness
        self.noise_level = noise_level
        self.pulse_level = pulse_level
        self.knot_step = knot_step
        self.ramp_gain = ramp_gain
        self.formants = formants
        self.tilt_per_timbre_db = tilt_per_timbre_db


def _f16(x: np.ndarray) -> np.ndarray:
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


def _gelu(x: np.ndarray) -> np.ndarray:
    return 0.5 * x * (1.0 + np.tanh(0.7978845608 * (x + 0.044715 * x**3)))


def _pulse_envelope(d: VoiceDesign) -> np.ndarray:
    """Log-magnitudes of bins 0 ... 256 of a 512-point frame at 24 kHz, normalised to unit pulse energy."""
    f = np.arange(257) * OUT_RATE / 512
    mag = np.full(257, 0.02)
    for fc, bw, gain in d.formants:
        mag += gain / np.sqrt(1.0 + ((f - fc) / bw) ** 2)
    mag *= np.clip(f / 150.0, 0.0, 1.0)  # nothing at DC
    mag[f > 5000.0] *= np.exp(-(f[f > 5000.0] - 5000.0) / 800.0)
    mag = np.maximum(mag, 1e-6)
    # Energy of the inverse transform (1/512 scaling) of one frame with these magnitudes.
    energy = (mag[0] ** 2 + 2.0 * np.sum(mag[1:256] ** 2) + mag[256] ** 2) / 512.0
    return np.log(mag / np.sqrt(energy))


def _noise_shape() -> np.ndarray:
    """Relative gains of the 240 noise bands (50 Hz each): a fricative-like rising spectrum, unit mean square."""
    f = np.arange(1, 241) * 50.0
    shape = 1.0 / np.sqrt(1.0 + (2500.0 / f) ** 4)
    return shape / np.sqrt(np.mean(shape**2))


def _trunk_scale(d: VoiceDesign) -> float:
    # Standard deviation of a trunk frame: two anchors +-A among 256 channels.
    return d.anchor * math.sqrt(2.0 / C)


def _conditioning() -> list[np.ndarray]:
    phone_w = np.zeros((C, C))
    phone_b = np.zeros(C)
    phone_b[[LOUD, RATE, UNVOICED, REF, TIMBRE]] = _INPUT_OFFSET
    bins = np.arange(384)
    f0 = 55.0 * np.exp2(bins / 96.0)
    emb = np.zeros((384, C))
    emb[:, RATE] = -0.5 * np.log(f0)
    feat_w = np.zeros((C, 4))
    feat_w[LOUD, 0] = math.log(10.0)
    feat_w[UNVOICED, 1] = 1.0
    feat_b = np.zeros(C)
    return [phone_w, phone_b, emb, feat_w, feat_b]


def _trunk(d: VoiceDesign) -> list[np.ndarray]:
    conv = np.zeros((C, C, 7))
    bias = np.zeros(C)
    gn = d.voiced_noise_cut
    cur = np.zeros((C, C))
    # m = LOUD + RATE, offsets removed through REF; the voicing cut follows in
    # the harmonic branch, which reads p = UNVOICED.
    cur[T_M, [LOUD, RATE, REF]] = [1.0, 1.0, -2.0]
    cur[T_P, [UNVOICED, REF]] = [1.0, -1.0]
    # u = LOUD - gn * (1 - UNVOICED) = (LOUD - REF) + gn * (UNVOICED - REF) - gn
    cur[T_U, [LOUD, UNVOICED, REF]] = [1.0, gn, -1.0 - gn]
    bias[T_U] = -gn
    cur[T_B, [TIMBRE, REF]] = [_TIMBRE_PER_UNIT, -_TIMBRE_PER_UNIT]
    for pos, neg in ((T_M, T_MN), (T_U, T_UN), (T_B, T_BN), (T_P, T_PN)):
        cur[neg] = -cur[pos]
        bias[neg] = -bias[pos]
    bias[T_AP], bias[T_AN] = d.anchor, -d.anchor
    conv[:, :, 6] = cur
    scale = _trunk_scale(d)
    t = [conv, bias, np.full(C, scale), np.zeros(C)]
    for _ in range(4):
        t += _pass_block()
    t += [np.full(C, scale), np.zeros(C)]
    return t


def designed_speaker_rows(count: int) -> np.ndarray:
    """Speaker rows (float64, (count, 256)) that differ only in timbre: see ``SPEAKER_RADIUS``."""
    rows = np.zeros((count, C))
    for i in range(count):
        t = DESIGNED_SPEAKER_TIMBRES[i] if i < len(DESIGNED_SPEAKER_TIMBRES) else ((i * 0.618034) % 3.0) - 1.0
        angle = math.asin(t / 2.0)
        rows[i, TIMBRE] = SPEAKER_RADIUS * math.sin(angle)
        rows[i, TIMBRE + 1] = SPEAKER_RADIUS * math.cos(angle)
    return rows


def _pass_block() -> list[np.ndarray]:
    z = np.zeros
    return [z((C, 33)), z(C), z((HIDDEN, C)), z(HIDDEN), z((C, HIDDEN)), z(C)]


def _harmonic(d: VoiceDesign, offsets: tuple[float, float, float] = (_BRANCH_OFFSET,) * 3) -> list[np.ndarray]:
    conv = np.zeros((C, C, 3))
    bias = np.zeros(C)
    conv[H_M, T_M, 2] = 1.0
    conv[H_B, T_B, 2] = 1.0
    conv[H_P, T_P, 2] = 1.0
    bias[[H_M, H_B, H_REF]] = offsets
    # Voicing cut: m -= cut * max(0, p - onset), one GELU ramp, so that an
    # uncertain but probably voiced hop keeps its level and an unvoiced one
    # loses its pulses.
    s = d.cut_ramp_gain
    dw = np.zeros((C, 33))
    dw[H_P, 32] = 1.0
    pw1 = np.zeros((HIDDEN, C))
    pw1_b = np.zeros(HIDDEN)
    pw1[0, H_P] = s
    pw1_b[0] = -s * d.unvoiced_onset
    pw2 = np.zeros((C, HIDDEN))
    pw2[H_M, 0] = -d.unvoiced_pulse_cut / s
    return [conv, bias, dw, np.zeros(C), pw1, pw1_b, pw2, np.zeros(C)] + _pass_block()


def _pulse_head(d: VoiceDesign) -> list[np.ndarray]:
    w = np.zeros((512, C))
    b = np.zeros(512)
    env = _pulse_envelope(d)
    # Amplitude: the input's RMS (e^LOUD / sqrt(280)) times sqrt(24000 / f0)
    # (e^RATE * sqrt(24000)) gives a pulse train of the input's RMS.
    const = math.log(d.pulse_level) - 0.5 * math.log(_HANN_SUM) + 0.5 * math.log(OUT_RATE)
    f = np.arange(257) * OUT_RATE / 512
    tilt = (d.tilt_per_timbre_db / 20.0 * math.log(10.0)) * (f / 4000.0 - 0.5)
    w[:257, H_M] = 1.0
    w[:257, H_B] = tilt
    w[:257, H_REF] = -1.0 - tilt
    b[:257] = env + const
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(512) / 512)
    return [w, b, window]


def _noise_knots(d: VoiceDesign) -> tuple[np.ndarray, np.ndarray]:
    """Knots u_i and slope changes a_i: sum_i a_i * gelu(S (u - u_i)) / S ~ max(0, e^u - e^u0)."""
    u0 = math.log(10.0) * d.noise_floor_loudness
    knots = u0 + d.knot_step * np.arange(HIDDEN)
    knots = knots[knots <= 4.0]
    # Fit the slope changes by least squares on a fine grid with the ramps as they really are.
    grid = np.linspace(u0 - 0.5, knots[-1], 4000)
    target = np.maximum(0.0, np.exp(grid) - math.exp(u0))
    basis = _gelu(d.ramp_gain * (grid[:, None] - knots[None, :])) / d.ramp_gain
    a, *_ = np.linalg.lstsq(basis, target, rcond=None)
    return knots, a


def _noise(d: VoiceDesign) -> list[np.ndarray]:
    conv = np.zeros((C, C, 3))
    bias = np.zeros(C)
    conv[N_U, T_U, 2] = 1.0
    bias[[N_GAIN, N_REF]] = _BRANCH_OFFSET
    knots, a = _noise_knots(d)
    s = d.ramp_gain
    pw1 = np.zeros((HIDDEN, C))
    pw1_b = np.zeros(HIDDEN)
    pw1[: len(knots), N_U] = s
    pw1_b[: len(knots)] = -s * knots
    pw2 = np.zeros((C, HIDDEN))
    pw2[N_GAIN, : len(knots)] = a  # the block's sum is s * (e^u - e^u0)
    dw = np.zeros((C, 33))
    dw[N_U, 32] = 1.0  # the ramps read the current frame through the depthwise step
    block = [dw, np.zeros(C), pw1, pw1_b, pw2, np.zeros(C)]
    # Gain for noise of the input's RMS: the input's RMS is e^LOUD / sqrt(280); the
    # shaped noise of gain G has RMS ~ G * sqrt(mean(shape^2) / 12) (uniform draws;
    # neighbouring frames share half their draws, so the Hann cross-fade adds
    # them coherently).
    per_gain = _NOISE_RMS_PER_GAIN
    scale = d.noise_level / (math.sqrt(_HANN_SUM) * per_gain * s)
    head = np.zeros((240, C))
    shape = _noise_shape()
    head[:, N_GAIN] = shape * scale
    head[:, N_REF] = -shape * scale
    return [conv, bias] + block + [head]


def _filter() -> list[np.ndarray]:
    return [np.zeros((C, C, 3)), np.zeros(C)] + _pass_block() + [np.zeros((512, C))]


def keltor_parameters(design: VoiceDesign | None = None) -> list[np.ndarray]:
    """The 70 tensors of a keltor waveform file, in file order and file shapes (binary16-exact float64)."""
    d = design or VoiceDesign()
    t = _conditioning() + _trunk(d) + _harmonic(d) + _pulse_head(d) + _noise(d) + _filter()
    return _checked(t, 70)


def _checked(t: list[np.ndarray], count: int) -> list[np.ndarray]:
    assert len(t) == count, len(t)
    out = [_f16(x) for x in t]
    for x in out:
        if not np.all(np.isfinite(x)):
            raise ValueError("a designed waveform weight does not fit binary16")
    return out


# Mirran: the branch outputs pass through elu_fast, which is e^v - 1 below zero
# and exactly v above. A channel held at m - _ELU_SHIFT (negative) reads e^(m - shift) - 1,
# and a reference held far below zero reads -1; the heads take their difference.
# The shift keeps m - shift below zero over the whole range of m (loudness
# at most +1.5, f0 at least 55 Hz).
_ELU_SHIFT = 2.0
_ELU_REF = -1000.0


def _pulse_waveform(d: VoiceDesign) -> np.ndarray:
    """One causal pulse at 24 kHz: decaying resonances at the formants, unit energy."""
    n = np.arange(512) / OUT_RATE
    p = np.zeros(512)
    for fc, bw, gain in d.formants:
        p += gain * np.exp(-np.pi * bw * n) * np.sin(2.0 * np.pi * fc * n)
    p -= np.mean(p) * np.hanning(512) / np.mean(np.hanning(512))  # no DC
    return p / np.sqrt(np.sum(p**2))


def mirran_parameters(design: VoiceDesign | None = None) -> list[np.ndarray]:
    """The 65 tensors of a mirran waveform file. The timbre channel has no effect in this form."""
    d = design or VoiceDesign()
    t = _conditioning() + _trunk(d) + _harmonic(d, (-_ELU_SHIFT, 0.0, _ELU_REF))
    # Pulse: waveform * e^(m - shift) * K; the train then has the input's RMS times pulse_level.
    k = d.pulse_level * math.exp(_ELU_SHIFT) * math.sqrt(OUT_RATE / _HANN_SUM)
    w = np.zeros((512, C))
    shape = _pulse_waveform(d)
    w[:, H_M] = shape * k
    w[:, H_REF] = -shape * k
    t += [w]
    # Noise: gain e^(u - shift) from the elu, no floor.
    conv = np.zeros((C, C, 3))
    bias = np.zeros(C)
    conv[N_U, T_U, 2] = 1.0
    bias[N_U] = -_ELU_SHIFT
    bias[N_REF] = _ELU_REF
    t += [conv, bias] + _pass_block() + _pass_block()
    per_gain = _NOISE_RMS_PER_GAIN
    scale = d.noise_level * math.exp(_ELU_SHIFT) / (math.sqrt(_HANN_SUM) * per_gain)
    head = np.zeros((240, C))
    noise = _noise_shape()
    head[:, N_U] = noise * scale
    head[:, N_REF] = -noise * scale
    t += [head]
    return _checked(t, 65)
