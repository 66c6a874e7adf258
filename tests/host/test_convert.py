"""Whole-recording conversion of arrays and files: rates, channels, lengths, errors."""

from __future__ import annotations

import numpy as np
import pytest
import soundfile as sf

import valtrea
from valtrea.demo import speech_like_signal


def _length(n: int, from_rate: int, to_rate: int) -> int:
    """Samples lasting as long as n samples did: nearest, halves rounded up."""
    return (2 * n * to_rate + from_rate) // (2 * from_rate)


def _audio(rate: int, channels: int, seconds: float = 0.13) -> np.ndarray:
    x = speech_like_signal(seconds, rate)
    if channels == 1:
        return x
    return np.stack([x, 0.5 * x[::-1]], axis=1)  # two different channels


@pytest.mark.parametrize("rate", [16_000, 44_100, 48_000])
@pytest.mark.parametrize("channels", [1, 2])
def test_arrays_of_any_rate_and_channel_count(keltor, rate, channels):
    audio = _audio(rate, channels)
    n = len(audio)
    y = valtrea.convert(keltor, audio, rate, speaker=1)
    assert y.dtype == np.float32 and y.ndim == 1
    assert len(y) == _length(n, rate, 24_000)
    assert np.all(np.isfinite(y)) and np.any(y)
    back = keltor.convert(audio, rate, speaker=1, output_rate="input")
    assert len(back) == n and np.all(np.isfinite(back))


@pytest.mark.parametrize("rate", [16_000, 44_100, 48_000])
@pytest.mark.parametrize("channels", [1, 2])
def test_files_of_any_rate_and_channel_count(keltor, tmp_path, rate, channels):
    audio = _audio(rate, channels, 0.11)
    src = tmp_path / f"in_{rate}_{channels}.wav"
    sf.write(src, audio, rate, subtype="PCM_16")
    dst = keltor.convert_file(src, tmp_path / "out.flac", output_rate="input")
    y, out_rate = sf.read(dst, always_2d=True)
    assert out_rate == rate and y.shape == (len(audio), 1) and np.all(np.isfinite(y))
    dst = keltor.convert_file(src, tmp_path / "out.wav")
    info = sf.info(dst)
    assert info.samplerate == 24_000 and info.channels == 1 and info.frames == _length(len(audio), rate, 24_000)


def test_16k_mono_conversion_is_the_streamed_conversion(keltor, speech, reference):
    # No resampling at 16 kHz: the result is the whole-hop conversion cut to
    # the input's duration.
    speech = speech[:3001]
    y = valtrea.convert(keltor, speech, 16_000, speaker=2, pitch_shift=1)
    expected = reference(keltor, speech, keltor.embeddings[2], shift_bins=8)
    assert len(y) == _length(len(speech), 16_000, 24_000)
    np.testing.assert_array_equal(y, expected[: len(y)])


def test_stereo_is_averaged(keltor, speech):
    speech = speech[:1700]
    same = valtrea.convert(keltor, np.stack([speech, speech], axis=1), 16_000)
    np.testing.assert_array_equal(same, valtrea.convert(keltor, speech, 16_000))
    left_right = np.stack([speech, np.zeros_like(speech)], axis=1)
    np.testing.assert_array_equal(valtrea.convert(keltor, left_right, 16_000), valtrea.convert(keltor, speech / 2, 16_000))


def test_integer_pcm_is_scaled(keltor, speech):
    speech = speech[:1700]
    pcm = np.round(speech * 32767).astype(np.int16)
    np.testing.assert_array_equal(
        valtrea.convert(keltor, pcm, 16_000), valtrea.convert(keltor, pcm.astype(np.float32) / 32768, 16_000)
    )


def test_output_at_another_rate(keltor, speech):
    speech = speech[:1701]
    y = valtrea.convert(keltor, speech, 16_000, output_rate=8_000)
    assert len(y) == _length(len(speech), 16_000, 8_000)


def test_empty_and_tiny_inputs(keltor):
    assert len(valtrea.convert(keltor, np.zeros(0, np.float32), 44_100)) == 0
    assert len(valtrea.convert(keltor, np.zeros(3, np.float32), 16_000)) == 5  # 4.5 rounds up


def test_convert_accepts_a_model_directory(keltor_dir, speech):
    y = valtrea.convert(keltor_dir, speech[:1600], 16_000)
    assert len(y) == 2400


