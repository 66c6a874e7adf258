"""The engine's speed, in one command: every model and the full chain against
a PyTorch baseline and against the two floors of a hop on one core, the
weight-read floor and the multiply-add floor.

usage: PYTHONPATH=build/<name>/pkg python3 benchmarks/run.py [options]
  --seconds S    length of the timed stream (default 20 s = 2000 hops)
  --warmup N     untimed hops before timing (default 100)
  --cpu N        core to pin to (default: the last one allowed)
  --floor PATH   the bench_floor executable (default: next to the imported
                 build, build/<name>/bench_floor)
  --json PATH    where to write the results (default: benchmark-results.json
                 in the build directory, next to bench_floor)
  --quick        a short run (2 s streams) to check that everything works
  --kernels avx  force the 8-lane AVX kernels where AVX-512 would be chosen
  --no-live      leave out the live-serving rows (they need a second core)

For each model (phone, pitch, keltor, mirran) and for the chain phone + pitch
+ keltor, the engine and the baseline each run a fresh stream of a
gliding voiced test signal hop by hop through the same fixed random model (the
bit-exactness regression's, tests/regression/random_model.py). Two floors,
measured by bench_floor on the same core in the same run:
  - the weight-read floor: the fastest of several read strategies (one or
    several concurrent streams, prefetching, 256- or 512-bit loads; each
    strategy's median is printed for the chain) reading the model's
    parameter bytes once per hop, in one buffer laid out as the model block;
  - the multiply-add floor: the model's multiply-adds per hop (every weight
    of a dense layer, convolution or depthwise filter times the frames it
    is applied to in a hop) at the rate a short loop of independent fused
    multiply-adds reaches on this core, in vectors of the kernel set's width.
Printed per row: median and p99 microseconds per hop of the engine, its
real-time factor (10 ms / median), the baseline's median, the two floors and
the ratios: "x torch" (baseline median / engine median: how many times
faster than PyTorch), "x read" (engine median / read floor: how many weight
reads a hop costs; 1.0 is the physical limit when the weights do not fit in
the core's own caches) and "x fma" (engine median / multiply-add floor; 1.0
is the limit of the vector units). Then the cost per stream with 1, 2, 4 and
8 contexts interleaved on one model; the cost per stream of N = 1, 2, 4, 8,
16 streams advanced by batch calls against N separate one-hop calls
(bench_batch, processor time, both kernel sets where AVX-512 is there), with
its ratio to the multiply-add floor (a batch shares the weight reads, not
the arithmetic); the bulk conversion throughput of a folder of 16 files
with the demo voice (seconds of audio per second of processor time, files
converted together and one after another); how many real-time live
sessions of `valtrea serve` (the built-in trained voice) the pinned core
carries, one stream per session and batched (benchmarks/live_load.py, with
the clients on the other allowed cores); and the
throughput of two streams in two threads against one (unpinned; needs two
free cores: a control measurement of SHA-256 hashing in two threads, which
also runs without the interpreter lock, shows how far the machine allowed
two threads to scale at that moment).

PyTorch (pip install torch==2.13.0, the "bench" extra) is needed only here.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HOP_US = 10_000.0  # one hop is 10 ms of audio
CONTEXT_COUNTS = (1, 2, 4, 8)
CHAIN = ("phone", "pitch", "keltor")

# Frames a weight is applied to in one hop: the phone extractor's strided
# feature encoder turns the hop's 160 samples into 32, 16, 8, 4, 2 and 1
# frames (stride 5, then 2 five times); every other weight serves one frame.
FEATURE_FRAMES = {f"feature_conv{k}_weight": 32 >> k for k in range(6)}


def multiply_adds_per_hop():
    """name -> multiply-adds of one hop with the weights of a dense layer,
    convolution or depthwise filter (the models' tensors of two or more
    dimensions; the pitch embedding is a table lookup). Biases, norms and the
    work of FFTs, activations and pulse synthesis are not counted."""
    from valtrea.demo.tensors import phone_tensors, pitch_tensors, waveform_tensors

    def count(tensors):
        return sum(int(np.prod(t.shape)) * FEATURE_FRAMES.get(t.name, 1) for t in tensors
                   if len(t.shape) >= 2 and not t.name.endswith("pitch_embedding"))

    result = {"phone": count(phone_tensors()), "pitch": count(pitch_tensors()),
              "keltor": count(waveform_tensors("keltor")), "mirran": count(waveform_tensors("mirran"))}
    result["chain"] = sum(result[m] for m in CHAIN)
    return result


def percentiles(times_us):
    a = np.asarray(times_us)
    return {"median_us": float(np.median(a)), "p99_us": float(np.percentile(a, 99)), "min_us": float(a.min())}


def time_hops(step, hops, warmup):
    """Runs step(h) for h in range(warmup + hops); returns the timed hops' microseconds."""
    times = np.empty(hops)
    clock = time.perf_counter_ns
    for h in range(warmup + hops):
        t0 = clock()
        step(h)
        t1 = clock()
        if h >= warmup:
            times[h - warmup] = (t1 - t0) / 1000.0
    return times


