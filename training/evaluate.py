"""Offline figures of voice models on speech that training never used, judged by Whisper.

Each model converts held-out input to a target speaker; for each set of
input and each (model, speaker) these figures are printed:

- words: word and character error rates of Whisper (`openai/whisper-small`
  by default, bfloat16 autocast on the CPU) on the converted speech, next to
  its rates on the input itself, both on normalised text (lower case,
  punctuation out, numbers as words);
- voice: resemblyzer's speaker embedding of the output, its cosine to the
  target's own held-out speech and to the input speaker's, and the share of
  utterances nearer to the target;
- pitch: share of 10 ms hops voiced in both input and output (Praat) whose
  pitch agrees within 50 cents after the conversion's shift, at the
  output's latency;
- bandwidth: the share of the output's energy above 8 kHz (dB), next to the
  target's own speech at its own rate;
- noise floor: the output's level (dBFS) for 2 s of digital silence in, and
  in the second of digital silence after held-out sentences.

The sets (`--sets`), all held out from every training run:

- `sentences`: held-out sentences of the training voices (Piper and
  flite/festival), the target speaker's own voices left out;
- `piper`: the held-out Piper voices (kristin, a woman; norman, a man), no
  sentence of which any model heard;
- `recorded`: held-out recorded prompts in French, Italian, Spanish and
  Russian (character error rate; prompts with digits left out, since their
  spoken form is ambiguous);
- `espeak`: the four held-out espeak-ng voices.

The English telephony prompts (`asterisk-core-sounds-en*`) are kept aside
for an independent check and never read here.

    python training/evaluate.py --trained --speaker ljspeech --speaker john --limit 8 [--model DIR] [--json out.json]

Needs `pip install '.[evaluate]'` and the data caches (python -m valtrea_train.data,
python -m valtrea_train.piper_voices, python -m valtrea_train.prompts).
"""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import json
import re
import sys
import tempfile
import types
import unicodedata
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import valtrea  # noqa: E402
from valtrea.audio import read_audio, resample  # noqa: E402
from valtrea.stream import pitch_shift_bins  # noqa: E402
from valtrea_train.data import VOICES, load_split  # noqa: E402

ALSA = Path("/usr/share/sounds/alsa")
# Target speaker -> the voice whose held-out sentences are its own speech.
TARGET_VOICE = {
    "slt": "flite-slt", "kal": "flite-kal16", "awb": "flite-awb", "rms": "flite-rms",
    "ljspeech": "piper-ljspeech-high", "john": "piper-john", "bryce": "piper-bryce", "cori": "piper-cori",
}
SETS = ("sentences", "piper", "recorded", "espeak")

# --- text normalisation and error rates ------------------------------------

_ONES = "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split()
_TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
_SCALES = ((10**9, "billion"), (10**6, "million"), (1000, "thousand"), (100, "hundred"))


