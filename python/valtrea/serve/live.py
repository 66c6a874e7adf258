"""The live WebSocket: one ``LiveSession`` per connection.

Messages (text ones are JSON):

1. client: ``{"type": "start", "rate": 16000, "output_rate": 24000, "model": ID,
   "speaker": S, "pitch_shift": P}`` (``rate``: the frames' sample rate;
   ``output_rate``: the replies', by default the same; everything but
   ``rate`` may be left out), server: ``{"type": "ready", "rate": 16000,
   "output_rate": 24000, "model": ID, "session": N}``, or
   ``{"type": "error", "error": "..."}`` and a close (code 1013 when the
   server is full, 1008 for a bad start). ``ready`` also says
   ``"gather_ms"``: how long, at most, a frame waits for the server to
   gather the live sessions' hops into one batch (0: no batching).
2. client: binary audio frames (``protocol``), server: one binary reply per
   frame it converts.
3. client, any time: ``{"type": "set", "speaker": S, "pitch_shift": P}`` (either
   key), server: ``{"type": "set", ...}`` echoing what now applies, or an
   error message (the session goes on with its old settings).
4. server, once a second: ``{"type": "stats", ...}`` (hops, per-hop processing
   time, dropped and malformed frames).

Receiving and converting run apart: frames wait in a short backlog while
others are converted, and the oldest are dropped when the backlog passes its
limit, so a moment of overload never becomes lasting delay. Where the server
batches its live sessions (``Limits.batch_live``, the default), the server's
``gather.Gatherer`` takes every session's frames tick by tick and converts
their hops together, and a session's own task only sends its replies; else
each session converts its frames with a stream of its own. A client
that sends faster than real time has its excess frames dropped, so it costs
the server no more than one live voice. Malformed frames are counted and
answered with an error message; too many of them close the session.
Where chromium's audio clock runs fast the client keeps sending a few per
cent more than real time; the allowance for that is ``Limits.max_speed``.
"""

from __future__ import annotations

import json
import math
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Optional

import anyio
import numpy as np
from starlette.websockets import WebSocket, WebSocketDisconnect, WebSocketState

from ..errors import ValtreaError
from .catalog import RequestError, parse_pitch_shift, parse_speaker_value
from .gather import HOP_SECONDS, Gatherer
from .protocol import Frame, FrameError, pack_reply, parse_frame
from .session import LiveSession

__all__ = ["live", "SessionStats"]

CLOSE_POLICY = 1008
CLOSE_UNSUPPORTED = 1003
CLOSE_TRY_LATER = 1013
CLOSE_GOING_AWAY = 1001
CLOSE_INTERNAL = 1011


@dataclass
class SessionStats:
    """What one live session has done so far; kept after it ends for the status endpoint."""

    id: int
    rate: int = 0
    frames: int = 0
    hops: int = 0
    # Frames dropped because the client sent them faster than real time, and
    # because the server fell behind by more than its backlog allows.
    dropped_ahead: int = 0
    dropped_behind: int = 0
    bad_frames: int = 0
    nonfinite_samples: int = 0
    hop_ms: list[float] = field(default_factory=list)
    open: bool = True

    @property
    def dropped_frames(self) -> int:
        return self.dropped_ahead + self.dropped_behind

    def describe(self) -> dict[str, Any]:
        ms = np.asarray(self.hop_ms[-1000:], dtype=np.float64)
        return {
            "session": self.id,
            "open": self.open,
            "rate": self.rate,
            "frames": self.frames,
            "hops": self.hops,
            "dropped_frames": self.dropped_frames,
            "dropped_ahead": self.dropped_ahead,
            "dropped_behind": self.dropped_behind,
            "bad_frames": self.bad_frames,
            "nonfinite_samples": self.nonfinite_samples,
            "hop_ms_median": round(float(np.median(ms)), 3) if len(ms) else None,
            "hop_ms_p95": round(float(np.percentile(ms, 95)), 3) if len(ms) else None,
        }