class Stream:
    """The inputs of every hop: 16 kHz samples, and the phone and pitch
    outputs that the waveform generators read (computed once by the engine)."""

    def __init__(self, engine, model_dir, hops):
        from random_model import signal_hops, speaker_embedding

        self.hops = hops
        self.samples = np.ascontiguousarray(signal_hops(hops))
        self.embedding = np.ascontiguousarray(speaker_embedding())
        phone, pitch = engine.models(model_dir, "keltor")[:2]
        pc, qc = phone.new_context(1), pitch.new_context(1)
        self.phone = np.empty((hops, 1, 256), np.float32)
        self.pitch = np.empty((hops, 1), np.int32)
        self.features = np.empty((hops, 1, 4), np.float32)
        for h in range(hops):
            self.phone[h] = phone(self.samples[h], pc)
            q, f = pitch(self.samples[h], qc)
            self.pitch[h], self.features[h] = q, f


class Engine:
    def __init__(self):
        import valtrea.keltor
        import valtrea.mirran

        self.modules = {"keltor": valtrea.keltor, "mirran": valtrea.mirran}

    def models(self, model_dir, form):
        m = self.modules[form]
        phone, pitch, wave = m.PhoneExtractor(), m.PitchEstimator(), m.WaveformGenerator()
        phone.read_parameters(str(model_dir["phone"]))
        pitch.read_parameters(str(model_dir["pitch"]))
        wave.read_parameters(str(model_dir[form]))
        return phone, pitch, wave


def engine_steps(engine, model_dir, stream):
    """name -> (make a hop function over a fresh stream)."""
    k_phone, k_pitch, keltor = engine.models(model_dir, "keltor")
    mirran = engine.models(model_dir, "mirran")[2]
    s = stream

    def phone_step():
        c = k_phone.new_context(1)
        return lambda h: k_phone(s.samples[h % s.hops], c)

    def pitch_step():
        c = k_pitch.new_context(1)
        return lambda h: k_pitch(s.samples[h % s.hops], c)

    def wave_step(model):
        def make():
            c = model.new_context(1)
            return lambda h: model(s.phone[h % s.hops], s.pitch[h % s.hops], s.features[h % s.hops], s.embedding, c)
        return make

    def chain_step():
        pc, qc, wc = k_phone.new_context(1), k_pitch.new_context(1), keltor.new_context(1)

        def step(h):
            x = s.samples[h % s.hops]
            phone = k_phone(x, pc)
            q, f = k_pitch(x, qc)
            return keltor(phone, q, f, s.embedding, wc)
        return step

    models = {"phone": k_phone, "pitch": k_pitch, "keltor": keltor, "mirran": mirran}
    return {"phone": phone_step, "pitch": pitch_step, "keltor": wave_step(keltor), "mirran": wave_step(mirran),
            "chain": chain_step}, models


def torch_steps(model_dir, stream):
    import torch_baseline as tb

    s = stream

    def phone_step():
        m = tb.PhoneExtractor(model_dir["phone"])
        return lambda h: m(s.samples[h % s.hops])

    def pitch_step():
        m = tb.PitchEstimator(model_dir["pitch"])
        return lambda h: m(s.samples[h % s.hops])

    def wave_step(form):
        def make():
            m = tb.WaveformGenerator(model_dir[form], form)
            return lambda h: m(s.phone[h % s.hops], s.pitch[h % s.hops], s.features[h % s.hops], s.embedding)
        return make

    def chain_step():
        phone = tb.PhoneExtractor(model_dir["phone"])
        pitch = tb.PitchEstimator(model_dir["pitch"])
        wave = tb.WaveformGenerator(model_dir["keltor"], "keltor")

        def step(h):
            x = s.samples[h % s.hops]
            q, f = pitch(x)
            return wave(phone(x)[None, :], q, f, s.embedding)
        return step

    return {"phone": phone_step, "pitch": pitch_step, "keltor": wave_step("keltor"), "mirran": wave_step("mirran"),
            "chain": chain_step}


