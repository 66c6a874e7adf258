"""Training runs end to end on a tiny set, and what it exports is what the engine then plays.

A few optimiser steps of each trainer on a built-in phrase (no generated
data, no synthesiser needed), then the export round trip: the model
directory loads through the public host API, and the engine's streamed
conversion equals the mirror's own chain on the exported weights.
"""

from __future__ import annotations

import os

import numpy as np
import pytest
import torch

import valtrea
from valtrea.audio import resample
from valtrea_train.data import PHONES, TARGET_SPEAKERS
from valtrea_train.engine import engine_pitch
from valtrea_train.export import designed_pitch_bytes, read_parameters, read_speakers, write_model
from valtrea_train.phone import PhoneExtractor
from valtrea_train.synthesis import engine_noise
from valtrea_train.train_phone import new_training as new_phone_training
from valtrea_train.train_phone import train_step as phone_step
from valtrea_train.train_waveform import TARGET_DELAY, other_speaker_features
from valtrea_train.train_waveform import new_training as new_waveform_training
from valtrea_train.train_waveform import train_step as waveform_step
from valtrea_train.waveform import WaveformGenerator

pytestmark = pytest.mark.app

HOPS = 40


@pytest.fixture(scope="module")
def trained(speech, tmp_path_factory):
    torch.manual_seed(0)
    x = torch.from_numpy(speech[: 2 * HOPS * 160].reshape(2, -1).copy())
    # Hop labels from the signal's level: silence, quiet, loud (a stand-in
    # for the synthesisers' phone timings).
    level = x.reshape(2, HOPS, 160).abs().mean(-1)
    y = torch.bucketize(level, torch.tensor([0.01, 0.05]))
    phone, probe, opt = new_phone_training(lr=1e-3)
    phone_losses = [phone_step(phone, probe, opt, x, y)[0] for _ in range(2)]

    model, speakers, wopt = new_waveform_training("keltor", lr=1e-3)
    pitch_path = tmp_path_factory.mktemp("pitch") / "pitch.bin"
    pitch_path.write_bytes(designed_pitch_bytes())
    bins, feats = zip(*(engine_pitch(pitch_path, row.numpy()) for row in x))
    target = resample(speech[: 2 * HOPS * 160], 16_000, 24_000).astype(np.float32).reshape(2, -1)
    target = np.concatenate([np.zeros((2, TARGET_DELAY * 240), np.float32), target[:, : -TARGET_DELAY * 240]], axis=1)
    with torch.no_grad():
        ph = phone.eval()(x)
    draws = torch.from_numpy(engine_noise(2 * HOPS * 240).reshape(2, -1))
    # The second step also asks the phone extractor and its probe to hear the labels in the output.
    heard = np.concatenate([np.full((2, TARGET_DELAY + 1), -1), y.numpy()[:, : -TARGET_DELAY - 1]], axis=1)
    waveform_losses = [
        waveform_step(
            model, speakers, wopt, ph, np.stack(bins), np.stack(feats).transpose(0, 2, 1), target, np.array([0, 1]), draws, content
        )
        for content in (None, (phone.eval(), probe, heard))
    ]
    d = write_model(
        tmp_path_factory.mktemp("model") / "trained",
        form="keltor",
        name="smoke",
        phone=phone.p,
        pitch=designed_pitch_bytes(),
        waveform=model.p,
        speakers=speakers.detach().numpy(),
        speaker_names=TARGET_SPEAKERS,
    )
    return phone_losses, waveform_losses, d


def test_training_steps_give_finite_losses(trained):
    phone_losses, waveform_losses, _ = trained
    assert np.isfinite(phone_losses).all() and np.isfinite(waveform_losses).all()
    assert waveform_losses[0][1] == 0 and waveform_losses[1][1] > 0  # the content loss only where asked for
    assert phone_losses[0] == pytest.approx(np.log(len(PHONES)), rel=0.3)  # chance level at the start


def test_exported_files_are_whole_and_not_private(trained):
    _, _, d = trained
    umask = os.umask(0)
    os.umask(umask)
    for name in ("phone.bin", "pitch.bin", "waveform.bin", "speakers.bin"):
        assert (d / name).stat().st_mode & 0o777 == 0o666 & ~umask, name
    assert sorted(p.name for p in d.iterdir()) == ["phone.bin", "pitch.bin", "speakers.bin", "valtrea.toml", "waveform.bin"]


def test_exported_model_plays_what_the_mirror_computes(trained, speech):
    _, _, d = trained
    model = valtrea.load_model(d)
    assert tuple(model.speaker_names) == TARGET_SPEAKERS
    assert model.delay_hops == TARGET_DELAY  # what the generator was taught, for the plugin's dry line
    audio = speech[: 200 * 160]
    engine_out = model.stream(speaker="kal").process(audio)

    phone = PhoneExtractor().eval()
    read_parameters(phone.p, d / "phone.bin")
    generator = WaveformGenerator("keltor").eval()
    read_parameters(generator.p, d / "waveform.bin")
    bins, feats = engine_pitch(d / "pitch.bin", audio)
    row = torch.from_numpy(read_speakers(d / "speakers.bin")[TARGET_SPEAKERS.index("kal")])
    with torch.no_grad():
        ph = phone(torch.from_numpy(audio)[None])
        ours = generator(ph, bins[None], torch.from_numpy(feats.T[None]), row[None], torch.from_numpy(engine_noise(len(bins) * 240)[None]))[0].numpy()
    assert engine_out.shape == ours.shape
    err = np.sqrt(np.mean((engine_out - ours) ** 2)) / np.sqrt(np.mean(engine_out**2))
    assert err < 2e-3  # the parity bound; a wrong file order or speaker row is off by order one


def test_other_speaker_features_stay_aligned_with_the_hops(speech):
    """Warped crops give one frame per hop, in step with the crop's own hops.

    A stand-in extractor (each hop's log level) shows the timing: the warp
    stretches a crop by up to 28 %, so frames not stretched back would drift
    by up to a quarter of the crop, which the latter half's best lag shows.
    """

    def level(audio: torch.Tensor) -> torch.Tensor:
        return audio.reshape(audio.shape[0], 1, -1, 160).square().mean(-1).add(1e-8).log()

    hops, half = 120, 60
    audio = np.stack([speech[i * 80 * 160 : i * 80 * 160 + hops * 160] for i in range(2)])
    plain = level(torch.from_numpy(audio))
    for seed in range(3):
        warped = other_speaker_features(level, audio, np.random.default_rng(seed))
        assert warped.shape == plain.shape == (2, 1, hops)

        def score(lag: int) -> float:
            a, b = warped[:, :, half:], plain[:, :, half + lag : hops + lag]
            a, b = a - a.mean(-1, keepdim=True), b - b.mean(-1, keepdim=True)
            return torch.nn.functional.cosine_similarity(a.flatten(1), b.flatten(1)).mean().item()

        assert max(range(-8, 1), key=score) in (-1, 0)
