"""What a NaN, an infinity or a huge sample in the input does to the models
called directly, and that the host can always tell.

The models take a sample beyond the engine's input range (+-65536), an
infinity too, as the nearest end of the range; a NaN they take as it is:
  - phone extractor: a NaN makes its recurrent state NaN, so every later
    output of that context is NaN, until the context is re-initialised
    (`context.__init__(1)` or a new context), which restores a fresh stream
    exactly; an infinity or a huge finite sample gives finite outputs, those
    of a sample at the limit;
  - pitch estimator: a NaN makes the four features NaN for 198 hops, until
    the value has left its input history and the rings of its network; an
    infinity or a huge sample gives finite features, and from 198 hops on
    exactly what a stream without it gives; the quantized pitch stays a
    pitch class (1..383) throughout;
  - waveform generator: a non-finite phone frame, pitch feature or speaker
    embedding makes the output NaN until it has left the generator's rings,
    about 200 hops later.
So a poisoned state always shows: every hop's output is either non-finite or
exactly what a stream without the bad value gives (the bad value replaced by
zero), and streams that can recover (pitch, waveform) do so within their
receptive field. The hosts (valtrea.stream, the C library's chain) replace
NaN and infinities by silence before they reach the models; a host calling
the models directly should do the same (valtrea.input_range.clean_input).
"""

import numpy as np
import pytest

BAD_HOP = 20
BAD_VALUES = {"NaN": np.nan, "+inf": np.inf, "-inf": -np.inf}
LIMIT = 65536.0
FLT_MAX = float(np.finfo(np.float32).max)
# Samples the models hold at the limit, and the limit each is held at.
HELD = {"+inf": (np.inf, LIMIT), "-inf": (-np.inf, -LIMIT), "1e17": (1e17, LIMIT), "-1e20": (-1e20, -LIMIT),
        "FLT_MAX": (FLT_MAX, LIMIT), "just above": (np.nextafter(np.float32(LIMIT), np.float32(np.inf)), LIMIT)}
PITCH_MEMORY_HOPS = 198


def finite(*arrays):
    return all(bool(np.isfinite(a).all()) for a in arrays)


def same_bits(a, b):
    return all(x.tobytes() == y.tobytes() for x, y in zip(a, b))


def spoiled(x, value):
    """The signal with one sample of the bad hop replaced by value."""
    y = x.copy()
    y[BAD_HOP, 37] = value
    return y


def test_pitch_estimator_recovers_and_shows_the_poisoned_hops(engine, speech):
    poisoned, clean = spoiled(speech[:260], np.nan), spoiled(speech[:260], 0.0)
    a, b = engine.pitch.new_context(1), engine.pitch.new_context(1)
    nonfinite = []
    for h in range(len(clean)):
        got, want = engine.pitch(poisoned[h], a), engine.pitch(clean[h], b)
        assert 1 <= int(got[0][0]) <= 383
        if finite(got[1]):
            assert same_bits(got, want), f"hop {h}: finite but not what the clean stream gives"
        else:
            nonfinite.append(h)
    assert nonfinite == list(range(BAD_HOP, BAD_HOP + PITCH_MEMORY_HOPS))


@pytest.mark.parametrize("bad", list(HELD))
def test_pitch_estimator_holds_samples_beyond_the_range_at_the_limit(engine, speech, bad):
    # A whole hop of them: the largest products the front-end forms.
    value, limit = HELD[bad]
    hops = speech[:BAD_HOP + PITCH_MEMORY_HOPS + 20].copy()
    poisoned, held = hops.copy(), hops.copy()
    poisoned[BAD_HOP] = np.float32(value)
    held[BAD_HOP] = np.float32(limit)
    contexts = [engine.pitch.new_context(1) for _ in range(3)]
    for h in range(len(hops)):
        got = engine.pitch(poisoned[h], contexts[0])
        assert finite(got[1]) and 1 <= int(got[0][0]) <= 383, f"hop {h}"
        assert same_bits(got, engine.pitch(held[h], contexts[1])), f"hop {h}: not what the limit gives"
        undisturbed = engine.pitch(hops[h], contexts[2])
        if h >= BAD_HOP + PITCH_MEMORY_HOPS:
            assert same_bits(got, undisturbed), f"hop {h}: the estimator still remembers the hop"
        elif h == BAD_HOP:
            assert not same_bits(got, undisturbed)


@pytest.mark.parametrize("bad", list(HELD))
def test_phone_extractor_holds_samples_beyond_the_range_at_the_limit(engine, speech, bad):
    value, limit = HELD[bad]
    poisoned, held = spoiled(speech[:60], value), spoiled(speech[:60], limit)
    a, b = engine.phone.new_context(1), engine.phone.new_context(1)
    for h in range(len(poisoned)):
        got = engine.phone(poisoned[h], a)
        assert finite(got) and same_bits([got], [engine.phone(held[h], b)]), f"hop {h}"


def test_phone_extractor_stays_poisoned_until_reinitialised(engine, speech):
    poisoned = spoiled(speech[:60], np.nan)
    context, fresh = engine.phone.new_context(1), engine.phone.new_context(1)
    for h, hop in enumerate(poisoned):
        out = engine.phone(hop, context)
        if h < BAD_HOP:
            assert finite(out)
        else:
            assert np.isnan(out).all(), f"hop {h}: the poisoned stream gave finite values"
    context.__init__(1)
    for hop in speech[60:80]:
        assert same_bits(engine.phone(hop, context), engine.phone(hop, fresh))


@pytest.fixture(scope="module")
def clean_conditioning(engines, speech):
    """Per form, the phone, pitch and features of the first 240 hops of speech: the six
    waveform cases share them, each spoiling its own copy."""
    conditioning = {}
    for form, engine in engines.items():
        contexts = engine.contexts()
        conditioning[form] = [engine.hop(x, contexts)[:3] for x in speech[:240]]
    return conditioning


@pytest.mark.parametrize("argument", ["phone", "pitch_features", "speaker_embeddings"])
@pytest.mark.parametrize("bad", ["NaN", "+inf"])
def test_waveform_generator_recovers_and_shows_the_poisoned_hops(engine, form, clean_conditioning, argument, bad):
    conditioning = clean_conditioning[form]
    a, b = engine.wave.new_context(1), engine.wave.new_context(1)
    nonfinite = []
    for h, (phone, pitch, features) in enumerate(conditioning):
        inputs = {"phone": phone, "pitch_features": features, "speaker_embeddings": engine.embedding}
        clean = dict(inputs)
        if h == BAD_HOP:
            inputs[argument] = inputs[argument].copy()
            inputs[argument][0, 3] = BAD_VALUES[bad]
            clean[argument] = clean[argument].copy()
            clean[argument][0, 3] = 0.0
        got = engine.wave(inputs["phone"], pitch, inputs["pitch_features"], inputs["speaker_embeddings"], a)
        want = engine.wave(clean["phone"], pitch, clean["pitch_features"], clean["speaker_embeddings"], b)
        if finite(got):
            assert same_bits([got], [want]), f"hop {h}: finite but not what the clean stream gives"
        else:
            nonfinite.append(h)
    assert nonfinite and nonfinite[0] == BAD_HOP
    assert nonfinite[-1] < BAD_HOP + 210, "the generator did not recover within its receptive field"
