"""valtrea._chain, the library's chain under the host's streams: what it refuses, and that a refusal leaves the stream as it was."""

from __future__ import annotations

import numpy as np
import pytest

from valtrea import _chain


def _voice(model):
    spec = model.spec
    return _chain.Voice(spec.form, str(spec.phone), str(spec.pitch), str(spec.waveform), str(spec.speakers))


@pytest.mark.parametrize(
    "samples, output, error, message",
    [
        (np.zeros(100, np.float32), np.empty(0, np.float32), ValueError, "whole hops"),
        (np.zeros(320, np.float32), np.empty(240, np.float32), ValueError, "240 samples for each hop"),
        (np.zeros(160, np.float32), np.empty(240, np.float64), ValueError, "float32"),
        (np.zeros(160, np.float32), np.empty(480, np.float32)[::2], ValueError, "C-contiguous"),
        (np.zeros(160, np.float32), [0.0] * 240, TypeError, "numpy array"),
        (np.zeros((1, 160), np.float32), np.empty(240, np.float32), ValueError, None),
    ],
)
def test_stream_process_refuses_bad_buffers_without_advancing(keltor, speech, samples, output, error, message):
    stream, fresh = _chain.Stream(keltor.chain_voice), _chain.Stream(keltor.chain_voice)
    with pytest.raises(error, match=message):
        stream.process(samples, output)
    x = np.ascontiguousarray(speech[:1600])
    got, want = np.empty(2400, np.float32), np.empty(2400, np.float32)
    stream.process(x, got)
    fresh.process(x, want)
    np.testing.assert_array_equal(got, want)


def test_a_read_only_output_is_refused(keltor):
    out = np.empty(240, np.float32)
    out.setflags(write=False)
    with pytest.raises(ValueError, match="writable"):
        _chain.Stream(keltor.chain_voice).process(np.zeros(160, np.float32), out)


def test_process_batch_refuses_a_stream_twice_other_voices_and_bad_rows(models):
    keltor, mirran = models["keltor"], models["mirran"]
    a, b = _chain.Stream(keltor.chain_voice), _chain.Stream(keltor.chain_voice)
    rows, out = np.zeros((2, 160), np.float32), np.empty((2, 240), np.float32)
    with pytest.raises(ValueError, match="listed twice"):
        _chain.process_batch([a, a], rows, out)
    with pytest.raises(ValueError):
        _chain.process_batch([a, _chain.Stream(mirran.chain_voice)], rows, out)
    with pytest.raises(ValueError, match="one row of 160"):
        _chain.process_batch([a, b], np.zeros((3, 160), np.float32), out)
    with pytest.raises(ValueError, match="one row of 240"):
        _chain.process_batch([a, b], rows, np.empty((2, 241), np.float32))
    with pytest.raises(TypeError, match="_chain.Stream"):
        _chain.process_batch([a, object()], rows, out)
    # Nothing was claimed for good: the streams still run, alone and together.
    _chain.process_batch([a, b], rows, out)
    a.process(rows[0], out[0])


def test_voices_from_bad_files_and_forms_are_refused(keltor, tmp_path):
    spec = keltor.spec
    with pytest.raises(ValueError, match="keltor"):
        _chain.Voice("other", str(spec.phone), str(spec.pitch), str(spec.waveform), str(spec.speakers))
    with pytest.raises(RuntimeError, match="open"):
        _chain.Voice("keltor", str(tmp_path / "none.bin"), str(spec.pitch), str(spec.waveform), str(spec.speakers))
    short = tmp_path / "short.bin"
    short.write_bytes(b"\0" * 1000)
    with pytest.raises(RuntimeError, match="small"):
        _chain.Voice("keltor", str(spec.phone), str(short), str(spec.waveform), str(spec.speakers))
    assert _voice(keltor).speaker_count == len(keltor.embeddings)


def test_the_limits_are_the_libraries():
    from valtrea import limits

    assert limits.pitch_shift_max_semitones() == 24.0 and limits.batch_max() == 16
