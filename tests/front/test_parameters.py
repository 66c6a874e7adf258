"""read_parameters: the exact-size rule for every model's file, the error
messages, path forms, and that a failed read leaves a loaded model as it was."""

import os

import numpy as np
import pytest

MODEL_NAMES = ["PhoneExtractor", "PitchEstimator", "WaveformGenerator"]


@pytest.mark.parametrize("model_name", MODEL_NAMES)
@pytest.mark.parametrize(
    "delta, message",
    [(0, None), (-1, "File is too small."), (1, "File is too large."), (-2, "File is too small.")],
    ids=["exact", "one byte short", "one byte long", "one value short"],
)
def test_exact_size_rule(module, form, tmp_path, sparse_file, parameter_bytes, model_name, delta, message):
    size = parameter_bytes[model_name][form] + delta
    path = sparse_file(tmp_path / "parameters.bin", size)
    model = getattr(module, model_name)()
    if message is None:
        assert model.read_parameters(path) is None
    else:
        with pytest.raises(RuntimeError) as caught:
            model.read_parameters(path)
        assert str(caught.value) == message


def test_waveform_files_of_the_other_form_are_refused(module, form, tmp_path, sparse_file, parameter_bytes):
    other = "mirran" if form == "keltor" else "keltor"
    path = sparse_file(tmp_path / "other.bin", parameter_bytes["WaveformGenerator"][other])
    expected = "File is too small." if form == "keltor" else "File is too large."
    with pytest.raises(RuntimeError, match=f"^{expected}$"):
        module.WaveformGenerator().read_parameters(path)


@pytest.mark.parametrize("model_name", MODEL_NAMES)
def test_unopenable_files(module, tmp_path, tmp_file, model_name):
    model = getattr(module, model_name)()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # no writer: an ordinary open would wait forever
    cases = [(tmp_path / "missing.bin", "Failed to open file."), (tmp_path, "Failed to open file."),
             (fifo, "Failed to open file."), (tmp_file("empty.bin"), "File is too small.")]
    for path, message in cases:
        with pytest.raises(RuntimeError) as caught:
            model.read_parameters(path)
        assert str(caught.value) == message


def test_path_forms(module, form, tmp_path, sparse_file, parameter_bytes):
    model = module.PitchEstimator()
    path = sparse_file(tmp_path / "pitch.bin", parameter_bytes["PitchEstimator"][form])
    model.read_parameters(str(path))
    model.read_parameters(os.fsencode(path))
    model.read_parameters(path)  # os.PathLike
    # Linux file names are bytes; a name that is not UTF-8 is opened as it is.
    odd = os.path.join(os.fsencode(tmp_path), b"\xff\xfe.bin")
    sparse_file(odd, parameter_bytes["PitchEstimator"][form])
    model.read_parameters(odd)
    for bad in (None, 3, b"a\0b", "a\0b"):
        with pytest.raises((TypeError, ValueError)):
            model.read_parameters(bad)
    with pytest.raises(TypeError):
        model.read_parameters()
    with pytest.raises(TypeError):
        model.read_parameters(str(path), str(path))


def random_parameters(path, size, seed):
    # Small values keep every layer of a randomly weighted network finite.
    values = np.random.default_rng(seed).uniform(-0.05, 0.05, size // 2).astype("<f2")
    values.tofile(path)
    return path


def pitch_hops(model, hops=3):
    context = model.new_context(1)
    rng = np.random.default_rng(7)
    out = [model(rng.standard_normal(160).astype(np.float32), context) for _ in range(hops)]
    return np.concatenate([np.concatenate([q.astype(np.float32), f.ravel()]) for q, f in out])


@pytest.mark.parametrize("delta", [-1, 1, -2, None], ids=["too small", "too large", "short by a value", "missing"])
def test_failed_read_leaves_the_loaded_model_unchanged(module, form, tmp_path, parameter_bytes, delta):
    size = parameter_bytes["PitchEstimator"][form]
    model = module.PitchEstimator()
    model.read_parameters(random_parameters(tmp_path / "a.bin", size, 1))
    loaded = pitch_hops(model)

    other = tmp_path / "b.bin"
    random_parameters(other, size, 2)
    if delta is None:
        other = tmp_path / "missing.bin"
    else:
        with open(other, "r+b") as f:
            f.truncate(size + delta)
    with pytest.raises(RuntimeError):
        model.read_parameters(other)
    np.testing.assert_array_equal(pitch_hops(model), loaded)

    # The comparison can tell parameter sets apart: a good second file changes the output.
    model.read_parameters(random_parameters(tmp_path / "c.bin", size, 2))
    assert not np.array_equal(pitch_hops(model), loaded)


def test_reading_a_good_file_twice_is_the_same_as_once(module, form, tmp_path, parameter_bytes):
    path = random_parameters(tmp_path / "a.bin", parameter_bytes["PitchEstimator"][form], 3)
    once, twice = module.PitchEstimator(), module.PitchEstimator()
    once.read_parameters(path)
    twice.read_parameters(path)
    twice.read_parameters(path)
    np.testing.assert_array_equal(pitch_hops(once), pitch_hops(twice))
