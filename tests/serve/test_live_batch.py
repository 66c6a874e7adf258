"""Live sessions converted together, through the real server on loopback.

The server gathers the hops of its live sessions into batched calls; every
session must still get exactly what its own session with a stream of its
own gives for the frames it got answers to, whoever else shares its
batches: sessions of two models, different speakers, shifts, rates and frame
sizes, sessions that join and leave mid-way (one vanishing while its hops
are being converted, its slot then taken by a newcomer), and a session that
stalls. Bounded: a handful of sessions, a few seconds of audio each, paced
at real time.
"""

from __future__ import annotations

import asyncio
import json
import time
import urllib.request

import numpy as np
import pytest

pytestmark = pytest.mark.app

websockets = pytest.importorskip("websockets.asyncio.client", reason="the batching test needs websockets")

from valtrea.serve.protocol import IN_HEADER, OUT_HEADER  # noqa: E402
from valtrea.serve.session import LiveSession  # noqa: E402
from valtrea.speaker import parse_speaker  # noqa: E402


def _status(url: str) -> dict:
    with urllib.request.urlopen(url + "api/status", timeout=10) as r:
        return json.load(r)


def _speech(rate: int, seconds: float) -> np.ndarray:
    from valtrea.demo import demo_phrase

    return demo_phrase(seconds, rate).samples.astype(np.float32)


async def _client(ws_url: str, settings: dict, seconds: float, frame: "int | list[int]", delay: float = 0.0,
                  leave_after: "float | None" = None) -> dict:
    """One live session: waits `delay` s, streams `seconds` of speech at real time in frames of
    `frame` samples (a list: those sizes in turn), and returns what it sent and got back."""
    await asyncio.sleep(delay)
    rate = settings.get("rate", 16_000)
    x = _speech(rate, seconds)
    sizes = frame if isinstance(frame, list) else [frame]
    async with websockets.connect(ws_url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "start", "output_rate": 24_000, "rate": rate, **settings}))
        ready = json.loads(await ws.recv())
        assert ready["type"] == "ready" and ready["gather_ms"] == 10.0, ready
        sent: dict[int, np.ndarray] = {}
        replies: list[tuple[int, int, np.ndarray]] = []

        async def receive() -> None:
            async for message in ws:
                if isinstance(message, bytes):
                    seq, hops, _, _, _ = OUT_HEADER.unpack_from(message)
                    replies.append((seq, hops, np.frombuffer(message, "<f4", offset=OUT_HEADER.size)))

        receiver = asyncio.create_task(receive())
        t0 = time.perf_counter()
        at, seq = 0, 0
        while at < len(x) and (leave_after is None or time.perf_counter() - t0 < leave_after):
            n = sizes[seq % len(sizes)]
            await asyncio.sleep(max(0.0, t0 + at / rate - time.perf_counter()))
            sent[seq] = x[at : at + n]
            await ws.send(IN_HEADER.pack(seq, 0, 0.0) + sent[seq].astype("<f4").tobytes())
            at += n
            seq += 1
        await asyncio.sleep(0.5)  # the last replies
        receiver.cancel()
    return {"settings": settings, "ready": ready, "sent": sent, "replies": replies}


def _check(model_of, r: dict) -> int:
    """r's replies are what its own unbatched session gives for the frames answered; returns how many."""
    seqs = [seq for seq, _, _ in r["replies"]]
    assert seqs == sorted(set(seqs)), "replies out of order or repeated"
    settings = dict(r["settings"])
    model = model_of(settings.pop("model", None))
    rate = settings.pop("rate", 16_000)
    settings = {k: parse_speaker(v) if isinstance(v, str) else v for k, v in settings.items()}
    alone = LiveSession(model, rate, output_rate=24_000, **settings)
    for seq, hops, y in r["replies"]:
        want, want_hops, _ = alone.process(r["sent"][seq])
        assert hops == want_hops, f"frame {seq}"
        np.testing.assert_array_equal(y, want, err_msg=f"session {r['ready']['session']}, frame {seq}")
    return len(seqs)


@pytest.fixture
def model_of(catalog):
    return lambda model_id: catalog.entries[model_id or catalog.default].model


