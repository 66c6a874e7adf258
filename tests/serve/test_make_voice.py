"""The web app's "Make a voice": upload recordings, watch the training, cancel, and convert with the new voice.

Through the API (one job at a time, refusals, cancel) and in the real
browser (Debian's chromium driven by Playwright) against ``valtrea serve``
in a process of its own. Training lasts a few seconds (minutes=0.05).
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("torch", reason="making a voice needs PyTorch (pip install '.[train]')")
pytestmark = pytest.mark.app

SENTENCES = (
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "She sells sea shells by the sea shore every summer morning.",
    "A journey of a thousand miles begins with a single step forward.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack.",
    "We also need a small plastic snake and a big toy frog for the kids.",
    "The rainbow is a division of white light into many beautiful colors.",
    "These take the shape of a long round arch, with its path high above.",
    "When the sunlight strikes raindrops in the air, they act as a prism.",
    "Throughout the centuries people have explained the rainbow in various ways.",
)


@pytest.fixture(scope="module")
def recordings(tmp_path_factory) -> list[Path]:
    """About 45 s of one espeak-ng voice, one WAV per sentence."""
    if shutil.which("espeak-ng") is None:
        pytest.skip("needs espeak-ng")
    d = tmp_path_factory.mktemp("recordings")
    paths = []
    for i, text in enumerate(SENTENCES):
        paths.append(d / f"s{i}.wav")
        subprocess.run(["espeak-ng", "-v", "en-us+f3", "-s", "150", "-w", str(paths[-1]), text], check=True)
    return paths


def _files(paths):
    return [("files", (p.name, p.read_bytes(), "audio/wav")) for p in paths]


def _wait(client, states=("done", "failed", "cancelled"), timeout=240):
    deadline = time.time() + timeout
    while time.time() < deadline:
        job = client.get("/api/voices/job").json()
        if job["state"] in states:
            return job
        time.sleep(0.2)
    raise AssertionError(f"the voice job is still {job}")


def test_one_voice_at_a_time_refusals_and_cancel(client, recordings, wav_bytes):
    short = [("files", ("short.wav", wav_bytes(np.zeros(16_000, np.float32) + 0.1, 16_000), "audio/wav"))]
    r = client.post("/api/voices", data={"name": "x"}, files=[("files", ("notes.wav", b"RIFF....WAVEfmt " + bytes(100), "audio/wav"))])
    assert r.status_code == 415 and "notes.wav" in r.json()["error"] and "/tmp" not in r.json()["error"]
    assert client.post("/api/voices", data={"name": ""}, files=short).status_code == 400
    assert client.delete("/api/voices/job").status_code == 409
    r = client.post("/api/voices", data={"name": "anna", "quick": "1", "minutes": "30"}, files=_files(recordings))
    assert r.status_code == 202 and r.json()["state"] == "running"
    r = client.post("/api/voices", data={"name": "bo", "quick": "1"}, files=_files(recordings[:1]))
    assert r.status_code == 409 and "one at a time" in r.json()["error"]
    _wait(client, states=("running",))
    deadline = time.time() + 120
    while client.get("/api/voices/job").json()["fraction"] == 0 and time.time() < deadline:
        time.sleep(0.2)
    assert client.delete("/api/voices/job").status_code == 200
    assert _wait(client)["state"] == "cancelled"
    assert "anna" not in str(client.get("/api/models").json())
    # Too little speech fails with the command's own line.
    client.post("/api/voices", data={"name": "cleo"}, files=short)
    job = _wait(client)
    assert job["state"] == "failed" and "s of speech in the recordings; a voice needs at least 30 s" in job["error"]


@pytest.fixture(scope="module")
def server():
    env = dict(os.environ)
    proc = subprocess.Popen([sys.executable, "-m", "valtrea", "serve", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:\d+/", line)
        assert match, f"no URL from valtrea serve: {line!r}"
        yield match.group(0)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()


def test_a_voice_made_in_the_browser_converts_a_file(server, recordings, tmp_path):
    if not Path("/usr/bin/chromium").exists():
        pytest.skip("Debian's chromium is not installed (apt-get install chromium)")
    playwright = pytest.importorskip("playwright.sync_api", reason="Playwright is not installed (pip install playwright)")
    args = ["--no-sandbox"] if hasattr(os, "geteuid") and os.geteuid() == 0 else []
    errors: list[str] = []
    with playwright.sync_playwright() as p:
        browser = p.chromium.launch(executable_path="/usr/bin/chromium", args=args)
        try:
            page = browser.new_page()
            page.on("pageerror", lambda e: errors.append(str(e)))
            page.goto(server)
            page.wait_for_selector("body[data-ready='1']", timeout=20_000)
            before = page.eval_on_selector_all("#model option", "os => os.length")
            page.set_input_files("#voice-files", [str(p) for p in recordings])
            page.fill("#voice-name", "anna")
            page.check("#voice-quick")
            page.fill("#voice-minutes", "0.05")
            page.click("#voice-start")
            page.wait_for_selector("body[data-voice='running']", timeout=60_000)
            assert page.is_visible("#voice-cancel")
            page.wait_for_selector("body[data-voice='done'], body[data-voice='failed']", timeout=240_000)
            assert "anna is ready" in page.inner_text("#voice-status"), page.inner_text("#voice-status")
            # The new voice is in the model list, chosen, with its speaker chosen too.
            assert page.eval_on_selector_all("#model option", "os => os.length") == before + 1
            assert page.eval_on_selector("#speaker-a", "s => s.options[s.selectedIndex].text").endswith(": anna")
            page.set_input_files("#file-input", str(recordings[0]))
            page.wait_for_selector("body[data-job='done'], body[data-job='failed']", timeout=60_000)
            assert page.evaluate("document.body.dataset.job") == "done", page.inner_text("#job-status")
            assert page.get_attribute("#download", "href").endswith("output.wav?download=1")
            # Cancel works from the page too.
            page.fill("#voice-name", "bo")
            page.fill("#voice-minutes", "30")
            page.click("#voice-start")
            page.wait_for_selector("body[data-voice='running']", timeout=60_000)
            page.click("#voice-cancel")
            page.wait_for_selector("body[data-voice='cancelled']", timeout=120_000)
            assert page.is_hidden("#voice-cancel")
        finally:
            browser.close()
    assert not errors, errors
