"""File conversions: uploads converted in the background, kept for a while.

Every job lives in a directory of its own under the server's private work
directory, named by a random id; the uploaded bytes are stored there as
``upload`` whatever the client called the file, so no name a client sends
ever becomes part of a path. The client's file name is kept for display and
for the download's suggested name only, stripped to harmless characters.

A small upload can decode to a great deal of audio (ten minutes of silence
at 192 kHz in eight channels compresses to under a megabyte), so a job
never holds a recording whole: it reads the upload block by block (blocks of
a bounded number of samples, whatever the rate and channel count) in three
passes, the input's copy for the page and its pitch contour, the
conversion, and the output's pitch contour. What it keeps is bounded by the
duration limit alone: a mono copy of the input at up to 24 kHz and the
24 kHz output, both 16-bit; the upload goes once the job ends.
"""

from __future__ import annotations

import os
import re
import shutil
import tempfile
import threading
import time
import uuid
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Optional

import numpy as np

from ..audio import AudioWriter, Downmixer, block_frames, open_audio, resampler
from ..constants import OUT_RATE
from ..errors import ValtreaError, ValtreaWarning
from ..pitch_track import PitchTracker
from ..speaker import SpeakerSpec
from .catalog import Entry, RequestError
from .limits import Limits

__all__ = ["Job", "JobStore", "display_name", "UPLOAD", "INPUT_WAV", "OUTPUT_WAV"]

UPLOAD = "upload"
INPUT_WAV = "input.wav"
OUTPUT_WAV = "output.wav"
# Share of a job's progress bar for each phase.
_PHASES = {"input": (0.0, 0.15), "convert": (0.15, 0.9), "pitch": (0.9, 1.0)}
# The plot needs no more points than a wide screen has pixels.
_MAX_CONTOUR_POINTS = 4000
# Hops this far below the recording's loudest (1.5 units: 30 dB) are left out of the plot.
_QUIET_UNITS = 1.5


def display_name(name: Optional[str]) -> str:
    """A client's file name reduced to a short, harmless label."""
    base = re.split(r"[\\/]", name or "")[-1]
    cleaned = re.sub(r"[^\w.\- ()]+", "_", base, flags=re.ASCII).strip(" ._") or "audio"
    return cleaned[:80]


@dataclass
class Job:
    id: str
    name: str
    entry: Entry
    speaker: SpeakerSpec
    pitch_shift: float
    directory: Path
    seconds: float
    rate: int
    channels: int
    state: str = "queued"  # queued, running, done, failed
    progress: float = 0.0
    error: Optional[str] = None
    created: float = field(default_factory=time.monotonic)
    finished: Optional[float] = None
    pitch: Optional[dict[str, Any]] = None
    # What the conversion would warn about the upload (one line each).
    warnings: list[str] = field(default_factory=list)

    def describe(self) -> dict[str, Any]:
        base = f"/api/jobs/{self.id}"
        info: dict[str, Any] = {
            "id": self.id,
            "name": self.name,
            "model": self.entry.id,
            "state": self.state,
            "progress": round(self.progress, 4),
            "input": {"seconds": round(self.seconds, 3), "rate": self.rate, "channels": self.channels},
        }
        if self.error:
            info["error"] = self.error
        if self.warnings:
            info["warnings"] = list(self.warnings)
        if self.state == "done":
            info["urls"] = {"input": f"{base}/input.wav", "output": f"{base}/output.wav", "pitch": f"{base}/pitch"}
        return info

    @property
    def download_name(self) -> str:
        stem = self.name.rsplit(".", 1)[0] if "." in self.name else self.name
        return f"{stem}.converted.wav"


