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
    assert tuple(model.speaker_names) == ("ljspeech", "cori", "john", "bryce")
    assert model.delay_hops == 3  # its generator is taught to speak three hops late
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


def _tone(hz: float, amplitude: float, seconds: float = 1.0) -> np.ndarray:
    t = np.arange(int(seconds * 16_000)) / 16_000
    return (amplitude * np.sin(2 * np.pi * hz * t)).astype(np.float32)


# Input far beyond full scale, where the trained generator's level, which
# follows the input's, would pass full scale without the ceiling.
OVERDRIVEN = {
    "sine 110 Hz x2": lambda: _tone(110, 2.0),
    "sine 220 Hz x10": lambda: _tone(220, 10.0),
    "sine 330 Hz at the input limit": lambda: _tone(330, 65536.0),
    "noise x4": lambda: np.random.default_rng(3).uniform(-4, 4, 16_000).astype(np.float32),
    "speech x8 with a hop of 1e20": lambda: np.concatenate([demo_phrase(1.0).samples * 8, np.full(160, 1e20)]),
}


@pytest.mark.parametrize("signal", list(OVERDRIVEN))
def test_the_trained_voices_keep_their_output_ceiling(signal):
    from valtrea.demo import default_model

    model = default_model()
    ceiling = model.output_ceiling
    assert ceiling == 0.9375
    knee = np.float32(ceiling) * np.float32(0.875)
    x = OVERDRIVEN[signal]()
    loudest = 0.0
    for speaker in model.speaker_names:
        for shift in (-12, 0, 12):
            y = model.stream(speaker=speaker, pitch_shift=shift).process(x)
            assert np.isfinite(y).all()
            loudest = max(loudest, float(np.abs(y).max()))
    assert knee < loudest <= ceiling, loudest


def test_the_ceiling_leaves_what_stays_below_its_knee_as_it_is():
    # The same voice without the ceiling, against a float64 reference of the
    # bend: the samples below the knee are the generator's own, bit for bit,
    # the rest follows the curve.
    from valtrea.demo import default_model

    model = default_model()
    spec = model.spec
    bare = valtrea.load_model(form=spec.form, phone=spec.phone, pitch=spec.pitch, waveform=spec.waveform,
                              speakers=spec.speakers, delay_hops=spec.delay_hops)
    assert bare.output_ceiling is None
    x = np.concatenate([demo_phrase(1.0).samples, _tone(220, 10.0, 0.5)])
    y = model.stream(speaker=1).process(x).astype(np.float64)
    raw = bare.stream(speaker=1).process(x).astype(np.float64)
    ceiling, knee = 0.9375, 0.9375 * 0.875
    below = np.abs(raw) <= knee
    assert below.mean() > 0.5 and (~below).sum() > 100
    np.testing.assert_array_equal(y[below], raw[below])
    span = ceiling - knee
    u = (np.abs(raw[~below]) - knee) / span
    np.testing.assert_allclose(y[~below], np.sign(raw[~below]) * (knee + span * u / (1 + u)), rtol=0, atol=1e-6)
    assert np.abs(raw).max() > 1.0 and np.abs(y).max() <= ceiling
