"""Training speech made here from Debian packages: TTS voices speaking fortune-file sentences.

Everything is generated reproducibly (a fixed seed picks the sentences and
the voice settings) and cached outside the repository, by default in
~/.cache/valtrea-train (VALTREA_TRAIN_CACHE overrides it). Each utterance is
one .npz file: the 16 kHz audio (int16), the phone class of every 10 ms hop
where the synthesiser reports phone timings (-1 where it does not), and its
voice. See training/DATA.md for the sources and their licences.

flite and festival run as programs and report phone timings in their
output; espeak-ng runs through libespeak-ng (espeak.py), whose phoneme
events say where in the audio each phoneme starts.

    python -m valtrea_train.data --per-voice 300      # builds the cache, 2 processes
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import soundfile as sf

from valtrea.audio import resample

__all__ = ["VOICES", "PHONES", "cache_dir", "sentences", "synthesise", "build", "load_split", "make_utterance", "Utterance"]

RATE = 16_000
HOP = 160

# The phone classes of flite's and festival's US English lexicons (plus
# silence); anything else a synthesiser reports maps to the last class.
PHONES = (
    "pau aa ae ah ao aw ax axr ay b ch d dh eh el em en er ey f g hh ih iy jh k l m n ng ow oy p r s sh t th uh uw v w y z zh other"
).split()
_PHONE_INDEX = {p: i for i, p in enumerate(PHONES)}
_ALIASES = {"h#": "pau", "sil": "pau", "#": "pau", "ssil": "pau", "dx": "t", "hv": "hh", "ix": "ih", "ux": "uw", "nx": "n"}

# espeak-ng's English phoneme mnemonics (case matters: "T" is not "t") and
# the classes above they sound as. Variants that differ only by a trailing
# mark ("t#", "r-", "I2", "@5", "aI3", ...) fall back to their base through
# _espeak_class. One table serves every English dialect: "3" (the unstressed
# r-coloured vowel of "letter") is "er" as in the US lexicons, though the
# non-rhotic dialects say it without the r. Names starting with "_" are
# pauses; anything else (";", the glottal stop "?", "x") is "other".
_ESPEAK_PHONES = {
    "a": "ae", "aa": "ae", "a#": "ax", "A:": "aa", "A@": "aa", "0": "aa",
    "O:": "ao", "O": "ao", "O@": "ao", "o@": "ao", "OI": "oy",
    "aI": "ay", "aI@": "ay", "aU": "aw", "aU@": "aw",
    "e": "eh", "E": "eh", "e@": "eh", "eI": "ey",
    "i": "iy", "i:": "iy", "I": "ih", "i@": "ih",
    "oU": "ow", "u:": "uw", "U": "uh", "U@": "uh", "V": "ah",
    "@": "ax", "@L": "el", "3": "er", "3:": "er",
    "p": "p", "b": "b", "t": "t", "d": "d", "k": "k", "g": "g",
    "f": "f", "v": "v", "T": "th", "D": "dh", "s": "s", "z": "z", "S": "sh", "Z": "zh", "h": "hh",
    "tS": "ch", "dZ": "jh", "m": "m", "n": "n", "N": "ng", "l": "l", "r": "r", "w": "w", "j": "y",
}
_ESPEAK_MARKS = "#-/[2345R"


def _espeak_class(name: str) -> str:
    """The PHONES class of one espeak-ng English phoneme mnemonic."""
    if name.startswith("_"):
        return "pau"
    base = name
    while base not in _ESPEAK_PHONES and len(base) > 1 and base[-1] in _ESPEAK_MARKS:
        base = base[:-1]
    return _ESPEAK_PHONES.get(base, "other")


@dataclass(frozen=True)
class Voice:
    name: str  # stable identifier, also the cache sub-folder
    engine: str  # "flite", "festival" or "espeak"
    voice: str
    settings: tuple = field(default_factory=tuple)
    role: str = "train"  # "train" or "heldout" (never seen by training)
    speaker: str = ""  # the target speaker this voice is one recording condition of

    @property
    def human_derived(self) -> bool:
        """Built from recordings of a person (flite, festival), not espeak-ng's formant synthesis."""
        return self.engine != "espeak"