def _contour(track: Any) -> dict[str, Any]:
    """Times and Hz for the plot: voiced hops only, and none of the near-silent ones.

    The estimator may call silence voiced (its loudness feature bottoms out
    there); a plot of speech should not draw a pitch where nothing is heard.
    """
    loudness = track.features[:, 0]  # half the decimal log of the energy: 1 unit is 20 dB
    audible = loudness >= (loudness.max() if len(loudness) else 0.0) - _QUIET_UNITS
    step = max(1, -(-len(track) // _MAX_CONTOUR_POINTS))
    times = track.times[::step]
    hz = np.where(track.voiced & audible, track.frequencies, np.nan)[::step]
    return {
        "times": [round(float(t), 3) for t in times],
        "hz": [None if not np.isfinite(h) else round(float(h), 1) for h in hz],
    }


def _for_client(e: Exception, directory: Path, name: str) -> str:
    """An error's message with the server's private paths replaced by the client's file name."""
    text = str(e).replace(os.fspath(directory / UPLOAD), name)
    return text.replace(os.fspath(directory), "").splitlines()[0] if text else type(e).__name__


class JobStore:
    """Queued, running and finished conversions, with their files."""

    def __init__(self, limits: Limits, parent: Optional[Path] = None):
        """Files go to a new private directory in parent (the system's temporary directory by default).

        The directory is made on first use, so that an app that never
        serves (a port already taken, a test) leaves nothing behind.
        """
        self.limits = limits
        self._parent = parent
        self._root: Optional[Path] = None
        self._jobs: dict[str, Job] = {}
        self._lock = threading.Lock()
        self._pool = ThreadPoolExecutor(max_workers=limits.conversion_workers, thread_name_prefix="valtrea-convert")

    @property
    def root(self) -> Path:
        with self._lock:
            if self._root is None:
                if self._parent is not None:
                    Path(self._parent).mkdir(parents=True, exist_ok=True)
                self._root = Path(tempfile.mkdtemp(prefix="valtrea-serve-", dir=self._parent))
            return self._root

    def new_directory(self) -> tuple[str, Path]:
        ident = uuid.uuid4().hex
        directory = self.root / ident
        directory.mkdir(mode=0o700)
        return ident, directory

    def probe(self, directory: Path, name: str) -> tuple[float, int, int]:
        """Duration, rate and channels of an uploaded file, checked against the limits."""
        return self.probe_file(directory / UPLOAD, name)

    def probe_file(self, path: Path, name: str) -> tuple[float, int, int]:
        """probe for a file anywhere in the work folder (the recordings of a voice)."""
        try:
            with open_audio(path) as reader:
                rate, channels, frames = reader.samplerate, reader.channels, reader.frames
        except ValtreaError as e:
            text = str(e).replace(os.fspath(path), name)
            raise RequestError(text.replace(os.fspath(path.parent), "").splitlines()[0], 415) from None
        if frames <= 0:
            raise RequestError("the uploaded file holds no audio", 400)
        seconds = frames / rate
        if seconds > self.limits.max_upload_seconds:
            raise RequestError(
                f"the uploaded file lasts {seconds:.0f} s; this server converts at most "
                f"{self.limits.max_upload_seconds:g} s",
                413,
            )
        return seconds, rate, channels

    def submit(self, job: Job) -> Job:
        self.expire()
        with self._lock:
            waiting = sum(1 for j in self._jobs.values() if j.state in ("queued", "running"))
            if waiting >= self.limits.max_queued_conversions + self.limits.conversion_workers:
                shutil.rmtree(job.directory, ignore_errors=True)
                raise RequestError(
                    f"the server is busy: {waiting} conversions are waiting; try again when one has finished", 503
                )
            self._jobs[job.id] = job
        self._pool.submit(self._run, job)
        return job

    def get(self, ident: str) -> Job:
        with self._lock:
            job = self._jobs.get(ident)
        if job is None:
            raise RequestError(f"no conversion '{ident[:40]}' (it may have expired)", 404)
        return job

    def delete(self, ident: str) -> None:
        job = self.get(ident)
        if job.state in ("queued", "running"):
            raise RequestError("this conversion is still running", 409)
        with self._lock:
            self._jobs.pop(ident, None)
        shutil.rmtree(job.directory, ignore_errors=True)

    def expire(self) -> None:
        now = time.monotonic()
        with self._lock:
            done = sorted(
                (j for j in self._jobs.values() if j.finished is not None), key=lambda j: j.finished or 0.0
            )
            old = [j for j in done if now - (j.finished or now) > self.limits.keep_seconds]
            extra = max(0, len(done) - len(old) - self.limits.keep_jobs)
            gone = old + [j for j in done if j not in old][:extra]
            for j in gone:
                self._jobs.pop(j.id, None)
        for j in gone:
            shutil.rmtree(j.directory, ignore_errors=True)

    def close(self) -> None:
        self._pool.shutdown(wait=True, cancel_futures=True)
        if self._root is not None:
            shutil.rmtree(self._root, ignore_errors=True)

    # --- the work, on the pool's thread ---------------------------------------

    def _reporter(self, job: Job, phase: str) -> Any:
        lo, hi = _PHASES[phase]

        def report(done: float, total: float) -> None:
            job.progress = lo + (hi - lo) * (done / total if total > 0 else 1.0)

        return report

    def _run(self, job: Job) -> None:
        job.state = "running"
        try:
            self._work(job)
        except ValtreaError as e:
            job.error = _for_client(e, job.directory, job.name)
            job.state = "failed"
        except Exception as e:  # a job's failure is reported to its client, never taken down the server
            job.error = f"conversion failed: {type(e).__name__}"
            job.state = "failed"
        else:
            job.progress = 1.0
            job.state = "done"
        finally:
            job.finished = time.monotonic()
            for leftover in job.directory.glob(".*.part"):
                leftover.unlink(missing_ok=True)
            # Converted (or not): the upload is no longer needed, and may be the largest file.
            (job.directory / UPLOAD).unlink(missing_ok=True)

    def _work(self, job: Job) -> None:
        model = job.entry.model
        upload = job.directory / UPLOAD
        tracks = {"input": self._copy_input(job, upload)}
        with warnings.catch_warnings():
            # The input's pass has said them, into the job.
            warnings.simplefilter("ignore", ValtreaWarning)
            model.convert_file(
                upload,
                job.directory / OUTPUT_WAV,
                speaker=job.speaker,
                pitch_shift=job.pitch_shift,
                progress=self._reporter(job, "convert"),
            )
        tracks["output"] = self._contour_of(job, job.directory / OUTPUT_WAV, "pitch")
        job.pitch = tracks

    def _copy_input(self, job: Job, upload: Path) -> dict[str, Any]:
        """Writes the input's copy for the page (mono, 16-bit, at most 24 kHz: a plain WAV
        the browser can surely play, whatever came in) and returns its pitch contour."""
        report = self._reporter(job, "input")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ValtreaWarning)
            with open_audio(upload) as reader:
                rate, channels = reader.samplerate, reader.channels
                kept_rate = min(rate, OUT_RATE)
                to_kept = resampler(rate, kept_rate)
                mixer = Downmixer()
                tracker = PitchTracker(job.entry.model, rate)
                done = 0
                with AudioWriter(job.directory / INPUT_WAV, kept_rate) as out:
                    for block in reader.blocks(block_frames(rate, channels)):
                        mono = mixer(block)
                        tracker.feed(mono)
                        out.write(mono if to_kept is None else to_kept.resample_chunk(mono))
                        done += len(block)
                        report(done, reader.frames)
                    if to_kept is not None:
                        out.write(to_kept.resample_chunk(np.zeros(0, np.float32), last=True))
                what = f"audio file '{job.name}'"
                mixer.warn_if_cancelled(what)
                mixer.warn_if_replaced(what, rate)
        job.warnings = [_for_client(w.message, job.directory, job.name) for w in caught if issubclass(w.category, ValtreaWarning)]
        return _contour(tracker.finish())

    def _contour_of(self, job: Job, path: Path, phase: str) -> dict[str, Any]:
        report = self._reporter(job, phase)
        with open_audio(path) as reader:
            tracker = PitchTracker(job.entry.model, reader.samplerate)
            mixer = Downmixer()
            done = 0
            for block in reader.blocks(block_frames(reader.samplerate, reader.channels)):
                tracker.feed(mixer(block))
                done += len(block)
                report(done, reader.frames)
        return _contour(tracker.finish())
