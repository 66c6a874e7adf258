"""How users meet the built-in voices: the commands' default model, demo-model and demo."""

from __future__ import annotations

import hashlib
from pathlib import Path

import numpy as np
import soundfile as sf

from valtrea.cli import main
from valtrea.demo import DEMO_NOTICE, RANDOM_NOTICE, demo_phrase, write_demo_model
from valtrea.voices import TRAINED_NOTICE


def _run(capsys, *args):
    code = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return code, out, err


def _digests(directory: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(directory.iterdir())}


def test_convert_and_pitch_without_a_model_use_the_trained_voices(capsys, tmp_path):
    src = tmp_path / "phrase.wav"
    sf.write(src, demo_phrase(1.0).samples, 16_000)
    code, out, err = _run(capsys, "convert", src, "-o", tmp_path / "out.wav")
    assert code == 0, err
    # The note is a remark, not a result: it goes to standard error.
    assert TRAINED_NOTICE not in out
    notices = [line for line in err.splitlines() if TRAINED_NOTICE in line]
    assert len(notices) == 1 and notices[0].startswith("valtrea: note: no model given")
    y, rate = sf.read(tmp_path / "out.wav")
    assert rate == 24_000 and len(y) == 24_000 and np.max(np.abs(y)) > 0.01
    code, out, err = _run(capsys, "convert", "-q", src, "-o", tmp_path / "quiet.wav")
    assert code == 0 and out == "" and err == ""
    code, out, err = _run(capsys, "pitch", src)
    assert code == 0, err
    assert TRAINED_NOTICE in err and "voiced" in out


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
