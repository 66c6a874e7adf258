"""Import, types, Context links and constants of valtrea.keltor / valtrea.mirran."""

import importlib
import importlib.util
import subprocess
import sys

import pytest

TYPE_NAMES = ["PhoneContext", "PhoneExtractor", "PitchContext", "PitchEstimator", "WaveformContext",
              "WaveformGenerator"]
MODEL_CONTEXTS = [("PhoneExtractor", "PhoneContext"), ("PitchEstimator", "PitchContext"),
                  ("WaveformGenerator", "WaveformContext")]
CONSTANTS = [
    ("IN_HOP_LENGTH", 160),
    ("OUT_HOP_LENGTH", 240),
    ("PHONE_CHANNELS", 256),
    ("PITCH_BINS", 384),
    ("PITCH_BINS_PER_OCTAVE", 96),
    ("WAVEFORM_GENERATOR_HIDDEN_CHANNELS", 256),
    ("IN_SAMPLE_RATE", 16000),
    ("OUT_SAMPLE_RATE", 24000),
]


def test_both_forms_load_side_by_side():
    keltor = importlib.import_module("valtrea.keltor")
    mirran = importlib.import_module("valtrea.mirran")
    assert keltor is not mirran
    for name in TYPE_NAMES:
        assert getattr(keltor, name) is not getattr(mirran, name)


def test_module_contents(module, form):
    assert module.__name__ == f"valtrea.{form}"
    assert module.__doc__ is None
    assert module.read_speaker_embeddings.__doc__ == "Read speaker embeddings from file."
    public = {name for name in vars(module) if not name.startswith("__")}
    assert public == set(TYPE_NAMES) | {name for name, _ in CONSTANTS} | {"read_speaker_embeddings"}


def test_constants_in_order(module):
    published = [(name, value) for name, value in vars(module).items() if name.isupper()]
    assert published == CONSTANTS
    assert all(type(value) is int for _, value in published)
    assert module.IN_HOP_LENGTH * module.OUT_SAMPLE_RATE == module.OUT_HOP_LENGTH * module.IN_SAMPLE_RATE


@pytest.mark.parametrize("name", TYPE_NAMES)
def test_types(module, form, name):
    cls = getattr(module, name)
    assert isinstance(cls, type)
    assert cls.__name__ == name
    assert cls.__module__ == f"valtrea.{form}"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    type(f"Sub{name}", (cls,), {})  # the base-type flag: subclassable


@pytest.mark.parametrize("model_name, context_name", MODEL_CONTEXTS)
def test_model_types_name_their_contexts(module, model_name, context_name):
    model = getattr(module, model_name)
    assert model.Context is getattr(module, context_name)
    assert model.read_parameters.__doc__ == "Read parameters from file."
    assert model.new_context.__doc__ == "Create new context."
    assert not hasattr(getattr(module, context_name), "Context")


def test_import_is_stable_in_a_fresh_interpreter():
    # A fresh process imports both forms, uses them, and shuts down cleanly
    # (the module free function runs at shutdown while objects may still live).
    code = (
        "import valtrea.keltor as k, valtrea.mirran as m\n"
        "p = m.PhoneExtractor(); c = p.new_context(1)\n"
        "assert p([0.0] * 160, c).shape == (1, 256)\n"
        "keep = (k.WaveformGenerator(), k.WaveformContext(1))\n"
        "print('ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize("form", ["keltor", "mirran"])
def test_missing_numpy_fails_the_import(form):
    # The extension is loaded by itself, in a process where NumPy cannot be
    # imported: NumPy's failure is printed, then the import fails.
    origin = importlib.util.find_spec(f"valtrea.{form}").origin
    code = (
        "import sys, importlib.util\n"
        "for name in ('numpy', 'numpy.core', 'numpy._core'):\n"
        "    sys.modules[name] = None\n"
        f"spec = importlib.util.spec_from_file_location('valtrea.{form}', {origin!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "ImportError numpy.core.multiarray failed to import"
    assert "numpy" in result.stderr  # the underlying error, printed

