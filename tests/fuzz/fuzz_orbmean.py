"""Fuzz target: the OrbMean type of valtrea.orbmean.

An input builds vectors and weights of fuzzer-chosen shapes, element types,
layouts and values (NaN, infinities, denormals, zeros, huge values
included), then runs a fuzzer-chosen sequence of __init__, set_weights,
update and apply_weights calls, with arguments that are sometimes of the
wrong type or shape. Every call must return or raise TypeError or
ValueError; apply_weights must give a float32 vector with one value per
column; and when every value involved is finite and of moderate size, that
vector must be finite.

usage: python3 fuzz_orbmean.py [libFuzzer options] [corpus folders]
       python3 fuzz_orbmean.py --replay FILE...
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_support as fs  # noqa: E402

DTYPES = ["<f4", ">f4", "<f8", "<f2", "<i4", "O"]


def array(src, shape):
    values = src.float32s(int(np.prod(shape)) if shape else 1)
    if src.int(0, 7) == 0:
        with np.errstate(all="ignore"):
            values = values * np.float32(1e30)
    a = np.resize(values, shape) if shape else values[0]
    dtype = src.pick(DTYPES) if src.int(0, 5) == 0 else "<f4"
    with np.errstate(all="ignore"):
        a = np.asarray(a).astype(dtype)
    layout = src.int(0, 3)
    if layout == 1 and a.ndim == 2:
        a = np.asfortranarray(a)
    elif layout == 2 and a.ndim >= 1:
        a = a[::-1]
    elif layout == 3 and a.ndim >= 1:
        wide = np.zeros((a.shape[0] * 2,) + a.shape[1:], a.dtype)
        wide[::2] = a
        a = wide[::2]
    return a


def moderate(a) -> bool:
    return a.dtype.kind == "f" and bool(np.all(np.isfinite(a))) and bool(np.all(np.abs(a) < 1e6))


def test_one_input(data: bytes) -> None:
    from valtrea.orbmean import OrbMean

    src = fs.Source(data)
    n, d = src.int(0, 6), src.int(0, 6)
    vectors = array(src, (n, d))
    if src.int(0, 7) == 0:
        vectors = array(src, src.pick([(n,), (n, d, 1), ()]))
    try:
        mean = OrbMean(vectors)
    except (TypeError, ValueError):
        mean = OrbMean.__new__(OrbMean)
        vectors = np.zeros((0, 0), np.float32)
    weights = None
    for _ in range(src.int(1, 6)):
        step = src.int(0, 7)
        try:
            if step == 0:
                vectors = array(src, (src.int(0, 6), src.int(0, 6)))
                weights = None  # new vectors keep the old weights until set_weights
                mean.__init__(vectors)
            elif step <= 2:
                rows = vectors.shape[0] if vectors.ndim == 2 else 0
                candidate = array(src, (src.pick([rows, rows, rows, rows + 1, max(rows - 1, 0)]),))
                mean.set_weights(candidate)
                weights = candidate
            elif step <= 5:
                for _ in range(src.int(1, 60)):
                    if mean.update():
                        break
            else:
                rows = array(src, vectors.shape if vectors.ndim == 2 else (0, 0))
                out = mean.apply_weights(rows)
                fs.check(out.dtype == np.float32 and out.shape == (rows.shape[1],), f"apply_weights gave {out.shape}")
                if (weights is not None and moderate(vectors) and moderate(weights) and moderate(rows)
                        and vectors.shape == rows.shape):
                    fs.check(bool(np.all(np.isfinite(out))), "finite inputs gave non-finite weights")
        except (TypeError, ValueError):
            pass


TestOneInput = test_one_input

if __name__ == "__main__":
    fs.main(test_one_input, [array])
