"""Whole-recording conversion of arrays and audio files.

Both run the same block pipeline: downmix, resample to 16 kHz, stream
through the model, cut the 24 kHz result to the input's duration, resample
to the requested rate. A voice that speaks late (``delay_hops``) is put back
in time: its first hops are dropped and as many hops of silence follow the
input, so the output lines up with the input and keeps its last words.
Files are read and written block by block, so a recording of any length
converts in constant memory, and an array and a file holding the same
samples give the same result.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Optional, Sequence, Union

import numpy as np

from .audio import (
    AudioWriter,
    Downmixer,
    block_frames,
    check_destination,
    check_rate,
    fix_length,
    open_audio,
    resampler,
    scaled_length,
)
from .errors import AudioError, ValtreaError
from .limits import batch_max
from .progress import Progress
from .constants import IN_HOP, IN_RATE, OUT_HOP, OUT_RATE
from .speaker import SpeakerSpec
from .stream import Stream, Voice

__all__ = ["convert_array", "convert_file", "convert_files", "check_file", "output_rate_for", "Pipeline"]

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
        own_stream: bool = True,
    ):
        # Without its own stream, the caller runs the 16 kHz samples through
        # a stream of its own (a StreamBatch) between prepare() and deliver().
        self.stream = Stream(voice, speaker=speaker, pitch_shift=pitch_shift) if own_stream else None
        self.input_rate = input_rate
        self.output_rate = output_rate
        self._to_model = resampler(input_rate, IN_RATE)
        self._from_model = resampler(OUT_RATE, output_rate)
        # The hop grid and the resamplers round lengths; the result is cut or
        # padded to the input's duration at 24 kHz and at the output rate.
        self._model_left = scaled_length(frames, input_rate, OUT_RATE)
        self._output_left = scaled_length(frames, input_rate, output_rate)
        # A whole recording can wait for a late voice, which a live stream
        # cannot: the voice's first hops say nothing yet and are dropped.
        self._delay_hops = voice.delay_hops
        self._model_skip = self._delay_hops * OUT_HOP

    def deliver(self, y: np.ndarray, last: bool) -> np.ndarray:
        """The part of the model's 24 kHz output y that is due, at the output rate."""
        skip = min(self._model_skip, len(y))
        self._model_skip -= skip
        y = y[skip : skip + self._model_left]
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

    def prepare(self, block: np.ndarray) -> np.ndarray:
        """A mono input block as 16 kHz samples for the model."""
        return block if self._to_model is None else self._to_model.resample_chunk(block)

    def prepare_end(self) -> np.ndarray:
        """The last 16 kHz samples (held back by the resampler until the input ends), then
        the silence that lets a late voice finish speaking."""
        none = np.zeros(0, np.float32)
        held = none if self._to_model is None else self._to_model.resample_chunk(none, last=True)
        return np.concatenate([held, np.zeros(self._delay_hops * IN_HOP, np.float32)])

    def feed(self, block: np.ndarray) -> np.ndarray:
        return self.deliver(self.stream.process(self.prepare(block)), last=False)

    def finish(self) -> np.ndarray:
        pieces = [self.stream.process(self.prepare_end()), self.stream.flush()]
        return self.deliver(np.concatenate(pieces), last=True)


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
    mixer.warn_if_replaced("the audio", rate)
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
        reader.require_audio()
        rate = reader.samplerate
        out_rate = output_rate_for(output_rate, rate)
        if out_rate != int(out_rate):
            raise AudioError(f"audio files need a whole number of Hz, not {out_rate}")
        pipeline = Pipeline(voice, rate, out_rate, reader.frames, speaker=speaker, pitch_shift=pitch_shift)
        with AudioWriter(dst_path, int(out_rate)) as writer:
            with Progress(reader.frames / rate, label=src_path.name, enabled=progress) as bar:
                mixer = Downmixer()
                for block in reader.blocks(block_frames(rate, reader.channels, _BLOCK_SECONDS)):
                    writer.write(pipeline.feed(mixer(block)))
                    bar.update(len(block) / rate)
                writer.write(pipeline.finish())
        mixer.warn_if_cancelled(f"'{src_path}'")
        mixer.warn_if_replaced(f"audio file '{src_path}'", rate)
    return dst_path


class _FileJob:
    """One file of a bulk conversion: its reader, downmixer, pipeline and writer."""

    def __init__(self, voice: Voice, src: Path, dst: Path, output_rate: Any):
        self.src, self.dst = src, dst
        self.reader = open_audio(src)
        try:
            rate = self.reader.samplerate
            out_rate = output_rate_for(output_rate, rate)
            if out_rate != int(out_rate):
                raise AudioError(f"audio files need a whole number of Hz, not {out_rate}")
            self.rate = rate
            self.mixer = Downmixer()
            self.pipeline = Pipeline(voice, rate, out_rate, self.reader.frames, own_stream=False)
            self.blocks = self.reader.blocks(block_frames(rate, self.reader.channels, _BLOCK_SECONDS))
            self.writer = AudioWriter(dst, int(out_rate))
        except BaseException:
            self.reader.close()
            raise

    def close(self, keep: bool) -> None:
        try:
            self.writer.close(keep=keep)
        finally:
            self.reader.close()
        if keep:
            self.mixer.warn_if_cancelled(f"'{self.src}'")
            self.mixer.warn_if_replaced(f"audio file '{self.src}'", self.rate)


