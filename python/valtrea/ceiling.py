"""A voice's output ceiling: the level its output never passes.

A model may declare ``output_ceiling`` in its manifest (the trained voices
do: their output follows the input's loudness, and overdriven input would
pass full scale). Every host then keeps the voice's 24 kHz output below it
the same way, the C library's chain (``vt_stream_set_output_ceiling``) and
the LV2 plugin included: samples up to the knee, 7/8 of the ceiling, are
untouched; above it the level bends smoothly (value and slope continuous)
towards the ceiling, which it never passes:

    v = knee + span * u / (1 + u),   u = (|y| - knee) / span,   span = ceiling - knee

Single-precision arithmetic in this order, so that both implementations
give the same bits.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Optional

import numpy as np

__all__ = ["apply_ceiling", "ceiling_problem", "KNEE_SHARE"]

# The knee as a share of the ceiling: louder than this, the output bends.
KNEE_SHARE = 0.875


def ceiling_problem(value: Any) -> Optional[str]:
    """Why value cannot be a model's ``output_ceiling``, or None when it can."""
    ok = (
        not isinstance(value, bool)
        and isinstance(value, numbers.Real)
        and math.isfinite(float(value))
        and 0.0 < float(value) <= 1.0
    )
    if ok:
        return None
    shown = repr(value) if len(repr(value)) <= 40 else repr(value)[:37] + "..."
    return f"'output_ceiling' must be a level above 0 and at most 1.0 (full scale), not {shown}"


def apply_ceiling(y: np.ndarray, ceiling: float) -> None:
    """Bend the float32 samples y in place so that none passes the ceiling."""
    top = np.float32(ceiling)
    knee = top * np.float32(KNEE_SHARE)
    loud = np.abs(y) > knee
    if not loud.any():
        return
    span = top - knee
    a = np.abs(y[loud])
    u = (a - knee) / span
    y[loud] = np.copysign(knee + span * (u / (np.float32(1.0) + u)), y[loud])
