"""Threads: streams on threads of their own give exactly what they give
alone, and races on shared objects (a context used by several threads at
once, contexts and models re-initialised or re-read during calls, an input
array rewritten during a call) never crash: each call runs or is refused.
The races run in processes of their own (thread_race.py), so that a crash
fails the test instead of ending the test run."""

import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

THREAD_RACE = Path(__file__).resolve().parent / "thread_race.py"


def test_streams_on_threads_match_streams_run_alone(engine, speech):
    streams = [speech[i * 100 : i * 100 + 120] * np.float32(g) for i, g in enumerate([1.0, 0.3, 0.6])]

    def run(x, out):
        contexts = engine.contexts()
        for hop in x:
            out.append([a.tobytes() for a in engine.hop(hop, contexts)])

    alone = []
    for x in streams:
        alone.append([])
        run(x, alone[-1])
    together = [[] for _ in streams]
    threads = [threading.Thread(target=run, args=(x, out)) for x, out in zip(streams, together)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone


@pytest.mark.parametrize("scenario", ["pitch-rewritten", "contended"])
def test_races_neither_crash_nor_escape_the_call_checks(demo_models, form, scenario):
    child = subprocess.run([sys.executable, str(THREAD_RACE), scenario, form, str(demo_models[form]), "3"],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-3000:]
