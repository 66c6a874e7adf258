"""Many streams of one model, advanced together.

A ``StreamBatch`` holds n streams (each with its own contexts, pending
samples, speaker and pitch shift) and advances all of them with the models'
batch calls, which read every weight once per hop for the whole batch
instead of once per stream: several times cheaper per stream than n
``Stream`` objects. Each stream's output is bit-identical to what its own
``Stream`` would give for the same samples, whatever the chunking.
"""

from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from .speaker import SpeakerSpec
from .constants import IN_HOP, MAX_PITCH_BIN, MIN_PITCH_BIN, OUT_HOP
from .ceiling import apply_ceiling
from .input_range import Replaced
from .stream import Voice, as_mono_float, pitch_shift_bins, shift_pitch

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
        self._phone = model.phone_extractor
        self._pitch = model.pitch_estimator
        self._waveform = model.waveform_generator
        self._ceiling = getattr(model, "output_ceiling", None)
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
        self._phone_contexts = [self._phone.new_context(1) for _ in range(n)]
        self._pitch_contexts = [self._pitch.new_context(1) for _ in range(n)]
        self._waveform_contexts = [self._waveform.new_context(1) for _ in range(n)]
        self._replaced = [Replaced() for _ in range(n)]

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
        self._embeddings[i] = self._model.speaker_embedding(spec)
        self._speakers[i] = spec

    def set_pitch_shift(self, i: int, semitones: float) -> None:
        """Stream i's pitch shift in semitones, applied in whole pitch bins (1/8 semitone)."""
        self._shift_bins[i] = pitch_shift_bins(semitones)
        self._pitch_shifts[i] = float(semitones)

    def pending(self, i: int) -> int:
        """Input samples of stream i waiting for the rest of their hop."""
        return int(self._filled[i])

    def reset(self, i: int) -> None:
        """Start stream i anew (fresh model state, nothing pending); speaker and shift are kept."""
        self._phone_contexts[i] = self._phone.new_context(1)
        self._pitch_contexts[i] = self._pitch.new_context(1)
        self._waveform_contexts[i] = self._waveform.new_context(1)
        self._filled[i] = 0
        self._replaced[i] = Replaced()

    def replaced_samples(self, i: int) -> int:
        """Input samples of stream i replaced since it began (or was reset): NaN, infinite or beyond the input range."""
        return self._replaced[i].count

    def _hops(self, streams: list[int], rows: np.ndarray) -> np.ndarray:
        """One hop of each listed stream, input rows (k, 160); returns (k, 240)."""
        if len(streams) == 1:
            return self._hop(streams[0], rows[0])
        phone = self._phone.process_batch(rows, [self._phone_contexts[i] for i in streams])
        quantized_pitch, features = self._pitch.process_batch(rows, [self._pitch_contexts[i] for i in streams])
        bins = self._shift_bins[streams]
        # A stream without a shift keeps the estimate as it is; a shifted pitch stays in 1 .. 383.
        shifted = np.clip(quantized_pitch + bins, MIN_PITCH_BIN, MAX_PITCH_BIN).astype(np.int32)
        quantized_pitch = np.where(bins != 0, shifted, quantized_pitch).astype(np.int32)
        out = self._waveform.process_batch(
            phone, quantized_pitch, features, self._embeddings[streams], [self._waveform_contexts[i] for i in streams]
        )
        if self._ceiling is not None:
            apply_ceiling(out, self._ceiling)
        return out

    def _hop(self, i: int, samples: np.ndarray) -> np.ndarray:
        """One hop of stream i alone, by the one-hop calls: a batch of one
        gains nothing from sharing the weight reads and would only pay for
        gathering its rows (the results are the same bits)."""
        phone = self._phone(samples, self._phone_contexts[i])
        quantized_pitch, features = self._pitch(samples, self._pitch_contexts[i])
        shift_pitch(quantized_pitch, int(self._shift_bins[i]))
        out = self._waveform(
            phone, quantized_pitch, features, self._embeddings[i : i + 1], self._waveform_contexts[i]
        ).reshape(1, OUT_HOP)
        if self._ceiling is not None:
            apply_ceiling(out, self._ceiling)
        return out

    def process(self, chunks: Sequence[Any]) -> list[np.ndarray]:
        """Feed one chunk per stream; return each stream's output of the hops its chunk completes."""
        if len(chunks) != self._n:
            raise ValueError(f"process needs one chunk per stream ({self._n}), not {len(chunks)}")
        # Every chunk is checked before any stream takes one in.
        given = [as_mono_float(chunk, f"chunk {i}") for i, chunk in enumerate(chunks)]
        inputs = []
        for i, chunk in enumerate(given):
            x = self._replaced[i].clean(chunk)
            filled = int(self._filled[i])
            inputs.append(np.concatenate([self._pending[i, :filled], x]) if filled else x)
        hops = [len(x) // IN_HOP for x in inputs]
        outputs = [np.empty(h * OUT_HOP, dtype=np.float32) for h in hops]
        rows = np.empty((self._n, IN_HOP), dtype=np.float32)
        for h in range(max(hops, default=0)):
            streams = [i for i in range(self._n) if hops[i] > h]
            if len(streams) == 1:  # straight from the input, as a lone stream runs
                i = streams[0]
                outputs[i][h * OUT_HOP : (h + 1) * OUT_HOP] = self._hop(i, inputs[i][h * IN_HOP : (h + 1) * IN_HOP])[0]
                continue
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
