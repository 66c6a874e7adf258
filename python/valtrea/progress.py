"""A small progress bar for long conversions, drawn on standard error."""

from __future__ import annotations

import sys
import time
from typing import IO, Callable, Optional, Union

__all__ = ["Progress", "StepProgress", "AUTO_SECONDS"]

# Work on recordings shorter than this finishes too soon for a bar to help.
AUTO_SECONDS = 20.0


class Progress:
    """Shows how many seconds of audio are done, redrawn at most 10 times a second.

    ``enabled=None`` shows the bar only when stream is a terminal and the work
    covers at least ``AUTO_SECONDS`` of audio. A callable ``enabled`` draws
    nothing and is called instead with (seconds done, seconds in all) at every
    update, for programs that show progress their own way.
    """

    def __init__(
        self,
        total_seconds: float,
        label: str = "",
        enabled: Union[None, bool, Callable[[float, float], None]] = None,
        stream: Optional[IO[str]] = None,
        width: int = 30,
    ):
        self.stream = stream if stream is not None else sys.stderr
        self.callback = enabled if callable(enabled) else None
        if self.callback is not None:
            enabled = False
        if enabled is None:
            isatty = getattr(self.stream, "isatty", None)
            enabled = bool(isatty and isatty()) and total_seconds >= AUTO_SECONDS
        self.enabled = enabled
        self.total = max(float(total_seconds), 0.0)
        self.label = label
        self.width = width
        self.done = 0.0
        self._start = time.perf_counter()
        self._last_draw = 0.0
        self._drawn = False

    def update(self, seconds: float) -> None:
        self.done = min(self.total, self.done + seconds)
        if self.callback is not None:
            self.callback(self.done, self.total)
        if not self.enabled:
            return
        now = time.perf_counter()
        if now - self._last_draw >= 0.1 or self.done >= self.total:
            self._last_draw = now
            self._draw(now)

    def _draw(self, now: float) -> None:
        fraction = self.done / self.total if self.total > 0 else 1.0
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "." * (self.width - filled)
        elapsed = now - self._start
        speed = f"  {self.done / elapsed:5.1f}x real time" if elapsed > 0 and self.done > 0 else ""
        label = f"{self.label} " if self.label else ""
        self.stream.write(f"\r{label}[{bar}] {fraction * 100:3.0f}%  {self.done:.1f}/{self.total:.1f} s{speed}")
        self.stream.flush()
        self._drawn = True

    def close(self) -> None:
        if self.enabled and self._drawn:
            self._draw(time.perf_counter())
            self.stream.write("\n")
            self.stream.flush()

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class StepProgress:
    """A bar for work measured in time (training): share done, a figure such as the loss, and time left.

    ``enabled=None`` draws only when stream is a terminal.
    """

    def __init__(self, label: str = "", enabled: Optional[bool] = None, stream: Optional[IO[str]] = None, width: int = 30):
        self.stream = stream if stream is not None else sys.stderr
        if enabled is None:
            isatty = getattr(self.stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self.enabled = enabled
        self.label = label
        self.width = width
        self._last_draw = 0.0
        self._drawn = False

    def update(self, fraction: float, figure: str, seconds_left: float) -> None:
        if not self.enabled:
            return
        now = time.perf_counter()
        if now - self._last_draw < 0.2 and fraction < 1.0:
            return
        self._last_draw = now
        fraction = min(max(fraction, 0.0), 1.0)
        filled = int(round(fraction * self.width))
        bar = "#" * filled + "." * (self.width - filled)
        left = int(round(seconds_left))
        label = f"{self.label} " if self.label else ""
        self.stream.write(f"\r{label}[{bar}] {fraction * 100:3.0f}%  {figure}  {left // 60}:{left % 60:02d} left ")
        self.stream.flush()
        self._drawn = True

    def close(self) -> None:
        if self.enabled and self._drawn:
            self.stream.write("\n")
            self.stream.flush()
            self._drawn = False
