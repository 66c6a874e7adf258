"""The voice trainer on a tiny set: its alignment of renditions, its crops, one step, and its export.

The targets are the built-in phrase at two speeds (two "speakers" saying
the same sentence), so the renditions are known to line up hop for hop at
a known ratio; no synthesiser or data cache is needed.
"""

from __future__ import annotations

import numpy as np
import pytest
import torch

import valtrea
from valtrea.audio import resample
from valtrea_train import train_voice
from valtrea_train.export import designed_pitch_bytes, export_runs, read_model
from valtrea_train.phone import PhoneExtractor
from valtrea_train.synthesis import engine_noise
from valtrea_train.teacher import FIELD, STRIDE, UNITS
from valtrea_train.train_voice import SPEAKERS, TARGET_DELAY, WARMUP, Pool, align, make_batch, train_step
from valtrea_train.train_waveform import new_training

pytestmark = pytest.mark.app

HOPS = 60


@pytest.mark.parametrize("ratio", [1.0, 1.5, 0.75])
def test_align_finds_a_stretched_copy(ratio):
    # Smooth random features, and the same sequence played ratio times slower.
    rng = np.random.default_rng(3)
    a = np.cumsum(rng.standard_normal((120, 16)), axis=0)
    where = np.arange(round(120 * ratio)) / ratio
    b = np.stack([np.interp(where, np.arange(120), a[:, k]) for k in range(16)], axis=1)
    positions = align(a, b)
    assert positions is not None and len(positions) == len(a)
    assert positions[0] == 0 and positions[-1] == len(b) - 1
    assert np.all(np.diff(positions) >= 0)
    # Away from the ends every hop lands within a hop or two of where it truly is.
    inner = slice(5, -5)
    assert np.abs(positions[inner] - np.arange(120)[inner] * ratio).max() <= 2.0


def test_align_refuses_what_runs_more_than_twice_as_fast():
    rng = np.random.default_rng(4)
    assert align(rng.standard_normal((20, 8)), rng.standard_normal((45, 8))) is None


