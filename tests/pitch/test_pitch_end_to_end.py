"""PitchEstimator hop by hop against the float64 whole-sequence reference."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

from valtrea import keltor

_spec = importlib.util.spec_from_file_location("pitch_reference", Path(__file__).with_name("pitch_reference.py"))
reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(reference)

RATE = 16000


def resonate(x, frequency, bandwidth):
    """Two-pole resonator (a formant), run sample by sample."""
    r = np.exp(-np.pi * bandwidth / RATE)
    a1, a2 = 2 * r * np.cos(2 * np.pi * frequency / RATE), -r * r
    y = np.zeros_like(x)
    y1 = y2 = 0.0
    for i, v in enumerate(x):
        y0 = v + a1 * y1 + a2 * y2
        y[i] = y0
        y2, y1 = y1, y0
    return y * (1 - r)


def speech_like(seconds, f0_low, f0_high, seed):
    """Voiced syllables (a glottal pulse train with a gliding f0 through two
    formants) separated by unvoiced noise and near-silence, over a low noise floor."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f0 = f0_low + (f0_high - f0_low) * 0.5 * (1 + np.sin(2 * np.pi * 0.7 * t + rng.uniform(0, 6)))
    phase = np.cumsum(f0) / RATE
    pulses = np.diff(np.floor(phase), prepend=0.0)  # one pulse per period
    voiced = resonate(resonate(pulses, 700, 120), 1200, 150)
    unvoiced = resonate(rng.standard_normal(n), 3000, 2000) * 0.05
    syllable = 0.5 * (1 + np.sin(2 * np.pi * 2.3 * t))  # voiced part waxes and wanes
    gate = (np.sin(2 * np.pi * 0.45 * t + 1.0) > -0.6).astype(float)  # pauses with only noise
    x = gate * (voiced / np.abs(voiced).max() * 0.6 * syllable + unvoiced * (1 - syllable))
    x += 1e-3 * rng.standard_normal(n)
    return x[: n - n % 160].astype(np.float32)


@pytest.fixture(scope="module")
def model_and_parameters(tmp_path_factory):
    params, data = reference.random_parameters(2024)
    path = tmp_path_factory.mktemp("pitch") / "pitch.bin"
    path.write_bytes(data)
    model = keltor.PitchEstimator()
    model.read_parameters(str(path))
    return model, params


def run_engine(model, signal):
    context = model.new_context(1)
    pitches, features = [], []
    for start in range(0, len(signal), 160):
        pitch, feature = model(signal[start : start + 160], context)
        pitches.append(pitch[0])
        features.append(feature[0])
    return np.array(pitches), np.array(features, dtype=np.float64)


# Allowed differences, from the approximations the engine makes:
# - loudness: a single-precision fused sum of 560 positive terms, relative
#   error at most 560 * 2^-24 = 3.3e-5, i.e. 0.5 * 3.3e-5 / ln 10 = 7e-6 in the log.
# - class probabilities: the features carry float32 rounding (FFT rounding of
#   about 1e-6 of the window's norm, then log and sqrt), the network float32
#   products with fan-in up to 576 through some twenty layers, which leaves
#   logit errors of a few 1e-5; a probability exp(l - lse) inherits that as a
#   relative error, plus a few 1e-7 from fast_exp. PROB_RTOL allows 1e-4.
# - window masses are sums of such probabilities, so two masses compare
#   wrongly only when within 2 * PROB_RTOL of each other (a near-tie); so do
#   two classes. Near-ties may go either way.
# - octave ratios W / M: both carry PROB_RTOL, and the running sum gives every
#   window the same offset, the rounding of p[48] + 100 to single (at most half
#   an ulp of 100: 3.8e-6), which moves a ratio by up to 3.8e-6 / M.
PROB_RTOL = 1e-4
TIE_MARGIN = 2 * PROB_RTOL
OFFSET = 3.9e-6


@pytest.mark.parametrize("f0_low, f0_high, seed", [(85.0, 180.0, 1), (160.0, 380.0, 2)])
def test_matches_float64_reference(model_and_parameters, f0_low, f0_high, seed):
    model, params = model_and_parameters
    signal = speech_like(2.5, f0_low, f0_high, seed)  # 250 hops
    pitch, features = run_engine(model, signal)
    ref = reference.pitch_estimator(signal, params, TIE_MARGIN)
    assert len(pitch) == len(ref["pitch"]) == 250

    np.testing.assert_allclose(features[:, 0], ref["features"][:, 0], rtol=0, atol=1e-5, err_msg="loudness")
    np.testing.assert_allclose(features[:, 1], ref["features"][:, 1], rtol=PROB_RTOL, atol=0,
                               err_msg="class 0 probability")

    wrong = [i for i in range(len(pitch)) if pitch[i] not in ref["pitches"][i]]
    assert not wrong, f"pitch differs at hops {wrong[:10]}: {pitch[wrong[:10]]} vs {ref['pitch'][wrong[:10]]}"
    ambiguous = sum(len(p) > 1 for p in ref["pitches"])
    assert ambiguous <= 0.05 * len(pitch), f"{ambiguous} near-tie hops: too few clear decisions"
    assert len(np.unique(pitch)) > 20  # many different decisions were compared

    for i in range(len(pitch)):
        allowed = OFFSET / ref["best_mass"][i] + 2 * PROB_RTOL * ref["ratios"][i]
        close = np.all(np.abs(features[i, 2:] - ref["ratios"][i]) <= allowed, axis=1)
        assert close.any(), f"hop {i}: ratios {features[i, 2:]} vs {ref['features'][i, 2:]}"
