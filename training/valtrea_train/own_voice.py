"""A new target voice from a person's speech: one more speaker row in a base model, and (unless quick) its generator fine-tuned.

The base model's phone extractor and pitch estimator stay as they are; its
generator learns to say the person's speech back from the phone features of
a copy of it as another speaker would say it (formants and pitch moved,
train_waveform.warp), with the pitch the engine's own pitch estimator
reads, against the person's audio delayed by the base model's delay. The
new row starts at the base speaker whose output comes nearest the person's
speech statistics (voice_statistics: the long-term spectrum).

Quick: the generator frozen, only the row learned, so the base speakers
stay bit for bit. The row learns the person's speech statistics, not their
waveforms (and, beside them, to keep how the spectrum moves from sound to
sound, which a row that loses words stops following): a frozen generator cannot say the person's speech back frame by
frame, and a frame-wise spectral loss then moves the row towards a blurred
average voice, further from the person than the row it started from (seen
on the built-in voices: every hundred steps lowered the loss and the
similarity to the person both). At the end the learned row must beat its
starting row on fixed crops of the training speech, or the starting row is
kept: a quick voice is never worse than the closest base speaker by that
measure. Otherwise the generator learns too, and the base
speakers are held where they were: for a share of every batch the
generator with a base row must give what the base generator gives with it,
on the same input and noise, by the same spectral loss (their own speech is
not at hand). How far they
moved is measured at the end: the spectral distance of their output before
and after on held-out input, beside the distance between two base speakers.

    training state: work/state.pt (the row, the generator, the optimiser, the steps and seconds done)
"""

from __future__ import annotations

import copy
import signal
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import numpy as np
import torch

from valtrea.audio import resample
from valtrea.manifest import resolve_model_spec

from .checkpoint import load, save
from .engine import engine_pitch
from .export import read_model, write_model
from .phone import IN_HOP
from .synthesis import engine_noise
from .train_waveform import WARMUP, other_speaker_features, phone_features, stft_loss
from .voice_statistics import TOP_HZ, statistics_loss

__all__ = ["Training", "train_voice", "write_voice", "STATE_NAME"]

STATE_NAME = "state.pt"
BATCH = 6
HOPS = 100
ROW_LR = 3e-3
# Weight of the spectral movement a quick row must keep beside the speech statistics (voice_statistics'
# pattern). Measured on 10 minutes of an unseen voice (4 minutes, 4 cores): without it the row ended
# below the closest base speaker (resemblyzer cosine 0.633 against 0.637) and lost words (Whisper WER
# 1.45 x the base speakers'); with 0.5, cosine 0.643 against 0.637 and WER 1.32 x; with 1.0, cosine
# 0.640 and WER 1.23 x.
PATTERN_WEIGHT = 1.0
GENERATOR_LR = 5e-5
# Crops of a batch on which the base speakers are held to their old output, and the weight of that loss.
KEEP_CROPS = 3
KEEP_WEIGHT = 1.0
# Above what 16 kHz recordings carry (TOP_HZ) they hold silence, and the fine-tuned voice learns that
# silence. With a weight above 0 the new voice learns only the band below, and above it is held to what
# the base generator says there with the row it started from, at this weight. Measured on 10 minutes of
# an unseen voice (25 minutes, 4 cores): its words came out clearer (Whisper WER 0.87 x the base
# speakers' against 1.32 x) but the voice further from the person (resemblyzer cosine 0.707 against
# 0.767, nearer the person than the source on 78 % of utterances against 100 %): kept off for now.
HIGH_WEIGHT = 0.0
SAVE_SECONDS = 60.0
WARMUP_STEPS = 200
# Batches of training crops on which base rows are compared: to choose the start, and to keep the better quick row.
COMPARE_BATCHES = 3


