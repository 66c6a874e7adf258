"""The corpus job on a local process pool: outputs, manifest, resuming, inputs and errors."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from valtrea.cli import main as valtrea_main
from valtrea.corpus import convert_corpus, read_manifest
from valtrea.demo import speech_like_signal

from .conftest import BROKEN, SHIFTS, SPEAKERS, check_outputs, convert_alone

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bad_input import BAD_SAMPLES, check_back_to_normal, spoiled  # noqa: E402
from small_disk import run_on_a_small_disk  # noqa: E402

pytestmark = pytest.mark.app


def test_local_pool_gives_what_convert_gives_alone(corpus, corpus_model, expected, tmp_path):
    out = tmp_path / "out"
    result = convert_corpus(corpus[0], out, model=corpus_model, speakers=SPEAKERS, pitch_shifts=SHIFTS, workers=2)
    check_outputs(result, out, corpus, expected)
    assert result.converted == len(expected) and result.complete == 0 and result.workers == 2
    assert sorted(result.failures) == sorted(str(corpus[0] / b) for b in BROKEN)
    assert "is empty (0 bytes)" in result.failures[str(corpus[0] / BROKEN[1])]
    seconds = sum(r["duration"] for r in result.rows if r["status"] == "ok")
    assert result.audio_seconds == pytest.approx(seconds) and result.throughput > 0


def _pool_processes() -> set[int]:
    """The pool's worker processes: this process's spawned children."""
    me = str(os.getpid())
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = f.read().rsplit(")", 1)[1].split()[1]
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    spawned = b"spawn_main" in f.read()  # not the resource tracker
            except (OSError, IndexError):
                continue
            if parent == me and spawned:
                found.add(int(entry))
    return found


def test_a_pool_process_killed_mid_run_changes_nothing(corpus, corpus_model, expected, tmp_path):
    out = tmp_path / "out"
    outcome: dict = {}

    def job() -> None:
        try:
            outcome["result"] = convert_corpus(corpus[0], out, model=corpus_model, speakers=SPEAKERS, pitch_shifts=SHIFTS, workers=2)
        except BaseException as e:  # handed to the test's thread
            outcome["error"] = e

    thread = threading.Thread(target=job)
    thread.start()
    victim = None
    deadline = time.monotonic() + 120
    while thread.is_alive() and time.monotonic() < deadline:
        pids = _pool_processes()
        if len(pids) >= 2 and len(list(out.rglob("*.wav"))) >= 4:
            victim, done_at_kill = min(pids), len(list(out.rglob("*.wav")))
            os.kill(victim, signal.SIGKILL)
            break
        time.sleep(0.005)
    thread.join(timeout=300)
    assert not thread.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    assert victim is not None and done_at_kill < len(expected), "no worker was killed mid-run"
    result = outcome["result"]
    check_outputs(result, out, corpus, expected)
    assert result.converted + result.complete == len(expected)


def _run_cli(args: list[str]) -> subprocess.Popen:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-m", "valtrea", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_rerun_after_a_killed_run_finishes_the_rest_without_redoing(corpus, corpus_model, expected, tmp_path):
    out = tmp_path / "out"
    args = ["corpus", str(corpus[0]), str(out), "-m", str(corpus_model), "--speakers", SPEAKERS, "--pitch-shifts", "0,-3"]
    job = _run_cli([*args, "--workers", "1"])
    deadline = time.monotonic() + 120
    while len(list(out.rglob("*.wav"))) < 10 and job.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    job.send_signal(signal.SIGKILL)
    job.wait()
    before = {p: p.stat().st_ino for p in out.rglob("*.wav")}
    assert 10 <= len(before) < len(expected), "the job was not killed mid-run"
    # Damage one finished output and leave a stale temporary file as a dying writer would.
    damaged = sorted(before)[0]
    damaged.write_bytes(damaged.read_bytes()[:100])
    (damaged.parent / f".{damaged.name}.999999.part").write_bytes(b"half")
    rerun = _run_cli([*args, "--workers", "2"])
    stdout, _ = rerun.communicate(timeout=300)
    assert rerun.returncode == 1  # two files cannot be read
    text = stdout.decode()
    kept = len(before) - 1
    assert f"converted {len(expected) - kept} outputs" in text and f"{kept} outputs already complete" in text
    for path, inode in before.items():
        assert (path.stat().st_ino == inode) == (path != damaged), path
    result = read_manifest(out)

    class Result:  # what check_outputs reads of a result
        rows = result

    check_outputs(Result, out, corpus, expected)


@pytest.mark.parametrize("fmt", ["wav", "flac"])
def test_rerun_redoes_an_output_cut_short(corpus, corpus_model, tmp_path, fmt):
    root, names = corpus
    src = tmp_path / "in"
    src.mkdir()
    for rel in names[:2]:
        (src / Path(rel).name).write_bytes((root / rel).read_bytes())
    out = tmp_path / "out"
    first = convert_corpus(src, out, model=corpus_model, format=fmt, workers=1)
    victim = out / first.rows[0]["output"]
    good = victim.read_bytes()
    victim.write_bytes(good[: len(good) // 2])  # a header that promises more than is there
    again = convert_corpus(src, out, model=corpus_model, format=fmt, workers=1)
    assert (again.converted, again.complete) == (1, 1)
    assert victim.read_bytes() == good


def _manifest_inputs(tmp_path: Path, corpus) -> dict[str, Path]:
    root, names = corpus
    chosen = [names[0], names[3], names[3], "odd/empty.wav"]  # a repeated row is converted once
    csv_path = tmp_path / "list.csv"
    csv_path.write_text("id,path\n" + "".join(f"{i},{root / n}\n" for i, n in enumerate(chosen)))
    jsonl = root / "list.jsonl"  # relative paths, next to the files
    jsonl.write_text("".join(json.dumps({"audio_filepath": n, "text": "x"}) + "\n\n" for n in chosen))
    return {"csv": csv_path, "jsonl": jsonl}


@pytest.mark.parametrize("kind", ["csv", "jsonl"])
def test_manifest_input_at_the_input_rate(corpus, corpus_model, tmp_path, kind):
    root, names = corpus
    manifest = _manifest_inputs(tmp_path, corpus)[kind]
    out = tmp_path / "out"
    result = convert_corpus(manifest, out, model=corpus_model, speakers=[2], pitch_shifts=[4], output_rate="input", format="flac")
    rows = read_manifest(out)
    assert [Path(r["source"]).relative_to(root).as_posix() for r in rows] == [names[0], names[3], "odd/empty.wav"]
    assert [r["status"] for r in rows] == ["ok", "ok", "failed"] and result.workers == 2
    for r in rows[:2]:
        alone = convert_alone(corpus_model, Path(r["source"]), tmp_path / "alone.flac", 2, 4.0, "-r", "input")
        assert (out / r["output"]).read_bytes() == alone
        assert sf.info(out / r["output"]).samplerate == sf.info(r["source"]).samplerate


def test_sources_differing_only_by_extension_keep_apart(corpus_model, tmp_path):
    from valtrea.demo import speech_like_signal

    src = tmp_path / "in"
    src.mkdir()
    sf.write(src / "a.wav", speech_like_signal(0.05, 16_000), 16_000)
    sf.write(src / "a.flac", speech_like_signal(0.06, 16_000), 16_000)
    sf.write(src / "b.flac", speech_like_signal(0.04, 16_000), 16_000)
    result = convert_corpus(src, tmp_path / "out", model=corpus_model, workers=1)
    assert sorted(r["output"] for r in result.rows) == ["demo0/shift+0/a.flac.wav", "demo0/shift+0/a.wav.wav", "demo0/shift+0/b.wav"]
    assert not result.failures and result.workers == 1


def test_warnings_about_a_source_go_into_its_rows(corpus_model, tmp_path):
    from valtrea.demo import speech_like_signal

    src = tmp_path / "in"
    src.mkdir()
    x = speech_like_signal(0.4, 16_000)
    sf.write(src / "antiphase.wav", np.stack([x, -x], axis=1), 16_000)
    sf.write(src / "cut.wav", x, 16_000, subtype="PCM_16")
    data = (src / "cut.wav").read_bytes()
    (src / "cut.wav").write_bytes(data[: len(data) // 2])
    sf.write(src / "clean.wav", x, 16_000)
    result = convert_corpus(src, tmp_path / "out", model=corpus_model, pitch_shifts=[0, 2], workers=1)
    rows = {(Path(r["source"]).name, r["shift"]): r for r in read_manifest(tmp_path / "out")}
    assert len(rows) == 6 and not result.failures
    for shift in (0, 2):
        (cancel,) = rows["antiphase.wav", shift]["warnings"]
        assert f"the channels of '{src / 'antiphase.wav'}' cancel out" in cancel
        (short,) = rows["cut.wav", shift]["warnings"]
        assert f"audio file '{src / 'cut.wav'}' is cut short" in short
        assert "warnings" not in rows["clean.wav", shift]


def test_bad_samples_convert_as_silence_or_the_limit_and_are_noted_in_the_rows(tmp_path):
    # One file per kind of bad sample (one hop of them 1 s in), converted by
    # the built-in trained voices: every row ok, the replacement noted in its
    # warnings with the time, every output finite and back to the
    # undisturbed file's output within the recovery time.
    from valtrea.demo.run import SENTENCE

    x, rate = sf.read(SENTENCE, dtype="float32")
    src = tmp_path / "in"
    src.mkdir()
    sf.write(src / "clean.wav", x, rate, subtype="FLOAT")
    for name, value in BAD_SAMPLES.items():
        sf.write(src / f"{name}.wav", spoiled(x, value, rate, rate // 100), rate, subtype="FLOAT")
    result = convert_corpus(src, tmp_path / "out", speakers=[1], workers=1)
    assert not result.failures
    rows = {Path(r["source"]).stem: r for r in read_manifest(tmp_path / "out")}
    undisturbed, out_rate = sf.read(tmp_path / "out" / rows["clean"]["output"], dtype="float32")
    for name in BAD_SAMPLES:
        notes = rows[name].get("warnings", [])
        if name == "denormals":
            assert notes == []
        else:
            (note,) = notes
            assert f"'{src / name}.wav' holds " in note and "(the first at 1.000 s)" in note, note
        y, _ = sf.read(tmp_path / "out" / rows[name]["output"], dtype="float32")
        check_back_to_normal(y, undisturbed, out_rate, 1.01)


def test_a_full_disk_is_one_line_exit_1_and_the_manifest_of_what_completed_is_kept(corpus_model, tmp_path):
    from valtrea.demo import speech_like_signal

    src = tmp_path / "in"
    src.mkdir()
    for i in range(4):
        sf.write(src / f"s{i}.wav", speech_like_signal(2.0, 16_000), 16_000)
    command = [sys.executable, "-m", "valtrea", "corpus", str(src), None, "-m", str(corpus_model), "--workers", "1", "-q"]

    def corpus_on(disk, kib, fill=0, before=None):
        argv = [str(disk / "c") if a is None else a for a in command]
        return run_on_a_small_disk(kib, disk, argv, fill_kib=fill, before=before)

    # Room for two of the four outputs (96 kB each): those two are made,
    # the others are rows that say why, and the manifest lists all four.
    done, after = corpus_on(tmp_path / "room", 200)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    rows = read_manifest(after / "c")
    ok = [r for r in rows if r["status"] == "ok"]
    assert len(rows) == 4 and len(ok) == 2, rows
    for r in rows:
        if r["status"] == "ok":
            assert sf.info(after / "c" / r["output"]).frames == 48_000
        else:
            assert r["error"].endswith("': no space left on device"), r
    # A rerun of it on a disk with no room left: one line, exit 1, and the
    # manifest of the first run is still there, untouched.
    done, again = corpus_on(tmp_path / "full", 200 + 8, fill=1000, before=after)
    assert done.returncode == 1, done.stderr
    errors = [line for line in done.stderr.splitlines() if line.startswith("valtrea: error: ")]
    assert len(errors) == 1 and errors[0].endswith("no space left on device; nothing was converted"), done.stderr
    assert "Traceback" not in done.stderr
    assert (again / "c" / "manifest.jsonl").read_bytes() == (after / "c" / "manifest.jsonl").read_bytes()


def test_command_line_summary(corpus, corpus_model, tmp_path, capsys):
    root, names = corpus
    src = tmp_path / "in"
    src.mkdir()
    for rel in (names[1], BROKEN[0]):
        (src / Path(rel).name).write_bytes((root / rel).read_bytes())
    code = valtrea_main(["corpus", str(src), str(tmp_path / "out"), "-m", str(corpus_model), "--speakers", "all", "--pitch-shifts", "0,1.5"])
    text = capsys.readouterr().out
    assert code == 1
    assert "2 files x 8 voices = 16 outputs" in text and "converted 8 outputs" in text and "1 file failed (8 outputs)" in text
    assert "broken.wav" in text and "s of audio per second" in text


def _other_model(tmp_path: Path) -> Path:
    from valtrea.demo import write_demo_model

    return write_demo_model(tmp_path / "other", "keltor", weights="random", seed=1)


@pytest.mark.parametrize(
    "case, message",
    [
        ("missing input", "not found"),
        ("text file as input", "neither a folder nor a manifest"),
        ("csv without a path column", "no 'path' column"),
        ("jsonl with a bad line", "line 2: not JSON"),
        ("output is a file", "is a file"),
        ("output holds the input", "must not hold the input"),
        ("unknown speaker", "no speaker 'tenor'"),
        ("speaker out of range", "out of range"),
        ("unknown format", "unknown audio format"),
        ("other model in the output", "another model"),
        ("no ray", "pip install 'valtrea[ray]'"),
    ],
)
def test_errors_are_one_line_before_any_work(corpus, corpus_model, tmp_path, monkeypatch, capsys, case, message):
    src = str(corpus[0])
    out = tmp_path / "out"
    extra: list[str] = []
    if case == "missing input":
        src = str(tmp_path / "nothing")
    elif case == "text file as input":
        src = str(corpus[0] / "odd" / "transcript.txt")
    elif case == "csv without a path column":
        (tmp_path / "l.csv").write_text("file\na.wav\n")
        src = str(tmp_path / "l.csv")
    elif case == "jsonl with a bad line":
        (tmp_path / "l.jsonl").write_text('{"path": "a.wav"}\n{"path": \n')
        src = str(tmp_path / "l.jsonl")
    elif case == "output is a file":
        out.write_text("")
    elif case == "output holds the input":
        out = corpus[0].parent
    elif case == "unknown speaker":
        extra = ["--speakers", "0,tenor"]
    elif case == "speaker out of range":
        extra = ["--speakers", "4"]
    elif case == "unknown format":
        extra = ["--format", "xyz"]
    elif case == "other model in the output":
        (tmp_path / "empty").mkdir()
        convert_corpus(tmp_path / "empty", out, model=_other_model(tmp_path))
    elif case == "no ray":
        monkeypatch.setitem(sys.modules, "ray", None)  # import ray raises ImportError
        extra = ["--ray"]
    before = sorted(out.rglob("*")) if out.is_dir() else None
    code = valtrea_main(["corpus", src, str(out), "-m", str(corpus_model), *extra])
    err = capsys.readouterr().err
    assert code == 1 and message in err and err.count("\n") == 1, err
    if before is not None:
        assert sorted(out.rglob("*")) == before  # nothing written


@pytest.mark.parametrize("rate, message", [("500", "500 Hz is outside"), ("10000000", "10000000 Hz is outside"),
                                           ("fast", "'fast' is not a rate")])
def test_output_rate_is_checked_as_convert_checks_it(corpus, corpus_model, tmp_path, capsys, rate, message):
    out = tmp_path / "out"
    code = valtrea_main(["corpus", str(corpus[0]), str(out), "-m", str(corpus_model), "-r", rate])
    assert code == 2 and message in capsys.readouterr().err
    assert not out.exists()


def _zero_bytes(path: Path) -> None:
    path.write_bytes(b"")


def _header_only(path: Path) -> None:
    # A WAV header that announces 4.79 s, and no samples after it.
    sf.write(path, np.full(round(4.79 * 16_000), 0.1, np.float32), 16_000, subtype="PCM_16")
    path.write_bytes(path.read_bytes()[:44])


@pytest.mark.parametrize("make, reason", [(_zero_bytes, "is empty (0 bytes)"),
                                          (_header_only, "holds no audio (its header announces 4.79 s)")])
def test_a_file_without_audio_fails_alike_in_convert_pitch_and_corpus(corpus_model, tmp_path, capsys, make, reason):
    src = tmp_path / "in" / "x.wav"
    src.parent.mkdir()
    make(src)
    said = f"audio file '{src}' {reason}"
    for argv, output in ((["convert", src, "-o", tmp_path / "x.out.wav"], tmp_path / "x.out.wav"),
                         (["pitch", src, "-o", tmp_path / "x.csv"], tmp_path / "x.csv")):
        code = valtrea_main([str(a) for a in [argv[0], "-m", corpus_model, *argv[1:]]])
        out, err = capsys.readouterr()
        assert (code, out, err) == (1, "", f"valtrea: error: {said}\n"), argv[0]
        assert not output.exists()
    out = tmp_path / "out"
    code = valtrea_main(["corpus", str(src.parent), str(out), "-m", str(corpus_model)])
    text = capsys.readouterr().out
    assert code == 1 and "1 file failed (1 output):" in text and f"  {src}: {said}\n" in text, text
    assert [r["error"] for r in read_manifest(out)] == [said] and not list(out.rglob("*.wav"))
    assert valtrea_main(["corpus", "-q", str(src.parent), str(out), "-m", str(corpus_model)]) == 1
    assert capsys.readouterr().err == f"valtrea: error: 1 file failed; see {out / 'manifest.jsonl'}\n"


def test_the_summary_lists_failures_in_the_sources_order(corpus_model, tmp_path, capsys):
    # a.flac fails while it converts (its decoder loses sync half-way), b.wav
    # when it is first looked at.
    src = tmp_path / "in"
    src.mkdir()
    sf.write(src / "a.flac", speech_like_signal(3.0, 16_000), 16_000)
    damaged = bytearray((src / "a.flac").read_bytes())
    for i in range(len(damaged) // 2, len(damaged) // 2 + 400):
        damaged[i] ^= 0x5A
    (src / "a.flac").write_bytes(bytes(damaged))
    (src / "b.wav").write_bytes(b"")
    assert valtrea_main(["corpus", str(src), str(tmp_path / "out"), "-m", str(corpus_model)]) == 1
    failed = [line.split(":")[0].strip() for line in capsys.readouterr().out.splitlines() if line.startswith("  ")]
    assert failed == [str(src / "a.flac"), str(src / "b.wav")]
