"""The valtrea command: subcommands, outputs, and one-line errors with non-zero exit codes."""

from __future__ import annotations

import csv
import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from valtrea.cli import main
from valtrea.demo import speech_like_signal
from valtrea.manifest import write_manifest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bad_input import BAD_SAMPLES, check_back_to_normal, spoiled  # noqa: E402
from small_disk import run_on_a_small_disk  # noqa: E402


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def assert_one_line_error(code, err, fragment):
    assert code == 1
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("valtrea: error: ") and fragment in lines[0], lines[0]
    assert "Traceback" not in err


@pytest.fixture
def clip(tmp_path) -> Path:
    path = tmp_path / "clip.wav"
    x = speech_like_signal(0.12, 44_100)
    sf.write(path, np.stack([x, x], axis=1), 44_100)
    return path


def test_convert_one_file(capsys, keltor_dir, clip):
    code, out, err = run(capsys, "convert", "-m", keltor_dir, clip, "--speaker", "demo2", "-p", "-2")
    assert code == 0, err
    dst = clip.with_name("clip.converted.wav")
    assert out.strip() == f"{clip} -> {dst}"
    info = sf.info(dst)
    assert info.samplerate == 24_000 and info.channels == 1 and info.frames == round(0.12 * 24_000)


def test_convert_several_files_into_a_directory(capsys, keltor_dir, clip, tmp_path):
    other = tmp_path / "other.flac"
    sf.write(other, speech_like_signal(0.05, 16_000), 16_000)
    code, out, err = run(capsys, "convert", "-m", keltor_dir, clip, other, "-o", tmp_path / "out", "-r", "input", "-s", "0:1,1:1")
    assert code == 0, err
    assert sf.info(tmp_path / "out" / "clip.wav").samplerate == 44_100
    assert sf.info(tmp_path / "out" / "other.wav").frames == 800


def test_convert_goes_on_after_a_bad_file_and_fails(capsys, keltor_dir, clip, tmp_path):
    code, out, err = run(capsys, "convert", "-m", keltor_dir, tmp_path / "nope.wav", clip, "-o", tmp_path / "out")
    assert_one_line_error(code, err, f"audio file '{tmp_path / 'nope.wav'}' not found")
    assert (tmp_path / "out" / "clip.wav").exists()


@pytest.mark.parametrize(
    "case, fragment",
    [
        ("missing model file", "waveform file"),
        ("wrong-size model file", "is 3,434,111 bytes; a pitch file is 3,434,112 bytes"),
        ("manifest typo", "unknown key 'fomr' in valtrea.toml (did you mean 'form'?)"),
        ("speaker out of range", "speaker index 9 is out of range: this model has 4 speakers (0 to 3)"),
        ("unknown speaker name", "no speaker named 'nobody'"),
        ("unreadable audio", "cannot read audio file"),
        ("missing audio", "not found"),
    ],
)
def test_user_errors_are_one_line_with_exit_code_1(capsys, keltor_dir, clip, tmp_path, case, fragment):
    model = tmp_path / "model"
    model.mkdir()
    for name in ("phone.bin", "pitch.bin", "waveform.bin", "speakers.bin"):
        os.symlink(keltor_dir / name, model / name)
    manifest = (keltor_dir / "valtrea.toml").read_text()
    src, speaker = clip, "0"
    if case == "missing model file":
        (model / "waveform.bin").unlink()
    elif case == "wrong-size model file":
        (model / "pitch.bin").unlink()
        with open(model / "pitch.bin", "wb") as f:
            f.truncate(3_434_111)
    elif case == "manifest typo":
        manifest = manifest.replace("form =", "fomr =")
    elif case == "speaker out of range":
        speaker = "9"
    elif case == "unknown speaker name":
        speaker = "nobody"
    elif case == "unreadable audio":
        src = tmp_path / "bad.wav"
        src.write_bytes(os.urandom(300))
    elif case == "missing audio":
        src = tmp_path / "gone.wav"
    (model / "valtrea.toml").write_text(manifest)
    code, out, err = run(capsys, "convert", "-m", model, src, "-s", speaker, "-o", tmp_path / "o.wav")
    assert_one_line_error(code, err, fragment)
    assert not (tmp_path / "o.wav").exists()


