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
log-level m = LOUD + RATE, the voicing p = UNVOICED, the noise log-level
u = LOUD - gn * (1 - p) and the timbre, each beside its negation, plus two
large constant anchors +-A. Mirrored pairs keep the layer norms' mean at
zero and the anchors fix their standard deviation, so with gamma equal to
that deviation both layer norms pass the frame through. The residual blocks
pass through (zero ``pw2``).

Harmonic branch: the current tap adds +30 to the log-level and timbre
channels and makes a +30 reference, so ``silu_fast`` stays linear. Its first
block takes the voicing cut off m: the noise has the power share
e^(-2 gn (1 - p)) of a hop and the pulses the rest, so an uncertain hop is a
mixture at the input's level rather than a dip (GELU ramps in p build the
cut). Its second block puts a soft ceiling on m, so that the pulse train's
peak stays below ``pulse_peak`` for any input, and clamps the timbre to the
designed speakers' range, so that no speaker row can brighten the pulses
past that bound. The pulse head reads (channel - reference): log-magnitude
of bin k = m + envelope_k + tilt_k * timbre, a vowel-like formant envelope,
and zero phases.

Noise branch: the noise head has no exponential, so its one residual block
builds the gain e^u - e^u0 (zero below the floor u0), under a soft ceiling
that keeps the shaped noise's peak below ``noise_peak``, from GELU ramps:
hidden units gelu(S * (u - u_i)) at knots u_i, summed with the slope changes
of the piecewise-linear interpolant into one channel; the head spreads that
gain over a high-tilted noise spectrum.

