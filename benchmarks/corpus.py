"""Throughput of the corpus job with 1 and 2 workers, on a local pool and on Ray.

usage: PYTHONPATH=build/<name>/pkg python3 benchmarks/corpus.py [--seconds S] [--files N] [--no-ray]

Writes a corpus of N speech-like files (mixed rates and channels, S seconds
of audio in all) and the designed demo voice, then converts the corpus into
two voices with 1 and 2 local worker processes and, if Ray is installed, 1 and
2 actors on a local two-CPU Ray cluster. Prints seconds of audio converted per
second of wall-clock time (start-up included) and the scaling from 1 to 2
workers, next to a control: the same scaling of plain CPU work (SHA-256 over a
buffer) in 1 and 2 processes, which shows how far the machine let two
processes scale at that moment. For the local pool it also prints seconds of
audio per second of processor time (all processes of the job), which other
work on the machine disturbs far less. Run it on a quiet machine.
"""

from __future__ import annotations

import argparse
import hashlib
import multiprocessing
import resource
import shutil
import tempfile
import time
from pathlib import Path


def _hash_work(_: int) -> None:
    data = bytes(1 << 20)
    for _ in range(600):
        hashlib.sha256(data).digest()


def _cpu_seconds() -> float:
    """Processor time of this process and of its children that have ended (the pool's)."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def control_scaling() -> float:
    """Throughput of hashing in 2 processes over 1 (2.0 is perfect scaling)."""
    ctx = multiprocessing.get_context("spawn")
    times = {}
    for n in (1, 2):
        with ctx.Pool(n) as pool:
            pool.map(_hash_work, range(n))  # warm up the processes
            t = time.perf_counter()
            pool.map(_hash_work, range(2 * n))
            times[n] = time.perf_counter() - t
    return 2 * times[1] / times[2]


def write_corpus(root: Path, seconds: float, files: int) -> None:
    import numpy as np
    import soundfile as sf

    from valtrea.demo import speech_like_signal

    rates = (16_000, 22_050, 44_100, 48_000)
    for i in range(files):
        rate = rates[i % len(rates)]
        x = speech_like_signal(seconds / files * (0.5 + (i % 5) / 4), rate)  # lengths vary around the mean
        if i % 2:
            x = np.stack([x, x[::-1]], axis=1)
        path = root / f"d{i % 4}" / f"f{i:03d}.flac"
        path.parent.mkdir(parents=True, exist_ok=True)
        sf.write(path, x, rate)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=120.0, help="seconds of audio in the corpus (120)")
    ap.add_argument("--files", type=int, default=40, help="number of files (40)")
    ap.add_argument("--no-ray", action="store_true", help="measure the local pool only")
    args = ap.parse_args()

    from valtrea.corpus import convert_corpus
    from valtrea.demo import write_demo_model

    work = Path(tempfile.mkdtemp(prefix="valtrea-corpus-bench-"))
    modes = [("local", False)]
    try:
        model = write_demo_model(work / "model", "keltor")
        write_corpus(work / "in", args.seconds, args.files)
        if not args.no_ray:
            try:
                import ray  # noqa: F401

                from valtrea.corpus.cluster import start_local_ray

                start_local_ray(num_cpus=2)  # on loopback only
                modes.append(("ray", True))
            except ImportError:
                print("Ray is not installed: local pool only")
        print(f"corpus: {args.files} files, {args.seconds:.0f} s of audio, 2 voices each")
        print(f"{'mode':6} {'workers':>7} {'audio s':>8} {'wall s':>7} {'audio s/s':>10} {'audio s/cpu s':>14}")
        for name, ray_mode in modes:
            rates = {}
            for workers in (1, 2):
                out = work / f"out-{name}-{workers}"
                cpu = _cpu_seconds()
                r = convert_corpus(
                    work / "in", out, model=model, speakers=[0, 1], ray=ray_mode, workers=workers, progress=False
                )
                cpu = _cpu_seconds() - cpu
                assert not r.failures and r.converted == 2 * args.files
                rates[workers] = r.throughput
                per_cpu = "" if ray_mode else f"{r.audio_seconds / cpu:14.1f}"  # actors are not our children
                print(f"{name:6} {workers:7d} {r.audio_seconds:8.1f} {r.elapsed:7.1f} {r.throughput:10.1f} {per_cpu}")
            print(f"{name:6} scaling 1 -> 2 workers: {rates[2] / rates[1]:.2f}x")
        print(f"control: plain CPU work scales {control_scaling():.2f}x from 1 to 2 processes right now")
    finally:
        if ("ray", True) in modes:
            import ray

            ray.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
