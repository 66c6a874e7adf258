"""Calling the three models: argument parsing, array conversion, every check
in its order with its message, outputs, and the refusals that keep native
code away from contexts and models that are not ready."""

import numpy as np
import pytest

# --- outputs ---------------------------------------------------------------


def test_phone_call_returns_one_float32_frame(phone):
    model, context = phone
    out = model(np.zeros(160, np.float32), context)
    assert out.shape == (1, 256) and out.dtype == np.float32 and out.flags.c_contiguous
    out = model(input=[0.0] * 160, context=context)  # keywords; a list is converted
    assert out.shape == (1, 256)


def test_pitch_call_returns_int32_pitch_and_float32_features(pitch):
    model, context = pitch
    result = model(np.zeros(160, np.float32), context)
    assert type(result) is tuple and len(result) == 2
    quantized_pitch, features = result
    assert quantized_pitch.shape == (1,) and quantized_pitch.dtype == np.int32
    assert features.shape == (1, 4) and features.dtype == np.float32
    assert 0 <= quantized_pitch[0] < 384


def test_waveform_call_returns_one_output_hop(waveform, waveform_inputs):
    model, context = waveform
    out = model(*waveform_inputs(), context)
    assert out.shape == (240,) and out.dtype == np.float32 and out.flags.c_contiguous
    phone, pitch, features, embeddings = waveform_inputs()
    out = model(phone=phone, quantized_pitch=pitch, pitch_features=features, speaker_embeddings=embeddings,
                context=context)
    assert out.shape == (240,)


def test_pitch_estimator_output_feeds_the_waveform_generator(module, pitch, waveform, waveform_inputs):
    quantized_pitch, features = pitch[0](np.zeros(160, np.float32), pitch[1])
    phone, _, _, embeddings = waveform_inputs()
    assert waveform[0](phone, quantized_pitch, features, embeddings, waveform[1]).shape == (240,)
    assert waveform[0](phone.tolist(), [int(quantized_pitch[0])], features.tolist(), embeddings.tolist(),
                       waveform[1]).shape == (240,)


# --- conversion and length of the input of the phone and pitch calls --------

INPUT_CASES = [
    ("161 samples", np.zeros(161, np.float32), ValueError, "len(input) != length * IN_HOP_LENGTH"),
    ("159 samples", [0.0] * 159, ValueError, "len(input) != length * IN_HOP_LENGTH"),
    ("no samples", np.zeros(0, np.float32), ValueError, "len(input) != length * IN_HOP_LENGTH"),
    ("two dimensions", np.zeros((1, 160), np.float32), ValueError, None),
    ("scalar", 0.0, ValueError, None),
    ("float64 array", np.zeros(160, np.float64), TypeError, None),
    ("complex list", [1j] * 160, TypeError, None),
]


@pytest.mark.parametrize("model_fixture", ["phone", "pitch"])
@pytest.mark.parametrize("label, value, error, message", INPUT_CASES, ids=[c[0] for c in INPUT_CASES])
def test_input_refusals(request, module, model_fixture, label, value, error, message):
    model, context = request.getfixturevalue(model_fixture)
    with pytest.raises(error) as caught:
        model(value, context)
    if message is not None:
        assert str(caught.value) == message
    else:  # NumPy's own refusal, passed on unchanged
        assert "IN_HOP_LENGTH" not in str(caught.value)


@pytest.mark.parametrize("model_fixture", ["phone", "pitch"])
@pytest.mark.parametrize(
    "value",
    [np.zeros(160, np.float16), np.zeros(160, np.int16), np.zeros(320, np.float32)[::2], [0] * 160],
    ids=["float16", "int16", "strided", "int list"],
)
def test_inputs_converted_safely_are_accepted(request, module, model_fixture, value):
    model, context = request.getfixturevalue(model_fixture)
    model(value, context)


@pytest.mark.parametrize("model_fixture", ["phone", "pitch"])
def test_phone_and_pitch_argument_parsing(request, module, model_fixture):
    model, context = request.getfixturevalue(model_fixture)
    samples = np.zeros(160, np.float32)
    for call in (lambda: model(samples), lambda: model(samples, context, 1), lambda: model(samples, cont=context),
                 lambda: model(samples, module.WaveformContext(1)), lambda: model(samples, None)):
        with pytest.raises(TypeError):
            call()


def test_contexts_of_other_models_are_refused(module):
    samples = np.zeros(160, np.float32)
    with pytest.raises(TypeError):
        module.PhoneExtractor()(samples, module.PitchContext(1))
    with pytest.raises(TypeError):
        module.PitchEstimator()(samples, module.PhoneContext(1))


# --- the waveform generator's conversions and checks, in order -------------

