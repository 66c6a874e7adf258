"""Designed (not trained) weights for the pitch estimator: an aperiodicity-curve pitch detector.

The estimator's network is used as a fixed signal-processing chain:

* The spectral branch is silent (all zero).
* The lag branch copies the lag features (square roots of the difference
  function, lags 1 ... 256) into 188 channels: every lag 18 ... 154 and every
  other lag 156 ... 256. A hidden unit reads its non-negative input times
  G = 2^15, where ``gelu_tanh`` is exactly the identity (from 6 up), and the
  second layer scales it back by the exact 2^-15. A gain, not an offset:
  adding and removing a constant would leave rounding errors of its size
  (a few millionths for +8), as large as the lag values of near-digital
  silence, and the head's large anchor weights would turn them into a
  confident pitch in a pause. With the gain the curve is exact down to
  about -75 dBFS and only compressed below, never noise.
* Two anchor channels carry +A*L and -A*L, with L the mean lag feature over
  lags 18 ... 256. They dominate the layer norm's standard deviation, so
  after normalisation every channel reads its value divided by about L: the
  lag channels read the level-free aperiodicity curve r(lag) = lag / L
  (near 1 for noise, dipping towards 0 at the period of a periodic signal).
* Two gate channels use GELU as a ramp: an energy gate that opens above
  L ~ 0.008 (about -50 dBFS), and an onset gate that opens when the short-lag
  differences are small against L (a window whose newest samples are silent
  while the older ones are not, the typical end of a syllable).
* The merge convolution adds a quarter of the previous hop to the current
  one; the residual blocks pass their input through; both layer norms have
  unit scale and zero shift.
* The head gives class c >= 18, whose lag is tau_c = 16000 / f_c, the logit
  K*(1 - g_c*r(tau_c)) - sum_k beta_k*K*(1 - r(tau_c/k)) + prior_c, k = 2 ... 5;
  r is read from the lag channels through a small Gaussian interpolation
  kernel whose weights sum to 1; g_c = max(1, 64/tau_c)^0.5 demands deeper
  dips at short lags (where the curve is low anyway for low-pass signals);
  the beta terms mark a class whose half (third, ...) lag is also a dip as
  an octave (a twelfth, ...) too low; the prior leans gently towards
  speaking pitches around 140 Hz. Class 0 (no pitch) gets a threshold plus
  the gates; classes 1 ... 17 (lags beyond 256) are ruled out.

The anchor weights of each head row also cancel the layer norm's mean, so an
all-silent window (every channel 0) gives the flat-curve logits exactly.

Known limit: voices above about 450 Hz (lags under 36 samples) are usually
tracked at a sub-multiple of their pitch. g_c asks a short lag for a deeper
dip than the interpolated curve shows between whole-sample lags, and the
decoder's half-octave window then gathers the nearly equal logits of several
multiples of the period (five, six and seven periods of a 500 Hz voice fall
into one window). Stronger penalties on classes whose short sub-lags dip
mend that for synthetic voices but turn real speech, whose formant ringing
makes such dips, into octave errors.
"""

from __future__ import annotations

import numpy as np

__all__ = ["PitchDesign", "pitch_parameters", "pitch_file_bytes", "class_lags", "LAG_CHANNEL_LAGS"]

SAMPLE_RATE = 16_000.0
BASE_FREQUENCY = 55.0
BINS_PER_OCTAVE = 96
CLASSES = 384
CHANNELS = 192
HIDDEN = 576
MAX_LAG = 256

# Lags (in samples) carried by the 188 curve channels, in channel order.
LAG_CHANNEL_LAGS = np.concatenate([np.arange(18, 155), np.arange(156, 257, 2)])
assert len(LAG_CHANNEL_LAGS) == 188
ANCHOR_POS, ANCHOR_NEG, ENERGY_GATE, ONSET_GATE = 188, 189, 190, 191
# gelu_tanh(y) == y in single precision for y >= 6; the lag features are >= 0,
# and those of speech far above 6 / 2^15. A power of two, so that its
# reciprocal is exact in binary16.
_LINEAR_GAIN = 2.0**15
# Lags whose mean is the reference level L.
_REFERENCE_LAGS = np.arange(18, 257)
# Short lags for the onset gate.
_SHORT_LAGS = np.arange(1, 9)


