"""Distil wav2vec 2.0 into the phone extractor: its 256 outputs learn to name the teacher's units.

The phone extractor (architecture fixed, weights ours) reads 10 ms hops as
the engine does; a linear head on its 256 outputs (dropped at export) names
at hop t the k-means unit (teacher.py: layer 6, 100 units) the teacher
heard at hop t - LABEL_DELAY. A delay of three hops beat one in a study on
this machine kind: the causal network needs a little of what follows a
sound to name it.

What it must learn is what every voice shares, not who is speaking, so
the crops come from many voices and rooms: the flite, festival and
espeak-ng voices, the Piper voices trained on recordings of people
(two held out), the recorded prompts in four languages (some held out),
each under a random chain of speed warps (pitch and formants), reverb,
filters, codecs, noise and level (augment.py). Groups are drawn with
fixed shares, so the few recorded speakers are not drowned by the many
synthetic ones.

A run without a checkpoint starts from the committed export's phone
extractor (`--init`), whose weights already hear speech. It saves every
100 steps and when stopped (SIGTERM or Ctrl-C), and resumes from there:

    python -m valtrea_train.train_content --minutes 90 --threads 8
    python -m valtrea_train.train_content --evaluate 40       # unit accuracy on the held-out sets
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import augment
from .checkpoint import Run, load, run_dir
from .export import BUILT_IN, read_content_head, read_model
from .phone import PhoneExtractor
from .teacher import UNITS, hop_units, load_units, sources

__all__ = ["LABEL_DELAY", "GROUP_SHARES", "Clip", "load_clips", "delayed", "make_batch", "Adversary", "speaker_classes", "train_step", "unit_accuracy",
           "evaluation_sets", "new_training", "main"]

LABEL_DELAY = 3
# The share of crops each group of voices gives.
GROUP_SHARES = {"piper": 0.3, "recorded": 0.25, "flite": 0.25, "espeak": 0.2}


def group_of(voice: str) -> str:
    if voice.startswith("piper-"):
        return "piper"
    if voice.startswith("asterisk-"):
        return "recorded"
    if voice.startswith("espeak-"):
        return "espeak"
    return "flite"


class Clip:
    __slots__ = ("voice", "audio", "units")

    def __init__(self, voice: str, audio: np.ndarray, units: np.ndarray):
        self.voice, self.audio, self.units = voice, audio, units  # int16 audio, per-hop units (-1: none)


def load_clips(training: bool) -> list[Clip]:
    """Cached utterances with units: the training ones, or (training False) every held-out one."""
    out = []
    for voice, path, is_train in sources():
        if is_train != training:
            continue
        units = load_units(voice, path)
        if units is None:
            continue
        with np.load(path) as z:
            audio = z["audio"]
        hops = len(audio) // 160
        out.append(Clip(voice, audio[: hops * 160], hop_units(units, hops)))
    return out


def delayed(units: np.ndarray) -> np.ndarray:
    """Targets of a crop's hops: hop t names the unit of hop t - LABEL_DELAY (-1 before)."""
    y = np.full(len(units), -1, np.int64)
    y[LABEL_DELAY:] = units[: len(units) - LABEL_DELAY]
    return y


def _crop(clip: Clip, hops: int, rng: np.random.Generator, warp: bool) -> tuple[np.ndarray, np.ndarray]:
    total = len(clip.units)
    factor = float(np.exp(rng.uniform(np.log(0.88), np.log(1.14)))) if warp else 1.0
    span = int(np.ceil(hops * factor))
    start = int(rng.integers(0, max(1, total - span)))
    x = clip.audio[start * 160 : (start + span) * 160].astype(np.float32) / 32768
    u = clip.units[start : start + span]
    if len(u) < span:  # a clip shorter than the crop: pad with silence and no targets
        x = np.concatenate([x, np.zeros((span - len(u)) * 160, np.float32)])
        u = np.concatenate([u, np.full(span - len(u), -1, np.int64)])
    if factor != 1.0:
        x, source_hop = augment.speed_warp(x, hops, factor)
        u = u[source_hop]
    return x[: hops * 160], u[:hops]


