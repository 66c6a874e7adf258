"""The live WebSocket through the framework's test client: protocol, settings, refusals and isolation."""

from __future__ import annotations

import json
import time

import numpy as np
import pytest
from starlette.websockets import WebSocketDisconnect

from valtrea.serve.protocol import IN_HEADER, OUT_HEADER

pytestmark = pytest.mark.app

HOP_IN, HOP_OUT = 160, 240
LIVE = "ws://127.0.0.1:8710/api/live"


def frame(seq: int, samples, t: float = 1.5, reserved: int = 0) -> bytes:
    return IN_HEADER.pack(seq, reserved, t) + np.asarray(samples, dtype="<f4").tobytes()


def start(ws, **fields) -> dict:
    ws.send_text(json.dumps({"type": "start", "rate": 16_000, "output_rate": 24_000, **fields}))
    return ws.receive_json()


def reply(ws) -> tuple[tuple, np.ndarray]:
    """The next binary reply (text messages such as stats are skipped)."""
    while True:
        message = ws.receive()
        if message.get("bytes") is not None:
            data = message["bytes"]
            return OUT_HEADER.unpack_from(data), np.frombuffer(data, "<f4", offset=OUT_HEADER.size)
        assert json.loads(message["text"])["type"] in ("stats", "set")


def send_hops(ws, x: np.ndarray, hops: range) -> list[np.ndarray]:
    """Send x's hops one frame each; the converted samples of each."""
    out = []
    for h in hops:
        ws.send_bytes(frame(h, x[h * HOP_IN : (h + 1) * HOP_IN]))
        out.append(reply(ws)[1])
    return out


def next_json(ws) -> dict:
    while True:
        message = ws.receive()
        if message.get("text") is not None:
            body = json.loads(message["text"])
            if body["type"] != "stats":
                return body


def test_frames_come_back_converted_exactly_as_the_host_streams_them(client, keltor, phrase):
    x = phrase.samples.astype(np.float32)
    sizes = [160, 1, 159, 480, 37, 1000, 3]  # any frame size; hops come out whole
    with client.websocket_connect(LIVE) as ws:
        ready = start(ws, model="demo-keltor", speaker=2, pitch_shift=1.5)
        assert ready == {"type": "ready", "rate": 16_000, "output_rate": 24_000, "model": "demo-keltor",
                         "session": ready["session"], "gather_ms": 10.0}
        out, i, seq = [], 0, 0
        while i < len(x):
            n = sizes[seq % len(sizes)]
            ws.send_bytes(frame(seq, x[i : i + n], t=100.0 + seq))
            (rseq, hops, t, ms, queued), y = reply(ws)
            assert (rseq, t) == (seq, 100.0 + seq) and len(y) == hops * HOP_OUT and ms >= 0 and queued >= 0
            out.append(y)
            i += n
            seq += 1
    want = keltor.stream(speaker=2, pitch_shift=1.5).process(x)
    np.testing.assert_array_equal(np.concatenate(out), want)


def test_settings_change_mid_stream_and_bad_ones_change_nothing(client, builtin, phrase):
    x = phrase.samples[: 70 * HOP_IN].astype(np.float32)
    with client.websocket_connect(LIVE) as ws:
        start(ws)
        y = send_hops(ws, x, range(10))
        for bad, words in (
            ({"type": "set", "pitch_shift": 30}, "between -24 and 24"),
            ({"type": "set", "speaker": 7, "pitch_shift": 3}, "speaker index 7 is out of range"),
            ({"type": "set", "speaker": {"0": -1}}, "weight"),
            ({"type": "jump"}, "unknown control message"),
        ):
            ws.send_text(json.dumps(bad))
            answer = next_json(ws)
            assert answer["type"] == "error" and words in answer["error"]
        y += send_hops(ws, x, range(10, 20))
        ws.send_text(json.dumps({"type": "set", "pitch_shift": -12}))
        assert next_json(ws) == {"type": "set", "pitch_shift": -12.0}
        y += send_hops(ws, x, range(20, 70))
        ws.send_text(json.dumps({"type": "set", "speaker": "0:0.5,3:0.5"}))
        assert next_json(ws) == {"type": "set", "speaker": "0:0.5,3:0.5", "pitch_shift": -12.0}
    # The refused settings changed nothing, the accepted one applies from the next hop.
    stream = builtin.stream()
    want = [stream.process(x[: 20 * HOP_IN])]
    stream.pitch_shift = -12
    want.append(stream.process(x[20 * HOP_IN :]))
    np.testing.assert_array_equal(np.concatenate(y), np.concatenate(want))