def test_usage_errors_exit_2(capsys, keltor_dir, clip):
    assert run(capsys, "convert")[0] == 2  # no input (without -m the built-in demo voice is used)
    assert run(capsys, "convert", "-m", keltor_dir, clip, "-p", "up")[0] == 2
    assert run(capsys, "frobnicate")[0] == 2
    assert run(capsys, "--help")[0] == 0


def test_the_module_entry_point_reports_errors_without_traceback(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "valtrea", "info", str(tmp_path / "nowhere")],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        timeout=120,
    )
    assert result.returncode == 1
    assert result.stderr.strip() == f"valtrea: error: model '{tmp_path / 'nowhere'}': no such directory"


def test_traceback_flag_shows_the_error(keltor_dir, tmp_path):
    with pytest.raises(Exception, match="no such directory"):
        main(["info", str(tmp_path / "nowhere"), "--traceback"])


def test_info(capsys, keltor_dir, tmp_path):
    code, out, err = run(capsys, "info", keltor_dir)
    assert code == 0, err
    assert "form:      keltor" in out
    assert "speakers:  4: 0 demo0, 1 demo1, 2 demo2, 3 demo3" in out
    assert "delay:     0 hops (0 ms) after the engine's own latency" in out
    assert "(10,847,360 bytes)" in out and out.strip().endswith("status:    valid")
    entries = {"form": "keltor", "name": "late", "delay_hops": 2}
    entries.update({k: str(keltor_dir / f"{k}.bin") for k in ("phone", "pitch", "waveform", "speakers")})
    write_manifest(tmp_path, entries)
    code, out, err = run(capsys, "info", tmp_path)
    assert code == 0, err
    assert "delay:     2 hops (20 ms) after the engine's own latency" in out


def test_pitch_writes_one_csv_row_per_hop(capsys, keltor_dir, clip, tmp_path):
    code, out, err = run(capsys, "pitch", "-m", keltor_dir, clip, "-o", tmp_path / "p.csv")
    assert code == 0, err
    with open(tmp_path / "p.csv") as f:
        rows = list(csv.reader(f))
    assert rows[0] == [
        "time_s",
        "voiced",
        "quantized_pitch",
        "frequency_hz",
        "loudness",
        "class0_probability",
        "octave_below_ratio",
        "octave_above_ratio",
    ]
    body = rows[1:]
    assert len(body) == 12  # 0.12 s = 1920 samples at 16 kHz = 12 hops
    assert [r[0] for r in body[:3]] == ["0.01", "0.02", "0.03"]
    assert {r[1] for r in body} == {"0", "1"}  # silent start, then the voice
    for r in body:
        d = int(r[2])
        assert 1 <= d <= 383
        # Voiced: the pitch (to 3 decimals) and class 0 at most even; unvoiced: no frequency.
        assert (r[1] == "1") == (float(r[5]) <= 0.5)
        if r[1] == "1":
            assert float(r[3]) == pytest.approx(55 * 2 ** (d / 96), abs=5e-4)
        else:
            assert r[3] == ""


def test_pitch_matches_the_estimator(capsys, keltor, keltor_dir, tmp_path):
    x = speech_like_signal(0.05, 16_000)
    sf.write(tmp_path / "a.wav", x, 16_000, subtype="FLOAT")
    assert run(capsys, "pitch", "-m", keltor_dir, tmp_path / "a.wav")[0] == 0
    with open(tmp_path / "a.pitch.csv") as f:
        got = [int(r["quantized_pitch"]) for r in csv.DictReader(f)]
    est, ctx = keltor.pitch_estimator, keltor.pitch_estimator.new_context(1)
    assert got == [int(est(x[i : i + 160], ctx)[0][0]) for i in range(0, 800, 160)]


def test_pitch_track_rows_are_the_csv_rows(capsys, keltor, keltor_dir, clip, tmp_path):
    x, rate = sf.read(clip, dtype="float32")
    track = keltor.pitch_track(x, rate, progress=False)
    assert run(capsys, "pitch", "-m", keltor_dir, clip, "-o", tmp_path / "p.csv")[0] == 0
    with open(tmp_path / "p.csv") as f:
        written = list(csv.DictReader(f))
    rows = list(track)
    assert len(rows) == len(track) == len(written) == 12
    for row, line in zip(rows, written):
        assert list(row._fields) == list(line)
        assert f"{row.time_s:.2f}" == line["time_s"] and int(row.voiced) == int(line["voiced"])
        assert row.quantized_pitch == int(line["quantized_pitch"])
        assert (f"{row.frequency_hz:.3f}" if row.voiced else "") == line["frequency_hz"]
        assert f"{row.octave_above_ratio:.6g}" == line["octave_above_ratio"]
    assert track[-1] == rows[-1] and track[np.int64(3)] == rows[3]
    first = track[:2]
    assert len(first) == 2 and list(first) == rows[:2]
    voiced = track[track.voiced]
    assert len(voiced) == int(track.voiced.sum()) > 0 and all(r.voiced for r in voiced)
    with pytest.raises(IndexError):
        track[12]