Filter branch: all zero, so the output filter is the unit impulse.
"""

from __future__ import annotations

import math

import numpy as np

from ..constants import BASE_FREQUENCY, BINS_PER_OCTAVE, PITCH_BINS
from ..constants import OUT_RATE as _OUT_RATE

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
OUT_RATE = float(_OUT_RATE)
# Conditioning channels.
LOUD, RATE, UNVOICED, REF, TIMBRE = 0, 1, 2, 3, 4
TIMBRE_CHANNEL = TIMBRE
# Trunk channels (pairs: value, negation).
T_M, T_MN, T_U, T_UN, T_B, T_BN, T_AP, T_AN, T_P, T_PN, T_L, T_LN = range(12)
# Harmonic and noise branch channels.
H_M, H_B, H_REF, H_P, H_L = 0, 1, 2, 3, 4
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
        unvoiced_pulse_cut: float = 10.0,
        cut_ramp_gain: float = 40.0,
        cut_knot_step: float = 0.05,
        voiced_noise_cut: float = 1.0,
        noise_floor_loudness: float = -1.4,
        floor_slope: float = 40.0,
        noise_level: float = 0.4,
        pulse_level: float = 0.4,
        knot_step: float = 0.1,
        ramp_gain: float = 40.0,
        pulse_peak: float = 0.75,
        noise_peak: float = 0.2,
        ceiling_knee: float = 0.25,
        timbre_limit: float = 2.0,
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
        self.cut_ramp_gain = cut_ramp_gain
        self.cut_knot_step = cut_knot_step
        self.voiced_noise_cut = voiced_noise_cut
        self.noise_floor_loudness = noise_floor_loudness
        self.floor_slope = floor_slope
        self.noise_level = noise_level
        self.pulse_level = pulse_level
        self.knot_step = knot_step
        self.ramp_gain = ramp_gain
        self.formants = formants
        self.tilt_per_timbre_db = tilt_per_timbre_db
        self.pulse_peak = pulse_peak
        self.noise_peak = noise_peak
        self.ceiling_knee = ceiling_knee
        self.timbre_limit = timbre_limit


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
    bins = np.arange(PITCH_BINS)
    f0 = BASE_FREQUENCY * np.exp2(bins / BINS_PER_OCTAVE)
    emb = np.zeros((PITCH_BINS, C))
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
    # The bare level, for the pulses' floor in the harmonic branch.
    cur[T_L, [LOUD, REF]] = [1.0, -1.0]
    for pos, neg in ((T_M, T_MN), (T_U, T_UN), (T_B, T_BN), (T_P, T_PN), (T_L, T_LN)):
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


def _ramp_fit(
    knots: np.ndarray, gain: float, grid: np.ndarray, target: np.ndarray, end_slope: float | None = None
) -> np.ndarray:
    """Slope changes a_i with sum_i a_i * gelu(gain (x - knot_i)) / gain ~ target(x) on the grid.

    The ramps are fitted as ``gelu_tanh`` really is, not as ideal corners.
    With ``end_slope`` the sum of the a_i (the slope beyond the last knot) is
    pinned to it, so that the curve keeps its intended course for any input
    beyond the fitted range.
    """
    basis = _gelu(gain * (grid[:, None] - knots[None, :])) / gain
    if end_slope is not None:
        pin = 1e4
        basis = np.vstack([basis, np.full(len(knots), pin)])
        target = np.append(target, pin * end_slope)
    a, *_ = np.linalg.lstsq(basis, target, rcond=None)
    return a


def _softplus(x: np.ndarray, width: float) -> np.ndarray:
    return width * np.logaddexp(0.0, x / width)


def _pulse_cut(d: VoiceDesign, p: np.ndarray) -> np.ndarray:
    """Log-amplitude taken off the pulses at class0_probability p.

    The noise's power share is e^(-2 gn (1 - p)) (see ``_trunk``) and both
    sources are calibrated to the same level, so taking the rest,
    1 - e^(-2 gn (1 - p)), for the pulses keeps the output's level at the
    input's whatever the estimator's confidence: an uncertain hop is a
    mixture, not a dip. Capped at ``unvoiced_pulse_cut`` (silence).
    """
    share = -np.expm1(-2.0 * d.voiced_noise_cut * np.clip(1.0 - p, 0.0, None))
    return np.minimum(d.unvoiced_pulse_cut, -0.5 * np.log(np.maximum(share, 1e-30)))


def _cut_block(d: VoiceDesign) -> list[np.ndarray]:
    """Harmonic block 0: m -= cut(p), a piecewise-linear stand-in built from GELU ramps in p, and the floor."""
    s = d.cut_ramp_gain
    knots = np.arange(0.0, 1.0 + 1e-9, d.cut_knot_step)
    grid = np.linspace(0.0, 1.0, 2001)
    base = float(_pulse_cut(d, np.zeros(1))[0])
    a = _ramp_fit(knots, s, grid, _pulse_cut(d, grid) - base)
    dw = np.zeros((C, 33))
    dw[H_P, 32] = 1.0
    pw1 = np.zeros((HIDDEN, C))
    pw1_b = np.zeros(HIDDEN)
    pw1[: len(knots), H_P] = s
    pw1_b[: len(knots)] = -s * knots
    pw2 = np.zeros((C, HIDDEN))
    pw2_b = np.zeros(C)
    pw2[H_M, : len(knots)] = -a / s
    pw2_b[H_M] = -base
    block = [dw, np.zeros(C), pw1, pw1_b, pw2, pw2_b]
    # Below the floor the pulses go too, whatever the voicing.
    dw[H_L, 32] = 1.0
    _floor_ramp(d, block, len(knots), H_L, H_M)
    return block


def _ceiling_knots(d: VoiceDesign, ceiling: float) -> tuple[np.ndarray, np.ndarray]:
    """Ramps for softplus(x - ceiling), so that x - softplus(x - ceiling) approaches the ceiling from below."""
    w = d.ceiling_knee
    knots = ceiling + w * np.arange(-5.0, 6.0 + 1e-9, 0.25)
    grid = np.linspace(ceiling - 8.0 * w, ceiling + 12.0 * w, 2001)
    return knots, _ramp_fit(knots, d.ramp_gain, grid, _softplus(grid - ceiling, w), end_slope=1.0)


def _ceiling_block(
    d: VoiceDesign, channel: int, offset: float, ceiling: float, timbre: tuple[int, float] | None = None
) -> list[np.ndarray]:
    """A residual block that puts a soft ceiling on one channel's value (channel - offset), and
    optionally clamps a second (timbre) channel to +-timbre_limit with two ramps."""
    s = d.ramp_gain
    knots, a = _ceiling_knots(d, ceiling)
    n = len(knots)
    dw = np.zeros((C, 33))
    dw_b = np.zeros(C)
    pw1 = np.zeros((HIDDEN, C))
    pw1_b = np.zeros(HIDDEN)
    pw2 = np.zeros((C, HIDDEN))
    dw[channel, 32] = 1.0
    dw_b[channel] = -offset
    pw1[:n, channel] = s
    pw1_b[:n] = -s * knots
    pw2[channel, :n] = -a / s
    if timbre is not None:
        ch, off = timbre
        dw[ch, 32] = 1.0
        dw_b[ch] = -off
        lim = d.timbre_limit
        pw1[n, ch], pw1_b[n], pw2[ch, n] = s, -s * lim, -1.0 / s
        pw1[n + 1, ch], pw1_b[n + 1], pw2[ch, n + 1] = -s, -s * lim, 1.0 / s
    return [dw, dw_b, pw1, pw1_b, pw2, np.zeros(C)]


def _floor_ramp(d: VoiceDesign, block: list[np.ndarray], unit: int, level: int, target: int) -> None:
    """Add to a residual block one hidden unit that takes floor_slope * max(0, u0 - level) off target.

    u0 is the noise floor (``noise_floor_loudness``), just above the lowest
    loudness the estimator reports (-1.5, where its window energy is
    clamped): input at or below that floor, near-digital silence included,
    reads as that floor, and without this cut the voice would keep that
    floor's level, an audible hiss or buzz in every pause. The block's
    depthwise step must pass the level channel's current frame through. One
    GELU ramp, exactly zero from 6 / ramp_gain above u0 on.
    """
    s = d.ramp_gain
    u0 = math.log(10.0) * d.noise_floor_loudness
    _, _, pw1, pw1_b, pw2, _ = block
    pw1[unit, level] = -s
    pw1_b[unit] = s * u0
    pw2[target, unit] = -d.floor_slope / s


def _floor_block(d: VoiceDesign, channel: int, offset: float) -> list[np.ndarray]:
    """A residual block that cuts one channel's value u = channel - offset below the floor (``_floor_ramp``)."""
    dw = np.zeros((C, 33))
    dw_b = np.zeros(C)
    dw[channel, 32] = 1.0
    dw_b[channel] = -offset
    block = [dw, dw_b, np.zeros((HIDDEN, C)), np.zeros(HIDDEN), np.zeros((C, HIDDEN)), np.zeros(C)]
    _floor_ramp(d, block, 0, channel, channel)
    return block


