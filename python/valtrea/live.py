"""Live conversion: a device's input blocks in, its output blocks out.

Audio devices deliver and request blocks of whatever size they like, at
their own sample rate. ``LiveConverter.callback`` (a sounddevice duplex
callback) downmixes each input block, resamples it to 16 kHz, converts it,
resamples the 24 kHz result to the device rate and queues it; output blocks
are served from that queue. The queue first fills to one block plus a safety
margin (``latency``) before it plays, because output arrives in whole hops
and resampler bursts; if it ever runs dry the block is completed with
silence and the queue refills to the margin again. Memory is fixed: the
queue is a ring of ``max_latency`` seconds that drops its oldest samples
rather than grow.
"""

from __future__ import annotations

import math
import sys
from typing import Any, Optional

import numpy as np

from .audio import check_rate, resampler
from .constants import IN_RATE, OUT_RATE
from .errors import ValtreaError
from .input_range import Replaced
from .speaker import SpeakerSpec
from .stream import Stream, Voice

__all__ = ["LiveConverter", "SampleQueue", "run_live", "list_devices"]


class SampleQueue:
    """A fixed-capacity first-in first-out queue of float32 samples."""

    def __init__(self, capacity: int):
        if capacity < 1:
            raise ValueError("capacity must be at least 1")
        self._buf = np.zeros(capacity, dtype=np.float32)
        self._start = 0
        self._size = 0
        self.dropped = 0

    @property
    def capacity(self) -> int:
        return len(self._buf)

    def __len__(self) -> int:
        return self._size

    def write(self, x: np.ndarray) -> None:
        cap = len(self._buf)
        n = len(x)
        if n > cap:
            self.dropped += n - cap
            x = x[n - cap :]
            n = cap
        overflow = self._size + n - cap
        if overflow > 0:  # keep latency bounded: forget the oldest samples
            self._start = (self._start + overflow) % cap
            self._size -= overflow
            self.dropped += overflow
        end = (self._start + self._size) % cap
        first = min(n, cap - end)
        self._buf[end : end + first] = x[:first]
        self._buf[: n - first] = x[first:]
        self._size += n

    def read_into(self, out: np.ndarray) -> int:
        """Move up to len(out) samples into out; return how many."""
        cap = len(self._buf)
        n = min(len(out), self._size)
        first = min(n, cap - self._start)
        out[:first] = self._buf[self._start : self._start + first]
        out[first:n] = self._buf[: n - first]
        self._start = (self._start + n) % cap
        self._size -= n
        return n


class LiveConverter:
    """Converts a live stream block by block; see the module description."""

    def __init__(
        self,
        model: Voice,
        *,
        input_rate: float,
        output_rate: Optional[float] = None,
        speaker: SpeakerSpec = 0,
        pitch_shift: float = 0.0,
        latency: float = 0.03,
        max_latency: float = 1.0,
        quality: str = "LQ",
    ):
        self.input_rate = check_rate(input_rate, "input rate")
        self.output_rate = check_rate(output_rate if output_rate is not None else input_rate, "output rate")
        if not 0 <= latency <= max_latency:
            raise ValueError("latency must be between 0 and max_latency seconds")
        self.stream = Stream(model, speaker=speaker, pitch_shift=pitch_shift)
        self._in_resampler = resampler(self.input_rate, IN_RATE, quality)
        self._out_resampler = resampler(OUT_RATE, self.output_rate, quality)
        self.margin = int(round(latency * self.output_rate))
        self.queue = SampleQueue(max(int(round(max_latency * self.output_rate)), self.margin + 1))
        self._block = np.zeros(0, dtype=np.float32)
        self.playing = False
        self.underruns = 0
        self.silent_samples = 0  # output samples filled with silence
        self.status_flags = 0  # device-reported overflows and underflows
        self.replaced = Replaced()  # input samples NaN, infinite or beyond the engine's range
        # Peak levels since the meter last read them: input, output.
        self._peaks = [0.0, 0.0]

    def push(self, block: np.ndarray) -> None:
        """Take one input block (frames,) or (frames, channels) at the input rate."""
        x = np.asarray(block, dtype=np.float32)
        if x.ndim == 2:
            x = x[:, 0] if x.shape[1] == 1 else x.mean(axis=1, dtype=np.float32)
        x = self.replaced.clean(x)  # before the resampler, which would spread a device's glitch
        if len(x):
            self._peaks[0] = max(self._peaks[0], float(np.max(np.abs(x))))
        if self._in_resampler is not None:
            x = self._in_resampler.resample_chunk(x)
        y = self.stream.process(x)
        if self._out_resampler is not None and len(y):
            y = self._out_resampler.resample_chunk(y)
        self.queue.write(y)

    def pull(self, out: np.ndarray) -> None:
        """Fill one output block (frames,) or (frames, channels) at the output rate."""
        frames = len(out)
        if len(self._block) < frames:
            self._block = np.zeros(frames, dtype=np.float32)
        block = self._block[:frames]
        if not self.playing and len(self.queue) >= frames + self.margin:
            self.playing = True
        got = 0
        if self.playing:
            got = self.queue.read_into(block)
            if got < frames:
                self.underruns += 1
                self.playing = False
        block[got:] = 0.0
        if got:
            self._peaks[1] = max(self._peaks[1], float(np.max(np.abs(block[:got]))))
        self.silent_samples += frames - got
        if out.ndim == 2:
            out[:] = block[:, None]
        else:
            out[:] = block

    def take_peaks(self) -> tuple[float, float]:
        """The input and output peak levels since the last call (for a level meter)."""
        peaks = (self._peaks[0], self._peaks[1])
        self._peaks[0] = self._peaks[1] = 0.0
        return peaks

    def callback(self, indata: np.ndarray, outdata: np.ndarray, frames: int, time: Any, status: Any) -> None:
        """A sounddevice duplex-stream callback."""
        if status:
            self.status_flags += 1
        self.push(indata)
        self.pull(outdata)


