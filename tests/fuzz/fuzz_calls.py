"""Fuzz target: the call protocol of the three models, their contexts and
new_context.

An input makes a handful of calls. Each picks a model (loaded, never
initialised, or a subclass whose Context attribute names something else), a
context (the right one, another model's or the other form's, a subclass
instance, one whose initialisation failed or never ran, no context at all)
and arguments of any kind: arrays of every element type, byte order, shape,
stride and memory layout, nested and ragged sequences, scalars, buffers,
values that are not numbers or are too large for 32 bits, quantized pitches
outside 0..383, passed positionally or by keyword, with keywords missing,
repeated or unknown.

What must hold: a call either returns outputs of the documented shape and
type or raises TypeError, ValueError, RuntimeError or OverflowError; and a
refused call leaves its context untouched. The second point is checked with
a twin context: every call that succeeds on the fuzzed context is repeated
on the twin, and at the end both take one more hop, which must give the
same bits.

usage: python3 fuzz_calls.py [libFuzzer options] [corpus folders]
       python3 fuzz_calls.py --replay FILE...
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_support as fs  # noqa: E402

DTYPES = ["<f4", ">f4", "<f2", "<f8", "i1", "<i2", "<i4", ">i4", "<i8", "u1", "<u2", "<u4", "<u8", "?", "<c8",
          "O", "U3", "V4"]
PITCHES = [0, 1, 120, 383, 384, -1, 2**31 - 1, -(2**31), 1000, 2**40, -(2**63)]
WAVEFORM_KEYWORDS = ["phone", "quantized_pitch", "pitch_features", "speaker_embeddings", "context"]
PHONE_KEYWORDS = ["input", "context"]

_subclasses = {}
_twins = {}


def subclasses(form):
    """Model subclasses whose Context attribute is something other than the
    model's own context type."""
    if form not in _subclasses:
        m = fs.module(form)
        other = fs.module("mirran" if form == "keltor" else "keltor")

        class RaisingContext:
            def __get__(self, obj, owner):
                raise KeyError("no context here")

        made = {}
        for model_type in fs.MODEL_TYPES:
            base = getattr(m, model_type)
            context_type = base.Context
            sub_context = type("SubContext", (context_type,), {})
            foreign = {"PhoneExtractor": m.PitchContext, "PitchEstimator": m.WaveformContext,
                       "WaveformGenerator": m.PhoneContext}[model_type]
            variants = [
                ("subclass context", sub_context),
                ("other model's context", foreign),
                ("other form's context", getattr(other, context_type.__name__)),
                ("not a type", 5),
                ("None", None),
                ("int", int),
                ("raising", RaisingContext()),
            ]
            made[model_type] = [(label, type(f"{model_type}With{i}", (base,), {"Context": value}))
                                for i, (label, value) in enumerate(variants)]
        _subclasses[form] = made
    return _subclasses[form]


def twins(model_type, form):
    """The fuzzed context and its twin for the loaded model of the type."""
    key = (model_type, form)
    if key not in _twins:
        model = fs.loaded_model(model_type, form)
        _twins[key] = (model.new_context(1), model.new_context(1))
    return _twins[key]


def array_value(src, shape, dtype):
    """An array of about `shape` with fuzzer-chosen type, layout and values."""
    if src.int(0, 3) == 0:  # change the shape: a dimension more or less, or other sizes
        ndim = src.int(0, 3)
        shape = tuple(src.pick([0, 1, 2, 3, 4, 159, 160, 161, 255, 256, 257]) for _ in range(ndim))
        if np.prod(shape) > 70_000:  # no big arrays: every case fits in two large dimensions
            shape = shape[:2] + (1,)
    if src.int(0, 2) == 0:
        dtype = src.pick(DTYPES)
    count = int(np.prod(shape)) if shape else 1
    values = src.float32s(min(count, 64))
    values = np.resize(values, count) if count else values[:0]
    layout = src.int(0, 5)
    if dtype == "O":
        a = values.reshape(shape).astype(object)
    elif dtype in ("U3", "V4"):
        a = np.zeros(shape, dtype)
    else:
        with np.errstate(all="ignore"):
            a = values.reshape(shape).astype(dtype)
    if layout == 1 and a.ndim >= 1:  # a strided view of a larger array
        step = src.int(2, 3)
        big = np.zeros((a.shape[0] * step,) + a.shape[1:], a.dtype)
        big[::step] = a
        a = big[::step]
    elif layout == 2 and a.ndim >= 1:  # reversed
        a = a[::-1]
    elif layout == 3 and a.ndim == 2:  # Fortran order
        a = np.asfortranarray(a)
    elif layout == 4:
        a.setflags(write=False)
    elif layout == 5 and a.ndim >= 1 and a.dtype.kind in "fiu" and a.dtype.itemsize > 1:
        raw = np.zeros(a.nbytes + 1, np.uint8)  # misaligned data
        b = raw[1:].view(a.dtype).reshape(a.shape)
        b[...] = a
        a = b
    return a