def number_words(n: int) -> str:
    """An integer >= 0 in English words ("one hundred twenty three")."""
    if n < 20:
        return _ONES[n]
    if n < 100:
        return _TENS[n // 10] + ("" if n % 10 == 0 else " " + _ONES[n % 10])
    for size, word in _SCALES:
        if n >= size:
            rest = n % size
            return f"{number_words(n // size)} {word}" + ("" if rest == 0 else " " + number_words(rest))
    raise AssertionError(n)


def _english_numbers(text: str) -> str:
    def spell(m: re.Match) -> str:
        digits = m.group(0).replace(",", "")
        if len(digits) > 12:
            return " ".join(_ONES[int(d)] for d in digits)
        return " " + number_words(int(digits)) + " "

    text = re.sub(r"\d+(?:\.\d+)?%", lambda m: m.group(0)[:-1] + " percent", text)
    text = re.sub(r"(\d)\.(\d)", r"\1 point \2", text)
    return re.sub(r"\d{1,3}(?:,\d{3})+|\d+", spell, text)


def normalise(text: str, language: str = "english") -> str:
    """Lower case, punctuation and symbols out, English numbers as words, single spaces.

    An apostrophe inside a word is kept ("it's" is not "its"); hyphens and
    other punctuation separate words. Other languages keep their digits
    (the sets leave prompts with digits out).
    """
    text = unicodedata.normalize("NFKC", text).casefold().replace("’", "'").replace("&", " and ")
    if language == "english":
        text = _english_numbers(text)
    text = text.replace("ё", "е")
    out = []
    for i, c in enumerate(text):
        if c.isalnum():
            out.append(c)
        elif c == "'" and 0 < i < len(text) - 1 and text[i - 1].isalnum() and text[i + 1].isalnum():
            out.append(c)
        else:
            out.append(" ")
    return " ".join("".join(out).split())


def _edits(r: list, h: list) -> int:
    d = np.arange(len(h) + 1)
    for i, rw in enumerate(r, 1):
        prev, d[0] = d.copy(), i
        for j, hw in enumerate(h, 1):
            d[j] = min(prev[j] + 1, d[j - 1] + 1, prev[j - 1] + (rw != hw))
    return int(d[len(h)])


def word_error_rate(reference: str, hypothesis: str, language: str = "english") -> tuple[int, int]:
    """(edit distance in words, reference length) on normalised text."""
    r, h = normalise(reference, language).split(), normalise(hypothesis, language).split()
    return _edits(r, h), len(r)


def char_error_rate(reference: str, hypothesis: str, language: str = "english") -> tuple[int, int]:
    """(edit distance in characters, reference length) on normalised text, spaces counted."""
    r, h = list(normalise(reference, language)), list(normalise(hypothesis, language))
    return _edits(r, h), len(r)


# --- signal figures ---------------------------------------------------------


def pitch_agreement(a: np.ndarray, b: np.ndarray, max_lag: int = 6, shift: float = 0.0) -> tuple[int, int]:
    """(agreeing hops, hops voiced in both) at the lag of b behind or ahead of a that agrees best; a shifted by shift semitones.

    Ahead too: a generator that speaks a few hops late takes the pitch of
    the hop it hears, so once its delay is taken out its pitch may lead
    its words by a hop.
    """
    a = a * 2 ** (shift / 12)
    best = (0, 1)
    for lag in range(-max_lag, max_lag + 1):
        x, y = (a[: len(a) - lag] if lag else a, b[lag:]) if lag >= 0 else (a[-lag:], b)
        n = min(len(x), len(y))
        both = (x[:n] > 0) & (y[:n] > 0)
        ok = both & (np.abs(1200 * np.log2(np.where(both, y[:n], 1) / np.where(both, x[:n], 1))) < 50)
        if both.sum() and ok.sum() / both.sum() > best[0] / best[1]:
            best = (int(ok.sum()), int(both.sum()))
    return best


def energy_above(x: np.ndarray, rate: float, cutoff: float = 8000.0) -> float:
    """Energy above cutoff as a share of all energy, in dB (-inf where there is none, or nothing at all)."""
    spectrum = np.abs(np.fft.rfft(np.asarray(x, np.float64))) ** 2
    freqs = np.fft.rfftfreq(len(x), 1 / rate)
    total = spectrum.sum()
    high = spectrum[freqs > cutoff].sum()
    return float(10 * np.log10(high / total)) if total > 0 and high > 0 else float("-inf")


def level_dbfs(x: np.ndarray) -> float:
    """RMS level in dB relative to full scale (1.0); -inf for exact zeros."""
    rms = float(np.sqrt(np.mean(np.square(np.asarray(x, np.float64))))) if len(x) else 0.0
    return 20 * np.log10(rms) if rms > 0 else float("-inf")


def paired(errors: list[int], baseline: list[int]) -> str:
    """Utterances with fewer and with more word errors than the baseline's (the rest tie)."""
    fewer = sum(a < b for a, b in zip(errors, baseline))
    more = sum(a > b for a, b in zip(errors, baseline))
    return f"{fewer} / {more}"


def median_pitch(f0: np.ndarray) -> float:
    voiced = f0[f0 > 0]
    return float(np.median(voiced)) if voiced.size else 0.0


# --- the listeners ----------------------------------------------------------


def _pkg_resources_shim() -> None:
    # webrtcvad (through resemblyzer) asks pkg_resources for its version only;
    # setuptools 80 and later no longer ship pkg_resources.
    if importlib.util.find_spec("pkg_resources") is None:
        shim = types.ModuleType("pkg_resources")
        shim.get_distribution = lambda name: types.SimpleNamespace(version=importlib.metadata.version(name))  # type: ignore[attr-defined]
        sys.modules["pkg_resources"] = shim


class Whisper:
    """Speech recognition by a Whisper checkpoint, in batches, bfloat16 autocast on the CPU."""

    def __init__(self, name: str = "openai/whisper-small", batch: int = 8):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor

        self.torch = torch
        self.processor = WhisperProcessor.from_pretrained(name)
        self.model = WhisperForConditionalGeneration.from_pretrained(name).eval()
        self.batch = batch

    def transcribe(self, clips: list[np.ndarray], language: str = "english") -> list[str]:
        torch = self.torch
        out: list[str] = []
        for start in range(0, len(clips), self.batch):
            batch = [np.asarray(c, np.float32) for c in clips[start : start + self.batch]]
            feats = self.processor(batch, sampling_rate=16000, return_tensors="pt").input_features
            with torch.inference_mode(), torch.autocast("cpu", dtype=torch.bfloat16):
                ids = self.model.generate(feats, language=language, task="transcribe", max_length=200)
            out += [t.strip() for t in self.processor.batch_decode(ids, skip_special_tokens=True)]
        return out


class Listeners:
    def __init__(self, whisper: str):
        _pkg_resources_shim()
        from resemblyzer import VoiceEncoder, preprocess_wav

        self.whisper = Whisper(whisper)
        self.encoder = VoiceEncoder(device="cpu", verbose=False)
        self.preprocess = preprocess_wav

    def embed(self, x16: np.ndarray) -> np.ndarray:
        return self.encoder.embed_utterance(self.preprocess(x16.astype(np.float32), source_sr=16000))

    @staticmethod
    def pitch(x16: np.ndarray) -> np.ndarray:
        import parselmouth

        p = parselmouth.Sound(x16.astype(np.float64), 16000).to_pitch(time_step=0.01)
        return p.selected_array["frequency"]


# --- held-out input ---------------------------------------------------------


@dataclass
class Item:
    source: str  # the voice or recording it comes from
    text: str
    language: str  # Whisper's name of the language
    audio: np.ndarray  # 16 kHz float32


def _voices_of(speaker: str) -> set[str]:
    """Cache voices that are one recording condition of a target speaker."""
    from valtrea_train.piper_voices import PIPER_VOICES

    names = {v.name for v in VOICES if v.speaker == speaker}
    names |= {p.name for p in PIPER_VOICES if p.speaker == speaker}
    return names


def _sentences(voices: list[str], limit: int) -> list[Item]:
    """The first limit held-out sentences of each voice."""
    return [Item(u.voice, u.text, "english", u.audio) for u in load_split("eval", voices) if u.index - 10_000 < limit]


def held_out_sentences(limit: int, target: str, own: bool = False) -> list[tuple[str, str, np.ndarray]]:
    """(voice, text, audio) of held-out sentences of the human-derived training voices of other speakers than the target
    (own: of the target itself), Piper voices included where the cache holds them."""
    from valtrea_train.piper_voices import PIPER_VOICES

    if own:
        names = [TARGET_VOICE[target]]
    else:
        skip = _voices_of(target)
        names = [v.name for v in VOICES if v.role == "train" and v.human_derived and v.name not in skip and not v.name.endswith("-high")]
        names += [p.name for p in PIPER_VOICES if p.role == "train" and p.name not in skip and p.name != "piper-ljspeech-medium"]
    return [(i.source, i.text, i.audio) for i in _sentences(names, limit)]


def input_set(name: str, limit: int, target: str) -> list[Item]:
    from valtrea_train import prompts
    from valtrea_train.piper_voices import PIPER_VOICES

    if name == "sentences":
        return [Item(s, t, "english", a) for s, t, a in held_out_sentences(limit, target)]
    if name == "piper":
        return _sentences([p.name for p in PIPER_VOICES if p.role == "heldout"], limit)
    if name == "espeak":
        return _sentences([v.name for v in VOICES if v.role == "heldout"], limit)
    if name == "recorded":
        out = []
        for lang, whisper_name in prompts.LANGUAGES.items():
            usable = [r for r in prompts.load("eval", (lang,)) if not any(c.isdigit() for c in r.text) and len(normalise(r.text, whisper_name)) >= 12]
            out += [Item(r.voice, r.text, whisper_name, r.audio) for r in usable[:limit]]
        return out
    if name == "alsa":
        out = []
        for path in sorted(ALSA.glob("*.wav")):
            data, rate = read_audio(path)
            x = resample(data.mean(axis=1) if data.ndim > 1 else data, rate, 16000).astype(np.float32)
            out.append(Item("alsa", path.stem.replace("_", " "), "english", x))
        return out
    raise ValueError(f"unknown set {name!r}")


def target_reference(speaker: str, limit: int) -> tuple[list[np.ndarray], list[np.ndarray], float]:
    """The target's own held-out speech: 16 kHz clips, and clips at its own rate (for its bandwidth)."""
    from valtrea_train.piper_voices import PIPER_VOICES, NATIVE_RATE, speak

    clips = [u.audio for u in load_split("eval", [TARGET_VOICE[speaker]])][:limit]
    spec = next((p for p in PIPER_VOICES if p.name == TARGET_VOICE[speaker]), None)
    if spec is None:
        return clips, clips, 16000.0
    texts = [u.text for u in load_split("eval", [spec.name])][: min(limit, 4)]
    return clips, [speak(spec, t) for t in texts], float(NATIVE_RATE)


# --- one model --------------------------------------------------------------


def noise_floor(model, row: int, items: list[Item]) -> tuple[float, float]:
    """(dBFS of the output for 2 s of digital silence, loudest dBFS in the second of silence after up to 4 sentences)."""
    y = valtrea.convert(model, np.zeros(32000, np.float32), 16000, speaker=row, output_rate=24000)
    silent = level_dbfs(y[int(0.3 * 24000) :])
    after = []
    for item in items[:4]:
        x = np.concatenate([item.audio, np.zeros(16000, np.float32)])
        z = valtrea.convert(model, x, 16000, speaker=row, output_rate=24000)
        after.append(level_dbfs(z[-int(0.6 * 24000) :]))
    return silent, max(after, default=float("-inf"))


def evaluate_set(model, speaker: str, items: list[Item], base: dict, listeners: Listeners, target: np.ndarray, target_pitch: float | None) -> dict:
    """Figures of one model and speaker on one set; base holds the input's transcripts, embeddings and pitch."""
    row = model.speaker_names.index(speaker) if model.speaker_names and speaker in model.speaker_names else 0
    outs16, highs = [], []
    agree = voiced = 0
    sim_t, sim_s, closer = [], [], 0
    for k, item in enumerate(items):
        f0 = base["pitch"][k]
        shift = 0.0
        if target_pitch and median_pitch(f0):
            shift = float(np.clip(12 * np.log2(target_pitch / median_pitch(f0)), -24, 24))
        y24 = valtrea.convert(model, item.audio, 16000, speaker=row, pitch_shift=shift, output_rate=24000)
        highs.append(energy_above(y24, 24000))
        y = resample(y24, 24000, 16000).astype(np.float32)
        outs16.append(y)
        e = listeners.embed(y)
        st, ss = float(e @ target), float(e @ base["embed"][k])
        sim_t.append(st)
        sim_s.append(ss)
        closer += st > ss
        a, v = pitch_agreement(f0, listeners.pitch(y), shift=pitch_shift_bins(shift) / 8)  # the shift the engine applied
        agree, voiced = agree + a, voiced + v
    texts = _transcribe(listeners, items, outs16)
    return {**_rates(items, texts), "transcripts": texts,
            "sim_target": float(np.mean(sim_t)), "sim_source": float(np.mean(sim_s)), "closer": closer / max(len(items), 1),
            "pitch": agree / max(voiced, 1), "above_8k_db": float(np.median(highs)) if highs else float("-inf")}


def _transcribe(listeners: Listeners, items: list[Item], clips: list[np.ndarray]) -> list[str]:
    out = [""] * len(items)
    for lang in sorted({i.language for i in items}):
        ks = [k for k, i in enumerate(items) if i.language == lang]
        for k, t in zip(ks, listeners.whisper.transcribe([clips[k] for k in ks], lang)):
            out[k] = t
    return out


def _rates(items: list[Item], texts: list[str]) -> dict:
    we = [word_error_rate(i.text, t, i.language) for i, t in zip(items, texts)]
    ce = [char_error_rate(i.text, t, i.language) for i, t in zip(items, texts)]
    # Whisper invents fluent text for what it cannot read, sometimes in loops
    # many times the reference's length; capped, an utterance counts as lost
    # at most once, so one loop does not outweigh the rest of the set.
    return {"wer": sum(e for e, _ in we) / max(sum(n for _, n in we), 1), "cer": sum(e for e, _ in ce) / max(sum(n for _, n in ce), 1),
            "cer_capped": sum(min(e, n) for e, n in ce) / max(sum(n for _, n in ce), 1), "word_errors": [e for e, _ in we]}


def _db(v: float) -> str:
    return "none" if not np.isfinite(v) else f"{v:.0f} dB"


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description="offline figures of voice models on held-out speech, judged by Whisper")
    ap.add_argument("--model", action="append", default=[], help="model directory (repeatable)")
    ap.add_argument("--trained", action="store_true", help="also the built-in trained voices")
    ap.add_argument("--designed", action="store_true", help="also the built-in designed voice")
    ap.add_argument("--speaker", action="append", default=[], choices=sorted(TARGET_VOICE), help="target speaker (repeatable; default ljspeech)")
    ap.add_argument("--sets", default=",".join(SETS), help=f"comma-separated, of {', '.join(SETS)}, alsa")
    ap.add_argument("--limit", type=int, default=6, help="held-out utterances per voice (per language for recorded)")
    ap.add_argument("--shift", default="0", choices=["0", "target"], help="pitch shift: none, or to the target speaker's median pitch")
    ap.add_argument("--whisper", default="openai/whisper-small")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--json", help="write every figure and transcript here")
    args = ap.parse_args(argv)
    import torch

    torch.set_num_threads(args.threads)
    speakers = args.speaker or ["ljspeech"]
    listeners = Listeners(args.whisper)
    report: dict = {"whisper": args.whisper, "limit": args.limit, "shift": args.shift, "sets": {}, "noise": {}}
    with tempfile.TemporaryDirectory() as tmp:
        dirs = [Path(m) for m in args.model]
        if args.trained:
            from valtrea.voices import write_trained_model

            dirs.append(write_trained_model(Path(tmp) / "trained"))
        if args.designed:
            from valtrea.demo import write_demo_model

            dirs.append(write_demo_model(Path(tmp) / "designed", "keltor"))
        models = [(d, valtrea.load_model(d)) for d in dirs]
        refs = {}
        for spk in speakers:
            own16, own_native, rate = target_reference(spk, 12)
            if not own16:
                raise SystemExit(f"no held-out speech of {spk}: build the data caches first (see the module's doc)")
            t = np.mean([listeners.embed(x) for x in own16], axis=0)
            refs[spk] = (t / np.linalg.norm(t), float(np.median([median_pitch(listeners.pitch(x)) for x in own16])),
                         float(np.median([energy_above(x, rate) for x in own_native])))
        for set_name in args.sets.split(","):
            for spk in speakers:
                items = input_set(set_name, args.limit, spk)
                if not items:
                    print(f"set {set_name}: no held-out input in the cache, left out")
                    continue
                key = f"{set_name}/{spk}" if set_name == "sentences" else set_name
                if key not in report["sets"]:
                    texts = _transcribe(listeners, items, [i.audio for i in items])
                    base = {"pitch": [listeners.pitch(i.audio) for i in items], "embed": [listeners.embed(i.audio) for i in items]}
                    entry = report["sets"][key] = {"input": {**_rates(items, texts), "transcripts": texts,
                                                            "utterances": len(items), "sources": sorted({i.source for i in items})},
                                                   "rows": {}}
                    entry["_base"] = base
                    entry["references"] = [i.text for i in items]
                entry = report["sets"][key]
                for d, model in models:
                    target, tpitch, _ = refs[spk]
                    r = evaluate_set(model, spk, items, entry["_base"], listeners, target, tpitch if args.shift == "target" else None)
                    entry["rows"][f"{model.spec.name} → {spk}"] = r
                    print(f"[{key}] {model.spec.name} → {spk}: WER {r['wer']:.3f} CER {r['cer']:.3f}", flush=True)
        for d, model in models:
            for spk in speakers:
                items = input_set("sentences", 2, spk)
                report["noise"][f"{model.spec.name} → {spk}"] = noise_floor(model, model.speaker_names.index(spk) if spk in (model.speaker_names or []) else 0, items)
    for entry in report["sets"].values():
        entry.pop("_base", None)
    _print(report, refs)
    if args.json:
        Path(args.json).write_text(json.dumps(report, indent=1, ensure_ascii=False, default=float))