# Human-derived voices (CMU ARCTIC and festival's diphone speakers), some at
# moved pitch; four espeak-ng formant voices held out for evaluation (no
# model ever trains on their variants), and more espeak-ng voices, other
# variants, dialects, rates and pitches, that give the phone extractor
# speaker variety only (no speaker: the waveform generator never learns
# them). espeak-ng settings name espeak_SetParameter's parameters; the
# rest keep the library's defaults. New voices go at the end: a training
# voice's place in this list picks the stretch of sentences it reads.
VOICES = (
    Voice("flite-slt", "flite", "slt", speaker="slt"),
    Voice("flite-slt-high", "flite", "slt", (("int_f0_target_mean", "230"),), speaker="slt"),
    Voice("flite-kal16", "flite", "kal16", speaker="kal"),
    Voice("flite-kal16-high", "flite", "kal16", (("int_f0_target_mean", "150"),), speaker="kal"),
    Voice("flite-awb", "flite", "awb", speaker="awb"),
    Voice("flite-rms", "flite", "rms", speaker="rms"),
    Voice("festival-kal", "festival", "voice_kal_diphone", speaker="festival-kal"),
    Voice("festival-ked", "festival", "voice_ked_diphone", speaker="festival-ked"),
    Voice("festival-slt-hts", "festival", "voice_cmu_us_slt_arctic_hts", speaker="slt"),
    Voice("espeak-m3", "espeak", "en-us+m3", (("rate", 150),), role="heldout"),
    Voice("espeak-f3", "espeak", "en+f3", (("rate", 140), ("pitch", 60)), role="heldout"),
    Voice("espeak-m7", "espeak", "en-us+m7", (("rate", 160),), role="heldout"),
    Voice("espeak-f2", "espeak", "en-us+f2", (("rate", 145),), role="heldout"),
    Voice("espeak-us-m1", "espeak", "en-us+m1", (("rate", 165),)),
    Voice("espeak-us-f1", "espeak", "en-us+f1", (("rate", 150), ("pitch", 55))),
    Voice("espeak-us-m5-low", "espeak", "en-us+m5", (("rate", 180), ("pitch", 30), ("range", 30))),
    Voice("espeak-us-f4-high", "espeak", "en-us+f4", (("rate", 130), ("pitch", 70), ("range", 80))),
    Voice("espeak-us-klatt", "espeak", "en-us+klatt", (("rate", 160),)),
    Voice("espeak-us-annie", "espeak", "en-us+Annie", (("rate", 150),)),
    Voice("espeak-gb-m4", "espeak", "en+m4", (("rate", 155), ("pitch", 40))),
    Voice("espeak-gb-f4", "espeak", "en+f4", (("rate", 170),)),
    Voice("espeak-rp-f5", "espeak", "en-gb-x-rp+f5", (("rate", 140), ("pitch", 65), ("range", 70))),
    Voice("espeak-scotland-m2", "espeak", "en-gb-scotland+m2", (("rate", 150),)),
    Voice("espeak-lancaster-m6", "espeak", "en-gb-x-gbclan+m6", (("rate", 145), ("pitch", 45))),
    Voice("espeak-caribbean-m1", "espeak", "en-029+m1", (("rate", 160), ("range", 65))),
)

# The speakers the generator learns one speaker row each for, in row order.
TARGET_SPEAKERS = ("slt", "kal", "awb", "rms")


def cache_dir() -> Path:
    return Path(os.environ.get("VALTREA_TRAIN_CACHE", Path.home() / ".cache" / "valtrea-train"))


_SENTENCE = re.compile(r"[^.!?]+[.!?]")
_PLAIN = re.compile(r"^[A-Za-z][A-Za-z ,';-]*[.!?]$")


def sentences(seed: int = 0) -> list[str]:
    """Plain English sentences of 5 to 22 words from the fortune files, shuffled by seed."""
    found: set[str] = set()
    for path in sorted(glob.glob("/usr/share/games/fortunes/*")):
        if "." in Path(path).name or os.path.isdir(path):
            continue
        text = Path(path).read_text(encoding="latin-1")
        for cookie in text.split("\n%\n"):
            flat = " ".join(cookie.split())
            for s in _SENTENCE.findall(flat):
                s = s.strip()
                if _PLAIN.match(s) and 5 <= len(s.split()) <= 22:
                    found.add(s)
    out = sorted(found)
    np.random.default_rng(seed).shuffle(out)
    return out


