"""Train the waveform generator to speak the target voices from phone features and pitch.

Each target speaker (one per speaker row) is learned from its own
utterances: the phone features come from the phone extractor being trained
beside it (frozen here, reloaded every few minutes), run on the utterance
as another voice said it (a rendition of the sentence by another training
voice, lined up with it through the phone timings, see renditions.py) or on
the utterance itself with its formants and pitch moved; the pitch and pitch
features from the engine's own pitch estimator (the designed one, which
the trained model keeps), so that training sees what conversion will feed
it. Since the phone features are trained to carry the phones and not the
speaker, the generator must take the voice from its speaker row. The loss
is a multi-resolution STFT loss (spectral convergence and log-magnitude
distance at three resolutions) against the speaker's own audio, delayed by
TARGET_DELAY hops: both the phone features and the pitch describe the input
about one hop late, so the generator is not asked to guess ahead.

    nice -n 19 python -m valtrea_train.train_waveform --minutes 60   # resumes where it stopped
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

from valtrea.audio import resample

from . import renditions
from .checkpoint import Run, load, run_dir
from .data import PHONES, TARGET_SPEAKERS, VOICES, Utterance, load_split
from .engine import engine_pitch
from .export import BUILT_IN, designed_pitch_bytes, read_model
from .phone import IN_HOP, PhoneExtractor
from .synthesis import engine_noise
from .train_phone import LABEL_DELAY, augment
from .waveform import WaveformGenerator

__all__ = ["TARGET_DELAY", "stft_loss", "warp", "features_at", "phone_features", "other_speaker_features", "crop_source", "designed_pitch_file", "new_training", "to_16k", "content_loss", "train_step", "make_batch", "main"]

TARGET_DELAY = 2
WARMUP = 10  # hops at the start of a crop whose history the crop does not hold
_RESOLUTIONS = ((512, 128), (1024, 256), (2048, 512))
# Range of |log| of the formant-and-pitch factor of the other "speaker".
_WARP = (0.05, 0.25)
# Share of crops whose phone features come from another voice's rendition of the sentence (where one is built).
RENDITION_SHARE = 0.5
# Weight of the content loss: the phone extractor must still name the phones in the output.
CONTENT_WEIGHT = 0.2


def stft_loss(y: torch.Tensor, target: torch.Tensor, band: tuple[float, float | None] | None = None) -> torch.Tensor:
    """Multi-resolution STFT loss of 24 kHz audio; band (low, high) in Hz counts only the bins from low up to below high (None: the top)."""
    total = y.new_zeros(())
    for n_fft, hop in _RESOLUTIONS:
        window = torch.hann_window(n_fft)
        a = torch.stft(y, n_fft, hop, window=window, return_complex=True).abs().clamp_min(1e-5)
        b = torch.stft(target, n_fft, hop, window=window, return_complex=True).abs().clamp_min(1e-5)
        if band is not None:
            lo = int(np.ceil(band[0] * n_fft / 24_000))
            hi = None if band[1] is None else int(np.ceil(band[1] * n_fft / 24_000))
            a, b = a[:, lo:hi], b[:, lo:hi]
        total = total + torch.linalg.norm(a - b) / torch.linalg.norm(b) + (a.log() - b.log()).abs().mean()
    return total / len(_RESOLUTIONS)


def warp(audio: np.ndarray, positions: np.ndarray, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """audio as if another speaker had said it, and where the given positions (in its hops) now lie.

    Resampling by 1/a and playing at the same rate scales every frequency
    (formants and pitch) by a and the duration by 1/a.
    """
    a = float(np.exp(rng.choice([-1.0, 1.0]) * rng.uniform(*_WARP)))
    y = resample(audio, 16_000, round(16_000 / a))
    y = y[: len(y) // IN_HOP * IN_HOP]
    scale = (len(y) // IN_HOP) / (len(audio) // IN_HOP)
    return y, ((positions + 0.5) * scale - 0.5).astype(np.float32)


def features_at(extractor: PhoneExtractor, sources, grad: bool = False) -> torch.Tensor:
    """Frames (B, 256, T) read from each source as it is: (16 kHz audio, position of each hop in the audio's hops).

    Every source runs through the extractor whole; hop t takes the frame at
    its position, interpolated between the two nearest frames. grad: keep
    the graph, for an extractor that learns from what the generator makes
    of its frames.
    """
    longest = max(len(x) for x, _ in sources)
    batch = np.zeros((len(sources), longest), np.float32)
    for b, (x, _) in enumerate(sources):
        batch[b, : len(x)] = x
    with torch.set_grad_enabled(grad):
        frames = extractor(torch.from_numpy(batch))  # causal: the padding never reaches earlier frames
    rows = []
    for b, (x, positions) in enumerate(sources):
        p = torch.from_numpy(np.clip(positions, 0, len(x) // IN_HOP - 1))
        lo = p.floor().long()
        hi = (lo + 1).clamp_max(len(x) // IN_HOP - 1)
        w = (p - lo).float()
        rows.append(frames[b, :, lo] * (1 - w) + frames[b, :, hi] * w)
    return torch.stack(rows)


def phone_features(phone: PhoneExtractor, sources, rng: np.random.Generator) -> torch.Tensor:
    """Phone features (B, 256, T) of each source (as features_at), every source first augmented (level, tilt, noise)."""
    return features_at(phone, [(augment(x, rng) if np.abs(x).max() > 0 else x, positions) for x, positions in sources])


def other_speaker_features(phone: PhoneExtractor, audio: np.ndarray, rng: np.random.Generator) -> torch.Tensor:
    """Phone features (B, 256, T) of crops audio (B, 160·T) as if another speaker had said them, one frame per hop."""
    hops = audio.shape[1] // IN_HOP
    return phone_features(phone, [warp(row, np.arange(hops, dtype=np.float32), rng) for row in audio], rng)


def designed_pitch_file(directory: Path) -> Path:
    path = directory / "pitch.bin"
    if not path.exists():
        path.write_bytes(designed_pitch_bytes())
    return path


def initial_voice(model: WaveformGenerator) -> None:
    """A quiet, sane start: a falling spectral tilt for the pulses and faint noise."""
    with torch.no_grad():
        k = torch.arange(257, dtype=torch.float32)
        bias = model.p["pulse_head_bias"] if model.form == "keltor" else None
        if bias is not None:
            bias[:257] = np.log(0.3) - 4.0 * k / 256.0
            bias[0] = -8.0
            bias[257:] = 0.0
        model.p["noise_head_weight"].mul_(0.3)
        model.p["pulse_head_weight"].mul_(0.3)


class Pool:
    """Utterances of the target speakers with their pitch (cached), 24 kHz audio and parallel renditions."""

    def __init__(self, pitch_path: Path, cache: Path):
        self.pitch_path = pitch_path
        self.cache = cache
        self.items: list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int, np.ndarray]] = []  # audio, bins, features, 24 kHz, speaker, labels
        # Per item, its renditions so far: (16 kHz audio as int16, position of each of the item's hops).
        self.renditions: list[list[tuple[np.ndarray, np.ndarray]]] = []
        self.utterances: dict[tuple[str, int], tuple[int, Utterance]] = {}
        self.seen_renditions: set[Path] = set()

    def refresh(self) -> None:
        voices = [v.name for v in VOICES if v.role == "train" and v.speaker in TARGET_SPEAKERS]
        speaker_of = {v.name: TARGET_SPEAKERS.index(v.speaker) for v in VOICES if v.speaker in TARGET_SPEAKERS}
        for u in load_split("train", voices):
            key = (u.voice, u.index)
            if key in self.utterances:
                continue
            f = self.cache / f"{u.voice}-{u.index:05d}.npz"
            if f.exists():
                with np.load(f) as z:
                    bins, feats = z["bins"], z["features"]
            else:
                bins, feats = engine_pitch(self.pitch_path, u.audio)
                np.savez(f, bins=bins, features=feats)
            target = resample(u.audio, 16_000, 24_000).astype(np.float32)[: len(bins) * 240]
            self.utterances[key] = (len(self.items), Utterance(u.audio[:0], u.labels, u.voice, u.text, u.index))
            self.items.append((u.audio, bins, feats, target, speaker_of[u.voice], u.labels))
            self.renditions.append([])
        for path, (voice, index) in renditions.built():
            if path in self.seen_renditions or (voice, index) not in self.utterances:
                continue
            self.seen_renditions.add(path)
            item, u = self.utterances[voice, index]
            found = renditions.read(path, u)
            if found is not None:
                audio, positions = found
                self.renditions[item].append((np.round(audio * 32768).astype(np.int16), positions))


def crop_source(pool: Pool, item: int, start: int, n: int, hops: int, rng, share: float = RENDITION_SHARE) -> tuple[np.ndarray, np.ndarray]:
    """Where the phone features of a crop (n of hops hops from start) come from: (16 kHz audio, position of each hop).

    A rendition of its sentence by another voice (share of the crops, where
    one is built), warped half the time, or else its own audio, warped.
    """
    choices = pool.renditions[item]
    if not choices or rng.random() >= share:
        x = np.zeros(hops * IN_HOP, np.float32)
        x[: n * IN_HOP] = pool.items[item][0][start * IN_HOP : (start + n) * IN_HOP]
        return warp(x, np.arange(hops, dtype=np.float32), rng)
    pcm, positions = choices[rng.integers(len(choices))]
    q = positions[start : start + hops]
    q = np.concatenate([q, np.full(hops - len(q), q[-1] if len(q) else 0.0, np.float32)])
    first = max(0, int(q.min()) - WARMUP)  # the extractor hears some of what came before
    end = min(len(pcm) // IN_HOP, int(np.ceil(q.max())) + 1)
    x = pcm[first * IN_HOP : end * IN_HOP].astype(np.float32) / 32768.0
    q = q - first
    return warp(x, q, rng) if rng.random() < 0.5 else (x, q)


def make_batch(pool: Pool, rng, size: int, hops: int):
    """Crops of the pool's items: phone-feature sources, pitch bins and features, delayed 24 kHz targets, speaker rows, heard labels.

    The heard label of hop t is the phone a phone extractor should name
    there in the output: the output says the input's hop t - TARGET_DELAY,
    and the extractor names a phone LABEL_DELAY hops after it sounded.
    """
    sources = []
    heard = np.full((size, hops), -1, np.int64)
    bins = np.zeros((size, hops), np.int64)
    feats = np.zeros((size, 4, hops), np.float32)
    target = np.zeros((size, hops * 240), np.float32)
    speakers = np.zeros(size, np.int64)
    for b in range(size):
        item = int(rng.integers(len(pool.items)))
        _, q, f, t, s, labels = pool.items[item]
        total = len(q)
        start = int(rng.integers(0, max(1, total - hops)))
        n = min(hops, total - start)
        sources.append(crop_source(pool, item, start, n, hops, rng))
        bins[b, :n] = q[start : start + n]
        bins[b, n:] = q[start + n - 1] if n else 1
        feats[b, :, :n] = f[start : start + n].T
        feats[b, 0, n:] = -1.5  # the loudness of silence
        lo = (start - TARGET_DELAY) * 240
        seg = t[max(lo, 0) : (start + n - TARGET_DELAY) * 240]
        target[b, max(-lo, 0) : max(-lo, 0) + len(seg)] = seg
        speakers[b] = s
        delay = TARGET_DELAY + LABEL_DELAY
        first = max(WARMUP, delay - start)  # the warm-up hops carry no label
        said = labels[start + first - delay : start + n - delay]
        heard[b, first : first + len(said)] = said
    return sources, bins, feats, target, speakers, heard


def new_training(form: str = "keltor", lr: float = 3e-4, seed: int = 1):
    model = WaveformGenerator(form, seed=seed)
    initial_voice(model)
    speakers = torch.nn.Parameter(torch.randn(len(TARGET_SPEAKERS), 256, generator=torch.Generator().manual_seed(seed)) * 0.1)
    opt = torch.optim.AdamW(list(model.parameters()) + [speakers], lr=lr, weight_decay=1e-5)
    return model, speakers, opt


def to_16k(y: torch.Tensor) -> torch.Tensor:
    """24 kHz crops (B, 240·T) at 16 kHz (B, 160·T), differentiably: the spectrum cut at 8 kHz.

    The transform treats a crop as periodic, so its first and last few
    milliseconds bleed into each other.
    """
    n = y.shape[-1] * 2 // 3
    return torch.fft.irfft(torch.fft.rfft(y)[..., : n // 2 + 1], n=n) * (n / y.shape[-1])


def content_loss(judge: PhoneExtractor, probe: torch.nn.Linear, y: torch.Tensor, labels: torch.Tensor) -> torch.Tensor:
    """How badly a frozen phone extractor and its probe name the phones in generated speech y (B, 240·T) at 24 kHz.

    labels (B, T): the phone the probe should name at each hop of y (-1: none;
    the warm-up hops, which also cover to_16k's wrapped ends, carry none).
    """
    logits = probe(judge(to_16k(y)).transpose(1, 2))
    return F.cross_entropy(logits.reshape(-1, logits.shape[-1]), labels.reshape(-1), ignore_index=-1)


def train_step(model, speakers, opt, phone, bins, feats, target, spk, draws, content=None, weight=CONTENT_WEIGHT) -> tuple[float, float]:
    """One optimiser step; phone (B, 256, T), bins (B, T), feats (B, 4, T), target (B, 240·T) delayed, spk (B,).

    content (judge, probe, labels) adds weight × content_loss of the output.
    Returns the STFT loss and the content loss (0 without it).
    """
    model.train()
    y = model(phone, bins, torch.as_tensor(feats), speakers[torch.as_tensor(spk)], draws)
    cut = WARMUP * 240
    spectral = stft_loss(y[:, cut:], torch.as_tensor(target)[:, cut:])
    heard = content_loss(content[0], content[1], y, torch.as_tensor(content[2])) if content else y.new_zeros(())
    opt.zero_grad()
    (spectral + weight * heard).backward()
    torch.nn.utils.clip_grad_norm_([p for group in opt.param_groups for p in group["params"]], 1.0)
    opt.step()
    return spectral.item(), heard.item()


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="train the waveform generator on the target speakers")
    ap.add_argument("--run", default="waveform")
    ap.add_argument("--phone-run", default="phone")
    ap.add_argument("--form", default="keltor", choices=["keltor", "mirran"])
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--batch", type=int, default=6)
    ap.add_argument("--hops", type=int, default=100)
    ap.add_argument("--lr", type=float, default=3e-4)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--content-weight", type=float, default=CONTENT_WEIGHT, help="weight of the content loss (0: none)")
    ap.add_argument("--init", default=str(BUILT_IN),
                    help="model directory a run without a checkpoint starts from: its generator and speaker rows, and its "
                         "phone extractor until the phone run has a checkpoint (default: the built-in trained voices; 'none': fresh)")
    args = ap.parse_args(argv)
    torch.set_num_threads(args.threads)
    run = Run(args.run)
    d = run.dir
    (d / "pitch").mkdir(exist_ok=True)
    model, speakers, opt = new_training(args.form, args.lr)
    step, state = run.resume(model, opt)
    imported = read_model(args.init) if args.init != "none" else None
    if state:
        with torch.no_grad():
            speakers.copy_(state["speakers"])
    elif imported is not None:
        # A fresh machine: continue from the committed export (the optimiser's state starts anew).
        if imported.form != args.form or imported.speakers.shape != tuple(speakers.shape):
            raise SystemExit(f"{args.init}: a {imported.form} model with {len(imported.speakers)} speakers, not {args.form} with {len(speakers)}")
        model.load_state_dict(imported.waveform.state_dict())
        with torch.no_grad():
            speakers.copy_(torch.from_numpy(imported.speakers))
        step = imported.steps.get("waveform", 0)
        run.log(f"started from {args.init} ({imported.name}) at step {step}")
    for group in opt.param_groups:  # the optimiser's saved state carries the old rate; --lr wins
        group["lr"] = args.lr
    # The phone extractor gives the generator its phone features and, with
    # its probe, judges whether the output still says those phones; both frozen.
    phone = PhoneExtractor().eval().requires_grad_(False)
    if imported is not None:  # until the phone run's checkpoint replaces it
        phone.load_state_dict(imported.phone.state_dict())
    probe = torch.nn.Linear(256, len(PHONES)).requires_grad_(False)
    phone_step = 0
    phone_state_path = run_dir(args.phone_run) / "state.pt"
    pool = Pool(designed_pitch_file(d), d / "pitch")
    rng = np.random.default_rng(step + 7)
    noise = torch.from_numpy(engine_noise(240 * 60_000 // 10))
    end = time.time() + args.minutes * 60
    refreshed = 0.0
    run.stop_on_signals()
    while time.time() < end and not run.stopping:
        if time.time() - refreshed > 600:
            pool.refresh()
            ps = load(phone_state_path)
            if ps:
                phone.load_state_dict(ps["model"])
                probe.load_state_dict(ps["probe"])
                phone_step = ps["step"]
            refreshed = time.time()
        t0 = time.time()
        sources, bins, feats, target, spk, heard = make_batch(pool, rng, args.batch, args.hops)
        ph = phone_features(phone, sources, rng)
        offset = int(rng.integers(0, noise.numel() - args.batch * args.hops * 240))
        draws = noise[offset : offset + args.batch * args.hops * 240].reshape(args.batch, -1)
        content = (phone, probe, heard) if args.content_weight and phone_step else None
        spectral, heard_loss = train_step(model, speakers, opt, ph, bins, feats, target, spk, draws, content, args.content_weight)
        step += 1
        run.log(f"step {step} loss {spectral:.4f} content {heard_loss:.3f} items {len(pool.items)} renditions {len(pool.seen_renditions)} phone {phone_step} {time.time() - t0:.2f}s")
        if step % 50 == 0:
            run.save(model, opt, step, speakers=speakers.detach(), form=args.form)
    run.save(model, opt, step, speakers=speakers.detach(), form=args.form)


if __name__ == "__main__":
    main()
