"""valtrea voice create end to end on a TTS voice, a few training steps each: a complete voice, resuming, atomicity.

The speech is espeak-ng's (made here, about 50 s); no test trains for
long: the quality of a voice is benchmarks/own_voice.py's to measure.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import valtrea
from valtrea.own_voice import VoiceInterrupted, create_voice, work_folder
from valtrea.voices import TRAINED_DIR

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
    "Some have accepted it as a miracle without physical explanation.",
)

# The API's calls warn about the short speech and the text file, as they should; the CLI's test checks those lines.
pytestmark = [pytest.mark.app, pytest.mark.filterwarnings("ignore:.*minutes of speech:UserWarning", "ignore:skipped 1 file:UserWarning")]

ROOT = Path(__file__).resolve().parents[2]
TRAINING = ROOT / "training"


@pytest.fixture(scope="session")
def recordings(tmp_path_factory) -> Path:
    """Eleven sentences of one espeak-ng voice: WAV at 22 050 Hz, the last one a stereo FLAC at 44.1 kHz, and a text file."""
    if shutil.which("espeak-ng") is None:
        pytest.skip("needs espeak-ng")
    d = tmp_path_factory.mktemp("recordings")
    for i, text in enumerate(SENTENCES):
        subprocess.run(["espeak-ng", "-v", "en-us+f3", "-s", "150", "-w", str(d / f"s{i:02d}.wav"), text], check=True)
    x, rate = sf.read(d / "s10.wav")
    sf.write(d / "s10.flac", np.stack([x, x], axis=1), 44_100)  # another format, rate and channel count
    (d / "s10.wav").unlink()
    (d / "README.txt").write_text("who said what")
    return d


def voice_cli(*argv: object, **kw) -> subprocess.Popen:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(valtrea.__file__).parents[1]), str(TRAINING), env.get("PYTHONPATH", "")])
    return subprocess.Popen([sys.executable, "-m", "valtrea", "voice", "create", *map(str, argv), "--threads", "2"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, **kw)


def test_quick_voice_is_a_model_directory_that_converts(recordings, tmp_path):
    out = tmp_path / "anna"
    p = voice_cli(out, recordings, "--name", "anna", "--quick", "--steps", "3", "--no-report")
    stdout, stderr = p.communicate(timeout=300)
    assert p.returncode == 0, stderr
    assert "skipped 1 file(s) that are not audio: README.txt" in stderr
    assert "the voice will be rough" in stderr
    assert f"speaker 'anna' (3 steps); valtrea convert -m {out} -s anna" in stdout
    assert not work_folder(out).exists() and sorted(os.listdir(tmp_path)) == ["anna"]
    model = valtrea.load_model(out)
    base = valtrea.load_model(TRAINED_DIR, pitch=out / "pitch.bin")
    assert model.speaker_names == base.speaker_names + ("anna",)
    assert (model.delay_hops, model.output_ceiling, model.form) == (base.delay_hops, base.output_ceiling, base.form)
    # Quick: the generator and the base speakers' rows stay bit for bit; the new row is its own.
    assert (out / "waveform.bin").read_bytes() == (TRAINED_DIR / "waveform.bin").read_bytes()
    assert (out / "phone.bin").read_bytes() == (TRAINED_DIR / "phone.bin").read_bytes()
    assert np.array_equal(model.embeddings[:-1], base.embeddings)
    assert not any(np.array_equal(model.embeddings[-1], row) for row in base.embeddings)
    src = tmp_path / "in.flac"
    sf.write(src, sf.read(next(recordings.glob("s00.wav")))[0], 22_050)
    r = subprocess.run([sys.executable, "-m", "valtrea", "convert", "-m", str(out), "-s", "anna", str(src), "-o", str(tmp_path / "o.wav")],
                       capture_output=True, text=True, env={**os.environ, "PYTHONPATH": str(Path(valtrea.__file__).parents[1])}, timeout=120)
    assert r.returncode == 0, r.stderr
    y, rate = sf.read(tmp_path / "o.wav")
    assert rate == 24_000 and np.isfinite(y).all() and np.sqrt(np.mean(y**2)) > 1e-3


def test_interrupted_training_resumes_to_a_whole_voice(recordings, tmp_path):
    """SIGINT mid-run keeps the state (generator included) and writes nothing at DIR; the same command finishes it."""
    out = tmp_path / "bo"
    p = voice_cli(out, recordings, "--name", "bo", "--steps", "100000", "--no-report")
    state = work_folder(out) / "state.pt"
    deadline = time.time() + 240
    while not state.exists() and p.poll() is None and time.time() < deadline:
        time.sleep(0.2)
    assert state.exists(), p.communicate()[1]
    time.sleep(1.0)
    p.send_signal(signal.SIGINT)
    _, stderr = p.communicate(timeout=120)
    assert p.returncode == 130, stderr
    assert "the same command continues it" in stderr.strip().splitlines()[-1]
    assert not out.exists() and state.exists()
    # Fine-tuning saves the generator too; the second run takes it up and ends at step 3 at most.
    p = voice_cli(out, recordings, "--name", "bo", "--steps", "3", "--no-report")
    stdout, stderr = p.communicate(timeout=300)
    assert p.returncode == 0, stderr
    assert "resumed at step" in stderr
    model = valtrea.load_model(out)
    assert model.speaker_names[-1] == "bo" and not work_folder(out).exists()
    assert (out / "waveform.bin").read_bytes() != (TRAINED_DIR / "waveform.bin").read_bytes()


def test_a_failed_or_stopped_run_leaves_the_voice_that_was_there(recordings, tmp_path, monkeypatch):
    from valtrea_train import own_voice

    out = tmp_path / "v"
    first = create_voice(out, [recordings], name="cleo", quick=True, steps=2, evaluate=False, progress=False, threads=2)
    assert first.directory == out
    before = {f: (out / f).read_bytes() for f in os.listdir(out)}

    def broken(parts, directory, *args):
        (Path(directory) / "waveform.bin").write_bytes(b"half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(own_voice, "write_voice", broken)
    with pytest.raises(OSError, match="No space left"):
        create_voice(out, [recordings], name="dora", quick=True, steps=2, evaluate=False, progress=False, threads=2)
    monkeypatch.undo()
    with pytest.raises(VoiceInterrupted):
        create_voice(out, [recordings], name="dora", quick=True, steps=50, evaluate=False, progress=False, threads=2, stop=lambda: True)
    assert {f: (out / f).read_bytes() for f in os.listdir(out)} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [".v.voice-work", "v"]  # no half-made folder beside it
    # Adding a speaker to a voice of one's own: dora joins cleo in the same directory.
    result = create_voice(out, [recordings], name="dora", base=out, quick=True, steps=1, evaluate=False, progress=False, threads=2)
    assert valtrea.load_model(out).speaker_names[-2:] == ("cleo", "dora") and result.steps == 1


def test_a_quick_row_that_learned_badly_gives_way_to_the_speaker_it_started_from(recordings, tmp_path, monkeypatch):
    from valtrea_train import own_voice
    from valtrea_train.export import read_speakers

    monkeypatch.setattr(own_voice, "ROW_LR", 30.0)  # every step throws the row far off: its output is no voice at all
    said = []
    out = tmp_path / "v"
    create_voice(out, [recordings], name="fay", quick=True, steps=2, evaluate=False, progress=False, threads=2, log=said.append)
    start = next(line.rsplit(" ", 1)[1] for line in said if line.startswith("the new voice starts from base speaker"))
    assert any(line.endswith(f"keeps that speaker's row") for line in said), said
    rows = read_speakers(out / "speakers.bin")
    names = list(valtrea.load_model(out).speaker_names)
    np.testing.assert_array_equal(rows[-1], rows[names.index(start)])


@pytest.mark.parametrize("high_weight", [0.0, 1.0])  # learning the whole band; the recorded band only, the base's above
def test_full_training_measures_how_far_the_base_speakers_moved(recordings, tmp_path, monkeypatch, high_weight):
    from valtrea_train import own_voice

    monkeypatch.setattr(own_voice, "HIGH_WEIGHT", high_weight)
    seen = []
    result = create_voice(tmp_path / "v", [recordings], name="eve", steps=2, evaluate=False, threads=2,
                          progress=lambda fraction, loss, left: seen.append((fraction, loss, left)))
    assert [round(f, 2) for f, _, _ in seen] == [0.5, 1.0] and all(np.isfinite(loss) for _, loss, _ in seen)
    drift = result.base_drift
    assert len(drift["moved"]) == 4 and drift["apart"] > 0
    # Two steps at the fine-tuning rate move the base speakers far less than they differ from each other.
    assert max(drift["moved"]) < 0.1 * drift["apart"], drift


def test_judges_that_are_not_installed_leave_a_note(monkeypatch):
    from valtrea_train.judge import Judges, word_error_rate

    monkeypatch.setitem(sys.modules, "resemblyzer", None)
    monkeypatch.setitem(sys.modules, "transformers", None)
    judges = Judges()
    assert judges.embed(np.zeros(16_000, np.float32)) is None and judges.transcribe(np.zeros(16_000, np.float32)) is None
    assert [n.split(" (")[0] for n in judges.notes] == ["similarity not measured", "word error rate not measured"]
    assert word_error_rate("I just got out.", "i just got") == 0.25


def test_a_new_voice_learns_the_recorded_band_only_and_keeps_the_generators_above_it():
    """16 kHz recordings hold nothing above 8 kHz: what a fine-tuned voice says there is not learned from their silence."""
    import torch

    from valtrea_train.train_waveform import stft_loss
    from valtrea_train.voice_statistics import TOP_HZ

    rng = np.random.default_rng(5)
    spectrum = np.fft.rfft(rng.standard_normal(24_000))
    spectrum[int(len(spectrum) * TOP_HZ / 12_000) :] = 0  # speech to the top of the band, nothing above
    x = torch.from_numpy(np.fft.irfft(spectrum, n=24_000).astype(np.float32))[None]
    t = torch.arange(24_000) / 24_000
    high = x + 0.2 * torch.sin(2 * torch.pi * (TOP_HZ + 2_500) * t)
    low = x + 0.2 * torch.sin(2 * torch.pi * 3_000 * t)
    below, above = (0.0, TOP_HZ), (TOP_HZ, None)
    assert stft_loss(high, x, band=below).item() < 0.05 * stft_loss(low, x, band=below).item()
    assert stft_loss(low, x, band=above).item() < 0.3 * stft_loss(high, x, band=above).item()  # 0.15 seen: leakage
    assert stft_loss(high, x, band=(0.0, None)).item() == stft_loss(high, x).item()
