"""Live conversion, driven by simulated device callbacks (no audio hardware)."""

from __future__ import annotations

import sys
import types

import numpy as np
import pytest

from valtrea.cli import main
from valtrea.demo import speech_like_signal
from valtrea.live import LiveConverter, SampleQueue


def test_queue_keeps_order_across_the_wrap():
    q = SampleQueue(5)
    out = np.zeros(3, np.float32)
    q.write(np.array([1, 2, 3], np.float32))
    assert q.read_into(out[:2]) == 2 and list(out[:2]) == [1, 2]
    q.write(np.array([4, 5, 6], np.float32))  # wraps around the end
    assert len(q) == 4
    assert q.read_into(out) == 3 and list(out) == [3, 4, 5]
    assert q.read_into(out) == 1 and out[0] == 6
    assert q.read_into(out) == 0


def test_queue_forgets_the_oldest_when_full():
    q = SampleQueue(4)
    q.write(np.arange(3, dtype=np.float32))
    q.write(np.arange(3, 6, dtype=np.float32))
    q.write(np.arange(6, 12, dtype=np.float32))  # longer than the queue
    out = np.zeros(4, np.float32)
    assert q.read_into(out) == 4 and list(out) == [8, 9, 10, 11]
    assert q.dropped == 8


def _drive(converter, x, in_sizes, out_sizes, out_channels=1):
    """Feed x through the callback in blocks of the given sizes (cycled)."""
    played = []
    i = k = 0
    while i < len(x):
        n_in = in_sizes[k % len(in_sizes)]
        n_out = out_sizes[k % len(out_sizes)]
        indata = np.zeros((n_in, 1), np.float32)
        chunk = x[i : i + n_in]
        indata[: len(chunk), 0] = chunk
        outdata = np.full((n_out, out_channels), np.nan, np.float32)
        converter.callback(indata, outdata, n_in, None, None)
        assert np.all(np.isfinite(outdata))
        assert np.all(outdata == outdata[:, :1])  # every channel plays the same
        played.append(outdata[:, 0].copy())
        i += n_in
        k += 1
    return np.concatenate(played)


