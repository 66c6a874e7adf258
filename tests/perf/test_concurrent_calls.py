"""Calls run their hop without the interpreter lock: a context is claimed for
the whole of a call, and a model cannot be replaced or rewritten while one of
its calls runs.

The refusals are provoked deterministically from inside a call: an input
object whose conversion to an array (which happens after the context has been
claimed) calls back into the same context or model.
"""

import importlib
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "regression"))
from random_model import signal_hops, speaker_embedding, write_random_model  # noqa: E402

CONTEXT_IN_USE = "Context is in use by another call."
MODEL_IN_USE = "Model is in use by a running call."


@pytest.fixture(params=["keltor", "mirran"], scope="module")
def module(request):
    return importlib.import_module(f"valtrea.{request.param}")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return write_random_model(tmp_path_factory.mktemp("model"))


def loaded(module, files, name):
    model = getattr(module, name)()
    key = {"PhoneExtractor": "phone", "PitchEstimator": "pitch"}.get(name, module.__name__.rsplit(".", 1)[1])
    model.read_parameters(str(files[key]))
    return model


class Reentrant:
    """An array-like whose conversion first runs `action` (inside the call)."""

    def __init__(self, value, action):
        self.value, self.action, self.error = value, action, None

    def __array__(self, dtype=None, copy=None):
        try:
            self.action()
        except RuntimeError as e:
            self.error = str(e)
        return np.asarray(self.value, dtype=dtype)


def call(model, context, first):
    """Calls model with `first` as its first argument and valid others."""
    if type(model).__name__ == "WaveformGenerator":
        return model(first, np.array([100], np.int32), np.zeros((1, 4), np.float32), np.zeros((1, 256), np.float32),
                     context)
    return model(first, context)


def first_input(model):
    if type(model).__name__ == "WaveformGenerator":
        return np.zeros((1, 256), np.float32)
    return np.zeros(160, np.float32)


NAMES = ["PhoneExtractor", "PitchEstimator", "WaveformGenerator"]


@pytest.mark.parametrize("name", NAMES)
def test_a_second_call_with_a_busy_context_is_refused(module, files, name):
    model = loaded(module, files, name)
    context = model.new_context(1)
    other = model.new_context(1)
    inner = []
    busy = Reentrant(first_input(model), lambda: call(model, context, first_input(model)))
    free = Reentrant(first_input(model), lambda: inner.append(call(model, other, first_input(model))))
    call(model, context, busy)
    assert busy.error == CONTEXT_IN_USE
    # The same model with another context is fine meanwhile, and the context is free again afterwards.
    call(model, context, free)
    assert free.error is None and len(inner) == 1
    call(model, context, first_input(model))


@pytest.mark.parametrize("name", NAMES)
def test_a_running_call_keeps_its_blocks(module, files, name):
    model = loaded(module, files, name)
    context = model.new_context(1)
    path = str(files["phone" if name == "PhoneExtractor" else "pitch" if name == "PitchEstimator"
                     else module.__name__.rsplit(".", 1)[1]])
    for action, message in ((lambda: context.__init__(1), CONTEXT_IN_USE),
                            (lambda: model.__init__(), MODEL_IN_USE),
                            (lambda: model.read_parameters(path), MODEL_IN_USE)):
        probe = Reentrant(first_input(model), action)
        call(model, context, probe)
        assert probe.error == message
    # Outside a call all three work again.
    context.__init__(1)
    model.read_parameters(path)
    model.__init__()


def test_a_refused_call_leaves_the_stream_untouched(module, files):
    # A stream whose every other hop also tries (and fails) a nested call with
    # its own context gives exactly the outputs of an undisturbed stream.
    model = loaded(module, files, "PhoneExtractor")
    signal = signal_hops(6)
    plain, disturbed = model.new_context(1), model.new_context(1)
    want = [model(x, plain) for x in signal]
    got = []
    for h, x in enumerate(signal):
        first = Reentrant(x, lambda: model(x, disturbed)) if h % 2 else x
        got.append(model(first, disturbed))
        if h % 2:
            assert first.error == CONTEXT_IN_USE
    np.testing.assert_array_equal(np.stack(got), np.stack(want))


def test_streams_in_threads_match_streams_run_alone(module, files):
    # Four streams share one model of each kind and run in four threads at
    # once (their hops overlapping without the interpreter lock); each stream
    # must give the outputs it gives when run alone.
    form = module.__name__.rsplit(".", 1)[1]
    phone, pitch = loaded(module, files, "PhoneExtractor"), loaded(module, files, "PitchEstimator")
    wave = loaded(module, files, "WaveformGenerator")
    embedding = speaker_embedding()
    signals = [signal_hops(24, seed=s) for s in range(4)]

    def stream(signal):
        pc, qc, wc = phone.new_context(1), pitch.new_context(1), wave.new_context(1)
        out = []
        for x in signal:
            q, f = pitch(x, qc)
            out.append(wave(phone(x, pc), q, f, embedding, wc))
        return np.concatenate(out)

    alone = [stream(s) for s in signals]
    together = [None] * len(signals)

    def worker(i):
        together[i] = stream(signals[i])

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(signals))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (a, b) in enumerate(zip(alone, together)):
        np.testing.assert_array_equal(b, a, err_msg=f"{form} stream {i}")


def test_one_context_shared_by_threads_is_never_raced(module, files):
    # Two threads hammer one context: every call either runs alone on it or
    # is refused with the in-use error; none fails otherwise.
    model = loaded(module, files, "PitchEstimator")
    context = model.new_context(1)
    x = signal_hops(1)[0]
    outcomes = {"ran": 0, "refused": 0}
    lock = threading.Lock()

    def worker():
        for _ in range(200):
            try:
                model(x, context)
                key = "ran"
            except RuntimeError as e:
                assert str(e) == CONTEXT_IN_USE
                key = "refused"
            with lock:
                outcomes[key] += 1

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes["ran"] + outcomes["refused"] == 400 and outcomes["ran"] > 0
