"""Load on loopback: several live sessions at once, next to a client that misbehaves.

Four well-behaved clients stream the built-in phrase in 10 ms frames (one
hop each) at real-time pace for a bounded time, each with its own voice
settings, while
a fifth sends garbage, wrong sizes, NaN, bad settings, a flood of audio far
faster than real time and a message beyond the size limit, and then drops
its connection without a closing handshake. Every well-behaved session must
get back exactly what the host's own stream gives for the frames it got
answers to (nothing reordered, mixed up or half-converted), the flooder must
get no more than its real-time allowance, and the server must end with no
session left open. A server that falls behind drops frames rather than
building up delay, so on a machine busy with other work the figures show
drops; on an idle two-core machine there are none. The figures (processing
time per hop, round trips, dropped frames) are printed.
"""

from __future__ import annotations

import asyncio
import io
import json
import time
import urllib.request

import numpy as np
import pytest

pytestmark = pytest.mark.app

websockets = pytest.importorskip("websockets.asyncio.client", reason="the load test needs websockets")

from websockets.exceptions import ConnectionClosed  # noqa: E402

from valtrea.serve.protocol import IN_HEADER, OUT_HEADER  # noqa: E402
from valtrea.speaker import parse_speaker  # noqa: E402

SECONDS = 6.0
CLIENTS = ({"speaker": 0}, {"speaker": 3, "pitch_shift": 4}, {"speaker": "0:0.3,2:0.7"}, {"pitch_shift": -5})
HOP_IN = 160


def _status(url: str) -> dict:
    with urllib.request.urlopen(url + "api/status", timeout=10) as r:
        return json.load(r)


async def _good_client(ws_url: str, x: np.ndarray, settings: dict) -> dict:
    async with websockets.connect(ws_url, max_size=None) as ws:
        await ws.send(json.dumps({"type": "start", "rate": 16_000, "output_rate": 24_000, **settings}))
        ready = json.loads(await ws.recv())
        assert ready["type"] == "ready", ready
        frames = int(SECONDS * 100)
        sent_at: dict[int, float] = {}
        out: list[np.ndarray] = []
        rtt, proc, answered = [], [], []

        async def receive() -> None:
            while True:
                message = await ws.recv()
                if isinstance(message, str):
                    continue
                seq, hops, _, ms, _ = OUT_HEADER.unpack_from(message)
                answered.append(seq)
                rtt.append((time.perf_counter() - sent_at[seq]) * 1000.0)
                if hops:
                    proc.append(ms / hops)
                out.append(np.frombuffer(message, "<f4", offset=OUT_HEADER.size))

        receiver = asyncio.create_task(receive())
        t0 = time.perf_counter()
        for seq in range(frames):
            await asyncio.sleep(max(0.0, t0 + seq * 0.01 - time.perf_counter()))
            sent_at[seq] = time.perf_counter()
            await ws.send(IN_HEADER.pack(seq, 0, 0.0) + _hop(x, seq).astype("<f4").tobytes())
        # Replies to the last frames, if any still come.
        await asyncio.sleep(1.0)
        receiver.cancel()
        return {
            "session": ready["session"],
            "out": np.concatenate(out) if out else np.zeros(0, np.float32),
            "answered": answered,
            "rtt": rtt,
            "proc": proc,
            "frames": frames,
        }


def _hop(x: np.ndarray, seq: int) -> np.ndarray:
    return np.resize(x, (seq + 1) * HOP_IN)[seq * HOP_IN :]


async def _bad_client(ws_url: str, x: np.ndarray) -> dict:
    rng = np.random.default_rng(7)
    ws = await websockets.connect(ws_url, max_size=None)
    await ws.send(json.dumps({"type": "start", "rate": 48_000}))
    ready = json.loads(await ws.recv())
    junk = [
        rng.bytes(7),
        rng.bytes(1001),
        IN_HEADER.pack(1, 0, 0.0) + np.full(480, np.nan, "<f4").tobytes(),
        IN_HEADER.pack(2, 0, 0.0) + np.full(480, np.inf, "<f4").tobytes(),
        "{not json",
        "[" * 16_000 + "]" * 16_000,  # nested beyond the JSON parser's recursion limit
        json.dumps({"type": "set", "speaker": 99}),
        json.dumps({"type": "set", "pitch_shift": "NaN"}),
    ]
    for message in junk * 3:
        await ws.send(message)
        await asyncio.sleep(0.02)
    # A flood: 20 s of audio at once, in 100 ms frames.
    loud = np.resize(x, 4800).astype("<f4").tobytes()
    for seq in range(200):
        await ws.send(IN_HEADER.pack(seq, 0, 0.0) + loud)
    await asyncio.sleep(1.0)
    # A message beyond the server's size limit ends the connection (1009);
    # then the client vanishes without a closing handshake.
    try:
        await ws.send(IN_HEADER.pack(3, 0, 0.0) + bytes(4 * 100_000))
        await asyncio.sleep(0.2)
    except ConnectionClosed:
        pass
    ws.transport.abort()
    return ready


