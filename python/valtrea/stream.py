"""Streaming conversion: chunks of any length in, whole hops out.

The models advance one hop at a time: 160 samples at 16 kHz in, 240 samples
at 24 kHz out. A ``Stream`` keeps a one-hop buffer for the samples that do
not yet make a whole hop, so the caller can feed chunks of any size (one
sample, a device block, a whole file) and always gets exactly the output of
the hops completed so far. Feeding the same samples in any chunking gives
bit-identical output.

The hops themselves run in the C library's chain (``vt_stream_process``
through ``valtrea._chain``, ``valtrea.limits.chain_module``): the pitch shift, the order of the three
networks, the input's range and the voice's output ceiling are applied there
alone, as for every other host of the library.

Memory is constant: the only buffer is the 160-sample pending hop, and the
hop loop allocates nothing besides the output array of each chunk.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Optional, Protocol

import numpy as np

from .constants import IN_HOP, OUT_HOP
from .errors import AudioError
from .limits import chain_module
from .speaker import SpeakerSpec

__all__ = [
    "Stream",
    "Voice",
    "pitch_shift_bins",
    "as_mono_float",
]


class Voice(Protocol):
    """What a stream converts with: the library's voice and the speakers (a ``Model`` is one)."""

    chain_voice: Any  # a valtrea._chain.Voice: the three networks as the C library holds them
    embeddings: np.ndarray
    delay_hops: int  # hops the voice speaks after the engine's own latency
    output_ceiling: Optional[float]  # the level its output never passes, or None (valtrea.ceiling)

    def speaker_embedding(self, speaker: SpeakerSpec = 0) -> np.ndarray: ...


def pitch_shift_bins(semitones: float) -> int:
    """Semitones to whole pitch bins (8 per semitone), rounded to the nearest bin."""
    if isinstance(semitones, bool) or not isinstance(semitones, numbers.Real):
        raise ValueError(f"pitch shift must be a number of semitones, not {type(semitones).__name__}")
    s = float(semitones)
    if not math.isfinite(s):
        raise ValueError(f"pitch shift must be a finite number of semitones, not {s}")
    return chain_module().pitch_shift_bins(s)


def new_chain_stream(model: Voice) -> Any:
    """A stream of the library's chain for model, keeping the voice's output ceiling."""
    stream = chain_module().Stream(model.chain_voice)
    ceiling = getattr(model, "output_ceiling", None)
    if ceiling is not None:
        stream.set_output_ceiling(ceiling)
    return stream