def speaker_classes() -> list[str]:
    """The people behind the training voices (one class each, whatever voice or condition they are heard through)."""
    from .data import VOICES
    from .piper_voices import PIPER_VOICES
    from .prompts import LANGUAGES

    names = {v.speaker or v.name for v in VOICES if v.role == "train"} | {p.speaker for p in PIPER_VOICES if p.role == "train"}
    return sorted(names | {f"asterisk-{lang}" for lang in LANGUAGES})


def speaker_of(voice: str) -> str:
    from .data import VOICES
    from .piper_voices import PIPER_VOICES

    for v in VOICES:
        if v.name == voice:
            return v.speaker or v.name
    for p in PIPER_VOICES:
        if p.name == voice:
            return p.speaker
    return voice


def make_batch(groups: dict[str, list[Clip]], rng: np.random.Generator, size: int, hops: int, train: bool = True, classes: list[str] | None = None):
    """(audio (B, 160·T), delayed unit targets (B, T)), and with classes also each crop's speaker class (B,)."""
    names = [g for g in GROUP_SHARES if groups.get(g)]
    shares = np.array([GROUP_SHARES[g] for g in names])
    audio = np.zeros((size, hops * 160), np.float32)
    labels = np.full((size, hops), -1, np.int64)
    who = np.zeros(size, np.int64)
    for b in range(size):
        pool = groups[names[rng.choice(len(names), p=shares / shares.sum())]]
        clip = pool[rng.integers(len(pool))]
        x, u = _crop(clip, hops, rng, warp=train and rng.random() < 0.5)
        audio[b] = augment.condition(x, rng) if train else x
        labels[b] = delayed(u)
        if classes is not None:
            who[b] = classes.index(speaker_of(clip.voice))
    out = (torch.from_numpy(audio), torch.from_numpy(labels))
    return out + (torch.from_numpy(who),) if classes is not None else out


class Adversary:
    """A linear speaker classifier on the features of every speech hop, with its own optimiser, and a
    confusion term that teaches the extractor to leave it guessing.

    The classifier learns on detached features; the extractor is pushed
    towards features on which the classifier's belief is uniform over the
    speakers (cross-entropy against the uniform distribution, weighted),
    rather than towards the classifier's opposite: reversing the
    classifier's gradient only taught the features to make it confidently
    wrong (accuracy far below chance), which still names the speaker to
    any classifier trained afresh.
    """

    def __init__(self, classes: list[str], weight: float, lr: float = 1e-3):
        self.classes, self.weight = classes, weight
        self.head = torch.nn.Linear(256, len(classes))
        self.opt = torch.optim.Adam(self.head.parameters(), lr=lr)

    def loss(self, features: torch.Tensor, x: torch.Tensor, who: torch.Tensor) -> tuple[torch.Tensor, float]:
        """features (B, 256, T), audio x (B, 160·T), classes who (B,) -> (loss, per-hop accuracy) over hops within 35 dB of the crop's loudest."""
        b, _, t = features.shape
        level = x[:, : t * 160].reshape(b, t, 160).square().mean(-1).add(1e-10).log10().mul(10)
        speech = level > level.amax(1, keepdim=True) - 35
        f = features.transpose(1, 2)[speech]
        target = who[:, None].expand(b, t)[speech]
        logits = self.head(f.detach())
        seen = F.linear(f, self.head.weight.detach(), self.head.bias.detach())
        confusion = -F.log_softmax(seen, -1).mean(-1).mean()
        return F.cross_entropy(logits, target) + self.weight * confusion, (logits.argmax(-1) == target).float().mean().item()

    def state_dict(self) -> dict:
        return {"head": self.head.state_dict(), "opt": self.opt.state_dict(), "classes": self.classes}

    def load_state_dict(self, state: dict) -> None:
        if state["classes"] == self.classes:
            self.head.load_state_dict(state["head"])
            self.opt.load_state_dict(state["opt"])


