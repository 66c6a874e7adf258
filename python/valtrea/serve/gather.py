"""Live sessions' hops gathered into batched calls.

One ``Gatherer`` per server takes the hops of its live sessions and
advances, in one call, one hop of every session of a model (a
``StreamBatch`` slot each), so that the model's weights are read once per
hop for all of them instead of once per session: a server with many live
users pays the batched cost per stream. Sessions of different models cannot
share a batch; each model has its own batches (of as many slots as the
engine's widest batch, ``valtrea.limits.batch_max``) and the groups run one
after the other in the same tick. A session's output is its own
``Stream``'s, bit for bit: its slot has its own model state, and its
settings and speaker glide are applied hop by hop as its stream would apply
them.

Ticks. A tick takes, from every session that is ready (frames waiting and
its earlier replies sent), up to ``TICK_SECONDS`` of audio (at least one
frame), converts their hops in rounds (round r advances every session that
has an r-th hop) on a worker thread and hands each frame's converted
samples back. A tick starts as soon as every session is ready, or when the
oldest waiting frame has waited one hop (10 ms): so a frame waits at most
one hop longer than it would with a stream of its own, and a session that
stalls (sends nothing, or does not read its replies) holds the others up by
no more than that, tick after tick, and is taken again as soon as it is
ready. Everything but the engine's calls runs on the event loop, between
ticks: sessions join, leave and change their settings there, and their
slots are reset there, so the worker never shares a batch with anything.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Optional, Protocol

import anyio
import numpy as np

from ..constants import OUT_HOP
from ..limits import batch_max

if TYPE_CHECKING:
    from ..stream_batch import StreamBatch
    from .protocol import Frame
    from .session import LiveSession

__all__ = ["Gatherer", "Member", "HOP_SECONDS"]

HOP_SECONDS = 0.01
# Audio taken from one session in one tick: enough to catch up after a
# burst, little enough that one session's backlog cannot make a tick long.
TICK_SECONDS = 0.04
_EMPTY = np.zeros(0, np.float32)


class Member(Protocol):
    """What the gatherer needs of a live session (the WebSocket side implements it)."""

    session: "LiveSession"

    def waiting_since(self) -> Optional[float]:
        """When its oldest waiting frame arrived (``time.monotonic``), if it is ready to be taken; else None."""

    def take(self, seconds: float) -> list[tuple["Frame", float]]:
        """Its oldest waiting frames, with their arrival times: up to ``seconds`` of audio, at least one."""

    def deliver(self, frame: "Frame", arrived: float, out: np.ndarray, hops: int, ms: float, queued_ms: float) -> None:
        """One frame converted: ``out`` at the playback rate, its ``hops``, its share ``ms`` of the
        batched calls' time, and the milliseconds it waited for its tick."""

    def fail(self, text: str) -> None:
        """Its conversion failed; the session is to end with that one line."""


@dataclass
class _Slot:
    """A member's place in a batch of its model: its stream's state, and the settings applied to it."""

    page: int
    index: int
    shift: float = 0.0


@dataclass
class _Group:
    """The batches of one model and which of their slots are free."""

    model: Any
    pages: list["StreamBatch"] = field(default_factory=list)
    free: list[tuple[int, int]] = field(default_factory=list)

    def claim(self) -> tuple[int, int]:
        if not self.free:
            # As many slots as the engine advances in one batched call: a wider
            # batch would be cut there anyway, and a page of that many keeps
            # the per-call bookkeeping of idle slots small.
            size = batch_max()
            self.pages.append(self.model.stream_batch(size))
            page = len(self.pages) - 1
            self.free = [(page, i) for i in range(size - 1, -1, -1)]
        return self.free.pop()


@dataclass
class _Work:
    """One member's share of a tick: its frames and, per frame, its hops and their settings."""

    member: Member
    slot: _Slot
    frames: list[tuple["Frame", float]]
    counts: list[int]  # hops each frame completes
    hops: list[tuple[np.ndarray, Optional[np.ndarray], Optional[float]]]  # samples, speaker, shift (None: as before)
    outputs: list[np.ndarray] = field(default_factory=list)