@pytest.mark.parametrize("block", [37, 160, 441])
def test_native_rates_play_the_stream_after_a_fixed_delay(keltor, block):
    # With the device at the models' own rates nothing is resampled: what
    # plays is the streamed conversion, bit for bit, after the initial silence.
    x = speech_like_signal(0.3, 16_000)
    live = LiveConverter(keltor, input_rate=16_000, output_rate=24_000, speaker=1)
    out_sizes = [block * 3 // 2, block * 3 - block * 3 // 2]  # 1.5 output samples per input sample
    played = _drive(live, x, [block], out_sizes)
    stream = keltor.stream(speaker=1)
    expected = stream.process(np.concatenate([x, np.zeros(block, np.float32)]))
    delay = live.silent_samples
    assert live.underruns == 0 and live.playing
    assert 0 < delay <= block * 3 // 2 + live.margin + 240
    assert np.all(played[:delay] == 0)
    np.testing.assert_array_equal(played[delay:], expected[: len(played) - delay])


@pytest.mark.parametrize("rate, block", [(48_000, 441), (44_100, 1000), (48_000, 128)])
def test_device_rates_and_block_sizes(keltor, rate, block):
    x = speech_like_signal(0.4, rate)
    live = LiveConverter(keltor, input_rate=rate, speaker=0, latency=0.05)
    played = _drive(live, x, [block], [block], out_channels=2)
    assert len(played) >= len(x)
    assert live.underruns == 0
    # After the start-up silence the converted speech plays.
    assert live.silent_samples < 0.2 * rate
    assert np.max(np.abs(played[live.silent_samples :])) > 1e-3


def test_nan_from_the_device_does_not_poison_the_stream(keltor):
    live = LiveConverter(keltor, input_rate=16_000, output_rate=24_000)
    block = np.full((320, 1), np.nan, np.float32)
    out = np.zeros((480, 1), np.float32)
    live.callback(block, out, 320, None, None)
    live.callback(np.zeros((3200, 1), np.float32), np.zeros((4800, 1), np.float32), 3200, None, None)
    played = np.zeros((480, 1), np.float32)
    live.callback(np.zeros((320, 1), np.float32), played, 320, None, None)
    assert np.all(np.isfinite(played)) and live.playing


def _fake_sounddevice(blocksize_seen: list, calls: int = 40):
    """A stand-in for the sounddevice module: a 48 kHz duplex device whose
    stream calls the callback with device-sized blocks while sleep() runs."""
    sd = types.ModuleType("sounddevice")

    class PortAudioError(Exception):
        pass

    class Stream:
        def __init__(self, samplerate, blocksize, device, channels, dtype, callback):
            self.samplerate, self.channels, self.callback = samplerate, channels, callback
            self.blocksize = blocksize or 512
            blocksize_seen.append(blocksize)
            sd._active = self

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            sd._active = None

    def sleep(ms):
        s = sd._active
        t = np.arange(s.blocksize) / s.samplerate
        for k in range(calls):
            indata = (0.3 * np.sin(2 * np.pi * 150 * (t + k * s.blocksize / s.samplerate)))[:, None].astype(np.float32)
            outdata = np.zeros((s.blocksize, s.channels[1]), np.float32)
            s.callback(indata, outdata, s.blocksize, None, None)
            sd.played.append(outdata.copy())

    def query_devices(device=None, kind=None):
        if device is None and kind is None:
            return "0 fake duplex device, 2 in, 2 out"
        if isinstance(device, str):
            raise ValueError(f"No {kind} device matching {device!r}")
        if device not in (None, 0):  # as PortAudio says it
            raise PortAudioError(f"Error querying device {device}")
        return {"default_samplerate": 48_000.0, "max_output_channels": 2, "max_input_channels": 2}

    sd.PortAudioError = PortAudioError
    sd.Stream = Stream
    sd.sleep = sleep
    sd.query_devices = query_devices
    sd.played = []
    sd._active = None
    return sd


def test_live_command_with_a_simulated_device(capsys, keltor_dir, monkeypatch):
    seen: list = []
    sd = _fake_sounddevice(seen)
    monkeypatch.setitem(sys.modules, "sounddevice", sd)
    code = main(["live", "-m", str(keltor_dir), "--blocksize", "300", "--duration", "1", "-s", "demo1"])
    out, err = capsys.readouterr()
    assert code == 0, err
    assert seen == [300]
    assert "live: 48000 Hz, block size 300" in out and "0 underruns" in out
    assert "live: latency 40 ms plus the devices' buffers (10 ms hop, 0 ms the voice's delay, 30 ms margin)" in out
    played = np.concatenate(sd.played)
    assert played.shape == (40 * 300, 2) and np.all(np.isfinite(played)) and np.any(played)


def test_live_lists_devices(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "sounddevice", _fake_sounddevice([]))
    assert main(["live", "--list-devices"]) == 0
    assert "fake duplex device" in capsys.readouterr().out


@pytest.mark.parametrize("option, device, said", [
    ("--input-device", "7", "there is no audio device 7"),
    ("--output-device", "usb", "no output device matching 'usb'"),
])
def test_live_reports_a_bad_device(capsys, keltor_dir, monkeypatch, option, device, said):
    monkeypatch.setitem(sys.modules, "sounddevice", _fake_sounddevice([]))
    code = main(["live", "-m", str(keltor_dir), option, device])
    err = capsys.readouterr().err
    assert code == 1 and err == f"valtrea: error: {said}; 'valtrea live --list-devices' lists them\n"


# The real PortAudio loads the system's audio back ends (JACK's C++ library
# among them), which leave a few allocations at exit from modules already
# unloaded, so the leak checker cannot tell them from valtrea's: this test
# of the live program is not rerun under the sanitizers.
@pytest.mark.app
def test_live_with_portaudio_names_a_missing_device_plainly(capsys, keltor_dir):
    try:
        import sounddevice
    except (ImportError, OSError):
        pytest.skip("needs sounddevice and the PortAudio library")
    device = str(len(sounddevice.query_devices()))  # one past the last there is
    code = main(["live", "-m", str(keltor_dir), "-i", device])
    err = capsys.readouterr().err
    assert code == 1 and err == f"valtrea: error: there is no audio device {device}; " \
        "'valtrea live --list-devices' lists them\n"


def test_live_without_sounddevice_says_how_to_install_it(capsys, keltor_dir, monkeypatch):
    monkeypatch.setitem(sys.modules, "sounddevice", None)
    code = main(["live", "-m", str(keltor_dir)])
    err = capsys.readouterr().err
    assert code == 1 and len(err.strip().splitlines()) == 1
    assert "pip install 'valtrea[live]'" in err


def _no_portaudio(monkeypatch):
    # sounddevice is installed but cannot load the PortAudio library: its import raises OSError.
    import builtins

    real_import = builtins.__import__

    def fake_import(name, *args, **kwargs):
        if name == "sounddevice":
            raise OSError("PortAudio library not found")
        return real_import(name, *args, **kwargs)

    monkeypatch.delitem(sys.modules, "sounddevice", raising=False)
    monkeypatch.setattr(builtins, "__import__", fake_import)


def _no_devices(monkeypatch):
    sd = _fake_sounddevice([])

    def query_devices(device=None, kind=None):
        if device is None and kind is None:
            return ""  # sounddevice's empty DeviceList prints as nothing
        if isinstance(device, str):
            raise ValueError(f"No {kind} device matching {device!r}")
        raise sd.PortAudioError(f"Error querying device {-1 if device is None else device}")

    sd.query_devices = query_devices
    monkeypatch.setitem(sys.modules, "sounddevice", sd)


@pytest.mark.parametrize(
    "setup, argv, code_wanted, stream, text",
    [
        (_no_portaudio, ["live"], 1, "err", "valtrea: error: live audio needs the PortAudio library, which is not installed: install the system package libportaudio2"),
        (_no_devices, ["live", "--list-devices"], 0, "out", "no audio devices found"),
        (_no_devices, ["live"], 1, "err", "valtrea: error: no audio input device found"),
        (_no_devices, ["live", "-i", "0"], 1, "err",
         "valtrea: error: there is no audio device 0; 'valtrea live --list-devices' lists them"),
        (_no_devices, ["live", "-i", "usb"], 1, "err",
         "valtrea: error: no input device matching 'usb'; 'valtrea live --list-devices' lists them"),
    ],
)
def test_live_says_plainly_what_is_missing(capsys, monkeypatch, setup, argv, code_wanted, stream, text):
    setup(monkeypatch)
    code = main(argv)
    out, err = capsys.readouterr()
    assert code == code_wanted
    got = out if stream == "out" else err
    assert len(got.strip().splitlines()) == 1 and got.startswith(text), got
    assert "Traceback" not in err and "Error querying" not in err


def test_live_without_a_model_uses_the_trained_voices_and_counts_levels(capsys, monkeypatch):
    sd = _fake_sounddevice([])
    monkeypatch.setitem(sys.modules, "sounddevice", sd)
    code = main(["live", "--duration", "1", "--latency", "40"])
    out, err = capsys.readouterr()
    assert code == 0, err
    assert "no model given" in err and "0 underruns" in out
    # The trained voices speak three hops late, which the latency counts.
    assert "live: latency 80 ms plus the devices' buffers (10 ms hop, 30 ms the voice's delay, 40 ms margin)" in out
    played = np.concatenate(sd.played)
    assert np.max(np.abs(played)) > 0.01  # the voice answers the fake microphone's 150 Hz tone


def test_the_level_meter_reads_and_resets_peaks(keltor):
    live = LiveConverter(keltor, input_rate=16_000)
    t = np.arange(1600) / 16_000
    live.callback((0.5 * np.sin(2 * np.pi * 150 * t)).astype(np.float32)[:, None], np.zeros((1600, 1), np.float32), 1600, None, None)
    peak_in, _ = live.take_peaks()
    assert peak_in == pytest.approx(0.5, abs=1e-3)
    assert live.take_peaks() == (0.0, 0.0)