@pytest.mark.parametrize(
    "data, words",
    [
        (b"", "16-byte header"),
        (b"\x00" * 10, "16-byte header"),
        (IN_HEADER.pack(0, 0, 0.0) + b"\x00\x00\x80", "whole float32"),
        (IN_HEADER.pack(0, 0, 0.0) + bytes(4 * 8193), "at most 8192 samples"),
        (IN_HEADER.pack(0, 7, 0.0) + bytes(4 * 160), "reserved"),
        ("{not json", "control messages must be JSON objects"),
        # Nested far beyond the parser's recursion limit, yet within the frame limit.
        ("[" * 16_000 + "]" * 16_000, "control messages must be JSON objects"),
        ('{"type": "set", "x": ' + "{\"a\": " * 16_000 + "1" + "}" * 16_001, "control messages must be JSON objects"),
    ],
    ids=["empty", "short", "odd size", "too long", "reserved", "not json", "nested arrays", "nested objects"],
)
def test_malformed_frames_are_answered_and_the_stream_goes_on(client, builtin, phrase, data, words):
    x = phrase.samples[: 20 * HOP_IN].astype(np.float32)
    with client.websocket_connect(LIVE) as ws:
        start(ws)
        out = send_hops(ws, x, range(7))
        if isinstance(data, str):
            ws.send_text(data)
        else:
            ws.send_bytes(data)
        answer = next_json(ws)
        assert answer["type"] == "error" and words in answer["error"]
        out += send_hops(ws, x, range(7, 20))
    np.testing.assert_array_equal(np.concatenate(out), builtin.stream().process(x))


def test_bad_samples_are_replaced_not_allowed_to_poison_the_stream(client, builtin, phrase):
    x = phrase.samples[: 30 * HOP_IN].astype(np.float32).copy()
    sent = x.copy()
    sent[1000:1010] = np.nan
    sent[2000] = np.inf
    sent[3000] = -np.inf
    sent[3500:3502] = [1e20, -3.4e38]
    with client.websocket_connect(LIVE) as ws:
        start(ws)
        out = send_hops(ws, sent, range(30))
    clean = x.copy()
    clean[1000:1010] = 0.0
    clean[2000] = clean[3000] = 0.0
    clean[3500:3502] = [65536.0, -65536.0]
    np.testing.assert_array_equal(np.concatenate(out), builtin.stream().process(clean))
    status = client.get("/api/status").json()["live"][-1]
    assert status["nonfinite_samples"] == 14 and status["bad_frames"] == 0


@pytest.mark.parametrize(
    "message, words",
    [
        (b"\x00" * 32, "send the start message first"),
        ("not json", "JSON"),
        ('["start"]', "JSON objects"),
        ('{"type": "start"}', "capture rate as a whole number"),
        ('{"type": "start", "rate": 44100.5}', "whole number"),
        ('{"type": "start", "rate": 1000}', "between 8000 and 192000"),
        ('{"type": "start", "rate": 16000, "output_rate": 1e9}', "playback rate must be between"),
        ('{"type": "start", "rate": 16000, "model": "nope"}', "no model 'nope'"),
        ('{"type": "start", "rate": 16000, "speaker": "bass"}', "no speaker named 'bass'"),
        ('{"type": "start", "rate": 16000, "pitch_shift": "high"}', "pitch shift"),
        ("[" * 16_000 + "]" * 16_000, "JSON objects"),
    ],
    ids=["binary", "not json", "list", "no rate", "fraction", "low rate", "high output", "model", "speaker", "pitch",
         "nested"],
)
def test_bad_start_messages_are_refused_in_one_line(client, message, words):
    with client.websocket_connect(LIVE) as ws:
        if isinstance(message, bytes):
            ws.send_bytes(message)
        else:
            ws.send_text(message)
        answer = ws.receive_json()
        assert answer["type"] == "error" and words in answer["error"] and "\n" not in answer["error"]
        with pytest.raises(WebSocketDisconnect) as closed:
            ws.receive_json()
        assert closed.value.code == 1008
    assert client.get("/api/status").json()["live_sessions"] == 0