def _sounddevice() -> Any:
    try:
        import sounddevice
    except ImportError as e:
        raise ValtreaError("live audio needs the optional sounddevice package: pip install 'valtrea[live]'") from e
    except OSError as e:  # sounddevice is there, the PortAudio library it loads is not
        raise ValtreaError(
            "live audio needs the PortAudio library, which is not installed: "
            "install the system package libportaudio2 (Debian, Ubuntu: sudo apt-get install libportaudio2)"
        ) from e
    return sounddevice


def list_devices() -> str:
    devices = _sounddevice().query_devices()
    text = str(devices).strip()
    return text if text else "no audio devices found"


def _device(value: Optional[str]) -> Any:
    if value is None:
        return None
    return int(value) if value.strip().isdigit() else value


LIST_DEVICES_HINT = "'valtrea live --list-devices' lists them"


def _query(sd: Any, device: Any, kind: str) -> Any:
    """The device's description; a missing device is said plainly, not as PortAudio's "Error querying device 0"."""
    try:
        return sd.query_devices(device, kind)
    except (ValueError, sd.PortAudioError) as e:
        if device is None:
            raise ValtreaError(f"no audio {kind} device found") from e
        if isinstance(e, sd.PortAudioError):  # an index beyond the devices there are
            raise ValtreaError(f"there is no audio device {device}; {LIST_DEVICES_HINT}") from e
        # sounddevice's own words: "No input device matching 'usb'", "Not an output device: 'HDMI'"
        text = str(e).rstrip(".")
        raise ValtreaError(f"{text[:1].lower()}{text[1:]}; {LIST_DEVICES_HINT}") from e


def check_devices(input_device: Optional[str] = None, output_device: Optional[str] = None) -> None:
    """Refuse in one line when sounddevice, PortAudio or the chosen (or a default) device is missing."""
    sd = _sounddevice()
    _query(sd, _device(input_device), "input")
    _query(sd, _device(output_device), "output")


def _db(level: float) -> str:
    return f"{20.0 * math.log10(level):6.1f} dB" if level > 1e-6 else "  -inf dB"


def _meter(converter: "LiveConverter") -> str:
    peaks = converter.take_peaks()
    return (
        f"in {_db(peaks[0])}  out {_db(peaks[1])}  underruns {converter.underruns}"
        f"  device warnings {converter.status_flags}"
    )


def run_live(
    model: Voice,
    *,
    speaker: SpeakerSpec = 0,
    pitch_shift: float = 0.0,
    blocksize: int = 0,
    input_device: Optional[str] = None,
    output_device: Optional[str] = None,
    samplerate: Optional[float] = None,
    latency: float = 0.03,
    duration: Optional[float] = None,
    report: Any = print,
) -> LiveConverter:
    """Run microphone-to-speakers conversion until Ctrl+C (or for duration seconds)."""
    sd = _sounddevice()
    devices = (_device(input_device), _device(output_device))
    if samplerate is None:
        samplerate = float(_query(sd, devices[0], "input")["default_samplerate"])
    out_channels = max(1, min(2, int(_query(sd, devices[1], "output")["max_output_channels"])))
    converter = LiveConverter(
        model, input_rate=samplerate, speaker=speaker, pitch_shift=pitch_shift, latency=latency
    )
    try:
        stream = sd.Stream(
            samplerate=samplerate,
            blocksize=blocksize,
            device=devices,
            channels=(1, out_channels),
            dtype="float32",
            callback=converter.callback,
        )
    except (ValueError, sd.PortAudioError) as e:
        raise ValtreaError(f"cannot open the audio devices: {e}") from e
    with stream:
        report(
            f"live: {samplerate:g} Hz, block size {blocksize or 'chosen by the device'}; "
            + ("press Ctrl+C to stop" if duration is None else f"running for {duration:g} s")
        )
        # What the conversion adds to the devices' own buffering: the hop
        # it waits for, the hops a late voice speaks after it, the margin.
        voice_ms = 10 * model.delay_hops
        margin_ms = round(1000 * latency)
        report(
            f"live: latency {10 + voice_ms + margin_ms} ms plus the devices' buffers "
            f"(10 ms hop, {voice_ms} ms the voice's delay, {margin_ms} ms margin)"
        )
        meter = sys.stderr.isatty()
        try:
            if not meter:
                if duration is None:
                    while True:
                        sd.sleep(1000)
                else:
                    sd.sleep(int(duration * 1000))
            else:
                step = 250
                left = None if duration is None else int(duration * 1000)
                while left is None or left > 0:
                    sd.sleep(step if left is None else min(step, left))
                    if left is not None:
                        left -= step
                    sys.stderr.write("\r" + _meter(converter))
                    sys.stderr.flush()
        except KeyboardInterrupt:
            pass
        finally:
            if meter:
                sys.stderr.write("\n")
    report(
        f"live: stopped after {converter.stream.hops / 100:.1f} s; "
        f"{converter.underruns} underrun{'s' if converter.underruns != 1 else ''}, "
        f"{converter.status_flags} device warning{'s' if converter.status_flags != 1 else ''}"
        + (
            f", {converter.replaced.count} input samples NaN, infinite or out of range (converted as silence or held at the limit)"
            if converter.replaced.count
            else ""
        )
    )
    return converter