def agreement(engine_models, model_dir, stream, hops=60):
    """How closely the baseline reproduces the engine (with the engine's own
    noise generator): relative RMS difference of the outputs over `hops` hops,
    and the share of hops with the same quantized pitch."""
    import torch_baseline as tb

    s = stream
    hops = min(hops, s.hops)

    def relative(a, b):
        a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
        return float(np.sqrt(np.mean((a - b) ** 2)) / max(np.sqrt(np.mean(b**2)), 1e-30))

    result = {}
    phone, pitch = engine_models["phone"], engine_models["pitch"]
    pc, qc = phone.new_context(1), pitch.new_context(1)
    tphone = tb.PhoneExtractor(model_dir["phone"])
    tpitch = tb.PitchEstimator(model_dir["pitch"])
    ours = np.array([phone(s.samples[h], pc)[0] for h in range(hops)])
    theirs = np.array([tphone(s.samples[h]) for h in range(hops)])
    result["phone_relative_rms"] = relative(theirs, ours)
    same = [int(pitch(s.samples[h], qc)[0][0]) == int(tpitch(s.samples[h])[0][0]) for h in range(hops)]
    result["pitch_same_bin_share"] = float(np.mean(same))
    for form in ("keltor", "mirran"):
        model = engine_models[form]
        c = model.new_context(1)
        twave = tb.WaveformGenerator(model_dir[form], form, exact_noise=True)
        ours = np.concatenate([model(s.phone[h], s.pitch[h], s.features[h], s.embedding, c) for h in range(hops)])
        theirs = np.concatenate([twave(s.phone[h], s.pitch[h], s.features[h], s.embedding) for h in range(hops)])
        result[f"{form}_relative_rms"] = relative(theirs, ours)
    return result


def floor_times(floor_exe, model_dir, hops):
    """name -> the weight-read floor of the model's parameter bytes: the
    fastest strategy's median, p99 and minimum, and every strategy's median."""
    d = model_dir
    groups = {name: [d[name]] for name in ("phone", "pitch", "keltor", "mirran")}
    groups["chain"] = [d[name] for name in CHAIN]
    args = [str(floor_exe), str(hops)] + [f"{name}=" + "+".join(map(str, files)) for name, files in groups.items()]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    rows = [json.loads(line) for line in out.splitlines() if line.strip()]
    return {r["name"]: r for r in rows}


