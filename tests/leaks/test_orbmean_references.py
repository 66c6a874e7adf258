"""No call of the OrbMean type keeps or loses a reference or memory, on
success or on any error path.

Each action runs in two equal batches after a warm-up. The reference counts
of every object it touches must be unchanged, and neither the memory Python
traces (objects and NumPy data) nor the C allocator's bytes in use (the
native handle's arrays) may grow over the second batch by as much as 16
bytes a call: a leaked object, array or handle is larger than that, while the
interpreter's free lists and caches fill up during the warm-up and the first
batch and then stop growing.
"""

import ctypes
import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

from valtrea.orbmean import OrbMean

BATCH = 400
SANITIZED = os.environ.get("VALTREA_SANITIZER") == "1"


def c_bytes_in_use():
    """Bytes glibc's allocator has handed out, or None where that cannot be
    known (no mallinfo2, or the sanitizer's allocator, which bypasses it)."""
    if SANITIZED:
        return None
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                         "fsmblks", "uordblks", "fordblks", "keepcost")]

    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def batch(action):
    for _ in range(BATCH):
        action()
    gc.collect()


def assert_no_leak(action, watched):
    batch(action)
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        batch(action)
        traced, native = tracemalloc.get_traced_memory()[0], c_bytes_in_use()
        batch(action)
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
        native_growth = c_bytes_in_use() - native if native is not None else 0
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert traced_growth < 16 * BATCH, f"{traced_growth} traced bytes kept by {BATCH} calls"
    assert native_growth < 16 * BATCH + 64 * 1024, f"{native_growth} allocator bytes kept by {BATCH} calls"


def raising(error, fn, *args):
    def action():
        with pytest.raises(error):
            fn(*args)

    return action


VECTORS = np.array([[1, 2, 3], [3, 1, 2], [0, 0, 1]], np.float32)
WEIGHTS = np.array([1, 2, 1], np.float32)


def fresh():
    mean = OrbMean(VECTORS)
    mean.set_weights(WEIGHTS)
    return mean


def full_use():
    mean = fresh()
    for _ in range(5):
        mean.update()
    return mean.apply_weights(VECTORS)


ARGUMENTS = {
    "float64": VECTORS.astype(np.float64),
    "1-D": WEIGHTS,
    "3-D": VECTORS[None],
    "strided": np.zeros((3, 6), np.float32)[:, ::2],
    "wrong rows": np.ones((2, 3), np.float32),
    "wrong columns": np.ones((3, 2), np.float32),
    "list": [[1.0, 0.0]],
    "weights float64": WEIGHTS.astype(np.float64),
    "weights 2-D": WEIGHTS[None],
    "weights short": WEIGHTS[:2],
}


def cases():
    mean = fresh()
    empty = OrbMean.__new__(OrbMean)
    a = ARGUMENTS
    return mean, empty, {
        "construct": full_use,
        "re-initialise": lambda: mean.__init__(VECTORS),
        "set_weights": lambda: mean.set_weights(WEIGHTS),
        "update": mean.update,
        "apply_weights": lambda: mean.apply_weights(VECTORS),
        "apply_weights strided": lambda: mean.apply_weights(a["strided"]),
        "uninitialised instance": lambda: (empty.update(), empty.apply_weights(np.zeros((0, 0), np.float32))),
        "construct float64": raising(TypeError, OrbMean, a["float64"]),
        "construct 1-D": raising(ValueError, OrbMean, a["1-D"]),
        "construct 3-D": raising(ValueError, OrbMean, a["3-D"]),
        "construct list": raising(TypeError, OrbMean, a["list"]),
        "construct no argument": raising(TypeError, OrbMean),
        "re-initialise float64": raising(TypeError, mean.__init__, a["float64"]),
        "set_weights float64": raising(TypeError, mean.set_weights, a["weights float64"]),
        "set_weights 2-D": raising(ValueError, mean.set_weights, a["weights 2-D"]),
        "set_weights wrong length": raising(ValueError, mean.set_weights, a["weights short"]),
        "set_weights list": raising(TypeError, mean.set_weights, [1.0, 2.0, 3.0]),
        "update with argument": raising(TypeError, mean.update, 1),
        "apply_weights float64": raising(TypeError, mean.apply_weights, a["float64"]),
        "apply_weights 1-D": raising(ValueError, mean.apply_weights, a["1-D"]),
        "apply_weights wrong rows": raising(ValueError, mean.apply_weights, a["wrong rows"]),
        "apply_weights wrong columns": raising(ValueError, mean.apply_weights, a["wrong columns"]),
        "apply_weights list": raising(TypeError, mean.apply_weights, a["list"]),
    }


@pytest.mark.parametrize("name", list(cases()[2]))
def test_orbmean_call_keeps_no_reference_or_memory(name):
    mean, empty, actions = cases()
    assert_no_leak(actions[name], [mean, empty, OrbMean, VECTORS, WEIGHTS, *ARGUMENTS.values()])
