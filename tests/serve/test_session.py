"""A live session without sockets: what it returns, and how settings change mid-stream."""

from __future__ import annotations

import numpy as np
import pytest
import soxr

from valtrea.serve.session import SPEAKER_GLIDE_HOPS, LiveSession

pytestmark = pytest.mark.app

HOP = 240


def _reference(model, x: np.ndarray, speaker=0, pitch_shift=0.0, rate=16_000) -> np.ndarray:
    """The host's own streaming conversion of x (resampled to 16 kHz as a session does)."""
    if rate != 16_000:
        x = soxr.ResampleStream(rate, 16_000, 1, dtype="float32", quality="LQ").resample_chunk(x)
    return model.stream(speaker=speaker, pitch_shift=pitch_shift).process(x)


@pytest.fixture(scope="module")
def speech24():
    from valtrea.demo import demo_phrase

    return demo_phrase(3.0, 24_000).samples.astype(np.float32)


@pytest.fixture(scope="module")
def speech16():
    from valtrea.demo import demo_phrase

    return demo_phrase(3.0, 16_000).samples.astype(np.float32)


def _live(model, x, blocks, at=None, change=None, rate=16_000):
    # Played back at the model's 24 kHz: only a capture rate other than 16 kHz is resampled.
    session = LiveSession(model, rate, output_rate=24_000)
    out, hops, start = [], 0, 0
    for k, n in enumerate(blocks):
        if k == at:
            change(session)
        y, h, ms = session.process(x[start : start + n])
        assert ms >= 0
        out.append(y)
        hops += h
        start += n
    return np.concatenate(out), hops


@pytest.mark.parametrize("rate", [16_000, 24_000])
def test_blocks_of_any_size_give_the_host_stream_output(keltor, speech16, speech24, rate):
    x = speech16 if rate == 16_000 else speech24
    rng = np.random.default_rng(1)
    blocks = []
    while sum(blocks) < len(x):
        blocks.append(int(rng.integers(1, 1500)))
    y, hops = _live(keltor, x, blocks, rate=rate)
    want = _reference(keltor, x, rate=rate)
    assert hops == len(want) // HOP
    np.testing.assert_array_equal(y, want)


def test_loud_input_converts_as_a_stream_converts_it(keltor, speech16):
    # Beyond full scale but within the engine's input range: nothing is
    # clipped on the way (a frame's bad samples are replaced as it is parsed).
    loud = speech16 * 50.0
    y, _ = _live(keltor, loud, [160] * (len(loud) // 160))
    np.testing.assert_array_equal(y, _reference(keltor, loud))


@pytest.mark.parametrize("rate, output_rate", [(44_100, None), (48_000, 24_000), (16_000, 48_000)])
def test_client_rates_are_resampled_both_ways(keltor, rate, output_rate):
    from valtrea.demo import demo_phrase

    x = demo_phrase(1.0, rate).samples.astype(np.float32)
    session = LiveSession(keltor, rate, output_rate=output_rate)
    block = rate // 100
    y = np.concatenate([session.process(x[i : i + block])[0] for i in range(0, len(x), block)])
    out_rate = output_rate or rate
    # One hop of latency plus the two resamplers' hold-back (about 20 ms each).
    assert out_rate - int(0.06 * out_rate) <= len(y) <= out_rate
    track = keltor.pitch_track(y, out_rate)
    voiced = track.voiced
    assert voiced.mean() > 0.3 and np.all(np.isfinite(y))


def _roughness(y: np.ndarray, lo: int, hi: int) -> float:
    """Largest second difference in y[lo:hi]: a click is a jump no voice makes."""
    return float(np.max(np.abs(np.diff(y[lo:hi], 2))))


@pytest.mark.parametrize(
    "what, change, before, after",
    [
        ("speaker", lambda s: s.set_speaker(3), {"speaker": 0}, {"speaker": 3}),
        ("blend", lambda s: s.set_speaker({0: 0.5, 2: 0.5}), {"speaker": 0}, {"speaker": {0: 0.5, 2: 0.5}}),
        ("pitch", lambda s: s.set_pitch_shift(7.0), {}, {"pitch_shift": 7.0}),
    ],
)
def test_changes_mid_word_take_effect_at_once_without_clicks(keltor, speech16, what, change, before, after):
    at = 60  # hop 60 is inside the first voiced word
    blocks = [160] * (len(speech16) // 160)
    y, _ = _live(keltor, speech16, blocks, at=at, change=change)
    old = _reference(keltor, speech16, **before)
    new = _reference(keltor, speech16, **after)
    # Untouched before the change, changed from its very hop on, and no
    # rougher while it settles than either setting is by itself.
    np.testing.assert_array_equal(y[: at * HOP], old[: at * HOP])
    assert not np.array_equal(y[at * HOP : (at + 1) * HOP], old[at * HOP : (at + 1) * HOP])
    lo, hi = (at - 2) * HOP, (at + SPEAKER_GLIDE_HOPS + 4) * HOP
    steady = max(_roughness(old, lo, hi), _roughness(new, lo, hi))
    assert _roughness(y, lo, hi) <= 1.05 * steady