def _harmonic(
    d: VoiceDesign, ceiling: float, offsets: tuple[float, float, float] = (_BRANCH_OFFSET,) * 3
) -> list[np.ndarray]:
    conv = np.zeros((C, C, 3))
    bias = np.zeros(C)
    conv[H_M, T_M, 2] = 1.0
    conv[H_B, T_B, 2] = 1.0
    conv[H_P, T_P, 2] = 1.0
    conv[H_L, T_L, 2] = 1.0  # read by the blocks only, never by the heads
    bias[[H_M, H_B, H_REF]] = offsets
    # Block 0 takes the voicing cut off the pulse log-level; block 1 puts the
    # ceiling on it and keeps the timbre within the designed speakers' range,
    # so that the pulse train's peak stays bounded whatever the input and the
    # speaker row.
    return (
        [conv, bias]
        + _cut_block(d)
        + _ceiling_block(d, H_M, offsets[0], ceiling, timbre=(H_B, offsets[1]))
    )


def _train_bound(envelope: np.ndarray) -> float:
    """Largest sum over overlapping pulses of |pulse| in a steady train at any pitch bin and phase.

    ``envelope`` bounds |pulse| over the fractional delays. The sum is periodic
    in the period T, so one period of start offsets covers every phase.
    """
    worst = 0.0
    for b in range(384):
        period = OUT_RATE / (55.0 * 2.0 ** (b / 96))
        starts = np.arange(int(math.ceil(period)))[:, None] + period * np.arange(int(512 / period) + 1)[None, :]
        idx = np.floor(starts).astype(int)
        worst = max(worst, float(np.max(np.sum(np.where(idx < 512, envelope[np.minimum(idx, 511)], 0.0), axis=1))))
    return worst


