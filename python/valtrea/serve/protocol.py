"""The live WebSocket protocol's binary frames.

Client to server, one message per captured block::

    u32 seq | u32 reserved (0) | f64 client time (ms) | f32 samples[n]

Server to client, one message per block converted::

    u32 seq | u32 hops | f64 client time (ms, echoed) | f32 processing ms | f32 queued ms | f32 samples[m]

All little-endian. Samples are mono: the client's at the capture rate of its
start message, the server's at the playback rate. ``seq`` and the client time are echoed so
that the page can measure the round trip of every block; ``hops`` is how many
10 ms hops the block completed and ``processing ms`` how long the server spent
converting it (where the server batches its live sessions, the block's share
of the batched calls), ``queued ms`` how long it waited before that.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

import numpy as np

from ..input_range import clean_input

__all__ = ["IN_HEADER", "OUT_HEADER", "Frame", "FrameError", "parse_frame", "pack_reply"]

IN_HEADER = struct.Struct("<IId")
OUT_HEADER = struct.Struct("<IIdff")
_SAMPLE = np.dtype("<f4")


class FrameError(ValueError):
    """A binary message that is not a well-formed audio frame."""


@dataclass(frozen=True)
class Frame:
    seq: int
    client_time: float
    samples: np.ndarray  # float32, in the engine's input range


def parse_frame(data: bytes, max_samples: int) -> tuple[Frame, int]:
    """The frame in data and how many of its samples were replaced on the way in
    (NaN, infinite or beyond the engine's input range: ``valtrea.input_range``)."""
    if len(data) < IN_HEADER.size:
        raise FrameError(f"a frame needs a {IN_HEADER.size}-byte header, got {len(data)} bytes")
    body = len(data) - IN_HEADER.size
    if body % _SAMPLE.itemsize:
        raise FrameError(f"frame samples must be whole float32 values, got {body} bytes")
    n = body // _SAMPLE.itemsize
    if n > max_samples:
        raise FrameError(f"a frame holds at most {max_samples} samples, got {n}")
    seq, reserved, client_time = IN_HEADER.unpack_from(data)
    if reserved != 0:
        raise FrameError("the frame header's reserved field must be 0")
    given = np.frombuffer(data, dtype=_SAMPLE, count=n, offset=IN_HEADER.size).astype(np.float32)
    # Before the session's resampler, which would spread a bad sample.
    samples, replaced = clean_input(given)
    bad = 0 if replaced is None else int(np.count_nonzero(replaced))
    if not np.isfinite(client_time):
        client_time = 0.0
    return Frame(seq, client_time, samples), bad


def pack_reply(seq: int, hops: int, client_time: float, processing_ms: float, queued_ms: float, samples: np.ndarray) -> bytes:
    header = OUT_HEADER.pack(seq, hops, client_time, processing_ms, queued_ms)
    return header + np.ascontiguousarray(samples, dtype=_SAMPLE).tobytes()
