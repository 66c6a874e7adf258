"""How good a voice `valtrea voice create` makes, and how fast: the figures a new voice is held to.

A Piper voice no valtrea model has heard (kristin, a woman's voice trained on
recordings of a person) says MINUTES of fortune sentences; a quick voice and
a fine-tuned voice are made from them with the default settings, each
timed. Then other voices (Piper john, norman; flite awb, kal) say sentences
none of the training speech holds, and each voice converts them:

  - closer: share of converted utterances whose resemblyzer cosine to
    kristin's own held-out sentences beats their cosine to their source;
  - cosine: the mean cosine to kristin's held-out sentences (embedding of
    them all), beside the best base speaker's;
  - WER: Whisper's word error rate of the conversions, against the base
    speakers' (mean over them) on the same input.

Targets: from 10 minutes, the fine-tuned voice in <= 30 minutes on 4 cores,
closer >= 90 %, cosine >= 0.80, WER <= 1.2 x the base speakers'; the quick
voice in <= 5 minutes, a cosine above every base speaker's.

usage: python benchmarks/own_voice.py [--minutes-of-speech 10] [--threads 4] [--only quick|full] [--whisper openai/whisper-small]
needs: pip install '.[train,evaluate]', flite; speech is cached in ~/.cache/valtrea-train/own-voice/
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "training"))

from valtrea_train.data import cache_dir, sentences  # noqa: E402
from valtrea_train.piper_voices import PIPER_VOICES, speak  # noqa: E402

SPEAKER = "piper-kristin"
SOURCES = ("piper-john", "piper-norman", "flite-awb", "flite-kal")
EVAL_SENTENCES = 8  # per source voice


def _piper(name: str):
    return next(v for v in PIPER_VOICES if v.name == name)


def _say(voice: str, text: str, path: Path) -> Path:
    if path.exists():
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".part.wav")
    if voice.startswith("flite-"):
        subprocess.run(["flite", "-voice", voice.split("-", 1)[1], "-t", text, "-o", str(tmp)], check=True, capture_output=True)
    else:
        sf.write(tmp, speak(_piper(voice), text), 22_050)
    os.replace(tmp, path)
    return path


def training_speech(minutes: float) -> tuple[Path, list[tuple[str, Path]], list[tuple[str, str, Path]]]:
    """The speaker's training folder, their held-out sentences and the other voices' (voice, text, path)."""
    texts = sentences(11)
    root = cache_dir() / "own-voice"
    folder = root / f"{SPEAKER}-{minutes:g}min"
    have = sum(sf.info(p).duration for p in folder.glob("*.wav")) if folder.is_dir() else 0.0
    i = 0
    while have < minutes * 60:
        have += sf.info(_say(SPEAKER, texts[i], folder / f"{i:04d}.wav")).duration
        i += 1
    held = [(t, _say(SPEAKER, t, root / "heldout" / f"{k:02d}.wav")) for k, t in enumerate(texts[-20:])]
    sources = []
    for v, voice in enumerate(SOURCES):
        for k in range(EVAL_SENTENCES):
            t = texts[-40 - v * EVAL_SENTENCES - k]
            sources.append((voice, t, _say(voice, t, root / "sources" / voice / f"{k:02d}.wav")))
    return folder, held, sources


def judge(directory: Path, name: str, held, sources, judges, word_error_rate) -> dict:
    import valtrea
    from valtrea.audio import read_audio, resample

    def load16(p):
        x, r = read_audio(p)
        return resample(x.mean(axis=1), r, 16_000)

    model = valtrea.load_model(directory)
    ref = judges.embed(np.concatenate([load16(p) for _, p in held]))
    names = list(model.speaker_names)
    rows = {}
    for speaker in names:
        cos, closer, wer = [], [], []
        for voice, text, path in sources:
            x = load16(path)
            y = resample(model.convert(x, 16_000, speaker=speaker), 24_000, 16_000)
            e = judges.embed(y)
            c = float(np.dot(e, ref) / np.linalg.norm(e) / np.linalg.norm(ref))
            cos.append(c)
            closer.append(c > judges.similarity(y, judges.embed(x)))
            if judges.whisper is not None:
                wer.append(word_error_rate(text, judges.transcribe(y)))
        rows[speaker] = {"cosine": float(np.mean(cos)), "closer": float(np.mean(closer)), "wer": float(np.mean(wer)) if wer else None}
    return rows


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--minutes-of-speech", type=float, default=10.0)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--full-minutes", type=float, default=None, help="training time of the fine-tuned voice (default: the command's)")
    ap.add_argument("--only", choices=["quick", "full"], help="make only this voice")
    ap.add_argument("--whisper", default="openai/whisper-small")
    args = ap.parse_args(argv)
    import valtrea
    from valtrea_train.judge import Judges, word_error_rate

    folder, held, sources = training_speech(args.minutes_of_speech)
    judges = Judges(whisper=args.whisper)
    for n in judges.notes:
        print(n)
    runs = [r for r in (("quick", True, None), ("full", False, args.full_minutes)) if args.only in (None, r[0])]
    with tempfile.TemporaryDirectory(prefix="own-voice-bench-") as tmp:
        for label, quick, minutes in runs:
            out = Path(tmp) / label
            t0 = time.time()
            result = valtrea.create_voice(out, [folder], name="kristin", quick=quick, minutes=minutes, threads=args.threads,
                                          evaluate=False, progress=False, log=print)
            took = (time.time() - t0) / 60
            rows = judge(out, "kristin", held, sources, judges, word_error_rate)
            mine = rows.pop("kristin")
            best = max(rows, key=lambda k: rows[k]["cosine"])
            base_wer = np.mean([r["wer"] for r in rows.values()]) if mine["wer"] is not None else None
            print(f"\n{label}: {result.speech_seconds / 60:.1f} min of speech, {result.steps} steps, {took:.1f} min in all ({args.threads} threads)")
            print(f"  closer to kristin than to the source: {mine['closer']:.0%} of {len(sources)} utterances")
            print(f"  cosine to kristin: {mine['cosine']:.3f}; best base speaker {best} {rows[best]['cosine']:.3f}")
            if base_wer is not None:
                print(f"  WER: {mine['wer']:.1%}; base speakers {base_wer:.1%} ({mine['wer'] / max(base_wer, 1e-9):.2f} x)")
            if result.base_drift:
                d = result.base_drift
                print(f"  base speakers moved {max(d['moved']):.3f} (apart {d['apart']:.3f}, floor {d['floor']:.3f})")


if __name__ == "__main__":
    main()