def _delayed(frame_spectrum: np.ndarray, delay: float) -> np.ndarray:
    k = np.arange(len(frame_spectrum))
    return np.fft.irfft(frame_spectrum * np.exp(-2j * np.pi * k * delay / 512), 512)


def _keltor_pulse_bound(d: VoiceDesign) -> float:
    """Peak of a keltor pulse train per unit of e^(m + head constant), over the fractional
    delays and the timbre range the harmonic branch lets through."""
    f = np.arange(257) * OUT_RATE / 512
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(512) / 512)
    env = _pulse_envelope(d)
    unit_tilt = (d.tilt_per_timbre_db / 20.0 * math.log(10.0)) * (f / 4000.0 - 0.5)
    envelope = np.zeros(512)
    for t in np.linspace(-d.timbre_limit, d.timbre_limit, 9):
        spectrum = np.exp(env + t * unit_tilt).astype(complex)
        spectrum[2:256:2] *= -1.0
        for delay in np.linspace(0.0, 1.0, 9):
            envelope = np.maximum(envelope, np.abs(_delayed(spectrum, delay) * window))
    return _train_bound(envelope)


def _mirran_pulse_bound(d: VoiceDesign) -> float:
    """Peak of a mirran pulse train per unit of the designed unit-energy pulse's scale."""
    spectrum = np.fft.rfft(_pulse_waveform(d))
    envelope = np.zeros(512)
    for delay in np.linspace(0.0, 1.0, 9):
        envelope = np.maximum(envelope, np.abs(_delayed(spectrum, delay)))
    return _train_bound(envelope)


def _noise_gain_ceiling(d: VoiceDesign) -> float:
    """Largest noise gain G (the gains are shape * noise_level * G / (sqrt(280) * rms per gain))
    whose output cannot pass noise_peak: draws lie in [-0.5, 0.5], a shaped frame is their
    circular convolution with the shape's impulse response, and the Hann cross-fade of two
    frames is a convex mix."""
    response = np.fft.irfft(np.concatenate([[0.0], _noise_shape()]), 480)
    per_gain = d.noise_level / (math.sqrt(_HANN_SUM) * _NOISE_RMS_PER_GAIN)
    return d.noise_peak / (0.5 * float(np.sum(np.abs(response))) * per_gain)


def _pulse_head_constant(d: VoiceDesign) -> float:
    # Amplitude: the input's RMS (e^LOUD / sqrt(280)) times sqrt(24000 / f0)
    # (e^RATE * sqrt(24000)) gives a pulse train of the input's RMS.
    return math.log(d.pulse_level) - 0.5 * math.log(_HANN_SUM) + 0.5 * math.log(OUT_RATE)


def _keltor_pulse_ceiling(d: VoiceDesign) -> float:
    """Ceiling on the pulse log-level m for a pulse-train peak of at most pulse_peak."""
    return math.log(d.pulse_peak / _keltor_pulse_bound(d)) - _pulse_head_constant(d)


