"""Offline figures of a voice model on speech that training never heard.

For held-out sentences spoken by voices that training never saw (espeak-ng
voices) and recorded speech (alsa-utils' spoken clips), each model converts
the input to a target speaker and three figures are printed:

- intelligibility: word error rate of pocketsphinx's bundled English
  recogniser on the converted speech, next to its error rate on the input;
- voice: share of utterances whose converted speech is closer (cosine of
  resemblyzer's bundled speaker embedding) to the target speaker's own
  speech than to the input speaker's;
- pitch: share of 10 ms hops voiced in both input and output (Praat) whose
  pitch agrees within 50 cents of the input's pitch after the conversion's
  shift, at the output's latency.

With `--designed` each row also counts the utterances on which the model's
output has fewer and more word errors than the designed voice's: a paired
comparison, which tells a real difference from a lucky draw of sentences
better than the two error rates do.

With `--shift target` each input is converted with the pitch shift that
moves its median pitch to the target speaker's (what a user of a voice
changer sets for a target of another register); `--shift 0` (the default)
keeps the input's pitch.

    python training/evaluate.py --model DIR [--model DIR ...] [--designed] [--speaker kal] [--limit 12] [--shift target]

Needs `pip install '.[evaluate]'` and a data cache (python -m valtrea_train.data).
"""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import sys
import tempfile
import types
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import valtrea  # noqa: E402
from valtrea.audio import read_audio, resample  # noqa: E402
from valtrea.stream import pitch_shift_bins  # noqa: E402
from valtrea_train.data import VOICES, load_split  # noqa: E402

ALSA = Path("/usr/share/sounds/alsa")
# Target speaker -> the voice whose held-out sentences are its own speech.
TARGET_VOICE = {"slt": "flite-slt", "kal": "flite-kal16", "awb": "flite-awb", "rms": "flite-rms"}


def _pkg_resources_shim() -> None:
    # webrtcvad (through resemblyzer) asks pkg_resources for its version only;
    # setuptools 80 and later no longer ship pkg_resources.
    if importlib.util.find_spec("pkg_resources") is None:
        shim = types.ModuleType("pkg_resources")
        shim.get_distribution = lambda name: types.SimpleNamespace(version=importlib.metadata.version(name))  # type: ignore[attr-defined]
        sys.modules["pkg_resources"] = shim


def _words(text: str) -> list[str]:
    return "".join(c.lower() if c.isalpha() or c == "'" else " " for c in text).split()


def word_error_rate(reference: str, hypothesis: str) -> tuple[int, int]:
    """(edit distance in words, reference length)."""
    r, h = _words(reference), _words(hypothesis)
    d = np.arange(len(h) + 1)
    for i, rw in enumerate(r, 1):
        prev, d[0] = d.copy(), i
        for j, hw in enumerate(h, 1):
            d[j] = min(prev[j] + 1, d[j - 1] + 1, prev[j - 1] + (rw != hw))
    return int(d[len(h)]), len(r)


class Metrics:
    def __init__(self) -> None:
        _pkg_resources_shim()
        from pocketsphinx import Decoder
        from resemblyzer import VoiceEncoder, preprocess_wav

        # A new decoder per utterance: pocketsphinx carries its cepstral mean
        # from one utterance into the next, which made an utterance's errors
        # depend on what was decoded before it (the input's error rate came
        # out differently on every model's row).
        self.new_decoder = lambda: Decoder(samprate=16000, loglevel="FATAL")
        self.encoder = VoiceEncoder(device="cpu", verbose=False)
        self.preprocess = preprocess_wav

    def transcribe(self, x16: np.ndarray) -> str:
        pcm = (np.clip(x16, -1, 1) * 32767).astype(np.int16).tobytes()
        decoder = self.new_decoder()
        decoder.start_utt()
        decoder.process_raw(pcm, full_utt=True)
        decoder.end_utt()
        hyp = decoder.hyp()
        return hyp.hypstr if hyp else ""

    def embed(self, x16: np.ndarray) -> np.ndarray:
        return self.encoder.embed_utterance(self.preprocess(x16.astype(np.float32), source_sr=16000))

    @staticmethod
    def pitch(x16: np.ndarray) -> np.ndarray:
        import parselmouth

        p = parselmouth.Sound(x16.astype(np.float64), 16000).to_pitch(time_step=0.01)
        return p.selected_array["frequency"]


