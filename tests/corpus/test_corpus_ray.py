"""The corpus job on a real local Ray cluster: outputs, manifest, and an actor killed mid-run."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

import pytest

from valtrea.corpus import convert_corpus

from .conftest import BROKEN, SHIFTS, SPEAKERS, VOICES, check_outputs, output_name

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


def test_ray_data_stage_makes_the_same_outputs(cluster, corpus, corpus_model, expected, tmp_path):
    data = pytest.importorskip("ray.data", reason="Ray Data is not installed")
    from valtrea.corpus.ray_data import ConvertBatch

    data.DataContext.get_current().enable_progress_bars = False
    root, names = corpus
    chosen = [*names[:6], *BROKEN]
    out = tmp_path / "out"
    rows = (
        data.from_items([{"path": n} for n in chosen])
        .map_batches(
            ConvertBatch,
            fn_constructor_kwargs={
                "output": str(out),
                "root": str(root),
                "model": str(corpus_model),
                "speakers": SPEAKERS,
                "pitch_shifts": list(SHIFTS),
            },
            batch_size=3,
            compute=data.ActorPoolStrategy(size=2),
            num_cpus=0.5,
        )
        .take_all()
    )
    assert len(rows) == len(chosen) * len(VOICES)
    labels = {speaker: label for label, speaker, _ in VOICES}
    for r in rows:
        rel = Path(r["source"]).relative_to(root).as_posix()
        if rel in BROKEN:
            assert r["status"] == "failed" and r["output"] is None and r["error"]
            continue
        assert r["status"] == "ok" and r["error"] is None
        # A source that is not a .wav keeps its extension in the output's name.
        name = rel if rel.endswith(".wav") else rel + ".wav"
        assert r["output"] == f"{labels[r['speaker']]}/shift{r['shift']:+g}/{name}"
        key = f"{labels[r['speaker']]}/shift{r['shift']:+g}/{output_name(rel)}"
        assert (out / r["output"]).read_bytes() == expected[key]