class Gatherer:
    """Converts the hops of every member in batched calls, tick by tick (see the module's text)."""

    def __init__(self) -> None:
        self._members: dict[Member, Optional[_Slot]] = {}
        self._groups: dict[int, _Group] = {}
        self._leaving: list[tuple[int, _Slot]] = []
        self._wake = anyio.Event()
        self._running = False
        # What batching did so far: ticks, hops converted, batched calls
        # (one per round and page) and the most streams one round advanced.
        self.ticks = 0
        self.hops = 0
        self.calls = 0
        self.widest = 0

    def join(self, member: Member) -> None:
        """Take member's frames from now on (its slot is set up at its first tick)."""
        self._members[member] = None
        if not self._running:
            import asyncio

            self._running = True
            asyncio.get_running_loop().create_task(self._run())
        self.wake()

    def leave(self, member: Member) -> None:
        """Take no more of member's frames; a tick under way still delivers to it (it may ignore that)."""
        slot = self._members.pop(member, None)
        if slot is not None:
            self._leaving.append((id(member.session.model), slot))
        self.wake()

    def describe(self) -> dict[str, Any]:
        return {"ticks": self.ticks, "hops": self.hops, "calls": self.calls, "widest": self.widest,
                "hops_per_call": round(self.hops / self.calls, 2) if self.calls else None}

    def wake(self) -> None:
        """Something changed: a frame arrived, replies went out, a member came or went."""
        self._wake.set()

    async def _wait(self, timeout: Optional[float]) -> None:
        if timeout is None:
            await self._wake.wait()
        else:
            with anyio.move_on_after(timeout):
                await self._wake.wait()
        self._wake = anyio.Event()

    async def _run(self) -> None:
        try:
            while self._members:
                since = [t for t in (m.waiting_since() for m in self._members) if t is not None]
                if not since:
                    await self._wait(None)
                    continue
                deadline = min(since) + HOP_SECONDS
                now = time.monotonic()
                if len(since) < len(self._members) and now < deadline:
                    await self._wait(deadline - now)
                    if time.monotonic() < deadline:
                        continue  # look again: more may be ready, or all
                await self._tick()
        finally:
            self._running = False
            self._free_leavers()

    def _free_leavers(self) -> None:
        for model_id, slot in self._leaving:
            group = self._groups.get(model_id)
            if group is not None:
                group.free.append((slot.page, slot.index))
        self._leaving.clear()
        # A model without members gives its batches back.
        used = {id(m.session.model) for m in self._members}
        for model_id in [k for k in self._groups if k not in used]:
            del self._groups[model_id]

    def _slot(self, member: Member) -> _Slot:
        """The member's slot, claimed and set up at its first tick."""
        slot = self._members[member]
        if slot is None:
            session = member.session
            key = id(session.model)
            group = self._groups.get(key)
            if group is None:
                group = self._groups[key] = _Group(session.model)
            page, index = group.claim()
            batch = group.pages[page]
            batch.reset(index)
            batch.set_speaker(index, session.embedding)
            batch.set_pitch_shift(index, session.pitch_shift)
            slot = self._members[member] = _Slot(page, index, session.pitch_shift)
        return slot

    async def _tick(self) -> None:
        self._free_leavers()
        work: dict[int, list[_Work]] = {}
        started = time.monotonic()
        for member in [m for m in self._members if m.waiting_since() is not None]:
            try:
                w = self._prepare(member)
            except Exception as e:  # this session's input or settings: it alone ends
                member.fail(f"conversion failed: {type(e).__name__}: {e}")
                continue
            work.setdefault(id(member.session.model), []).append(w)
        if not work:
            await self._wait(HOP_SECONDS)  # nothing taken after all: do not spin
            return
        try:
            times = await anyio.to_thread.run_sync(self._convert, work)
        except Exception as e:  # the engine refused: end these sessions, keep the others
            for group in work.values():
                for w in group:
                    w.member.fail(f"conversion failed: {type(e).__name__}: {e}")
            return
        self.ticks += 1
        for key, group in work.items():
            total = sum(len(w.hops) for w in group)
            per_hop = times[key] * 1000.0 / total if total else 0.0
            self.hops += total
            for w in group:
                queued = [(started - arrived) * 1000.0 for _, arrived in w.frames]
                try:
                    self._hand_back(w, per_hop, queued)
                except Exception as e:  # its output side: it alone ends
                    w.member.fail(f"conversion failed: {type(e).__name__}: {e}")

    def _prepare(self, member: Member) -> _Work:
        """Takes member's frames and lays out their hops with the settings each takes."""
        session = member.session
        slot = self._slot(member)
        frames = member.take(TICK_SECONDS)
        counts, hops = [], []
        shift = slot.shift
        for frame, _ in frames:
            counts.append(session.take(frame.samples))
            for _ in range(counts[-1]):
                samples, speaker = session.next_hop()
                changed = session.pitch_shift if session.pitch_shift != shift else None
                shift = session.pitch_shift
                hops.append((samples, speaker, changed))
        slot.shift = shift
        return _Work(member, slot, frames, counts, hops)

    def _hand_back(self, w: _Work, per_hop_ms: float, queued_ms: list[float]) -> None:
        at = 0
        for (frame, arrived), count, queued in zip(w.frames, w.counts, queued_ms):
            out = np.concatenate(w.outputs[at : at + count]) if count else _EMPTY
            at += count
            w.member.deliver(frame, arrived, w.member.session.give(out), count, per_hop_ms * count, max(0.0, queued))

    def _convert(self, work: dict[int, list[_Work]]) -> dict[int, float]:
        """On the worker thread: every group's hops, round by round; the seconds each group took."""
        times = {}
        for key, group in work.items():
            t0 = time.perf_counter()
            pages = self._groups[key].pages
            for r in range(max(len(w.hops) for w in group)):
                chunks: dict[int, list[np.ndarray]] = {}
                due: list[_Work] = []
                for w in group:
                    if r >= len(w.hops):
                        continue
                    samples, speaker, shift = w.hops[r]
                    batch = pages[w.slot.page]
                    if speaker is not None:
                        batch.set_speaker(w.slot.index, speaker)
                    if shift is not None:
                        batch.set_pitch_shift(w.slot.index, shift)
                    chunks.setdefault(w.slot.page, [_EMPTY] * len(batch))[w.slot.index] = samples
                    due.append(w)
                outs = {page: pages[page].process(c) for page, c in chunks.items()}
                self.calls += len(chunks)
                self.widest = max(self.widest, len(due))
                for w in due:
                    out = outs[w.slot.page][w.slot.index]
                    assert len(out) == OUT_HOP
                    w.outputs.append(out)
            times[key] = time.perf_counter() - t0
        return times