class PitchDesign:
    """The tunable constants of the design (the defaults are the shipped ones)."""

    def __init__(
        self,
        *,
        k: float = 20.0,
        threshold: float = 8.0,
        beta: float = 0.2,
        sub_betas: tuple[float, ...] = (0.15, 0.1, 0.1),
        short_lag: float = 64.0,
        short_power: float = 0.5,
        anchor: float = 256.0,
        energy_floor: float = 0.008,
        energy_weight: float = 20.0,
        onset_ratio: float = 3.0,
        onset_weight: float = 8.0,
        ramp_gain: float = 3000.0,
        kernel_width: float = 0.5,
        previous_weight: float = 0.25,
        prior_centre_hz: float = 140.0,
        prior_weight: float = 0.25,
    ):
        self.k = k
        self.threshold = threshold
        self.beta = beta
        self.sub_betas = sub_betas
        self.short_lag = short_lag
        self.short_power = short_power
        self.anchor = anchor
        self.energy_floor = energy_floor
        self.energy_weight = energy_weight
        self.onset_ratio = onset_ratio
        self.onset_weight = onset_weight
        self.ramp_gain = ramp_gain
        self.kernel_width = kernel_width
        self.previous_weight = previous_weight
        self.prior_centre_hz = prior_centre_hz
        self.prior_weight = prior_weight


def class_lags() -> np.ndarray:
    """Lag in samples of every class (class 0 gets 0)."""
    c = np.arange(CLASSES, dtype=np.float64)
    lags = SAMPLE_RATE / (BASE_FREQUENCY * np.exp2(c / BINS_PER_OCTAVE))
    lags[0] = 0.0
    return lags


def _kernel(lag: float, width: float) -> np.ndarray:
    """Weights over the 188 curve channels that read the curve at a fractional lag; they sum to 1."""
    spacing = np.where(LAG_CHANNEL_LAGS <= 154, 1.0, 2.0)
    local = np.interp(lag, LAG_CHANNEL_LAGS, spacing)
    w = np.exp(-0.5 * ((LAG_CHANNEL_LAGS - lag) / (width * local)) ** 2)
    w[w < 1e-3] = 0.0
    return w / w.sum()


def _f16(x: np.ndarray) -> np.ndarray:
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


def _head(d: PitchDesign) -> tuple[np.ndarray, np.ndarray]:
    """Head weight [384][192] and bias [384].

    Each row is designed as: logit = bias + q * (c0 + sum_j a_j * reading_j),
    reading_j = value_j / L for the curve and gate channels, q ~ 1 the
    level-normalisation factor (exactly 0 in silence). The anchor weights
    supply c0 and make the row sum zero, which removes the layer norm's mean.
    """
    # After the layer norm a channel reads value / sigma; sigma ~ s * L with s
    # set by the two anchors (the other channels add well under 0.1 %).
    s = d.anchor * np.sqrt(2.0 / CHANNELS)
    lags = class_lags()
    weight = np.zeros((CLASSES, CHANNELS))
    bias = np.zeros(CLASSES)
    hz = BASE_FREQUENCY * np.exp2(np.arange(CLASSES) / BINS_PER_OCTAVE)
    # A gentle prior towards speaking pitches (prior_weight per squared octave
    # away from the centre); it also puts the pitch of unvoiced hops there.
    prior = -d.prior_weight * np.log2(hz / d.prior_centre_hz) ** 2

    def row(cls: int, a: np.ndarray, c0: float, b: float) -> None:
        w = np.zeros(CHANNELS)
        w[: len(a)] = s * a
        # anchor difference: c0; anchor sum: cancel the mean (rows sum to zero)
        diff = s * c0 / d.anchor
        total = -w.sum()
        w[ANCHOR_POS] = 0.5 * (total + diff)
        w[ANCHOR_NEG] = 0.5 * (total - diff)
        weight[cls] = w
        bias[cls] = b

    for cls in range(18, CLASSES):
        tau = lags[cls]
        g = max(1.0, d.short_lag / tau) ** d.short_power
        a = np.zeros(CHANNELS)
        a[:188] -= d.k * g * _kernel(tau, d.kernel_width)
        c0 = d.k * g
        # A dip at half (a third, ...) of the class's lag: the class is an
        # octave (a twelfth, ...) below the voice's pitch.
        for part, share in zip((2.0, 3.0, 4.0, 5.0), (d.beta,) + tuple(d.sub_betas)):
            if tau / part >= LAG_CHANNEL_LAGS[0] and share:
                a[:188] += share * d.k * _kernel(tau / part, d.kernel_width)
                c0 -= share * d.k
        row(cls, a, c0, d.k * (1.0 - g) + prior[cls])
    # Class 0: threshold; plus energy_weight while the energy gate is closed,
    # plus onset_weight while the onset gate is open.
    a = np.zeros(CHANNELS)
    a[ENERGY_GATE] = -d.energy_weight
    a[ONSET_GATE] = d.onset_weight
    row(0, a, 0.0, d.threshold + d.energy_weight)
    for cls in range(1, 18):
        bias[cls] = -60.0
    return weight, bias