def pitch_agreement(a: np.ndarray, b: np.ndarray, max_lag: int = 6, shift: float = 0.0) -> tuple[int, int]:
    """(agreeing hops, hops voiced in both) at the lag of b behind a that agrees best; a shifted by shift semitones."""
    a = a * 2 ** (shift / 12)
    best = (0, 1)
    for lag in range(max_lag + 1):
        x, y = a[: len(a) - lag] if lag else a, b[lag:]
        n = min(len(x), len(y))
        both = (x[:n] > 0) & (y[:n] > 0)
        ok = both & (np.abs(1200 * np.log2(np.where(both, y[:n], 1) / np.where(both, x[:n], 1))) < 50)
        if both.sum() and ok.sum() / both.sum() > best[0] / best[1]:
            best = (int(ok.sum()), int(both.sum()))
    return best


def held_out_inputs(limit: int) -> list[tuple[str, str, np.ndarray]]:
    """(source name, reference text, 16 kHz audio) of voices and sentences training never used."""
    out = _sentences([v.name for v in VOICES if v.role == "heldout"], limit)
    for path in sorted(ALSA.glob("*.wav")):
        data, rate = read_audio(path)
        x = resample(data.mean(axis=1) if data.ndim > 1 else data, rate, 16000).astype(np.float32)
        out.append(("alsa", path.stem.replace("_", " "), x))
    return out


def held_out_sentences(limit: int, target: str, own: bool = False) -> list[tuple[str, str, np.ndarray]]:
    """Held-out sentences of the human-derived training voices of other speakers than the target (own: of the target itself).

    The recogniser reads these voices well (word error rate about 0.2-0.4),
    where it already fails on the formant voices, so only here does the
    output's error rate say whether the words survive the conversion. The
    target's own sentences, converted to itself, show whether the generator
    says words at all, apart from changing the voice.
    """
    names = [TARGET_VOICE[target]] if own else [
        v.name for v in VOICES
        if v.role == "train" and v.human_derived and target not in v.name and not v.name.endswith("-high")]
    return _sentences(names, limit)


def _sentences(voices: list[str], limit: int) -> list[tuple[str, str, np.ndarray]]:
    """(voice, text, 16 kHz audio) of the first limit held-out sentences of each voice."""
    return [(u.voice, u.text, u.audio) for u in load_split("eval", voices) if u.index - 10_000 < limit]


def median_pitch(f0: np.ndarray) -> float:
    voiced = f0[f0 > 0]
    return float(np.median(voiced)) if voiced.size else 0.0


def evaluate(model_dir: Path, speaker: str, inputs, metrics: Metrics, target_embedding: np.ndarray, target_pitch: float | None = None) -> dict:
    """Figures of one model; target_pitch (Hz) shifts each input's median pitch there, None keeps it.

    inputs are (source, text, audio, input's word errors); "errors" lists each utterance's word errors.
    """
    model = valtrea.load_model(model_dir)
    errors, words, in_errors = [], 0, 0
    closer = total = 0
    agree = voiced = 0
    for source, text, x, ie in inputs:
        f0 = metrics.pitch(x)
        shift = 0.0
        if target_pitch and median_pitch(f0):
            shift = float(np.clip(12 * np.log2(target_pitch / median_pitch(f0)), -24, 24))
        row = speaker if model.speaker_names and speaker in model.speaker_names else 0
        y = valtrea.convert(model, x, 16000, speaker=row, pitch_shift=shift, output_rate=16000)
        e, n = word_error_rate(text, metrics.transcribe(y))
        errors.append(e)
        words, in_errors = words + n, in_errors + ie
        out = metrics.embed(y)
        closer += float(out @ target_embedding) > float(out @ metrics.embed(x))
        total += 1
        a, v = pitch_agreement(f0, metrics.pitch(y), shift=pitch_shift_bins(shift) / 8)  # the shift the engine applied
        agree, voiced = agree + a, voiced + v
    return {
        "model": model.spec.name,
        "wer_in": in_errors / max(words, 1),
        "wer_out": sum(errors) / max(words, 1),
        "closer_to_target": closer / max(total, 1),
        "pitch_agreement": agree / max(voiced, 1),
        "utterances": total,
        "errors": errors,
    }


