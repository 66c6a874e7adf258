"""Shared material of the plugin tests: the built bundle, the test host, speech and Praat.

The plugin is run by real LV2 hosts: ``lv2host`` (tests/plugin/lv2host.cpp,
built with the native tests: lilv with URID map, log, worker and state, and
an allocation and lock counter armed around ``run()``) and Debian's
``lv2apply`` (no features at all, one frame per ``run()``).
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import numpy as np
import pytest
import soundfile as sf

import valtrea
from valtrea.audio import resample

PLUGIN_URI = "urn:valtrea:voice"
ESPEAK_TEXT = (
    ("en", "The quick brown fox jumps over the lazy dog. Where are you going tomorrow?"),
    ("en+f3", "I think it will rain all afternoon, said the weather man."),
)


# Praat's pitch and the level meter are the demo voice tests' own.
_spec = importlib.util.spec_from_file_location("demo_voice_conftest", Path(__file__).parent.parent / "demo" / "conftest.py")
_demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_demo)
parselmouth = _demo.parselmouth
praat = _demo.praat
level_db = _demo.level_db


@pytest.fixture(scope="session")
def bundle() -> Path:
    from valtrea.plugin import bundle_path

    try:
        return bundle_path()
    except valtrea.ValtreaError as e:
        pytest.skip(str(e))


@pytest.fixture(scope="session")
def lv2_env(bundle: Path) -> dict[str, str]:
    return {**os.environ, "LV2_PATH": str(bundle.parent)}


@pytest.fixture(scope="session")
def host(bundle: Path, lv2_env: dict[str, str]):
    """Runs a WAV file through the plugin in lv2host; returns (output, report)."""
    # A development build puts it at build/NAME/lv2host, beside build/NAME/pkg/valtrea.
    candidates = [Path(valtrea.__file__).parent.parent.parent / "lv2host"]
    if os.environ.get("VALTREA_LV2HOST"):
        candidates.insert(0, Path(os.environ["VALTREA_LV2HOST"]))
    found = next((c for c in candidates if c.is_file()), None)
    if found is None:
        pytest.skip("needs the lv2host test program (built with the native tests where lilv and libsndfile are present)")

    def run(audio: np.ndarray, rate: int, tmp: Path, *args: str, env: dict[str, str] | None = None) -> Any:
        src, dst = tmp / "host-in.wav", tmp / "host-out.wav"
        sf.write(src, np.asarray(audio, dtype=np.float32), rate, subtype="FLOAT")
        done = subprocess.run(
            [str(found), PLUGIN_URI, str(src), str(dst), *args],
            env={**lv2_env, **(env or {})},
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode in (0, 3), done.stderr
        report = json.loads(done.stdout)
        if not report["instantiated"]:
            return None, report
        y, _ = sf.read(dst, dtype="float32")
        return y, report

    return run


@pytest.fixture(scope="session")
def speech48(tmp_path_factory: pytest.TempPathFactory) -> list[np.ndarray]:
    """Two espeak-ng sentences (a male and a female voice) at 48 kHz."""
    exe = shutil.which("espeak-ng")
    if exe is None:
        pytest.skip("needs espeak-ng (Debian package espeak-ng)")
    root = tmp_path_factory.mktemp("speech")
    clips = []
    for i, (voice, text) in enumerate(ESPEAK_TEXT):
        path = root / f"s{i}.wav"
        subprocess.run([exe, "-v", voice, "-w", str(path), text], check=True, capture_output=True, timeout=60)
        x, rate = sf.read(path, dtype="float32")
        clips.append(np.ascontiguousarray(resample(x, rate, 48_000), dtype=np.float32))
    return clips


def best_lag(a: np.ndarray, b: np.ndarray, max_lag: int) -> tuple[int, float]:
    """The lag (a[n] ~ b[n - lag]) in 0..max_lag with the highest normalised cross-correlation, and that value."""
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    n = len(a) + len(b)
    size = 1 << int(np.ceil(np.log2(n)))
    c = np.fft.irfft(np.fft.rfft(a, size) * np.conj(np.fft.rfft(b, size)), size)[: max_lag + 1]
    lag = int(np.argmax(c))
    return lag, float(c[lag] / np.sqrt(np.sum(a * a) * np.sum(b * b)))


def long_term_spectrum_db(x: np.ndarray, rate: int) -> np.ndarray:
    """Average power spectrum (dB, mean removed) of the louder half of 1024-sample frames, up to 8 kHz."""
    n = len(x) // 1024
    frames = np.asarray(x[: n * 1024], np.float64).reshape(n, 1024) * np.hanning(1024)
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    energy = power.sum(axis=1)
    power = power[energy > np.percentile(energy, 50)]
    db = 10.0 * np.log10(power.mean(axis=0) + 1e-20)
    top = int(8000 * 1024 / rate)
    db = db[2:top]
    return db - db.mean()


@pytest.fixture(scope="session")
def signals():
    return SimpleNamespace(level_db=level_db, best_lag=best_lag, long_term_spectrum_db=long_term_spectrum_db)
