"""The C example (examples/convert_wav.c), built as its README says against
the installed library, libsndfile and libsoxr, converts WAV files of a model
directory's voice: at 16 kHz it gives bit for bit what the Python host's
conversion gives (a late voice's delay taken out alike); at other rates and
channel counts it resamples and lasts exactly as long as the input."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from capi_support import pkg_config, sanitizer_flags, toolchain_env  # noqa: E402

pytestmark = pytest.mark.app

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "convert_wav.c"


@pytest.fixture(scope="module")
def convert_wav(pkg_env, tmp_path_factory):
    for package in ("sndfile", "soxr"):
        if subprocess.run(["pkg-config", "--exists", package], env=pkg_env).returncode != 0:
            pytest.skip(f"the example needs the {package} development files")
    program = tmp_path_factory.mktemp("example") / "convert_wav"
    flags = [*pkg_config(pkg_env, "--cflags", "--libs"), f"-Wl,-rpath,{pkg_config(pkg_env, '--variable=libdir')[0]}",
             *pkg_config(pkg_env, "--cflags", "--libs", package="sndfile soxr"), "-lm"]
    cmd = ["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", *sanitizer_flags(), str(EXAMPLE), "-o",
           str(program), *flags]
    built = subprocess.run(cmd, capture_output=True, text=True, env=pkg_env)
    assert built.returncode == 0, built.stderr
    return program


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    from valtrea import load_model
    from valtrea.demo import write_demo_model

    directory = write_demo_model(tmp_path_factory.mktemp("demo") / "keltor", "keltor")
    return load_model(directory), directory


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """The trained voices: named speakers and two hops of delay."""
    from valtrea import load_model
    from valtrea.voices import write_trained_model

    directory = write_trained_model(tmp_path_factory.mktemp("trained") / "voices")
    return load_model(directory), directory


def speech(seconds: float, rate: int, channels: int = 1) -> np.ndarray:
    from valtrea.demo import speech_like_signal

    x = np.asarray(speech_like_signal(seconds, rate), dtype=np.float32)
    return np.stack([x * (0.5 + 0.5 * c) for c in range(channels)], axis=1) if channels > 1 else x


def run(convert_wav, directory, source, target, *options):
    result = subprocess.run([str(convert_wav), *options, str(directory), str(source), str(target)], capture_output=True,
                            text=True, timeout=120, env=toolchain_env())
    assert result.returncode == 0, result.stderr
    import soundfile

    out, rate = soundfile.read(target, dtype="float32")
    assert rate == 24000
    return out


@pytest.mark.parametrize("voice, speaker, row", [("demo", "1", 1), ("trained", "cori", 1)])
def test_16_khz_is_bit_exact_with_the_python_host(convert_wav, request, tmp_path, voice, speaker, row):
    import soundfile

    model, directory = request.getfixturevalue(voice)
    audio = speech(0.73, 16000)  # not a whole number of hops
    soundfile.write(tmp_path / "in.wav", audio, 16000, subtype="FLOAT")
    out = run(convert_wav, directory, tmp_path / "in.wav", tmp_path / "out.wav", "-s", speaker, "-p", "-2.5")
    expected = model.convert(audio, 16000, speaker=row, pitch_shift=-2.5)
    assert out.shape == expected.shape
    assert np.array_equal(out.view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("rate, channels", [(44100, 2), (8000, 1)])
def test_other_rates_and_channels_keep_the_duration(convert_wav, demo, tmp_path, rate, channels):
    import soundfile

    _, directory = demo
    audio = speech(0.5, rate, channels)
    soundfile.write(tmp_path / "in.wav", audio, rate, subtype="PCM_16")
    out = run(convert_wav, directory, tmp_path / "in.wav", tmp_path / "out.wav")
    assert len(out) == round(len(audio) * 24000 / rate)
    # Not compared with the host's conversion: libsoxr here and python-soxr
    # there round differently, and a voice's pitch and voicing decisions
    # amplify that; the 16 kHz case above is the exact comparison.
    assert np.all(np.isfinite(out)) and np.sqrt(np.mean(out**2)) > 1e-3


@pytest.mark.parametrize(
    "break_it, args, message",
    [
        (lambda d: (d / "speakers.bin").unlink(), [], "{d}/speakers.bin: speaker file: cannot open the file\n"),
        (lambda d: (d / "valtrea.toml").write_text("form = 1\n"), [], "{d}/valtrea.toml: line 1: 'form' must be a string"),
        (lambda d: None, ["-s", "tenor"], "convert_wav: tenor: the voice has no such speaker\n"),
    ],
)
def test_errors_are_one_line_and_fail(convert_wav, tmp_path, break_it, args, message):
    from valtrea.demo import write_demo_model

    directory = write_demo_model(tmp_path / "model", "keltor")
    break_it(directory)
    soundfile_input = tmp_path / "in.wav"
    import soundfile

    soundfile.write(soundfile_input, speech(0.1, 16000), 16000)
    result = subprocess.run([str(convert_wav), *args, str(directory), str(soundfile_input), str(tmp_path / "y.wav")],
                            capture_output=True, text=True, timeout=60, env=toolchain_env())
    assert result.returncode == 1
    assert message.format(d=directory) in result.stderr and result.stderr.count("\n") == 1
