"""The conversion step of a corpus job: one loaded model, one source file at a time.

A worker (a process of the local pool or a Ray actor) loads the model once and
then converts task after task. Every output is made exactly as
``valtrea convert`` makes it from that file alone and written atomically by
the host's writer, so a worker that dies mid-file leaves no output behind and
a task that is run again (a retry, a rerun of the job) finds every output it
already finished complete and valid, and skips it.
"""

from __future__ import annotations

import os
from typing import Any, Optional, Sequence, Union

from ..audio import open_audio, scaled_length
from ..conversion import output_rate_for
from ..errors import AudioError, ValtreaError
from .sources import Output, Task

__all__ = ["ModelRef", "CorpusWorker", "load_model_ref", "convert_task", "probe", "row"]

# How a worker finds the model: None for the built-in demo voice, else the
# arguments of load_model (absolute paths, which every worker must see).
ModelRef = Optional[dict[str, Any]]
OutputRate = Optional[Union[float, str]]


def load_model_ref(ref: Any) -> Any:
    """The model a reference names; a loaded model is taken as it is."""
    from ..model import Model, load_model

    if isinstance(ref, Model):
        return ref
    if ref is None:
        from ..demo import default_model

        return default_model()
    return load_model(**ref)


def probe(source: str) -> tuple[int, int]:
    """The sample rate and frame count of a source, or AudioError why it cannot be converted."""
    try:
        empty = os.path.getsize(source) == 0
    except OSError:
        empty = False  # open_audio says why
    if empty:
        raise AudioError(f"audio file '{source}' is empty (0 bytes)")
    with open_audio(source) as reader:
        rate, frames = reader.samplerate, reader.frames
    if frames <= 0:
        raise AudioError(f"audio file '{source}' holds no audio")
    return rate, frames


def row(task: Task, out: Output, duration: Optional[float], error: Optional[str] = None) -> dict[str, Any]:
    """The manifest's record of one output."""
    voice = out.voice
    record: dict[str, Any] = {"source": task.source, "speaker": voice.speaker}
    if voice.name is not None:
        record["speaker_name"] = voice.name
    record["shift"] = voice.shift
    record["duration"] = None if duration is None else round(duration, 6)
    record["output"] = None if error else out.relative
    record["status"] = "failed" if error else "ok"
    if error:
        record["error"] = error
    return record


def _complete(path: str, rate: int, frames: int) -> bool:
    """Whether path holds a finished output: readable to its end, mono, of the expected rate and length.

    Outputs only ever appear by an atomic rename of a closed file, so this
    fails only for files damaged or replaced since. Some formats state their
    length in a header (FLAC), so the last sample is read as well: a file cut
    short fails there.
    """
    import soundfile

    try:
        with soundfile.SoundFile(path) as f:
            if f.samplerate != rate or f.channels != 1 or f.frames != frames:
                return False
            f.seek(frames - 1)
            return len(f.read(1)) == 1
    except Exception:  # missing, or not readable audio any more
        return False


def _error_text(e: BaseException) -> str:
    if isinstance(e, ValtreaError):
        return str(e)
    text = str(e).splitlines()[0] if str(e) else ""
    return f"unexpected {type(e).__name__}{': ' + text if text else ''}"


def _convert(model: Any, source: str, outputs: Sequence[Output], output_rate: OutputRate) -> list[Optional[str]]:
    """Make the outputs of one source; the error of each output, None where it succeeded.

    Each output is the host's own file conversion, so it is bit for bit what
    ``valtrea convert`` writes for that file, speaker and shift.
    """
    errors: list[Optional[str]] = []
    for out in outputs:
        try:
            os.makedirs(os.path.dirname(out.path), exist_ok=True)
            model.convert_file(
                source,
                out.path,
                speaker=out.voice.speaker,
                pitch_shift=out.voice.shift,
                output_rate=output_rate,
                progress=False,
            )
        except Exception as e:  # one output's failure must not stop the others
            errors.append(_error_text(e))
        else:
            errors.append(None)
    return errors


def convert_task(model: Any, task: Task, output_rate: OutputRate) -> list[tuple[dict[str, Any], bool]]:
    """Convert one source into every output of its task that is not already complete.

    Returns one (manifest row, converted now) pair per output, in the task's
    order. Never raises for a problem with the file: it is reported in the rows.
    """
    try:
        rate, frames = probe(task.source)
        out_rate = output_rate_for(output_rate, rate)
        if out_rate != int(out_rate):
            raise AudioError(f"audio files need a whole number of Hz, not {out_rate}")
    except Exception as e:
        text = _error_text(e)
        return [(row(task, out, None, text), False) for out in task.outputs]
    duration = frames / rate
    expected = scaled_length(frames, rate, out_rate)
    todo = [out for out in task.outputs if not _complete(out.path, int(out_rate), expected)]
    errors = dict(zip(todo, _convert(model, task.source, todo, output_rate)))
    results = []
    for out in task.outputs:
        error = errors.get(out)
        results.append((row(task, out, duration, error), out in errors and error is None))
    return results


class CorpusWorker:
    """Holds one loaded model and converts tasks with it (a pool process's state or a Ray actor)."""

    def __init__(self, model: Any, output_rate: OutputRate = None):
        self.model = load_model_ref(model)
        self.output_rate = output_rate

    def ready(self) -> int:
        """The worker's process id, once its model is loaded."""
        return os.getpid()

    def convert(self, task: Task) -> list[tuple[dict[str, Any], bool]]:
        return convert_task(self.model, task, self.output_rate)
