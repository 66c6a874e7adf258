"""Whole-recording conversion of arrays and audio files.

Both run the same block pipeline: downmix, resample to 16 kHz, stream
through the model, cut the 24 kHz result to the input's duration, resample
to the requested rate. Files are read and written block by block, so a
recording of any length converts in constant memory, and an array and a file
holding the same samples give the same result.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Optional, Union

import numpy as np

from .audio import AudioWriter, Downmixer, check_destination, check_rate, fix_length, open_audio, scaled_length
from .errors import AudioError
from .progress import Progress
from .constants import IN_RATE, OUT_RATE
from .speaker import SpeakerSpec
from .stream import Stream, Voice

__all__ = ["convert_array", "convert_file", "output_rate_for", "Pipeline"]

# Input is handled a second of audio at a time: small enough for the progress
# bar and for memory, large enough that per-block costs do not matter.
_BLOCK_SECONDS = 1.0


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


def _resampler(from_rate: float, to_rate: float) -> Any:
    if from_rate == to_rate:
        return None
    import soxr

    return soxr.ResampleStream(from_rate, to_rate, 1, dtype="float32", quality="HQ")


class Pipeline:
    """Converts a recording of known length block by block.

    ``feed(block)`` takes mono float32 input at ``input_rate`` and returns
    the output that is ready; ``finish()`` returns the rest, so that the
    whole output lasts exactly as long as the ``frames`` input samples.
    """

    def __init__(
        self,
        voice: Voice,
        input_rate: float,
        output_rate: float,
        frames: int,
        *,
        speaker: SpeakerSpec = 0,
        pitch_shift: float = 0.0,
    ):
        self.stream = Stream(voice, speaker=speaker, pitch_shift=pitch_shift)
        self.input_rate = input_rate
        self.output_rate = output_rate
        self._to_model = _resampler(input_rate, IN_RATE)
        self._from_model = _resampler(OUT_RATE, output_rate)
        # The hop grid and the resamplers round lengths; the result is cut or
        # padded to the input's duration at 24 kHz and at the output rate.
        self._model_left = scaled_length(frames, input_rate, OUT_RATE)
        self._output_left = scaled_length(frames, input_rate, output_rate)

    def _deliver(self, y: np.ndarray, last: bool) -> np.ndarray:
        y = y[: self._model_left]
        if last and len(y) < self._model_left:
            y = fix_length(y, self._model_left)
        self._model_left -= len(y)
        if self._from_model is not None:
            y = self._from_model.resample_chunk(y, last=last)
        y = y[: self._output_left]
        if last and len(y) < self._output_left:
            y = fix_length(y, self._output_left)
        self._output_left -= len(y)
        return np.ascontiguousarray(y, dtype=np.float32)

    def feed(self, block: np.ndarray) -> np.ndarray:
        x = block if self._to_model is None else self._to_model.resample_chunk(block)
        return self._deliver(self.stream.process(x), last=False)

    def finish(self) -> np.ndarray:
        pieces = []
        if self._to_model is not None:
            pieces.append(self.stream.process(self._to_model.resample_chunk(np.zeros(0, np.float32), last=True)))
        pieces.append(self.stream.flush())
        return self._deliver(np.concatenate(pieces), last=True)


def convert_array(
    voice: Voice,
    audio: Any,
    sample_rate: float,
    *,
    speaker: SpeakerSpec = 0,
    pitch_shift: float = 0.0,
    output_rate: Optional[Union[float, str]] = None,
    progress: Optional[bool] = None,
) -> np.ndarray:
    rate = check_rate(sample_rate)
    out_rate = output_rate_for(output_rate, rate)
    mixer = Downmixer()
    mono = mixer(audio)
    mixer.warn_if_cancelled("the audio")
    pipeline = Pipeline(voice, rate, out_rate, len(mono), speaker=speaker, pitch_shift=pitch_shift)
    block = max(1, int(rate * _BLOCK_SECONDS))
    pieces = []
    with Progress(len(mono) / rate, enabled=progress) as bar:
        for start in range(0, len(mono), block):
            chunk = mono[start : start + block]
            pieces.append(pipeline.feed(chunk))
            bar.update(len(chunk) / rate)
        pieces.append(pipeline.finish())
    return np.concatenate(pieces)


def convert_file(
    voice: Voice,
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
    check_destination(dst_path)
    voice.speaker_embedding(speaker)
    with open_audio(src_path) as reader:
        rate = reader.samplerate
        out_rate = output_rate_for(output_rate, rate)
        if out_rate != int(out_rate):
            raise AudioError(f"audio files need a whole number of Hz, not {out_rate}")
        pipeline = Pipeline(voice, rate, out_rate, reader.frames, speaker=speaker, pitch_shift=pitch_shift)
        with AudioWriter(dst_path, int(out_rate)) as writer:
            with Progress(reader.frames / rate, label=src_path.name, enabled=progress) as bar:
                mixer = Downmixer()
                for block in reader.blocks(max(1, int(rate * _BLOCK_SECONDS))):
                    writer.write(pipeline.feed(mixer(block)))
                    bar.update(len(block) / rate)
                writer.write(pipeline.finish())
        mixer.warn_if_cancelled(f"'{src_path}'")
    return dst_path
