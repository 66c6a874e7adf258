"""One live conversion: a client's audio blocks in, converted blocks out.

A session owns a ``Stream`` (or, when the server batches its live
sessions, hands its hops to a slot of a batch of streams: ``take``,
``next_hop`` and ``give``) and, where the client's rates are not the
model's, soxr stream resamplers (the client's capture rate to 16 kHz, 24 kHz
to the client's playback rate). A client that captures at 16 kHz and plays
at 24 kHz (the page does, where the browser can resample on its side) gets
the model's samples untouched, and avoids the resamplers' delay: soxr holds
back about 20 ms per direction even at its low-quality setting. The session
knows nothing of sockets: the web app feeds it blocks and sends what it
returns.

Speaker changes glide over a few hops: the embedding moves along the arc
between the old and the new one (normalised linear interpolation, with the
length interpolated too), so a change heard mid-word is a quick timbre
glide rather than a step in the generator's conditioning. Pitch shifts take
effect at the next hop; the generator's pulse phase runs on across the
change, so a new pitch starts without a discontinuity.
"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Optional

import numpy as np

from ..audio import resampler
from ..speaker import SpeakerSpec
from ..constants import IN_HOP, IN_RATE, OUT_RATE
from ..stream import pitch_shift_bins

if TYPE_CHECKING:
    from ..model import Model

__all__ = ["LiveSession", "SPEAKER_GLIDE_HOPS"]

SPEAKER_GLIDE_HOPS = 2
# Resampler quality: the shortest delay (valtrea.audio.resampler).
_QUALITY = "LQ"


def _glide(a: np.ndarray, b: np.ndarray, t: float) -> np.ndarray:
    """The point a fraction t along the arc from a to b, its length interpolated."""
    na, nb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
    v = (1.0 - t) * a + t * b
    nv = float(np.linalg.norm(v))
    if nv == 0.0:  # opposite directions: no arc to follow, take the new one
        return b
    return (v * (((1.0 - t) * na + t * nb) / nv)).astype(np.float32)


class LiveSession:
    """Converts one client's live audio, captured at ``rate`` and played at ``output_rate`` (default: the same).

    ``batched``: the session runs no stream of its own; its hops are taken
    with ``take`` and ``next_hop``, converted by the caller (a slot of a
    batch of streams given the settings ``next_hop`` says) and handed back
    with ``give``. Either way the settings and the speaker glide are the
    session's, so both give the same output.
    """

    def __init__(
        self,
        model: "Model",
        rate: int,
        speaker: SpeakerSpec = 0,
        pitch_shift: float = 0.0,
        output_rate: Optional[int] = None,
        *,
        batched: bool = False,
    ):
        self.model = model
        self.rate = int(rate)
        self.output_rate = int(output_rate) if output_rate is not None else self.rate
        self.stream = None if batched else model.stream(speaker=speaker, pitch_shift=pitch_shift)
        self._embedding = model.speaker_embedding(speaker)
        pitch_shift_bins(pitch_shift)
        self._pitch_shift = float(pitch_shift)
        self._to_model = resampler(self.rate, IN_RATE, _QUALITY)
        self._from_model = resampler(OUT_RATE, self.output_rate, _QUALITY)
        self._glide_from: Optional[np.ndarray] = None
        self._glide_to: Optional[np.ndarray] = None
        self._glide_step = 0
        # Batched: the 16 kHz samples taken in and not yet handed out as hops.
        self._waiting = np.zeros(0, np.float32)
        self.hops = 0
        self.seconds_in = 0.0

    @property
    def embedding(self) -> np.ndarray:
        """The speaker embedding of the last hop (or of the next, before any)."""
        return self._embedding

    @property
    def pitch_shift(self) -> float:
        return self._pitch_shift

    def set_speaker(self, speaker: SpeakerSpec) -> None:
        """Glide to a new speaker over the next few hops (checked here, so a bad one changes nothing)."""
        target = self.model.speaker_embedding(speaker)
        self._glide_from = self._embedding
        self._glide_to = target
        self._glide_step = 0

    def set_pitch_shift(self, semitones: float) -> None:
        pitch_shift_bins(semitones)  # checked before anything changes
        if self.stream is not None:
            self.stream.pitch_shift = semitones
        self._pitch_shift = float(semitones)

    def _glide_on(self) -> Optional[np.ndarray]:
        """The next hop's embedding while a speaker change glides, else None (unchanged)."""
        if self._glide_to is None:
            return None
        self._glide_step += 1
        t = self._glide_step / SPEAKER_GLIDE_HOPS
        assert self._glide_from is not None
        embedding = self._glide_to if t >= 1 else _glide(self._glide_from, self._glide_to, t)
        if t >= 1:
            self._glide_from = self._glide_to = None
        self._embedding = embedding
        return embedding

    def _feed(self, x: np.ndarray) -> np.ndarray:
        assert self.stream is not None
        if self._glide_to is None:
            return self.stream.process(x)
        # Hop by hop while the speaker glides.
        pieces = []
        i = 0
        while i < len(x) and self._glide_to is not None:
            take = min(len(x) - i, IN_HOP - self.stream.pending)
            if self.stream.pending + take == IN_HOP:
                self.stream.speaker = self._glide_on()
            pieces.append(self.stream.process(x[i : i + take]))
            i += take
        if i < len(x):
            pieces.append(self.stream.process(x[i:]))
        return np.concatenate(pieces) if pieces else np.zeros(0, np.float32)

    def process(self, samples: np.ndarray) -> tuple[np.ndarray, int, float]:
        """Convert one block of samples at the capture rate, already in the
        engine's input range (``protocol.parse_frame`` brings them there).

        Returns the converted samples at the playback rate, the number of
        hops the block completed and the time that took in milliseconds.
        """
        assert self.stream is not None, "a batched session's hops are taken with take() and next_hop()"
        t0 = time.perf_counter()
        x = samples
        if self._to_model is not None:
            x = self._to_model.resample_chunk(x)
        before = self.stream.hops
        y = self._feed(x)
        if self._from_model is not None and len(y):
            y = self._from_model.resample_chunk(y)
        hops = self.stream.hops - before
        ms = (time.perf_counter() - t0) * 1000.0
        self.hops += hops
        self.seconds_in += len(samples) / self.rate
        return np.asarray(y, dtype=np.float32), hops, ms

    # --- batched: the caller converts the hops ---------------------------------------

    def take(self, samples: np.ndarray) -> int:
        """Take in one block of samples at the capture rate (in the engine's
        input range); returns how many more whole hops are now waiting."""
        x = samples if self._to_model is None else self._to_model.resample_chunk(samples)
        before = len(self._waiting) // IN_HOP
        if len(x):
            self._waiting = np.concatenate([self._waiting, np.asarray(x, dtype=np.float32)])
        self.seconds_in += len(samples) / self.rate
        return len(self._waiting) // IN_HOP - before

    def next_hop(self) -> tuple[np.ndarray, Optional[np.ndarray]]:
        """The oldest waiting hop's 160 samples, and the speaker embedding it
        takes (None: the one of the hop before); the pitch shift it takes is
        ``pitch_shift`` as it is now."""
        if len(self._waiting) < IN_HOP:
            raise ValueError("no whole hop is waiting")
        hop = self._waiting[:IN_HOP].copy()
        self._waiting = self._waiting[IN_HOP:]
        self.hops += 1
        return hop, self._glide_on()

    def give(self, converted: np.ndarray) -> np.ndarray:
        """The converted hops of one block (24 kHz), at the playback rate."""
        if self._from_model is not None and len(converted):
            return np.asarray(self._from_model.resample_chunk(converted), dtype=np.float32)
        return converted