def _print(report: dict, refs: dict) -> None:
    for key, entry in report["sets"].items():
        inp = entry["input"]
        print(f"\n{key}: {inp['utterances']} utterances ({', '.join(inp['sources'])}); input WER {inp['wer']:.3f}, CER {inp['cer']:.3f} ({inp['cer_capped']:.3f})")
        print("| model → speaker | WER | CER (each utterance capped at 1) | similarity to target / to source | nearer the target | pitch within 50 cents | energy above 8 kHz (target's own) |")
        print("|---|---|---|---|---|---|---|")
        for name, r in entry["rows"].items():
            spk = name.rsplit("→ ", 1)[1]
            print(f"| {name} | {r['wer']:.3f} | {r['cer']:.3f} ({r['cer_capped']:.3f}) | {r['sim_target']:.2f} / {r['sim_source']:.2f} | {r['closer']:.0%} | "
                  f"{r['pitch']:.1%} | {_db(r['above_8k_db'])} ({_db(refs[spk][2])}) |")
    print("\n| model → speaker | output for digital silence | after speech, in silence |\n|---|---|---|")
    for name, (silent, after) in report["noise"].items():
        print(f"| {name} | {silent:.1f} dBFS | {after:.1f} dBFS |")


if __name__ == "__main__":
    main()
