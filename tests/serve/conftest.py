"""Shared material of the web app's tests: the app on the built-in voice, and a test client."""

from __future__ import annotations

import io
import os
import re
import signal
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("starlette", reason="the web app needs the serve extra: pip install 'valtrea[serve]'")
pytest.importorskip("httpx", reason="the web app's tests need httpx")

with warnings.catch_warnings():
    # Starlette announces a move from httpx to its successor; httpx serves the same.
    warnings.simplefilter("ignore")
    from starlette.testclient import TestClient  # noqa: E402

from valtrea.serve import Limits, builtin_catalog  # noqa: E402
from valtrea.serve.app import create_app  # noqa: E402


@pytest.fixture(scope="session")
def catalog():
    return builtin_catalog()


@pytest.fixture(scope="session")
def keltor(catalog):
    """The designed voice's keltor form, which tests choose by its id."""
    return catalog.entries["demo-keltor"].model


@pytest.fixture
def model_dir(catalog, tmp_path):
    """path, form, name -> a model directory there: the designed voice's files (in that form) under that name."""
    from valtrea.manifest import write_manifest

    def make(path, form: str = "keltor", name: str = "Robot") -> Path:
        spec = catalog.entries[f"demo-{form}"].model.spec
        path = tmp_path / path
        path.mkdir(parents=True)
        files = {role: str(getattr(spec, role)) for role in ("phone", "pitch", "waveform", "speakers")}
        write_manifest(path, {"form": form, "name": name, **files, "speaker_names": list(spec.speaker_names)})
        return path

    return make


@pytest.fixture(scope="session")
def builtin(catalog):
    """The voice a client gets when it names none: the trained voices."""
    return catalog.entries[catalog.default].model


def _make_client(catalog, tmp_path: Path, **limits) -> TestClient:
    # Tests send live audio as fast as they can: allow that unless a test
    # sets its own allowance.
    limits.setdefault("burst_seconds", 3600.0)
    app = create_app(catalog, Limits(**limits), work_dir=tmp_path / "work")
    return TestClient(app, base_url="http://127.0.0.1:8710")


@pytest.fixture
def make_client(catalog, tmp_path):
    """A test client of an app with the given limits (and models: of=a catalog); use it in a with-block."""
    return lambda of=None, **limits: _make_client(of or catalog, tmp_path, **limits)


@pytest.fixture
def client(make_client):
    with make_client() as c:
        yield c


def _wav_bytes(samples: np.ndarray, rate: int) -> bytes:
    import soundfile

    buf = io.BytesIO()
    soundfile.write(buf, samples, rate, format="WAV", subtype="PCM_16")
    return buf.getvalue()


@pytest.fixture(scope="session")
def wav_bytes():
    """samples, rate -> the bytes of a 16-bit WAV file."""
    return _wav_bytes


@pytest.fixture(scope="session")
def phrase():
    """The built-in voiced phrase (known pitch contour), 2 s at 16 kHz."""
    from valtrea.demo import demo_phrase

    return demo_phrase(2.0, 16_000)


@pytest.fixture(scope="session")
def server():
    """``valtrea serve`` on a free loopback port, for the browser and load tests: its URL.

    Stopped with Ctrl+C (SIGINT) at the end, which must end it cleanly.
    """
    proc = subprocess.Popen(
        [sys.executable, "-m", "valtrea", "serve", "--port", "0", "--max-sessions", "6"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:\d+/", line)
        assert match, f"no URL from valtrea serve: {line!r} {proc.stderr.read() if proc.poll() is not None else ''}"
        yield match.group(0)
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            pytest.fail(f"valtrea serve did not stop on Ctrl+C: {err[-2000:]}")
    assert proc.returncode == 0, err[-2000:]
    assert "stopped" in out
    assert "Traceback" not in err, err[-2000:]


class OwnServer:
    """``valtrea serve`` with limits of a test's choosing, in a process of its own (so that its
    memory is its own to measure); ``stop()`` ends it with Ctrl+C and returns what it logged."""

    def __init__(self, limits: dict, log: Path, work: Path):
        # Its private work directory goes into work (TMPDIR), where a test can look.
        work.mkdir(parents=True, exist_ok=True)
        self.work = work
        code = (
            "import sys; from valtrea.serve import Limits; from valtrea.serve.server import serve; "
            f"serve(port=0, limits=Limits(**{limits!r}), report=lambda t: print(t, flush=True))"
        )
        self._log = open(log, "w+")
        self.proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=self._log, text=True,
                                     env={**os.environ, "TMPDIR": str(work)})
        line = self.proc.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.stop()
            raise AssertionError(f"no URL from valtrea serve: {line!r} {log.read_text()[-2000:]}")
        self.url, self.port = match.group(0), int(match.group(1))

    def rss_peak_mb(self) -> float:
        """The process's resident memory at its highest so far (VmHWM), in MB."""
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) / 1024

    def stop(self) -> str:
        if self._log.closed:
            return self._said
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.seek(0)
        self._said = self._log.read()
        self._log.close()
        return self._said


@pytest.fixture
def own_server(tmp_path):
    """Starts servers of the test's own (``own_server(**limits)``) and stops them at the end."""
    started: list[OwnServer] = []

    def start(**limits) -> OwnServer:
        s = OwnServer(limits, tmp_path / f"server{len(started)}.log", tmp_path / f"server{len(started)}")
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
