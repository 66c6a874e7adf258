"""The stage runner of scripts/test: one summary line per stage, failures kept, skips explained."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

STAGES = Path(__file__).resolve().parents[2] / "scripts" / "stages.sh"


def _run(tmp_path: Path, body: str, **env: str) -> tuple[int, list[str]]:
    script = tmp_path / "suite"
    script.write_text(f'set -uo pipefail\nroot="{tmp_path}"\nsource "{STAGES}"\n{body}\nstages_summary\n')
    result = subprocess.run(
        ["bash", str(script)],
        capture_output=True,
        text=True,
        timeout=60,
        # Neither the suite's own settings nor a preloaded sanitizer runtime
        # (the sanitizer stage's) reach the shell under test.
        env={k: v for k, v in os.environ.items() if not k.startswith("VALTREA_") and k != "LD_PRELOAD"} | env,
    )
    lines = result.stdout.split("=== summary\n", 1)[1].splitlines()
    assert (tmp_path / "build" / "test-summary.txt").read_text().splitlines()[1:] == lines
    return result.returncode, [line.split(None, 3) for line in lines]


def test_every_stage_is_summarised_and_a_failure_fails_the_run(tmp_path):
    code, rows = _run(
        tmp_path,
        "stage one - true\n"
        "stage two - false\n"
        "stage three - bash -c 'echo no tool here >\"$STAGE_NOTE\"; exit 77'\n"
        "stage four full true\n",
    )
    assert code == 1
    assert [r[:2] for r in rows] == [["one", "passed"], ["two", "FAILED"], ["three", "skipped"], ["four", "passed"]]
    assert rows[1][3] == "exit status 1" and rows[2][3] == "no tool here"
    assert all(r[2].count(":") == 1 for r in rows)  # a duration m:ss on every stage that ran


@pytest.mark.parametrize(
    "env, body, wanted",
    [
        ({"VALTREA_QUICK": "1"}, "stage a - true\nstage b full false\n", [["a", "passed"], ["b", "skipped"]]),
        ({"VALTREA_STAGES": "b"}, "stage a - false\nstage b - true\n", [["a", "skipped"], ["b", "passed"]]),
        ({}, "stage build - false\nstage c - true\n", [["build", "FAILED"], ["c", "skipped"]]),
    ],
)
def test_quick_runs_chosen_stages_and_a_failed_build(tmp_path, env, body, wanted):
    code, rows = _run(tmp_path, body, **env)
    assert [r[:2] for r in rows] == wanted
    assert code == (1 if any(r[1] == "FAILED" for r in rows) else 0)