def as_mono_float(chunk: Any, what: str = "chunk") -> np.ndarray:
    """A 1-D contiguous float32 view or copy of chunk; integer PCM is scaled to [-1, 1).

    Its values are as given: the stream brings them into the input range.
    """
    x = np.asarray(chunk)
    if x.ndim == 2 and x.shape[1] == 1:
        x = x[:, 0]
    if x.ndim != 1:
        raise AudioError(f"{what} must be one channel of samples (shape (n,)), not shape {x.shape}")
    if x.dtype.kind in "iu":
        info = np.iinfo(x.dtype)
        scale = float(-int(info.min)) if info.min < 0 else float((int(info.max) + 1) // 2)
        offset = 0.0 if info.min < 0 else scale
        x = ((x.astype(np.float64) - offset) / scale).astype(np.float32)
    elif x.dtype.kind == "f":
        x = np.ascontiguousarray(x, dtype=np.float32)
    elif x.dtype.kind == "b" or x.size:
        raise AudioError(f"{what} must hold numbers, not {x.dtype}")
    else:
        x = np.zeros(0, dtype=np.float32)
    return x


class Stream:
    """Converts one audio stream, chunk by chunk.

    ``process(chunk)`` takes mono 16 kHz samples (any length, float in
    [-1, 1]) and returns the 24 kHz output of every hop completed, 240 samples
    per hop; ``flush()`` pads the pending partial hop with silence and returns
    its output. Speaker and pitch shift may be changed between chunks.

    Samples outside the engine's input range are replaced as the hops take
    them in (``valtrea.input_range``): NaN and infinities by silence, finite
    samples beyond 65536 by the limit. ``replaced_samples`` counts them. A
    voice that declares an ``output_ceiling`` never passes it
    (``valtrea.ceiling``).
    """

    def __init__(self, model: Voice, speaker: SpeakerSpec = 0, pitch_shift: float = 0.0):
        self._model = model
        self._stream = new_chain_stream(model)
        self._pending = np.zeros(IN_HOP, dtype=np.float32)
        self._filled = 0
        self._embedding = np.zeros(model.embeddings.shape[1], dtype=np.float32)
        self._speaker: SpeakerSpec = 0
        self._shift_bins = 0
        self._pitch_shift = 0.0
        self.speaker = speaker
        self.pitch_shift = pitch_shift
        self.hops = 0

    @property
    def replaced_samples(self) -> int:
        """Input samples replaced since the stream began (or was reset): NaN, infinite or beyond the input range.

        Samples are counted as their hop is converted; those still pending are not yet.
        """
        return self._stream.replaced_samples

    @property
    def model(self) -> Voice:
        return self._model

    @property
    def speaker(self) -> SpeakerSpec:
        """The target voice: an index, a name, a ``{speaker: weight}`` blend or an embedding."""
        return self._speaker

    @speaker.setter
    def speaker(self, spec: SpeakerSpec) -> None:
        embedding = self._model.speaker_embedding(spec)
        self._stream.set_speaker_embedding(embedding)
        self._embedding[:] = embedding
        self._speaker = spec

    @property
    def embedding(self) -> np.ndarray:
        """A copy of the 256-channel speaker embedding in use."""
        return self._embedding.copy()

    @property
    def pitch_shift(self) -> float:
        """Pitch shift in semitones, applied in whole pitch bins (1/8 semitone)."""
        return self._pitch_shift

    @pitch_shift.setter
    def pitch_shift(self, semitones: float) -> None:
        bins = pitch_shift_bins(semitones)
        self._stream.set_pitch_shift(bins)
        self._shift_bins = bins
        self._pitch_shift = float(semitones)

    @property
    def pitch_shift_bins(self) -> int:
        return self._shift_bins

    @property
    def pending(self) -> int:
        """Input samples waiting for the rest of their hop."""
        return self._filled

    def output_length(self, n: int) -> int:
        """Output samples that ``process`` returns for a chunk of n samples now."""
        return (self._filled + n) // IN_HOP * OUT_HOP

    def process(self, chunk: Any) -> np.ndarray:
        """Feed mono 16 kHz samples; return the 24 kHz output of the hops they complete."""
        x = as_mono_float(chunk)
        n = len(x)
        hops = (self._filled + n) // IN_HOP
        out = np.empty(hops * OUT_HOP, dtype=np.float32)
        i = 0
        h = 0
        if self._filled:
            need = IN_HOP - self._filled
            if n < need:
                self._pending[self._filled : self._filled + n] = x
                self._filled += n
                return out
            self._pending[self._filled :] = x[:need]
            self._filled = 0
            i = need
            self._stream.process(self._pending, out[:OUT_HOP])
            h = 1
        whole = (n - i) // IN_HOP
        if whole:
            self._stream.process(x[i : i + whole * IN_HOP], out[h * OUT_HOP :])
            i += whole * IN_HOP
        self.hops += hops
        rest = n - i
        self._pending[:rest] = x[i:]
        self._filled = rest
        return out

    def flush(self) -> np.ndarray:
        """Complete the pending partial hop with silence and return its output.

        Returns an empty array when no samples are pending. The stream can go
        on afterwards; the padding then counts as part of its input.
        """
        if not self._filled:
            return np.empty(0, dtype=np.float32)
        self._pending[self._filled :] = 0.0
        self._filled = 0
        out = np.empty(OUT_HOP, dtype=np.float32)
        self._stream.process(self._pending, out)
        self.hops += 1
        return out

    def reset(self) -> None:
        """Start a new stream: fresh model state, nothing pending; speaker and shift are kept."""
        self._stream.reset()
        self._filled = 0
