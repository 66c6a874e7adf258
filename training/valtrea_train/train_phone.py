"""Train the phone extractor so that its 256 outputs carry the phones, not the speaker.

A linear probe (dropped at export) reads the phone class of every hop from
the extractor's output; the classes come from the synthesisers' phone
timings, over every training voice, under random level, noise and tilt, so
that what the output keeps is what the voices share: the words. The label
of hop t is the phone that sounded one hop earlier (the network is causal:
it needs a little of a phone before it can name it).

    nice -n 19 python -m valtrea_train.train_phone --minutes 60   # resumes where it stopped
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
import torch.nn.functional as F

from .checkpoint import Run, load, run_dir
from .data import PHONES, VOICES, load_split
from .export import BUILT_IN, read_model
from .phone import PhoneExtractor

__all__ = ["augment", "delayed_labels", "batch", "train_step", "frame_accuracy", "evaluation_sets", "evaluate", "new_training", "main"]

LABEL_DELAY = 1


def augment(x: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """Random level (-26 to +2 dB re full scale peak), spectral tilt and background noise."""
    y = x.copy()
    tilt = rng.uniform(-0.9, 0.9)
    if abs(tilt) > 0.1:
        y[1:] = y[1:] - tilt * y[:-1]
    y *= 10 ** (rng.uniform(-26, 2) / 20) / max(float(np.abs(y).max()), 1e-4)
    snr = rng.uniform(15, 60)
    y += rng.standard_normal(y.size).astype(np.float32) * float(np.sqrt(np.mean(y**2))) * 10 ** (-snr / 20)
    return y.astype(np.float32)


def delayed_labels(labels: np.ndarray) -> np.ndarray:
    """The probe's targets for an utterance's hops: hop t names the phone of hop t - LABEL_DELAY (-1: none)."""
    y = np.full(len(labels), -1, np.int64)
    y[LABEL_DELAY:] = labels[: len(labels) - LABEL_DELAY]
    return y


def batch(utts, rng, size: int, hops: int, train: bool = True):
    audio = np.zeros((size, hops * 160), np.float32)
    labels = np.full((size, hops), -1, np.int64)
    for b in range(size):
        u = utts[rng.integers(len(utts))]
        total = len(u.labels)
        start = int(rng.integers(0, max(1, total - hops)))
        n = min(hops, total - start)
        x = u.audio[start * 160 : (start + n) * 160]
        audio[b, : n * 160] = augment(x, rng) if train else x
        labels[b, :n] = delayed_labels(u.labels[start : start + n])
    return torch.from_numpy(audio), torch.from_numpy(labels)


def train_step(model: PhoneExtractor, probe: torch.nn.Linear, opt: torch.optim.Optimizer, x: torch.Tensor, y: torch.Tensor) -> tuple[float, float]:
    """One optimiser step on audio (B, 160·T) and hop labels (B, T); returns (loss, frame accuracy)."""
    model.train()
    logits = probe(model(x).transpose(1, 2))
    loss = F.cross_entropy(logits.reshape(-1, len(PHONES)), y.reshape(-1), ignore_index=-1)
    opt.zero_grad()
    loss.backward()
    torch.nn.utils.clip_grad_norm_([p for group in opt.param_groups for p in group["params"]], 1.0)
    opt.step()
    mask = y >= 0
    return loss.item(), (logits.argmax(-1)[mask] == y[mask]).float().mean().item()


def frame_accuracy(model: PhoneExtractor, probe: torch.nn.Linear, utts) -> float:
    """Share of labelled hops whose phone the probe names, over whole utterances as recorded."""
    model.eval()
    right = total = 0
    with torch.no_grad():
        for u in utts:
            n = len(u.labels)
            logits = probe(model(torch.from_numpy(u.audio[None, : n * 160].astype(np.float32))).transpose(1, 2))[0, :n]
            y = torch.from_numpy(delayed_labels(u.labels))
            mask = y >= 0
            right += int((logits.argmax(-1)[mask] == y[mask]).sum())
            total += int(mask.sum())
    return right / max(total, 1)


def evaluation_sets(count: int) -> list[tuple[str, list]]:
    """(description, up to count labelled utterances) of each set the extractor is measured on.

    The first two are the figures published since the start (held-out and
    training sentences of the human-derived voices), unchanged by the
    espeak-ng training voices; then the espeak-ng training voices; last the
    held-out espeak-ng voices, whose variants training never heard: whether
    the extractor generalises to a new voice. A set without labelled
    utterances (espeak-ng speech cached before it carried labels) is left out.
    """
    human = [v.name for v in VOICES if v.human_derived]
    espeak_train = [v.name for v in VOICES if not v.human_derived and v.role == "train"]
    espeak_heldout = [v.name for v in VOICES if not v.human_derived and v.role == "heldout"]
    sets = (
        ("eval", human, "held-out sentences of the human-derived voices"),
        ("train", human, "training sentences of the human-derived voices"),
        ("train", espeak_train, "training sentences of the espeak-ng training voices"),
        ("eval", espeak_heldout, "held-out espeak-ng voices (never trained on)"),
    )
    out = []
    for split, voices, name in sets:
        utts = [u for u in load_split(split, voices) if (u.labels >= 0).any()]
        if utts:
            out.append((name, [utts[i] for i in np.random.default_rng(0).permutation(len(utts))[:count]]))
    return out


def evaluate(run: str, count: int) -> None:
    """Print the saved extractor's frame accuracy on up to count utterances of each evaluation set."""
    state = load(run_dir(run) / "state.pt")
    if not state:
        raise SystemExit(f"no saved state in {run_dir(run)}")
    model, probe, _ = new_training()
    model.load_state_dict(state["model"])
    probe.load_state_dict(state["probe"])
    for name, picked in evaluation_sets(count):
        print(f"step {state['step']}: frame accuracy {frame_accuracy(model, probe, picked):.3f} on {len(picked)} {name}")