# The seven shape checks in their order: (argument index, axis, bad size, message).
SHAPE_CHECKS = [
    (0, 0, 2, "len(phone) != length"),
    (0, 1, 255, "phone.shape[1] != PHONE_CHANNELS"),
    (1, 0, 2, "len(quantized_pitch) != length"),
    (2, 0, 2, "len(pitch_features) != length"),
    (2, 1, 3, "pitch_features.shape[1] != 4"),
    (3, 0, 0, "len(speaker_embeddings) != length"),
    (3, 1, 257, "speaker_embeddings.shape[1] != WAVEFORM_GENERATOR_HIDDEN_CHANNELS"),
]


@pytest.mark.parametrize("first", range(len(SHAPE_CHECKS)), ids=[c[3] for c in SHAPE_CHECKS])
def test_waveform_shape_checks_report_the_first_failure(waveform, first):
    # Break check `first` and every check after it: only the first is reported.
    shapes = [[1, 256], [1], [1, 4], [1, 256]]
    for argument, axis, size, _ in SHAPE_CHECKS[first:]:
        shapes[argument][axis] = size
    arguments = [np.full(shapes[0], 0.25, np.float32), np.full(shapes[1], 100, np.int32),
                 np.zeros(shapes[2], np.float32), np.zeros(shapes[3], np.float32)]
    model, context = waveform
    with pytest.raises(ValueError) as caught:
        model(*arguments, context)
    assert str(caught.value) == SHAPE_CHECKS[first][3]


def test_waveform_example_from_the_contract(waveform, waveform_inputs):
    model, context = waveform
    phone, pitch, _, embeddings = waveform_inputs()
    with pytest.raises(ValueError, match=r"^phone\.shape\[1\] != PHONE_CHANNELS$"):
        model(phone[:, :255], pitch, np.zeros((1, 3), np.float32), embeddings, context)


# Conversion refusals by argument; conversion runs before any shape check and
# in argument order, so a refused argument wins over a later one and over
# every shape error.
CONVERSION_CASES = [
    ("phone float64", 0, np.zeros((1, 256)), TypeError, "float64"),
    ("phone one dimension", 0, np.zeros(256, np.float32), ValueError, None),
    ("pitch int64", 1, np.array([100], np.int64), TypeError, "int64"),
    ("pitch two dimensions", 1, np.array([[100]], np.int32), ValueError, None),
    ("features float64", 2, np.zeros((1, 4)), TypeError, "float64"),
    ("embeddings three dimensions", 3, np.zeros((1, 1, 256), np.float32), ValueError, None),
]


@pytest.mark.parametrize("label, index, value, error, text", CONVERSION_CASES, ids=[c[0] for c in CONVERSION_CASES])
def test_waveform_conversion_refusals(waveform, waveform_inputs, label, index, value, error, text):
    model, context = waveform
    arguments = list(waveform_inputs(rows=(2, 2, 2, 2)))  # every shape check would fail too
    arguments[index] = value
    for later in range(index + 1, 4):  # and every later conversion
        arguments[later] = np.zeros((1, 1, 1, 1), np.complex128)
    with pytest.raises(error) as caught:
        model(*arguments, context)
    assert "!=" not in str(caught.value)
    if text is not None:
        assert text in str(caught.value)


@pytest.mark.parametrize("pitch_value", [[0], [383], np.array([7], np.int32), np.array([7], np.int16), [np.int32(5)]],
                         ids=["lowest", "highest", "int32", "int16", "numpy scalar list"])
def test_waveform_accepts_quantized_pitch(waveform, waveform_inputs, pitch_value):
    model, context = waveform
    phone, _, features, embeddings = waveform_inputs()
    assert model(phone, pitch_value, features, embeddings, context).shape == (240,)


def test_waveform_argument_parsing(module, waveform, waveform_inputs):
    model, context = waveform
    inputs = waveform_inputs()
    with pytest.raises(TypeError):
        model(*inputs)
    with pytest.raises(TypeError):
        model(*inputs, module.PhoneContext(1))
    with pytest.raises(TypeError):
        model(*inputs, context, phone=inputs[0])


# --- out-of-range quantized pitch ------------------------------------------


@pytest.mark.parametrize("bad", [-1, 384, 2**31 - 1, -(2**31)])
def test_quantized_pitch_outside_the_bins_is_refused_and_changes_nothing(module, waveform_inputs, bad):
    model = module.WaveformGenerator()
    used, fresh = model.new_context(1), model.new_context(1)
    phone, _, features, embeddings = waveform_inputs()
    with pytest.raises(ValueError, match=r"0\.\.383"):
        model(phone, [bad], features, embeddings, used)
    # The refused call did not advance the context: it continues exactly like a fresh one.
    for hop in range(3):
        args = waveform_inputs(pitch_value=50 + hop)
        np.testing.assert_array_equal(model(*args, used), model(*args, fresh))


