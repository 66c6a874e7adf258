"""Many streams of one model, advanced together.

A ``StreamBatch`` holds n streams (each with its own contexts, pending
samples, speaker and pitch shift) and advances all of them with the C
library's batch call (``vt_streams_process``), which reads every weight once
per hop for a group of streams instead of once per stream: several times
cheaper per stream than n ``Stream`` objects. Each stream's output is
bit-identical to what its own ``Stream`` would give for the same samples,
whatever the chunking.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from .speaker import SpeakerSpec
from .constants import IN_HOP, OUT_HOP
from .limits import chain_module
from .stream import Voice, as_mono_float, new_chain_stream, pitch_shift_bins

__all__ = ["StreamBatch"]


class StreamBatch:
    """n streams of one model: ``process(chunks)`` takes one chunk per stream
    (mono 16 kHz, any and possibly different lengths) and returns one array
    of 24 kHz output per stream; ``flush()`` completes every pending partial
    hop with silence. ``speakers`` and ``pitch_shifts`` give each stream's
    target voice and shift in semitones (one value for all, or one per stream).
    Input is brought into the engine's range as a ``Stream`` does
    (``replaced_samples(i)`` counts what was replaced).
    """

    def __init__(
        self,
        model: Voice,
        n: int,
        *,
        speakers: Optional[Sequence[SpeakerSpec] | SpeakerSpec] = None,
        pitch_shifts: Optional[Sequence[float] | float] = None,
    ):
        if isinstance(n, bool) or not isinstance(n, int) or n < 1:
            raise ValueError(f"a stream batch needs a whole number of streams, at least 1, not {n!r}")
        self._model = model
        self._n = n
        self._streams = [new_chain_stream(model) for _ in range(n)]
        self._embeddings = np.zeros((n, model.embeddings.shape[1]), dtype=np.float32)
        self._shift_bins = np.zeros(n, dtype=np.int32)
        self._speakers: list[SpeakerSpec] = [0] * n
        self._pitch_shifts = [0.0] * n
        for i, spec in enumerate(self._per_stream(speakers, 0, "speakers")):
            self.set_speaker(i, spec)
        for i, shift in enumerate(self._per_stream(pitch_shifts, 0.0, "pitch_shifts")):
            self.set_pitch_shift(i, shift)
        self._pending = np.zeros((n, IN_HOP), dtype=np.float32)
        self._filled = np.zeros(n, dtype=np.int64)

    def _per_stream(self, values: Any, default: Any, what: str) -> list:
        if values is None:
            return [default] * self._n
        if isinstance(values, (list, tuple)):
            if len(values) != self._n:
                raise ValueError(f"{what} needs one value per stream ({self._n}), not {len(values)}")
            return list(values)
        return [values] * self._n

    def __len__(self) -> int:
        return self._n

    @property
    def model(self) -> Voice:
        return self._model

    @property
    def speakers(self) -> tuple[SpeakerSpec, ...]:
        return tuple(self._speakers)

    @property
    def pitch_shifts(self) -> tuple[float, ...]:
        return tuple(self._pitch_shifts)

    def set_speaker(self, i: int, spec: SpeakerSpec) -> None:
        """Stream i's target voice: an index, a name, a ``{speaker: weight}`` blend or an embedding."""
        embedding = self._model.speaker_embedding(spec)
        self._streams[i].set_speaker_embedding(embedding)
        self._embeddings[i] = embedding
        self._speakers[i] = spec

    def set_pitch_shift(self, i: int, semitones: float) -> None:
        """Stream i's pitch shift in semitones, applied in whole pitch bins (1/8 semitone)."""
        bins = pitch_shift_bins(semitones)
        self._streams[i].set_pitch_shift(bins)
        self._shift_bins[i] = bins
        self._pitch_shifts[i] = float(semitones)

    def pending(self, i: int) -> int:
        """Input samples of stream i waiting for the rest of their hop."""
        return int(self._filled[i])

    def reset(self, i: int) -> None:
        """Start stream i anew (fresh model state, nothing pending); speaker and shift are kept."""
        self._streams[i].reset()
        self._filled[i] = 0

    def replaced_samples(self, i: int) -> int:
        """Input samples of stream i replaced since it began (or was reset): NaN, infinite or beyond the input range.

        Samples are counted as their hop is converted; those still pending are not yet.
        """
        return self._streams[i].replaced_samples

    def _hops(self, streams: list[int], rows: np.ndarray) -> np.ndarray:
        """One hop of each listed stream, input rows (k, 160); returns (k, 240)."""
        out = np.empty((len(streams), OUT_HOP), dtype=np.float32)
        chain_module().process_batch([self._streams[i] for i in streams], rows, out)
        return out

    def process(self, chunks: Sequence[Any]) -> list[np.ndarray]:
        """Feed one chunk per stream; return each stream's output of the hops its chunk completes."""
        if len(chunks) != self._n:
            raise ValueError(f"process needs one chunk per stream ({self._n}), not {len(chunks)}")
        # Every chunk is checked before any stream takes one in.
        given = [as_mono_float(chunk, f"chunk {i}") for i, chunk in enumerate(chunks)]
        inputs = []
        for i, x in enumerate(given):
            filled = int(self._filled[i])
            inputs.append(np.concatenate([self._pending[i, :filled], x]) if filled else x)
        hops = [len(x) // IN_HOP for x in inputs]
        outputs = [np.empty(h * OUT_HOP, dtype=np.float32) for h in hops]
        rows = np.empty((self._n, IN_HOP), dtype=np.float32)
        for h in range(max(hops, default=0)):
            streams = [i for i in range(self._n) if hops[i] > h]
            for k, i in enumerate(streams):
                rows[k] = inputs[i][h * IN_HOP : (h + 1) * IN_HOP]
            out = self._hops(streams, rows[: len(streams)])
            for k, i in enumerate(streams):
                outputs[i][h * OUT_HOP : (h + 1) * OUT_HOP] = out[k]
        for i, x in enumerate(inputs):
            rest = len(x) - hops[i] * IN_HOP
            self._pending[i, :rest] = x[len(x) - rest :]
            self._filled[i] = rest
        return outputs

    def flush(self, streams: Optional[Sequence[int]] = None) -> list[np.ndarray]:
        """Complete the pending partial hop of every stream (or of the listed
        ones) with silence; return each stream's output (empty where nothing
        was pending or the stream was not listed)."""
        listed = range(self._n) if streams is None else streams
        due = [i for i in listed if self._filled[i]]
        outputs = [np.empty(0, dtype=np.float32) for _ in range(self._n)]
        if due:
            rows = np.zeros((len(due), IN_HOP), dtype=np.float32)
            for k, i in enumerate(due):
                rows[k, : self._filled[i]] = self._pending[i, : self._filled[i]]
                self._filled[i] = 0
            out = self._hops(due, rows)
            for k, i in enumerate(due):
                outputs[i] = out[k].copy()
        return outputs