def test_sessions_converted_together_each_get_their_own_streams_output(own_server, model_of):
    server = own_server(max_live_sessions=8)
    ws_url = server.url.replace("http://", "ws://") + "api/live"
    irregular = [160, 37, 1000, 1, 322, 480]

    async def run() -> list:
        return await asyncio.gather(
            _client(ws_url, {"speaker": 0}, 3.0, 160),
            _client(ws_url, {"speaker": 3, "pitch_shift": 4}, 3.0, 160),
            _client(ws_url, {"speaker": "0:0.3,2:0.7", "pitch_shift": -5, "rate": 48_000}, 3.0, 480),
            # Another model: its own batches, one session wide.
            _client(ws_url, {"model": "demo-keltor", "speaker": 2, "pitch_shift": 1.5}, 3.0, 160),
            # Joins late with frames of any size, and leaves early.
            _client(ws_url, {"speaker": 1, "pitch_shift": 7}, 3.0, irregular, delay=0.7, leave_after=1.2),
            # Joins once the one before has left, in the slot it freed.
            _client(ws_url, {"speaker": 2, "pitch_shift": -12}, 1.0, 160, delay=2.8),
        )

    results = asyncio.run(run())
    answered = [_check(model_of, r) for r in results]
    # Few frames may drop on a busy machine, not most.
    for r, n in zip(results, answered):
        assert n >= 0.5 * len(r["sent"]), (n, len(r["sent"]))
    batching = _status(server.url)["batching"]
    assert batching["widest"] >= 3 and batching["hops"] >= sum(answered), batching
    log = server.stop()
    assert "Traceback" not in log, log[-3000:]


async def _vanish_mid_batch(ws_url: str) -> None:
    """Starts, sends half a second of audio in one frame (a long tick of
    its own) and drops the connection at once, without a closing handshake."""
    ws = await websockets.connect(ws_url, max_size=None)
    await ws.send(json.dumps({"type": "start", "rate": 16_000, "speaker": 1}))
    await ws.recv()
    await ws.send(IN_HEADER.pack(0, 0, 0.0) + _speech(16_000, 0.5).astype("<f4").tobytes())
    await asyncio.sleep(0.002)
    ws.transport.abort()


async def _stall(ws_url: str, seconds: float) -> dict:
    """Starts, sends a few frames and then nothing, without leaving, for `seconds`."""
    async with websockets.connect(ws_url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "start", "rate": 16_000, "output_rate": 24_000}))
        ready = json.loads(await ws.recv())
        x = _speech(16_000, 0.05)
        for seq in range(3):
            await ws.send(IN_HEADER.pack(seq, 0, 0.0) + x[seq * 160 : (seq + 1) * 160].astype("<f4").tobytes())
        await asyncio.sleep(seconds)
    return ready


def test_a_stalled_or_vanished_session_holds_up_no_other(own_server, model_of):
    server = own_server(max_live_sessions=8)
    ws_url = server.url.replace("http://", "ws://") + "api/live"

    async def run() -> list:
        return await asyncio.gather(
            _stall(ws_url, 3.0),
            _client(ws_url, {"speaker": 0}, 2.0, 160, delay=0.2),
            _client(ws_url, {"speaker": 2, "pitch_shift": 3}, 2.0, 160, delay=0.2),
            _vanish_mid_batch(ws_url),
            _client(ws_url, {"speaker": 3}, 1.0, 160, delay=1.0),
        )

    stalled, *results = asyncio.run(run())
    results = [r for r in results if r is not None]
    for r in results:
        n = _check(model_of, r)
        # The stalled session never becomes ready; the others go on at real time.
        assert n >= 0.9 * len(r["sent"]), (n, len(r["sent"]))
    deadline = time.monotonic() + 10
    while (status := _status(server.url))["live_sessions"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert status["live_sessions"] == 0
    mine = {s["session"]: s for s in status["live"]}[stalled["session"]]
    assert mine["hops"] == 3 and mine["dropped_frames"] == 0
    log = server.stop()
    assert "Traceback" not in log, log[-3000:]
