"""Mirran waveform generator speed: microseconds per 10 ms hop through
valtrea.mirran (so including the Python call, a few microseconds), at a low,
a middle and the highest pitch bin, which start about 0.5, 2.2 and 8.7
pulses per hop; the difference gives the cost of one pulse.

usage: PYTHONPATH=build/<name>/pkg python3 benchmarks/bench_mirran.py [hops]
(default 300 hops per pitch, after 30 warm-up hops)
"""

import os
import statistics
import sys
import tempfile
import time

import numpy as np

import valtrea.mirran as mirran

FILE_BYTES = 8_870_400


def random_model(directory):
    # Random binary16 values of a few hundredths: the speed does not depend on
    # them as long as nothing turns into infinities or NaNs.
    rng = np.random.default_rng(1)
    values = (0.03 * rng.standard_normal(FILE_BYTES // 2)).astype("<f2")
    path = os.path.join(directory, "mirran.bin")
    values.tofile(path)
    model = mirran.WaveformGenerator()
    model.read_parameters(path)
    return model


def time_hops(model, pitch, hops):
    rng = np.random.default_rng(pitch)
    context = model.new_context(1)
    phone = rng.standard_normal((hops + 30, 1, 256)).astype(np.float32)
    features = rng.standard_normal((hops + 30, 1, 4)).astype(np.float32)
    embedding = (0.5 * rng.standard_normal((1, 256))).astype(np.float32)
    quantized = np.array([pitch], dtype=np.int32)
    times = []
    for h in range(hops + 30):
        t0 = time.perf_counter_ns()
        model(phone[h], quantized, features[h], embedding, context)
        if h >= 30:
            times.append((time.perf_counter_ns() - t0) / 1000.0)
    return statistics.median(times), min(times)


def main():
    hops = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    with tempfile.TemporaryDirectory() as directory:
        model = random_model(directory)
    results = {}
    print(f"mirran hop, {hops} hops per pitch")
    for pitch in (0, 192, 383):
        f0 = 55.0 * 2.0 ** (pitch / 96.0)
        pulses = 240.0 * f0 / 24000.0
        median, best = time_hops(model, pitch, hops)
        results[pitch] = (median, pulses)
        # A hop reads every parameter once except the 383 unused pitch-embedding rows: 8.67 MB.
        print(
            f"  pitch bin {pitch:3d} ({f0:6.1f} Hz, {pulses:4.2f} pulses/hop): "
            f"median {median:8.1f} us/hop, best {best:8.1f} us/hop, "
            f"{8.67e6 / median / 1e3:5.2f} GB/s of weights"
        )
    (low, low_pulses), (high, high_pulses) = results[0], results[383]
    print(f"  per pulse: {(high - low) / (high_pulses - low_pulses):.1f} us")
    print(f"  real-time factor at {low:.0f} us/hop: {10000.0 / low:.1f}x")


if __name__ == "__main__":
    main()
