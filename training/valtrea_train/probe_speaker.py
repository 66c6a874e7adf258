"""How much of the speaker a phone extractor's features still carry: a linear speaker classifier on them.

Twelve speakers (flite, festival and Piper voices, the held-out Piper
voices among them) say the same held-out sentences; a logistic-regression
classifier learns who speaks from the per-hop features of sentences 0-7
and names the speaker of sentences 8-11, per hop (speech hops only) and per
utterance (its hops' log-probabilities summed). The sentences are the same
for every speaker, so words cannot give the speaker away: what the
classifier finds is voice. The same probe on a log-mel spectrum and on the
teacher's layer shows how much voice the plain signal and the teacher
carry; features that carry the words and not the speaker score near
chance (1/12) per hop.

    python -m valtrea_train.probe_speaker --run content [--model DIR] [--teacher] [--mel]
"""

from __future__ import annotations

import argparse
from typing import Callable

import numpy as np
import torch

from .data import load_split
from .voice_statistics import mel_bank

__all__ = ["SPEAKERS", "probe", "main"]

SPEAKERS = ("flite-slt", "flite-kal16", "flite-awb", "flite-rms", "festival-kal", "festival-ked",
            "piper-ljspeech-high", "piper-john", "piper-bryce", "piper-cori", "piper-kristin", "piper-norman")
TRAIN_SENTENCES = range(8)  # held-out sentence numbers the classifier learns from; the rest it is tested on


def _speech_hops(x: np.ndarray) -> np.ndarray:
    hops = len(x) // 160
    rms = np.sqrt(np.mean(x[: hops * 160].reshape(hops, 160) ** 2, axis=1)) + 1e-9
    return 20 * np.log10(rms / rms.max()) > -35


def probe(features: Callable[[np.ndarray], np.ndarray], speakers=SPEAKERS, frames_per_class: int = 2500, seed: int = 0) -> dict[str, float]:
    """Speaker accuracy per hop and per utterance of a linear classifier on features(x16) -> (hops, dims)."""
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import StandardScaler

    rng = np.random.default_rng(seed)
    train_x, train_y, tests = [], [], []
    for label, voice in enumerate(speakers):
        utts = load_split("eval", [voice])
        if not utts:
            raise SystemExit(f"no held-out sentences of {voice} in the cache")
        frames = []
        for u in utts:
            f = features(u.audio)
            keep = _speech_hops(u.audio)[: len(f)]
            f = f[: len(keep)][keep]
            if u.index - 10_000 in TRAIN_SENTENCES:
                frames.append(f)
            else:
                tests.append((label, f))
        f = np.concatenate(frames)
        pick = rng.permutation(len(f))[:frames_per_class]
        train_x.append(f[pick])
        train_y.append(np.full(len(pick), label))
    scaler = StandardScaler().fit(np.concatenate(train_x))
    clf = LogisticRegression(max_iter=400, C=0.1).fit(scaler.transform(np.concatenate(train_x)), np.concatenate(train_y))
    right_hops = total_hops = right_utts = 0
    for label, f in tests:
        logp = clf.predict_log_proba(scaler.transform(f))
        right_hops += int((logp.argmax(1) == label).sum())
        total_hops += len(f)
        right_utts += int(logp.sum(0).argmax() == label)
    return {"hop": right_hops / max(total_hops, 1), "utterance": right_utts / max(len(tests), 1), "chance": 1 / len(speakers),
            "test_utterances": len(tests)}


def extractor_features(model) -> Callable[[np.ndarray], np.ndarray]:
    model.eval()

    def run(x: np.ndarray) -> np.ndarray:
        hops = len(x) // 160
        with torch.no_grad():
            return model(torch.from_numpy(x[None, : hops * 160].astype(np.float32)))[0].T.numpy()

    return run


def teacher_features() -> Callable[[np.ndarray], np.ndarray]:
    from .teacher import Teacher

    t = Teacher()
    return lambda x: np.repeat(t.features(x), 2, axis=0)[: len(x) // 160]


def mel_features() -> Callable[[np.ndarray], np.ndarray]:
    """40 log-mel bands per hop (25 ms windows): the plain signal, for comparison."""
    n_fft = 512
    fb = mel_bank(16000, n_fft, 40, 16000 / n_fft, 8000)  # from the first bin above 0 Hz
    window = np.hanning(400)

    def run(x: np.ndarray) -> np.ndarray:
        hops = len(x) // 160
        padded = np.concatenate([np.zeros(240, np.float32), x])
        frames = np.stack([padded[t * 160 : t * 160 + 400] * window for t in range(hops)])
        power = np.abs(np.fft.rfft(frames, n_fft)) ** 2
        return np.log(power @ fb.T + 1e-8)

    return run


def main(argv=None) -> None:
    from .checkpoint import load, run_dir
    from .export import BUILT_IN, read_model
    from .phone import PhoneExtractor

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--run", action="append", default=[], help="a training run whose checkpoint's extractor is probed (repeatable)")
    ap.add_argument("--model", action="append", default=[], help="a model directory whose phone extractor is probed (repeatable)")
    ap.add_argument("--built-in", action="store_true", help="also the built-in trained voices' phone extractor")
    ap.add_argument("--teacher", action="store_true", help="also the teacher's layer")
    ap.add_argument("--mel", action="store_true", help="also a log-mel spectrum")
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args(argv)
    from threadpoolctl import threadpool_limits

    torch.set_num_threads(args.threads)
    threadpool_limits(args.threads)  # scikit-learn's BLAS too
    subjects: list[tuple[str, Callable]] = []
    for run in args.run:
        state = load(run_dir(run) / "state.pt")
        if not state:
            raise SystemExit(f"no checkpoint in run {run!r}")
        m = PhoneExtractor()
        m.load_state_dict(state["model"])
        subjects.append((f"run {run}, step {state['step']}", extractor_features(m)))
    for d in args.model + ([str(BUILT_IN)] if args.built_in else []):
        imported = read_model(d)
        subjects.append((f"{imported.name}", extractor_features(imported.phone)))
    if args.teacher:
        subjects.append(("teacher (wav2vec 2.0 layer 6)", teacher_features()))
    if args.mel:
        subjects.append(("log-mel spectrum (40 bands)", mel_features()))
    print(f"| features | speaker accuracy per hop | per utterance | chance |\n|---|---|---|---|")
    for name, f in subjects:
        r = probe(f)
        print(f"| {name} | {r['hop']:.1%} | {r['utterance']:.0%} ({r['test_utterances']}) | {r['chance']:.1%} |", flush=True)


if __name__ == "__main__":
    main()
