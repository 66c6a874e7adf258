"""Speaker selection: indices, names, blends through the spherical mean, and their errors."""

from __future__ import annotations

import numpy as np
import pytest

import valtrea
from valtrea.speaker import parse_speaker

RADIUS = 4.0  # exactly representable in binary16, as are the rows below


@pytest.fixture(scope="module")
def geometric(keltor_dir, tmp_path_factory):
    """The demo networks with four designed speakers: two orthogonal rows of
    equal length, the negation of the first, and a longer copy of the second."""
    rows = np.zeros((4, 256), np.float32)
    rows[0, 0] = RADIUS
    rows[1, 1] = RADIUS
    rows[2, 0] = -RADIUS
    rows[3, 1] = 2 * RADIUS
    path = tmp_path_factory.mktemp("speakers") / "rows.bin"
    path.write_bytes(rows.astype("<f2").tobytes())
    return valtrea.load_model(
        form="keltor",
        phone=keltor_dir / "phone.bin",
        pitch=keltor_dir / "pitch.bin",
        waveform=keltor_dir / "waveform.bin",
        speakers=path,
        speaker_names=["east", "north", "west", "far-north"],
    )


def test_rows_by_index_and_name(geometric):
    assert geometric.num_speakers == 4
    np.testing.assert_array_equal(geometric.speaker_embedding(1), geometric.embeddings[1])
    np.testing.assert_array_equal(geometric.speaker_embedding("west"), geometric.embeddings[2])
    np.testing.assert_array_equal(geometric.speaker_embedding(np.int64(3)), geometric.embeddings[3])


@pytest.mark.parametrize("blend", [{2: 1.0}, {2: 0.3}, {"west": 5}, {2: 1.0, 0: 0.0}, {2: 0.5, "west": 0.5}])
def test_blend_with_one_weight_is_that_row_exactly(geometric, blend):
    got = geometric.speaker_embedding(blend)
    assert got.dtype == np.float32 and got.shape == (256,)
    np.testing.assert_array_equal(got, geometric.embeddings[2])


def test_blend_with_one_weight_streams_like_that_row(keltor, speech):
    x = speech[:800]
    a = keltor.stream(speaker={1: 2.0}).process(x)
    b = keltor.stream(speaker=1).process(x)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("w0, w1", [(1, 1), (3, 1), (1, 3), (0.2, 0.8)])
def test_two_speakers_blend_along_the_great_circle(geometric, w0, w1):
    # For two directions the weighted spherical mean lies on the arc between
    # them at the fraction w1 / (w0 + w1) of the angle; rows of equal length
    # keep that length. float32 iteration: agreement to ~1e-6 relative.
    t = w1 / (w0 + w1)
    expected = np.zeros(256)
    expected[0] = RADIUS * np.cos(t * np.pi / 2)
    expected[1] = RADIUS * np.sin(t * np.pi / 2)
    got = geometric.speaker_embedding({"east": w0, 1: w1})
    np.testing.assert_allclose(got, expected, rtol=0, atol=2e-5 * RADIUS)


def test_blend_keeps_the_rows_own_lengths(geometric):
    # Equal weights on a row of length 4 along x and one of length 8 along y:
    # the direction is the diagonal; each row contributes by its own length.
    got = geometric.speaker_embedding({0: 1, 3: 1})
    np.testing.assert_allclose(got[:2], [RADIUS * np.sqrt(0.5), 2 * RADIUS * np.sqrt(0.5)], rtol=1e-5)


def test_demo_rows_blend_to_a_finite_embedding_that_streams(keltor, speech):
    e = keltor.speaker_embedding({0: 0.25, 1: 0.25, 2: 0.25, 3: 0.25})
    assert np.all(np.isfinite(e)) and np.linalg.norm(e) > 0
    out = keltor.stream(speaker={0: 1, 1: 1, 2: 1, 3: 1}).process(speech[:480])
    assert len(out) == 720 and np.all(np.isfinite(out))


@pytest.mark.parametrize(
    "spec, message",
    [
        (4, "speaker index 4 is out of range: this model has 4 speakers (0 to 3)"),
        (-1, "speaker index -1 is out of range"),
        ("south", "no speaker named 'south'"),
        ({0: -1.0, 1: 2.0}, "must be a finite number >= 0"),
        ({0: float("nan")}, "must be a finite number >= 0"),
        ({0: 0.0, 1: 0}, "at least one weight above 0"),
        ({}, "at least one speaker"),
        ({0: 1, 7: 1}, "speaker index 7 is out of range"),
        ({0: "1"}, "must be a number"),
        ({0: 1, 2: 1}, "cancel out"),
        (1.5, "not float"),
        (True, "not bool"),
    ],
)
def test_bad_speakers_are_one_line_errors(geometric, spec, message):
    with pytest.raises(valtrea.SpeakerError) as e:
        geometric.speaker_embedding(spec)
    assert message in str(e.value) and "\n" not in str(e.value)


def test_a_bad_speaker_is_refused_before_a_stream_starts(keltor):
    with pytest.raises(valtrea.SpeakerError, match="out of range"):
        keltor.stream(speaker=99)


@pytest.mark.parametrize(
    "text, spec",
    [
        ("3", 3),
        (" alto ", "alto"),
        ("0:0.7,2:0.3", {0: 0.7, 2: 0.3}),
        ("alto:1, 1:2,", {"alto": 1.0, 1: 2.0}),
        ("1:1,1:2", {1: 3.0}),
    ],
)
def test_command_line_speakers(text, spec):
    assert parse_speaker(text) == spec


@pytest.mark.parametrize("text", ["", "0:x", ":1", "0,1"])
def test_unreadable_command_line_speakers(text):
    with pytest.raises(valtrea.SpeakerError):
        parse_speaker(text)