def test_concurrent_sessions_are_undisturbed_by_a_misbehaving_client(server, builtin, capsys):
    from valtrea.demo import demo_phrase

    ws_url = server.replace("http://", "ws://") + "api/live"
    x = demo_phrase(3.0, 16_000).samples.astype(np.float32)

    async def run() -> list:
        bad = asyncio.create_task(_bad_client(ws_url, x))
        good = [_good_client(ws_url, x, c) for c in CLIENTS]
        return await asyncio.gather(bad, *good)

    bad_ready, *results = asyncio.run(run())
    deadline = time.monotonic() + 10
    while (status := _status(server))["live_sessions"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert status["live_sessions"] == 0
    stats = {s["session"]: s for s in status["live"]}
    bad = stats[bad_ready["session"]]
    assert bad["bad_frames"] == 12 and bad["nonfinite_samples"] == 2880 and bad["dropped_ahead"] > 100
    # The flooder sent 20 s of audio within about 2 s; it got at most its
    # allowance (1.25 times real time plus half a second) converted.
    assert bad["hops"] <= (1.25 * 2.5 + 0.5) * 100

    dropped = 0
    for settings, r in zip(CLIENTS, results):
        assert r["answered"] == sorted(set(r["answered"]))  # in order, each once
        received = np.concatenate([_hop(x, seq) for seq in r["answered"]])
        host = {k: parse_speaker(v) if isinstance(v, str) else v for k, v in settings.items()}
        want = builtin.stream(**host).process(received)
        np.testing.assert_array_equal(r["out"], want)
        # Unanswered frames were dropped, or still waiting when the client left.
        lost = stats[r["session"]]["dropped_frames"]
        assert lost <= r["frames"] - len(r["answered"])
        dropped += r["frames"] - len(r["answered"])

    proc = np.concatenate([r["proc"] for r in results])
    rtt = np.concatenate([r["rtt"] for r in results])
    with capsys.disabled():
        print(
            f"\nlive load: {len(CLIENTS)} sessions x {SECONDS:g} s at real time beside a misbehaving client; "
            f"server time per hop median {np.median(proc):.2f} ms, p99 {np.percentile(proc, 99):.2f} ms; "
            f"round trip median {np.median(rtt):.1f} ms, p99 {np.percentile(rtt, 99):.1f} ms; "
            f"frames unanswered (dropped or late) {dropped} of {sum(r['frames'] for r in results)}; "
            f"the flooder's {bad['frames']} frames: {bad['dropped_ahead']} dropped, {bad['bad_frames']} malformed"
        )


# --- uploads that decode to far more audio than they hold ---------------------------------


def test_uploads_that_decode_to_hours_of_samples_convert_in_bounded_memory(own_server, tmp_path):
    # Silence compresses to almost nothing: 20 s at 192 kHz is 15 kB of FLAC
    # in two channels and 31 kB in eight, 61 MB and 246 MB as float32. The
    # server reads them block by block, so its memory grows by about the
    # same few MB whatever the rate, channels and length (by hand: the ten
    # minutes of the 447 kB stereo file and of an eight-channel one raised
    # its peak by 28 and 32 MB, where reading them whole took 4.3 GB and
    # would take some 16 GB), and a job keeps only a mono copy of its input
    # at up to 24 kHz and its output.
    import httpx
    import soundfile as sf

    seconds, rate = 20, 192_000
    files = {}
    for channels in (2, 8):
        path = tmp_path / f"silence-{channels}ch.flac"
        with sf.SoundFile(path, "w", samplerate=rate, channels=channels, format="FLAC", subtype="PCM_16") as f:
            block = np.zeros((rate, channels), np.int16)
            for _ in range(seconds):
                f.write(block)
        files[channels] = path
    server = own_server()
    with httpx.Client(base_url=server.url, timeout=120) as client:
        client.get("api/models").raise_for_status()
        base = server.rss_peak_mb()
        for channels, path in files.items():
            with open(path, "rb") as f:
                r = client.post("api/convert", files={"file": (path.name, f, "audio/flac")})
            assert r.status_code == 202, r.text
            job = r.json()
            deadline = time.monotonic() + 120
            while job["state"] not in ("done", "failed") and time.monotonic() < deadline:
                time.sleep(0.2)
                job = client.get(f"api/jobs/{job['id']}").json()
            assert job["state"] == "done", job
            grown = server.rss_peak_mb() - base
            assert grown < 60, f"{channels} channels at {rate} Hz: the server's peak memory grew by {grown:.0f} MB"
            kept = sorted(p.name for p in next(server.work.glob("*/" + job["id"])).iterdir())
            assert kept == ["input.wav", "output.wav"], kept
            info = sf.info(io.BytesIO(client.get(job["urls"]["input"]).content))
            assert (info.channels, info.samplerate, info.frames) == (1, 24_000, seconds * 24_000)


# --- clients that hold connections: slow headers, slow or abandoned uploads -------------------

_HEAD = b"GET /api/models HTTP/1.1\r\nHost: 127.0.0.1\r\n"


async def _trickle(port: int, first: bytes, then: bytes, every: float, until: float) -> tuple[float, bytes]:
    """Opens a connection, sends first, then one byte of then every `every` seconds until the server
    closes it or `until` seconds pass; returns when it ended (seconds from the start) and what came back."""
    t0 = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    answer = b""
    try:
        writer.write(first)
        for i in range(int(until / every)):
            try:
                answer += await asyncio.wait_for(reader.read(65536), every)
                if reader.at_eof():
                    break
            except asyncio.TimeoutError:
                pass
            if i < len(then):
                writer.write(then[i : i + 1])
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()
    return time.monotonic() - t0, answer


def _upload_head(length: int) -> bytes:
    return (
        "POST /api/convert HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=b0undary\r\n"
        f"Content-Length: {length}\r\n\r\n"
        '--b0undary\r\nContent-Disposition: form-data; name="file"; filename="x.wav"\r\n\r\n'
    ).encode()


def test_slow_and_silent_clients_are_cut_off_and_connections_are_capped(own_server):
    # Bounded: 30 connections at most, every one over within 5 s. A second
    # each for headers and the upload's grace stand for the server's 10 and
    # 30 s, and a small connection cap for its 64.
    server = own_server(header_timeout=1.0, max_connections=12, upload_grace=1.0, min_upload_rate=2_000.0)

    async def later(coroutine):
        await asyncio.sleep(0.2)  # the uploads hold their connections first
        return await coroutine

    async def attack():
        trickled_uploads = [_trickle(server.port, _upload_head(100_000), b"x" * 100, 0.1, 5.0) for _ in range(4)]
        silent = [later(_trickle(server.port, b"", b"", 0.1, 5.0)) for _ in range(2)]
        slow_headers = [later(_trickle(server.port, _HEAD[:20], _HEAD[20:] * 4, 0.1, 5.0)) for _ in range(24)]
        return await asyncio.gather(*trickled_uploads, *silent, *slow_headers)

    ended = asyncio.run(attack())
    shown = [(round(t, 2), answer[:12]) for t, answer in ended]
    # An upload that trickles is answered 408 after its grace.
    for t, answer in ended[:4]:
        assert answer.startswith(b"HTTP/1.1 408") and b"the upload came too slowly" in answer, shown
        assert 0.9 < t < 2.0, shown
    # Beyond the cap, refused at once.
    busy = [t for t, answer in ended if answer.startswith(b"HTTP/1.1 503")]
    assert len(busy) == 30 - 12 and max(busy) < 0.5, shown
    # Headers that do not come in time: closed without a word once overdue.
    cut = [t for t, answer in ended[4:] if answer == b""]
    assert len(cut) == 26 - len(busy) and all(0.9 < t < 2.0 for t in cut), shown

    # The server goes on serving; an upload the client abandons is one line.
    with urllib.request.urlopen(server.url + "api/models", timeout=10) as r:
        assert r.status == 200

    async def abandon():
        reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
        writer.write(_upload_head(100_000) + b"\x00" * 1000)
        await writer.drain()
        await asyncio.sleep(0.2)
        writer.transport.abort()

    asyncio.run(abandon())
    time.sleep(0.5)
    log = server.stop()
    assert "Traceback" not in log, log[-3000:]
    abandoned = [line for line in log.splitlines() if "abandoned by its client" in line]
    assert len(abandoned) == 1, log[-3000:]
