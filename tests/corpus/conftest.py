"""A small corpus, a model, and what `valtrea convert` makes of each file alone."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from valtrea.cli import main as valtrea_main
from valtrea.demo import speech_like_signal, write_demo_model

# Two speakers (by index and by name) and two shifts: four voices.
SPEAKERS = "0,demo2"
SHIFTS = (0.0, -3.0)
VOICES = [("demo0", 0, 0.0), ("demo0", 0, -3.0), ("demo2", 2, 0.0), ("demo2", 2, -3.0)]
BROKEN = ("odd/broken.wav", "odd/empty.wav")


def _signal(seconds: float, rate: int, channels: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    x = speech_like_signal(seconds, rate) * rng.uniform(0.3, 1.0)
    if channels == 1:
        return x
    return np.stack([x, 0.5 * np.roll(x, 37)], axis=1)  # channels that differ


def _write_corpus(root: Path) -> list[str]:
    """Two dozen short files of mixed rates, channels and formats in a nested tree."""
    rates = (16_000, 22_050, 44_100, 48_000, 8_000, 24_000)
    formats = (("wav", "PCM_16"), ("flac", "PCM_16"), ("wav", "FLOAT"), ("ogg", "VORBIS"))
    names = []
    for i in range(24):
        ext, subtype = formats[i % len(formats)]
        rate = rates[i % len(rates)]
        rel = f"spk{i % 3}/part{i % 2}/utt{i:02d}.{ext}"
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        seconds = 0.07 + 0.03 * (i % 7)  # 70 to 250 ms, some not a whole number of hops
        sf.write(path, _signal(seconds, rate, 1 + i % 2, i), rate, subtype=subtype)
        names.append(rel)
    (root / "odd").mkdir()
    (root / BROKEN[0]).write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunk" + bytes(range(40)))
    (root / BROKEN[1]).write_bytes(b"")
    (root / "odd" / "transcript.txt").write_text("not audio; left alone\n")
    return names


@pytest.fixture(scope="session")
def corpus_model(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return write_demo_model(tmp_path_factory.mktemp("corpus-model") / "model", "keltor", weights="random")


@pytest.fixture(scope="session")
def corpus(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[str]]:
    root = tmp_path_factory.mktemp("corpus") / "in"
    return root, _write_corpus(root)


def output_name(rel: str, ext: str = "wav") -> str:
    return str(Path(rel).with_suffix("." + ext).as_posix())


def convert_alone(model: Path, src: Path, dst: Path, speaker: int, shift: float, *extra: str) -> bytes:
    """The file `valtrea convert` writes for one source, speaker and shift."""
    code = valtrea_main(["convert", "-q", "-m", str(model), str(src), "-o", str(dst), "-s", str(speaker), "-p", str(shift), *extra])
    assert code == 0
    return dst.read_bytes()


@pytest.fixture(scope="session")
def expected(corpus, corpus_model, tmp_path_factory) -> dict[str, bytes]:
    """Output path (relative to the output folder) -> the bytes `valtrea convert` gives."""
    root, names = corpus
    scratch = tmp_path_factory.mktemp("alone")
    out = {}
    for rel in names:
        for label, speaker, shift in VOICES:
            dst = scratch / f"{len(out)}.wav"
            out[f"{label}/shift{shift:+g}/{output_name(rel)}"] = convert_alone(corpus_model, root / rel, dst, speaker, shift)
    return out


def check_outputs(result, out: Path, corpus, expected: dict[str, bytes]) -> None:
    """Every output is the lone conversion, the manifest lists them all and both failures, and nothing else is left."""
    from valtrea.corpus import read_manifest

    root, names = corpus
    rows = read_manifest(out)
    assert rows == result.rows
    ok = {r["output"]: r for r in rows if r["status"] == "ok"}
    assert set(ok) == set(expected)
    for rel, data in expected.items():
        assert (out / rel).read_bytes() == data, rel
    failed = [r for r in rows if r["status"] == "failed"]
    assert sorted({r["source"] for r in failed}) == sorted(str(root / b) for b in BROKEN)
    assert len(failed) == len(BROKEN) * len(VOICES) and all(r["error"] and r["output"] is None for r in failed)
    assert len(rows) == (len(names) + len(BROKEN)) * len(VOICES)
    for r in ok.values():
        assert r["source"].startswith(str(root)) and r["duration"] > 0 and (r["speaker"], r["shift"]) in {(s, p) for _, s, p in VOICES}
    written = {p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()}
    assert written == set(expected) | {"manifest.jsonl", "job.json", ".valtrea-corpus.lock"}
