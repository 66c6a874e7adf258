"""Neural TTS voices trained on recordings of people (Piper, ONNX Runtime), speaking the fortune sentences.

The voices come from the public `rhasspy/piper-voices` model repository
(downloaded once by name into the Hugging Face cache), run through the
`piper-tts` package and are cached like the other voices (data.py): one
.npz per utterance with 16 kHz int16 audio, no phone labels (-1: Piper
reports none that data.py could use), the voice and the text. Each
utterance gets its own speaking rate and prosody noise from a seeded draw,
so one voice gives some variety of delivery. Piper's own sampling noise is
drawn inside the model and is not seeded: a rebuilt cache says the same
sentences at the same rates, not identical samples.

Two whole voices, one woman and one man, are held out: no model trains on
them, and evaluate.py converts their held-out sentences. See DATA.md for
the voices' and their datasets' licences.

    python -m valtrea_train.piper_voices --per-voice 300      # about 2 minutes with 6 processes
"""

from __future__ import annotations

import argparse
import os
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from valtrea.audio import resample

from .data import HOP, RATE, cache_dir, sentences

__all__ = ["PIPER_VOICES", "PiperSpec", "build", "voice_files"]

REPO = "rhasspy/piper-voices"
NATIVE_RATE = 22_050


@dataclass(frozen=True)
class PiperSpec:
    name: str  # cache sub-folder
    path: str  # model path in the repository, without ".onnx"
    speaker: str  # the person behind the voice
    sex: str  # "f" or "m"
    role: str = "train"  # "train" or "heldout"


PIPER_VOICES = (
    PiperSpec("piper-ljspeech-high", "en/en_US/ljspeech/high/en_US-ljspeech-high", "ljspeech", "f"),
    PiperSpec("piper-ljspeech-medium", "en/en_US/ljspeech/medium/en_US-ljspeech-medium", "ljspeech", "f"),
    PiperSpec("piper-john", "en/en_US/john/medium/en_US-john-medium", "john", "m"),
    PiperSpec("piper-bryce", "en/en_US/bryce/medium/en_US-bryce-medium", "bryce", "m"),
    PiperSpec("piper-cori", "en/en_GB/cori/high/en_GB-cori-high", "cori", "f"),
    PiperSpec("piper-kristin", "en/en_US/kristin/medium/en_US-kristin-medium", "kristin", "f", role="heldout"),
    PiperSpec("piper-norman", "en/en_US/norman/medium/en_US-norman-medium", "norman", "m", role="heldout"),
)


def voice_files(spec: PiperSpec) -> tuple[str, str]:
    """(model, config) paths in the local Hugging Face cache, downloaded by name the first time."""
    from huggingface_hub import hf_hub_download

    return hf_hub_download(REPO, spec.path + ".onnx"), hf_hub_download(REPO, spec.path + ".onnx.json")


_LOADED: dict[str, object] = {}


def _voice(spec: PiperSpec):
    if spec.name not in _LOADED:
        import onnxruntime
        from piper import PiperVoice

        model, config = voice_files(spec)
        voice = PiperVoice.load(model, config_path=config)
        # One thread per process: the build runs several processes.
        opts = onnxruntime.SessionOptions()
        opts.intra_op_num_threads = opts.inter_op_num_threads = 1
        voice.session = onnxruntime.InferenceSession(model, sess_options=opts, providers=["CPUExecutionProvider"])
        _LOADED[spec.name] = voice
    return _LOADED[spec.name]


def speak(spec: PiperSpec, text: str, length_scale: float = 1.0, noise_scale: float = 0.667) -> np.ndarray:
    """One sentence at the voice's own rate (22,050 Hz), float32."""
    from piper import SynthesisConfig

    config = SynthesisConfig(length_scale=length_scale, noise_scale=noise_scale, noise_w_scale=0.8)
    chunks = list(_voice(spec).synthesize(text, syn_config=config))
    return np.concatenate([c.audio_float_array for c in chunks]).astype(np.float32) if chunks else np.zeros(0, np.float32)


def _make(job: tuple[PiperSpec, int, str, float, float, str]) -> str:
    spec, index, text, length_scale, noise_scale, out = job
    path = Path(out)
    if path.exists():
        return out
    audio = resample(speak(spec, text, length_scale, noise_scale), NATIVE_RATE, RATE).astype(np.float32)
    audio = audio[: len(audio) // HOP * HOP]
    peak = max(float(np.abs(audio).max(initial=0.0)), 1.0)
    pcm = np.round(np.clip(audio / peak, -1, 1) * 32767).astype(np.int16)
    partial = path.with_suffix(".part.npz")
    np.savez(partial, audio=pcm, labels=np.full(len(pcm) // HOP, -1, np.int16), voice=spec.name, text=text, index=index,
             length_scale=length_scale, noise_scale=noise_scale)
    os.replace(partial, path)
    return out


def jobs(per_voice: int, heldout: int = 12, seed: int = 0, voices=PIPER_VOICES) -> list:
    """(voice, index, text, length scale, noise scale, path) of every utterance to make."""
    texts = sentences(seed)
    train_texts, eval_texts = texts[: len(texts) - 200], texts[len(texts) - 200 :]
    rng = np.random.default_rng(seed + 29)
    out = []
    for k, spec in enumerate(voices):
        folder = cache_dir() / "speech" / spec.name
        # Stretches of the list away from those the flite/festival/espeak-ng voices read first.
        start = (7_000 + 1_500 * k) % len(train_texts)
        picks = [] if spec.role == "heldout" else [(i, train_texts[(start + i) % len(train_texts)]) for i in range(per_voice)]
        picks += [(10_000 + i, eval_texts[i]) for i in range(heldout)]
        for i, text in picks:
            # Held-out sentences at the voice's defaults; training ones at a drawn rate and prosody.
            ls, ns = (1.0, 0.667) if i >= 10_000 else (float(rng.uniform(0.85, 1.2)), float(rng.uniform(0.4, 0.9)))
            out.append((spec, i, text, ls, ns, str(folder / f"{i:05d}.npz")))
    return out


def build(per_voice: int, heldout: int = 12, seed: int = 0, workers: int = 2) -> Path:
    todo = jobs(per_voice, heldout, seed)
    for spec in PIPER_VOICES:
        (cache_dir() / "speech" / spec.name).mkdir(parents=True, exist_ok=True)
        voice_files(spec)  # download before the workers start
    todo.sort(key=lambda job: (job[1] < 10_000, job[1], job[0].name))
    with ProcessPoolExecutor(max_workers=workers) as pool:
        for n, _ in enumerate(pool.map(_make, todo, chunksize=8)):
            if n % 200 == 0:
                print(f"{n}/{len(todo)} utterances", flush=True)
    return cache_dir() / "speech"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--per-voice", type=int, default=300)
    ap.add_argument("--heldout", type=int, default=12)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()
    print(build(args.per_voice, args.heldout, args.seed, args.workers))


if __name__ == "__main__":
    main()