def test_pitch_plot(capsys, keltor_dir, clip, tmp_path):
    pytest.importorskip("matplotlib")
    code, out, err = run(capsys, "pitch", "-m", keltor_dir, clip, "--plot")
    assert code == 0, err
    png = clip.with_name("clip.pitch.png")
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("low, high", [(95, 180), (180, 420), (60, 800)])
def test_pitch_plot_reads_in_hz(keltor, low, high):
    # Whatever the voice's range, the pitch axis shows several plain numbers of
    # Hz, not matplotlib's powers of ten ("2x10^2").
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from valtrea.pitch_track import PitchTrack, bin_frequency

    bins = np.round(96 * np.log2(np.geomspace(low, high, 50) / 55)).astype(np.int32)
    track = PitchTrack(np.arange(1, 51) / 100, bins, bin_frequency(bins), np.zeros((50, 4), np.float32))
    fig, ax = plt.subplots()
    try:
        track.draw(ax)
        fig.canvas.draw()
        bottom, top = ax.get_ylim()
        labels = [(t.get_text(), y) for t, y in zip(ax.get_yticklabels(), ax.get_yticks()) if bottom <= y <= top]
        labels += [(t.get_text(), None) for t in ax.get_yticklabels(minor=True) if t.get_text()]
    finally:
        plt.close(fig)
    assert len(labels) >= 3, labels
    assert all(text.isdigit() and int(text) == y for text, y in labels), labels


def test_pitch_plot_without_matplotlib(capsys, keltor_dir, clip, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    code, out, err = run(capsys, "pitch", "-m", keltor_dir, clip, "--plot")
    assert_one_line_error(code, err, "pip install 'valtrea[plot]'")
    # Said before the work: nothing was written.
    assert not clip.with_name("clip.pitch.csv").exists()


def _digest(directory: Path) -> dict[str, str]:
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(directory.iterdir())}


def test_demo_model_is_deterministic_and_exactly_sized(capsys, demo_dirs, tmp_path):
    code, out, err = run(capsys, "demo-model", tmp_path / "m", "--form", "mirran")
    assert code == 0, err
    assert "designed demo voice" in out
    sizes = {p.name: p.stat().st_size for p in (tmp_path / "m").iterdir()}
    assert sizes["phone.bin"] == 10_847_360 and sizes["pitch.bin"] == 3_434_112
    assert sizes["waveform.bin"] == 8_870_400 and sizes["speakers.bin"] == 4 * 512
    assert _digest(tmp_path / "m") == _digest(demo_dirs["mirran"])
    # The forms share their phone and pitch networks.
    assert _digest(demo_dirs["keltor"])["phone.bin"] == _digest(demo_dirs["mirran"])["phone.bin"]


def test_demo_model_options(capsys, tmp_path):
    code, out, err = run(capsys, "demo-model", tmp_path / "m", "--speakers", "2", "--seed", "7")
    assert code == 0, err
    assert (tmp_path / "m" / "speakers.bin").stat().st_size == 1024
    assert run(capsys, "demo-model", tmp_path / "n", "--speakers", "0")[0] == 2


def test_demo_runs_every_builtin_voice_and_reports_real_time_factors(capsys, tmp_path):
    code, out, err = run(capsys, "demo", "-o", tmp_path / "d", "--seconds", "0.1")
    assert code == 0, err
    assert "trained voices" in out and "designed demo voice" in out
    for voice in ("trained", "designed-keltor", "designed-mirran"):
        line = next(l for l in out.splitlines() if l.strip().startswith(f"{voice}:"))
        assert "real-time factor: phone" in line and "waveform" in line and "total" in line
        info = sf.info(tmp_path / "d" / f"phrase-{voice}.wav")
        assert info.samplerate == 24_000 and info.frames == 2400
    assert sf.info(tmp_path / "d" / "phrase.wav").frames == 1600
    # The shipped sentence (3.75 s at 16 kHz), said again by three trained voices.
    assert sf.info(tmp_path / "d" / "sentence.wav").frames == 60_000
    for name in ("ljspeech", "john", "bryce"):
        y, rate = sf.read(tmp_path / "d" / f"sentence-{name}.wav")
        assert rate == 24_000 and len(y) == 90_000 and np.sqrt(np.mean(y**2)) > 0.01


