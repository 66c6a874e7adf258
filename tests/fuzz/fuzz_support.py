"""What the fuzz targets share: the engine modules, a scratch folder, demo
parameter files to mutate, the exceptions a refused input may raise, and the
driver that runs a target under atheris or replays files through it.

Every target is a script with a ``TestOneInput(data: bytes)`` function that
raises only when it has found a fault: an exception outside the allowed set,
a wrong result, or a broken invariant. Faults in native code (out-of-bounds
access, undefined behaviour) end the process under the sanitizer build, which
is how the bounded fuzz run in CI uses them.
"""

from __future__ import annotations

import atexit
import importlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

FORMS = ("keltor", "mirran")
MODEL_TYPES = ("PhoneExtractor", "PitchEstimator", "WaveformGenerator")
IN_HOP = 160
OUT_HOP = 240
CHANNELS = 256
PITCH_BINS = 384

# Parameter file sizes in bytes, by model type and form.
PARAMETER_BYTES = {
    ("PhoneExtractor", "keltor"): 10_847_360,
    ("PhoneExtractor", "mirran"): 10_847_360,
    ("PitchEstimator", "keltor"): 3_434_112,
    ("PitchEstimator", "mirran"): 3_434_112,
    ("WaveformGenerator", "keltor"): 9_528_320,
    ("WaveformGenerator", "mirran"): 8_870_400,
}
DEMO_FILE = {"PhoneExtractor": "phone.bin", "PitchEstimator": "pitch.bin", "WaveformGenerator": "waveform.bin"}

# The messages the engine raises for files it refuses.
FILE_MESSAGES = {"Failed to open file.", "File is too small.", "File is too large.", "Invalid file size."}

# What a refused argument may raise: the engine's own checks (ValueError,
# TypeError, RuntimeError) and NumPy's conversion refusals, which also raise
# OverflowError for Python ints beyond the element type.
CALL_ERRORS = (TypeError, ValueError, RuntimeError, OverflowError)