def sequence_value(src, shape):
    """Nested Python lists of about `shape`, possibly ragged or with odd elements."""
    array = array_value(src, shape, "<f4")
    try:
        value = array.tolist()
    except Exception:  # noqa: BLE001 - void and object arrays
        return [None]
    if isinstance(value, list) and value and src.int(0, 3) == 0:
        value[src.int(0, len(value) - 1)] = src.pick([None, "x", 1j, 2**70, [1.0, 2.0], float("nan"), True])
    return tuple(value) if src.bool() and isinstance(value, list) else value


def argument(src, shape, dtype, pitch=False):
    # Mostly well-formed, so that calls with a single odd argument (the ones
    # that reach the checks late, or native code) are common.
    kind = src.int(0, 13)
    if kind <= 8:
        value = src.float32s(int(np.prod(shape)))
        if pitch:
            value = np.full(shape, src.pick(PITCHES) if src.int(0, 2) == 0 else src.int(0, 383), np.int64)
            return value.astype(np.int32) if kind <= 6 else value.tolist()
        with np.errstate(all="ignore"):
            return value.reshape(shape).astype(dtype)
    if kind <= 10:
        return array_value(src, shape, dtype)
    if kind == 11:
        if pitch:
            return [src.pick(PITCHES)] * src.int(0, 2)
        return sequence_value(src, shape)
    if kind == 12:
        with np.errstate(all="ignore"):
            return memoryview(np.ascontiguousarray(src.float32s(int(np.prod(shape))).reshape(shape).astype(dtype)))
    return src.pick([None, 0, 1.5, "abc", b"\0" * 640, {}, object(), np.float32(1.0), np.int32(5), ...])


def pick_context(src, model_type, form, fuzzed):
    m = fs.module(form)
    context_type = getattr(m, model_type).Context
    kind = src.int(0, 13)
    if kind <= 9:
        return fuzzed
    if kind == 10:
        other = fs.module("mirran" if form == "keltor" else "keltor")
        return src.pick([m.PhoneContext(1), m.PitchContext(1), m.WaveformContext(1),
                         getattr(other, context_type.__name__)(1)])
    if kind == 11:
        empty = context_type.__new__(context_type)
        if src.bool():
            try:
                empty.__init__(src.pick([0, 2, -1]))
            except ValueError:
                pass
        return empty
    if kind == 12:
        return type("SubContext", (context_type,), {})(1)
    return src.pick([None, 1, "context", getattr(m, model_type)()])


def pack(src, names, values):
    """Positional and keyword arguments, with keywords sometimes missing,
    repeated or unknown."""
    split = src.int(0, len(values))
    args = list(values[:split])
    kwargs = dict(zip(names[split:], values[split:]))
    mangle = src.int(0, 15)
    if mangle == 1 and kwargs:
        kwargs.pop(src.pick(sorted(kwargs)))
    elif mangle == 2 and args:
        kwargs[names[src.int(0, len(args) - 1)]] = args[-1]
    elif mangle == 3:
        kwargs["unknown"] = 1
    elif mangle == 4:
        args.append(0)
    elif mangle == 5 and args:
        args.pop()
    return args, kwargs