def _pulse_head(d: VoiceDesign) -> list[np.ndarray]:
    w = np.zeros((512, C))
    b = np.zeros(512)
    env = _pulse_envelope(d)
    const = _pulse_head_constant(d)
    f = np.arange(257) * OUT_RATE / 512
    tilt = (d.tilt_per_timbre_db / 20.0 * math.log(10.0)) * (f / 4000.0 - 0.5)
    w[:257, H_M] = 1.0
    w[:257, H_B] = tilt
    w[:257, H_REF] = -1.0 - tilt
    b[:257] = env + const
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(512) / 512)
    return [w, b, window]


def _noise_gain(d: VoiceDesign, u: np.ndarray) -> np.ndarray:
    """The noise gain at log-level u: e^u above the floor e^u0, under a soft ceiling."""
    u0 = math.log(10.0) * d.noise_floor_loudness
    top = math.log(_noise_gain_ceiling(d))
    return np.maximum(0.0, np.exp(u - _softplus(u - top, d.ceiling_knee)) - math.exp(u0))


def _noise_knots(d: VoiceDesign) -> tuple[np.ndarray, np.ndarray]:
    """Knots u_i and slope changes a_i: sum_i a_i * gelu(S (u - u_i)) / S ~ the noise gain,
    flat beyond the last knot."""
    u0 = math.log(10.0) * d.noise_floor_loudness
    top = math.log(_noise_gain_ceiling(d))
    knots = u0 + d.knot_step * np.arange(HIDDEN)
    knots = knots[knots <= top + 6.0 * d.ceiling_knee]
    # Fit on a fine grid with the ramps as they really are.
    grid = np.linspace(u0 - 0.5, top + 12.0 * d.ceiling_knee, 4000)
    return knots, _ramp_fit(knots, d.ramp_gain, grid, _noise_gain(d, grid), end_slope=0.0)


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
    t = _conditioning() + _trunk(d) + _harmonic(d, _keltor_pulse_ceiling(d)) + _pulse_head(d) + _noise(d) + _filter()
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
# The pulse ceiling keeps m - shift below zero for any input.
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
    # Pulse: waveform * e^(m - shift) * K; the train then has the input's RMS times pulse_level.
    k = d.pulse_level * math.exp(_ELU_SHIFT) * math.sqrt(OUT_RATE / _HANN_SUM)
    ceiling = math.log(d.pulse_peak / (_mirran_pulse_bound(d) * k)) + _ELU_SHIFT
    # The ceiling also keeps m - shift below zero, where elu_fast is the exponential.
    if ceiling >= _ELU_SHIFT:
        raise ValueError("the pulse ceiling must keep the mirran pulse level in the exponential range")
    t = _conditioning() + _trunk(d) + _harmonic(d, ceiling, (-_ELU_SHIFT, 0.0, _ELU_REF))
    w = np.zeros((512, C))
    shape = _pulse_waveform(d)
    w[:, H_M] = shape * k
    w[:, H_REF] = -shape * k
    t += [w]
    # Noise: gain e^(u - shift) from the elu, under the same ceiling as the
    # keltor noise (a GELU-ramp ceiling on u in the first block) and above the
    # same floor (a steep cut below it in the second).
    conv = np.zeros((C, C, 3))
    bias = np.zeros(C)
    conv[N_U, T_U, 2] = 1.0
    bias[N_U] = -_ELU_SHIFT
    bias[N_REF] = _ELU_REF
    top = math.log(_noise_gain_ceiling(d))
    t += [conv, bias] + _ceiling_block(d, N_U, -_ELU_SHIFT, top) + _floor_block(d, N_U, -_ELU_SHIFT)
    per_gain = _NOISE_RMS_PER_GAIN
    scale = d.noise_level * math.exp(_ELU_SHIFT) / (math.sqrt(_HANN_SUM) * per_gain)
    head = np.zeros((240, C))
    noise = _noise_shape()
    head[:, N_U] = noise * scale
    head[:, N_REF] = -noise * scale
    t += [head]
    return _checked(t, 65)
