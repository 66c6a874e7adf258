"""The virtual microphone end to end in a real, headless PipeWire graph.

A private PipeWire server with a dummy driver (no sound card) and
WirePlumber under its own D-Bus session; a stand-in microphone made with
pw-loopback (a sink to play speech into, a source that WirePlumber makes the
default microphone); ``valtrea virtual-mic --start`` runs the plugin's
filter chain; pw-record records "valtrea microphone". Every process started
here is stopped here.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

pytestmark = pytest.mark.app

TOOLS = ("pipewire", "wireplumber", "dbus-run-session", "pw-loopback", "pw-record", "pw-play", "pw-cli")
RATE = 48_000

SERVER_CONF = """
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.quantum = 480
    default.clock.min-quantum = 16
    support.dbus = false
    log.level = 1
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name    = support.node.driver
            node.name       = Dummy-Driver
            node.group      = pipewire.dummy
            priority.driver = 20000
        }
    }
]
"""


class Processes:
    """Processes started by the test, each in its own process group, all stopped at the end."""

    def __init__(self, env: dict[str, str], logs: Path):
        self.env = env
        self.logs = logs
        self.started: list[subprocess.Popen] = []

    def start(self, name: str, *args: str, **kw) -> subprocess.Popen:
        log = open(self.logs / f"{name}.log", "wb")
        p = subprocess.Popen(list(args), env=self.env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True, **kw)
        log.close()
        self.started.append(p)
        return p

    def stop(self, p: subprocess.Popen, sig: int = signal.SIGINT, timeout: float = 5.0) -> int:
        if p.poll() is None:
            os.killpg(p.pid, sig)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        return p.returncode

    def stop_all(self) -> None:
        for p in reversed(self.started):
            self.stop(p, signal.SIGTERM)
            try:
                os.killpg(p.pid, signal.SIGKILL)  # what the group leader left behind (dbus-daemon)
            except ProcessLookupError:
                pass


def _wait_for(what: str, check, timeout: float = 15.0) -> None:
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.1)
    pytest.fail(f"timed out waiting for {what}")


def _nodes(env: dict[str, str]) -> str:
    done = subprocess.run(["pw-cli", "ls", "Node"], env=env, capture_output=True, text=True, timeout=10)
    return done.stdout


def test_virtual_microphone_carries_the_converted_voice(bundle, host, speech48, signals, tmp_path):
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        pytest.skip(f"needs PipeWire and WirePlumber ({', '.join(missing)} missing)")
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = {**os.environ, "XDG_RUNTIME_DIR": str(runtime), "PIPEWIRE_REMOTE": "pipewire-0"}
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    conf = tmp_path / "server.conf"
    conf.write_text(SERVER_CONF)
    speech = np.concatenate([speech48[0], np.zeros(RATE // 2, np.float32)])
    played = tmp_path / "speech.wav"
    sf.write(played, speech, RATE, subtype="PCM_16")
    recorded = tmp_path / "recorded.wav"
    procs = Processes(env, tmp_path)
    try:
        procs.start("pipewire", "pipewire", "-c", str(conf))
        _wait_for("the PipeWire server", lambda: (runtime / "pipewire-0").exists())
        procs.start("wireplumber", "dbus-run-session", "--", "wireplumber")
        procs.start(
            "microphone",
            "pw-loopback",
            "--capture-props=media.class=Audio/Sink node.name=test_mic_in audio.channels=1 audio.position=[MONO]",
            "--playback-props=media.class=Audio/Source node.name=test_mic audio.channels=1 audio.position=[MONO] "
            "priority.session=3000",
        )
        _wait_for("the stand-in microphone", lambda: "test_mic_in" in _nodes(env))
        mic = procs.start("virtual-mic", sys.executable, "-m", "valtrea", "virtual-mic", "--start", "-s", "0")
        _wait_for("the virtual microphone", lambda: '"valtrea_microphone"' in _nodes(env))
        rec = procs.start("pw-record", "pw-record", "--target", "valtrea_microphone", "--rate", str(RATE),
                          "--channels", "1", "--format", "f32", str(recorded))
        time.sleep(0.5)
        subprocess.run(["pw-play", "--target", "test_mic_in", str(played)], env=env, check=True, timeout=60,
                       capture_output=True)
        time.sleep(0.3)
        procs.stop(rec)
        assert procs.stop(mic) == 0
        said = (tmp_path / "virtual-mic.log").read_text()
        assert 'pick "valtrea microphone" as the microphone' in said and "is off" in said
    finally:
        procs.stop_all()
    assert all(p.poll() is not None for p in procs.started)

    y, rate = sf.read(recorded, dtype="float32")
    assert rate == RATE and len(y) > len(speech) // 2
    # The plugin's output for what was played (the 16-bit file).
    wet, _ = host(sf.read(played, dtype="float32")[0], RATE, tmp_path, "--block", "480")
    # The recording is the converted voice: its spectrum is the plugin's
    # output's (the voice's own colour), farther from the speech played. The
    # graph starts the plugin's hops at another point of the speech than the
    # host above does, and the trained voices answer a shifted hop grid with
    # somewhat different sound: 1.1-1.3 dB from the host's output here,
    # against 4.3-5.7 dB from the speech for the four speakers (voices of
    # people are nearer a man's espeak-ng speech in long-term spectrum than
    # the earlier 16 kHz voices, which were 12.5 dB away).
    spectrum = signals.long_term_spectrum_db(y, RATE)
    to_wet = np.sqrt(np.mean((spectrum - signals.long_term_spectrum_db(wet, RATE)) ** 2))
    to_dry = np.sqrt(np.mean((spectrum - signals.long_term_spectrum_db(speech, RATE)) ** 2))
    assert to_wet < 2.5 and to_dry > max(3.0, 2.5 * to_wet), (to_wet, to_dry)
    # And it follows the speech as the plugin does: 10 ms level contours agree.
    def contour(x):
        n = len(x) // 480
        return 20 * np.log10(np.sqrt(np.mean(np.square(x[: n * 480].reshape(n, 480)), axis=1)) + 1e-5)

    a, b = contour(y), contour(wet)
    lag, _ = signals.best_lag(a - a.mean(), b - b.mean(), len(a) // 2)
    overlap = min(len(b), len(a) - lag)
    assert np.corrcoef(a[lag : lag + overlap], b[:overlap])[0, 1] > 0.9