def fma_rate(floor_exe, width):
    """Lane multiply-adds per microsecond of this core in vectors of `width` bits."""
    out = subprocess.run([str(floor_exe), "fma", str(width)], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["lane_fmas_per_us"]


def contexts_cost(models, stream, hops):
    """Microseconds per stream-hop with n contexts interleaved hop by hop on
    one model (the median time of a round of n hops, divided by n)."""
    s = stream
    calls = {
        "phone": lambda m, c, h: m(s.samples[h], c),
        "pitch": lambda m, c, h: m(s.samples[h], c),
        "keltor": lambda m, c, h: m(s.phone[h], s.pitch[h], s.features[h], s.embedding, c),
        "mirran": lambda m, c, h: m(s.phone[h], s.pitch[h], s.features[h], s.embedding, c),
    }
    result = {}
    for name, call in calls.items():
        model, row = models[name], {}
        for n in CONTEXT_COUNTS:
            contexts = [model.new_context(1) for _ in range(n)]
            for h in range(10):
                for c in contexts:
                    call(model, c, h)
            # The median round (one hop of every stream), so that the other
            # work of a shared machine does not weigh as it does in a mean.
            rounds = np.empty(hops)
            for h in range(hops):
                t0 = time.perf_counter_ns()
                for c in contexts:
                    call(model, c, h % s.hops)
                rounds[h] = (time.perf_counter_ns() - t0) / 1000.0
            row[str(n)] = float(np.median(rounds)) / n
        result[name] = row
    return result


def thread_scaling(models, stream, hops):
    """Chain hops per second with one stream in one thread, and with two
    streams in two threads sharing the three models."""
    s = stream
    phone, pitch, wave = models["phone"], models["pitch"], models["keltor"]

    def run(count):
        pc, qc, wc = phone.new_context(1), pitch.new_context(1), wave.new_context(1)
        for h in range(count):
            x = s.samples[h % s.hops]
            q, f = pitch(x, qc)
            wave(phone(x, pc), q, f, s.embedding, wc)

    run(10)
    t0 = time.perf_counter()
    run(hops)
    one = hops / (time.perf_counter() - t0)
    threads = [threading.Thread(target=run, args=(hops,)) for _ in range(2)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    two = 2 * hops / (time.perf_counter() - t0)
    return {"one_stream_hops_per_s": one, "two_streams_hops_per_s": two, "scaling": two / one,
            "control_scaling": control_scaling()}


def control_scaling():
    """The same measurement for SHA-256 over 1 MB buffers, which releases the
    interpreter lock: how far two threads can scale on this machine right now
    (about 2.0 with two free cores, 1.0 when other work holds one of them)."""
    import hashlib

    block = b"\x5a" * (1 << 20)

    def work():
        h = hashlib.sha256()
        for _ in range(200):
            h.update(block)

    work()
    t0 = time.perf_counter()
    work()
    one = 1.0 / (time.perf_counter() - t0)
    threads = [threading.Thread(target=work) for _ in range(2)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 2.0 / (time.perf_counter() - t0) / one


def machine_info():
    info = {"python": platform.python_version(), "machine": platform.machine()}
    try:
        with open("/proc/cpuinfo") as f:
            text = f.read()
        for line in text.splitlines():
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
        flags = next((line for line in text.splitlines() if line.startswith("flags")), "")
        info["avx512f"] = " avx512f" in flags
    except OSError:
        pass
    info["cores"] = os.cpu_count()
    forced = os.environ.get("VALTREA_KERNELS") == "avx"
    info["kernels"] = "avx512" if info.get("avx512f") and not forced else "avx"
    return info


def default_floor_exe():
    import valtrea.keltor

    # build/<name>/pkg/valtrea/keltor*.so -> build/<name>/bench_floor
    return Path(valtrea.keltor.__file__).resolve().parents[2] / "bench_floor"


def batch_costs(floor_exe, hops, both_kernel_sets):
    """Runs bench_batch (next to bench_floor) with the selected kernels and,
    where AVX-512 was selected, with the 8-lane kernels forced; returns
    {kernels: {model: {n: {...}}}} with per-stream processor microseconds."""
    exe = floor_exe.parent / "bench_batch"
    runs = [None, "avx"] if both_kernel_sets else [None]
    out = {}
    for forced in runs:
        env = dict(os.environ)
        env.pop("VALTREA_KERNELS", None)
        if forced:
            env["VALTREA_KERNELS"] = forced
        text = subprocess.run([str(exe), str(hops)], env=env, capture_output=True, text=True, check=True).stdout
        for line in text.splitlines():
            row = json.loads(line)
            n = row["streams"]
            per_batched, per_separate = row["batched_us"] / n, row["separate_us"] / n
            out.setdefault(row["kernels"], {}).setdefault(row["model"], {})[str(n)] = {
                "batched_us_per_stream": per_batched,
                "separate_us_per_stream": per_separate,
                "gain": per_separate / per_batched,
                "batched_rtf": per_batched / HOP_US,
                "separate_rtf": per_separate / HOP_US,
            }
    return out


def bulk_throughput(files, seconds_each):
    """Seconds of audio converted per second of processor time on this core,
    converting a folder of files of the designed demo voice together
    (convert_files) and one after another (convert_file)."""
    import soundfile as sf

    import valtrea
    from valtrea.conversion import convert_files
    from valtrea.demo import speech_like_signal, write_demo_model

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        model = valtrea.load_model(write_demo_model(root / "demo", "keltor"))
        sources = []
        for i in range(files):
            src = root / f"in{i}.wav"
            sf.write(src, speech_like_signal(seconds_each * (0.8 + 0.4 * i / max(1, files - 1)), 16_000), 16_000)
            sources.append(src)
        audio = sum(sf.info(s).duration for s in sources)
        t0 = time.process_time()
        convert_files(model, sources, [root / f"together{i}.wav" for i in range(files)], progress=False)
        together = time.process_time() - t0
        t0 = time.process_time()
        for i, src in enumerate(sources):
            model.convert_file(src, root / f"alone{i}.wav", progress=False)
        alone = time.process_time() - t0
    return {"files": files, "audio_seconds": audio, "together_cpu_s": together, "alone_cpu_s": alone,
            "together_x_real_time": audio / together, "alone_x_real_time": audio / alone}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--floor", type=Path, default=None)
    parser.add_argument("--json", type=Path, default=None)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--kernels", choices=("selected", "avx"), default="selected",
                        help="avx: force the 8-lane kernels even where AVX-512 is available")
    parser.add_argument("--no-live", dest="live", action="store_false",
                        help="leave out the live sessions per core (a server pinned to the core, clients on others)")
    args = parser.parse_args(argv)
    if args.kernels == "avx":
        os.environ["VALTREA_KERNELS"] = "avx"  # read once, at the first hop
    if args.quick:
        args.seconds, args.warmup = 2.0, 20

    # The fixed random model of the bit-exactness regression (sane scaling,
    # deterministic) serves as the benchmark model too.
    here = Path(__file__).resolve().parent
    sys.path[:0] = [str(here), str(here.parent / "tests" / "regression")]
    import torch

    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)
    allowed = sorted(os.sched_getaffinity(0))
    cpu = args.cpu if args.cpu is not None else allowed[-1]
    os.sched_setaffinity(0, {cpu})

    from random_model import write_random_model

    engine = Engine()
    floor_exe = args.floor or default_floor_exe()
    json_path = args.json or floor_exe.parent / "benchmark-results.json"
    hops = max(10, int(round(args.seconds * 100)))
    results = {"machine": machine_info(), "cpu": cpu, "hops": hops, "warmup_hops": args.warmup,
               "torch": torch.__version__, "models": {}}
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = write_random_model(tmp)
        stream = Stream(engine, model_dir, hops)
        steps, models = engine_steps(engine, model_dir, stream)
        baseline = torch_steps(model_dir, stream)
        floors = floor_times(floor_exe, model_dir, hops)
        kernels = results["machine"]["kernels"]
        widths = {"avx": 256, "avx512": 512}
        rates = {k: fma_rate(floor_exe, w) for k, w in widths.items() if k == "avx" or kernels == "avx512"}
        macs = multiply_adds_per_hop()
        results["floors"] = {"read_strategies_us": floors["chain"]["strategies"],
                             "fma_lane_per_us": {str(widths[k]): r for k, r in rates.items()},
                             "multiply_adds_per_hop": macs}

        print(f"valtrea benchmark: {hops} hops after {args.warmup} warm-up hops, pinned to cpu {cpu}, "
              f"{kernels} kernels, torch {torch.__version__} on 1 thread")
        strategies = ", ".join(f"{k} {v:.0f}" for k, v in floors["chain"]["strategies"].items())
        print(f"weight-read floor of the chain ({floors['chain']['bytes'] / 1e6:.1f} MB), median us per read: "
              f"{strategies}")
        print("multiply-add floor: " + ", ".join(f"{r / 1000:.1f} G lane multiply-adds/s in {widths[k]}-bit vectors"
                                                  for k, r in rates.items())
              + f"; the chain does {macs['chain']:,} per hop")
        print(f"{'model':8} {'median us':>10} {'p99 us':>9} {'RTF':>7} {'torch us':>10} {'read us':>8} "
              f"{'fma us':>7} {'x torch':>8} {'x read':>7} {'x fma':>6}")
        for name in ("phone", "pitch", "keltor", "mirran", "chain"):
            ours = percentiles(time_hops(steps[name](), hops, args.warmup))
            theirs = percentiles(time_hops(baseline[name](), hops, args.warmup))
            floor = floors[name]
            fma_us = macs[name] / rates[kernels]
            row = {
                "engine": ours,
                "torch": theirs,
                "floor": {k: floor[k] for k in ("median_us", "p99_us", "min_us")},
                "floor_strategy": floor["best"],
                "weight_bytes": floor["bytes"],
                "multiply_adds": macs[name],
                "fma_floor_us": fma_us,
                "real_time_factor": HOP_US / ours["median_us"],
                "vs_torch": theirs["median_us"] / ours["median_us"],
                "vs_floor": ours["median_us"] / floor["median_us"],
                "vs_fma_floor": ours["median_us"] / fma_us,
            }
            results["models"][name] = row
            print(f"{name:8} {ours['median_us']:10.1f} {ours['p99_us']:9.1f} {row['real_time_factor']:7.1f} "
                  f"{theirs['median_us']:10.1f} {floor['median_us']:8.1f} {fma_us:7.1f} {row['vs_torch']:8.2f} "
                  f"{row['vs_floor']:7.2f} {row['vs_fma_floor']:6.2f}")

        context_hops = max(20, hops // 10)
        results["contexts"] = contexts_cost(models, stream, context_hops)
        print(f"per-stream us per hop with n contexts on one model ({context_hops} hops each):")
        print(f"{'model':8} " + " ".join(f"{'n=' + str(n):>9}" for n in CONTEXT_COUNTS))
        for name, row in results["contexts"].items():
            print(f"{name:8} " + " ".join(f"{row[str(n)]:9.1f}" for n in CONTEXT_COUNTS))

        batch_hops = max(10, hops // 50)
        results["batches"] = batch_costs(floor_exe, batch_hops, kernels == "avx512")
        print(f"batched against separate streams, processor us per stream and hop ({batch_hops} hops each); "
              f"x fma: batched per stream / multiply-add floor of the kernel set's width:")
        print(f"{'kernels':8} {'model':8} {'N':>3} {'batched':>9} {'separate':>9} {'gain':>6} {'RTF':>7} {'x fma':>6}")
        for set_name, by_model in results["batches"].items():
            for name, by_n in by_model.items():
                for n, r in by_n.items():
                    r["vs_fma_floor"] = r["batched_us_per_stream"] / (macs[name] / rates[set_name])
                    print(f"{set_name:8} {name:8} {n:>3} {r['batched_us_per_stream']:9.1f} "
                          f"{r['separate_us_per_stream']:9.1f} {r['gain']:6.2f} {r['batched_rtf']:7.3f} "
                          f"{r['vs_fma_floor']:6.2f}")
        bulk = bulk_throughput(16, 2.0 if args.quick else 6.0)
        results["bulk"] = bulk
        print(f"bulk conversion of {bulk['files']} files ({bulk['audio_seconds']:.0f} s of audio, demo voice): "
              f"{bulk['together_x_real_time']:.1f}x real time per core together, "
              f"{bulk['alone_x_real_time']:.1f}x one after another")

        clients = [c for c in allowed if c != cpu]
        if args.live and clients:
            import live_load

            counts = live_load.COUNTS[:2] if args.quick else live_load.COUNTS
            live = {}
            for mode in ("separate", "batched"):
                best, trials = live_load.most_carried(cpu, clients, counts, mode == "batched", 3.0 if args.quick else 6.0)
                live[mode] = {"sessions": best, "trials": trials}
            results["live"] = live
            ratio = live["batched"]["sessions"] / live["separate"]["sessions"] if live["separate"]["sessions"] else float("nan")
            print(f"live sessions one core carries in real time (no drops, round trip p99 <= "
                  f"{live_load.RTT_P99_LIMIT_MS:g} ms): one stream each {live['separate']['sessions']}, batched "
                  f"{live['batched']['sessions']} ({ratio:.2f}x)")

        os.sched_setaffinity(0, set(allowed))
        if len(allowed) >= 2:
            t = thread_scaling(models, stream, max(50, hops // 4))
            results["threads"] = t
            print(f"chain, two streams in two threads: {t['two_streams_hops_per_s']:.0f} hops/s against "
                  f"{t['one_stream_hops_per_s']:.0f} for one stream: {t['scaling']:.2f}x "
                  f"(control, hashing in two threads: {t['control_scaling']:.2f}x)")

        os.sched_setaffinity(0, {cpu})
        results["agreement"] = agreement(models, model_dir, stream)
        a = results["agreement"]
        print(f"baseline agreement (relative RMS): phone {a['phone_relative_rms']:.1e}, keltor "
              f"{a['keltor_relative_rms']:.1e}, mirran {a['mirran_relative_rms']:.1e}; "
              f"same pitch bin in {100 * a['pitch_same_bin_share']:.0f}% of hops")

    json_path.write_text(json.dumps(results, indent=2) + "\n")
    print(f"results written to {json_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
