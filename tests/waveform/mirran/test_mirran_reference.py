"""The mirran waveform generator, driven from Python hop by hop, against an
independent whole-sequence float64 model of the same generator on a random
model."""

import importlib.util
import pathlib

import numpy as np
import pytest

import valtrea.mirran as mirran

_HERE = pathlib.Path(__file__).parent
_spec = importlib.util.spec_from_file_location("mirran_reference", _HERE / "mirran_reference.py")
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

HOPS = 120


def pitch_track(hops, seed):
    """Segments of 20 hops: 110 Hz (whose crossings fall on exact ties), a
    glide over the whole range, the highest bin (8 or 9 pulses a hop), random
    jumps, the lowest bin (a pulse every other hop) and an octave jump."""
    rng = np.random.default_rng(seed)
    segments = [
        np.full(20, 96),
        np.linspace(0, 383, 20).round(),
        np.full(20, 383),
        rng.integers(0, 384, 20),
        np.full(20, 0),
        np.concatenate([np.full(10, 192), np.full(10, 96)]),
    ]
    return np.concatenate(segments)[:hops].astype(np.int32)


def hop_inputs(hops, seed):
    rng = np.random.default_rng(seed)
    phone = rng.standard_normal((hops, 256)).astype(np.float32)
    features = rng.standard_normal((hops, 4)).astype(np.float32)
    # One speaker per 30 hops.
    speakers = 0.5 * rng.standard_normal((hops // 30 + 1, 256))
    embedding = np.repeat(speakers, 30, axis=0)[:hops].astype(np.float32)
    return phone, pitch_track(hops, seed), features, embedding


@pytest.fixture(scope="module")
def random_model(tmp_path_factory):
    params = ref.random_parameters(seed=2024)
    path = tmp_path_factory.mktemp("mirran") / "mirran.bin"
    ref.write_parameter_file(params, path)
    assert path.stat().st_size == ref.FILE_SIZE
    model = mirran.WaveformGenerator()
    model.read_parameters(str(path))
    return model, params


def run_engine(model, phone, pitch, features, embedding):
    context = model.new_context(1)
    out = []
    for h in range(phone.shape[0]):
        samples = model(phone[h : h + 1], pitch[h : h + 1], features[h : h + 1], embedding[h : h + 1], context)
        assert samples.shape == (240,) and samples.dtype == np.float32
        out.append(samples)
    return np.concatenate(out).astype(np.float64)


def as_float64(phone, pitch, features, embedding):
    return phone.astype(np.float64), pitch, features.astype(np.float64), embedding.astype(np.float64)


def test_stream_matches_float64_reference(random_model):
    model, params = random_model
    inputs = hop_inputs(HOPS, seed=7)
    expected, pulses, noise = ref.generate(params, *as_float64(*inputs))
    got = run_engine(model, *inputs)

    # Both parts must be present and comparable (pulses RMS 0.65, noise 0.22
    # here), so that an error in either shows in the sum.
    pulse_rms = np.sqrt(np.mean(pulses**2))
    noise_rms = np.sqrt(np.mean(noise**2))
    assert 0.05 < pulse_rms < 10.0 * noise_rms
    assert 0.05 < noise_rms < 10.0 * pulse_rms

    # Both sides use the same binary16 weights; the differences come from
    # single-precision rounding (about 6e-8 per operation, growing with the
    # square root of the 256- and 768-term sums and through the layer norms),
    # fast_exp in the ELUs (about 4e-7 relative), the pulse angles rounded to
    # single precision (up to 256 pi radians: 3e-5 radians in the top bins)
    # and above all the approximate reciprocal in the conditioning's SiLU: its
    # sigmoid is off by up to 1.5 * 2^-12 = 3.7e-4 relative. Running this
    # float64 model with each of those sigmoids multiplied by a random factor
    # within 1 +- 1.5 * 2^-12 moves its output by up to 4.8e-4 of the stream's
    # RMS in a hop, 2.3e-4 over the whole stream and 2.4e-4 of the peak; the
    # engine stays within that (2.9e-4, 1.5e-4 and 1.5e-4 measured). The
    # limits leave about a factor of two over the perturbed run. A dropped
    # Nyquist bin gives 6.6e-2 in a hop; the wrong activation on the noise
    # branch 1.3e-1; a wrong delay, scale, history or noise frame is worse.
    err = got - expected
    rms = np.sqrt(np.mean(expected**2))
    per_hop = np.sqrt(np.mean(err.reshape(HOPS, 240) ** 2, axis=1)) / rms
    worst = int(np.argmax(per_hop))
    assert per_hop.max() < 1e-3, f"hop {worst}: RMS error {per_hop[worst]:.3g} of the stream's RMS"
    overall = np.sqrt(np.mean(err**2)) / rms
    assert overall < 5e-4, f"RMS error over the stream {overall:.3g} of its RMS"
    peak = np.abs(expected).max()
    assert np.abs(err).max() < 5e-4 * peak, f"max abs error {np.abs(err).max():.3g}, peak {peak:.3g}"
