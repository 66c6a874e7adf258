"""The exporter's inverse: a model directory back into the mirror, and trainers that continue from it.

A fresh machine has no checkpoints, only the committed export; training
continues from it only if reading the files back gives exactly the
exported weights (so a second export writes the same bytes) and the
trainers pick them up, with the step counts the export's name records.
"""

from __future__ import annotations

import numpy as np
import pytest
import torch

from valtrea_train.checkpoint import load, run_dir
from valtrea_train.data import TARGET_SPEAKERS
from valtrea_train.export import BUILT_IN, designed_pitch_bytes, exported_steps, parameter_bytes, read_model, write_model
from valtrea_train.phone import PhoneExtractor
from valtrea_train.waveform import WaveformGenerator
from valtrea_train.train_voice import SPEAKERS

pytestmark = pytest.mark.app


@pytest.fixture()
def exported(tmp_path):
    phone, waveform = PhoneExtractor(seed=3), WaveformGenerator("keltor", seed=4)
    speakers = np.random.default_rng(0).standard_normal((4, 256)).astype(np.float32)
    d = write_model(tmp_path / "m", form="keltor", name="trained keltor voices (phone step 12, waveform step 345)", phone=phone.p,
                    pitch=designed_pitch_bytes(), waveform=waveform.p, speakers=speakers, speaker_names=TARGET_SPEAKERS)
    return d, phone, waveform, speakers


def test_reading_an_export_back_gives_its_bytes_again(exported):
    d, phone, waveform, speakers = exported
    m = read_model(d)
    assert (m.form, m.speaker_names, m.delay_hops, m.steps) == ("keltor", list(TARGET_SPEAKERS), 2, {"phone": 12, "waveform": 345})
    assert parameter_bytes(m.phone.p) == (d / "phone.bin").read_bytes()
    assert parameter_bytes(m.waveform.p) == (d / "waveform.bin").read_bytes()
    np.testing.assert_array_equal(m.speakers, speakers.astype(np.float16).astype(np.float32))
    # The values are the stored binary16 ones: within half precision of the mirror that was exported.
    a, b = m.waveform.p["phone_in_weight"], waveform.p["phone_in_weight"]
    assert torch.allclose(a, b, rtol=1e-3, atol=1e-4) and not torch.equal(a, b)


def test_the_built_in_export_reads_back_byte_for_byte():
    m = read_model(BUILT_IN)
    assert m.steps.keys() == {"content", "voice"} and m.speaker_names == list(SPEAKERS)
    for kind, net in (("phone", m.phone), ("waveform", m.waveform)):
        assert parameter_bytes(net.p) == (BUILT_IN / f"{kind}.bin").read_bytes(), kind


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: (d / "valtrea.toml").unlink(), "no valtrea.toml"),
        (lambda d: (d / "phone.bin").write_bytes(b"\0" * 10), "bytes, expected"),
        (lambda d: (d / "valtrea.toml").write_text((d / "valtrea.toml").read_text().replace('"rms"', '"rms", "extra"')), "speaker names"),
        (lambda d: (d / "valtrea.toml").write_text((d / "valtrea.toml").read_text().replace('"keltor"', '"other"')), "form must be"),
    ],
)
def test_a_damaged_directory_is_refused_with_a_reason(exported, damage, message):
    d = exported[0]
    damage(d)
    with pytest.raises((ValueError, FileNotFoundError), match=message):
        read_model(d)


def test_exported_steps_reads_what_the_exporter_writes():
    assert exported_steps("trained keltor voices (phone step 13209, waveform step 57566)") == {"phone": 13209, "waveform": 57566}
    assert exported_steps("my voice") == {}


@pytest.mark.parametrize("trainer, run, kind", [("train_phone", "phone", "phone"), ("train_waveform", "waveform", "waveform")])
def test_a_trainer_without_checkpoint_continues_from_the_export(trainer, run, kind, exported, tmp_path, monkeypatch):
    import importlib

    d = exported[0]
    monkeypatch.setenv("VALTREA_TRAIN_CACHE", str(tmp_path / "cache"))
    importlib.import_module(f"valtrea_train.{trainer}").main(["--minutes", "0", "--init", str(d)])
    state = load(run_dir(run) / "state.pt")
    assert state["step"] == {"phone": 12, "waveform": 345}[kind]
    net = PhoneExtractor() if kind == "phone" else WaveformGenerator("keltor")
    net.load_state_dict(state["model"])
    assert parameter_bytes(net.p) == (d / f"{kind}.bin").read_bytes()
    if kind == "waveform":
        np.testing.assert_array_equal(state["speakers"].numpy(), read_model(d).speakers)


def test_export_takes_a_missing_run_from_a_model_directory(exported, tmp_path, monkeypatch):
    # A fresh machine that trained only the phone extractor exports it with the committed generator.
    from valtrea_train.checkpoint import save
    from valtrea_train.export import export_runs

    d = exported[0]
    monkeypatch.setenv("VALTREA_TRAIN_CACHE", str(tmp_path / "cache"))
    phone = PhoneExtractor(seed=9)
    save(run_dir("content") / "state.pt", model=phone.state_dict(), step=77)
    with pytest.raises(SystemExit, match="no checkpoint in run 'waveform'"):
        export_runs(tmp_path / "out", phone_run="content")
    out = export_runs(tmp_path / "out", phone_run="content", fallback=d)
    m = read_model(out)
    assert m.steps == {"phone": 77, "waveform": 345} and m.speaker_names == list(TARGET_SPEAKERS)
    assert (out / "phone.bin").read_bytes() == parameter_bytes(phone.p)
    assert (out / "waveform.bin").read_bytes() == (d / "waveform.bin").read_bytes()
    assert (out / "speakers.bin").read_bytes() == (d / "speakers.bin").read_bytes()
