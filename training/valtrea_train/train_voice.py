"""Train the waveform generator to speak the Piper target voices from the content encoder's features.

The content encoder (the phone extractor distilled from wav2vec 2.0, run
`content`, frozen) gives the generator its 256 features; it was trained to
carry the words and not the speaker, so the voice must come from the
speaker row. Each target speaker is learned from its own 24 kHz renditions
(targets.py): the features come from the 16 kHz copy of the same
rendition with its formants and pitch moved (as another speaker would say
it) and under drawn recording conditions, the pitch and pitch features
from the engine's own pitch estimator on the unwarped copy, as conversion
will feed them. The generator speaks TARGET_DELAY hops late: the encoder
names at hop t what was said at hop t − 3.

Losses: the multi-resolution STFT loss against the target's audio, and a
content loss through the same frozen encoder and its unit head: its unit
distribution on the output (taken to 16 kHz) must match its distribution
on the clean input TARGET_DELAY hops earlier, so the words survive even
where the spectral loss is content with a blur; and (with --teacher-weight)
a content loss through the frozen teacher itself, wav2vec 2.0's layer 6:
the cosine distance of its features of the output to its features of the
clean input delayed by TARGET_DELAY hops. The student's loss can only ask
for what the student hears; the teacher hears what a listener hears. Some
crops are digital silence in and out, so that silence stays silent.

Two options widen what the generator learns from. --tune-encoder trains a
copy of the encoder along with the generator, anchored to the frozen one's
units (which still judges the output). --foreign-share gives a share of
the crops the encoder's own training voices, which no target renders:
those crops have no spectral target, only the content losses and the
speech statistics of the crop's speaker.

    python -m valtrea_train.train_voice --minutes 60 --threads 8     # resumes where it stopped
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
import torch.nn.functional as F

from valtrea.audio import resample

from . import augment
from .checkpoint import Run, load, run_dir
from .engine import engine_pitch
from .export import BUILT_IN, read_content_head, read_model
from .phone import IN_HOP, PhoneExtractor
from .synthesis import engine_noise
from .targets import OUT_HOP, TARGETS, load as load_target
from .teacher import STRIDE, UNITS, Teacher
from .train_waveform import designed_pitch_file, features_at, new_training, stft_loss, to_16k, warp
from .voice_statistics import statistics_loss

__all__ = ["TARGET_DELAY", "SPEAKERS", "Pool", "Foreign", "align", "make_batch", "train_step", "content_loss", "anchor_loss", "main"]

TARGET_DELAY = 3
WARMUP = 10  # hops at the start of a crop whose history the crop does not hold
SPEAKERS = tuple(TARGETS)
# Share of crops that are digital silence in and out.
SILENCE_SHARE = 0.06
# Share of crops whose features come from the input under a drawn recording condition (else level only).
CONDITION_SHARE = 0.5
CONTENT_WEIGHT = 1.0
# Off by default: a teacher forward and backward more than doubles a step's time.
TEACHER_WEIGHT = 0.0
# Share of crops whose features come from another target's rendition of the same sentence.
RENDITION_SHARE = 0.5
# Weight of the anchor that holds a tuned encoder to the frozen one's units.
ANCHOR_WEIGHT = 1.0
# Share of crops whose input is one of the encoder's many training voices (--foreign-share; off by default).
FOREIGN_SHARE = 0.0
# Weight of the speech-statistics loss that keeps the target's timbre where no rendition says what it is.
STATISTICS_WEIGHT = 1.0


def align(a: np.ndarray, b: np.ndarray) -> np.ndarray | None:
    """For each hop of a (T1, D), the hop of b (T2, D) saying the same thing: dynamic time warping on cosine distance.

    Each step moves one hop in a and 0, 1 or 2 in b, so every hop of a gets
    exactly one hop of b and b may run up to twice as fast; None where no
    such path joins both ends.
    """
    a = a / np.maximum(np.linalg.norm(a, axis=1, keepdims=True), 1e-6)
    b = b / np.maximum(np.linalg.norm(b, axis=1, keepdims=True), 1e-6)
    cost = 1.0 - a @ b.T
    t1, t2 = cost.shape
    total = np.full(t2, np.inf)
    total[0] = cost[0, 0]
    back = np.zeros((t1, t2), np.int8)
    cols = np.arange(t2)
    for i in range(1, t1):
        cand = np.stack([total, np.r_[np.inf, total[:-1]], np.r_[np.inf, np.inf, total[:-2]]])
        k = cand.argmin(0)
        back[i] = k
        total = cost[i] + cand[k, cols]
    if not np.isfinite(total[-1]):
        return None
    out = np.zeros(t1, np.float32)
    j = t2 - 1
    for i in range(t1 - 1, -1, -1):
        out[i] = j
        j -= int(back[i, j])
    return out


class Pool:
    """The targets' utterances: 16 kHz input, its pitch (cached), 24 kHz target, speaker row."""

    def __init__(self, pitch_path, cache, targets: dict[str, list[tuple[int, np.ndarray]]] | None = None):
        """targets: each speaker's (sentence index, 24 kHz audio), by default the rendered ones (targets.load)."""
        self.pitch_path = pitch_path
        self.items: list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int]] = []
        self.indices: list[int] = []  # each item's sentence
        for row, speaker in enumerate(SPEAKERS):
            for index, a24 in (targets[speaker] if targets is not None else load_target(speaker)):
                hops = len(a24) // OUT_HOP
                a16 = resample(a24, 24_000, 16_000).astype(np.float32)[: hops * IN_HOP]
                a16 = np.concatenate([a16, np.zeros(hops * IN_HOP - len(a16), np.float32)])
                f = cache / f"{speaker}-{index:05d}.npz"
                if f.exists():
                    with np.load(f) as z:
                        bins, feats = z["bins"], z["features"]
                else:
                    bins, feats = engine_pitch(pitch_path, a16)
                    np.savez(f, bins=bins, features=feats)
                self.items.append((a16, bins, feats, a24[: hops * OUT_HOP], row))
                self.indices.append(index)
        silent = np.zeros(200 * IN_HOP, np.float32)
        self.silence = engine_pitch(pitch_path, silent)
        self.renditions: list[list[tuple[int, np.ndarray]]] = [[] for _ in self.items]

    def find_renditions(self, encoder: PhoneExtractor, cache) -> None:
        """Line up the targets' renditions of each sentence (same index) with each other, once (cached)."""
        by_index: dict[int, list[int]] = {}
        for k, i in enumerate(self.indices):
            by_index.setdefault(i, []).append(k)
        features: dict[int, np.ndarray] = {}

        def frames(k: int) -> np.ndarray:
            if k not in features:
                with torch.no_grad():
                    features[k] = encoder(torch.from_numpy(self.items[k][0][None]))[0].T.numpy()
            return features[k]

        for index, group in by_index.items():
            for a in group:
                for b in group:
                    if a == b:
                        continue
                    f = cache / f"{SPEAKERS[self.items[a][4]]}-{SPEAKERS[self.items[b][4]]}-{index:05d}.npy"
                    if f.exists():
                        positions = np.load(f)
                    else:
                        positions = align(frames(a), frames(b))
                        np.save(f, positions if positions is not None else np.zeros(0, np.float32))
                    if positions is not None and len(positions):
                        self.renditions[a].append((b, positions))
            features.clear()


