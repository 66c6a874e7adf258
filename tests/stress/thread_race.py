"""Races between threads on the engine's objects, each scenario run in a
process of its own (a fault ends the process, which the calling test sees).

usage: python3 thread_race.py SCENARIO FORM MODEL_DIR SECONDS
Prints "ok" and exits 0 when the scenario ran to its end.

Scenarios:
  pitch-rewritten  one thread calls the waveform generator with a quantized
                   pitch array while another rewrites that array without
                   pause (from a NumPy copy that runs without the interpreter
                   lock), alternating a valid pitch with values far outside
                   0..383. Every call must either run with a checked pitch
                   or be refused.
  contended        several threads share one context of each model and call
                   with it, while another re-initialises the contexts and
                   the models and re-reads their parameters: each call and
                   each change must either run or be refused with
                   RuntimeError, and nothing may crash.
"""

import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from soak_run import Engine  # noqa: E402


def pitch_rewritten(engine: Engine, seconds: float) -> None:
    phone = np.zeros((1, 256), np.float32)
    features = np.array([[0.1, 0.01, 0.2, 0.2]], np.float32)
    store = np.zeros(1, np.int32)
    pitch = store[0:1]  # the array the generator is given, and the one rewritten
    pattern = np.tile(np.array([120, 2**31 - 1, 150, -(2**31)], np.int32), 1 << 20)
    # Every element of this view is pitch[0]: copying into it rewrites the
    # pitch four million times, without the interpreter lock.
    target = np.lib.stride_tricks.as_strided(store, shape=pattern.shape, strides=(0,), writeable=True)
    stop = time.monotonic() + seconds

    def rewrite():
        while time.monotonic() < stop:
            np.copyto(target, pattern)

    writer = threading.Thread(target=rewrite)
    writer.start()
    context = engine.wave.new_context(1)
    calls = 0
    try:
        while time.monotonic() < stop:
            try:
                engine.wave(phone, pitch, features, engine.embedding, context)
                calls += 1
            except ValueError:
                pass
    finally:
        writer.join()
    assert calls > 0, "no call was ever accepted"


def contended(engine: Engine, seconds: float, directory: Path) -> None:
    contexts = engine.contexts()
    stop = time.monotonic() + seconds
    rng_hop = np.random.default_rng(0).standard_normal((8, 160)).astype(np.float32) * 0.3
    errors = []

    def caller(seed):
        k = seed
        while time.monotonic() < stop:
            k += 1
            try:
                engine.hop(rng_hop[k % 8], contexts)
            except RuntimeError:
                pass
            except Exception as e:  # noqa: BLE001 - anything else is a finding
                errors.append(repr(e))
                return

    def changer():
        models = [(engine.phone, "phone.bin"), (engine.pitch, "pitch.bin"), (engine.wave, "waveform.bin")]
        k = 0
        while time.monotonic() < stop:
            k += 1
            model, file = models[k % 3]
            try:
                if k % 4 == 0:
                    contexts[k % 3].__init__(1)
                elif k % 4 == 1:
                    model.read_parameters(directory / file)
                elif k % 4 == 2:
                    model.__init__()
                    model.read_parameters(directory / file)
                else:
                    time.sleep(0.001)
            except RuntimeError:
                pass
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
                return

    threads = [threading.Thread(target=caller, args=(s,)) for s in range(3)] + [threading.Thread(target=changer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def main():
    scenario, form, directory, seconds = sys.argv[1], sys.argv[2], Path(sys.argv[3]), float(sys.argv[4])
    engine = Engine(form, directory)
    if scenario == "pitch-rewritten":
        pitch_rewritten(engine, seconds)
    elif scenario == "contended":
        contended(engine, seconds, directory)
    else:
        raise SystemExit(f"unknown scenario {scenario}")
    print("ok")


if __name__ == "__main__":
    main()
