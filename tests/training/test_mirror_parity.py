"""A model exported from the training mirror and run by the engine gives the mirror's own output.

The mirror computes each model over the whole sequence in float32 PyTorch
with exact sigmoid, tanh and exp; the engine runs hop by hop with binary16
weights (the same values: the mirror's weights are rounded to binary16
before the comparison), an approximate reciprocal in its gates (relative
error at most 1.5·2^-12 ≈ 3.7e-4), a table-driven exponential (about 1e-7)
and its own FFT. Those differences are far below what a wrong layer,
order or offset produces (relative errors of order one), so each comparison
allows a small multiple of them, and the planted faults below show that the
check catches the kind of mistake a mirror makes.
"""

from __future__ import annotations

import numpy as np
import pytest
import torch

from valtrea.demo import write_demo_model
from valtrea_train.engine import engine_phone, engine_pitch, engine_waveform
from valtrea_train.export import designed_pitch_bytes, read_parameters, round_to_half, write_parameters
from valtrea_train.phone import PhoneExtractor
from valtrea_train.pitch import PitchEstimator, track
from valtrea_train.synthesis import engine_noise
from valtrea_train.waveform import WaveformGenerator

pytestmark = pytest.mark.app


def _relative_rms(ours: np.ndarray, theirs: np.ndarray) -> float:
    return float(np.sqrt(np.mean((ours - theirs) ** 2)) / np.sqrt(np.mean(theirs**2)))


@pytest.fixture(scope="module")
def phone_run(speech, tmp_path_factory):
    model = PhoneExtractor(seed=1).eval()
    round_to_half(model.p)
    path = write_parameters(model.p, tmp_path_factory.mktemp("phone") / "phone.bin")
    with torch.no_grad():
        ours = model(torch.from_numpy(speech)[None])[0].T.numpy()
    return model, path, ours


def test_phone_extractor_matches_engine(phone_run, speech):
    _, path, ours = phone_run
    theirs = engine_phone(path, speech)
    assert ours.shape == theirs.shape == (len(speech) // 160, 256)
    # Gate errors of 3.7e-4 pass through three recurrent layers and nine
    # normalised stages: a few 1e-4 of the output's scale, never 1e-2.
    assert _relative_rms(ours, theirs) < 2e-3
    assert np.abs(ours - theirs).max() < 2e-2 * np.abs(theirs).max()


def test_phone_check_catches_swapped_gates(phone_run, speech, tmp_path):
    # A mirror that confused the reset and update gate rows of one layer.
    model, _, ours = phone_run
    w = model.p["gru_weight_ih[1]"].detach().clone()
    bad = PhoneExtractor(init={name: model.p[name].detach() for name in (t.name for t in model.p.tensors)})
    with torch.no_grad():
        bad.p["gru_weight_ih[1]"][:256] = w[256:512]
        bad.p["gru_weight_ih[1]"][256:512] = w[:256]
    theirs = engine_phone(write_parameters(bad.p, tmp_path / "phone.bin"), speech)
    assert _relative_rms(ours, theirs) > 2e-2


def test_pitch_estimator_matches_engine(speech, tmp_path):
    path = tmp_path / "pitch.bin"
    path.write_bytes(designed_pitch_bytes())
    model = PitchEstimator().eval()
    read_parameters(model.p, path)
    bins, features = track(model, speech)
    engine_bins, engine_features = engine_pitch(path, speech)
    # The signal features are computed differently (double-precision sums
    # here, a single-precision FFT correlation there); the decoded pitch
    # may move by a bin where two bins are nearly tied.
    assert np.mean(np.abs(bins - engine_bins) <= 1) > 0.98
    assert np.mean(bins == engine_bins) > 0.9
    np.testing.assert_allclose(features[:, :2], engine_features[:, :2], atol=1e-3)  # loudness, class 0
    # The octave ratios divide window masses by the winning one; where class
    # 0 holds nearly everything those masses are rounding remainders, so
    # they are compared where the hop is voiced.
    voiced = engine_features[:, 1] < 0.5
    assert voiced.mean() > 0.3
    np.testing.assert_allclose(features[voiced, 2:], engine_features[voiced, 2:], atol=2e-3)


def _waveform_inputs(speech, hops):
    rng = np.random.default_rng(3)
    t = np.arange(hops)
    bins = (120 + 40 * np.sin(t / 17.0)).astype(np.int32)  # a gliding pitch, 80-230 Hz
    features = np.stack([np.sin(t / 9.0) - 1.5, 0.1 + 0.05 * np.cos(t / 5.0), 0.2 * np.ones(hops), 0.3 * np.ones(hops)], axis=1).astype(np.float32)
    phone = (rng.standard_normal((hops, 256)) * 0.5).astype(np.float32)
    speaker = (rng.standard_normal(256) * 0.3).astype(np.float32)
    return phone, bins, features, speaker


def _mirror_waveform(model, phone, bins, features, speaker, draws):
    with torch.no_grad():
        return model(
            torch.from_numpy(phone.T[None]),
            bins[None],
            torch.from_numpy(features.T[None]),
            torch.from_numpy(speaker[None]),
            torch.from_numpy(draws[None]),
        )[0].numpy()


@pytest.mark.parametrize("form", ["keltor", "mirran"])
@pytest.mark.parametrize("weights", ["designed", "trained-start"])
def test_waveform_generator_matches_engine(form, weights, speech, tmp_path):
    hops = 300
    phone, bins, features, speaker = _waveform_inputs(speech, hops)
    if weights == "designed":
        path = write_demo_model(tmp_path, form) / "waveform.bin"
        model = WaveformGenerator(form).eval()
        read_parameters(model.p, path)
    else:
        model = WaveformGenerator(form, seed=2).eval()
        round_to_half(model.p)
        path = write_parameters(model.p, tmp_path / "waveform.bin")
    draws = engine_noise(hops * 240)
    ours = _mirror_waveform(model, phone, bins, features, speaker, draws)
    theirs = engine_waveform(form, path, phone, bins, features, speaker)
    assert ours.shape == theirs.shape == (hops * 240,)
    assert np.sqrt(np.mean(theirs**2)) > 1e-4  # a real signal, not silence
    # Trained-style weights: measured 7e-5 (keltor) and 1.3e-4 (mirran). The
    # designed voice works its activations on steep slopes: perturbing the
    # mirror's SiLU alone by the engine's 3.7e-4 reciprocal error moves its
    # output by about 1.6 %, so it is held to a looser bound (measured 1.7e-3).
    assert _relative_rms(ours, theirs) < (5e-3 if weights == "designed" else 1e-3)
    # The planted fault a mirror easily makes: noise frames built from the
    # current hop's draws only (the engine's hop h uses the draws of hops
    # h-1 and h).
    shifted = _mirror_waveform(model, phone, bins, features, speaker, np.concatenate([draws[240:], np.zeros(240, np.float32)]))
    assert _relative_rms(shifted, theirs) > 2e-2