@pytest.fixture(scope="module")
def pool(speech, tmp_path_factory):
    d = tmp_path_factory.mktemp("voice")
    pitch = d / "pitch.bin"
    pitch.write_bytes(designed_pitch_bytes())
    (d / "pitch").mkdir()
    (d / "align").mkdir()
    a24 = resample(speech, 16_000, 24_000).astype(np.float32)
    slow = resample(speech, 16_000, 20_000).astype(np.float32)  # the sentence 1.25 times as long, at 24 kHz
    targets = {s: [(7, a24 if row % 2 == 0 else slow[: len(slow) // 240 * 240])] for row, s in enumerate(SPEAKERS)}
    p = Pool(pitch, d / "pitch", targets)
    encoder = PhoneExtractor().eval().requires_grad_(False)
    p.find_renditions(encoder, d / "align")
    return p


def test_every_target_has_the_others_renditions(pool):
    assert len(pool.items) == len(SPEAKERS)
    assert [len(r) for r in pool.renditions] == [len(SPEAKERS) - 1] * len(SPEAKERS)
    for item, found in enumerate(pool.renditions):
        for other, positions in found:
            assert len(positions) == len(pool.items[item][1])
            assert positions.max() <= len(pool.items[other][1]) - 1


def test_crops_hold_the_delayed_target_and_silent_crops_are_silent(pool, monkeypatch):
    rng = np.random.default_rng(0)
    sources, clean, bins, feats, target, spk, paired = make_batch(pool, rng, 6, HOPS)
    assert len(sources) == 6 and clean.shape == (6, HOPS * 160) and target.shape == (6, HOPS * 240)
    for b in range(6):
        a16, a24 = pool.items[spk[b]][0], pool.items[spk[b]][3]  # one item per speaker here
        if not clean[b].any():
            continue
        # Find the crop's start from its clean input, then its target must be the speaker's audio TARGET_DELAY hops earlier.
        hop = next(h for h in range(len(a16) // 160) if np.array_equal(a16[h * 160 : h * 160 + 320], clean[b, :320]))
        lo = (hop - TARGET_DELAY) * 240
        want = a24[max(lo, 0) : lo + HOPS * 240]
        got = target[b, max(-lo, 0) : max(-lo, 0) + len(want)]
        np.testing.assert_array_equal(got, want[: len(got)])
    monkeypatch.setattr(train_voice, "SILENCE_SHARE", 1.0)
    sources, clean, bins, feats, target, spk, paired = make_batch(pool, np.random.default_rng(1), 3, HOPS)
    assert not target.any() and not clean.any() and all(not x.any() for x, _ in sources)


def _trainer(crops: int):
    """A fresh generator with its speaker rows and optimiser, a frozen encoder and unit head, and noise draws for crops."""
    torch.manual_seed(0)
    model, speakers, opt = new_training("keltor", lr=1e-3)
    encoder = PhoneExtractor().eval().requires_grad_(False)
    head = torch.nn.Linear(256, UNITS).requires_grad_(False)
    draws = torch.from_numpy(engine_noise(crops * HOPS * 240).reshape(crops, -1))
    return model, speakers, opt, encoder, head, draws


def test_a_step_trains_and_the_export_carries_names_and_delay(pool, tmp_path, monkeypatch):
    monkeypatch.setenv("VALTREA_TRAIN_CACHE", str(tmp_path / "cache"))
    from valtrea_train.checkpoint import Run, save, run_dir

    model, speakers, opt, encoder, head, draws = _trainer(4)
    batch = make_batch(pool, np.random.default_rng(2), 4, HOPS)
    before = model.p["pulse_head_weight"].detach().clone()
    losses = [train_step(model, speakers, opt, encoder, head, batch, draws, w) for w in (0.0, 1.0)]
    assert np.isfinite(losses).all() and losses[0][1] == 0 and losses[1][1] > 0
    assert not torch.equal(before, model.p["pulse_head_weight"])

    save(run_dir("content") / "state.pt", model=encoder.state_dict(), step=11, head=head.state_dict())
    Run("voice").save(model, opt, 5, speakers=speakers.detach(), form="keltor", speaker_names=list(SPEAKERS),
                      delay_hops=TARGET_DELAY, step_name="voice")
    d = export_runs(tmp_path / "model", "content", "voice")
    m = valtrea.load_model(d)
    assert list(m.speaker_names) == list(SPEAKERS) and m.delay_hops == TARGET_DELAY
    back = read_model(d)
    assert back.steps == {"content": 11, "voice": 5} and back.delay_hops == TARGET_DELAY
    assert WARMUP > TARGET_DELAY  # the warm-up hops cover the delayed start of every target


def test_foreign_crops_are_heard_whole_and_judged_by_statistics_only(pool, speech, tmp_path):
    from valtrea_train.train_voice import Foreign

    # The foreign voice: the phrase reversed (speech-like, and found in no target's audio).
    voice = (speech[::-1].copy() * 32768).astype(np.int16)
    foreign = Foreign(pool.pitch_path, tmp_path, [("reversed", voice)])
    sources, clean, bins, feats, target, spk, paired = make_batch(pool, np.random.default_rng(5), 6, HOPS, foreign, 1.0)
    assert not paired.any()
    want_bins, _ = foreign.pitch(0)
    a16 = foreign.audio(0)
    for b in range(6):
        # The clean input is a stretch of the foreign voice and its pitch the engine's of that stretch ...
        hop = next(h for h in range(len(a16) // 160) if np.array_equal(a16[h * 160 : (h + HOPS) * 160], clean[b]))
        np.testing.assert_array_equal(bins[b], want_bins[hop : hop + HOPS])
        # ... and the "target" some stretch of the crop's own speaker's speech, for its statistics.
        a24 = pool.items[spk[b]][3]
        assert any(np.array_equal(a24[lo : lo + HOPS * 240], target[b]) for lo in range(0, len(a24) - HOPS * 240 + 1))
    assert (tmp_path / "foreign-reversed.npz").exists()  # the pitch is worked out once

    model, speakers, opt, encoder, head, draws = _trainer(6)
    spectral, _, _, _, timbre = train_step(model, speakers, opt, encoder, head,
                                           (sources, clean, bins, feats, target, spk, paired), draws)
    assert spectral == 0 and timbre > 0
    mixed = make_batch(pool, np.random.default_rng(6), 6, HOPS, foreign, 0.5)
    assert 0 < mixed[-1].sum() < 6
    spectral, _, _, _, timbre = train_step(model, speakers, opt, encoder, head, mixed, draws)
    assert spectral > 0 and timbre > 0


def test_a_tuned_encoder_learns_and_is_exported_while_the_judge_stays(pool, tmp_path, monkeypatch):
    monkeypatch.setenv("VALTREA_TRAIN_CACHE", str(tmp_path / "cache"))
    from valtrea_train.checkpoint import Run, save, run_dir

    model, speakers, opt, encoder, head, draws = _trainer(4)
    judge = {k: v.clone() for k, v in encoder.state_dict().items()}
    tuned = PhoneExtractor()
    tuned.load_state_dict(encoder.state_dict())
    encoder_opt = torch.optim.AdamW(tuned.parameters(), lr=1e-3)
    batch = make_batch(pool, np.random.default_rng(2), 4, HOPS)
    losses = [train_step(model, speakers, opt, encoder, head, batch, draws, 1.0, None, 0.0, tuned, encoder_opt)
              for _ in range(2)]
    # Identical encoders read identical units; after one step the tuned one has moved, the judge has not.
    assert losses[0][3] == 0 and losses[1][3] > 0 and np.isfinite(losses).all()
    assert all(torch.equal(v, judge[k]) for k, v in encoder.state_dict().items())
    assert not torch.equal(tuned.p["head_weight"], encoder.p["head_weight"])

    save(run_dir("content") / "state.pt", model=encoder.state_dict(), step=11, head=head.state_dict())
    Run("voice").save(model, opt, 5, speakers=speakers.detach(), form="keltor", speaker_names=list(SPEAKERS),
                      delay_hops=TARGET_DELAY, step_name="voice", content_step=11,
                      encoder=tuned.state_dict(), encoder_opt=encoder_opt.state_dict())
    back = read_model(export_runs(tmp_path / "model", "content", "voice"))
    assert back.steps == {"content": 11, "voice": 5} and "tuned" in back.name
    # The files hold half-precision weights: the export is the tuned encoder's to that rounding, not the judge's.
    exported, wanted, judged = back.phone.p["head_weight"], tuned.p["head_weight"].detach(), encoder.p["head_weight"]
    assert (exported - wanted).abs().max() < 0.1 * (exported - judged).abs().max()


def test_the_content_head_round_trips_with_its_step(tmp_path):
    from valtrea_train.export import read_content_head, write_content_head

    head = torch.nn.Linear(256, UNITS)
    path = write_content_head(head, 24_180, tmp_path / "head.npz")
    back = torch.nn.Linear(256, UNITS)
    assert read_content_head(back, path) == 24_180
    assert torch.equal(back.weight, head.weight) and torch.equal(back.bias, head.bias)
    assert read_content_head(back, tmp_path / "none.npz") is None


class _FramingTeacher:
    """Stands in for wav2vec 2.0: each 20 ms frame's "features" are its level-normalised samples."""

    def features_batch(self, x16):
        x = (x16 - x16.mean(-1, keepdim=True)) / (x16.std(-1, keepdim=True) + 1e-7)
        return x.unfold(-1, FIELD, STRIDE)


def test_the_teacher_loss_lines_the_output_up_three_hops_late(speech):
    from valtrea_train.phone import IN_HOP
    from valtrea_train.targets import OUT_HOP

    hops = 80
    clean = np.zeros((3, hops * IN_HOP), np.float32)
    clean[0] = speech[4000 : 4000 + hops * IN_HOP]
    clean[1] = speech[9000 : 9000 + hops * IN_HOP]  # row 2 stays digital silence
    said = np.stack([resample(row, 16_000, 24_000) for row in clean]).astype(np.float32)

    def loss(shift_hops):
        y = np.zeros_like(said)
        y[:, shift_hops * OUT_HOP :] = said[:, : said.shape[1] - shift_hops * OUT_HOP]
        y[2] = 1e-6 * np.random.default_rng(0).standard_normal(y.shape[1])  # the generator's near-silence
        return train_voice.teacher_loss(_FramingTeacher(), torch.from_numpy(y), clean).item()

    on_time, early, later = loss(TARGET_DELAY), loss(TARGET_DELAY - 1), loss(TARGET_DELAY + 1)
    assert on_time < 0.02 and early > 10 * on_time and later > 10 * on_time
    silent = train_voice.teacher_loss(_FramingTeacher(), torch.zeros(2, hops * OUT_HOP), np.zeros((2, hops * IN_HOP), np.float32))
    assert silent.item() == 0
