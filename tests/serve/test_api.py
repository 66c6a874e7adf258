"""The JSON API through the framework's test client: every endpoint's answers and refusals."""

from __future__ import annotations

import io
import json
import re
import time

import numpy as np
import pytest
import soundfile

pytestmark = pytest.mark.app


def _wait(client, job_id: str, timeout: float = 60.0) -> dict:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        job = client.get(f"/api/jobs/{job_id}").json()
        if job["state"] in ("done", "failed"):
            return job
        time.sleep(0.05)
    raise AssertionError(f"job {job_id} did not finish: {job}")


def _one_line_error(r, status: int, *words: str) -> str:
    assert r.status_code == status, r.text
    body = r.json()
    assert set(body) == {"error"}
    text = body["error"]
    assert "\n" not in text and text
    for w in words:
        assert w in text
    return text


def test_models_list_the_trained_voices_then_both_forms_of_the_designed_voice_and_the_limits(client):
    body = client.get("/api/models").json()
    trained, *designed = body["models"]
    assert body["default"] == trained["id"] == "trained-keltor"
    assert [s["name"] for s in trained["speakers"]] == ["ljspeech", "cori", "john", "bryce"]
    assert [(m["id"], m["form"]) for m in designed] == [("demo-keltor", "keltor"), ("demo-mirran", "mirran")]
    assert designed[0]["group"] == designed[1]["group"] != trained["group"]
    assert [s["index"] for s in designed[0]["speakers"]] == [0, 1, 2, 3]
    # The trained voices speak two hops late; the page counts that in its latency.
    assert [m["delay_hops"] for m in body["models"]] == [3, 0, 0]
    assert body["limits"]["max_live_sessions"] >= 1


def test_model_ids_are_the_names_of_the_model_directories(model_dir, make_client, monkeypatch, phrase, wav_bytes):
    from valtrea.serve import load_catalog

    dirs = [
        model_dir("robot"),
        model_dir("other/robot"),  # the same directory name: a number tells them apart
        model_dir("robot-m", "mirran"),  # the same name in the other form: one voice with a choice of form
        model_dir("my voice", "mirran", "Mine"),
    ]
    catalog = load_catalog([str(d) for d in dirs])
    entries = list(catalog.entries.values())
    assert [e.id for e in entries] == ["robot", "robot-2", "robot-m", "my-voice"]
    groups = [e.group for e in entries]
    assert groups[0] == groups[2] and len({groups[0], groups[1], groups[3]}) == 3
    monkeypatch.chdir(dirs[0])
    assert list(load_catalog(["."]).entries) == ["robot"]

    with make_client(of=catalog) as client:
        data = wav_bytes(phrase.samples[:4000], 16_000)
        r = client.post("/api/convert", files={"file": ("a.wav", data, "audio/wav")}, data={"model": "robot-2"})
        assert r.status_code == 202, r.text
        assert _wait(client, r.json()["id"])["state"] == "done"
        _one_line_error(client.post("/api/convert", files={"file": ("a.wav", data)}, data={"model": "Robot"}), 404,
                        "no model 'Robot'", "robot, robot-2, robot-m, my-voice")


def test_page_and_assets_are_served_with_a_strict_policy_and_nothing_from_elsewhere(client):
    page = client.get("/")
    assert page.status_code == 200 and "text/html" in page.headers["content-type"]
    assert "default-src 'self'" in page.headers["content-security-policy"]
    assert page.headers["x-content-type-options"] == "nosniff"
    texts = [page.text]
    for asset in re.findall(r'(?:src|href)="(/static/[^"]+)"', page.text) + ["/static/worklet.js"]:
        r = client.get(asset)
        assert r.status_code == 200, asset
        texts.append(r.text)
    # Offline: no script, style, font or image is fetched from another host.
    for text in texts:
        assert not re.search(r"(?:src|href|url)\s*[=(]\s*[\"']?(?:https?:)?//", text), text[:200]
    assert client.get("/static/../app.py").status_code == 404


