"""No reference is kept or lost by any call, on success or on any error path.

Each action runs many times; afterwards the reference counts of every object
it touches (model, context, the types, the input arrays, which a float32
conversion hands back as the same object, the path) must be as before, and
memory traced by tracemalloc (Python objects and NumPy array data) must not
have grown. tracemalloc shows a few kilobytes of one-off noise (free lists
and caches filling) that does not grow with the number of calls, while a
leaked output array, converted input, tuple or message string adds at least
fifty bytes per call, 15 kB over 300 calls. A successful hop is slower, so
it runs fewer times; what it would leak is an output array of a kilobyte or
more, and its outputs are also checked to die with their last reference.

Both module forms run the same front-end code, so one form is checked.
"""

import gc
import os
import sys
import tracemalloc
import weakref

import numpy as np
import pytest

REPEAT = 300
HOP_REPEAT = 30
NOISE_BYTES = 10 * 1024


def assert_no_leaks(action, watched, repeat=REPEAT):
    for _ in range(10):
        action()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None  # debug builds only
    tracemalloc.start()
    try:
        for _ in range(10):
            action()
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(repeat):
            action()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    if total is not None:
        assert sys.gettotalrefcount() - total < repeat
    if repeat >= HOP_REPEAT:  # fewer calls are checked by the reference counts alone
        assert grown < NOISE_BYTES, f"{grown} bytes kept after {repeat} calls"


def failing(error, fn, *args, **kwargs):
    def action():
        try:
            fn(*args, **kwargs)
        except error:
            return
        raise AssertionError(f"{fn} did not raise {error}")

    return action


def succeeding(fn, *args, **kwargs):
    def action():
        result = fn(*args, **kwargs)
        arrays = result if isinstance(result, tuple) else (result,)
        alive = [weakref.ref(a) for a in arrays if isinstance(a, np.ndarray)]
        del result, arrays
        assert all(ref() is None for ref in alive), "an output outlived its last reference"

    action.repeat = HOP_REPEAT
    return action


def run(action, watched):
    assert_no_leaks(action, watched, getattr(action, "repeat", REPEAT))


@pytest.fixture
def module():
    import valtrea.keltor

    return valtrea.keltor


@pytest.fixture
def form():
    return "keltor"


@pytest.fixture
def samples():
    return np.zeros(160, np.float32)


def test_phone_and_pitch_calls(module, monkeypatch, samples):
    for model_type in (module.PhoneExtractor, module.PitchEstimator):
        model = model_type()
        context = model.new_context(1)
        short = np.zeros(159, np.float32)
        wrong_dims = np.zeros((1, 160), np.float32)
        float64 = np.zeros(160)
        watched = [model, context, model_type, model_type.Context, samples, short, wrong_dims, float64]
        other_context = module.WaveformContext(1)
        empty_context = model_type.Context.__new__(model_type.Context)
        empty_model = model_type.__new__(model_type)
        actions = [
            succeeding(model, samples, context),
            succeeding(model, input=samples, context=context),
            succeeding(model, [0.0] * 160, context),
            failing(ValueError, model, short, context),
            failing(ValueError, model, wrong_dims, context),
            failing(TypeError, model, float64, context),
            failing(TypeError, model, samples, other_context),
            failing(TypeError, model, samples),
            failing(RuntimeError, model, samples, empty_context),
            failing(RuntimeError, empty_model, samples, context),
        ]
        for action in actions:
            run(action, watched + [other_context, empty_context, empty_model])
        monkeypatch.delattr(model_type, "Context")
        assert_no_leaks(failing(RuntimeError, model, samples, context), [model, model_type, samples, context])
        assert_no_leaks(failing(RuntimeError, model.new_context, 1), [model, model_type])
        monkeypatch.undo()


def test_waveform_calls(module, waveform_inputs):
    model = module.WaveformGenerator()
    context = model.new_context(1)
    good = waveform_inputs()
    watched = [model, context, module.WaveformGenerator, module.WaveformContext, *good]
    actions = [succeeding(model, *good, context), succeeding(model, *[a.tolist() for a in good], context)]
    # Each shape check, and the pitch range check, failing on its own.
    bad_shapes = [waveform_inputs(rows=(2, 1, 1, 1)), waveform_inputs(columns=(255, 4, 256)),
                  waveform_inputs(rows=(1, 2, 1, 1)), waveform_inputs(rows=(1, 1, 2, 1)),
                  waveform_inputs(columns=(256, 3, 256)), waveform_inputs(rows=(1, 1, 1, 2)),
                  waveform_inputs(columns=(256, 4, 257)), waveform_inputs(pitch_value=384)]
    for arguments in bad_shapes:
        watched += arguments
        actions.append(failing(ValueError, model, *arguments, context))
    # Each conversion failing after the ones before it succeeded.
    for index in range(4):
        arguments = list(good)
        arguments[index] = arguments[index].astype(np.float64 if index != 1 else np.int64)
        watched += arguments
        actions.append(failing(TypeError, model, *arguments, context))
    actions.append(failing(TypeError, model, *good, module.PhoneContext(1)))
    for action in actions:
        run(action, watched)


def test_contexts_and_new_context(module):
    model = module.PitchEstimator()
    context = model.new_context(1)
    watched = [model, context, module.PitchEstimator, module.PitchContext]
    for action in (succeeding(model.new_context, 1), failing(ValueError, model.new_context, 2),
                   failing(TypeError, model.new_context), succeeding(context.__init__, 1),
                   failing(ValueError, context.__init__, 0), failing(TypeError, context.__init__, "1"),
                   succeeding(module.PitchContext, 1, key=2), succeeding(model.__init__)):
        run(action, watched)


def test_read_parameters(module, form, tmp_path, sparse_file, parameter_bytes):
    size = parameter_bytes["PitchEstimator"][form]
    good = os.fsencode(sparse_file(tmp_path / "good.bin", size))
    small = os.fsencode(sparse_file(tmp_path / "small.bin", size - 1))
    large = os.fsencode(sparse_file(tmp_path / "large.bin", size + 1))
    missing = os.fsencode(tmp_path / "missing.bin")
    model = module.PitchEstimator()
    watched = [model, good, small, large, missing]
    assert_no_leaks(succeeding(model.read_parameters, good), watched, repeat=20)
    for path in (small, large, missing):
        assert_no_leaks(failing(RuntimeError, model.read_parameters, path), watched, repeat=20)
    assert_no_leaks(failing(RuntimeError, module.PitchEstimator.__new__(module.PitchEstimator).read_parameters,
                            good), watched)
    assert_no_leaks(failing(ValueError, model.read_parameters, b"a\0b"), watched)


def test_read_speaker_embeddings(module, tmp_file):
    paths = [os.fsencode(tmp_file(name, data)) for name, data in
             (("good.bin", bytes(1024)), ("odd.bin", bytes(1000)), ("empty.bin", b""))]
    good, odd, empty = paths
    missing = good + b".missing"
    watched = [*paths, missing]
    for action in (succeeding(module.read_speaker_embeddings, good), succeeding(module.read_speaker_embeddings, empty),
                   failing(RuntimeError, module.read_speaker_embeddings, odd),
                   failing(RuntimeError, module.read_speaker_embeddings, missing),
                   failing(TypeError, module.read_speaker_embeddings, 5)):
        run(action, watched)