def _labels_from_ends(ends: list[tuple[float, str]], samples: int) -> np.ndarray:
    hops = samples // HOP
    labels = np.full(hops, -1, dtype=np.int16)
    centres = (np.arange(hops) + 0.5) * (HOP / RATE)
    start = 0.0
    for end, phone in ends:
        phone = _ALIASES.get(phone.lower(), phone.lower())
        labels[(centres >= start) & (centres < end)] = _PHONE_INDEX.get(phone, len(PHONES) - 1)
        start = end
    return labels


def _ends_from_starts(starts: list[tuple[float, str]], duration: float) -> list[tuple[float, str]]:
    """(end, class) from (start, class): each phoneme lasts until the next starts, the last until the end."""
    if not starts:
        return []
    ends = [(starts[0][0], "pau")]  # before the first phoneme
    ends += [(nxt[0], phone) for (_, phone), nxt in zip(starts, starts[1:])]
    ends.append((max(duration, starts[-1][0]), starts[-1][1]))
    return ends


def _flite(voice: Voice, text: str, workdir: Path) -> tuple[np.ndarray, int, list[tuple[float, str]]]:
    wav = workdir / "out.wav"
    cmd = ["flite", "-voice", voice.voice, "-psdur"]
    for key, value in voice.settings:
        cmd += ["--setf", f"{key}={value}"]
    out = subprocess.run(cmd + ["-t", text, "-o", str(wav)], check=True, capture_output=True, text=True).stdout
    ends = []
    for item in out.split():
        phone, _, end = item.rpartition(":")
        ends.append((float(end), phone))
    return *_read_mono(wav), ends


def _festival(voice: Voice, text: str, workdir: Path) -> tuple[np.ndarray, int, list[tuple[float, str]]]:
    wav, segs = workdir / "out.wav", workdir / "out.segs"
    quoted = text.replace("\\", " ").replace('"', " ")
    script = workdir / "say.scm"
    script.write_text(
        f'({voice.voice})\n(set! u (utt.synth (Utterance Text "{quoted}")))\n'
        f"(utt.save.wave u \"{wav}\" 'riff)\n(utt.save.segs u \"{segs}\")\n"
    )
    subprocess.run(["festival", "-b", str(script)], check=True, capture_output=True)
    ends = []
    for line in segs.read_text().splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0] != "#":
            ends.append((float(parts[0]), parts[2]))
    return *_read_mono(wav), ends


def _espeak(voice: Voice, text: str, workdir: Path) -> tuple[np.ndarray, int, list[tuple[float, str]]]:
    # One process per sentence, like the espeak-ng program: the library
    # carries synthesis state from one sentence to the next, so in one
    # long-lived process a sentence's samples would depend on what was
    # spoken before it (and on how the build spread its jobs).
    pcm_path = workdir / "out.pcm"
    cmd = [sys.executable, str(Path(__file__).with_name("espeak.py")), voice.voice, str(pcm_path)]
    cmd += [f"{key}={value}" for key, value in voice.settings]
    done = subprocess.run(cmd, input=text.encode("utf-8"), capture_output=True)
    if done.returncode != 0:
        reason = done.stderr.decode("utf-8", "replace").strip() or f"exit status {done.returncode}"
        raise RuntimeError(f"espeak-ng voice {voice.voice}: {reason}")
    info = json.loads(done.stdout)
    pcm = np.fromfile(pcm_path, dtype=np.int16)
    starts = [(ms / 1000, _espeak_class(name)) for ms, name in info["phonemes"]]
    audio = pcm.astype(np.float32) / 32768  # as soundfile reads 16-bit PCM
    return audio, info["rate"], _ends_from_starts(starts, len(pcm) / info["rate"])


def _read_mono(path: Path) -> tuple[np.ndarray, int]:
    audio, rate = sf.read(path, dtype="float32", always_2d=True)
    return audio.mean(axis=1), rate


