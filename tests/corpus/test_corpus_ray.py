"""The corpus job on a real local Ray cluster: outputs, manifest, and an actor killed mid-run."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

import pytest

from valtrea.corpus import convert_corpus

from .conftest import SHIFTS, SPEAKERS, check_outputs

pytestmark = pytest.mark.app
ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'valtrea[ray]')")


@pytest.fixture(scope="module")
def cluster():
    """One two-CPU cluster on this machine for the module's tests (starting one takes seconds)."""
    ray.init(num_cpus=2, include_dashboard=False, logging_level="WARNING")
    yield
    ray.shutdown()


def _actor_pids() -> set[int]:
    """Processes of the job's actors (Ray titles them after the actor class)."""
    pids = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if f.read().startswith(b"ray::CorpusWorker"):
                        pids.add(int(entry))
            except OSError:
                pass
    return pids


def test_ray_actors_give_what_convert_gives_alone(cluster, corpus, corpus_model, expected, tmp_path):
    out = tmp_path / "out"
    result = convert_corpus(corpus[0], out, model=corpus_model, speakers=SPEAKERS, pitch_shifts=SHIFTS, ray=True, workers=2)
    check_outputs(result, out, corpus, expected)
    assert result.mode == "ray" and result.workers == 2 and result.converted == len(expected)
    assert ray.is_initialized()  # the caller's cluster is left running


def test_killing_an_actor_mid_run_loses_and_duplicates_nothing(cluster, corpus, corpus_model, expected, tmp_path):
    out = tmp_path / "out"
    outcome: dict = {}

    def job() -> None:
        try:
            outcome["result"] = convert_corpus(
                corpus[0], out, model=corpus_model, speakers=SPEAKERS, pitch_shifts=SHIFTS, ray=True, workers=2
            )
        except BaseException as e:  # handed to the test's thread
            outcome["error"] = e

    thread = threading.Thread(target=job)
    thread.start()
    victim = None
    deadline = time.monotonic() + 120
    while thread.is_alive() and time.monotonic() < deadline:
        pids = _actor_pids()
        # Mid-run: both actors up and the first outputs written.
        if len(pids) >= 2 and len(list(out.rglob("*.wav"))) >= 4:
            victim = min(pids)
            done_at_kill = len(list(out.rglob("*.wav")))
            os.kill(victim, signal.SIGKILL)
            break
        time.sleep(0.005)
    thread.join(timeout=300)
    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    assert victim is not None and done_at_kill < len(expected), "no actor was killed mid-run"
    assert victim not in _actor_pids()
    result = outcome["result"]
    check_outputs(result, out, corpus, expected)  # complete, identical, no temporary files left
    # Outputs the killed actor finished before it died are kept by the retry, not made twice.
    assert result.converted + result.complete == len(expected)
