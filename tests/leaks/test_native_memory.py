"""The engine's native memory on repeated success and error paths: reading
parameter and speaker files (every outcome), constructing and
re-initialising models and contexts, and hops refused at each step. The C
allocator's bytes in use must not grow over a second batch of calls by more
than a small fraction of what one leaked block or staging area would be
(parameter files stage megabytes; a context block is kilobytes).

Under the sanitizer build LeakSanitizer checks the same at exit, and the
allocator's statistics are not glibc's, so these tests do not run there.
"""

import ctypes
import gc
import os

import numpy as np
import pytest

SANITIZED = os.environ.get("VALTREA_SANITIZER") == "1"
pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps no glibc statistics")

PARAMETER_BYTES = {"PhoneExtractor": 10_847_360, "PitchEstimator": 3_434_112,
                   "WaveformGenerator": {"keltor": 9_528_320, "mirran": 8_870_400}}


def c_bytes_in_use():
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        pytest.skip("needs glibc's mallinfo2")

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                         "fsmblks", "uordblks", "fordblks", "keepcost")]

    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def growth(action, calls):
    for _ in range(calls):
        action()
    gc.collect()
    before = c_bytes_in_use()
    for _ in range(calls):
        action()
    gc.collect()
    return c_bytes_in_use() - before


def swallow(fn, *args, **kwargs):
    def action():
        try:
            fn(*args, **kwargs)
        except (TypeError, ValueError, RuntimeError):
            pass

    return action


@pytest.fixture(params=["keltor", "mirran"])
def module(request):
    import importlib

    return importlib.import_module(f"valtrea.{request.param}")


@pytest.fixture
def files(tmp_path, module):
    form = module.__name__.rsplit(".", 1)[1]

    def sized(name, size):
        path = tmp_path / name
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    made = {"missing": tmp_path / "missing", "directory": tmp_path}
    for model_type in ("PhoneExtractor", "PitchEstimator", "WaveformGenerator"):
        size = PARAMETER_BYTES[model_type]
        size = size[form] if isinstance(size, dict) else size
        made[model_type] = {"good": sized(f"{model_type}.bin", size), "short": sized(f"{model_type}-short", size - 2),
                            "long": sized(f"{model_type}-long", size + 2)}
    made["speakers"] = {"good": sized("speakers", 2048), "odd": sized("odd", 1000), "empty": sized("empty", 0)}
    return made


@pytest.mark.parametrize("model_type", ["PhoneExtractor", "PitchEstimator", "WaveformGenerator"])
@pytest.mark.parametrize("outcome", ["good", "short", "long", "missing", "directory"])
def test_reading_parameters_keeps_no_native_memory(module, files, model_type, outcome):
    model = getattr(module, model_type)()
    path = files[model_type][outcome] if outcome in files[model_type] else files[outcome]
    # A leaked staging area would be the whole file: megabytes per call.
    assert growth(swallow(model.read_parameters, path), 5) < 256 * 1024


@pytest.mark.parametrize("outcome", ["good", "odd", "empty", "missing", "directory"])
def test_reading_speakers_keeps_no_native_memory(module, files, outcome):
    path = files["speakers"][outcome] if outcome in files["speakers"] else files[outcome]
    assert growth(swallow(module.read_speaker_embeddings, path), 300) < 64 * 1024


def test_models_and_contexts_keep_no_native_memory(module):
    def action():
        for model_type in ("PhoneExtractor", "PitchEstimator", "WaveformGenerator"):
            model = getattr(module, model_type)()
            model.__init__()
            context = model.new_context(1)
            context.__init__(1)
            swallow(context.__init__, 2)()
            swallow(model.new_context, 0)()

    # Model blocks are megabytes and context blocks kilobytes.
    assert growth(action, 20) < 256 * 1024


def test_refused_and_accepted_hops_keep_no_native_memory(module):
    phone, pitch, wave = module.PhoneExtractor(), module.PitchEstimator(), module.WaveformGenerator()
    pc, tc, wc = phone.new_context(1), pitch.new_context(1), wave.new_context(1)
    hop = np.zeros(160, np.float32)
    frame, features = np.zeros((1, 256), np.float32), np.zeros((1, 4), np.float32)
    actions = [
        lambda: phone(hop, pc),
        lambda: pitch(hop, tc),
        lambda: wave(frame, [100], features, frame, wc),
        swallow(phone, hop[:100], pc),
        swallow(phone, hop.astype(np.float64), pc),
        swallow(phone, hop, tc),
        swallow(pitch, hop, module.PitchContext.__new__(module.PitchContext)),
        swallow(wave, frame, [400], features, frame, wc),
        swallow(wave, frame, [100], features[:, :3], frame, wc),
        swallow(wave, frame, np.array([1], np.int64), features, frame, wc),
    ]

    def action():
        for a in actions:
            a()

    assert growth(action, 300) < 64 * 1024