@dataclass
class Training:
    """What to learn and where: the caller has checked the inputs and owns the work folder."""

    base: Path  # a model directory with all four files
    name: str
    train: list[np.ndarray]  # 16 kHz speech pieces to learn from
    heldout: list[np.ndarray]  # 16 kHz speech pieces kept out, to judge the voice
    work: Path
    quick: bool
    seconds: float  # training time in all, across resumed runs
    steps: Optional[int] = None  # stop after this many steps in all (trials)
    threads: int = 4
    progress: Optional[Callable[[float, float, float, int], None]] = None  # (fraction, loss, seconds left, step)
    stop: Optional[Callable[[], bool]] = None  # asked between steps: True ends training early (state kept)
    log: Callable[[str], None] = print
    evaluate: bool = True
    result: dict = field(default_factory=dict)


class _Piece:
    def __init__(self, audio: np.ndarray, pitch_file: Path, delay: int):
        n = len(audio) // IN_HOP
        self.audio = audio[: n * IN_HOP]
        self.bins, self.feats = engine_pitch(pitch_file, self.audio)
        target = resample(self.audio, 16_000, 24_000).astype(np.float32)
        self.target = np.zeros(n * 240, np.float32)
        # The generator says hop t of the input at hop t + delay.
        m = min(len(target), (n - delay) * 240)
        self.target[delay * 240 : delay * 240 + m] = target[:m] if m > 0 else target[:0]
        self.hops = n


def _batch(pieces: list[_Piece], rng: np.random.Generator, size: int, hops: int):
    weights = np.array([p.hops for p in pieces], np.float64)
    audio = np.zeros((size, hops * IN_HOP), np.float32)
    bins = np.zeros((size, hops), np.int64)
    feats = np.zeros((size, 4, hops), np.float32)
    feats[:, 0] = -1.5  # the loudness of silence, where a crop runs past its piece
    target = np.zeros((size, hops * 240), np.float32)
    for b in range(size):
        p = pieces[int(rng.choice(len(pieces), p=weights / weights.sum()))]
        start = int(rng.integers(0, max(1, p.hops - hops)))
        n = min(hops, p.hops - start)
        audio[b, : n * IN_HOP] = p.audio[start * IN_HOP : (start + n) * IN_HOP]
        bins[b, :n] = p.bins[start : start + n]
        bins[b, n:] = p.bins[start + n - 1]
        feats[b, :, :n] = p.feats[start : start + n].T
        target[b, : n * 240] = p.target[start * 240 : (start + n) * 240]
    return audio, bins, feats, target


class _Signals:
    """Ctrl-C and SIGTERM end training after the current step instead of killing it (main thread only)."""

    def __init__(self):
        self.stopping = False
        self._old = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for s in (signal.SIGINT, signal.SIGTERM):
                self._old[s] = signal.signal(s, self._stop)
        return self

    def _stop(self, signum, frame):
        self.stopping = True

    def __exit__(self, *exc):
        for s, h in self._old.items():
            signal.signal(s, h)


