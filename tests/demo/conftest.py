"""Shared material of the demo-voice tests: the designed model, speech clips and Praat's pitch tracker.

Praat (praat-parselmouth) is the independent reference for pitch and
voicing. The recorded speech is the set of spoken channel-test clips that
Debian's alsa-utils installs; the synthetic speech comes from espeak-ng.
Each test that needs one of them skips when it is missing.
"""

from __future__ import annotations

import glob
import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import valtrea
from valtrea.audio import downmix, read_audio, resample
from valtrea.demo import write_demo_model

ALSA_DIR = Path("/usr/share/sounds/alsa")
ESPEAK_SENTENCES = (
    ("en", "The quick brown fox jumps over the lazy dog. Hello, this is a test of the pitch tracker."),
    ("en+f3", "Where are you going tomorrow? I think it will rain all afternoon."),
    ("en-us", "Numbers like seven, eleven and twenty nine are easy to say."),
)
PRAAT_STEP = 0.0025
# Hop h covers input time [h, h + 1) * 10 ms; compare at the hop's centre.
HOP = 0.01


@pytest.fixture(scope="session")
def designed_dirs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    root = tmp_path_factory.mktemp("designed")
    return {form: write_demo_model(root / form, form) for form in ("keltor", "mirran")}


@pytest.fixture(scope="session")
def keltor(designed_dirs: dict[str, Path]) -> valtrea.Model:
    return valtrea.load_model(designed_dirs["keltor"])


@pytest.fixture(scope="session")
def mirran(designed_dirs: dict[str, Path]) -> valtrea.Model:
    return valtrea.load_model(designed_dirs["mirran"])


def _load16(path: Path) -> np.ndarray:
    data, rate = read_audio(path)
    return np.ascontiguousarray(resample(downmix(data), rate, 16_000), dtype=np.float32)


@pytest.fixture(scope="session")
def parselmouth():
    return pytest.importorskip("parselmouth", reason="needs praat-parselmouth (the test extra)")


@pytest.fixture(scope="session")
def alsa_clips() -> list[np.ndarray]:
    # The spoken ones; Noise.wav is pink noise, not speech.
    paths = [p for p in sorted(glob.glob(str(ALSA_DIR / "*.wav"))) if not p.endswith("Noise.wav")]
    if not paths:
        pytest.skip("needs the spoken channel-test clips of Debian's alsa-utils")
    return [_load16(Path(p)) for p in paths]


@pytest.fixture(scope="session")
def espeak_clips(tmp_path_factory: pytest.TempPathFactory) -> list[np.ndarray]:
    exe = shutil.which("espeak-ng")
    if exe is None:
        pytest.skip("needs espeak-ng (Debian package espeak-ng)")
    root = tmp_path_factory.mktemp("espeak")
    clips = []
    for i, (voice, text) in enumerate(ESPEAK_SENTENCES):
        path = root / f"s{i}.wav"
        subprocess.run([exe, "-v", voice, "-w", str(path), text], check=True, capture_output=True, timeout=60)
        clips.append(_load16(path))
    return clips


@pytest.fixture(scope="session")
def praat(parselmouth):
    """Praat's pitch (Hz, 0 where unvoiced) of a signal at given times, and per-hop levels."""

    def pitch_at(x: np.ndarray, rate: int, times: np.ndarray) -> np.ndarray:
        snd = parselmouth.Sound(np.asarray(x, dtype=np.float64), sampling_frequency=rate)
        p = snd.to_pitch(time_step=PRAAT_STEP, pitch_floor=65.0, pitch_ceiling=800.0)
        f = p.selected_array["frequency"]
        ts = p.xs()
        idx = np.clip(np.round((times - ts[0]) / PRAAT_STEP).astype(int), 0, len(f) - 1)
        out = f[idx].copy()
        out[(times < ts[0]) | (times > ts[-1])] = 0.0
        return out

    return SimpleNamespace(pitch_at=pitch_at)


def level_db(x: np.ndarray, rate: int, times: np.ndarray, window: float = 0.03) -> np.ndarray:
    """Level in dB of a window centred on each time."""
    half = window * rate / 2
    out = np.full(len(times), -120.0)
    for i, t in enumerate(times):
        a0, a1 = int(round(t * rate - half)), int(round(t * rate + half))
        a = np.asarray(x[max(0, a0) : max(0, a1)], dtype=np.float64)
        if len(a):
            out[i] = 10.0 * np.log10(np.mean(a**2) + 1e-12)
    return out


@pytest.fixture(scope="session")
def levels():
    return level_db