def train_step(model: PhoneExtractor, head: torch.nn.Linear, opt: torch.optim.Optimizer, x: torch.Tensor, y: torch.Tensor,
               adversary: Adversary | None = None, who: torch.Tensor | None = None) -> tuple[float, float, float]:
    """One optimiser step on audio (B, 160·T) and hop targets (B, T); returns (loss, unit accuracy, speaker accuracy or nan)."""
    model.train()
    features = model(x)
    logits = head(features.transpose(1, 2))
    loss = F.cross_entropy(logits.reshape(-1, UNITS), y.reshape(-1), ignore_index=-1)
    total, speaker_acc = loss, float("nan")
    if adversary is not None and who is not None:
        speaker_loss, speaker_acc = adversary.loss(features, x, who)
        total = loss + speaker_loss
        adversary.opt.zero_grad()
    opt.zero_grad()
    total.backward()
    torch.nn.utils.clip_grad_norm_([p for group in opt.param_groups for p in group["params"]], 1.0)
    opt.step()
    if adversary is not None and who is not None:
        adversary.opt.step()
    mask = y >= 0
    return loss.item(), (logits.argmax(-1)[mask] == y[mask]).float().mean().item(), speaker_acc


def unit_accuracy(model: PhoneExtractor, head: torch.nn.Linear, clips: list[Clip]) -> float:
    """Share of hops whose (delayed) unit the head names, over whole utterances as recorded."""
    model.eval()
    right = total = 0
    with torch.no_grad():
        for c in clips:
            x = torch.from_numpy(c.audio.astype(np.float32)[None] / 32768)
            pred = head(model(x).transpose(1, 2))[0].argmax(-1).numpy()
            y = delayed(c.units)
            mask = y >= 0
            right += int((pred[mask] == y[mask]).sum())
            total += int(mask.sum())
    return right / max(total, 1)


def evaluation_sets(count: int) -> dict[str, list[Clip]]:
    """Up to count held-out utterances of each kind: sentences of training voices, held-out Piper voices, prompts, espeak-ng voices."""
    from .data import VOICES
    from .piper_voices import PIPER_VOICES

    held_voices = {p.name for p in PIPER_VOICES if p.role == "heldout"} | {v.name for v in VOICES if v.role == "heldout"}
    clips = load_clips(training=False)
    kinds = {
        "held-out sentences, training voices": [c for c in clips if c.voice not in held_voices and not c.voice.startswith("asterisk-")],
        "held-out Piper voices": [c for c in clips if c.voice.startswith("piper-") and c.voice in held_voices],
        "held-out recorded prompts": [c for c in clips if c.voice.startswith("asterisk-")],
        "held-out espeak-ng voices": [c for c in clips if c.voice.startswith("espeak-") and c.voice in held_voices],
    }
    return {k: [v[i] for i in np.random.default_rng(0).permutation(len(v))[:count]] for k, v in kinds.items() if v}


def new_training(lr: float = 5e-4, seed: int = 0):
    model = PhoneExtractor(seed=seed)
    head = torch.nn.Linear(256, UNITS)
    opt = torch.optim.AdamW(list(model.parameters()) + list(head.parameters()), lr=lr, weight_decay=1e-4)
    return model, head, opt


