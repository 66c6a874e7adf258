"""valtrea voice create: what it refuses before any training, and its speech measure; none of it needs PyTorch."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from valtrea.cli import main
from valtrea.demo import speech_like_signal
from valtrea.recordings import gather, speech_segments


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def talk(seconds: float, rate: int = 16_000, pause: float = 1.0, seed: int = 0) -> np.ndarray:
    """Speech-like bursts of 2 s with pauses of digital near-silence between them."""
    parts = []
    rng = np.random.default_rng(seed)
    left = seconds
    while left > 0:
        n = min(2.0, left)
        parts.append(speech_like_signal(n, rate, seed=int(rng.integers(1 << 30))))
        parts.append((rng.standard_normal(int(pause * rate)) * 1e-4).astype(np.float32))
        left -= n
    return np.concatenate(parts)


@pytest.fixture
def recordings(tmp_path) -> Path:
    d = tmp_path / "rec"
    d.mkdir()
    sf.write(d / "a.wav", talk(8.0, 44_100), 44_100)
    return d


def test_speech_is_measured_without_its_pauses(tmp_path):
    # 12 s of bursts with 1 s pauses, as a stereo FLAC at 48 kHz and a mono WAV at 8 kHz.
    x = talk(12.0, 48_000)
    sf.write(tmp_path / "a.flac", np.stack([x, 0.5 * x], axis=1), 48_000)
    sf.write(tmp_path / "b.wav", talk(6.0, 8_000, seed=1), 8_000)
    (tmp_path / "notes.txt").write_text("not audio")
    with pytest.warns(UserWarning, match=r"skipped 1 file\(s\) that are not audio: notes.txt"):
        found = gather([tmp_path])
    # 18 s of bursts in 27 s of sound; each keeps up to 0.12 s of its pauses on
    # either side, and the signal's own quietest moments may go.
    assert 16.0 <= found.seconds <= 18.0 + 9 * 0.25, found.seconds
    assert [p.name for p in found.files] == ["a.flac", "b.wav"]
    assert all(len(p) % 160 == 0 for p in found.pieces)


def test_segments_follow_the_speech():
    x = np.concatenate([np.zeros(16_000, np.float32) + 1e-5, speech_like_signal(1.5), np.zeros(32_000, np.float32) + 1e-5])
    # Hops 100 to 250 sound (with a pause of 0.3 s inside, which goes too); 12 hops of padding either side.
    segments, _ = speech_segments(x)
    assert 86 <= segments[0][0] <= 100 and 250 <= segments[-1][1] <= 264, segments
    assert sum(b - a for a, b in segments) < 150 + 24


@pytest.mark.parametrize(
    "problem, fragment",
    [
        ("clipping", "clipping in a.wav"),
        ("noise", "a loud background in a.wav"),
    ],
)
def test_recording_problems_are_warned(tmp_path, problem, fragment):
    x = talk(6.0)
    if problem == "clipping":
        x = np.clip(x * 8, -1, 1)
    else:
        x = x + np.random.default_rng(2).standard_normal(len(x)).astype(np.float32) * 0.1
    sf.write(tmp_path / "a.wav", x, 16_000, subtype="FLOAT")
    with pytest.warns(UserWarning, match=fragment):
        gather([tmp_path / "a.wav"])


def test_bad_requests_get_one_line_errors(capsys, tmp_path, recordings):
    readonly = tmp_path / "readonly"
    readonly.mkdir()
    readonly.chmod(0o555)
    busy = tmp_path / "busy"
    busy.mkdir()
    (busy / "mine.txt").write_text("keep")
    bad = tmp_path / "bad.wav"
    bad.write_bytes(b"RIFF....WAVEnot really")
    cases = [
        (["voice", "create", tmp_path / "v", recordings, "--name", "x"], "s of speech in the recordings; a voice needs at least 30 s"),
        (["voice", "create", tmp_path / "v", bad, "--name", "x"], f"cannot read audio file '{bad}'"),
        (["voice", "create", tmp_path / "v", tmp_path / "missing.wav", "--name", "x"], "not found"),
        (["voice", "create", tmp_path / "v", recordings, "--name", "ljspeech"], "the base model already has a speaker named 'ljspeech'"),
        (["voice", "create", tmp_path / "v", recordings, "--name", "0:1"], "which choosing speakers reserves"),
        (["voice", "create", busy, recordings, "--name", "x"], "holds files and is not a model directory"),
        (["voice", "create", tmp_path / "nowhere" / "v", recordings, "--name", "x"], "does not exist"),
        (["voice", "create", tmp_path / "v", recordings, "--name", "x", "--from", tmp_path], "valtrea.toml"),
    ]
    if os.geteuid() != 0:  # root writes anywhere
        cases.append((["voice", "create", readonly / "v", recordings, "--name", "x"], "cannot write in"))
    for argv, fragment in cases:
        code, out, err = run(capsys, *argv)
        lines = err.strip().splitlines()
        assert code == 1 and len(lines) == 1 and lines[0].startswith("valtrea: error: ") and fragment in lines[0], (argv, err)
    assert (busy / "mine.txt").read_text() == "keep"
    assert not (tmp_path / "v").exists() and not (tmp_path / ".v.voice-work").exists()


def test_without_pytorch_one_line_names_the_install(tmp_path):
    d = tmp_path / "rec"
    d.mkdir()
    sf.write(d / "a.wav", talk(32.0), 16_000)
    # The engine and the rest of the command never import PyTorch; making a voice says how to get it.
    code = (
        "import sys; sys.modules['torch'] = None\n"
        "import valtrea, valtrea.cli\n"
        f"sys.exit(valtrea.cli.main(['voice', 'create', {str(tmp_path / 'v')!r}, {str(d)!r}, '--name', 'x']))\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    lines = [line for line in r.stderr.strip().splitlines() if "error" in line]
    assert r.returncode == 1 and len(lines) == 1, r.stderr
    assert "making a voice needs PyTorch" in lines[0] and "pip install 'valtrea[train]'" in lines[0]
    assert not (tmp_path / "v").exists()


def test_the_command_line_does_not_import_pytorch():
    code = "import sys, valtrea, valtrea.cli; valtrea.cli._parser(); print('torch' in sys.modules)"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "False", r.stderr
