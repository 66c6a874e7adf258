"""Shared material of the web app's tests: the app on the built-in voice, and a test client."""

from __future__ import annotations

import io
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("starlette", reason="the web app needs the serve extra: pip install 'valtrea[serve]'")
pytest.importorskip("httpx", reason="the web app's tests need httpx")

from starlette.testclient import TestClient  # noqa: E402

from valtrea.serve import Limits, builtin_catalog  # noqa: E402
from valtrea.serve.app import create_app  # noqa: E402


@pytest.fixture(scope="session")
def catalog():
    return builtin_catalog()


@pytest.fixture(scope="session")
def keltor(catalog):
    return catalog.entries["demo-keltor"].model


def _make_client(catalog, tmp_path: Path, **limits) -> TestClient:
    # Tests send live audio as fast as they can: allow that unless a test
    # sets its own allowance.
    limits.setdefault("burst_seconds", 3600.0)
    app = create_app(catalog, Limits(**limits), work_dir=tmp_path / "work")
    return TestClient(app, base_url="http://127.0.0.1:8710")


@pytest.fixture
def make_client(catalog, tmp_path):
    """A test client of an app with the given limits; use it in a with-block."""
    return lambda **limits: _make_client(catalog, tmp_path, **limits)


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