def test_a_file_converts_and_its_results_are_served(client, catalog, phrase, tmp_path, wav_bytes):
    data = wav_bytes(phrase.samples, 16_000)
    r = client.post(
        "/api/convert",
        files={"file": ("../../etc/pass wd.wav", data, "audio/wav")},
        data={"model": "demo-mirran", "speaker": "0:0.5,2:0.5", "pitch_shift": "-2"},
    )
    assert r.status_code == 202, r.text
    job = r.json()
    assert r.headers["location"] == f"/api/jobs/{job['id']}"
    assert job["name"] == "pass wd.wav" and job["input"]["seconds"] == pytest.approx(2.0)
    job = _wait(client, job["id"])
    assert job["state"] == "done" and job["progress"] == 1.0

    out = client.get(job["urls"]["output"])
    assert out.headers["content-type"] == "audio/wav"
    y, rate = soundfile.read(io.BytesIO(out.content), dtype="float32")
    # The same as the host converting the same file.
    src = tmp_path / "in.wav"
    src.write_bytes(data)
    catalog.entries["demo-mirran"].model.convert_file(
        src, tmp_path / "want.wav", speaker={0: 0.5, 2: 0.5}, pitch_shift=-2
    )
    want, want_rate = soundfile.read(tmp_path / "want.wav", dtype="float32")
    assert rate == want_rate == 24_000
    np.testing.assert_array_equal(y, want)

    down = client.get(job["urls"]["output"] + "?download=1")
    assert down.headers["content-disposition"].startswith("attachment")
    assert "pass%20wd.converted.wav" in down.headers["content-disposition"]
    x, in_rate = soundfile.read(io.BytesIO(client.get(job["urls"]["input"]).content), dtype="float32")
    assert in_rate == 16_000 and len(x) == len(phrase.samples)

    pitch = client.get(job["urls"]["pitch"]).json()
    assert len(pitch["input"]["hz"]) == len(pitch["input"]["times"]) == 200
    # The output's pitch is the input's two semitones down where both are voiced.
    both = [(a, b) for a, b in zip(pitch["input"]["hz"], pitch["output"]["hz"]) if a and b]
    assert len(both) > 80
    cents = np.median([1200 * np.log2(b / a) for a, b in both])
    assert cents == pytest.approx(-200, abs=50)


def test_bad_samples_in_an_upload_are_replaced_and_said_once(client, phrase):
    # As convert does: NaN, infinities and huge values become silence or the
    # limit, the job says so once (with the client's name, never the
    # server's path), and the output is finite.
    x = phrase.samples.astype(np.float32).copy()
    x[8_000], x[8_001], x[12_000] = np.nan, np.inf, 1e20
    buf = io.BytesIO()
    soundfile.write(buf, x, 16_000, format="WAV", subtype="FLOAT")
    r = client.post("/api/convert", files={"file": ("glitch.wav", buf.getvalue(), "audio/wav")})
    assert r.status_code == 202, r.text
    job = _wait(client, r.json()["id"])
    assert job["state"] == "done", job
    assert job["warnings"] == [
        "audio file 'glitch.wav' holds 3 samples that are NaN, infinite or outside -65536 .. 65536 "
        "(the first at 0.500 s); converted as silence (NaN, infinite) or held at the limit"
    ]
    y, _ = soundfile.read(io.BytesIO(client.get(job["urls"]["output"]).content), dtype="float32")
    assert np.all(np.isfinite(y)) and abs(float(np.mean(y))) < 0.01


