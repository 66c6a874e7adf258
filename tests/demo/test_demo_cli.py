"""How users meet the built-in voices: the commands' default model, demo-model and demo."""

from __future__ import annotations

import hashlib
from pathlib import Path

import numpy as np
import soundfile as sf

from valtrea.cli import main
from valtrea.cli.common import NO_MODEL_NOTE
from valtrea.demo import DEMO_NOTICE, RANDOM_NOTICE, demo_phrase, write_demo_model
from valtrea.voices import TRAINED_NOTICE


def _run(capsys, *args):
    code = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def _digests(directory: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(directory.iterdir())}


def _no_model_note(out: str, err: str) -> None:
    """Exactly one short remark, on standard error (it is not a result), naming the trained voices."""
    assert NO_MODEL_NOTE not in out
    notes = [line for line in err.splitlines() if "no model given" in line]
    assert notes == [f"valtrea: {NO_MODEL_NOTE}"] and len(notes[0]) <= 80, err
    assert DEMO_NOTICE not in err


def test_convert_pitch_and_corpus_without_a_model_use_the_trained_voices(capsys, tmp_path):
    src = tmp_path / "in" / "phrase.wav"
    src.parent.mkdir()
    sf.write(src, demo_phrase(1.0).samples, 16_000)
    code, out, err = _run(capsys, "convert", src, "-o", tmp_path / "out.wav")
    assert code == 0, err
    _no_model_note(out, err)
    y, rate = sf.read(tmp_path / "out.wav")
    assert rate == 24_000 and len(y) == 24_000 and np.max(np.abs(y)) > 0.01
    code, out, err = _run(capsys, "convert", "-q", src, "-o", tmp_path / "quiet.wav")
    assert code == 0 and out == "" and err == ""
    code, out, err = _run(capsys, "pitch", src)
    assert code == 0, err
    _no_model_note(out, err)
    assert "voiced" in out
    code, out, err = _run(capsys, "corpus", src.parent, tmp_path / "corpus", "--speakers", "john", "--workers", "1")
    assert code == 0, err
    _no_model_note(out, err)
    # What the corpus job converts with is the trained voices: john says what convert -s john says.
    assert _run(capsys, "convert", "-q", src, "-o", tmp_path / "john.wav", "-s", "john")[0] == 0
    assert (tmp_path / "corpus" / "john" / "shift+0" / "phrase.wav").read_bytes() == (tmp_path / "john.wav").read_bytes()


def test_the_help_says_what_the_built_in_voices_are(capsys):
    for command in ("convert", "pitch", "live", "corpus"):
        code, out, _ = _run(capsys, command, "--help")
        assert code == 0 and TRAINED_NOTICE in " ".join(out.split()), command


def test_demo_model_writes_the_designed_voice_or_random_weights(capsys, tmp_path):
    code, out, err = _run(capsys, "demo-model", tmp_path / "d")
    assert code == 0 and DEMO_NOTICE in out
    assert _digests(tmp_path / "d") == _digests(write_demo_model(tmp_path / "again"))
    code, out, err = _run(capsys, "demo-model", tmp_path / "r", "--random", "--seed", "3")
    assert code == 0 and RANDOM_NOTICE in out
    designed, random = _digests(tmp_path / "d"), _digests(tmp_path / "r")
    assert all(designed[name] != random[name] for name in ("pitch.bin", "waveform.bin"))


def test_demo_reports_how_the_tracked_pitch_followed_the_known_contour(capsys, tmp_path):
    code, out, err = _run(capsys, "demo", "-o", tmp_path / "demo", "--seconds", "2")
    assert code == 0, err
    line = next(l for l in out.splitlines() if l.strip().startswith("pitch:"))
    share = float(line.split("%")[0].split()[-1])
    assert share >= 98.0
    for name in ("phrase.wav", "phrase-trained.wav", "phrase-designed-keltor.wav", "phrase-designed-mirran.wav"):
        assert (tmp_path / "demo" / name).exists()
