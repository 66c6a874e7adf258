"""The pitch contour of a recording, as the pitch estimator hears it."""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, NamedTuple, Optional, Union

import numpy as np

from .audio import Downmixer, check_rate, resample, resampler
from .errors import ValtreaError
from .paths import check_output_path
from .progress import Progress
from .constants import BASE_FREQUENCY, BINS_PER_OCTAVE, IN_HOP, IN_RATE
from .stream import Voice

__all__ = ["PitchTrack", "PitchRow", "PitchTracker", "pitch_track", "bin_frequency", "check_plotting",
           "UNVOICED_THRESHOLD", "CSV_COLUMNS"]

# A hop counts as voiced when the estimator gives its "outside the scale"
# class (class 0: no pitch) at most this probability, that is when it finds
# a pitch at least as likely as none. The quantized pitch of an unvoiced hop
# is only the likeliest of the unlikely bins and means nothing.
UNVOICED_THRESHOLD = 0.5

class PitchRow(NamedTuple):
    """One hop of a ``PitchTrack``: the columns of its CSV file."""

    time_s: float  # the hop's end
    voiced: bool
    quantized_pitch: int
    frequency_hz: Optional[float]  # None when unvoiced (empty in the CSV)
    loudness: float
    class0_probability: float
    octave_below_ratio: float
    octave_above_ratio: float


CSV_COLUMNS = PitchRow._fields

# Pitch axis ticks of a plot, in Hz: octaves and the steps between them that
# speech crosses, so that any part of the 55-874 Hz range shows several.
_PLOT_TICKS_HZ = (50, 60, 70, 80, 100, 120, 150, 200, 250, 300, 400, 500, 600, 800, 1000)