def model_call(src, form):
    model_type = src.pick(fs.MODEL_TYPES)
    fuzzed, twin = twins(model_type, form)
    choice = src.int(0, 9)
    model = fs.loaded_model(model_type, form)
    if choice == 8:
        model_class = getattr(fs.module(form), model_type)
        model = model_class.__new__(model_class)
    elif choice == 9:
        model = src.pick(subclasses(form)[model_type])[1]()
    context = pick_context(src, model_type, form, fuzzed)
    if model_type == "WaveformGenerator":
        values = [argument(src, (1, 256), "<f4"), argument(src, (1,), "<i4", pitch=True),
                  argument(src, (1, 4), "<f4"), argument(src, (1, 256), "<f4"), context]
        names = WAVEFORM_KEYWORDS
    else:
        values = [argument(src, (160,), "<f4"), context]
        names = PHONE_KEYWORDS
    args, kwargs = pack(src, names, values)
    try:
        result = model(*args, **kwargs)
    except fs.CALL_ERRORS:
        return
    arrays = result if isinstance(result, tuple) else (result,)
    if model_type == "PhoneExtractor":
        fs.check(arrays[0].shape == (1, 256) and arrays[0].dtype == np.float32, "phone output")
    elif model_type == "PitchEstimator":
        fs.check(len(arrays) == 2 and arrays[0].shape == (1,) and arrays[0].dtype == np.int32, "pitch output")
        fs.check(arrays[1].shape == (1, 4) and arrays[1].dtype == np.float32, "pitch features output")
        fs.check(1 <= int(arrays[0][0]) <= 383, f"quantized pitch {int(arrays[0][0])}")
    else:
        fs.check(arrays[0].shape == (240,) and arrays[0].dtype == np.float32, "waveform output")
    if model is fs.loaded_model(model_type, form) and any(v is fuzzed for v in (*args, *kwargs.values())):
        # The same call on the twin: the same outputs, and the twin keeps in step.
        swap = [twin if v is fuzzed else v for v in args]
        swap_kw = {k: twin if v is fuzzed else v for k, v in kwargs.items()}
        again = model(*swap, **swap_kw)
        again = again if isinstance(again, tuple) else (again,)
        fs.check(all(fs.same_bits(a, b) for a, b in zip(arrays, again)), "twin contexts gave different outputs")


def context_call(src, form):
    m = fs.module(form)
    if src.bool():
        model = getattr(m, src.pick(fs.MODEL_TYPES))()
        args = [src.pick([1, 0, 2, -1, True, 1.0, "1", None, 2**31, 2**63, b"1"]) for _ in range(src.int(0, 2))]
        try:
            context = model.new_context(*args)
        except fs.CALL_ERRORS:
            return
        fs.check(isinstance(context, model.Context), "new_context made something else")
        return
    context_type = src.pick([m.PhoneContext, m.PitchContext, m.WaveformContext])
    args = [src.pick([1, 0, 2, -1, True, 1.5, "1", None, 2**31, -(2**31) - 1]) for _ in range(src.int(0, 2))]
    kwargs = {"length": 1} if src.bool() else {}
    try:
        context = context_type(*args, **kwargs)
    except fs.CALL_ERRORS:
        return
    if src.bool():  # re-initialising a live context, successfully or not
        try:
            context.__init__(*args)
        except fs.CALL_ERRORS:
            pass


def test_one_input(data: bytes) -> None:
    src = fs.Source(data)
    form = src.pick(fs.FORMS)
    for fuzzed, twin in (twins(t, form) for t in fs.MODEL_TYPES):
        fuzzed.__init__(1)
        twin.__init__(1)
    for _ in range(src.int(1, 4)):
        if src.int(0, 4) == 0:
            context_call(src, form)
        else:
            model_call(src, form)
    probe = np.linspace(-0.5, 0.5, fs.IN_HOP, dtype=np.float32)
    for model_type in fs.MODEL_TYPES:
        fuzzed, twin = twins(model_type, form)
        model = fs.loaded_model(model_type, form)
        a = fs.run_hop(model_type, model, fuzzed, probe)
        b = fs.run_hop(model_type, model, twin, probe)
        fs.check(all(fs.same_bits(x, y) for x, y in zip(a, b)), f"{model_type}: a refused call changed the context")


TestOneInput = test_one_input

if __name__ == "__main__":
    fs.main(test_one_input, [model_call, context_call, argument, array_value, pack, pick_context])
