"""The trained voices that ship with valtrea: written as a model directory, loaded and played."""

from __future__ import annotations

import numpy as np
import pytest

import valtrea
from valtrea.cli import main
from valtrea.demo import demo_phrase
from valtrea.voices import TRAINED_DIR, TRAINED_NOTICE, write_trained_model

pytestmark = pytest.mark.skipif(not (TRAINED_DIR / "waveform.bin").exists(), reason="no trained voice in this tree")


def test_trained_model_loads_and_speaks_every_speaker(tmp_path):
    model = valtrea.load_model(write_trained_model(tmp_path / "trained"))
    assert model.spec.form == "keltor"
    assert tuple(model.speaker_names) == ("slt", "kal", "awb", "rms")
    assert model.delay_hops == 2  # its generator is taught to speak two hops late
    x = demo_phrase(1.0).samples
    outputs = [valtrea.convert(model, x, 16_000, speaker=name) for name in model.speaker_names]
    for y in outputs:
        assert y.shape == (24_000,) and np.isfinite(y).all() and np.sqrt(np.mean(y**2)) > 1e-3
    # Each speaker row makes a different voice.
    assert np.abs(outputs[0] - outputs[1]).max() > 1e-3


def test_demo_model_command_writes_the_trained_voice(capsys, tmp_path):
    code = main(["demo-model", str(tmp_path / "t"), "--voice", "trained"])
    out, err = capsys.readouterr()
    assert code == 0, err
    assert TRAINED_NOTICE in out + err
    assert valtrea.load_model(tmp_path / "t").num_speakers == 4


@pytest.mark.parametrize("extra", [["--form", "mirran"], ["--random"]])
def test_trained_voice_refuses_options_it_cannot_honour(capsys, tmp_path, extra):
    assert main(["demo-model", str(tmp_path / "t"), "--voice", "trained", *extra]) == 2
    assert "--voice trained" in capsys.readouterr().err
    assert not (tmp_path / "t").exists()