def paired(errors: list[int], baseline: list[int]) -> str:
    """Utterances with fewer and with more word errors than the baseline's (the rest tie)."""
    fewer = sum(a < b for a, b in zip(errors, baseline))
    more = sum(a > b for a, b in zip(errors, baseline))
    return f"{fewer} / {more}"


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="offline figures of voice models on held-out speech")
    ap.add_argument("--model", action="append", default=[], help="model directory (repeatable)")
    ap.add_argument("--designed", action="store_true", help="also the built-in designed voice")
    ap.add_argument("--speaker", default="kal", choices=sorted(TARGET_VOICE))
    ap.add_argument("--limit", type=int, default=12, help="held-out sentences per voice")
    ap.add_argument("--shift", default="0", choices=["0", "target"], help="pitch shift: none, or to the target speaker's median pitch")
    ap.add_argument("--inputs", default="unseen", choices=["unseen", "sentences", "own"],
                    help="unseen: voices training never heard (espeak-ng, recordings); sentences: held-out sentences "
                         "of the other training speakers; own: held-out sentences of the target speaker itself")
    args = ap.parse_args(argv)
    metrics = Metrics()
    inputs = held_out_inputs(args.limit) if args.inputs == "unseen" else held_out_sentences(args.limit, args.speaker, args.inputs == "own")
    own = [u.audio for u in load_split("eval", [TARGET_VOICE[args.speaker]])][: args.limit]
    if not own:
        raise SystemExit("no held-out speech of the target speaker: build the data cache first (python -m valtrea_train.data)")
    target = np.mean([metrics.embed(x) for x in own], axis=0)
    target /= np.linalg.norm(target)
    target_pitch = float(np.median([median_pitch(metrics.pitch(x)) for x in own])) if args.shift == "target" else None
    dirs = [Path(m) for m in args.model]
    with tempfile.TemporaryDirectory() as tmp:
        if args.designed:
            from valtrea.demo import write_demo_model

            dirs.append(write_demo_model(Path(tmp) / "designed", "keltor"))
        shift = f"shifted to the target's median pitch ({target_pitch:.0f} Hz)" if target_pitch else "no pitch shift"
        kind = {"unseen": "held-out utterances", "sentences": "held-out sentences of other training speakers",
                "own": "held-out sentences of the target speaker"}[args.inputs]
        # The input is transcribed once: every model's row compares against the same errors.
        inputs = [(source, text, x, word_error_rate(text, metrics.transcribe(x))[0]) for source, text, x in inputs]
        results = [evaluate(d, args.speaker, inputs, metrics, target, target_pitch) for d in dirs]
        print(f"{len(inputs)} {kind}, target speaker {args.speaker}, {shift}")
        versus = " | fewer / more errors than designed" if args.designed else ""
        print(f"| model | WER input | WER output | closer to target | pitch within 50 cents{versus} |")
        print("|---|---|---|---|---|" + ("---|" if versus else ""))
        for r in results:
            pair = f" {paired(r['errors'], results[-1]['errors'])} |" if versus else ""
            print(f"| {r['model']} | {r['wer_in']:.2f} | {r['wer_out']:.2f} | {r['closer_to_target']:.0%} | {r['pitch_agreement']:.1%} |{pair}")


if __name__ == "__main__":
    main()
