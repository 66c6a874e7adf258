"""The LV2 plugin's real-time cost next to the engine's own hop cost, measured in one run.

usage: PYTHONPATH=build/<name>/pkg python3 benchmarks/plugin_cost.py [--seconds S] [--cpu N]

Streams a speech-like signal through the plugin in the test host
(build/<name>/lv2host, lilv) at 48 kHz with blocks of 64, 480 and 4096
frames, and through the engine alone: the built-in voice's chain hop by hop
at 16 kHz through the C library (build/<name>/libvaltrea.so, vt_stream_process)
and through the Python host's Stream. Prints the processing time per second
of audio of each: the plugin's includes both resamplers, the queues and the
mix; its ratio to the C chain's is what the plugin adds. All run pinned to
one core.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf

import valtrea
from valtrea.audio import resample
from valtrea.demo import default_model, speech_like_signal
from valtrea.plugin import PLUGIN_URI, bundle_path


def c_chain_cost(library: Path, voice_dir: Path, x16: np.ndarray) -> float:
    """Seconds the C chain takes for x16, hop by hop."""
    lib = ctypes.CDLL(str(library))
    voice, stream = ctypes.c_void_p(), ctypes.c_void_p()
    files = [str(voice_dir / f).encode() for f in ("phone.bin", "pitch.bin", "waveform.bin", "speakers.bin")]
    if lib.vt_voice_load_files(ctypes.byref(voice), 0, *files) or lib.vt_stream_create(voice, ctypes.byref(stream)):
        sys.exit(f"cannot load the built-in voice from {voice_dir}")
    out = np.zeros(240, np.float32)
    hops = np.ascontiguousarray(x16[: len(x16) // 160 * 160].reshape(-1, 160))
    out_p = out.ctypes.data_as(ctypes.c_void_p)
    pointers = [hops[i].ctypes.data_as(ctypes.c_void_p) for i in range(len(hops))]
    t0 = time.perf_counter()
    for p in pointers:
        lib.vt_stream_process(stream, p, out_p)
    seconds = time.perf_counter() - t0
    lib.vt_stream_destroy(stream)
    lib.vt_voice_destroy(voice)
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    args = parser.parse_args()
    os.sched_setaffinity(0, {args.cpu})
    host = Path(valtrea.__file__).parent.parent.parent / "lv2host"
    if not host.is_file():
        sys.exit(f"no test host at {host}: build with scripts/dev-build (needs lilv and libsndfile)")
    bundle = bundle_path()
    x16 = speech_like_signal(args.seconds, 16_000, peak=0.5)
    x48 = np.ascontiguousarray(resample(x16, 16_000, 48_000), dtype=np.float32)

    engine = c_chain_cost(host.parent / "libvaltrea.so", bundle / "voice", x16) / args.seconds
    stream = default_model().stream()
    t0 = time.perf_counter()
    stream.process(x16)
    python = (time.perf_counter() - t0) / args.seconds

    print(f"{'path':<34} {'ms per s of audio':>18} {'x engine':>9}")
    print(f"{'engine hops (C vt_stream_process)':<34} {engine * 1e3:18.2f} {1.0:9.2f}")
    print(f"{'engine hops (Python Stream)':<34} {python * 1e3:18.2f} {python / engine:9.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "in.wav"
        sf.write(src, x48, 48_000, subtype="FLOAT")
        for block in (64, 480, 4096):
            done = subprocess.run(
                [str(host), PLUGIN_URI, str(src), str(Path(tmp) / "out.wav"), "--block", str(block)],
                env={**os.environ, "LV2_PATH": str(bundle.parent)},
                capture_output=True,
                text=True,
                check=True,
            )
            report = json.loads(done.stdout)
            cost = report["run_seconds"] / args.seconds
            label = f"plugin run(), 48 kHz, {block} frames"
            print(f"{label:<34} {cost * 1e3:18.2f} {cost / engine:9.2f}")
    print("below 1000 ms per s is faster than real time; the plugin's latency is one hop plus its resamplers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
