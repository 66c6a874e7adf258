"""A long stream through the three models of each form: outputs stay finite
and in range, resident memory stays flat, and a context that has run for the
whole stream answers a known stretch as the models' causal receptive fields
allow (see soak_run.py for what is measured).

The stream lasts VALTREA_SOAK_SECONDS seconds of audio per form: one minute
by default (twenty seconds against the sanitizer build), an hour (3600) for
the full soak, which takes about ten minutes of processor time per form; the
two forms run side by side. The input repeats a 30-second cycle of six
voices at six levels, so the default runs it twice: every level is seen and
memory is sampled twelve times, enough to see a leak of one output array per
hop (about 6 MB over the minute) against the 1 MB allowance; smaller
per-call leaks are what tests/leaks measures exactly.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

SOAK_RUN = Path(__file__).resolve().parent / "soak_run.py"
SANITIZED = os.environ.get("VALTREA_SANITIZER") == "1"


def soak_seconds():
    default = "20" if SANITIZED else "60"
    return float(os.environ.get("VALTREA_SOAK_SECONDS", default))


@pytest.fixture(scope="module")
def soak_reports(demo_models):
    """Both forms' streams, run side by side in processes of their own."""
    seconds = soak_seconds()
    children = {form: subprocess.Popen([sys.executable, str(SOAK_RUN), form, str(directory), str(seconds)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for form, directory in demo_models.items()}
    reports = {}
    for form, child in children.items():
        out, err = child.communicate()
        assert child.returncode == 0, f"{form} soak failed:\n{err}"
        reports[form] = json.loads(out)
    return reports


def test_long_stream_stays_finite_and_in_range(soak_reports, form):
    report = soak_reports[form]
    assert report["hops"] == round(soak_seconds() * 100)
    assert report["nonfinite"] == {"phone": 0, "pitch": 0, "waveform": 0}
    # Demo weights keep every output of order one; a runaway state would not.
    assert report["peak"]["phone"] < 100 and report["peak"]["pitch"] < 100 and report["peak"]["waveform"] < 10
    assert 1 <= report["pitch_range"][0] <= report["pitch_range"][1] <= 383


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer keeps freed memory in quarantine")
def test_long_stream_keeps_memory_flat(soak_reports, form):
    rss = soak_reports[form]["rss_kb"]
    assert len(rss) >= 3, "the stream is too short to measure memory"
    # From the end of the first piece on, every buffer exists; a leak of one
    # output array per hop would add a megabyte a minute.
    assert rss[-1] - rss[1] < 1024, f"resident memory grew from {rss[1]} kB to {rss[-1]} kB"


def test_long_running_context_answers_like_a_fresh_one(soak_reports, form):
    stretch = soak_reports[form]["stretch"]
    long, short = stretch["long"], stretch["short"]
    # The pitch estimator sees 4 hops of input history and 195 hops of
    # network frames: whatever came before, its outputs over a stretch are
    # those of a fresh context bit for bit once the stretch fills that field.
    assert long["pitch_identical_from"] <= 199
    assert long["pitch_identical_from"] == short["pitch_identical_from"]
    # The recurrent layers of the phone extractor never forget completely;
    # after four seconds the long-running context must be as close to a fresh
    # one as a context that ran three seconds (and close in absolute terms).
    assert long["phone_difference"] < 0.2
    assert long["phone_difference"] < 3 * short["phone_difference"] + 0.02
    # The waveform generators got the same conditioning; they differ by their
    # pulse phase and noise generator, which change the samples but not the
    # power (a degenerate noise source or misplaced pulses would).
    assert 0.8 < long["waveform_power_ratio"] < 1.25
    assert 0.8 < short["waveform_power_ratio"] < 1.25