_ENGINES = {"flite": _flite, "festival": _festival, "espeak": _espeak}


def synthesise(voice: Voice, text: str, workdir: Path) -> tuple[np.ndarray, np.ndarray]:
    """16 kHz float32 audio and per-hop phone labels of one sentence."""
    if voice.engine not in _ENGINES:
        raise ValueError(f"unknown speech engine {voice.engine!r} of voice {voice.name}")
    audio, rate, ends = _ENGINES[voice.engine](voice, text, workdir)
    if rate != RATE:
        audio = resample(audio, rate, RATE).astype(np.float32)
    audio = audio[: len(audio) // HOP * HOP]
    labels = _labels_from_ends(ends, len(audio)) if ends else np.full(len(audio) // HOP, -1, np.int16)
    return audio, labels


def make_utterance(job: tuple[Voice, int, str, str]) -> str:
    """Synthesise one (voice, index, text, .npz path) job, written whole or not at all; an existing file is kept."""
    voice, index, text, out = job
    path = Path(out)
    if path.exists():
        return out
    with tempfile.TemporaryDirectory(prefix="valtrea-data-") as tmp:
        audio, labels = synthesise(voice, text, Path(tmp))
    peak = float(np.abs(audio).max()) or 1.0
    pcm = np.round(np.clip(audio / max(peak, 1.0), -1, 1) * 32767).astype(np.int16)
    partial = path.with_suffix(".part.npz")
    np.savez(partial, audio=pcm, labels=labels, voice=voice.name, text=text, index=index)
    os.replace(partial, path)
    return out


def build(per_voice: int, heldout: int = 12, seed: int = 0, workers: int = 2, voices=VOICES) -> Path:
    """Synthesise per_voice sentences for each training voice and heldout for each held-out one.

    Held-out sentences come from the end of the shuffled list and are never
    used for training: the evaluation's words are new to every model.
    """
    root = cache_dir() / "speech"
    texts = sentences(seed)
    train_texts, eval_texts = texts[: len(texts) - 200], texts[len(texts) - 200 :]
    jobs = []
    for v_index, voice in enumerate(voices):
        folder = root / voice.name
        folder.mkdir(parents=True, exist_ok=True)
        if voice.engine == "festival" and not shutil.which("festival"):
            continue
        if voice.role == "train":
            # Each voice reads a different stretch of the list, so the set covers many words.
            picks = [(i, train_texts[(v_index * per_voice + i) % len(train_texts)]) for i in range(per_voice)]
            picks += [(10_000 + i, eval_texts[i]) for i in range(heldout)]
        else:
            picks = [(10_000 + i, eval_texts[i]) for i in range(heldout)]
        jobs += [(voice, i, text, str(folder / f"{i:05d}.npz")) for i, text in picks]
    # Held-out sentences first, then round-robin over the voices, so that a
    # partly built cache already holds every voice.
    jobs.sort(key=lambda job: (job[1] < 10_000, job[1], job[0].name))
    with ProcessPoolExecutor(max_workers=workers) as pool:
        for n, _ in enumerate(pool.map(make_utterance, jobs, chunksize=4)):
            if n % 200 == 0:
                print(f"{n}/{len(jobs)} utterances", flush=True)
    return root


@dataclass
class Utterance:
    audio: np.ndarray  # float32, 16 kHz
    labels: np.ndarray  # int16 per hop, -1 unknown
    voice: str
    text: str
    index: int


def load_split(split: str, voices=None) -> list[Utterance]:
    """split "train": training sentences of training voices; "eval": held-out sentences (index >= 10000)."""
    root = cache_dir() / "speech"
    wanted = voices or [v.name for v in VOICES]
    out = []
    for name in wanted:
        for path in sorted((root / name).glob("*.npz")):
            if path.name.endswith(".part.npz"):
                continue
            with np.load(path) as z:
                index = int(z["index"])
                if (index >= 10_000) != (split == "eval"):
                    continue
                out.append(Utterance(z["audio"].astype(np.float32) / 32768.0, z["labels"].astype(np.int16), str(z["voice"]), str(z["text"]), index))
    return out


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
