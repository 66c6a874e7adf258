"""The keltor waveform generator, called from Python hop by hop, against the
independent whole-sequence float64 model in keltor_reference.py on a random
parameter file: a pitch contour through low, middle and high bins with jumps
and octave ties, and a speaker embedding that changes along the way."""

import importlib.util
import pathlib

import numpy as np
import pytest

keltor = pytest.importorskip("valtrea.keltor")

_HERE = pathlib.Path(__file__).parent
_spec = importlib.util.spec_from_file_location("keltor_reference", _HERE / "keltor_reference.py")
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

HOPS = 300


def pitch_contour(rng):
    """Octave ties (96, 0, 192), glides, vibrato, the top bins and random jumps."""
    segments = [
        np.full(30, 96),
        np.linspace(96, 200, 30),
        np.full(20, 0),
        rng.choice([3, 40, 150, 260, 383], 30),
        np.linspace(340, 383, 40),
        np.full(30, 192),
        150 + 10 * np.sin(np.arange(50) * 0.5),
        rng.integers(0, 384, 70),
    ]
    contour = np.concatenate(segments).round().astype(np.int32)
    assert contour.shape == (HOPS,) and contour.min() == 0 and contour.max() == 383
    return contour


def hop_inputs(seed):
    rng = np.random.default_rng(seed)
    # Phone features drift smoothly, as they do over speech.
    phone = np.empty((HOPS, 256))
    state = rng.standard_normal(256)
    for t in range(HOPS):
        state = 0.9 * state + 0.44 * rng.standard_normal(256)
        phone[t] = state
    features = 0.5 * rng.standard_normal((HOPS, 4))
    # Speakers switch every 50 hops through a 10-hop blend.
    speakers = 0.5 * rng.standard_normal((7, 256))
    weight = np.clip((np.arange(HOPS) % 50 - 40) / 10.0, 0.0, 1.0)
    index = np.arange(HOPS) // 50
    embedding = (1 - weight)[:, None] * speakers[index] + weight[:, None] * speakers[index + 1]
    return (phone.astype(np.float32), pitch_contour(rng), features.astype(np.float32),
            embedding.astype(np.float32))


@pytest.fixture(scope="module")
def random_model(tmp_path_factory):
    params = ref.random_parameters(seed=2024)
    path = tmp_path_factory.mktemp("keltor") / "waveform.bin"
    ref.write_parameter_file(params, path)
    assert path.stat().st_size == ref.FILE_BYTES
    model = keltor.WaveformGenerator()
    model.read_parameters(str(path))
    return model, params


def run_native(model, phone, pitch, features, embedding):
    context = model.new_context(1)
    out = [model(phone[t : t + 1], pitch[t : t + 1], features[t : t + 1], embedding[t : t + 1], context)
           for t in range(len(pitch))]
    return np.concatenate(out)


def test_matches_float64_reference_over_a_pitch_contour(random_model):
    model, params = random_model
    inputs = hop_inputs(seed=7)
    native = run_native(model, *inputs).astype(np.float64)
    expected = ref.generate(params, *inputs)
    assert native.shape == expected.shape == (HOPS * 240,)

    # The native hop uses single precision, fast_exp (relative error a few
    # 1e-6) and an approximate reciprocal in every SiLU (relative error up to
    # 1.5 * 2^-12 = 3.7e-4). Those SiLU errors reach the pulse head, the noise
    # gains and the filter taps, and through exp() the pulse magnitudes, at
    # most at the 4e-4 level and mostly averaging out (about 1e-4 is
    # observed), so 1e-3 of the output level bounds the difference. A
    # misplaced pulse, a wrong phase offset, gain index, scale, window, tap or
    # normalisation shows up at 1e-2 or more.
    error = native - expected
    level = np.sqrt(np.mean(expected**2))
    assert level > 0.02
    relative_rms = np.sqrt(np.mean(error**2)) / level
    assert relative_rms < 1e-3, relative_rms
    # Per hop as well, so that no stretch of the contour hides in the average.
    hop_rms = np.sqrt(np.mean(error.reshape(HOPS, 240) ** 2, axis=1))
    assert hop_rms.max() < 3e-3 * level, (hop_rms.argmax(), hop_rms.max() / level)


def test_repeated_stream_is_bit_identical(random_model):
    model, _ = random_model
    phone, pitch, features, embedding = (a[:40] for a in hop_inputs(seed=8))
    first = run_native(model, phone, pitch, features, embedding)
    second = run_native(model, phone, pitch, features, embedding)
    assert first.dtype == np.float32 and first.shape == (40 * 240,)
    np.testing.assert_array_equal(first, second)


def test_reference_pulse_starts_follow_the_stated_examples():
    # The reference's accumulator gives the stated starts, so the comparison
    # above exercises the native pulse placement against them.
    starts = [(s // 240, s % 240) for s, _, _ in ref.pulse_starts([96] * 3)]
    assert starts == [(0, 218), (1, 196), (2, 174)]
    starts = [(s // 240, s % 240) for s, _, _ in ref.pulse_starts([0] * 2)]
    assert starts == [(1, 196)]
    draws = ref.noise_draws(1)
    assert draws[0] == -0.5
