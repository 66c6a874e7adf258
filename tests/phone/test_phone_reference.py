"""The phone extractor, driven from Python hop by hop, against an independent
whole-sequence float64 model of the same network on a random model."""

import importlib.util
import pathlib

import numpy as np
import pytest
from valtrea import keltor

_HERE = pathlib.Path(__file__).parent
_spec = importlib.util.spec_from_file_location("phone_reference", _HERE / "phone_reference.py")
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

HOPS = 320
RATE = 16000


def speech_like_signal(hops, seed):
    """Segments of 40 hops: voiced tones with gliding and vibrating pitch and
    a syllable-rate envelope, noise, exact silence, a clipped loud passage and
    a very quiet mixture."""
    rng = np.random.default_rng(seed)
    n = hops * ref.HOP
    t = np.arange(n) / RATE

    def voiced(f_start, f_end, level):
        f0 = np.linspace(f_start, f_end, n) * (1.0 + 0.03 * np.sin(2 * np.pi * 5.5 * t))
        phase = 2 * np.pi * np.cumsum(f0) / RATE
        tone = sum(np.sin(k * phase) / k for k in range(1, 11))
        envelope = 0.6 + 0.4 * np.sin(2 * np.pi * 4.0 * t) ** 2
        return level * envelope * tone / 2.0

    segments = [
        voiced(90, 260, 0.3),
        0.1 * rng.standard_normal(n),
        np.zeros(n),
        np.clip(voiced(180, 140, 1.4), -1.0, 1.0),
        0.01 * (voiced(120, 200, 1.0) + rng.standard_normal(n)),
        voiced(300, 110, 0.5) + 0.02 * rng.standard_normal(n),
    ]
    seg = 40 * ref.HOP
    x = np.empty(n)
    for i in range(0, n, seg):
        x[i : i + seg] = segments[(i // seg) % len(segments)][i : i + seg]
    return x.astype(np.float32)


@pytest.fixture(scope="module")
def random_model(tmp_path_factory):
    params = ref.random_parameters(seed=1234)
    path = tmp_path_factory.mktemp("phone") / "phone.bin"
    ref.write_parameter_file(params, path)
    assert path.stat().st_size == 10_847_360
    model = keltor.PhoneExtractor()
    model.read_parameters(str(path))
    return model, params


def run_engine(model, samples):
    context = model.new_context(1)
    hops = samples.size // ref.HOP
    out = np.empty((hops, 256), dtype=np.float32)
    for h in range(hops):
        features = model(samples[h * ref.HOP : (h + 1) * ref.HOP], context)
        assert features.shape == (1, 256) and features.dtype == np.float32
        out[h] = features[0]
    return out


def test_stream_matches_float64_reference(random_model):
    model, params = random_model
    samples = speech_like_signal(HOPS, seed=5)
    expected = ref.phone_features(params, samples.astype(np.float64))
    got = run_engine(model, samples).astype(np.float64)

    # The reference must exercise the network: outputs of order one, varying
    # from hop to hop, and no saturated gates hiding errors.
    assert 0.3 < np.sqrt(np.mean(expected**2)) < 10.0
    assert np.std(np.diff(expected, axis=0)) > 0.1

    # Both sides use the same binary16 weights, so the differences come from
    # single-precision rounding (about 6e-8 per operation, growing with the
    # square root of the 256- to 768-term sums), fast_exp (about 4e-7) and
    # above all the approximate reciprocal in every GRU gate: sigma is off by
    # up to 1.5 * 2^-12 = 3.7e-4 relative, tanh by twice that. These errors
    # enter the hidden states every hop and, through the layer norms, every
    # output channel. Running this float64 model with each gate value
    # perturbed by a random factor within 1 +- 1.5 * 2^-12 moves its outputs
    # by up to 1.5e-3 relative RMS in a hop (7e-4 over the whole stream) and
    # 3.6e-3 absolute; the engine stays within that (1.3e-3, 4.3e-4 and
    # 2.5e-3 measured). The limits leave about a factor of two over the
    # perturbed run. A wrong tap, gate or history gives errors of order one.
    err = got - expected
    rel_rms = np.sqrt(np.mean(err**2, axis=1)) / np.sqrt(np.mean(expected**2, axis=1))
    worst = int(np.argmax(rel_rms))
    assert rel_rms.max() < 4e-3, f"hop {worst}: relative RMS error {rel_rms[worst]:.3g}"
    overall = np.sqrt(np.mean(err**2)) / np.sqrt(np.mean(expected**2))
    assert overall < 1.5e-3, f"relative RMS error over the stream {overall:.3g}"
    assert np.abs(err).max() < 1e-2, f"max abs error {np.abs(err).max():.3g}"