class _Socket:
    """A WebSocket whose sends may come from several tasks, one at a time."""

    def __init__(self, ws: WebSocket):
        self.ws = ws
        self._lock = anyio.Lock()

    async def send(self, data: "bytes | str") -> None:
        async with self._lock:
            if self.ws.application_state != WebSocketState.CONNECTED:
                return
            if isinstance(data, bytes):
                await self.ws.send_bytes(data)
            else:
                await self.ws.send_text(data)

    async def send_json(self, message: dict[str, Any]) -> None:
        await self.send(json.dumps(message))

    async def refuse(self, text: str, code: int) -> None:
        await self.send_json({"type": "error", "error": text})
        async with self._lock:
            if self.ws.application_state == WebSocketState.CONNECTED:
                await self.ws.close(code=code, reason=text[:120])


def _json(text: str) -> dict[str, Any]:
    try:
        message = json.loads(text)
    except (ValueError, RecursionError):  # RecursionError: arrays or objects nested thousands deep
        raise RequestError("control messages must be JSON objects") from None
    if not isinstance(message, dict):
        raise RequestError("control messages must be JSON objects")
    return message


def _client_rate(value: Any, what: str, lo: int, hi: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value != int(value):
        raise RequestError(f"the start message needs the {what} rate as a whole number of Hz, like 48000")
    if not lo <= int(value) <= hi:
        raise RequestError(f"{what} rate must be between {lo} and {hi} Hz, not {int(value)}")
    return int(value)


async def live(ws: WebSocket) -> None:
    state = ws.app.state.valtrea
    limits = state.limits
    sock = _Socket(ws)
    await ws.accept()
    if state.live_sessions >= limits.max_live_sessions:
        await sock.refuse(
            f"the server is busy: {limits.max_live_sessions} live sessions are running, the most it allows; "
            "try again later",
            CLOSE_TRY_LATER,
        )
        return
    state.live_sessions += 1
    stats = state.new_live_stats()
    try:
        started = await _start(sock, state, limits)
        if started is not None:
            await _Live(sock, limits, state, stats, *started).run()
    except (WebSocketDisconnect, OSError, RuntimeError):
        pass  # the client went away; nothing of it outlives the connection
    finally:
        stats.open = False
        state.live_sessions -= 1


async def _start(sock: _Socket, state: Any, limits: Any) -> Optional[tuple[LiveSession, str]]:
    usage = "send the start message first: {\"type\": \"start\", \"rate\": 48000}"
    with anyio.move_on_after(limits.start_timeout):
        message = await sock.ws.receive()
        if message["type"] == "websocket.disconnect":
            raise WebSocketDisconnect(message.get("code", 1000))
        try:
            if message.get("text") is None:
                raise RequestError(usage)
            start = _json(message["text"])
            if start.get("type") != "start":
                raise RequestError(usage)
            rate = _client_rate(start.get("rate"), "capture", limits.min_client_rate, limits.max_client_rate)
            output_rate = _client_rate(
                start.get("output_rate", rate), "playback", limits.min_client_rate, limits.max_client_rate
            )
            entry = state.catalog.get(start.get("model"))
            speaker = parse_speaker_value(entry, start.get("speaker"))
            pitch_shift = parse_pitch_shift(start.get("pitch_shift"))
        except RequestError as e:
            await sock.refuse(str(e), CLOSE_POLICY)
            return None
        batched = state.gatherer is not None
        return LiveSession(entry.model, rate, speaker, pitch_shift, output_rate, batched=batched), entry.id
    await sock.refuse("no start message arrived in time", CLOSE_POLICY)
    return None


class _Live:
    """The receiving loop and the converting (or, batched, the sending) task
    of one started session; batched, it is the gatherer's ``Member``."""

    def __init__(self, sock: _Socket, limits: Any, state: Any, stats: SessionStats, session: LiveSession, model_id: str):
        self.sock = sock
        self.limits = limits
        self.state = state
        self.stats = stats
        self.session = session
        self.model_id = model_id
        stats.rate = session.rate
        self.backlog: deque[tuple[Frame, float]] = deque()
        self.backlog_samples = 0
        self.max_backlog = int(limits.max_backlog_seconds * session.rate)
        self.wake = anyio.Event()
        self.t_start = self.last_message = time.monotonic()
        self.accepted_seconds = 0.0
        # Settings change between blocks, never during one.
        self.settings = anyio.Lock()
        # Batched: the gatherer converts; replies wait here for this session's sender.
        self.gatherer: Optional[Gatherer] = state.gatherer
        self.replies: deque[bytes] = deque()
        self.replied = anyio.Event()
        self.sending = False
        self.failed: Optional[str] = None

    async def run(self) -> None:
        await self.sock.send_json(
            {
                "type": "ready",
                "rate": self.session.rate,
                "output_rate": self.session.output_rate,
                "model": self.model_id,
                "session": self.stats.id,
                "gather_ms": HOP_SECONDS * 1000.0 if self.gatherer is not None else 0.0,
            }
        )
        gatherer = self.gatherer
        async with anyio.create_task_group() as tasks:
            tasks.start_soon(self._watch, tasks.cancel_scope)
            if gatherer is None:
                tasks.start_soon(self._convert, tasks.cancel_scope)
            else:
                tasks.start_soon(self._send, tasks.cancel_scope)
                gatherer.join(self)
            try:
                await self._receive()
            finally:
                if gatherer is not None:
                    gatherer.leave(self)
                tasks.cancel_scope.cancel()

    async def _watch(self, scope: anyio.CancelScope) -> None:
        """Closes the session once nothing has come for the idle timeout (one
        timer for the session, not a cancel scope per message: the receiving
        loop runs a hundred times a second)."""
        timeout = self.limits.idle_timeout
        while (left := self.last_message + timeout - time.monotonic()) > 0:
            await anyio.sleep(left)
        await self.sock.refuse(f"closed after {timeout:g} s without a message", CLOSE_GOING_AWAY)
        scope.cancel()

    async def _receive(self) -> None:
        while True:
            message = await self.sock.ws.receive()
            self.last_message = time.monotonic()
            if message["type"] == "websocket.disconnect":
                return
            if message.get("bytes") is not None:
                try:
                    frame, nonfinite = parse_frame(message["bytes"], self.limits.max_frame_samples)
                except FrameError as e:
                    if not await self._bad(str(e)):
                        return
                    continue
                self.stats.nonfinite_samples += nonfinite
                self._enqueue(frame)
            elif message.get("text") is not None:
                try:
                    await self._control(_json(message["text"]))
                except RequestError as e:
                    if not await self._bad(str(e)):
                        return

    def _enqueue(self, frame: Frame) -> None:
        stats = self.stats
        stats.frames += 1
        seconds = len(frame.samples) / self.session.rate
        allowed = (time.monotonic() - self.t_start) * self.limits.max_speed + self.limits.burst_seconds
        if self.accepted_seconds + seconds > allowed:
            stats.dropped_ahead += 1
            return
        self.accepted_seconds += seconds
        self.backlog.append((frame, time.monotonic()))
        self.backlog_samples += len(frame.samples)
        while self.backlog_samples > self.max_backlog and len(self.backlog) > 1:
            old, _ = self.backlog.popleft()
            self.backlog_samples -= len(old.samples)
            stats.dropped_behind += 1
        if self.gatherer is not None:
            self.gatherer.wake()
        else:
            self.wake.set()

    async def _convert(self, scope: anyio.CancelScope) -> None:
        stats = self.stats
        last_stats = time.monotonic()
        try:
            while True:
                while not self.backlog:
                    await self.wake.wait()
                    self.wake = anyio.Event()
                frame, arrived = self.backlog.popleft()
                self.backlog_samples -= len(frame.samples)
                queued_ms = (time.monotonic() - arrived) * 1000.0
                async with self.settings:
                    out, hops, ms = await anyio.to_thread.run_sync(self.session.process, frame.samples)
                stats.hops += hops
                if hops:
                    stats.hop_ms.append(ms / hops)
                    if len(stats.hop_ms) > 2000:
                        del stats.hop_ms[:1000]
                await self.sock.send(pack_reply(frame.seq, hops, frame.client_time, ms, queued_ms, out))
                now = time.monotonic()
                if now - last_stats >= 1.0:
                    last_stats = now
                    await self.sock.send_json({"type": "stats", **stats.describe()})
        except (WebSocketDisconnect, OSError, RuntimeError):
            scope.cancel()  # the client is gone: stop receiving too

    # --- batched: the gatherer's member ------------------------------------------------

    def waiting_since(self) -> Optional[float]:
        # Not while replies are still going out: a client that does not read
        # them gets no more converted (its frames wait, then drop, as above).
        if not self.backlog or self.replies or self.sending or self.failed is not None:
            return None
        return self.backlog[0][1]

    def take(self, seconds: float) -> list[tuple[Frame, float]]:
        limit = seconds * self.session.rate
        taken: list[tuple[Frame, float]] = []
        samples = 0
        while self.backlog and (not taken or samples + len(self.backlog[0][0].samples) <= limit):
            frame, arrived = self.backlog.popleft()
            self.backlog_samples -= len(frame.samples)
            samples += len(frame.samples)
            taken.append((frame, arrived))
        return taken

    def deliver(self, frame: Frame, arrived: float, out: np.ndarray, hops: int, ms: float, queued_ms: float) -> None:
        stats = self.stats
        stats.hops += hops
        if hops:
            stats.hop_ms.append(ms / hops)
            if len(stats.hop_ms) > 2000:
                del stats.hop_ms[:1000]
        self.replies.append(pack_reply(frame.seq, hops, frame.client_time, ms, queued_ms, out))
        self.replied.set()

    def fail(self, text: str) -> None:
        self.failed = text
        self.replied.set()

    async def _send(self, scope: anyio.CancelScope) -> None:
        """Sends the replies the gatherer delivers, and the stats once a second."""
        assert self.gatherer is not None
        last_stats = time.monotonic()
        try:
            while True:
                while not self.replies and self.failed is None:
                    await self.replied.wait()
                    self.replied = anyio.Event()
                if not self.replies:
                    await self.sock.refuse(self.failed or "conversion failed", CLOSE_INTERNAL)
                    scope.cancel()
                    return
                self.sending = True
                try:
                    await self.sock.send(self.replies.popleft())
                    now = time.monotonic()
                    if now - last_stats >= 1.0:
                        last_stats = now
                        await self.sock.send_json({"type": "stats", **self.stats.describe()})
                finally:
                    self.sending = False
                if not self.replies:
                    self.gatherer.wake()  # ready for its next frames
        except (WebSocketDisconnect, OSError, RuntimeError):
            scope.cancel()  # the client is gone: stop receiving too

    async def _control(self, message: dict[str, Any]) -> None:
        if message.get("type") != "set":
            raise RequestError("unknown control message; send {\"type\": \"set\", \"speaker\": ..., \"pitch_shift\": ...}")
        reply: dict[str, Any] = {"type": "set"}
        try:
            async with self.settings:
                # Check both before changing either: a bad request changes nothing.
                shift = parse_pitch_shift(message["pitch_shift"]) if "pitch_shift" in message else None
                speaker = None
                if "speaker" in message:
                    speaker = parse_speaker_value(self.state.catalog.get(self.model_id), message["speaker"])
                if shift is not None:
                    self.session.set_pitch_shift(shift)
                if speaker is not None:
                    self.session.set_speaker(speaker)
                    reply["speaker"] = message["speaker"]
            reply["pitch_shift"] = self.session.pitch_shift
        except (RequestError, ValtreaError) as e:
            await self.sock.send_json({"type": "error", "error": str(e)})
            return
        await self.sock.send_json(reply)

    async def _bad(self, text: str) -> bool:
        """Count a malformed message; False when the session has been closed for too many."""
        stats = self.stats
        stats.bad_frames += 1
        if stats.bad_frames >= self.limits.max_bad_frames:
            await self.sock.refuse(f"too many malformed messages ({stats.bad_frames}); the last: {text}", CLOSE_UNSUPPORTED)
            return False
        # Answer the first few, then only now and then: a client sending
        # nothing but garbage must not make the server flood it back.
        if stats.bad_frames <= 5 or stats.bad_frames % 10 == 0:
            await self.sock.send_json({"type": "error", "error": text})
        return True
