"""Parallel renditions: the target speakers' training sentences said again by other voices.

The waveform generator learns to speak a target speaker from phone
features. Fed only the target's own (formant-warped) audio, it never sees
the features of a really different voice, which is what conversion gives
it. Here each training sentence of a target speaker is synthesised again by
other training voices (any speaker but that one), and the rendition is
lined up with the target's utterance through both synthesisers' phone
timings, so that the generator can learn "these phones, said by someone
else, in the target's voice and timing".

Alignment: each utterance's hop labels collapse to runs of one phone class;
the two run sequences are aligned by edit distance (a substitution costs
less than a gap, so differing dialect vowels still pair up, and a pause
only one voice makes is a gap); the bounds of paired runs are the anchors
of a piecewise-linear map from the target's time to the rendition's.

    python -m valtrea_train.renditions --per-utterance 2   # builds the cache, 1 process
"""

from __future__ import annotations

import argparse
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

from .data import TARGET_SPEAKERS, VOICES, Utterance, cache_dir, make_utterance, load_split

__all__ = ["RENDITIONS", "runs", "align", "build", "built", "read", "rendition_voices"]

RENDITIONS = "renditions"  # cache sub-folder: <target voice>/<index>-<voice>.npz
_SUBSTITUTION, _GAP = 0.6, 1.0


def rendition_voices(speaker: str) -> list:
    """The training voices that may say a sentence of speaker: every training voice of another speaker."""
    return [v for v in VOICES if v.role == "train" and v.speaker != speaker]


def runs(labels: np.ndarray) -> list[tuple[int, int, int]]:
    """(class, first hop, end hop) of each run of one known label; unlabelled hops (-1) belong to no run."""
    out = []
    start = 0
    for t in range(1, len(labels) + 1):
        if t == len(labels) or labels[t] != labels[start]:
            if labels[start] >= 0:
                out.append((int(labels[start]), start, t))
            start = t
    return out


def align(target: np.ndarray, source: np.ndarray) -> np.ndarray | None:
    """For each hop of the target's labels, the (fractional) source hop that says the same; None if nothing pairs.

    Positions index the source's hops: hop t of the target maps to the
    source's hop whose frame describes the same point of the sentence.
    """
    a, b = runs(target), runs(source)
    if not a or not b:
        return None
    n, m = len(a), len(b)

    def paired(i: int, j: int) -> float:  # cost of pairing run i - 1 of a with run j - 1 of b
        return cost[i - 1, j - 1] + (0.0 if a[i - 1][0] == b[j - 1][0] else _SUBSTITUTION)

    cost = np.zeros((n + 1, m + 1))
    cost[:, 0] = np.arange(n + 1) * _GAP
    cost[0, :] = np.arange(m + 1) * _GAP
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i, j] = min(paired(i, j), cost[i - 1, j] + _GAP, cost[i, j - 1] + _GAP)
    # Anchors at hop centres: a paired run's first and last hops map to the
    # other run's first and last (a one-hop run to the other's middle), so
    # that no hop of the target lands in a pause only the rendition makes.
    anchors = []
    i, j = n, m
    while i > 0 and j > 0:
        if cost[i, j] == paired(i, j):
            (_, a0, a1), (_, b0, b1) = a[i - 1], b[j - 1]
            if a1 - a0 == 1:
                anchors.append((a0 + 0.5, (b0 + b1) / 2))
            else:
                anchors += [(a1 - 0.5, b1 - 0.5), (a0 + 0.5, b0 + 0.5)]
            i, j = i - 1, j - 1
        elif cost[i, j] == cost[i - 1, j] + _GAP:
            i -= 1
        else:
            j -= 1
    if not anchors:
        return None
    xs, ys = zip(*reversed(anchors))
    centres = np.arange(len(target)) + 0.5
    return (np.interp(centres, xs, ys) - 0.5).clip(0, len(source) - 1).astype(np.float32)


def _path(target_voice: str, index: int, voice: str) -> Path:
    return cache_dir() / RENDITIONS / target_voice / f"{index:05d}-{voice}.npz"


def build(per_utterance: int, seed: int = 0, workers: int = 1) -> Path:
    """Synthesise per_utterance renditions of every target speaker's training sentence (skips what exists)."""
    voices = {v.name: v for v in VOICES}
    targets = [v.name for v in VOICES if v.role == "train" and v.speaker in TARGET_SPEAKERS]
    jobs = []
    for u in load_split("train", targets):
        others = rendition_voices(voices[u.voice].speaker)
        # A draw of its own per utterance: a larger per_utterance keeps the renditions already made.
        order = np.random.default_rng((seed, targets.index(u.voice), u.index)).permutation(len(others))
        for k in order[:per_utterance]:
            out = _path(u.voice, u.index, others[k].name)
            out.parent.mkdir(parents=True, exist_ok=True)
            jobs.append((others[k], u.index, u.text, str(out)))
    # Sentence by sentence across the target voices, so that a partly built cache covers them all.
    jobs.sort(key=lambda job: (job[1], job[3]))
    with ProcessPoolExecutor(max_workers=workers) as pool:
        for n, _ in enumerate(pool.map(make_utterance, jobs, chunksize=8)):
            if n % 500 == 0:
                print(f"{n}/{len(jobs)} renditions", flush=True)
    return cache_dir() / RENDITIONS


def built() -> list[tuple[Path, tuple[str, int]]]:
    """Every rendition in the cache with the (target voice, index) of the utterance it renders."""
    out = []
    for path in sorted((cache_dir() / RENDITIONS).glob("*/*.npz")):
        stem = path.name.removesuffix(".npz")
        if stem.endswith(".part"):
            continue
        index, _, _ = stem.partition("-")
        out.append((path, (path.parent.name, int(index))))
    return out


def read(path: Path, u: Utterance) -> tuple[np.ndarray, np.ndarray] | None:
    """A rendition of u: its 16 kHz audio and the position of each of u's hops in it (None if it does not say u's sentence)."""
    with np.load(path) as z:
        if str(z["text"]) != u.text:  # left from another sentence list
            return None
        positions = align(u.labels, z["labels"].astype(np.int16))
        return None if positions is None else (z["audio"].astype(np.float32) / 32768.0, positions)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--per-utterance", type=int, default=2)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--workers", type=int, default=1)
    args = ap.parse_args()
    print(build(args.per_utterance, args.seed, args.workers))


if __name__ == "__main__":
    main()