def check_plotting() -> None:
    """Raise a ValtreaError saying how to get matplotlib when it is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        raise ValtreaError("plotting needs the optional matplotlib package: pip install 'valtrea[plot]'") from e


def bin_frequency(bins: Any) -> np.ndarray:
    """Frequency in Hz of quantized pitch bins."""
    return BASE_FREQUENCY * np.exp2(np.asarray(bins, dtype=np.float64) / BINS_PER_OCTAVE)


@dataclass
class PitchTrack:
    """One row per 10 ms hop: the hop's end time, quantized pitch, frequency and features.

    ``features`` columns: loudness (half the decimal log of the windowed
    energy), class0_probability (the estimator's confidence that the hop has
    no pitch), octave_below_ratio and octave_above_ratio (probability one
    octave below and above the chosen pitch, relative to it).
    """

    times: np.ndarray
    bins: np.ndarray
    frequencies: np.ndarray
    features: np.ndarray

    def __len__(self) -> int:
        return len(self.bins)

    def __getitem__(self, key: Any) -> Union[PitchRow, "PitchTrack"]:
        """``track[i]``: the row of hop i; ``track[a:b]``, ``track[mask]``: those hops as a PitchTrack."""
        if isinstance(key, (int, np.integer)):
            i = int(key)
            voiced = bool(self.voiced[i])
            return PitchRow(
                float(self.times[i]), voiced, int(self.bins[i]), float(self.frequencies[i]) if voiced else None,
                *(float(v) for v in self.features[i]),
            )
        return PitchTrack(self.times[key], self.bins[key], self.frequencies[key], self.features[key])

    def __iter__(self) -> Iterator[PitchRow]:
        for i in range(len(self)):
            yield self[i]  # type: ignore[misc]

    @property
    def voiced(self) -> np.ndarray:
        """Per hop: whether the estimator finds a pitch (class-0 probability at most ``UNVOICED_THRESHOLD``)."""
        return self.features[:, 1] <= UNVOICED_THRESHOLD

    def to_csv(self, path: os.PathLike[str] | str) -> Path:
        """Write one row per hop (columns ``CSV_COLUMNS``; frequency_hz empty when unvoiced)."""
        p = check_output_path(path)
        tmp = p.with_name(f".{p.name}.{os.getpid()}.part")
        try:
            with open(tmp, "w", encoding="utf-8", newline="\n") as f:
                f.write(",".join(CSV_COLUMNS) + "\n")
                for t, v, b, hz, feat in zip(self.times, self.voiced, self.bins, self.frequencies, self.features):
                    values = ",".join(f"{float(x):.6g}" for x in feat)
                    f.write(f"{t:.2f},{int(v)},{int(b)},{f'{hz:.3f}' if v else ''},{values}\n")
            os.replace(tmp, p)
        except OSError as e:
            raise ValtreaError(f"cannot write '{p}': {e.strerror or e}") from e
        finally:
            with contextlib.suppress(OSError):
                tmp.unlink(missing_ok=True)
        return p

    def draw(self, ax: Any, title: str = "") -> None:
        """Draw the contour (unvoiced hops left out) into matplotlib axes, pitch on a
        logarithmic axis labelled in plain Hz."""
        from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator, StrMethodFormatter

        hz = np.where(self.voiced, self.frequencies, np.nan)
        ax.plot(self.times, hz, linewidth=1.2)
        ax.set_yscale("log")
        shown = hz[np.isfinite(hz)]
        if len(shown):  # a little room above and below the voice
            ax.set_ylim(float(shown.min()) / 1.1, float(shown.max()) * 1.1)
        # Matplotlib labels a log axis in powers of ten ("2x10^2"); these are Hz.
        ax.yaxis.set_major_locator(FixedLocator(_PLOT_TICKS_HZ))
        ax.yaxis.set_major_formatter(StrMethodFormatter("{x:.0f}"))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_xlabel("time (s)")
        ax.set_ylabel("pitch (Hz)")
        if title:
            ax.set_title(title)
        ax.grid(True, which="major", alpha=0.3)

    def plot(self, path: os.PathLike[str] | str, title: str = "") -> Path:
        """Draw the contour (unvoiced hops left out) to an image; needs matplotlib."""
        check_plotting()
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        p = check_output_path(path)
        fig, ax = plt.subplots(figsize=(10, 4), dpi=100)
        try:
            self.draw(ax, title)
            try:
                fig.savefig(os.fspath(p))
            except (OSError, ValueError) as e:
                raise ValtreaError(f"cannot write '{p}': {e}") from e
        finally:
            plt.close(fig)
        return p


def pitch_track(voice: Voice, audio: Any, sample_rate: float, *, progress: Optional[bool] = None) -> PitchTrack:
    rate = check_rate(sample_rate)
    mixer = Downmixer()
    x = resample(mixer(audio), rate, IN_RATE)
    mixer.warn_if_cancelled("the audio")
    mixer.warn_if_replaced("the audio", rate)
    hops = -(-len(x) // IN_HOP)
    padded = np.zeros(hops * IN_HOP, dtype=np.float32)
    padded[: len(x)] = x
    estimator = voice.pitch_estimator
    context = estimator.new_context(1)
    bins = np.empty(hops, dtype=np.int32)
    features = np.empty((hops, 4), dtype=np.float32)
    with Progress(len(x) / IN_RATE, enabled=progress) as bar:
        for h in range(hops):
            q, f = estimator(padded[h * IN_HOP : (h + 1) * IN_HOP], context)
            bins[h] = q[0]
            features[h] = f[0]
            if h % 100 == 99:
                bar.update(100 * IN_HOP / IN_RATE)
        bar.update(bar.total)
    times = (np.arange(hops, dtype=np.float64) + 1.0) * (IN_HOP / IN_RATE)
    return PitchTrack(times=times, bins=bins, frequencies=bin_frequency(bins), features=features)


class PitchTracker:
    """``pitch_track`` block by block, for recordings too long to hold whole.

    ``feed(block)`` takes mono float32 samples at ``rate`` (already in the
    engine's input range, as a ``Downmixer`` gives them); ``finish()`` pads
    the last hop with silence and returns the track. It holds one hop of
    input and a few numbers per hop, whatever the recording's length. The
    resampling runs as a stream, so the contour can differ from
    ``pitch_track``'s in the last digits.
    """

    def __init__(self, voice: Voice, rate: float):
        self._rate = check_rate(rate)
        self._resampler = resampler(self._rate, IN_RATE)
        self._estimator = voice.pitch_estimator
        self._context = self._estimator.new_context(1)
        self._pending = np.zeros(0, dtype=np.float32)
        self._bins: list[int] = []
        self._features: list[np.ndarray] = []

    def _hops(self, x: np.ndarray, last: bool) -> None:
        x = np.concatenate([self._pending, x]) if len(self._pending) else x
        whole = len(x) // IN_HOP
        for h in range(whole):
            q, f = self._estimator(np.ascontiguousarray(x[h * IN_HOP : (h + 1) * IN_HOP]), self._context)
            self._bins.append(int(q[0]))
            self._features.append(f[0].copy())
        self._pending = np.array(x[whole * IN_HOP :], dtype=np.float32)
        if last and len(self._pending):
            hop = np.zeros(IN_HOP, dtype=np.float32)
            hop[: len(self._pending)] = self._pending
            self._pending = np.zeros(0, dtype=np.float32)
            self._hops(hop, last=False)

    def feed(self, block: np.ndarray) -> None:
        x = np.asarray(block, dtype=np.float32)
        self._hops(x if self._resampler is None else self._resampler.resample_chunk(x), last=False)

    def finish(self) -> PitchTrack:
        rest = np.zeros(0, dtype=np.float32)
        if self._resampler is not None:
            rest = self._resampler.resample_chunk(rest, last=True)
        self._hops(rest, last=True)
        bins = np.asarray(self._bins, dtype=np.int32)
        features = np.asarray(self._features, dtype=np.float32).reshape(-1, 4)
        times = (np.arange(len(bins), dtype=np.float64) + 1.0) * (IN_HOP / IN_RATE)
        return PitchTrack(times=times, bins=bins, frequencies=bin_frequency(bins), features=features)