class Foreign:
    """Speech of voices the targets never render: heard only through the teacher, the encoder and the speech statistics.

    Four target voices saying the same sentences teach the generator little
    about the voices it will be given: the words of synthetic and recorded
    speakers of other kinds, languages and rooms must come through too. No
    target says these sentences, so such a crop has no spectral target; its
    pitch is the engine's estimate of its own, as conversion feeds it.
    """

    def __init__(self, pitch_path, cache, clips: list[tuple[str, np.ndarray]]):
        """clips: (a name unique among them, 16 kHz int16 audio)."""
        self.pitch_path, self.cache = pitch_path, cache
        self.clips = [(name, a[: len(a) // IN_HOP * IN_HOP]) for name, a in clips if len(a) >= 2 * WARMUP * IN_HOP]

    def __len__(self) -> int:
        return len(self.clips)

    def audio(self, k: int) -> np.ndarray:
        return self.clips[k][1].astype(np.float32) / 32768

    def pitch(self, k: int) -> tuple[np.ndarray, np.ndarray]:
        f = self.cache / f"foreign-{self.clips[k][0]}.npz"
        if f.exists():
            with np.load(f) as z:
                return z["bins"], z["features"]
        bins, feats = engine_pitch(self.pitch_path, self.audio(k))
        np.savez(f, bins=bins, features=feats)
        return bins, feats


def foreign_speech() -> list[tuple[str, np.ndarray]]:
    """The content encoder's training utterances (every training voice and prompt; nothing held out)."""
    from .teacher import sources

    out = []
    for voice, path, training in sources():
        if training:
            with np.load(path) as z:
                out.append((f"{voice}-{path.stem}", z["audio"]))
    return out


def _heard(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    return augment.condition(x, rng) if rng.random() < CONDITION_SHARE else augment.level(x, rng)


def _source(pool: Pool, item: int, x: np.ndarray, start: int, hops: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Where a crop's features come from: another target's rendition of the sentence (warped half the time), or the crop warped."""
    choices = pool.renditions[item]
    if not choices or rng.random() >= RENDITION_SHARE:
        return warp(_heard(x, rng), np.arange(hops, dtype=np.float32), rng)
    other, positions = choices[rng.integers(len(choices))]
    audio = pool.items[other][0]
    q = positions[start : start + hops]
    q = np.concatenate([q, np.full(hops - len(q), q[-1] if len(q) else 0.0, np.float32)])
    first = max(0, int(q.min()) - WARMUP)  # the encoder hears some of what came before
    end = min(len(audio) // IN_HOP, int(np.ceil(q.max())) + 1)
    y = _heard(audio[first * IN_HOP : end * IN_HOP].copy(), rng)
    q = q - first
    return warp(y, q, rng) if rng.random() < 0.5 else (y, q)


def make_batch(pool: Pool, rng: np.random.Generator, size: int, hops: int, foreign: Foreign | None = None,
               share: float = FOREIGN_SHARE):
    """Crops: (feature sources, clean 16 kHz inputs, pitch bins, pitch features, 24 kHz targets, speaker rows, paired).

    A paired crop's target is its speaker's audio TARGET_DELAY hops late; a
    crop of foreign speech (a share of them, where foreign is given) is not
    paired, and its "target" is some other stretch of the speaker's own
    speech, for its statistics only.
    """
    sources, clean = [], np.zeros((size, hops * IN_HOP), np.float32)
    bins = np.zeros((size, hops), np.int64)
    feats = np.zeros((size, 4, hops), np.float32)
    target = np.zeros((size, hops * OUT_HOP), np.float32)
    speakers = np.zeros(size, np.int64)
    paired = np.ones(size, bool)
    for b in range(size):
        item = int(rng.integers(len(pool.items)))
        a16, q, f, a24, row = pool.items[item]
        speakers[b] = row
        if foreign is not None and len(foreign) and rng.random() < share:
            k = int(rng.integers(len(foreign)))
            audio, (q, f) = foreign.audio(k), foreign.pitch(k)
            paired[b] = False
            lo = int(rng.integers(0, max(1, len(a24) - hops * OUT_HOP)))
            seg = a24[lo : lo + hops * OUT_HOP]
            target[b, : len(seg)] = seg
            a16 = audio
        elif rng.random() < SILENCE_SHARE:
            sb, sf = pool.silence
            bins[b], feats[b] = sb[:hops], sf[:hops].T
            sources.append((np.zeros(hops * IN_HOP, np.float32), np.arange(hops, dtype=np.float32)))
            continue
        total = len(q)
        start = int(rng.integers(0, max(1, total - hops)))
        n = min(hops, total - start)
        x = np.zeros(hops * IN_HOP, np.float32)
        x[: n * IN_HOP] = a16[start * IN_HOP : (start + n) * IN_HOP]
        clean[b] = x
        if paired[b]:
            sources.append(_source(pool, item, x, start, hops, rng))
        else:
            sources.append((_heard(x, rng), np.arange(hops, dtype=np.float32)))
        bins[b, :n] = q[start : start + n]
        bins[b, n:] = q[start + n - 1] if n else 1
        feats[b, :, :n] = f[start : start + n].T
        feats[b, 0, n:] = -1.5  # the loudness of silence
        if paired[b]:
            lo = (start - TARGET_DELAY) * OUT_HOP
            seg = a24[max(lo, 0) : (start + n - TARGET_DELAY) * OUT_HOP]
            target[b, max(-lo, 0) : max(-lo, 0) + len(seg)] = seg
    return sources, clean, bins, feats, target, speakers, paired


def content_loss(encoder: PhoneExtractor, head: torch.nn.Linear, y: torch.Tensor, reference: torch.Tensor) -> torch.Tensor:
    """Cross-entropy of the encoder's units on the output y (B, 240·T) against reference (B, T, UNITS) probabilities.

    reference holds, at output hop t, the encoder's distribution on the clean
    input at hop t − TARGET_DELAY; the warm-up hops (which also hold
    to_16k's wrapped ends) count for nothing.
    """
    logits = head(encoder(to_16k(y)).transpose(1, 2))[:, WARMUP:]
    return -(reference[:, WARMUP:] * F.log_softmax(logits, -1)).sum(-1).mean()


def reference_units(encoder: PhoneExtractor, head: torch.nn.Linear, clean: np.ndarray) -> torch.Tensor:
    with torch.no_grad():
        p = F.softmax(head(encoder(torch.from_numpy(clean)).transpose(1, 2)), -1)
    out = torch.zeros_like(p)
    out[:, TARGET_DELAY:] = p[:, :-TARGET_DELAY]
    return out


def teacher_loss(teacher: Teacher, y: torch.Tensor, clean: np.ndarray) -> torch.Tensor:
    """Cosine distance of the teacher's features of the output y (B, 240·T) to those of the clean input, TARGET_DELAY hops late.

    The delayed input is the input with TARGET_DELAY hops of silence in
    front, so both sides fall on the same 20 ms frames. Frames whose field
    reaches into the warm-up hops or the wrapped last hop are left out, and
    so are crops of digital silence: the teacher normalises each clip's
    level, which would blow the generator's near-silence up into noise.
    """
    speech = np.flatnonzero(np.abs(clean).max(1) > 0)
    if not len(speech):
        return y.new_zeros(())
    delay = TARGET_DELAY * IN_HOP
    late = np.zeros_like(clean[speech])
    late[:, delay:] = clean[speech, :-delay]
    with torch.no_grad():
        reference = teacher.features_batch(torch.from_numpy(late))
    heard = teacher.features_batch(to_16k(y[torch.as_tensor(speech)]))
    first = -(-WARMUP * IN_HOP // STRIDE)
    last = reference.shape[1] - 1
    return (1 - F.cosine_similarity(heard[:, first:last], reference[:, first:last], dim=-1)).mean()


def anchor_loss(head: torch.nn.Linear, tuned: torch.Tensor, frozen: torch.Tensor) -> torch.Tensor:
    """KL divergence of the unit head's reading of the tuned encoder's frames (B, 256, T) from its reading of the frozen encoder's.

    A tuned encoder may add what the generator needs, but must keep naming
    the units it was distilled to name: it learns from four target voices
    only, and would otherwise forget the many voices it first heard.
    """
    p = F.log_softmax(head(frozen.transpose(1, 2))[:, WARMUP:], -1)
    q = F.log_softmax(head(tuned.transpose(1, 2))[:, WARMUP:], -1)
    return (p.exp() * (p - q)).sum(-1).mean()


def train_step(model, speakers, opt, encoder, head, batch, draws: torch.Tensor, weight: float = CONTENT_WEIGHT,
               teacher: Teacher | None = None, teacher_weight: float = 0.0,
               tuned: PhoneExtractor | None = None, encoder_opt: torch.optim.Optimizer | None = None,
               anchor_weight: float = ANCHOR_WEIGHT, statistics_weight: float = STATISTICS_WEIGHT) -> tuple[float, ...]:
    """One optimiser step on a make_batch batch; returns the STFT, content, teacher, anchor and statistics losses (0 where unused).

    The STFT loss counts the paired crops; the statistics loss the others,
    each against its own speaker's speech.

    tuned (with its optimiser encoder_opt): an encoder that learns with the
    generator, through every loss, and is held to the frozen encoder by the
    anchor loss; the frozen one still judges the output (content loss), so
    the judge cannot move towards what it judges.
    """
    sources, clean, bins, feats, target, spk, paired = batch
    if tuned is not None:
        tuned.train()
        phone = features_at(tuned, sources, grad=True)  # the sources carry their recording conditions already
        anchored = anchor_loss(head, phone, features_at(encoder, sources)) if anchor_weight else phone.new_zeros(())
    else:
        phone = features_at(encoder, sources)
        anchored = phone.new_zeros(())
    model.train()
    y = model(phone, bins, torch.as_tensor(feats), speakers[torch.as_tensor(spk)], draws)
    cut = WARMUP * OUT_HOP
    target = torch.as_tensor(target)
    both = torch.as_tensor(np.flatnonzero(paired))
    spectral = stft_loss(y[both, cut:], target[both, cut:]) if len(both) else y.new_zeros(())
    alone = np.flatnonzero(~paired)
    timbre = (sum(statistics_loss(y[b : b + 1, cut:], target[b : b + 1]) for b in alone) / len(alone)
              if len(alone) and statistics_weight else y.new_zeros(()))
    heard = content_loss(encoder, head, y, reference_units(encoder, head, clean)) if weight else y.new_zeros(())
    taught = teacher_loss(teacher, y, clean) if teacher is not None and teacher_weight else y.new_zeros(())
    optimisers = [opt] + ([encoder_opt] if tuned is not None else [])
    for o in optimisers:
        o.zero_grad()
    (spectral + weight * heard + teacher_weight * taught + anchor_weight * anchored + statistics_weight * timbre).backward()
    torch.nn.utils.clip_grad_norm_([p for o in optimisers for group in o.param_groups for p in group["params"]], 1.0)
    for o in optimisers:
        o.step()
    return spectral.item(), heard.item(), taught.item(), anchored.item(), timbre.item()


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="train the waveform generator on the Piper target voices")
    ap.add_argument("--run", default="voice")
    ap.add_argument("--content-run", default="content")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--hops", type=int, default=100)
    ap.add_argument("--lr", type=float, default=3e-4)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--lr-final", type=float, metavar="LR",
                    help="anneal: the learning rate falls geometrically over --minutes from --lr to this "
                         "(the encoder's in proportion); default: constant")
    ap.add_argument("--content-weight", type=float, default=CONTENT_WEIGHT)
    ap.add_argument("--teacher-weight", type=float, default=TEACHER_WEIGHT,
                    help="weight of the content loss through the frozen wav2vec 2.0 teacher (0: none)")
    ap.add_argument("--tune-encoder", type=float, default=0.0, metavar="LR",
                    help="learning rate of a copy of the content encoder that learns with the generator "
                         "(0: frozen, unless the run already tunes one: it goes on at its own rate)")
    ap.add_argument("--anchor-weight", type=float, default=ANCHOR_WEIGHT,
                    help="weight of the loss that holds a tuned encoder to the frozen one's units")
    ap.add_argument("--foreign-share", type=float, default=FOREIGN_SHARE,
                    help="share of crops whose input is one of the content encoder's training voices, without a target rendition")
    ap.add_argument("--statistics-weight", type=float, default=STATISTICS_WEIGHT,
                    help="weight of the speech-statistics loss on those crops")
    ap.add_argument("--init", default=str(BUILT_IN),
                    help="model directory a run without a checkpoint starts from (its generator; its phone extractor "
                         "stands in as the encoder only where the content run has no checkpoint); 'none': fresh")
    args = ap.parse_args(argv)
    torch.set_num_threads(args.threads)
    run = Run(args.run)
    d = run.dir
    (d / "pitch").mkdir(exist_ok=True)
    model, speakers, opt = new_training("keltor", args.lr)
    if speakers.shape[0] != len(SPEAKERS):
        speakers = torch.nn.Parameter(torch.randn(len(SPEAKERS), 256) * 0.1)
        opt = torch.optim.AdamW(list(model.parameters()) + [speakers], lr=args.lr, weight_decay=1e-5)
    step, state = run.resume(model, opt)
    imported = read_model(args.init) if args.init != "none" else None
    if state:
        with torch.no_grad():
            speakers.copy_(state["speakers"])
    elif imported is not None:
        # A fresh run: the synthesis heads of the given model are a better start than noise.
        model.load_state_dict(imported.waveform.state_dict())
        with torch.no_grad():
            rows = torch.from_numpy(imported.speakers)
            speakers.copy_(rows[torch.arange(len(SPEAKERS)) % len(rows)])
        step = imported.steps.get("voice", 0)
        run.log(f"started from {args.init} ({imported.name})")
    for group in opt.param_groups:
        group["lr"] = args.lr
    encoder = PhoneExtractor().eval().requires_grad_(False)
    head = torch.nn.Linear(256, UNITS).requires_grad_(False)
    cs = load(run_dir(args.content_run) / "state.pt")
    if cs is not None:
        encoder.load_state_dict(cs["model"])
        head.load_state_dict(cs["head"])
        content_step = cs["step"]
    elif imported is not None:
        # A fresh machine: the committed export's encoder, and its unit head if it is the committed one.
        encoder.load_state_dict(imported.phone.state_dict())
        content_step = imported.steps.get("content", imported.steps.get("phone", 0))
        if read_content_head(head) != imported.steps.get("content"):
            args.content_weight = 0.0  # no unit head that belongs to this encoder
    else:
        raise SystemExit(f"no checkpoint in run {args.content_run!r} and no model to start from")
    pool = Pool(designed_pitch_file(d), d / "pitch")
    (d / "align").mkdir(exist_ok=True)
    pool.find_renditions(encoder, d / "align")
    run.log(f"{len(pool.items)} target utterances, {sum(map(len, pool.renditions))} renditions lined up, encoder step {content_step}")
    teacher = Teacher() if args.teacher_weight else None
    foreign = Foreign(pool.pitch_path, d / "pitch", foreign_speech()) if args.foreign_share else None
    if foreign is not None:
        run.log(f"{len(foreign)} foreign utterances, {args.foreign_share:g} of the crops")
    tuned = encoder_opt = None
    if args.tune_encoder or "encoder" in state:
        # Once a run has tuned its encoder, the generator has learnt from those frames: keep them.
        tuned = PhoneExtractor()
        tuned.load_state_dict(state.get("encoder", encoder.state_dict()))
        encoder_opt = torch.optim.AdamW(tuned.parameters(), lr=args.tune_encoder or 3e-5, weight_decay=0.0)
        if "encoder_opt" in state:
            encoder_opt.load_state_dict(state["encoder_opt"])
        for group in encoder_opt.param_groups:
            group["lr"] = args.tune_encoder or group["lr"]
        run.log(f"encoder tuned at lr {encoder_opt.param_groups[0]['lr']:g}, anchor weight {args.anchor_weight:g}")
    rng = np.random.default_rng(step + 11)
    noise = torch.from_numpy(engine_noise(240 * 60_000 // 10))
    end = time.time() + args.minutes * 60
    run.stop_on_signals()
    # What the exporter needs besides the weights: the rows' names, the delay, the encoder's step.
    extra = dict(speakers=speakers.detach(), form="keltor", speaker_names=list(SPEAKERS), delay_hops=TARGET_DELAY,
                 content_step=content_step, step_name="voice")

    def save() -> None:
        tuning = dict(encoder=tuned.state_dict(), encoder_opt=encoder_opt.state_dict()) if tuned is not None else {}
        run.save(model, opt, step, **extra, **tuning)

    optimisers = [o for o in (opt, encoder_opt) if o is not None]
    start, rates = time.time(), [[g["lr"] for g in o.param_groups] for o in optimisers]
    while time.time() < end and not run.stopping:
        t0 = time.time()
        if args.lr_final:
            scale = (args.lr_final / args.lr) ** min(1.0, (t0 - start) / (end - start))
            for o, lrs in zip(optimisers, rates):
                for g, lr in zip(o.param_groups, lrs):
                    g["lr"] = lr * scale
        batch = make_batch(pool, rng, args.batch, args.hops, foreign, args.foreign_share)
        offset = int(rng.integers(0, noise.numel() - args.batch * args.hops * OUT_HOP))
        draws = noise[offset : offset + args.batch * args.hops * OUT_HOP].reshape(args.batch, -1)
        spectral, heard, taught, anchored, timbre = train_step(
            model, speakers, opt, encoder, head, batch, draws, args.content_weight, teacher, args.teacher_weight,
            tuned, encoder_opt, args.anchor_weight, args.statistics_weight)
        step += 1
        said = f" teacher {taught:.4f}" if teacher is not None else ""
        said += f" anchor {anchored:.4f}" if tuned is not None else ""
        said += f" statistics {timbre:.4f}" if foreign is not None else ""
        run.log(f"step {step} loss {spectral:.4f} content {heard:.3f}{said} {time.time() - t0:.2f}s")
        if step % 50 == 0:
            save()
    save()


if __name__ == "__main__":
    main()