def test_uploads_are_stored_under_names_of_the_servers_choosing(make_client, phrase, tmp_path, wav_bytes):
    with make_client() as client:
        data = wav_bytes(phrase.samples[:4000], 16_000)
        ids = []
        for name in ("../../../evil.wav", "/etc/passwd", "..", "a\x00b.wav", "C:\\x\\y.wav", "é" * 300):
            r = client.post("/api/convert", files={"file": (name, data, "audio/wav")})
            assert r.status_code == 202, (name, r.text)
            job = _wait(client, r.json()["id"])
            assert job["state"] == "done"
            assert "/" not in job["name"] and "\\" not in job["name"] and len(job["name"]) <= 80
            ids.append(job["id"])
        work = client.app.state.valtrea.jobs.root
        found = sorted(p.relative_to(work).as_posix() for p in work.rglob("*"))
        # The upload goes when its job ends: what stays is what the page plays.
        want = sorted([i for i in ids] + [f"{i}/{f}" for i in ids for f in ("input.wav", "output.wav")])
        assert found == want
        assert not (tmp_path / "evil.wav").exists()
    assert not work.exists()  # removed when the app stops


def _post(client, data=None, files=None, **fields):
    return client.post("/api/convert", files=files, data=fields or None, content=data)


@pytest.fixture(scope="module")
def good_wav(phrase, wav_bytes):
    return wav_bytes(phrase.samples[:8000], 16_000)


@pytest.mark.parametrize(
    "case, status, words",
    [
        ("no file", 400, ["no file"]),
        ("not multipart", 415, ["multipart/form-data"]),
        ("not audio", 415, ["cannot read", "notes.wav"]),
        ("empty audio", 400, ["no audio"]),
        ("unknown model", 404, ["no model 'nope'", "demo-keltor"]),
        ("unknown speaker", 400, ["speaker index 9 is out of range"]),
        ("unknown speaker name", 400, ["no speaker named 'alto'"]),
        ("bad blend", 400, ["blend"]),
        ("pitch not a number", 400, ["pitch shift", "'up'"]),
        ("pitch out of range", 400, ["between -24 and 24"]),
        ("pitch nan", 400, ["finite"]),
        ("two files", 400, ["malformed upload: too many files"]),
        ("speaker as a file", 400, ["'speaker' must be text"]),
    ],
)
def test_bad_uploads_are_refused_in_one_line(client, good_wav, wav_bytes, case, status, words):
    file = {"file": ("notes.wav", good_wav, "audio/wav")}
    r = {
        "no file": lambda: _post(client, files={"speaker": (None, "0")}),
        "not multipart": lambda: client.post("/api/convert", json={"file": "x"}),
        "not audio": lambda: _post(client, files={"file": ("notes.wav", b"RIFF....WAVEfmt " + bytes(200), "audio/wav")}),
        "empty audio": lambda: _post(client, files={"file": ("e.wav", wav_bytes(np.zeros(0), 16_000), "audio/wav")}),
        "unknown model": lambda: _post(client, files=file, model="nope"),
        "unknown speaker": lambda: _post(client, files=file, speaker="9"),
        "unknown speaker name": lambda: _post(client, files=file, speaker="alto"),
        "bad blend": lambda: _post(client, files=file, speaker="0:x,1:0.5"),
        "pitch not a number": lambda: _post(client, files=file, pitch_shift="up"),
        "pitch out of range": lambda: _post(client, files=file, pitch_shift="99"),
        "pitch nan": lambda: _post(client, files=file, pitch_shift="nan"),
        "two files": lambda: _post(
            client, files=[("file", ("a.wav", good_wav, "audio/wav")), ("speaker", ("s.txt", b"0", "text/plain"))]
        ),
        "speaker as a file": lambda: _post(client, files=[("speaker", ("s.txt", b"0", "text/plain"))]),
    }[case]()
    _one_line_error(r, status, *words)
    assert not any((client.app.state.valtrea.jobs.root).iterdir())  # nothing left behind


@pytest.mark.parametrize("chunked", [False, True])
def test_oversized_uploads_are_refused(make_client, phrase, wav_bytes, chunked):
    data = wav_bytes(np.tile(phrase.samples, 3), 16_000)
    with make_client(max_upload_bytes=50_000) as client:
        if chunked:  # no Content-Length: the server counts what arrives
            body, boundary = _multipart(data)
            r = client.post(
                "/api/convert",
                content=(body[i : i + 8192] for i in range(0, len(body), 8192)),
                headers={"content-type": f"multipart/form-data; boundary={boundary}"},
            )
        else:
            r = client.post("/api/convert", files={"file": ("big.wav", data, "audio/wav")})
        _one_line_error(r, 413, "larger than", "0.05 MB")
        assert not any(client.app.state.valtrea.jobs.root.iterdir())


