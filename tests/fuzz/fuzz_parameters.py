"""Fuzz target: parameter files of the four models (phone extractor, pitch
estimator, keltor and mirran waveform generators).

An input chooses a model and one of four kinds of file:
  0  the demo parameters with up to eight patches: runs of special half
     values (NaN, infinities, the largest finite value, denormals) or raw
     bytes at fuzzer-chosen offsets;
  1  the demo parameters cut short or lengthened by a fuzzer-chosen amount;
  2  a file of the exact size whose every byte comes from the input, tiled,
     so that all weights are arbitrary half values;
  3  a short file of raw bytes.
Files of the exact size must load; the others must be refused with the
matching message, and a refused file must leave a loaded model exactly as it
was (a probe hop gives the same bits before and after). A loaded model then
runs a few hops of fuzzer-chosen input, extreme values included: any output
is acceptable, but the outputs must have their shapes and the quantized pitch
must stay a pitch class.

usage: python3 fuzz_parameters.py [libFuzzer options] [corpus folders]
       python3 fuzz_parameters.py --replay FILE...
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_support as fs  # noqa: E402

SPECIAL_HALVES = [0x7E00, 0x7C00, 0xFC00, 0x7BFF, 0xFBFF, 0x0001, 0x8001, 0x8000, 0x3C00, 0x7C01]
MAX_PATCH_HALVES = 4096

_fresh = {}
_probe_contexts = {}


def fresh_model(model_type, form):
    """One model per type and form whose block each successful read replaces."""
    key = (model_type, form)
    if key not in _fresh:
        _fresh[key] = getattr(fs.module(form), model_type)()
    return _fresh[key]


def probe(model_type, form, model):
    """Two hops of a fixed signal through a fresh context: the bits of the
    outputs fingerprint the model block."""
    context = model.new_context(1)
    hops = np.sin(np.arange(2 * fs.IN_HOP, dtype=np.float32) * 0.07).reshape(2, fs.IN_HOP).astype(np.float32)
    return [a.tobytes() for hop in hops for a in fs.run_hop(model_type, model, context, hop)]


def patched_demo(src, model_type, form):
    content = bytearray(fs.demo_parameters(model_type, form))
    for _ in range(src.int(0, 8)):
        offset = src.int(0, len(content) - 1)
        if src.bool():
            value = src.pick(SPECIAL_HALVES).to_bytes(2, "little")
            patch = value * src.int(1, MAX_PATCH_HALVES)
        else:
            patch = src.take(src.int(1, 64))
        patch = patch[: len(content) - offset]
        content[offset : offset + len(patch)] = patch
    return bytes(content)


def resized_demo(src, model_type, form):
    content = fs.demo_parameters(model_type, form)
    delta = src.pick([-1, 1, -2, 2]) if src.bool() else src.int(-70_000, 70_000)
    if delta == 0:
        delta = 1
    if delta < 0:
        return content[:delta]
    extra = src.take(delta)
    return content + extra.ljust(delta, b"\x55")


def tiled(src, size):
    pattern = src.rest() or b"\0"
    return (pattern * (size // len(pattern) + 1))[:size]


def write(content):
    path = fs.scratch() / "parameters.bin"
    path.write_bytes(content)
    return path


def test_one_input(data: bytes) -> None:
    src = fs.Source(data)
    model_type = src.pick(fs.MODEL_TYPES)
    form = src.pick(fs.FORMS)
    size = fs.PARAMETER_BYTES[(model_type, form)]
    kind = src.int(0, 3)
    hop_bytes = src.take(src.int(0, 3) * fs.IN_HOP)  # the signal run through a loaded model
    pitch = src.int(0, fs.PITCH_BINS - 1)
    if kind == 0:
        content = patched_demo(src, model_type, form)
    elif kind == 1:
        content = resized_demo(src, model_type, form)
    elif kind == 2:
        content = tiled(src, size)
    else:
        content = src.take(src.int(0, 4096))
    path = write(content)

    if len(content) != size:
        model = fs.loaded_model(model_type, form)
        before = probe(model_type, form, model)
        expected = "File is too small." if len(content) < size else "File is too large."
        try:
            model.read_parameters(path)
        except RuntimeError as e:
            fs.check(str(e) == expected, f"{len(content)}-byte file: {e!r}, expected {expected!r}")
        else:
            raise fs.Fault(f"a {len(content)}-byte file loaded; {size} bytes expected")
        fs.check(probe(model_type, form, model) == before, "a refused file changed the loaded model")
        return

    model = fresh_model(model_type, form)
    model.read_parameters(os.fsencode(path))
    context = model.new_context(1)
    signal = fs.signal_from(hop_bytes, max(1, len(hop_bytes) // fs.IN_HOP))
    if src.bool():
        signal = np.resize(fs.Source(hop_bytes).float32s(signal.size), signal.shape)
    for hop in signal:
        if model_type == "WaveformGenerator":
            phone = np.resize(hop, (1, fs.CHANNELS)).astype(np.float32)
            features = hop[None, :4].copy()
            out = model(phone, np.array([pitch], np.int32), features, np.resize(hop[::-1], (1, fs.CHANNELS)), context)
            fs.check(out.shape == (fs.OUT_HOP,) and out.dtype == np.float32, "waveform output shape")
        else:
            fs.run_hop(model_type, model, context, np.ascontiguousarray(hop))


TestOneInput = test_one_input

if __name__ == "__main__":
    fs.main(test_one_input, [patched_demo, resized_demo, tiled, fs.Source.int, fs.Source.take])
