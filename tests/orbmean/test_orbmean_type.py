"""The OrbMean type and its module: messages, shapes, input conversion and the
life cycle of one instance (set vectors, set weights, update, apply)."""

import sys

import numpy as np
import pytest

import valtrea.orbmean as orbmean
from valtrea.orbmean import OrbMean

F32 = np.float32


def f32(values):
    return np.array(values, dtype=F32)


def averaged(vectors, weights, cap=100):
    """An OrbMean over vectors with weights set and updated until done (or
    cap steps); returns the instance and the number of False updates."""
    mean = OrbMean(f32(vectors))
    mean.set_weights(f32(weights))
    steps = 0
    while not mean.update():
        steps += 1
        assert steps < cap
    return mean, steps


# --- module and type ----------------------------------------------------------


def test_module_definition():
    assert orbmean.__name__ == "spherical"
    assert orbmean.__doc__ == "Module providing OrbMean functionality"
    assert OrbMean.__name__ == "OrbMean"
    assert OrbMean.__module__ == "valtrea"
    assert OrbMean.set_weights.__doc__ == "Set weights for averaging"
    assert OrbMean.update.__doc__ == "Update the orbmean"
    assert OrbMean.apply_weights.__doc__ == "Apply weights to vectors"


def test_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Derived(OrbMean):  # noqa: F841
            pass


# --- argument errors ----------------------------------------------------------

GOOD = f32([[1, 0], [0, 1]])


def construct(arg):
    OrbMean(arg)


def set_weights(arg):
    OrbMean(GOOD).set_weights(arg)


def apply_weights(arg):
    mean = OrbMean(GOOD)
    mean.set_weights(f32([1, 1]))
    mean.apply_weights(arg)


ERRORS = [
    (construct, GOOD.astype(np.float64), TypeError, "Array must be float32"),
    (construct, np.ones((2, 2), dtype=np.int32), TypeError, "Array must be float32"),
    (construct, f32([1, 0]), ValueError, "Input must be a 2D array"),
    (construct, np.ones((1, 2, 2), dtype=F32), ValueError, "Input must be a 2D array"),
    (set_weights, np.ones(2), TypeError, "Weights must be float32"),
    (set_weights, f32([[1, 1]]), ValueError, "Weights must be a 1D array"),
    (set_weights, f32([1, 1, 1]), ValueError, None),
    (set_weights, f32([1]), ValueError, None),
    (apply_weights, GOOD.astype(np.float64), TypeError, "Array must be float32"),
    (apply_weights, f32([1, 0]), ValueError, "Input must be a 2D array"),
    (apply_weights, np.ones((3, 2), dtype=F32), ValueError, None),
    (apply_weights, np.ones((1, 2), dtype=F32), ValueError, None),
    (apply_weights, np.ones((2, 3), dtype=F32), ValueError, None),
    (apply_weights, np.ones((2, 1), dtype=F32), ValueError, None),
]


@pytest.mark.parametrize("call, arg, error, message", ERRORS)
def test_argument_errors(call, arg, error, message):
    with pytest.raises(error) as info:
        call(arg)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("call", [construct, set_weights, apply_weights])
@pytest.mark.parametrize("arg", [[[1.0, 0.0], [0.0, 1.0]], [1.0, 1.0], None])
def test_only_numpy_arrays_are_accepted(call, arg):
    with pytest.raises(TypeError):
        call(arg)


def test_update_takes_no_argument():
    with pytest.raises(TypeError):
        OrbMean(GOOD).update(1)


def test_wrong_dtype_is_reported_before_wrong_shape():
    with pytest.raises(TypeError, match="Array must be float32"):
        OrbMean(np.ones(3))
    with pytest.raises(TypeError, match="Weights must be float32"):
        OrbMean(GOOD).set_weights(np.ones((2, 2)))


# --- input layouts --------------------------------------------------------------


def strided(a):
    """The same values as a, as a non-contiguous view."""
    wide = np.zeros((a.shape[0], 2 * a.shape[1]) if a.ndim == 2 else 2 * a.shape[0], dtype=F32)
    view = wide[:, ::2] if a.ndim == 2 else wide[::2]
    view[...] = a
    return view


