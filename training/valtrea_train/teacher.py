"""What a strong speech model hears: wav2vec 2.0's middle layer, and discrete units of it.

The teacher is `facebook/wav2vec2-base-960h` (CTC-fine-tuned on 960 h of
read English), cut after its transformer layer 6: a short study on this
machine kind found that layer the best balance of phone information and
agreement across voices. Its frames are 20 ms (receptive field 400
samples, stride 320); the phone extractor's hops are 10 ms, so hops 2k and
2k+1 take frame k.

The unit cache (`~/.cache/valtrea-train/teacher/L6-K100/`) holds, for every
cached utterance, the index of its nearest k-means centroid per frame
(int16): the phone extractor is trained to name these units. The centroids
are fitted on frames of the training voices only (fixed seed, a fixed
sample of utterances), so the cache rebuilds the same from the same speech.

    python -m valtrea_train.teacher --threads 8      # features, k-means, units (about 20 min for 8 h of speech)
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

import numpy as np
import torch

from .data import VOICES, cache_dir

__all__ = ["TEACHER", "LAYER", "UNITS", "Teacher", "frames", "hop_units", "unit_dir", "sources", "build", "load_units"]

TEACHER = "facebook/wav2vec2-base-960h"
LAYER = 6
UNITS = 100
STRIDE = 320
FIELD = 400


def frames(samples: int) -> int:
    """Teacher frames of a clip of this many samples."""
    return 0 if samples < FIELD else (samples - FIELD) // STRIDE + 1


def hop_units(units: np.ndarray, hops: int) -> np.ndarray:
    """Per-hop targets from per-frame units: hops 2k and 2k+1 take frame k (-1 past the last frame)."""
    out = np.full(hops, -1, np.int64)
    k = np.arange(hops) // 2
    ok = k < len(units)
    out[ok] = units[k[ok]]
    return out


class Teacher:
    def __init__(self, layer: int = LAYER):
        from transformers import Wav2Vec2Model

        model = Wav2Vec2Model.from_pretrained(TEACHER)
        model.encoder.layers = model.encoder.layers[:layer]  # what follows layer 6 is never needed
        self.model = model.eval()
        for p in self.model.parameters():
            p.requires_grad_(False)

    def features(self, x16: np.ndarray) -> np.ndarray:
        """(frames, 768) float32 of one 16 kHz clip (normalised to zero mean, unit variance as the model expects)."""
        x = torch.from_numpy(np.asarray(x16, np.float32))
        x = (x - x.mean()) / (x.std() + 1e-7)
        with torch.inference_mode():
            return self.model(x[None]).last_hidden_state[0].numpy()

    def features_batch(self, x16: torch.Tensor) -> torch.Tensor:
        """(B, frames, 768) of a batch of 16 kHz clips (B, N), differentiable in x (used as a loss)."""
        x = (x16 - x16.mean(-1, keepdim=True)) / (x16.std(-1, keepdim=True) + 1e-7)
        return self.model(x).last_hidden_state


def unit_dir() -> Path:
    return cache_dir() / "teacher" / f"L{LAYER}-K{UNITS}"


def sources() -> list[tuple[str, Path, bool]]:
    """(voice, cached .npz, used for training) of every cached utterance the units are made for.

    Training: training sentences of the training voices (flite, festival,
    espeak-ng, Piper) and the training prompts. Everything else (held-out
    sentences, held-out voices, held-out prompts) gets units too, for
    measuring, but never enters the k-means fit.
    """
    from .piper_voices import PIPER_VOICES
    from .prompts import LANGUAGES

    root = cache_dir() / "speech"
    train_voices = {v.name for v in VOICES if v.role == "train"} | {p.name for p in PIPER_VOICES if p.role == "train"}
    out = []
    names = [v.name for v in VOICES] + [p.name for p in PIPER_VOICES] + [f"asterisk-{lang}" for lang in LANGUAGES]
    for name in names:
        for path in sorted((root / name).glob("*.npz")):
            if path.name.endswith(".part.npz"):
                continue
            if name.startswith("asterisk-"):
                with np.load(path) as z:
                    training = not bool(z["heldout"])
            else:
                training = name in train_voices and int(path.stem) < 10_000
            out.append((name, path, training))
    return out


def _audio(path: Path) -> np.ndarray:
    with np.load(path) as z:
        return z["audio"].astype(np.float32) / 32768


def load_units(voice: str, path: Path) -> np.ndarray | None:
    p = unit_dir() / voice / (path.stem + ".npy")
    return np.load(p) if p.exists() else None


def build(threads: int = 8, sample_utterances: int = 2500, seed: int = 0) -> Path:
    """Teacher features of a fixed sample of training utterances -> k-means centroids -> units of every utterance."""
    from sklearn.cluster import MiniBatchKMeans
    from threadpoolctl import threadpool_limits

    torch.set_num_threads(threads)
    threadpool_limits(threads)  # the k-means' BLAS too
    out = unit_dir()
    out.mkdir(parents=True, exist_ok=True)
    teacher = Teacher()
    todo = sources()
    centroids_path = out / "centroids.npy"
    if not centroids_path.exists():
        train = [s for s in todo if s[2]]
        pick = np.random.default_rng(seed).permutation(len(train))[:sample_utterances]
        t0 = time.time()
        feats = [teacher.features(_audio(train[i][1])) for i in sorted(pick)]
        data = np.concatenate(feats).astype(np.float32)
        print(f"k-means on {len(data)} frames of {len(pick)} utterances (features took {time.time() - t0:.0f} s)", flush=True)
        km = MiniBatchKMeans(UNITS, batch_size=8192, n_init=3, max_iter=200, random_state=seed).fit(data)
        np.save(centroids_path, km.cluster_centers_.astype(np.float32))
    # Round-robin over the voices, so that a partly built cache already holds every voice.
    rank: dict[str, int] = {}
    order = []
    for source in todo:
        rank[source[0]] = rank.get(source[0], -1) + 1
        order.append((rank[source[0]], source))
    todo = [source for _, source in sorted(order, key=lambda item: (item[0], item[1][0]))]
    centroids = torch.from_numpy(np.load(centroids_path))
    c2 = (centroids**2).sum(1)
    t0 = time.time()
    for n, (voice, path, _) in enumerate(todo):
        target = out / voice / (path.stem + ".npy")
        if target.exists():
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        f = torch.from_numpy(teacher.features(_audio(path)))
        units = (c2[None] - 2 * f @ centroids.T).argmin(1).numpy().astype(np.int16)
        tmp = target.with_suffix(".part.npy")
        np.save(tmp, units)
        os.replace(tmp, target)
        if n % 500 == 0:
            print(f"{n}/{len(todo)} utterances, {time.time() - t0:.0f} s", flush=True)
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--sample", type=int, default=2500, help="training utterances the centroids are fitted on")
    args = ap.parse_args()
    print(build(args.threads, args.sample))


if __name__ == "__main__":
    main()