@pytest.mark.parametrize(
    "audio, rate, message",
    [
        (np.zeros((2, 50_000), np.float32), 16_000, "looks channels-first"),
        (np.zeros((10, 2, 2), np.float32), 16_000, "must have shape (n,) or (n, channels)"),
        (np.zeros(10, np.float32), 0, "sample rate must be a positive number"),
        (np.zeros(10, np.float32), float("nan"), "sample rate must be a positive number"),
    ],
)
def test_array_errors(keltor, audio, rate, message):
    with pytest.raises(valtrea.AudioError, match=message.replace("(", r"\(").replace(")", r"\)")):
        valtrea.convert(keltor, audio, rate)


def test_arrays_with_bad_samples_convert_as_the_replaced_samples_with_one_warning(keltor, speech):
    x = speech.astype(np.float64)
    x[[100, 2000]] = [np.inf, 1e300]
    x[3000] = np.nan
    want = speech.copy()
    want[[100, 2000, 3000]] = [0.0, 65536.0, 0.0]
    with pytest.warns(valtrea.ValtreaWarning) as caught:
        y = valtrea.convert(keltor, x, 16_000)
    assert [str(w.message) for w in caught] == [
        "the audio holds 3 samples that are NaN, infinite or outside -65536 .. 65536 (the first at 0.006 s); "
        "converted as silence (NaN, infinite) or held at the limit"
    ]
    np.testing.assert_array_equal(y, valtrea.convert(keltor, want, 16_000))


def test_file_errors(keltor, tmp_path, speech):
    good = tmp_path / "good.wav"
    sf.write(good, speech, 16_000)
    garbage = tmp_path / "garbage.wav"
    garbage.write_bytes(b"this is not a wave file at all" * 10)
    cases = [
        (tmp_path / "missing.wav", tmp_path / "o.wav", f"audio file '{tmp_path / 'missing.wav'}' not found"),
        (garbage, tmp_path / "o.wav", f"cannot read audio file '{garbage}': "),
        (tmp_path, tmp_path / "o.wav", "is a directory"),
        (good, tmp_path / "o.xyz", "unknown audio format '.xyz'"),
        (good, good, "refusing to overwrite the input"),
    ]
    for src, dst, message in cases:
        with pytest.raises(valtrea.AudioError) as e:
            keltor.convert_file(src, dst)
        assert message in str(e.value) and "\n" not in str(e.value)
    assert sf.info(good).frames == len(speech)  # the input was not touched


def test_progress_bar_on_request(keltor, speech, capsys):
    valtrea.convert(keltor, speech[:1600], 16_000, progress=True)
    err = capsys.readouterr().err
    assert err.endswith("\n") and "100%" in err and "0.1/0.1 s" in err
    valtrea.convert(keltor, speech[:1600], 16_000)  # short work, not a terminal: no bar
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("delay_hops", [0, 2])
def test_block_pipeline_equals_whole_signal_processing(keltor_dir, tmp_path, reference, delay_hops):
    # A file longer than one read block, converted back to its own rate,
    # against resampling and converting each whole signal at once. A voice
    # that speaks d hops late is heard d hops further on, past the input's
    # end: its output is put back in time and keeps its last hops.
    import soxr

    keltor = valtrea.load_model(keltor_dir, delay_hops=delay_hops)
    rate = 44_100
    x = speech_like_signal(1.2, rate)[:50_000]  # 18,141 samples at 16 kHz: not whole hops
    stereo = np.stack([x, -0.25 * x], axis=1)
    sf.write(tmp_path / "long.wav", stereo, rate, subtype="FLOAT")
    got_file, _ = sf.read(keltor.convert_file(tmp_path / "long.wav", tmp_path / "o.wav", speaker=3,
                                              output_rate="input"), dtype="float32")
    n = len(x)
    mono = stereo.astype(np.float64).mean(axis=1).astype(np.float32)
    x16 = soxr.resample(mono, rate, 16_000, quality="HQ")
    y24 = reference(keltor, np.concatenate([x16, np.zeros(160 * delay_hops, np.float32)]), keltor.embeddings[3])
    n24 = _length(n, rate, 24_000)
    expected = soxr.resample(y24[240 * delay_hops : 240 * delay_hops + n24], 24_000, rate, quality="HQ")[:n]
    assert len(expected) == n
    np.testing.assert_array_equal(keltor.convert(stereo, rate, speaker=3, output_rate="input"), expected)
    # The file went through 16-bit PCM.
    np.testing.assert_allclose(got_file, np.clip(expected, -1, 1), rtol=0, atol=1.01 / 32768)


def test_failed_writes_leave_no_file(tmp_path):
    from valtrea.audio import AudioWriter

    with pytest.raises(RuntimeError):
        with AudioWriter(tmp_path / "o.wav", 24_000) as w:
            w.write(np.zeros(100, np.float32))
            raise RuntimeError("interrupted")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(valtrea.AudioError, match="cannot write"):
        AudioWriter(tmp_path / "no" / "such" / "dir.wav", 24_000)