# --- Context lookup and replacement ----------------------------------------

MODELS = [("PhoneExtractor", "phone"), ("PitchEstimator", "pitch"), ("WaveformGenerator", "waveform")]


def call_args(module, kind, waveform_inputs):
    if kind == "waveform":
        return waveform_inputs()
    return (np.zeros(160, np.float32),)


@pytest.mark.parametrize("model_name, kind", MODELS)
def test_new_context_builds_the_named_context(module, model_name, kind):
    model_type = getattr(module, model_name)
    model = model_type()
    context = model.new_context(1)
    assert type(context) is model_type.Context
    with pytest.raises(ValueError, match="^length != 1$"):
        model.new_context(2)
    with pytest.raises(TypeError):
        model.new_context()


@pytest.mark.parametrize("model_name, kind", MODELS)
def test_missing_context_attribute(module, monkeypatch, waveform_inputs, model_name, kind):
    model_type = getattr(module, model_name)
    model = model_type()
    context = model.new_context(1)
    monkeypatch.delattr(model_type, "Context")
    with pytest.raises(RuntimeError, match=r"^Failed to get context type\.$"):
        model.new_context(1)
    with pytest.raises(RuntimeError, match=r"^Failed to get context type\.$"):
        model(*call_args(module, kind, waveform_inputs), context)


@pytest.mark.parametrize("model_name, kind", MODELS)
def test_context_replaced_by_a_subclass(module, waveform_inputs, model_name, kind):
    model_type = getattr(module, model_name)

    class Context(model_type.Context):
        pass

    class Model(model_type):
        pass

    Model.Context = Context
    model = Model()
    context = model.new_context(1)
    assert type(context) is Context
    model(*call_args(module, kind, waveform_inputs), context)
    # A plain context is no longer an instance of the named type.
    with pytest.raises(TypeError):
        model(*call_args(module, kind, waveform_inputs), model_type.Context(1))


@pytest.mark.parametrize("model_name, kind", MODELS)
def test_context_replaced_by_a_foreign_class_never_reaches_native_code(module, waveform_inputs, model_name, kind):
    model_type = getattr(module, model_name)
    other_form = __import__("valtrea.mirran" if module.__name__.endswith("keltor") else "valtrea.keltor",
                            fromlist=["_"])

    class Unrelated:
        def __init__(self, length):
            self.length = length

    for foreign in (Unrelated, other_form.PhoneContext, other_form.WaveformContext,
                    getattr(other_form, model_type.Context.__name__)):
        model_class = type("Model", (model_type,), {"Context": foreign})
        model = model_class()
        with pytest.raises(TypeError, match="context must be a"):
            model(*call_args(module, kind, waveform_inputs), foreign(1))


@pytest.mark.parametrize("model_name, kind", MODELS)
def test_context_attribute_that_is_not_a_type(module, waveform_inputs, model_name, kind):
    model_class = type("Model", (getattr(module, model_name),), {"Context": staticmethod(lambda n: n)})
    model = model_class()
    assert model.new_context(5) == 5  # new_context calls whatever Context names
    with pytest.raises(RuntimeError, match=r"^Failed to get context type\.$"):
        model(*call_args(module, kind, waveform_inputs), 5)


# --- contexts and models that are not ready ----------------------------------


@pytest.mark.parametrize("model_name, kind", MODELS)
def test_uninitialised_context_is_refused(module, waveform_inputs, model_name, kind):
    model = getattr(module, model_name)()
    context_type = model.Context
    never_initialised = context_type.__new__(context_type)
    failed = context_type(1)
    with pytest.raises(ValueError):
        failed.__init__(0)
    for context in (never_initialised, failed):
        with pytest.raises(RuntimeError, match=r"^Context is not initialized\.$"):
            model(*call_args(module, kind, waveform_inputs), context)
    # Empty input for a length-0 context passes the length check; the context is still refused.
    if kind != "waveform":
        with pytest.raises(RuntimeError, match=r"^Context is not initialized\.$"):
            model(np.zeros(0, np.float32), never_initialised)


@pytest.mark.parametrize("model_name, kind", MODELS)
def test_uninitialised_model_is_refused(module, waveform_inputs, tmp_file, model_name, kind):
    model_type = getattr(module, model_name)
    model = model_type.__new__(model_type)
    with pytest.raises(RuntimeError, match=r"^Model is not initialized\.$"):
        model(*call_args(module, kind, waveform_inputs), model_type.Context(1))
    with pytest.raises(RuntimeError, match=r"^Model is not initialized\.$"):
        model.read_parameters(tmp_file("empty.bin"))
    model.__init__()
    model(*call_args(module, kind, waveform_inputs), model_type.Context(1))
