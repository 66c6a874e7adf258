"""Streams advanced together: every stream of a StreamBatch, and every file of
a bulk conversion, gives exactly what it gives alone."""

from __future__ import annotations

import numpy as np
import pytest
import soundfile as sf

import valtrea
from valtrea.demo import speech_like_signal


def _signals(n: int) -> list[np.ndarray]:
    rng = np.random.default_rng(5)
    return [
        (speech_like_signal(0.2 + 0.07 * i, 16_000) * (0.5 + 0.1 * i) + 0.01 * rng.standard_normal(1)).astype(np.float32)
        for i in range(n)
    ]


@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_each_stream_equals_its_own_stream(models, form):
    model = models[form]
    n = 5
    speakers = [0, 1, {0: 0.5, 3: 0.5}, 2, 3]
    shifts = [0.0, 2.0, -3.5, 0.0, 12.0]
    signals = _signals(n)
    # Bad samples are replaced per stream as a lone stream replaces them.
    signals[2][50], signals[3][700], signals[3][701] = np.nan, 1e20, -np.inf
    batch = model.stream_batch(n, speakers=speakers, pitch_shifts=shifts)
    # Chunks of different, uneven lengths per stream, including empty ones and
    # some that complete no hop; a stream may run out before the others.
    rng = np.random.default_rng(7)
    got = [[] for _ in range(n)]
    positions = [0] * n
    while any(p < len(s) for p, s in zip(positions, signals)):
        chunks = []
        for i, s in enumerate(signals):
            size = int(rng.choice([0, 1, 97, 160, 333, 1000]))
            chunks.append(s[positions[i] : positions[i] + size])
            positions[i] += len(chunks[-1])
        for i, y in enumerate(batch.process(chunks)):
            got[i].append(y)
    for i, y in enumerate(batch.flush()):
        got[i].append(y)
    for i, s in enumerate(signals):
        alone = model.stream(speaker=speakers[i], pitch_shift=shifts[i])
        want = np.concatenate([alone.process(s), alone.flush()])
        np.testing.assert_array_equal(np.concatenate(got[i]), want, err_msg=f"stream {i}")
        assert batch.replaced_samples(i) == alone.replaced_samples == [0, 0, 1, 2, 0][i]


@pytest.mark.parametrize("ceiling", [None, 0.05])
def test_a_batch_of_one_gives_its_stream(keltor_dir, ceiling):
    # A batch of one runs the one-hop calls, which must apply the stream's
    # shift and its voice's ceiling as the batch calls do (a ceiling this low
    # is reached by the demo voice).
    model = valtrea.load_model(keltor_dir, output_ceiling=ceiling)
    (x,) = _signals(1)
    batch = model.stream_batch(1, speakers=2, pitch_shifts=-7.0)
    got = [batch.process([x[i : i + 333]])[0] for i in range(0, len(x), 333)] + batch.flush()
    alone = model.stream(speaker=2, pitch_shift=-7.0)
    want = np.concatenate([alone.process(x), alone.flush()])
    np.testing.assert_array_equal(np.concatenate(got), want)
    if ceiling is not None:
        assert np.max(np.abs(want)) == pytest.approx(ceiling, rel=0.01)


def test_batch_arguments_are_checked(keltor):
    with pytest.raises(ValueError, match="at least 1"):
        keltor.stream_batch(0)
    with pytest.raises(ValueError, match="one value per stream"):
        keltor.stream_batch(2, speakers=[0, 1, 2])
    batch = keltor.stream_batch(2)
    with pytest.raises(ValueError, match="one chunk per stream"):
        batch.process([np.zeros(160, np.float32)])
    with pytest.raises(valtrea.SpeakerError):
        keltor.stream_batch(2, speakers=[0, 99])


def test_model_batch_methods_check_contexts_and_pitch(keltor):
    phone = keltor.phone_extractor
    contexts = [phone.new_context(1), phone.new_context(1)]
    rows = np.zeros((2, 160), np.float32)
    assert phone.process_batch(rows, contexts).shape == (2, 256)
    with pytest.raises(ValueError, match="distinct"):
        phone.process_batch(rows, [contexts[0], contexts[0]])
    with pytest.raises(ValueError, match="len\\(inputs\\)"):
        phone.process_batch(rows[:1], contexts)
    with pytest.raises(TypeError):
        phone.process_batch(rows, [contexts[0], keltor.pitch_estimator.new_context(1)])
    wave = keltor.waveform_generator
    wcs = [wave.new_context(1), wave.new_context(1)]
    args = (np.zeros((2, 256), np.float32), np.array([5, 384], np.int32), np.zeros((2, 4), np.float32),
            np.zeros((2, 256), np.float32))
    with pytest.raises(ValueError, match="0..383"):
        wave.process_batch(*args, wcs)


@pytest.mark.parametrize("delay_hops", [0, 3])
def test_bulk_conversion_equals_one_file_at_a_time(keltor_dir, tmp_path, delay_hops):
    # Files of different lengths, rates and channel counts, more than one
    # batch of streams, and one that cannot be read: each output is what
    # convert_file writes for it alone (a late voice put back in time the
    # same way), and the bad one stops only itself.
    keltor = valtrea.load_model(keltor_dir, delay_hops=delay_hops)
    rates = [16_000, 44_100, 22_050, 48_000, 8_000]
    sources = []
    for i in range(19):
        rate = rates[i % len(rates)]
        x = speech_like_signal(0.05 + 0.013 * i, rate)
        audio = x if i % 3 else np.stack([x, 0.3 * x[::-1]], axis=1)
        src = tmp_path / f"in{i:02d}.wav"
        sf.write(src, audio, rate, subtype="FLOAT")
        sources.append(src)
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"RIFF....WAVEnot audio")
    sources.insert(7, broken)
    together = [tmp_path / "together" / (s.stem + ".wav") for s in sources]
    together[0].parent.mkdir()
    results = keltor.convert_files(sources, together, speaker=1, pitch_shift=1.0)
    assert isinstance(results[7], valtrea.ValtreaError) and not together[7].exists()
    for i, src in enumerate(sources):
        if src == broken:
            continue
        assert results[i] == together[i]
        alone = keltor.convert_file(src, tmp_path / "alone.wav", speaker=1, pitch_shift=1.0)
        a, rate_a = sf.read(alone, dtype="float32")
        b, rate_b = sf.read(together[i], dtype="float32")
        assert rate_a == rate_b
        np.testing.assert_array_equal(a, b, err_msg=src.name)
