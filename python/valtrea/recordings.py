"""A person's recordings, gathered and cut down to their speech: what a new voice is learned from.

Files and folders (searched recursively) of any format, rate and channel
count libsndfile reads are taken to 16 kHz mono; pauses are cut out, so that
what is measured and learned is speech. The checks are cheap ones made on
10 ms frames, and each problem they find is one ``ValtreaWarning``:
clipping, a loud background, files in a folder that are not audio.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence

import numpy as np

from .audio import downmix, read_audio, resample
from .errors import AudioError, ValtreaError, ValtreaWarning

__all__ = ["Recordings", "gather", "speech_segments", "MIN_SPEECH_SECONDS", "GOOD_SPEECH_SECONDS", "RATE"]

RATE = 16_000
HOP = 160
# Less speech than this cannot make a voice; less than the second makes a poor one.
MIN_SPEECH_SECONDS = 30.0
GOOD_SPEECH_SECONDS = 300.0

# A frame is speech when it is louder than all of these: the file's loud
# frames less _SPAN_DB, its quiet frames plus _FLOOR_MARGIN_DB, and _ABSOLUTE_DB.
_SPAN_DB = 40.0
_FLOOR_MARGIN_DB = 8.0
_ABSOLUTE_DB = -60.0
# Speech frames keep this many frames of their surroundings on each side
# (the onsets and tails of words are quiet); shorter pieces are dropped.
_PAD_FRAMES = 12
_MIN_PIECE_FRAMES = 30
# Loud frames less quiet frames below this: the background is loud.
_NOISY_DB = 20.0
# Clipping: this share of samples at full scale.
_CLIPPED_SHARE = 1e-3
_FULL_SCALE = 0.999


@dataclass
class Recordings:
    """Speech found in recordings: pieces of 16 kHz mono float32, each a whole number of hops."""

    pieces: list[np.ndarray] = field(default_factory=list)
    files: list[Path] = field(default_factory=list)  # the files that gave speech, in order
    skipped: list[Path] = field(default_factory=list)  # files in folders that are not audio

    @property
    def seconds(self) -> float:
        return sum(len(p) for p in self.pieces) / RATE


def _frame_db(x: np.ndarray) -> np.ndarray:
    n = len(x) // HOP
    frames = x[: n * HOP].reshape(n, HOP).astype(np.float64)
    return 10 * np.log10(np.mean(frames**2, axis=1) + 1e-12)


def speech_segments(x: np.ndarray) -> tuple[list[tuple[int, int]], float]:
    """Where a 16 kHz signal holds speech, as (first hop, end hop) pairs, and its loud-less-quiet span in dB."""
    db = _frame_db(x)
    if not len(db):
        return [], 0.0
    loud = float(np.percentile(db, 95))
    quiet = float(np.percentile(db, 10))
    threshold = max(loud - _SPAN_DB, quiet + _FLOOR_MARGIN_DB, _ABSOLUTE_DB)
    speech = db > threshold
    # Widen every speech frame by the padding on both sides (a running maximum).
    kernel = np.ones(2 * _PAD_FRAMES + 1)
    wide = np.convolve(speech.astype(np.float64), kernel, mode="same") > 0
    edges = np.flatnonzero(np.diff(np.concatenate([[0], wide.astype(np.int8), [0]])))
    pieces = [(int(a), int(b)) for a, b in zip(edges[::2], edges[1::2]) if b - a >= _MIN_PIECE_FRAMES]
    return pieces, loud - quiet


def _files(inputs: Sequence[os.PathLike[str] | str]) -> Iterable[tuple[Path, bool]]:
    """Every file named or found in a named folder, with whether it was named itself."""
    for item in inputs:
        p = Path(os.fspath(item))
        if p.is_dir():
            for root, dirs, names in os.walk(p):
                dirs.sort()
                for n in sorted(names):
                    if not n.startswith("."):
                        yield Path(root) / n, False
        elif not p.exists():
            raise AudioError(f"recording '{p}' not found")
        else:
            yield p, True


def gather(inputs: Sequence[os.PathLike[str] | str]) -> Recordings:
    """The speech of the given files and folders, with a warning for each problem the cheap checks find.

    A named file that cannot be read is an error; a file in a folder that
    cannot be read is skipped (one warning names them all).
    """
    if not inputs:
        raise ValtreaError("no recordings given")
    found = Recordings()
    noisy: list[str] = []
    clipped: list[str] = []
    for path, named in _files(inputs):
        try:
            data, rate = read_audio(path, require_audio=True)
        except AudioError:
            if named:
                raise
            found.skipped.append(path)
            continue
        mono = np.nan_to_num(downmix(data), nan=0.0, posinf=1.0, neginf=-1.0)
        if not len(mono):
            continue
        if np.mean(np.abs(mono) >= _FULL_SCALE) > _CLIPPED_SHARE:
            clipped.append(path.name)
        x = resample(mono, rate, RATE).astype(np.float32) if rate != RATE else mono.astype(np.float32)
        segments, span = speech_segments(x)
        if segments and span < _NOISY_DB:
            noisy.append(path.name)
        if segments:
            found.files.append(path)
        found.pieces += [np.ascontiguousarray(x[a * HOP : b * HOP]) for a, b in segments]
    if found.skipped:
        names = ", ".join(p.name for p in found.skipped[:3]) + (", ..." if len(found.skipped) > 3 else "")
        warnings.warn(f"skipped {len(found.skipped)} file(s) that are not audio: {names}", ValtreaWarning, stacklevel=2)
    if clipped:
        warnings.warn(f"clipping in {_some(clipped)}: record at a lower level for a cleaner voice", ValtreaWarning, stacklevel=2)
    if noisy:
        warnings.warn(
            f"a loud background in {_some(noisy)} (speech less than {_NOISY_DB:.0f} dB above it): "
            "the voice learns the noise too",
            ValtreaWarning,
            stacklevel=2,
        )
    return found


def _some(names: list[str]) -> str:
    return ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")
