"""Recorded human speech with transcripts: telephony prompts in Spanish, French, Italian and Russian.

Debian's `asterisk-core-sounds-{es,fr,it,ru}-g722` packages hold a few
hundred prompts each, recorded by one professional speaker per language
(Spanish, French and Russian by women, Italian by a man) as 16 kHz G.722;
the texts are in `/usr/share/doc/asterisk-core-sounds-XX/core-sounds-XX.txt.gz`
of the package without the suffix. They give the content encoder real
microphones and rooms, and give evaluate.py recorded speech whose words
it can count by character error rate in a language the models were never
taught words of.

A fixed share of each language's prompts (chosen by a hash of the prompt's
name, so it never moves) is held out: training never reads it.

The English prompts (`asterisk-core-sounds-en*`) are kept aside for an
independent check and never read here.

    python -m valtrea_train.prompts        # decodes into the cache, a few seconds per language
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import os
import subprocess
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .data import HOP, cache_dir

__all__ = ["LANGUAGES", "Prompt", "prompts", "held_out", "build", "load"]

LANGUAGES = {"es": "spanish", "fr": "french", "it": "italian", "ru": "russian"}
SPEAKER_SEX = {"es": "f", "fr": "f", "it": "m", "ru": "f"}
SOUNDS = Path("/usr/share/asterisk/sounds")
DOCS = Path("/usr/share/doc")
HELD_OUT_PERCENT = 15


@dataclass(frozen=True)
class Prompt:
    language: str
    key: str  # e.g. "vm-deleted", "digits/7"
    text: str
    path: Path  # the .g722 file


def held_out(language: str, key: str) -> bool:
    digest = hashlib.sha256(f"{language}/{key}".encode()).digest()
    return int.from_bytes(digest[:4], "little") % 100 < HELD_OUT_PERCENT


def _usable(text: str) -> bool:
    # "[ascending tones]", "(ahooga)" and the like are sounds, not words.
    return bool(text) and not any(c in text for c in "[]()<>") and any(c.isalpha() for c in text)


def prompts(language: str) -> list[Prompt]:
    """Prompts of one language whose transcript is speech and whose recording is installed."""
    texts = DOCS / f"asterisk-core-sounds-{language}" / f"core-sounds-{language}.txt.gz"
    if not texts.exists():
        return []
    out = []
    seen = set()
    for line in gzip.open(texts, "rt", encoding="utf-8-sig").read().splitlines():
        if line.startswith(";") or ": " not in line:
            continue
        key, text = line.split(": ", 1)
        key, text = key.strip(), text.strip()
        if text.startswith(key + ": "):  # a doubled key in one of the lists
            text = text[len(key) + 2 :]
        path = SOUNDS / language / f"{key}.g722"
        if key in seen or not _usable(text) or not path.exists():
            continue
        seen.add(key)
        out.append(Prompt(language, key, text, path))
    return out


def decode(path: Path) -> np.ndarray:
    """A G.722 file as 16 kHz float32."""
    done = subprocess.run(["ffmpeg", "-v", "error", "-f", "g722", "-i", str(path), "-f", "s16le", "-ac", "1", "-ar", "16000", "-"],
                          check=True, capture_output=True)
    return np.frombuffer(done.stdout, dtype=np.int16).astype(np.float32) / 32768


def _out_path(p: Prompt) -> Path:
    return cache_dir() / "speech" / f"asterisk-{p.language}" / (p.key.replace("/", "__") + ".npz")


def _make(p: Prompt) -> str:
    path = _out_path(p)
    if path.exists():
        return str(path)
    x = decode(p.path)
    x = x[: len(x) // HOP * HOP]
    pcm = np.round(np.clip(x, -1, 1) * 32767).astype(np.int16)
    partial = path.with_suffix(".part.npz")
    np.savez(partial, audio=pcm, labels=np.full(len(pcm) // HOP, -1, np.int16), voice=f"asterisk-{p.language}", text=p.text,
             key=p.key, language=p.language, heldout=held_out(p.language, p.key))
    os.replace(partial, path)
    return str(path)


def build(workers: int = 2) -> Path:
    todo = [p for lang in LANGUAGES for p in prompts(lang)]
    for lang in LANGUAGES:
        (cache_dir() / "speech" / f"asterisk-{lang}").mkdir(parents=True, exist_ok=True)
    with ProcessPoolExecutor(max_workers=workers) as pool:
        list(pool.map(_make, todo, chunksize=16))
    print(f"{len(todo)} prompts")
    return cache_dir() / "speech"


@dataclass
class Recorded:
    audio: np.ndarray
    text: str
    language: str
    key: str
    voice: str


def load(split: str, languages=tuple(LANGUAGES)) -> list[Recorded]:
    """split "train" or "eval" (the held-out prompts) of the cached prompts."""
    out = []
    for lang in languages:
        for path in sorted((cache_dir() / "speech" / f"asterisk-{lang}").glob("*.npz")):
            if path.name.endswith(".part.npz"):
                continue
            with np.load(path) as z:
                if bool(z["heldout"]) != (split == "eval"):
                    continue
                out.append(Recorded(z["audio"].astype(np.float32) / 32768, str(z["text"]), lang, str(z["key"]), str(z["voice"])))
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()
    print(build(args.workers))


if __name__ == "__main__":
    main()
