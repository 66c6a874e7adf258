"""Fixtures for the Python front-end tests: both module forms, ready models
and contexts, valid call arguments and a few file helpers."""

import importlib
import os

import numpy as np
import pytest

FORMS = ["keltor", "mirran"]

# Parameter file sizes in bytes per model, by module form.
PARAMETER_BYTES = {
    "PhoneExtractor": {"keltor": 10_847_360, "mirran": 10_847_360},
    "PitchEstimator": {"keltor": 3_434_112, "mirran": 3_434_112},
    "WaveformGenerator": {"keltor": 9_528_320, "mirran": 8_870_400},
}


@pytest.fixture(params=FORMS, scope="session")
def module(request):
    return importlib.import_module(f"valtrea.{request.param}")


@pytest.fixture
def form(module):
    return module.__name__.rsplit(".", 1)[1]


@pytest.fixture
def phone(module):
    model = module.PhoneExtractor()
    return model, model.new_context(1)


@pytest.fixture
def pitch(module):
    model = module.PitchEstimator()
    return model, model.new_context(1)


@pytest.fixture
def waveform(module):
    model = module.WaveformGenerator()
    return model, model.new_context(1)


def _waveform_inputs(rows=(1, 1, 1, 1), columns=(256, 4, 256), pitch_value=100):
    """phone, quantized_pitch, pitch_features, speaker_embeddings of the given shapes."""
    phone_rows, pitch_rows, feature_rows, embedding_rows = rows
    phone_columns, feature_columns, embedding_columns = columns
    return (
        np.full((phone_rows, phone_columns), 0.25, np.float32),
        np.full(pitch_rows, pitch_value, np.int32),
        np.full((feature_rows, feature_columns), 0.5, np.float32),
        np.full((embedding_rows, embedding_columns), 0.125, np.float32),
    )


def _sparse_file(path, size):
    """A file of `size` zero bytes, made without writing them."""
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def _write_halves(path, values):
    np.asarray(values, dtype="<f2").tofile(path)
    return path


@pytest.fixture
def waveform_inputs():
    return _waveform_inputs


@pytest.fixture
def sparse_file():
    return _sparse_file


@pytest.fixture
def write_halves():
    return _write_halves


@pytest.fixture
def parameter_bytes():
    return PARAMETER_BYTES


@pytest.fixture
def tmp_file(tmp_path):
    def make(name, data=b""):
        path = tmp_path / name
        path.write_bytes(data)
        return path

    return make


def mallinfo_in_use():
    """Bytes the C allocator has handed out (model and context blocks come from
    it), or None where glibc's mallinfo2 is unavailable."""
    import ctypes

    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                         "fordblks", "keepcost")
        ]

    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.fixture
def in_use():
    if mallinfo_in_use() is None or os.name != "posix":
        pytest.skip("needs glibc's mallinfo2")
    return mallinfo_in_use