def train_voice(job: Training) -> Optional[dict]:
    """Train (or go on training) the voice; returns the new model's parts, or None if stopped early (state saved).

    The parts: form, name, phone and waveform parameters, speaker rows and names.
    """
    torch.set_num_threads(max(1, job.threads))
    base = read_model(job.base)
    names = list(base.speaker_names) if base.speaker_names is not None else [str(i) for i in range(len(base.speakers))]
    pitch_file = Path(resolve_model_spec(job.base).pitch)
    delay = base.delay_hops
    pieces = [_Piece(x, pitch_file, delay) for x in job.train if len(x) // IN_HOP > WARMUP + delay + 5]
    heldout = [_Piece(x, pitch_file, delay) for x in job.heldout if len(x) // IN_HOP > WARMUP + delay + 5]
    if not pieces:
        raise ValueError("no piece of speech long enough to learn from")
    phone = base.phone.eval().requires_grad_(False)
    model = base.waveform
    teacher = None
    if job.quick:
        model.requires_grad_(False)
    else:
        teacher = copy.deepcopy(model).eval().requires_grad_(False)
    model.eval()
    base_rows = torch.from_numpy(base.speakers.copy())
    row = torch.nn.Parameter(torch.zeros(256))
    groups = [{"params": [row], "lr": ROW_LR}]
    if not job.quick:
        groups.append({"params": list(model.parameters()), "lr": GENERATOR_LR})
    opt = torch.optim.Adam(groups)
    noise = torch.from_numpy(engine_noise(BATCH * HOPS * 240 * 4))

    state_path = job.work / STATE_NAME
    state = load(state_path)
    if state and state.get("quick") == job.quick:
        step, done = state["step"], state["seconds"]
        start = state.get("start")
        with torch.no_grad():
            row.copy_(state["row"])
        if not job.quick:
            model.load_state_dict(state["model"])
        opt.load_state_dict(state["opt"])
        rng = np.random.default_rng()
        rng.bit_generator.state = state["rng"]
        job.log(f"resumed at step {step} ({done / 60:.1f} of {job.seconds / 60:.1f} minutes done)")
    else:
        step, done = 0, 0.0
        rng = np.random.default_rng(20270102)
        start = int(np.argmin(_row_distances(model, phone, pieces, base_rows, noise)))
        job.log(f"the new voice starts from base speaker {names[start]}")
        with torch.no_grad():
            row.copy_(base_rows[start])

    def keep_state():
        save(state_path, row=row.detach().clone(), model=None if job.quick else model.state_dict(), opt=opt.state_dict(),
             step=step, seconds=done, rng=rng.bit_generator.state, quick=job.quick, start=start)

    saved = time.time()
    loss_avg = None
    with _Signals() as signals:
        while done < job.seconds and (job.steps is None or step < job.steps):
            if signals.stopping or (job.stop is not None and job.stop()):
                keep_state()
                return None
            t0 = time.time()
            audio, bins, feats, target = _batch(pieces, rng, BATCH, HOPS)
            ph = other_speaker_features(phone, audio, rng)
            offset = int(rng.integers(0, noise.numel() - BATCH * HOPS * 240))
            draws = noise[offset : offset + BATCH * HOPS * 240].reshape(BATCH, -1)
            model.train()
            y = model(ph, bins, torch.from_numpy(feats), row.expand(BATCH, 256), draws)
            cut = WARMUP * 240
            if job.quick:
                loss = statistics_loss(y[:, cut:], torch.from_numpy(target)[:, cut:], pattern=PATTERN_WEIGHT)
            else:
                held_high = teacher is not None and start is not None and HIGH_WEIGHT > 0
                loss = stft_loss(y[:, cut:], torch.from_numpy(target)[:, cut:], band=(0.0, TOP_HZ) if held_high else None)
            total = loss
            if not job.quick and held_high:
                with torch.no_grad():
                    high = teacher(ph, bins, torch.from_numpy(feats), base_rows[start].expand(BATCH, 256), draws)
                total = total + HIGH_WEIGHT * stft_loss(y[:, cut:], high[:, cut:], band=(TOP_HZ, None))
            if teacher is not None:
                # Base speakers on the same input: their output must stay what the base generator gives.
                k = KEEP_CROPS
                rows = base_rows[torch.from_numpy(rng.integers(0, len(base_rows), k))]
                f_t = torch.from_numpy(feats[:k])
                with torch.no_grad():
                    want = teacher(ph[:k], bins[:k], f_t, rows, draws[:k])
                kept = model(ph[:k], bins[:k], f_t, rows, draws[:k])
                total = total + KEEP_WEIGHT * stft_loss(kept[:, cut:], want[:, cut:])
            if not job.quick:
                # Adam's first steps move every weight by about the full rate: the generator's rate
                # rises over the first steps, so they do not throw the base speakers off.
                opt.param_groups[1]["lr"] = GENERATOR_LR * min(1.0, (step + 1) / WARMUP_STEPS)
            opt.zero_grad()
            total.backward()
            torch.nn.utils.clip_grad_norm_([p for g in opt.param_groups for p in g["params"]], 1.0)
            opt.step()
            step += 1
            done += time.time() - t0
            loss_avg = loss.item() if loss_avg is None else 0.9 * loss_avg + 0.1 * loss.item()
            if job.progress is not None:
                per_step = done / step if step else 0.0
                left = job.seconds - done
                fraction = done / job.seconds
                if job.steps is not None:
                    left = min(left, (job.steps - step) * per_step)
                    fraction = max(fraction, step / job.steps)
                job.progress(min(fraction, 1.0), loss_avg, max(left, 0.0), step)
            if step == 1 or time.time() - saved > SAVE_SECONDS:
                keep_state()
                saved = time.time()
    keep_state()
    model.eval()
    learned = row.detach().clone()
    if job.quick and start is not None:
        kept, learnt = _row_distances(model, phone, pieces, torch.stack([base_rows[start], learned]), noise)
        if kept <= learnt:
            job.log(f"the learned row came out no nearer the speech than base speaker {names[start]} "
                    f"({learnt:.3f} against {kept:.3f}); the new voice keeps that speaker's row")
            learned = base_rows[start].clone()
    rows = np.concatenate([base.speakers, learned.numpy()[None]], axis=0)
    parts = dict(form=base.form, phone=phone, waveform=model, speakers=rows, speaker_names=names + [job.name],
                 delay_hops=delay, steps=step, loss=loss_avg)
    if teacher is not None and heldout:
        parts["base_drift"] = _base_drift(model, teacher, phone, heldout, base_rows, noise)
    return parts


def _row_distances(model, phone, pieces, rows, noise) -> np.ndarray:
    """How far each row's output lies from the person's speech statistics, on the same fixed crops of the training speech.

    The crops, their warps and the noise come from a fixed seed, so two calls
    compare rows on the same speech.
    """
    rng = np.random.default_rng(7)
    cut = WARMUP * 240
    total = np.zeros(len(rows))
    with torch.no_grad():
        for _ in range(COMPARE_BATCHES):
            audio, bins, feats, target = _batch(pieces, rng, BATCH, HOPS)
            ph = other_speaker_features(phone, audio, rng)
            draws = noise[: BATCH * HOPS * 240].reshape(BATCH, -1)
            f, t = torch.from_numpy(feats), torch.from_numpy(target)[:, cut:]
            total += [statistics_loss(model(ph, bins, f, r.expand(BATCH, 256), draws)[:, cut:], t).item() for r in rows]
    return total / COMPARE_BATCHES


def _base_drift(model, teacher, phone, heldout, rows, noise) -> dict:
    """How far the base speakers moved: spectral distance of their output before and after, on the held-out speech.

    Beside it, for scale, the distance between the first two base speakers' outputs before ("apart"),
    and between the first one's outputs with two draws of noise ("floor": no change at all).
    """
    rng = np.random.default_rng(3)
    audio, bins, feats, _ = _batch(heldout, rng, BATCH, HOPS)
    with torch.no_grad():
        ph = phone_features(phone, [(a, np.arange(HOPS, dtype=np.float32)) for a in audio], rng)
        draws = noise[: BATCH * HOPS * 240].reshape(BATCH, -1)
        f = torch.from_numpy(feats)
        cut = WARMUP * 240
        before = [teacher(ph, bins, f, r.expand(BATCH, 256), draws)[:, cut:] for r in rows]
        after = [model(ph, bins, f, r.expand(BATCH, 256), draws)[:, cut:] for r in rows]
        moved = [stft_loss(a, b).item() for a, b in zip(after, before)]
        apart = stft_loss(before[1], before[0]).item() if len(rows) > 1 else float("nan")
        # The same speaker with other noise: what "unchanged" measures.
        other = noise[BATCH * HOPS * 240 : 2 * BATCH * HOPS * 240].reshape(BATCH, -1)
        floor = stft_loss(teacher(ph, bins, f, rows[0].expand(BATCH, 256), other)[:, cut:], before[0]).item()
    return {"moved": moved, "apart": apart, "floor": floor}


def write_voice(parts: dict, directory: Path, pitch_bytes: bytes, model_name: str, output_ceiling) -> Path:
    """The model directory of train_voice's parts: the base model's files with the new generator and rows."""
    return write_model(directory, form=parts["form"], name=model_name, phone=parts["phone"].p, pitch=pitch_bytes,
                       waveform=parts["waveform"].p, speakers=parts["speakers"], speaker_names=parts["speaker_names"],
                       delay_hops=parts["delay_hops"], output_ceiling=output_ceiling)
