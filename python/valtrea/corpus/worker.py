"""The conversion step of a corpus job: one loaded model, one source file at a time.

A worker (a process of the local pool or a Ray actor) loads the model once and
then converts group after group of tasks (sources with their outputs). Every output is made exactly as
``valtrea convert`` makes it from that file alone and written atomically by
the host's writer, so a worker that dies mid-file leaves no output behind and
a task that is run again (a retry, a rerun of the job) finds every output it
already finished complete and valid, and skips it.
"""

from __future__ import annotations

import errno
import os
import warnings
from typing import Any, Optional, Sequence, Union

from ..audio import open_audio, scaled_length
from ..conversion import output_rate_for
from ..errors import AudioError, ValtreaError, ValtreaWarning
from .sources import Output, Task

__all__ = ["ModelRef", "CorpusWorker", "load_model_ref", "convert_tasks", "probe", "row"]

# How a worker finds the model: None for the built-in voice, else the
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
    """The sample rate and frame count of a source, or AudioError why it cannot be converted
    (the same reasons, in the same words, as ``valtrea convert`` gives)."""
    with open_audio(source) as reader:
        reader.require_audio()
        return reader.samplerate, reader.frames


def row(task: Task, out: Output, duration: Optional[float], error: Optional[str] = None,
        notes: Sequence[str] = ()) -> dict[str, Any]:
    """The manifest's record of one output; notes are the warnings its source gave."""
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
    if notes:
        record["warnings"] = list(notes)
    return record


def _notes_by_source(caught: Sequence[warnings.WarningMessage], tasks: Sequence[Task]) -> dict[Task, list[str]]:
    """The warnings about each source (they name it in quotes), each once; others are shown as usual.

    A worker's stderr is seen by nobody, so what the host warns about a file
    (channels that cancel, a file cut short) goes into that file's rows.
    """
    notes: dict[Task, list[str]] = {task: [] for task in tasks}
    for w in caught:
        text = str(w.message)
        owners = [task for task in tasks if f"'{task.source}'" in text] if issubclass(w.category, ValtreaWarning) else []
        for task in owners:
            if text not in notes[task]:
                notes[task].append(text)
        if not owners:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    return notes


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
    if isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT):
        where = f"cannot write '{e.filename}': " if e.filename else ""
        return f"{where}no space left on device"
    text = str(e).splitlines()[0] if str(e) else ""
    return f"unexpected {type(e).__name__}{': ' + text if text else ''}"


def _convert(model: Any, jobs: Sequence[tuple[str, Output]], output_rate: OutputRate) -> list[Optional[str]]:
    """Make outputs, each from its source; the error of each, None where it succeeded.

    The outputs of one voice go through the host's bulk conversion, which
    advances up to 16 files as one batch of streams (one read of the
    weights per hop for all of them) and writes each exactly as
    ``valtrea convert`` writes that file alone.
    """
    errors: list[Optional[str]] = [None] * len(jobs)
    by_voice: dict[Any, list[int]] = {}
    for k, (_, out) in enumerate(jobs):
        by_voice.setdefault(out.voice, []).append(k)
    for voice, ks in by_voice.items():
        try:
            for k in ks:
                os.makedirs(os.path.dirname(jobs[k][1].path), exist_ok=True)
            results = model.convert_files(
                [jobs[k][0] for k in ks],
                [jobs[k][1].path for k in ks],
                speaker=voice.speaker,
                pitch_shift=voice.shift,
                output_rate=output_rate,
                progress=False,
            )
        except Exception as e:  # one voice's failure must not stop the others
            results = [e] * len(ks)
        for k, result in zip(ks, results):
            if isinstance(result, BaseException):
                errors[k] = _error_text(result)
    return errors


Results = list[tuple[dict[str, Any], bool]]


def convert_tasks(model: Any, tasks: Sequence[Task], output_rate: OutputRate) -> list[Results]:
    """Convert a group of sources into every output of theirs that is not already complete.

    Returns, per task, one (manifest row, converted now) pair per output in
    the task's order. Never raises for a problem with a file: it is reported
    in the rows.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = _convert_tasks(model, tasks, output_rate)
    notes = _notes_by_source(caught, tasks)
    return [[(row(task, out, duration, error, notes[task]), now) for out, duration, error, now in pairs]
            for task, pairs in zip(tasks, outcome)]


def _convert_tasks(model: Any, tasks: Sequence[Task], output_rate: OutputRate):
    durations: dict[Task, Optional[float]] = {}
    failed: dict[Task, str] = {}
    jobs: list[tuple[str, Output]] = []
    for task in tasks:
        try:
            rate, frames = probe(task.source)
            out_rate = output_rate_for(output_rate, rate)
            if out_rate != int(out_rate):
                raise AudioError(f"audio files need a whole number of Hz, not {out_rate}")
        except Exception as e:
            durations[task], failed[task] = None, _error_text(e)
            continue
        durations[task] = frames / rate
        expected = scaled_length(frames, rate, out_rate)
        jobs += [(task.source, out) for out in task.outputs if not _complete(out.path, int(out_rate), expected)]
    errors = {out: error for (_, out), error in zip(jobs, _convert(model, jobs, output_rate))}
    results = []
    for task in tasks:
        pairs = []
        for out in task.outputs:
            error = failed.get(task, errors.get(out))
            pairs.append((out, durations[task], error, out in errors and error is None))
        results.append(pairs)
    return results


class CorpusWorker:
    """Holds one loaded model and converts tasks with it (a pool process's state or a Ray actor)."""

    def __init__(self, model: Any, output_rate: OutputRate = None):
        self.model = load_model_ref(model)
        self.output_rate = output_rate

    def ready(self) -> int:
        """The worker's process id, once its model is loaded."""
        return os.getpid()

    def convert(self, tasks: Sequence[Task]) -> list[Results]:
        return convert_tasks(self.model, tasks, self.output_rate)