def test_sessions_beyond_the_limit_are_refused_until_one_ends(make_client):
    with make_client(max_live_sessions=2) as client:
        with client.websocket_connect(LIVE) as a, client.websocket_connect(LIVE) as b:
            start(a), start(b)
            with client.websocket_connect(LIVE) as c:
                answer = c.receive_json()
                assert answer["type"] == "error" and "busy" in answer["error"] and "2 live sessions" in answer["error"]
                with pytest.raises(WebSocketDisconnect) as closed:
                    c.receive_json()
                assert closed.value.code == 1013
        with client.websocket_connect(LIVE) as d:  # room again
            assert start(d)["type"] == "ready"


@pytest.mark.parametrize("started", [False, True])
def test_silent_clients_are_closed_and_free_their_session(make_client, started):
    with make_client(start_timeout=0.3, idle_timeout=0.3, max_live_sessions=1) as client:
        with client.websocket_connect(LIVE) as ws:
            if started:
                assert start(ws)["type"] == "ready"
            answer = ws.receive_json()
            assert answer["type"] == "error" and ("no start message" in answer["error"] or "without a message" in answer["error"])
            with pytest.raises(WebSocketDisconnect) as closed:
                ws.receive_json()
            assert closed.value.code == (1001 if started else 1008)
        with client.websocket_connect(LIVE) as ws:
            assert start(ws)["type"] == "ready"


def test_a_client_sending_nothing_but_garbage_is_closed(make_client):
    with make_client(max_bad_frames=20) as client:
        with client.websocket_connect(LIVE) as ws:
            start(ws)
            errors = 0
            with pytest.raises(WebSocketDisconnect) as closed:
                for _ in range(25):
                    ws.send_bytes(b"\xff" * 7)
                for _ in range(25):
                    message = ws.receive()
                    if message["type"] == "websocket.close":
                        raise WebSocketDisconnect(message["code"])
                    errors += 1
            assert closed.value.code == 1003
            assert errors < 20  # answered now and then, not once per frame
        assert client.get("/api/status").json()["live_sessions"] == 0


def test_a_client_sending_faster_than_real_time_gets_no_more_than_real_time(make_client, phrase):
    x = np.tile(phrase.samples.astype(np.float32), 2)  # 4 s, sent at once
    with make_client(burst_seconds=0.3) as client:
        with client.websocket_connect(LIVE) as ws:
            start(ws)
            for h in range(len(x) // 1600):
                ws.send_bytes(frame(h, x[h * 1600 : (h + 1) * 1600]))
            while (stats := client.get("/api/status").json()["live"][-1])["frames"] < 40:
                time.sleep(0.01)
            hops = sum(reply(ws)[0][1] for _ in range(40 - stats["dropped_frames"]))
        stats = client.get("/api/status").json()["live"][-1]
    # What arrived within the allowance (0.3 s and a little more for the
    # time the sending took) was converted, the rest dropped.
    assert stats["frames"] == 40 and stats["dropped_ahead"] >= 30 and stats["dropped_behind"] == 0
    assert hops == stats["hops"] == 10 * (40 - stats["dropped_ahead"])


@pytest.mark.parametrize(
    "headers", [{"origin": "http://attacker.example"}, {"host": "attacker.example"}, {"origin": "file://"}]
)
def test_sockets_from_other_sites_are_refused_before_they_open(client, headers):
    with pytest.raises(WebSocketDisconnect) as closed:
        with client.websocket_connect(LIVE, headers=headers):
            pass
    assert closed.value.code == 1008


def test_the_pages_own_origin_is_accepted(client):
    with client.websocket_connect(LIVE, headers={"origin": "http://127.0.0.1:8710"}) as ws:
        assert start(ws)["type"] == "ready"
