"""Whole-recording conversion of arrays and audio files."""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np

from .audio import (
    check_rate,
    downmix,
    fix_length,
    output_format,
    read_audio,
    resample,
    scaled_length,
    write_audio,
)
from .errors import AudioError
from .progress import Progress
from .speaker import SpeakerSpec
from .stream import IN_RATE, OUT_RATE

if TYPE_CHECKING:
    from .model import Model

__all__ = ["convert", "convert_array", "convert_file", "output_rate_for"]

# One second of 16 kHz input per call keeps the progress bar lively and the
# returned arrays small; the chunking does not change the result.
_CHUNK = IN_RATE


def output_rate_for(output_rate: Optional[Union[float, str]], input_rate: float) -> float:
    """The rate to deliver: 24 kHz by default, the input's for "input", else as given."""
    if output_rate is None:
        return float(OUT_RATE)
    if isinstance(output_rate, str):
        if output_rate == "input":
            return float(input_rate)
        try:
            output_rate = float(output_rate)
        except ValueError:
            raise AudioError(f"output rate must be a number of Hz or \"input\", not '{output_rate}'") from None
    return check_rate(output_rate, "output rate")


def convert_array(
    model: "Model",
    audio: Any,
    sample_rate: float,
    *,
    speaker: SpeakerSpec = 0,
    pitch_shift: float = 0.0,
    output_rate: Optional[Union[float, str]] = None,
    progress: Optional[bool] = None,
    label: str = "",
) -> np.ndarray:
    rate = check_rate(sample_rate)
    out_rate = output_rate_for(output_rate, rate)
    mono = downmix(audio)
    n = len(mono)
    stream = model.stream(speaker=speaker, pitch_shift=pitch_shift)
    x = resample(mono, rate, IN_RATE)
    pieces = []
    with Progress(n / rate, label=label, enabled=progress) as bar:
        for start in range(0, len(x), _CHUNK):
            chunk = x[start : start + _CHUNK]
            pieces.append(stream.process(chunk))
            bar.update(len(chunk) / IN_RATE)
        pieces.append(stream.flush())
    y = np.concatenate(pieces) if pieces else np.empty(0, dtype=np.float32)
    # The hop grid rounds the input up to whole hops; deliver exactly the
    # input's duration.
    y = fix_length(y, scaled_length(n, rate, OUT_RATE))
    if out_rate != OUT_RATE:
        y = fix_length(resample(y, OUT_RATE, out_rate), scaled_length(n, rate, out_rate))
    return y


def convert(
    model: Union["Model", os.PathLike[str], str],
    audio: Any,
    sample_rate: float,
    *,
    speaker: SpeakerSpec = 0,
    pitch_shift: float = 0.0,
    output_rate: Optional[Union[float, str]] = None,
    progress: Optional[bool] = None,
) -> np.ndarray:
    """Convert a recording held in an array to the model's target voice.

    ``audio`` has shape (n,) or (n, channels) at ``sample_rate`` Hz (any rate;
    channels are averaged, integer PCM is scaled). Returns mono float32 at
    24 kHz, at ``output_rate`` Hz, or at ``sample_rate`` when
    ``output_rate="input"``, lasting exactly as long as the input. ``model``
    is a loaded ``Model`` or a model directory.
    """
    from .model import Model, load_model

    m = model if isinstance(model, Model) else load_model(model)
    return convert_array(
        m, audio, sample_rate, speaker=speaker, pitch_shift=pitch_shift, output_rate=output_rate, progress=progress
    )


def convert_file(
    model: "Model",
    src: os.PathLike[str] | str,
    dst: os.PathLike[str] | str,
    *,
    speaker: SpeakerSpec = 0,
    pitch_shift: float = 0.0,
    output_rate: Optional[Union[float, str]] = None,
    progress: Optional[bool] = None,
) -> Path:
    src_path = Path(os.fspath(src))
    dst_path = Path(os.fspath(dst))
    if src_path.exists() and dst_path.exists() and os.path.samefile(src_path, dst_path):
        raise AudioError(f"refusing to overwrite the input '{src_path}' with its conversion")
    # Everything that can be checked is checked before the possibly long work.
    output_format(dst_path)
    model.speaker_embedding(speaker)
    data, rate = read_audio(src_path)
    out_rate = output_rate_for(output_rate, rate)
    if out_rate != int(out_rate):
        raise AudioError(f"audio files need a whole number of Hz, not {out_rate}")
    y = convert_array(
        model,
        data,
        rate,
        speaker=speaker,
        pitch_shift=pitch_shift,
        output_rate=out_rate,
        progress=progress,
        label=src_path.name,
    )
    return write_audio(dst_path, y, int(out_rate))