def _multipart(data: bytes) -> tuple[bytes, str]:
    boundary = "valtreaboundary"
    head = (
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n"
    ).encode()
    return head + data + f"\r\n--{boundary}--\r\n".encode(), boundary


def test_overlong_recordings_are_refused(make_client, phrase, wav_bytes):
    with make_client(max_upload_seconds=1.5) as client:
        r = client.post("/api/convert", files={"file": ("long.wav", wav_bytes(phrase.samples, 16_000), "audio/wav")})
        _one_line_error(r, 413, "lasts 2 s", "at most 1.5 s")


def test_job_endpoints_refuse_unknown_and_unfinished_jobs(make_client, phrase, wav_bytes):
    with make_client(max_queued_conversions=0) as client:
        _one_line_error(client.get("/api/jobs/nope"), 404, "no conversion 'nope'")
        _one_line_error(client.get("/api/jobs/nope/output.wav"), 404)
        long = wav_bytes(np.tile(phrase.samples, 5), 16_000)
        first = client.post("/api/convert", files={"file": ("a.wav", long, "audio/wav")}).json()
        # One worker and no queue: a second file while the first runs is refused.
        _one_line_error(
            client.post("/api/convert", files={"file": ("b.wav", long, "audio/wav")}), 503, "busy", "try again"
        )
        _one_line_error(client.get(f"/api/jobs/{first['id']}/output.wav"), 409, "not finished")
        _one_line_error(client.delete(f"/api/jobs/{first['id']}"), 409, "still running")
        assert _wait(client, first["id"])["state"] == "done"
        _one_line_error(client.get(f"/api/jobs/{first['id']}/secret.wav"), 404, "input.wav or output.wav")
        assert client.delete(f"/api/jobs/{first['id']}").status_code == 204
        _one_line_error(client.get(f"/api/jobs/{first['id']}"), 404)
        _one_line_error(client.get("/api/nothing"), 404, "/api/nothing")
        _one_line_error(client.put("/api/models"), 405, "PUT")


@pytest.mark.parametrize(
    "headers, words",
    [
        ({"host": "attacker.example"}, ["host 'attacker.example'"]),
        ({"host": "127.0.0.1.nip.io:8710"}, ["is not served here"]),
        ({"origin": "http://attacker.example"}, ["other sites"]),
        ({"origin": "null"}, ["other sites"]),
    ],
)
def test_requests_naming_other_hosts_or_origins_are_refused(client, good_wav, headers, words):
    r = client.post("/api/convert", files={"file": ("a.wav", good_wav, "audio/wav")}, headers=headers)
    _one_line_error(r, 403, *words)


def test_same_origin_posts_and_localhost_names_are_accepted(client, good_wav):
    for host in ("localhost:8710", "127.0.0.1:8710", "[::1]:8710"):
        r = client.post(
            "/api/convert",
            files={"file": ("a.wav", good_wav, "audio/wav")},
            headers={"host": host, "origin": f"http://{host}"},
        )
        assert r.status_code == 202, r.text
        assert _wait(client, r.json()["id"])["state"] == "done"


def test_failed_conversions_say_why_without_private_paths(client, tmp_path):
    # A WAV whose header promises more data than the file holds converts what
    # is there; a file that cannot be decoded at all fails at the upload.
    r = client.post("/api/convert", files={"file": ("odd.flac", b"fLaC" + bytes(100), "audio/flac")})
    text = _one_line_error(r, 415, "odd.flac")
    assert str(client.app.state.valtrea.jobs.root) not in text
    assert json.dumps(r.json())
