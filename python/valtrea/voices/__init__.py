"""Trained voices that ship with valtrea.

``trained/`` holds a model trained by ``training/`` (see its README): its
phone extractor (a content encoder distilled from wav2vec 2.0) and keltor
waveform generator, its speaker rows (the target speakers ljspeech and cori,
women, john and bryce, men: Piper voices, neural voices trained on
recordings of people) and its manifest. It keeps the designed pitch estimator, whose
file is written from the design rather than shipped twice.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

__all__ = ["TRAINED_DIR", "TRAINED_NOTICE", "write_trained_model"]

TRAINED_DIR = Path(__file__).resolve().parent / "trained"
TRAINED_NOTICE = (
    "trained voices (ljspeech, cori, john, bryce), learned on this project's CPU from Piper voices of people; "
    "an early stage of training: see the README's 'Trained voices' for how well they do"
)
_SHIPPED = ("phone.bin", "waveform.bin", "speakers.bin", "valtrea.toml")


def write_trained_model(directory: os.PathLike[str] | str) -> Path:
    """Write the trained model (four files and ``valtrea.toml``) into directory; returns it."""
    from ..demo.pitch_design import pitch_file_bytes

    missing = [name for name in _SHIPPED if not (TRAINED_DIR / name).is_file()]
    if missing:
        raise FileNotFoundError(f"this installation holds no trained voice (missing {', '.join(missing)})")
    d = Path(os.fspath(directory))
    d.mkdir(parents=True, exist_ok=True)
    for name in _SHIPPED:
        shutil.copyfile(TRAINED_DIR / name, d / name)
    (d / "pitch.bin").write_bytes(pitch_file_bytes())
    return d