@pytest.mark.parametrize("where, fragment", [("file.wav", "'{t}/file.wav' is not a folder; --output-dir names a folder"),
                                             ("file.wav/sub", "cannot create the folder '{t}/file.wav/sub'")])
def test_demo_refuses_its_folder_before_saying_anything(capsys, tmp_path, where, fragment):
    (tmp_path / "file.wav").write_bytes(b"keep")
    code, out, err = run(capsys, "demo", "-o", tmp_path / where)
    assert out == ""
    assert_one_line_error(code, err, fragment.format(t=tmp_path))
    assert (tmp_path / "file.wav").read_bytes() == b"keep"


# --- outputs and paths: refused up front, in one line, losing nothing ---------------------


def _layout(tmp_path: Path, clip: Path) -> dict[str, Path]:
    """Inputs whose default or -o outputs collide, and paths that cannot be written."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    for name in ("in.flac", "a/x.wav", "b/x.wav"):
        data, rate = sf.read(clip)
        sf.write(tmp_path / name, data, rate)
    (tmp_path / "in.ogg").write_bytes((tmp_path / "in.flac").read_bytes())
    (tmp_path / "file.wav").write_bytes(clip.read_bytes())
    (tmp_path / "locked").mkdir()
    return {"clip": clip}


@pytest.mark.parametrize(
    "case, argv, fragment",
    [
        (
            "two inputs, one default output",
            ["{t}/in.ogg", "{t}/in.flac"],
            "'{t}/in.ogg' and '{t}/in.flac' would both be written to '{t}/in.converted.wav'",
        ),
        ("two inputs, one output in -o DIR", ["{t}/a/x.wav", "{t}/b/x.wav", "-o", "{t}/out"], "would both be written to '{t}/out/x.wav'"),
        ("an output over another input", ["{t}/in.flac", "{t}/in.converted.wav"], "would overwrite '{t}/in.converted.wav', another input"),
        ("the output over its own input", ["{t}/in.flac", "-o", "{t}/in.flac"], "refusing to overwrite the input '{t}/in.flac'"),
        ("missing folder", ["{t}/in.flac", "-o", "{t}/nosuchdir/out.wav"], "cannot write '{t}/nosuchdir/out.wav': folder '{t}/nosuchdir' does not exist"),
        ("a file as folder", ["{t}/in.flac", "-o", "{t}/file.wav/out.wav"], "cannot write '{t}/file.wav/out.wav': '{t}/file.wav' is a file, not a folder"),
        ("a file deeper as folder", ["{t}/in.flac", "-o", "{t}/file.wav/sub/out.wav"], "'{t}/file.wav' is a file, not a folder"),
        ("several inputs, -o a file", ["{t}/a/x.wav", "{t}/in.flac", "-o", "{t}/file.wav"], "'{t}/file.wav' is not a folder"),
        ("unwritable folder", ["{t}/in.flac", "-o", "{t}/locked/out.wav"], "no permission to write in folder '{t}/locked'"),
        ("unknown format", ["{t}/in.flac", "-o", "{t}/out.xyz"], "unknown audio format '.xyz'"),
    ],
)
def test_output_problems_are_refused_before_any_work(capsys, keltor_dir, clip, tmp_path, monkeypatch, case, argv, fragment):
    _layout(tmp_path, clip)
    real_access = os.access
    # Root may write anywhere; the refusal is what is tested, so the folder is
    # made unwritable as far as the check can tell.
    monkeypatch.setattr(os, "access", lambda p, mode, **kw: False if Path(p) == tmp_path / "locked" else real_access(p, mode, **kw))
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    t = str(tmp_path)
    code, out, err = run(capsys, "convert", "-m", keltor_dir, *[a.format(t=t) for a in argv])
    assert_one_line_error(code, err, fragment.format(t=t))
    assert out == ""
    after = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    assert after == before or case == "two inputs, one output in -o DIR" and set(after) - set(before) == {Path("out")}


def test_the_same_input_twice_is_converted_once(capsys, keltor_dir, clip):
    code, out, err = run(capsys, "convert", "-m", keltor_dir, clip, clip)
    assert code == 0, err
    assert out.strip() == f"{clip} -> {clip.with_name('clip.converted.wav')}"


def test_an_output_that_cannot_be_finished_leaves_no_partial_file(capsys, keltor_dir, clip, tmp_path, monkeypatch):
    # The folder disappears while the conversion runs: one line naming the
    # user's path, no traceback, nothing left behind.
    import valtrea.audio as audio

    target = tmp_path / "gone"
    target.mkdir()
    real_close = audio.AudioWriter.close

    def close(self, keep=True):
        for p in target.iterdir():
            p.unlink()
        target.rmdir()
        real_close(self, keep)

    monkeypatch.setattr(audio.AudioWriter, "close", close)
    code, out, err = run(capsys, "convert", "-m", keltor_dir, clip, "-o", target / "out.wav")
    assert_one_line_error(code, err, f"cannot write '{target / 'out.wav'}'")
    assert not target.exists()


# --- values that are probably mistakes: a warning, or a refusal when surely one ----------------


def _antiphase(tmp_path: Path) -> Path:
    x = speech_like_signal(0.3, 16_000)
    path = tmp_path / "antiphase.wav"
    sf.write(path, np.stack([x, -x], axis=1), 16_000)
    return path


def _truncated(tmp_path: Path) -> Path:
    path = tmp_path / "cut.wav"
    sf.write(path, speech_like_signal(0.4, 16_000), 16_000, subtype="PCM_16")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    return path


def _with_nan(tmp_path: Path) -> Path:
    x = speech_like_signal(0.3, 16_000)
    x[2_400] = np.nan
    path = tmp_path / "nan.wav"
    sf.write(path, x, 16_000, subtype="FLOAT")
    return path


@pytest.mark.parametrize(
    "make, extra, code_wanted, stream, fragment",
    [
        (None, ["-p", "100"], 0, "warning", "a pitch shift of 100 semitones takes most voices beyond the pitch range"),
        (None, ["-p", "-30"], 0, "warning", "pitches are held at its bottom"),
        (None, ["-p", "12"], 0, None, None),
        (_antiphase, [], 0, "warning", "the channels of '{src}' cancel out when mixed to mono"),
        (_truncated, [], 0, "warning", "audio file '{src}' is cut short: its header announces 0.40 s but it holds 0.20 s"),
        (_with_nan, [], 0, "warning",
         "audio file '{src}' holds a sample that is NaN, infinite or outside -65536 .. 65536 (at 0.150 s); "
         "converted as silence (NaN, infinite) or held at the limit"),
        (None, ["-r", "10000000"], 2, "usage", "10000000 Hz is outside 1 000 .. 384 000 Hz"),
        (None, ["-r", "500"], 2, "usage", "500 Hz is outside"),
    ],
)
def test_suspicious_values_warn_or_are_refused(capsys, keltor_dir, clip, tmp_path, make, extra, code_wanted, stream, fragment):
    src = make(tmp_path) if make else clip
    code, out, err = run(capsys, "convert", "-m", keltor_dir, src, "-o", tmp_path / "o.wav", *extra)
    assert code == code_wanted, err
    lines = err.strip().splitlines()
    if stream is None:
        assert lines == []
    elif stream == "usage":
        assert fragment in lines[-1]
    else:
        assert len(lines) == 1, err
        assert lines[0].startswith(f"valtrea: {stream}: ") and fragment.format(src=src) in lines[0], lines[0]
    assert (tmp_path / "o.wav").exists() == (code_wanted == 0)


@pytest.fixture(scope="module")
def sentence_44k_stereo(tmp_path_factory) -> tuple[np.ndarray, int]:
    """The shipped sentence as a 44.1 kHz stereo float recording: bad samples meet the downmix and the resampler."""
    from valtrea.audio import resample
    from valtrea.demo.run import SENTENCE

    x, rate = sf.read(SENTENCE, dtype="float32")
    y = resample(x, rate, 44_100)
    return np.stack([y, 0.9 * y], axis=1), 44_100


@pytest.mark.parametrize("bad", list(BAD_SAMPLES))
def test_bad_samples_convert_as_silence_or_the_limit(capsys, sentence_44k_stereo, tmp_path, bad):
    # One hop of bad samples 1 s in, converted by the built-in trained voices:
    # one warning line with its time, exit 0, and an output that is finite
    # and back to the undisturbed conversion's level, without offset, within
    # the recovery time.
    x, rate = sentence_44k_stereo
    start = rate
    spoiled_x = spoiled(x, BAD_SAMPLES[bad], start, rate // 100)
    sf.write(tmp_path / "in.wav", spoiled_x, rate, subtype="FLOAT")
    sf.write(tmp_path / "clean.wav", x, rate, subtype="FLOAT")
    code, _, err = run(capsys, "convert", tmp_path / "in.wav", tmp_path / "clean.wav", "-o", tmp_path / "out")
    assert code == 0, err
    warnings = [line for line in err.splitlines() if line.startswith("valtrea: warning: ")]
    if bad == "denormals":
        assert warnings == []  # ordinary samples: nothing replaced, nothing said
    else:
        assert len(warnings) == 1, err
        replaced = int(np.count_nonzero(~(np.abs(spoiled_x[:, 0]) <= 65536)))
        assert f"'{tmp_path / 'in.wav'}' holds {replaced} samples that are NaN, infinite or outside " in warnings[0]
        assert "-65536 .. 65536 (the first at 1.000 s)" in warnings[0]
    y, out_rate = sf.read(tmp_path / "out" / "in.wav", dtype="float32")
    undisturbed, _ = sf.read(tmp_path / "out" / "clean.wav", dtype="float32")
    check_back_to_normal(y, undisturbed, out_rate, 1.01)


def test_a_full_disk_is_said_in_one_line(keltor_dir, tmp_path):
    # Two seconds of output (94 kB) on a disk with room for one of them:
    # the first is written, the second fails with the reason, exit 1, and
    # nothing half-written is left.
    src = tmp_path / "in.wav"
    sf.write(src, speech_like_signal(2.0, 16_000), 16_000)
    other = tmp_path / "other.wav"
    sf.write(other, speech_like_signal(2.0, 16_000), 16_000)
    disk = tmp_path / "disk"
    done, after = run_on_a_small_disk(
        160, disk, [sys.executable, "-m", "valtrea", "convert", "-m", str(keltor_dir), str(src), str(other), "-o", str(disk / "out")]
    )
    assert done.returncode == 1, done.stderr
    errors = [line for line in done.stderr.splitlines() if line.startswith("valtrea: error: ")]
    assert errors == [f"valtrea: error: cannot write '{disk / 'out' / 'other.wav'}': no space left on device"], done.stderr
    assert "Traceback" not in done.stderr
    assert sorted(p.name for p in (after / "out").iterdir()) == ["in.wav"]
    assert sf.info(after / "out" / "in.wav").frames == 48_000


def test_version_and_notes_keep_standard_output_for_results(capsys, clip, tmp_path):
    from valtrea import __version__

    code, out, err = run(capsys, "--version")
    assert code == 0 and out.strip() == f"valtrea {__version__}"
    # Refused before the built-in voice loads: no note, nothing on standard output.
    code, out, err = run(capsys, "convert", clip, "-o", tmp_path / "nowhere" / "o.wav")
    assert code == 1 and out == "" and "no model given" not in err and len(err.splitlines()) == 1


def test_several_inputs_are_reported_in_their_order(keltor_dir, tmp_path):
    # The long file finishes last and the missing one is found first; the
    # lines still follow the command line (errors and results alike).
    names = ["long.wav", "missing.wav", "short.wav", "middle.flac"]
    for name, seconds in (("long.wav", 1.5), ("short.wav", 0.05), ("middle.flac", 0.4)):
        sf.write(tmp_path / name, speech_like_signal(seconds, 16_000), 16_000)
    result = subprocess.run([sys.executable, "-m", "valtrea", "convert", "-m", str(keltor_dir), *names, "-o", "out"],
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"long.wav -> {Path('out', 'long.wav')}",
        "valtrea: error: audio file 'missing.wav' not found",
        f"short.wav -> {Path('out', 'short.wav')}",
        f"middle.flac -> {Path('out', 'middle.wav')}",
    ]
