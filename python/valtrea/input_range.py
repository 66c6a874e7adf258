"""The range of input samples the engine takes, as every host applies it.

Input samples are audio at full scale 1.0; the engine takes any sample within
``INPUT_LIMIT`` (2^16) of zero, far beyond full scale. At every boundary
where audio enters (a file or array to convert, a stream's chunk, a live
frame) the same rule holds as in the C library's ``vt_input_clean``: NaN and
infinities become 0 (silence), finite samples beyond the range become the
nearest end of it, and every other sample is kept bit for bit. So one bad
sample from a broken driver or a damaged file is a click at worst, never a
stream that stays silent or a file of full-scale noise; the host says once
that it happened (``Replaced``).
"""

from __future__ import annotations

import warnings
from typing import Optional

import numpy as np

from .constants import INPUT_LIMIT
from .errors import ValtreaWarning

__all__ = ["INPUT_LIMIT", "clean_input", "Replaced"]


def clean_input(x: np.ndarray) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """float32 samples brought into the input range, and which of them were replaced (None: none).

    x itself is returned when nothing needed changing, else a changed copy.
    """
    inside = np.abs(x) <= INPUT_LIMIT  # False for NaN
    if inside.all():
        return x, None
    bad = ~inside
    y = np.array(x, dtype=np.float32, copy=True)
    y[bad] = np.where(np.isfinite(x[bad]), np.copysign(INPUT_LIMIT, x[bad]), 0.0)
    return y, bad


class Replaced:
    """The input samples one recording or stream had replaced: how many, and where the first was."""

    def __init__(self) -> None:
        self.count = 0
        self.first: Optional[int] = None  # sample index, counted from the start of the input
        self._position = 0

    def clean(self, x: np.ndarray) -> np.ndarray:
        """x (float32, the next samples of the input) brought into the range, noting what changed."""
        y, replaced = clean_input(x)
        if replaced is not None:
            if self.first is None:
                self.first = self._position + int(np.argmax(replaced))
            self.count += int(np.count_nonzero(replaced))
        self._position += len(x)
        return y

    def message(self, what: str, rate: float) -> Optional[str]:
        """One line saying what was replaced in what (None when nothing was)."""
        if not self.count:
            return None
        assert self.first is not None
        at = f"{self.first / rate:.3f} s"
        if self.count == 1:
            many, where = "a sample that is", f"at {at}"
        else:
            many, where = f"{self.count} samples that are", f"the first at {at}"
        return (
            f"{what} holds {many} NaN, infinite or outside -{INPUT_LIMIT:.0f} .. {INPUT_LIMIT:.0f} ({where}); "
            "converted as silence (NaN, infinite) or held at the limit"
        )

    def warn(self, what: str, rate: float, stacklevel: int = 3) -> None:
        text = self.message(what, rate)
        if text is not None:
            warnings.warn(text, ValtreaWarning, stacklevel=stacklevel)
