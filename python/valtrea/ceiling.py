"""A voice's output ceiling: the level its output never passes.

A model may declare ``output_ceiling`` in its manifest (the trained voices
do: their output follows the input's loudness, and overdriven input would
pass full scale). The C library's chain keeps the voice's 24 kHz output
below it (``vt_stream_set_output_ceiling``), for the Python host's streams
as for the LV2 plugin: samples up to the knee, 7/8 of the ceiling, are
untouched; above it the level bends smoothly (value and slope continuous)
towards the ceiling, which it never passes:

    v = knee + span * u / (1 + u),   u = (|y| - knee) / span,   span = ceiling - knee

This module checks a manifest's value.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Optional

__all__ = ["ceiling_problem"]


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
