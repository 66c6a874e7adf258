"""Audio in and out: files, channel downmix, resampling and exact lengths."""

from __future__ import annotations

import contextlib
import errno
import math
import numbers
import os
import re
import warnings
from pathlib import Path
from typing import Any, Iterator

import numpy as np

from .constants import INPUT_LIMIT
from .errors import AudioError, ValtreaError, ValtreaWarning
from .input_range import Replaced
from .paths import check_output_path

__all__ = [
    "block_frames",
    "read_audio",
    "open_audio",
    "AudioReader",
    "AudioWriter",
    "write_audio",
    "output_format",
    "check_destination",
    "downmix",
    "Downmixer",
    "resample",
    "resampler",
    "fix_length",
    "scaled_length",
    "check_rate",
]

# Beyond this many channels a 2-D array is far more likely to be
# channels-first than a real multichannel recording.
_MAX_CHANNELS = 64
# Samples (frames x channels) of one block read from a file: a second of
# 192 kHz stereo or of 48 kHz in eight channels (2 MB as float32), so that
# what a reader holds at once is bounded whatever the rate and channel count.
_MAX_BLOCK_SAMPLES = 1 << 19


def block_frames(rate: float, channels: int, seconds: float = 1.0) -> int:
    """Frames per block for reading a file: about seconds long, but never more than a bounded number of samples."""
    return max(1, min(int(rate * seconds), _MAX_BLOCK_SAMPLES // max(1, channels)))


def check_rate(rate: Any, what: str = "sample rate") -> float:
    """A positive, finite sample rate as a float."""
    if isinstance(rate, bool) or not isinstance(rate, numbers.Real) or not math.isfinite(float(rate)) or rate <= 0:
        raise AudioError(f"{what} must be a positive number of Hz, not {rate!r}")
    return float(rate)


def downmix(audio: Any) -> np.ndarray:
    """Mono float32 samples from an array of shape (n,) or (n, channels).

    Channels are averaged; integer PCM is scaled to [-1, 1). Values are kept
    as they are (``Downmixer`` brings them into the input range), except that
    finite wider floats are held within float32's range rather than becoming
    infinities.
    """
    x = np.asarray(audio)
    if x.ndim == 2:
        if x.shape[1] > _MAX_CHANNELS and x.shape[0] <= _MAX_CHANNELS:
            raise AudioError(
                f"audio of shape {x.shape} looks channels-first; pass frames x channels (for example audio.T)"
            )
        if x.shape[1] == 0:
            raise AudioError("audio has no channels")
    elif x.ndim != 1:
        raise AudioError(f"audio must have shape (n,) or (n, channels), not {x.shape}")
    if x.dtype.kind in "iu":
        info = np.iinfo(x.dtype)
        if info.min < 0:
            x = x.astype(np.float64) / float(-int(info.min))
        else:
            half = float((int(info.max) + 1) // 2)
            x = (x.astype(np.float64) - half) / half
    elif x.dtype.kind != "f":
        raise AudioError(f"audio must hold numbers, not {x.dtype}")
    if x.ndim == 2:
        x = x.mean(axis=1, dtype=np.float64) if x.shape[1] > 1 else x[:, 0]
    if x.dtype.itemsize > 4:
        top = float(np.finfo(np.float32).max)
        beyond = np.isfinite(x) & (np.abs(x) > top)
        if beyond.any():
            x = np.where(beyond, np.copysign(top, x), x)
    return np.ascontiguousarray(x, dtype=np.float32)


# Channels whose average is this far below their own level cancel each other:
# one of them is almost surely inverted (a miswired microphone, a phase
# effect), and the mono mix the models hear is mostly silence.
_CANCEL_DB = 20.0
# Below this level (dBFS RMS) the channels are too quiet for the comparison.
_CANCEL_FLOOR_DB = -60.0


class Downmixer:
    """``downmix`` block by block, bringing the mix into the engine's input
    range (``valtrea.input_range``) and noting what it replaced and whether
    the channels cancel each other when averaged."""

    def __init__(self) -> None:
        self._channel_energy = 0.0
        self._mix_energy = 0.0
        self._frames = 0
        self._channels = 1
        self.replaced = Replaced()

    def __call__(self, block: Any) -> np.ndarray:
        mono = self.replaced.clean(downmix(block))
        x = np.asarray(block)
        if x.ndim == 2 and x.shape[1] > 1 and x.dtype.kind == "f":
            inside = np.abs(x) <= INPUT_LIMIT
            if not inside.all():  # what was replaced says nothing about the channels' balance
                x = np.where(inside, x, 0.0)
            self._channels = x.shape[1]
            self._channel_energy += float(np.mean(np.square(x, dtype=np.float64), axis=1).sum())
            self._mix_energy += float(np.square(mono, dtype=np.float64).sum())
            self._frames += len(x)
        return mono

    def warn_if_replaced(self, what: str, rate: float) -> None:
        """Say once that samples of what were replaced, and where the first was."""
        self.replaced.warn(what, rate, stacklevel=4)

    def cancellation_db(self) -> float:
        """How far (dB) the mix lies below the channels' own level; 0 for mono or quiet input."""
        if self._channels < 2 or not self._frames:
            return 0.0
        channel_db = 10.0 * math.log10(self._channel_energy / self._frames + 1e-30)
        if channel_db < _CANCEL_FLOOR_DB:
            return 0.0
        return channel_db - 10.0 * math.log10(self._mix_energy / self._frames + 1e-30)

    def warn_if_cancelled(self, what: str) -> None:
        loss = self.cancellation_db()
        if loss >= _CANCEL_DB:
            warnings.warn(
                f"the channels of {what} cancel out when mixed to mono (the mix is {loss:.0f} dB below them); "
                "one channel is probably inverted",
                ValtreaWarning,
                stacklevel=3,
            )


def resample(x: np.ndarray, in_rate: float, out_rate: float) -> np.ndarray:
    """Band-limited resampling of mono float32 samples (soxr, high quality)."""
    if in_rate == out_rate or len(x) == 0:
        return np.ascontiguousarray(x, dtype=np.float32)
    import soxr

    return np.ascontiguousarray(soxr.resample(x, in_rate, out_rate, quality="HQ"), dtype=np.float32)


def resampler(from_rate: float, to_rate: float, quality: str = "HQ") -> Any:
    """A streaming band-limited resampler of mono float32 samples (soxr), or None when the rates are equal.

    ``resample_chunk(x)`` takes the next samples and returns what is ready;
    ``resample_chunk(x, last=True)`` the rest at the end. "HQ" suits
    recordings; live audio takes "LQ", still a proper band-limited filter and
    the shortest delay of soxr's settings.
    """
    if from_rate == to_rate:
        return None
    import soxr

    return soxr.ResampleStream(from_rate, to_rate, 1, dtype="float32", quality=quality)


def scaled_length(n: int, from_rate: float, to_rate: float) -> int:
    """Samples that n samples at from_rate last at to_rate, rounded to nearest."""
    return int(math.floor(n * float(to_rate) / float(from_rate) + 0.5))


def fix_length(x: np.ndarray, n: int) -> np.ndarray:
    """x cut or padded with silence to exactly n samples."""
    if len(x) >= n:
        return x[:n]
    out = np.zeros(n, dtype=x.dtype)
    out[: len(x)] = x
    return out


def _soundfile():
    try:
        import soundfile
    except (ImportError, OSError) as e:  # OSError: the bundled libsndfile failed to load
        raise AudioError(f"audio files need the soundfile package ({e}); install it with: pip install soundfile") from e
    return soundfile


def _reason(e: BaseException, path: Path) -> str:
    reason = str(e)
    prefix = f"Error opening {os.fspath(path)!r}: "
    if reason.startswith(prefix):
        reason = reason[len(prefix) :]
    reason = reason.strip().rstrip(".") or type(e).__name__
    return reason[0].lower() + reason[1:]


# Less free space than this where a write failed: the file system is full.
_FULL_BYTES = 1 << 16


def _write_failure(e: BaseException, path: Path) -> str:
    """Why writing path failed, in words for the user.

    libsndfile reports every failed write(2) as "System error", ENOSPC
    included; a file system left (nearly) without free space is told as
    what it is.
    """
    if isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT):
        return "no space left on device"
    reason = _reason(e, path) if not isinstance(e, OSError) or not e.strerror else e.strerror
    if "system error" in reason.lower():
        try:
            st = os.statvfs(path.parent)
        except OSError:
            return reason
        if st.f_bavail * st.f_frsize < _FULL_BYTES:
            return "no space left on device"
    return reason


class AudioReader:
    """An open audio file, read in blocks of (frames, channels) float32."""

    def __init__(self, path: os.PathLike[str] | str):
        p = Path(os.fspath(path))
        if not p.exists():
            raise AudioError(f"audio file '{p}' not found")
        if p.is_dir():
            raise AudioError(f"'{p}' is a directory, not an audio file")
        try:
            empty = p.is_file() and p.stat().st_size == 0
        except OSError:
            empty = False  # opening it says why
        if empty:
            raise AudioError(f"audio file '{p}' is empty (0 bytes)")
        sf = _soundfile()
        self.path = p
        try:
            self._file = sf.SoundFile(os.fspath(p))
        except Exception as e:  # libsndfile reports every kind of failure as its own error type
            raise AudioError(f"cannot read audio file '{p}': {_reason(e, p)}") from e
        if self._file.channels < 1:
            self._file.close()
            raise AudioError(f"audio file '{p}' has no channels")
        self.samplerate = int(self._file.samplerate)
        self.channels = int(self._file.channels)
        self.frames = int(self._file.frames)
        if self.frames > 0:  # a file of no samples at all is refused by require_audio
            self._warn_if_truncated()

    def _log(self) -> str:
        try:
            return str(self._file.extra_info)
        except Exception:  # noqa: BLE001 - the log is only a hint
            return ""

    def _warn_if_truncated(self) -> None:
        # libsndfile reads what a cut-off file holds and notes in its log the
        # data size the header announced ("data : 32000 (should be 15979)").
        m = re.search(r"^\s*data\s*:\s*(\d+)\s*\(should be (\d+)\)", self._log(), re.MULTILINE)
        if m and int(m.group(2)) < int(m.group(1)):
            self._warn_short(int(m.group(1)) / max(int(m.group(2)), 1) * self.frames)

    def _announced_seconds(self) -> float:
        """What the header of a file that holds no samples announced (a WAV header's data size), else 0."""
        log = self._log()
        size = re.search(r"^\s*data\s*:\s*(\d+)", log, re.MULTILINE)
        rate = re.search(r"^\s*Bytes/sec\s*:\s*(\d+)", log, re.MULTILINE)
        return int(size.group(1)) / int(rate.group(1)) if size and rate and int(rate.group(1)) > 0 else 0.0

    def require_audio(self) -> None:
        """Refuse, before any work, a file that holds no samples (a header alone): its conversion
        would be an empty file. Conversions, the corpus job and the pitch command all apply it."""
        if self.frames <= 0:
            said = self._announced_seconds()
            announced = f" (its header announces {said:.2f} s)" if said > 0 else ""
            raise AudioError(f"audio file '{self.path}' holds no audio{announced}")

    def _warn_short(self, announced_frames: float) -> None:
        warnings.warn(
            f"audio file '{self.path}' is cut short: its header announces {announced_frames / self.samplerate:.2f} s "
            f"but it holds {self.frames / self.samplerate:.2f} s; converting what is there",
            ValtreaWarning,
            stacklevel=4,
        )

    def blocks(self, frames: int) -> Iterator[np.ndarray]:
        done = 0
        while True:
            try:
                block = self._file.read(frames, dtype="float32", always_2d=True)
            except Exception as e:
                raise AudioError(f"cannot read audio file '{self.path}': {_reason(e, self.path)}") from e
            if not len(block):
                if done < self.frames:  # the file ended before the length its header gave
                    announced, self.frames = self.frames, done
                    self._warn_short(announced)
                return
            done += len(block)
            yield block

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> "AudioReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open_audio(path: os.PathLike[str] | str) -> AudioReader:
    """Open an audio file of any format libsndfile reads."""
    return AudioReader(path)


def read_audio(path: os.PathLike[str] | str, *, require_audio: bool = False) -> tuple[np.ndarray, int]:
    """Read a whole audio file: float32 samples of shape (frames, channels) and the rate.

    With ``require_audio``, a file that holds no samples raises ``AudioError``
    (see ``AudioReader.require_audio``)."""
    with open_audio(path) as reader:
        if require_audio:
            reader.require_audio()
        blocks = list(reader.blocks(1 << 20))
        data = np.concatenate(blocks) if blocks else np.zeros((0, reader.channels), np.float32)
        return data, reader.samplerate


def output_format(path: os.PathLike[str] | str) -> tuple[str, str]:
    """The soundfile format and subtype for writing path, chosen by its extension."""
    p = Path(os.fspath(path))
    sf = _soundfile()
    ext = p.suffix.lower().lstrip(".")
    formats = {name.lower() for name in sf.available_formats()}
    aliases = {"aif": "aiff", "oga": "ogg", "opus": "ogg"}
    fmt = aliases.get(ext, ext)
    if fmt not in formats:
        shown = f"'.{ext}'" if ext else "(no extension)"
        raise AudioError(f"cannot write '{p}': unknown audio format {shown} (use .wav, .flac or .ogg)")
    subtype = "OPUS" if ext == "opus" else sf.default_subtype(fmt.upper())
    return fmt.upper(), subtype


def check_destination(path: os.PathLike[str] | str) -> Path:
    """Check that path can be written as an audio file, before any work; one line says what is wrong."""
    try:
        p = check_output_path(path)
    except ValtreaError as e:
        raise AudioError(str(e)) from None
    output_format(p)
    return p


class AudioWriter:
    """A mono audio file being written block by block.

    The samples go to a hidden temporary file beside the destination, which
    replaces the destination only when the writer closes without an error:
    an interrupted conversion leaves no truncated file behind.
    """

    def __init__(self, path: os.PathLike[str] | str, rate: int):
        self.path = check_destination(path)
        fmt, self._subtype = output_format(self.path)
        sf = _soundfile()
        # Only floating-point samples can hold values beyond full scale;
        # integer and lossy codecs would wrap or distort them.
        self._clip = self._subtype not in ("FLOAT", "DOUBLE")
        self._tmp = self.path.with_name(f".{self.path.name}.{os.getpid()}.part")
        try:
            self._file = sf.SoundFile(
                os.fspath(self._tmp), "w", samplerate=int(rate), channels=1, format=fmt, subtype=self._subtype
            )
        except Exception as e:
            reason = _write_failure(e, self._tmp)
            self._remove_partial()
            raise AudioError(f"cannot write '{self.path}': {reason}") from e

    def write(self, samples: np.ndarray) -> None:
        data = np.asarray(samples, dtype=np.float32)
        if self._clip:
            data = np.clip(data, -1.0, 1.0)
        try:
            self._file.write(data)
        except Exception as e:
            raise AudioError(f"cannot write '{self.path}': {_write_failure(e, self._tmp)}") from e

    def close(self, keep: bool = True) -> None:
        try:
            self._file.close()
            if keep:
                os.replace(self._tmp, self.path)
        except (OSError, RuntimeError) as e:  # libsndfile's own errors on closing are RuntimeErrors
            raise AudioError(f"cannot write '{self.path}': {_write_failure(e, self._tmp)}") from e
        finally:
            self._remove_partial()

    def _remove_partial(self) -> None:
        # The folder may have gone or become unwritable meanwhile; the error
        # that matters is the one already being reported.
        with contextlib.suppress(OSError):
            self._tmp.unlink(missing_ok=True)

    def __enter__(self) -> "AudioWriter":
        return self

    def __exit__(self, exc_type: object, *rest: object) -> None:
        self.close(keep=exc_type is None)


def write_audio(path: os.PathLike[str] | str, samples: np.ndarray, rate: int) -> Path:
    """Write mono float samples; the format follows the file name's extension."""
    with AudioWriter(path, rate) as writer:
        writer.write(samples)
    return writer.path
