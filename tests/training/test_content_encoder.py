"""The content encoder's training: teacher frames against hops, augmentation that keeps labels in step, a few steps.

No teacher is downloaded: the frame arithmetic is checked against the
convolution stack that wav2vec 2.0's configuration describes, the unit
targets on a tiny cache made here.
"""

from __future__ import annotations

import numpy as np
import pytest
import torch

from valtrea_train import augment
from valtrea_train.teacher import FIELD, STRIDE, UNITS, frames, hop_units
from valtrea_train.train_content import LABEL_DELAY, Clip, delayed, make_batch, new_training, train_step, unit_accuracy

pytestmark = pytest.mark.app


def test_teacher_frames_follow_its_convolutions():
    # wav2vec 2.0 base: kernels (10, 3, 3, 3, 3, 2, 2), strides (5, 2, 2, 2, 2, 2, 2).
    kernels, strides = (10, 3, 3, 3, 3, 2, 2), (5, 2, 2, 2, 2, 2, 2)
    for n in (0, 399, 400, 719, 720, 16000, 16159, 48000 + 77):
        length = n
        for k, s in zip(kernels, strides):
            length = max((length - k) // s + 1, 0)
        assert frames(n) == length, n
    assert (FIELD, STRIDE) == (400, 320)


def test_hop_units_give_each_frame_two_hops():
    np.testing.assert_array_equal(hop_units(np.array([7, 8, 9]), 7), [7, 7, 8, 8, 9, 9, -1])
    np.testing.assert_array_equal(delayed(np.arange(6)), [-1] * LABEL_DELAY + list(range(6 - LABEL_DELAY)))


def test_speed_warp_maps_each_hop_to_its_source():
    # A clip whose hop k holds a tone at a frequency that encodes k: after the warp, hop t must hold source hop map[t].
    hops, factor = 60, 1.12
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(int(np.ceil(hops * factor)) * 160) * 0.1).astype(np.float32)
    level = np.repeat(np.arange(len(x) // 160) % 7 + 1.0, 160).astype(np.float32)
    y, source = augment.speed_warp(x * level, hops, factor)
    ly, _ = augment.speed_warp(level, hops, factor)
    assert y.shape == (hops * 160,) and source.shape == (hops,)
    assert source[0] == 0 and np.all(np.diff(source) >= 0) and source[-1] == int((hops - 0.5) * factor)
    # The warped level, read at mid-hop, is the level of the source hop the map names (away from hop edges).
    mid = ly.reshape(hops, 160)[:, 80]
    expected = np.arange(len(x) // 160)[source] % 7 + 1.0
    assert np.mean(np.abs(mid - expected) < 0.5) > 0.8


@pytest.mark.parametrize("transform", ["reverb", "band_filter", "codec", "add_noise", "level", "condition"])
def test_conditions_keep_length_and_stay_finite(transform, speech):
    x = speech[:32000]
    for seed in range(4):
        y = getattr(augment, transform)(x, np.random.default_rng(seed))
        assert y.shape == x.shape and y.dtype == np.float32 and np.isfinite(y).all()
        assert 0 < np.abs(y).max() < 4


def test_a_few_distillation_steps_learn_the_units(speech):
    # Stand-in units: each hop's loudness class, a signal feature the network can learn in a few steps.
    hops = len(speech) // 160
    loud = np.abs(speech[: hops * 160].reshape(hops, 160)).mean(1)
    units = np.digitize(loud, np.quantile(loud, [0.33, 0.66])).astype(np.int64)
    clip = Clip("piper-test", np.round(speech[: hops * 160] * 32767).astype(np.int16), units)
    groups = {"piper": [clip], "recorded": [Clip("asterisk-fr", clip.audio, units)]}
    torch.manual_seed(0)
    model, head, opt = new_training(lr=2e-3)
    rng = np.random.default_rng(0)
    x, y = make_batch(groups, rng, 2, 100)
    assert x.shape == (2, 16000) and y.shape == (2, 100) and (y[:, :LABEL_DELAY] == -1).all()
    losses = [train_step(model, head, opt, *make_batch(groups, rng, 4, 100))[0] for _ in range(12)]
    assert np.isfinite(losses).all()
    assert losses[0] == pytest.approx(np.log(UNITS), rel=0.35)  # chance among the units at the start
    assert np.mean(losses[-3:]) < losses[0] - 1.0
    assert 0 <= unit_accuracy(model, head, [clip]) <= 1


def test_speaker_probe_tells_voice_from_content(tmp_path, monkeypatch):
    """Features that carry the speaker are named per hop; features that carry only the sentence are at chance.

    Every speaker says the same sentences, and the probe learns on some
    sentences and is tested on others, so content cannot give the speaker away.
    """
    from valtrea_train.probe_speaker import probe

    monkeypatch.setenv("VALTREA_TRAIN_CACHE", str(tmp_path))
    speakers = ("a", "b", "c", "d")
    rng = np.random.default_rng(0)
    for k, voice in enumerate(speakers):
        folder = tmp_path / "speech" / voice
        folder.mkdir(parents=True)
        for i in range(12):
            # Audio whose first sample encodes the speaker, the second the sentence; loud enough to count as speech.
            audio = (rng.standard_normal(160 * 30) * 3000).astype(np.int16)
            audio[0], audio[1] = k, i
            np.savez(folder / f"{10_000 + i:05d}.npz", audio=audio, labels=np.full(30, -1, np.int16), voice=voice, text=str(i), index=10_000 + i)

    def one_hot(value: int, size: int, hops: int) -> np.ndarray:
        f = rng.standard_normal((hops, size)) * 0.1
        f[:, value] += 1.0
        return f

    def by_speaker(x: np.ndarray) -> np.ndarray:
        return one_hot(int(round(x[0] * 32768)), 4, len(x) // 160)

    def by_sentence(x: np.ndarray) -> np.ndarray:
        return one_hot(int(round(x[1] * 32768)), 12, len(x) // 160)

    voice = probe(by_speaker, speakers, frames_per_class=200)
    assert voice["hop"] > 0.95 and voice["utterance"] == 1.0 and voice["chance"] == 0.25
    words = probe(by_sentence, speakers, frames_per_class=200)
    assert words["hop"] < 0.4 and words["test_utterances"] == 16


def test_the_adversary_learns_on_its_own_and_pushes_the_features_towards_confusion():
    """The classifier's loss reaches only the classifier; the features get the gradient of the
    cross-entropy against a uniform belief, scaled by the weight (not the classifier's reversed gradient)."""
    from valtrea_train.train_content import Adversary

    torch.manual_seed(0)
    adv = Adversary(["a", "b", "c"], weight=0.5)
    features = torch.randn(2, 256, 10, requires_grad=True)
    x = torch.randn(2, 1600)
    who = torch.tensor([0, 1])
    loss, acc = adv.loss(features, x, who)
    loss.backward()
    # Independently: the uniform cross-entropy on the same speech hops through a frozen copy of the head.
    plain = features.detach().clone().requires_grad_(True)
    b, _, t = plain.shape
    level = 10 * torch.log10(x.reshape(b, t, 160).square().mean(-1) + 1e-10)
    speech = level > level.amax(1, keepdim=True) - 35
    frozen = torch.nn.Linear(256, 3)
    frozen.load_state_dict(adv.head.state_dict())
    logp = torch.log_softmax(frozen(plain.transpose(1, 2)[speech]), -1)
    (0.5 * -logp.mean()).backward()
    torch.testing.assert_close(features.grad, plain.grad)
    # The head's gradient is the classifier's own cross-entropy, untouched by the confusion term.
    head_grad = adv.head.weight.grad.clone()
    adv.head.zero_grad()
    torch.nn.functional.cross_entropy(adv.head(features.detach().transpose(1, 2)[speech]), who[:, None].expand(b, t)[speech]).backward()
    torch.testing.assert_close(adv.head.weight.grad, head_grad)
    assert 0 <= acc <= 1


def test_make_batch_names_each_crops_speaker():
    from valtrea_train.train_content import speaker_classes

    classes = speaker_classes()
    audio = (np.random.default_rng(0).standard_normal(160 * 300) * 3000).astype(np.int16)
    groups = {"piper": [Clip("piper-ljspeech-medium", audio, np.zeros(300, np.int64))],
              "recorded": [Clip("asterisk-it", audio, np.zeros(300, np.int64))]}
    _, _, who = make_batch(groups, np.random.default_rng(1), 16, 50, classes=classes)
    assert {classes[i] for i in who.tolist()} == {"ljspeech", "asterisk-it"}
    assert not {"kristin", "norman"} & set(classes)  # the held-out voices are nobody it learns to hide
