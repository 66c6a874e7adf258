"""The built-in voices' cache: built once, verified on every use, rebuilt when damaged."""

from __future__ import annotations

import hashlib
from pathlib import Path

import numpy as np
import pytest

from valtrea import load_model
from valtrea.demo import cache, default_model, designed_model, speech_like_signal, write_demo_model
from valtrea.voices import write_trained_model


def _digests(directory: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(directory.iterdir())}


@pytest.fixture
def cache_home(tmp_path, monkeypatch) -> Path:
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache"


def test_built_once_then_reused_and_rebuilt_when_damaged(cache_home, tmp_path, monkeypatch):
    builds = []
    real_build = cache._build
    monkeypatch.setattr(cache, "_build", lambda d, form: (builds.append(form), real_build(d, form)))
    first = cache.cached_demo_model("keltor")
    assert first is not None and first.is_relative_to(cache_home / "valtrea")
    files = _digests(first)
    files.pop("SHA256SUMS")
    assert files == _digests(write_demo_model(tmp_path / "fresh", "keltor"))
    assert cache.cached_demo_model("keltor") == first and builds == ["keltor"]
    # A flipped byte is caught by the recorded sums and the copy rebuilt.
    waveform = first / "waveform.bin"
    data = bytearray(waveform.read_bytes())
    data[1000] ^= 1
    waveform.write_bytes(bytes(data))
    assert cache.cached_demo_model("keltor") == first and builds == ["keltor", "keltor"]
    assert _digests(first)["waveform.bin"] == files["waveform.bin"]
    assert sorted(p.name for p in first.parent.iterdir()) == ["keltor"]  # no staging folders left


def test_an_unusable_cache_falls_back_to_a_temporary_build(cache_home):
    cache_home.parent.mkdir(parents=True, exist_ok=True)
    cache_home.write_text("a file where the cache folder would be")
    assert cache.cached_demo_model("mirran") is None
    model = designed_model("mirran")
    assert model.form == "mirran" and model.num_speakers == 4
    assert default_model().speaker_names == ("ljspeech", "cori", "john", "bryce")


def test_the_default_is_the_trained_voice_with_the_cached_designed_pitch_estimator(cache_home, tmp_path):
    # The built-in voice reads the shipped files in place and the pitch file
    # from the designed voice's cache: it converts exactly as the model
    # directory that demo-model --voice trained writes.
    builtin = default_model()
    assert builtin.spec.pitch.is_relative_to(cache_home)
    written = load_model(write_trained_model(tmp_path / "trained"))
    assert (builtin.delay_hops, builtin.speaker_names) == (written.delay_hops, written.speaker_names) == (
        3,
        ("ljspeech", "cori", "john", "bryce"),
    )
    x = speech_like_signal(0.3, 16_000)
    np.testing.assert_array_equal(builtin.convert(x, 16_000, speaker=1), written.convert(x, 16_000, speaker=1))