def new_training(lr: float = 5e-4, seed: int = 0):
    model = PhoneExtractor(seed=seed)
    probe = torch.nn.Linear(256, len(PHONES))
    opt = torch.optim.AdamW(list(model.parameters()) + list(probe.parameters()), lr=lr, weight_decay=1e-4)
    return model, probe, opt


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="train the phone extractor with a phone-class probe")
    ap.add_argument("--run", default="phone")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--hops", type=int, default=150)
    ap.add_argument("--lr", type=float, default=5e-4)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--init", default=str(BUILT_IN),
                    help="model directory whose phone extractor a run without a checkpoint starts from "
                         "(default: the built-in trained voices; 'none': fresh weights)")
    ap.add_argument("--evaluate", type=int, metavar="N", default=0,
                    help="print the frame accuracy on N utterances of each evaluation set, then stop")
    args = ap.parse_args(argv)
    torch.set_num_threads(args.threads)
    if args.evaluate:
        evaluate(args.run, args.evaluate)
        return
    run = Run(args.run)
    model, probe, opt = new_training(args.lr)
    step, state = run.resume(model, opt)
    if state:
        probe.load_state_dict(state["probe"])
    elif args.init != "none":
        # A fresh machine: continue from the committed export (its probe was
        # dropped at export and starts anew, as does the optimiser's state).
        imported = read_model(args.init)
        model.load_state_dict(imported.phone.state_dict())
        step = imported.steps.get("phone", 0)
        run.log(f"started from {args.init} ({imported.name}) at step {step}")
    for group in opt.param_groups:  # the optimiser's saved state carries the old rate; --lr wins
        group["lr"] = args.lr
    rng = np.random.default_rng(step)
    end = time.time() + args.minutes * 60
    utts, loaded_at = [], 0.0
    run.stop_on_signals()
    while time.time() < end and not run.stopping:
        if time.time() - loaded_at > 300:  # pick up utterances the data job adds meanwhile
            utts = [u for u in load_split("train") if (u.labels >= 0).any()]
            loaded_at = time.time()
        t0 = time.time()
        x, y = batch(utts, rng, args.batch, args.hops)
        loss, acc = train_step(model, probe, opt, x, y)
        step += 1
        run.log(f"step {step} loss {loss:.3f} acc {acc:.3f} utts {len(utts)} {time.time() - t0:.2f}s")
        if step % 50 == 0:
            run.save(model, opt, step, probe=probe.state_dict())
    run.save(model, opt, step, probe=probe.state_dict())


if __name__ == "__main__":
    main()