def check_file(src: Path, dst: Path, output_rate: Any) -> float:
    """What convert_file checks before its work (the input holds audio, the output can be
    written, the rate); returns the input's seconds."""
    if src.exists() and dst.exists() and os.path.samefile(src, dst):
        raise AudioError(f"refusing to overwrite the input '{src}' with its conversion")
    check_destination(dst)
    with open_audio(src) as reader:
        reader.require_audio()
        out_rate = output_rate_for(output_rate, reader.samplerate)
        if out_rate != int(out_rate):
            raise AudioError(f"audio files need a whole number of Hz, not {out_rate}")
        return reader.frames / reader.samplerate


def convert_files(
    voice: Voice,
    sources: Sequence[os.PathLike[str] | str],
    destinations: Sequence[os.PathLike[str] | str],
    *,
    speaker: SpeakerSpec = 0,
    pitch_shift: float = 0.0,
    output_rate: Optional[Union[float, str]] = None,
    progress: Optional[bool] = None,
    on_done: Optional[Callable[[Path, Union[Path, ValtreaError]], None]] = None,
) -> list[Union[Path, ValtreaError]]:
    """Convert several audio files at once, as one batch of streams.

    Each output is exactly what ``convert_file`` writes for that file alone,
    written atomically as there, but up to 16 files share every read of the
    model's weights, which makes a folder several times cheaper to convert.
    Returns, per input, the path written or the error that stopped it (the
    other files go on); ``on_done(src, result)`` is called as each finishes.
    One progress bar covers the total audio.
    """
    from .stream_batch import StreamBatch

    if len(sources) != len(destinations):
        raise ValueError("convert_files needs one destination per source")
    voice.speaker_embedding(speaker)
    srcs = [Path(os.fspath(s)) for s in sources]
    dsts = [Path(os.fspath(d)) for d in destinations]
    results: list[Union[Path, ValtreaError, None]] = [None] * len(srcs)

    def done(k: int, result: Union[Path, ValtreaError]) -> None:
        results[k] = result
        if on_done is not None:
            on_done(srcs[k], result)

    # Everything that can be checked is checked before the long work.
    seconds = [0.0] * len(srcs)
    todo = []
    for k, (src, dst) in enumerate(zip(srcs, dsts)):
        try:
            seconds[k] = check_file(src, dst, output_rate)
            todo.append(k)
        except ValtreaError as e:
            done(k, e)

    # One batch call advances every file at once, each weight read serving
    # as many streams as the engine groups.
    slots = min(batch_max(), len(todo))
    if slots == 0:
        return results  # type: ignore[return-value]
    batch = StreamBatch(voice, slots, speakers=speaker, pitch_shifts=pitch_shift)
    jobs: list[Optional[tuple[int, _FileJob]]] = [None] * slots
    queue = iter(todo)

    def start(slot: int) -> None:
        """Opens the next file that can be opened into the slot (left empty when none is left)."""
        jobs[slot] = None
        for k in queue:
            batch.reset(slot)
            try:
                jobs[slot] = (k, _FileJob(voice, srcs[k], dsts[k], output_rate))
                return
            except ValtreaError as e:
                done(k, e)

    def stop(slot: int, result: Union[Path, ValtreaError]) -> None:
        k, job = jobs[slot]  # type: ignore[misc]
        try:
            job.close(keep=not isinstance(result, ValtreaError))
        except ValtreaError as e:
            result = e
        done(k, result)
        start(slot)

    with Progress(sum(seconds), enabled=progress) as bar:
        try:
            for slot in range(slots):
                start(slot)
            while any(jobs):
                chunks = [np.zeros(0, np.float32)] * slots
                ending = []
                for slot, entry in enumerate(jobs):
                    if entry is None:
                        continue
                    job = entry[1]
                    try:
                        block = next(job.blocks, None)
                    except ValtreaError as e:
                        stop(slot, e)
                        continue
                    if block is None:
                        chunks[slot] = job.pipeline.prepare_end()
                        ending.append(slot)
                    else:
                        chunks[slot] = job.pipeline.prepare(job.mixer(block))
                        bar.update(len(block) / job.rate)
                outputs = batch.process(chunks)
                tails = batch.flush(ending) if ending else None
                for slot, entry in enumerate(jobs):
                    if entry is None:
                        continue
                    job = entry[1]
                    last = slot in ending
                    y = np.concatenate([outputs[slot], tails[slot]]) if last else outputs[slot]  # type: ignore[index]
                    try:
                        job.writer.write(job.pipeline.deliver(y, last=last))
                    except ValtreaError as e:
                        stop(slot, e)
                        continue
                    if last:
                        stop(slot, job.dst)
        finally:
            for entry in jobs:
                if entry is not None:
                    entry[1].close(keep=False)
    return results  # type: ignore[return-value]