def _report(run: Run | None, step: int, model, head, sets) -> dict[str, float]:
    figures = {name: unit_accuracy(model, head, clips) for name, clips in sets.items()}
    line = f"step {step}: unit accuracy " + ", ".join(f"{name} {v:.3f}" for name, v in figures.items())
    (run.log if run else print)(line)
    return figures


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="distil wav2vec 2.0's units into the phone extractor")
    ap.add_argument("--run", default="content")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--hops", type=int, default=200)
    ap.add_argument("--lr", type=float, default=5e-4)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--init", default=str(BUILT_IN),
                    help="model directory whose phone extractor a run without a checkpoint starts from ('none': fresh weights)")
    ap.add_argument("--evaluate", type=int, metavar="N", default=0, help="print the unit accuracy on N utterances of each held-out set, then stop")
    ap.add_argument("--eval-every", type=int, default=1000, help="steps between held-out figures in the log")
    ap.add_argument("--adversary", type=float, default=0.0, metavar="W",
                    help="weight of the speaker-confusion term (a speaker classifier left guessing; 0: none)")
    ap.add_argument("--adversary-lr", type=float, default=1e-3, help="the speaker classifier's learning rate (it must keep up with the features)")
    args = ap.parse_args(argv)
    torch.set_num_threads(args.threads)
    model, head, opt = new_training(args.lr)
    if args.evaluate:
        state = load(run_dir(args.run) / "state.pt")
        if not state:
            raise SystemExit(f"no saved state in {run_dir(args.run)}")
        model.load_state_dict(state["model"])
        head.load_state_dict(state["head"])
        _report(None, state["step"], model, head, evaluation_sets(args.evaluate))
        return
    run = Run(args.run)
    step, state = run.resume(model, opt)
    classes = speaker_classes()
    adversary = Adversary(classes, args.adversary, args.adversary_lr) if args.adversary > 0 else None
    if state:
        head.load_state_dict(state["head"])
        if adversary is not None and state.get("adversary"):
            adversary.load_state_dict(state["adversary"])
            for group in adversary.opt.param_groups:
                group["lr"] = args.adversary_lr
    elif args.init != "none":
        # The unit head was dropped at export: the committed one if it belongs to this export, else a new one.
        imported = read_model(args.init)
        model.load_state_dict(imported.phone.state_dict())
        if "content" in imported.steps and read_content_head(head) == imported.steps["content"]:
            step = imported.steps["content"]
        run.log(f"started from the phone extractor of {args.init} at step {step}")
    for group in opt.param_groups:  # the optimiser's saved state carries the old rate; --lr wins
        group["lr"] = args.lr
    wanted = sum(1 for _, _, training in sources() if training)
    groups: dict[str, list[Clip]] = {}
    loaded, loaded_at = 0, 0.0
    sets = evaluation_sets(24)
    rng = np.random.default_rng(step + 11)
    end = time.time() + args.minutes * 60
    run.stop_on_signals()
    losses: list[float] = []
    while time.time() < end and not run.stopping:
        if loaded < wanted and time.time() - loaded_at > 300:
            # Units still being made (teacher.py runs beside): pick up what it has added.
            groups = {}
            for c in load_clips(training=True):
                groups.setdefault(group_of(c.voice), []).append(c)
            loaded, loaded_at = sum(len(v) for v in groups.values()), time.time()
            if not loaded:
                raise SystemExit("no units in the cache: run python -m valtrea_train.teacher first")
            run.log(f"training clips ({loaded} of {wanted}): " + ", ".join(f"{g} {len(v)}" for g, v in groups.items()))
        t0 = time.time()
        x, y, who = make_batch(groups, rng, args.batch, args.hops, classes=classes)
        loss, acc, speaker_acc = train_step(model, head, opt, x, y, adversary, who)
        step += 1
        losses.append(loss)
        if step % 10 == 0:
            run.log(f"step {step} loss {np.mean(losses[-10:]):.3f} acc {acc:.3f} speaker {speaker_acc:.3f} {time.time() - t0:.2f}s")
        if step % 100 == 0:
            run.save(model, opt, step, head=head.state_dict(), adversary=adversary.state_dict() if adversary else None)
        if step % args.eval_every == 0:
            if loaded < wanted:  # the held-out sets too are still growing
                sets = evaluation_sets(24)
            _report(run, step, model, head, sets)
    run.save(model, opt, step, head=head.state_dict(), adversary=adversary.state_dict() if adversary else None)
    run.log(f"saved at step {step}")


if __name__ == "__main__":
    main()
