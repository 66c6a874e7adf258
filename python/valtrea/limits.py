"""The limits every host shares, as the C library states them.

The pitch shifts valtrea's hosts offer (``vt_pitch_shift_max_semitones``,
-24 .. 24 semitones: two octaves either way covers every musical use, and
beyond it a shift would only pin every pitch to one end of the estimator's
range) and the streams one batched hop advances per read of the weights
(``vt_batch_max``). Both are asked of the library's chain module the first
time they are needed, so that the package still imports where no engine is
built yet (the plugin's build writes its voice through it).
"""

from __future__ import annotations

import functools
import importlib
from types import ModuleType

from .errors import ValtreaError

__all__ = ["chain_module", "pitch_shift_max_semitones", "batch_max"]


@functools.cache
def chain_module() -> ModuleType:
    """``valtrea._chain``, the C library's voices and streams for this host."""
    try:
        return importlib.import_module("valtrea._chain")
    except ImportError as e:
        raise ValtreaError(f"cannot load the engine's chain: {e}") from e


def pitch_shift_max_semitones() -> float:
    """The largest pitch shift, either way, that the hosts take, in semitones."""
    return float(chain_module().PITCH_SHIFT_MAX_SEMITONES)


def batch_max() -> int:
    """Streams that one batched hop advances per read of the weights."""
    return int(chain_module().BATCH_MAX)