def pitch_parameters(design: PitchDesign | None = None) -> list[np.ndarray]:
    """The 52 tensors of the pitch parameter file, in file order and file shapes (float64, binary16-exact)."""
    d = design or PitchDesign()
    t: list[np.ndarray] = []
    z = np.zeros
    t += [z((CHANNELS, CHANNELS)), z(CHANNELS), z((CHANNELS, CHANNELS)), z(CHANNELS)]  # spectral branch

    fc1 = np.zeros((CHANNELS, MAX_LAG))
    fc1_b = np.zeros(CHANNELS)
    fc2 = np.zeros((CHANNELS, CHANNELS))
    fc2_b = np.zeros(CHANNELS)
    for ch, lag in enumerate(LAG_CHANNEL_LAGS):
        fc1[ch, lag - 1] = _LINEAR_GAIN
        fc2[ch, ch] = 1.0 / _LINEAR_GAIN
    # Reference level: hidden = G * L (linear), then +-A * L.
    mean_w = _f16(np.full(len(_REFERENCE_LAGS), 1.0 / len(_REFERENCE_LAGS)))
    level_w = _f16(mean_w * _LINEAR_GAIN)
    fc1[ANCHOR_POS, _REFERENCE_LAGS - 1] = level_w
    for ch, sign in ((ANCHOR_POS, 1.0), (ANCHOR_NEG, -1.0)):
        # Dividing by the rounded weights' sum makes L a true mean.
        fc2[ch, ANCHOR_POS] = sign * d.anchor / level_w.sum()
    # Energy gate: hidden = gelu(G * (L - floor)), value = hidden / G ~ max(0, L - floor).
    fc1[ENERGY_GATE, _REFERENCE_LAGS - 1] = d.ramp_gain * mean_w
    fc1_b[ENERGY_GATE] = -d.ramp_gain * d.energy_floor
    fc2[ENERGY_GATE, ENERGY_GATE] = 1.0 / d.ramp_gain
    # Onset gate: hidden = gelu(G * (L - ratio * S)), S the mean lag over 1 ... 8;
    # value ~ max(0, L - ratio * S), read as max(0, 1 - ratio * S / L).
    fc1[ONSET_GATE, _REFERENCE_LAGS - 1] = d.ramp_gain * mean_w
    fc1[ONSET_GATE, _SHORT_LAGS - 1] -= d.ramp_gain * d.onset_ratio / len(_SHORT_LAGS)
    fc2[ONSET_GATE, ONSET_GATE] = 1.0 / d.ramp_gain
    t += [fc1, fc1_b, fc2, fc2_b]

    merge = np.zeros((CHANNELS, CHANNELS, 3))
    for ch in range(CHANNELS):
        merge[ch, ch, 2] = 1.0
        merge[ch, ch, 1] = d.previous_weight
    t += [merge, z(CHANNELS), np.ones(CHANNELS), z(CHANNELS)]
    for _ in range(6):
        t += [z((CHANNELS, 33)), z(CHANNELS), z((HIDDEN, CHANNELS)), z(HIDDEN), z((CHANNELS, HIDDEN)), z(CHANNELS)]
    weight, bias = _head(d)
    t += [np.ones(CHANNELS), z(CHANNELS), weight, bias]
    out = [_f16(x) for x in t]
    for x in out:
        if not np.all(np.isfinite(x)):
            raise ValueError("a designed pitch weight does not fit binary16")
    return out


def pitch_file_bytes(design: PitchDesign | None = None) -> bytes:
    """The designed pitch estimator as the bytes of its parameter file."""
    return b"".join(np.asarray(a, dtype=np.float64).astype("<f2").tobytes() for a in pitch_parameters(design))
