"""The mirran parameter file seen from Python: its exact size, and the two
forms' files refused by each other's module."""

import importlib

import pytest

MIRRAN_BYTES = 8_870_400
KELTOR_BYTES = 9_528_320


@pytest.mark.parametrize(
    "form, size, message",
    [
        ("mirran", MIRRAN_BYTES, None),
        ("mirran", MIRRAN_BYTES - 1, "File is too small."),
        ("mirran", MIRRAN_BYTES + 1, "File is too large."),
        # A whole keltor file carries the mirran tensors and more.
        ("mirran", KELTOR_BYTES, "File is too large."),
        # A mirran file ends inside the keltor form's noise head.
        ("keltor", MIRRAN_BYTES, "File is too small."),
    ],
)
def test_file_size_rule(tmp_path, form, size, message):
    module = importlib.import_module(f"valtrea.{form}")
    path = tmp_path / "waveform.bin"
    with open(path, "wb") as f:
        f.truncate(size)  # zeros: a valid, silent set of parameters
    model = module.WaveformGenerator()
    if message is None:
        assert model.read_parameters(path) is None
    else:
        with pytest.raises(RuntimeError) as caught:
            model.read_parameters(path)
        assert str(caught.value) == message