class Source:
    """Decisions drawn from the front of a fuzz input. An exhausted input reads
    as zero bytes, so every input, however short, is a complete test case; the
    targets use this instead of atheris's data provider so that saved inputs
    replay the same way without atheris."""

    def __init__(self, data: bytes):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n: int) -> bytes:
        chunk = self.data[self.pos : self.pos + max(n, 0)]
        self.pos += len(chunk)
        return chunk

    def rest(self) -> bytes:
        return self.take(len(self.data) - self.pos)

    def int(self, lo: int, hi: int) -> int:
        span = hi - lo
        if span <= 0:
            return lo
        raw = self.take((span.bit_length() + 7) // 8)
        return lo + int.from_bytes(raw, "little") % (span + 1)

    def bool(self) -> bool:
        return self.int(0, 1) == 1

    def pick(self, options):
        return options[self.int(0, len(options) - 1)]

    def float32s(self, n: int) -> np.ndarray:
        """n float32 values: finite ones in -2..2 mostly, with the special
        values (NaN, infinities, denormals, extremes) the bytes ask for."""
        raw = np.frombuffer(self.take(n).ljust(n, b"\0"), np.uint8)
        values = (raw.astype(np.float32) - 128.0) / 64.0
        special = np.array([np.nan, np.inf, -np.inf, 1e-45, -1e-40, 3.4e38, -3.4e38, 0.0, -0.0, 1.0], np.float32)
        mask = raw >= 246  # about one value in 25
        values[mask] = special[raw[mask] - 246]
        return values


class Fault(AssertionError):
    """A finding: the engine did something no input may make it do."""


def check(condition: bool, message: str) -> None:
    if not condition:
        raise Fault(message)


def module(form: str):
    return importlib.import_module(f"valtrea.{form}")


_scratch: Path | None = None


def scratch() -> Path:
    """A private folder for the files a target writes, on a memory file
    system where there is one; removed when the process ends."""
    global _scratch
    if _scratch is None:
        base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        _scratch = Path(tempfile.mkdtemp(prefix="valtrea-fuzz-", dir=base))
        atexit.register(shutil.rmtree, _scratch, True)
    return _scratch


_demo: dict[str, Path] = {}


def demo_dir(form: str) -> Path:
    """A demo model of the form (sane random weights), written once per process."""
    if form not in _demo:
        from valtrea.demo import write_demo_model

        _demo[form] = write_demo_model(scratch() / f"demo-{form}", form, speakers=2)
    return _demo[form]


_demo_bytes: dict[tuple[str, str], bytes] = {}


def demo_parameters(model_type: str, form: str) -> bytes:
    key = (model_type, form)
    if key not in _demo_bytes:
        _demo_bytes[key] = (demo_dir(form) / DEMO_FILE[model_type]).read_bytes()
    return _demo_bytes[key]


_loaded: dict[tuple[str, str], object] = {}


def loaded_model(model_type: str, form: str):
    """A model of the type with the demo parameters, shared by all inputs."""
    key = (model_type, form)
    if key not in _loaded:
        model = getattr(module(form), model_type)()
        model.read_parameters(demo_dir(form) / DEMO_FILE[model_type])
        _loaded[key] = model
    return _loaded[key]


def demo_embedding(form: str) -> np.ndarray:
    return module(form).read_speaker_embeddings(demo_dir(form) / "speakers.bin")[:1].copy()


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal shape, type and bit patterns (so NaN outputs compare too)."""
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def run_hop(model_type: str, model, context, hop: np.ndarray, embedding: np.ndarray | None = None,
            pitch_model=None, pitch_context=None):
    """One hop through a model with checked output shapes; returns its outputs
    as a tuple of arrays. The waveform generator is given a fixed phone frame
    and pitch unless a pitch model and context are given to estimate them."""
    if model_type == "PhoneExtractor":
        out = model(hop, context)
        check(out.shape == (1, CHANNELS) and out.dtype == np.float32, f"phone output {out.shape} {out.dtype}")
        return (out,)
    if model_type == "PitchEstimator":
        result = model(hop, context)
        check(type(result) is tuple and len(result) == 2, "pitch result is not a pair")
        pitch, features = result
        check(pitch.shape == (1,) and pitch.dtype == np.int32, f"pitch output {pitch.shape} {pitch.dtype}")
        check(features.shape == (1, 4) and features.dtype == np.float32, f"features {features.shape}")
        check(1 <= int(pitch[0]) < PITCH_BINS, f"quantized pitch {int(pitch[0])} outside 1..383")
        return pitch, features
    phone = np.tile(hop[:CHANNELS // 2], 2)[None, :CHANNELS].astype(np.float32)
    if pitch_model is not None:
        pitch, features = pitch_model(hop, pitch_context)
    else:
        pitch, features = np.array([120], np.int32), np.array([[0.1, 0.01, 0.1, 0.1]], np.float32)
    emb = embedding if embedding is not None else np.full((1, CHANNELS), 0.1, np.float32)
    out = model(phone, pitch, features, emb, context)
    check(out.shape == (OUT_HOP,) and out.dtype == np.float32, f"waveform output {out.shape} {out.dtype}")
    return (out,)


def signal_from(data: bytes, hops: int = 1) -> np.ndarray:
    """hops * 160 finite samples in -1..1 made from the bytes (zero-padded)."""
    raw = np.frombuffer(data[: hops * IN_HOP].ljust(hops * IN_HOP, b"\0"), np.int8)
    return (raw.astype(np.float32) / 128.0).reshape(hops, IN_HOP)


def replay(test_one_input, paths) -> int:
    """Runs the files through the target, as libFuzzer would; returns how many."""
    count = 0
    for path in paths:
        test_one_input(Path(path).read_bytes())
        count += 1
    return count


def main(test_one_input, instrumented=()) -> None:
    """Command-line entry of a target: ``--replay FILE...`` runs files without
    the fuzzer; anything else is handed to atheris (libFuzzer's options)."""
    if len(sys.argv) > 1 and sys.argv[1] == "--replay":
        print(f"replayed {replay(test_one_input, sys.argv[2:])} inputs")
        return
    import atheris

    for function in instrumented:
        atheris.instrument_func(function)
    atheris.Setup(sys.argv, atheris.instrument_func(test_one_input))
    atheris.Fuzz()
