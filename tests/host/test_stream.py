"""Streaming: any chunking gives the whole-hop result bit for bit; pitch shift in bins."""

from __future__ import annotations

import numpy as np
import pytest

import valtrea
from valtrea.stream import pitch_shift_bins


def _run(stream, x: np.ndarray, chunk: int) -> np.ndarray:
    pieces = [stream.process(x[i : i + chunk]) for i in range(0, len(x), chunk)]
    pieces.append(stream.flush())
    return np.concatenate(pieces)


@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_any_chunking_is_bit_identical_to_whole_hops(models, speech, reference, form):
    model = models[form]
    x = speech[:4_900]  # 30 hops and 100 samples: the 4096 chunk ends mid-hop
    expected = reference(model, x, model.embeddings[1])
    assert len(expected) == 31 * 240
    for chunk in (1, 37, 160, 441, 4096):
        stream = model.stream(speaker=1)
        got = _run(stream, x, chunk)
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, expected, err_msg=f"chunk size {chunk}")
        assert stream.pending == 0 and stream.hops == 31


def test_output_is_whole_hops_of_completed_input(keltor, speech):
    stream = keltor.stream()
    sizes = []
    for n in (100, 59, 1, 0, 320, 479):
        sizes.append(len(stream.process(speech[:n])))
    # cumulative input 100, 159, 160, 160, 480, 959 -> hops 0, 0, 1, 1, 3, 5
    assert sizes == [0, 0, 240, 0, 480, 480]
    assert stream.pending == 959 - 5 * 160
    assert len(stream.flush()) == 240
    assert len(stream.flush()) == 0  # nothing pending any more


def test_chunks_of_other_types_match_float32(keltor, speech):
    x = speech[:800]
    want = keltor.stream().process(x)
    assert np.array_equal(keltor.stream().process(x.astype(np.float64)), want)
    assert np.array_equal(keltor.stream().process(x.reshape(-1, 1)), want)
    assert np.array_equal(keltor.stream().process(list(x)), want)
    # Every other sample of a twice-as-long array: a strided view.
    doubled = np.repeat(x, 2)
    assert np.array_equal(keltor.stream().process(doubled[::2]), want)


def test_int16_chunks_are_scaled_to_unit_range(keltor):
    pcm = (np.arange(320) % 50 * 600 - 15000).astype(np.int16)
    want = keltor.stream().process(pcm.astype(np.float32) / 32768.0)
    assert np.array_equal(keltor.stream().process(pcm), want)


@pytest.mark.parametrize(
    "chunk, message",
    [
        (np.zeros((10, 2), np.float32), "one channel"),
        (np.array(["a", "b"]), "numbers"),
    ],
)
def test_bad_chunks_are_refused_without_advancing(keltor, chunk, message):
    stream = keltor.stream()
    stream.process(np.zeros(100, np.float32))
    with pytest.raises(ValueError, match=message):
        stream.process(chunk)
    assert stream.pending == 100


def test_reset_starts_a_fresh_stream(keltor, speech):
    stream = keltor.stream(speaker=2)
    first = _run(stream, speech[:1000], 333)
    stream.reset()
    stream.process(speech[:50])
    stream.reset()
    assert np.array_equal(_run(stream, speech[:1000], 333), first)


@pytest.mark.parametrize(
    "semitones, bins",
    [(0, 0), (1, 8), (-1, -8), (12, 96), (0.5, 4), (0.125, 1), (-0.0625, 0), (0.0625, 1), (-2.3, -18), (1e9, 3072)],
)
def test_semitones_become_whole_bins(semitones, bins):
    assert pitch_shift_bins(semitones) == bins


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), "2", True, None])
def test_bad_pitch_shifts_are_refused(keltor, bad):
    with pytest.raises(ValueError):
        keltor.stream(pitch_shift=bad)


def _estimated_pitches(model, x):
    estimator = model.pitch_estimator
    context = estimator.new_context(1)
    return np.array([int(estimator(x[i : i + 160], context)[0][0]) for i in range(0, len(x), 160)])


@pytest.mark.parametrize("semitones", [0, 2, -3, 0.5, 40, -40])
def test_pitch_shift_moves_bins_by_eight_per_semitone_and_clamps(keltor, speech, reference, semitones):
    # The reference adds round(8 * semitones) to every estimated pitch and
    # clamps to 1 .. 383 through the model-level calls; the stream's chain must
    # give the same bits.
    x = speech[:3200]
    got = keltor.stream(pitch_shift=semitones).process(x)
    np.testing.assert_array_equal(got, reference(keltor, x, keltor.embeddings[0], shift_bins=round(semitones * 8)))
    if abs(semitones) == 40:  # 320 bins: beyond the range from every estimated pitch that far from the edge
        estimated = _estimated_pitches(keltor, x)
        far = estimated >= 63 if semitones > 0 else estimated <= 321
        assert far.any()


def test_pitch_shift_changes_the_output_as_the_reference_does(keltor, speech, reference):
    x = speech[:1600]
    got = _run(keltor.stream(speaker=0, pitch_shift=-5), x, 441)
    np.testing.assert_array_equal(got, reference(keltor, x, keltor.embeddings[0], shift_bins=-40))


def test_speaker_and_shift_can_change_between_chunks(keltor, speech, reference):
    x = speech[:1600]
    stream = keltor.stream(speaker=0)
    first = stream.process(x[:800])
    stream.speaker = 3
    stream.pitch_shift = 1
    second = stream.process(x[800:])
    # Hops 0-4 with speaker 0 unshifted, hops 5-9 with speaker 3 one semitone up.
    per_hop = np.repeat(keltor.embeddings[[0, 3]], 5, axis=0)
    expected = reference(keltor, x, per_hop, shift_bins=np.repeat([0, 8], 5))
    np.testing.assert_array_equal(np.concatenate([first, second]), expected)
    assert np.array_equal(stream.embedding, keltor.embeddings[3])


def test_bad_samples_are_replaced_on_the_way_in_and_counted(keltor, speech):
    # NaN and infinities become silence, finite samples beyond the input
    # range its limit, everything else (denormals, the limit itself) stays.
    x = speech[:1600].copy()
    bad = {10: np.nan, 11: np.inf, 12: -np.inf, 400: 1e17, 401: -3.4e38, 402: 65536.0, 403: -1e-40, 900: 65537.0}
    want = x.copy()
    for i, v in bad.items():
        x[i] = v
        want[i] = 0.0 if not np.isfinite(v) else np.clip(v, -65536.0, 65536.0)
    stream, clean = keltor.stream(), keltor.stream()
    got = np.concatenate([stream.process(x[:401]), stream.process(x[401:])])
    np.testing.assert_array_equal(got, clean.process(want))
    assert stream.replaced_samples == 6 and clean.replaced_samples == 0
    stream.reset()
    assert stream.replaced_samples == 0
    with pytest.raises(valtrea.AudioError):
        stream.process(np.zeros((3, 2), np.float32))
    assert stream.pending == 0  # a refused chunk leaves the stream as it was