LAYOUTS = {
    "contiguous": lambda a: a,
    "strided": strided,
    "fortran": np.asfortranarray,
    "byteswapped": lambda a: a.astype(np.dtype(">f4")),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_any_float32_layout_gives_the_same_result(layout):
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((5, 7)).astype(F32)
    weights = rng.uniform(0.2, 1.0, 5).astype(F32)
    rows = rng.standard_normal((5, 7)).astype(F32)

    def run(convert):
        mean = OrbMean(convert(vectors))
        mean.set_weights(convert(weights))
        for _ in range(100):
            if mean.update():
                break
        return mean.apply_weights(convert(rows))

    expected = run(LAYOUTS["contiguous"])
    got = run(LAYOUTS[layout])
    assert not np.isnan(expected).any()
    np.testing.assert_array_equal(got, expected)


def test_inputs_are_not_modified():
    vectors = f32([[3, 0], [0, 4]])
    weights = f32([2, 1])
    mean = OrbMean(vectors)
    mean.set_weights(weights)
    mean.update()
    mean.apply_weights(vectors)
    np.testing.assert_array_equal(vectors, [[3, 0], [0, 4]])
    np.testing.assert_array_equal(weights, [2, 1])


def test_calls_hold_no_references_to_their_arguments():
    vectors = f32([[1, 2, 3], [3, 1, 2]])
    weights = np.asfortranarray(f32([1, 2]))
    rows = strided(vectors)
    before = [sys.getrefcount(a) for a in (vectors, weights, rows)]
    for _ in range(20):
        mean = OrbMean(vectors)
        mean.set_weights(weights)
        mean.update()
        mean.apply_weights(rows)
        mean.apply_weights(vectors)
    del mean
    assert [sys.getrefcount(a) for a in (vectors, weights, rows)] == before


# --- results and life cycle -----------------------------------------------------


def test_apply_weights_returns_a_new_1d_float32_array():
    mean, _ = averaged([[1, 0, 0], [0, 1, 0]], [1, 3])
    rows = f32([[1, 2, 3], [4, 5, 6]])
    first = mean.apply_weights(rows)
    second = mean.apply_weights(rows)
    assert first.dtype == F32 and first.shape == (3,) and first.flags.c_contiguous
    assert first is not second
    np.testing.assert_array_equal(first, second)


def test_two_orthogonal_vectors():
    mean = OrbMean(f32([[1, 0], [0, 1]]))
    mean.set_weights(f32([1, 1]))
    # The two tangents cancel: the first estimate is already the mean.
    assert mean.update() is True
    np.testing.assert_allclose(mean.apply_weights(f32([[1, 0], [0, 1]])), [0.7071068, 0.7071068], rtol=1e-6)


def test_rows_are_normalised_before_averaging():
    mean = OrbMean(f32([[3, 0], [0, 4]]))
    mean.set_weights(f32([1, 1]))
    assert mean.update() is True
    np.testing.assert_allclose(mean.apply_weights(f32([[1, 0], [0, 1]])), [0.7071068, 0.7071068], rtol=1e-6)
    # The linear weights act on unit rows, so un-normalised rows come out
    # scaled by their own lengths.
    np.testing.assert_allclose(mean.apply_weights(f32([[3, 0], [0, 4]])), [2.1213203, 2.828427], rtol=1e-6)


DEGENERATE = {
    "zero weights": ([[1, 0], [0, 1]], [0, 0]),
    "weights summing to zero": ([[1, 0], [0, 1]], [1, -1]),
    "negative total": ([[1, 0], [0, 1]], [1, -2]),
    "nan weight": ([[1, 0], [0, 1]], [np.nan, 1]),
    "opposite vectors": ([[1, 0], [-1, 0]], [1, 1]),
    "all-zero vectors": ([[0, 0], [0, 0]], [1, 1]),
    "no columns": (np.zeros((2, 0)), [1, 1]),
}


@pytest.mark.parametrize("vectors, weights", DEGENERATE.values(), ids=DEGENERATE.keys())
def test_degenerate_input_finishes_with_zero_weights(vectors, weights):
    vectors = f32(vectors)
    mean = OrbMean(vectors)
    mean.set_weights(f32(weights))
    assert mean.update() is True
    assert mean.update() is True
    out = mean.apply_weights(np.ones_like(vectors))
    assert out.shape == (vectors.shape[1],)
    np.testing.assert_array_equal(out, 0)


def test_degenerate_weights_clear_a_previous_result():
    mean, _ = averaged([[1, 0], [0, 1]], [1, 1])
    assert mean.apply_weights(f32([[1, 0], [0, 1]])).any()
    mean.set_weights(f32([0, 0]))
    np.testing.assert_array_equal(mean.apply_weights(f32([[1, 0], [0, 1]])), 0)


def test_no_vectors():
    mean = OrbMean(np.zeros((0, 4), dtype=F32))
    mean.set_weights(np.zeros(0, dtype=F32))
    assert mean.update() is True
    np.testing.assert_array_equal(mean.apply_weights(np.zeros((0, 4), dtype=F32)), np.zeros(4))


def test_before_any_weights_update_finishes_and_weights_are_zero():
    vectors = f32([[1, 0], [0, 1]])
    mean = OrbMean(vectors)
    np.testing.assert_array_equal(mean.apply_weights(vectors), 0)
    assert mean.update() is True
    np.testing.assert_array_equal(mean.apply_weights(vectors), 0)


def test_instance_without_init_behaves_as_empty():
    mean = OrbMean.__new__(OrbMean)
    assert mean.update() is True
    mean.set_weights(np.zeros(0, dtype=F32))
    assert mean.apply_weights(np.zeros((0, 0), dtype=F32)).shape == (0,)
    with pytest.raises(ValueError):
        mean.set_weights(f32([1]))


THREE = [[1, 0, 0], [0.6, 0.8, 0], [0, 0.6, 0.8]]


def test_three_vectors_iterate_then_stay_done():
    vectors = f32(THREE)
    mean = OrbMean(vectors)
    mean.set_weights(f32([1, 2, 3]))
    results = [mean.update() for _ in range(40)]
    assert results[0] is False
    first_done = results.index(True)
    assert all(r is False for r in results[:first_done])
    assert all(r is True for r in results[first_done:])
    settled = mean.apply_weights(vectors)
    assert mean.update() is True
    np.testing.assert_array_equal(mean.apply_weights(vectors), settled)
    # The weights applied to the unit inputs give the mean direction itself.
    assert abs(np.linalg.norm(settled.astype(np.float64)) - 1) < 1e-6


def test_set_weights_restarts_the_iteration():
    vectors = f32(THREE)
    mean = OrbMean(vectors)
    mean.set_weights(f32([1, 2, 3]))
    first = [mean.update() for _ in range(40)]
    mean.set_weights(f32([1, 2, 3]))
    assert [mean.update() for _ in range(40)] == first
    mean.set_weights(f32([3, 2, 1]))
    assert mean.update() is False


def test_reinit_replaces_vectors_but_keeps_done():
    mean, _ = averaged(THREE, [1, 2, 3])
    mean.__init__(f32([[1, 0], [0, 1], [1, 1], [2, 0]]))
    # Still finished from the previous run until new weights are set.
    assert mean.update() is True
    with pytest.raises(ValueError):
        mean.apply_weights(f32(THREE))
    mean.set_weights(f32([1, 1, 0, 0]))
    assert mean.update() is True
    np.testing.assert_allclose(
        mean.apply_weights(f32([[1, 0], [0, 1], [0, 0], [0, 0]])), [0.7071068, 0.7071068], rtol=1e-6
    )


def test_failed_init_leaves_the_instance_usable():
    mean, _ = averaged([[1, 0], [0, 1]], [1, 1])
    with pytest.raises(ValueError):
        mean.__init__(f32([1, 2, 3]))
    np.testing.assert_allclose(mean.apply_weights(f32([[1, 0], [0, 1]])), [0.7071068, 0.7071068], rtol=1e-6)
