"""``convert_corpus``: a folder or manifest of recordings into many voices.

The driver lists the sources, reads their headers (for the total duration and
to report unreadable files at once), hands one task per source to the
workers (longest first, so that no long file is left for the end), counts
progress in seconds of audio, and finally writes the manifest and returns
the summary. Completed outputs are never redone: a rerun of the same job
converts only what is missing or damaged, so a job can be stopped and
resumed at any point.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Optional, Sequence, Union

from ..audio import output_format
from ..conversion import output_rate_for
from ..errors import ValtreaError
from ..progress import Progress
from .manifest import MANIFEST_NAME, write_manifest
from .sources import Group, Speakers, Task, Voice, find_sources, plan, resolve_voices
from .worker import ModelRef, Results, probe, row

__all__ = ["convert_corpus", "CorpusResult", "JOB_FILE"]

# What made the outputs in a folder: a rerun must use the same model, or the
# folder would end up holding two models' conversions.
JOB_FILE = "job.json"
LOCK_FILE = ".valtrea-corpus.lock"


@dataclass
class CorpusResult:
    """What a corpus job did."""

    output: Path
    manifest: Path
    rows: list[dict[str, Any]]
    sources: int
    voices: int
    converted: int = 0  # outputs made by this run
    complete: int = 0  # outputs found complete from an earlier run
    audio_seconds: float = 0.0  # seconds of audio this run converted, over all outputs
    elapsed: float = 0.0
    workers: int = 1
    mode: str = "local"
    interrupted: bool = False
    failures: dict[str, str] = field(default_factory=dict)  # source -> why it failed

    @property
    def failed(self) -> int:
        """Outputs that could not be made."""
        return sum(1 for r in self.rows if r["status"] != "ok")

    @property
    def throughput(self) -> float:
        """Seconds of audio converted per second of wall-clock time."""
        return self.audio_seconds / self.elapsed if self.elapsed > 0 else 0.0

    def summary(self, max_failures: int = 10) -> str:
        total = self.sources * self.voices
        workers = f"{self.workers} {'Ray' if self.mode == 'ray' else 'local'} worker{'s' if self.workers != 1 else ''}"
        lines = [
            f"{self.sources} file{'s' if self.sources != 1 else ''} x {self.voices} "
            f"voice{'s' if self.voices != 1 else ''} = {total} output{'s' if total != 1 else ''}"
            + (" (interrupted)" if self.interrupted else ""),
            f"converted {self.converted} output{'s' if self.converted != 1 else ''}, "
            f"{_hours(self.audio_seconds)} of audio, in {self.elapsed:.1f} s with {workers}: "
            f"{self.throughput:.1f} s of audio per second",
        ]
        if self.complete:
            lines.append(f"{self.complete} output{'s' if self.complete != 1 else ''} already complete, kept")
        if self.failures:
            n, outputs = len(self.failures), self.failed
            lines.append(f"{n} file{'s' if n != 1 else ''} failed ({outputs} output{'s' if outputs != 1 else ''}):")
            for source, reason in list(self.failures.items())[:max_failures]:
                lines.append(f"  {source}: {reason}")
            if n > max_failures:
                lines.append(f"  ... and {n - max_failures} more (see the manifest)")
        lines.append(f"manifest: {self.manifest}")
        return "\n".join(lines)


def _hours(seconds: float) -> str:
    if seconds >= 3600:
        return f"{seconds / 3600:.2f} h"
    if seconds >= 60:
        return f"{seconds / 60:.1f} min"
    return f"{seconds:.1f} s"


def _model_ref(model: Any) -> tuple[ModelRef, Any, Optional[int], Optional[tuple[str, ...]], str]:
    """How workers load the model, the model if loaded here, its speakers and a fingerprint of it."""
    from ..manifest import resolve_model_spec
    from ..model import Model

    if model is None:
        from .. import __version__
        from ..demo import default_model

        loaded = default_model()
        return None, loaded, loaded.num_speakers, loaded.speaker_names, f"built-in trained voices, valtrea {__version__}"
    spec = model.spec if isinstance(model, Model) else resolve_model_spec(model)
    files = {role: getattr(spec, role) for role in ("phone", "pitch", "waveform", "speakers")}
    digest = hashlib.sha256(spec.form.encode())
    for role, path in files.items():
        try:
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    digest.update(chunk)
        except OSError as e:
            raise ValtreaError(f"cannot read the model's {role} file '{path}': {e.strerror or e}") from e
    ref = {"form": spec.form, "name": spec.name, **{k: os.path.abspath(p) for k, p in files.items()}}
    if spec.speaker_names is not None:
        ref["speaker_names"] = list(spec.speaker_names)
    if spec.delay_hops:
        ref["delay_hops"] = spec.delay_hops
    if spec.output_ceiling is not None:
        ref["output_ceiling"] = spec.output_ceiling
    loaded = model if isinstance(model, Model) else None
    return ref, loaded, spec.speaker_count, spec.speaker_names, f"{spec.name} ({spec.form}) sha256:{digest.hexdigest()}"


class _Lock:
    """One job per output folder at a time."""

    def __init__(self, folder: Path):
        self.path = folder / LOCK_FILE
        self._file = open(self.path, "a")
        try:
            fcntl.flock(self._file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self._file.close()
            raise ValtreaError(f"another corpus job is writing to '{folder}'") from None

    def release(self) -> None:
        fcntl.flock(self._file, fcntl.LOCK_UN)
        self._file.close()


def _check_job(folder: Path, fingerprint: str) -> None:
    path = folder / JOB_FILE
    try:
        previous = json.loads(path.read_text(encoding="utf-8")).get("model")
    except FileNotFoundError:
        previous = None
    except (OSError, ValueError, AttributeError):
        raise ValtreaError(f"'{path}' is damaged; remove it to convert into '{folder}' again") from None
    if previous is not None and previous != fingerprint:
        raise ValtreaError(
            f"'{folder}' holds conversions made with another model ({previous.split(' sha256:')[0]}); "
            "convert into a new folder, or empty this one"
        )
    from .. import __version__

    text = json.dumps({"model": fingerprint, "valtrea": __version__}, indent=1) + "\n"
    tmp = folder / f".{JOB_FILE}.{os.getpid()}.part"
    try:
        tmp.write_text(text, encoding="utf-8")
        os.replace(tmp, path)
    except OSError as e:
        tmp.unlink(missing_ok=True)
        raise ValtreaError(f"cannot write '{path}': {_os_reason(e)}; nothing was converted") from None


def _os_reason(e: OSError) -> str:
    """An OSError in words: its strerror, first letter small (\"no space left on device\")."""
    text = e.strerror or str(e) or type(e).__name__
    return text[0].lower() + text[1:]


def _remove_leftovers(tasks: Sequence[Task]) -> None:
    """Delete the temporary files of writers that died (a killed worker's half-written outputs)."""
    folders: dict[Path, set[str]] = {}
    for task in tasks:
        for out in task.outputs:
            p = Path(out.path)
            folders.setdefault(p.parent, set()).add(p.name)
    for folder, names in folders.items():
        try:
            entries = list(os.scandir(folder))
        except OSError:
            continue
        for entry in entries:
            name = entry.name
            if name.startswith(".") and name.endswith(".part"):
                base = name[1:].rsplit(".", 2)[0]
                if base in names:
                    Path(entry.path).unlink(missing_ok=True)


def convert_corpus(
    input: os.PathLike[str] | str,
    output: os.PathLike[str] | str,
    *,
    model: Any = None,
    speakers: Speakers = 0,
    pitch_shifts: Iterable[float] = (0.0,),
    output_rate: Optional[Union[float, str]] = None,
    format: str = "wav",
    ray: Union[bool, str, None] = False,
    workers: Optional[int] = None,
    progress: Optional[bool] = None,
) -> CorpusResult:
    """Convert every audio file of a folder tree or manifest into several voices.

    ``input``: a folder (its audio files, found by extension, recursively) or
    a manifest (.csv or .jsonl with a ``path`` column). ``output``: the folder
    that receives ``<speaker>/shift<±n>/<mirrored path>.<format>`` for every
    source, speaker and shift, and ``manifest.jsonl``. ``model``: a model
    directory or loaded ``Model`` (None: the built-in trained voices).
    ``speakers``: indices and names, or ``"all"``; ``pitch_shifts`` in
    semitones. Every output is what ``valtrea convert`` makes of that file
    alone, at ``output_rate`` (default 24 kHz; ``"input"`` for each source's
    own rate).

    ``ray``: False runs ``workers`` processes here (default: one per CPU);
    True runs Ray actors on the Ray cluster this program is connected to, or
    else on one it starts on this machine; a string is the address of a Ray
    cluster to connect to. A file that cannot be converted is reported in the
    manifest and the job goes on; a rerun skips complete outputs.
    """
    start = time.perf_counter()
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValtreaError(f"workers must be a whole number above 0, not {workers!r}")
    fmt = str(format).lower().lstrip(".")
    output_format(Path(f"x.{fmt}"))
    output_rate_for(output_rate, 16_000)
    out = Path(os.path.abspath(os.fspath(output)))
    sources, root = find_sources(input, out)
    if out.exists() and not out.is_dir():
        raise ValtreaError(f"output '{out}' is a file; the output of a corpus job is a folder")
    if out in (root, *root.parents) and Path(os.path.abspath(os.fspath(input))).is_dir():
        raise ValtreaError(f"output '{out}' must not hold the input folder")
    model_ref, loaded, count, names, fingerprint = _model_ref(model)
    voices = resolve_voices(speakers, pitch_shifts, count or 0, names)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise ValtreaError(f"cannot create the output folder '{out}': {e.strerror or e}") from e
    lock = _Lock(out)
    try:
        _check_job(out, fingerprint)
        return _run(start, sources, root, out, voices, fmt, model_ref, loaded, output_rate, ray, workers, progress)
    finally:
        lock.release()


def _run(
    start: float,
    sources: list[Path],
    root: Path,
    out: Path,
    voices: list[Voice],
    fmt: str,
    model_ref: ModelRef,
    loaded: Any,
    output_rate: Optional[Union[float, str]],
    ray: Union[bool, str, None],
    workers: Optional[int],
    progress: Optional[bool],
) -> CorpusResult:
    tasks = plan(sources, root, out, voices, fmt)
    results: dict[Task, list[dict[str, Any]]] = {}
    result = CorpusResult(out, out / MANIFEST_NAME, [], len(sources), len(voices), mode="ray" if ray else "local")
    durations: dict[Task, float] = {}
    runnable = []
    for task in tasks:
        try:
            rate, frames = probe(task.source)
        except Exception as e:  # reported like the workers report it
            results[task] = [row(task, o, None, str(e)) for o in task.outputs]
            result.failures[task.source] = str(e)
            continue
        durations[task] = frames / rate
        runnable.append(task)
    runnable.sort(key=lambda t: -durations[t])
    total = sum(durations[t] * len(t.outputs) for t in runnable)
    bar = Progress(total, label="corpus", enabled=progress)

    def done(group: Group, group_results: list[Results]) -> None:
        for task, pairs in zip(group, group_results):
            results[task] = [r for r, _ in pairs]
            for r, converted in pairs:
                if r["status"] != "ok":
                    result.failures.setdefault(task.source, r.get("error", "failed"))
                elif converted:
                    result.converted += 1
                    result.audio_seconds += durations[task]
                else:
                    result.complete += 1
            bar.update(durations[task] * len(task.outputs))

    def lost(group: Group, reason: str) -> None:
        done(group, [[(row(t, o, durations[t], reason), False) for o in t.outputs] for t in group])

    try:
        if ray:
            from .cluster import run_ray

            address = ray if isinstance(ray, str) else None
            result.workers = run_ray(runnable, model_ref, output_rate, workers, address, done, lost)
        else:
            from .local import run_local

            result.workers = max(1, min(workers or len(os.sched_getaffinity(0)), len(runnable)))
            run_local(runnable, model_ref, output_rate, result.workers, done, lost, loaded)
    except KeyboardInterrupt:
        result.interrupted = True
        raise
    finally:
        bar.close()
        if not result.interrupted:
            _remove_leftovers(tasks)
        result.rows = [r for task in tasks for r in results.get(task, [])]
        # The summary lists failures in the sources' order, not as workers finished.
        result.failures = {t.source: result.failures[t.source] for t in tasks if t.source in result.failures}
        try:
            write_manifest(result.manifest, result.rows)
        except OSError as e:
            # The outputs are in place (each whole, or not at all); a rerun
            # keeps the complete ones and writes the manifest. Any manifest
            # an earlier run wrote is still there: it is only ever replaced whole.
            if not result.interrupted and sys.exc_info()[0] is None:
                raise ValtreaError(
                    f"cannot write the manifest '{result.manifest}': {_os_reason(e)}; {result.converted} outputs "
                    "converted are in place, and a rerun keeps them and writes the manifest"
                ) from None
        result.elapsed = time.perf_counter() - start
    return result
