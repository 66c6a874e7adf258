"""The mean direction and linear weights OrbMean settles on, compared with
independent float64 computations of the weighted Fréchet mean on the sphere.

Tolerances. OrbMean stops once its step is shorter than 2**-23 ~ 1.2e-7 and
rounds every sum in single precision (sums of up to 64 rows of 256 terms),
so its direction is expected within a few 1e-7 rad of the exact mean: the
bound below, 2e-6 rad, leaves a factor of about ten. The estimate is never
re-normalised, so its length (and with it every blend made with the linear
weights) keeps an error of rounding origin that the iteration does not pull
back: for tight clusters it settles into a two-step cycle with a length error
observed up to ~2.3e-6 (and not growing with more steps). Those relative
errors are held to 5e-6.
"""

import numpy as np
import pytest

from valtrea.orbmean import OrbMean

F32 = np.float32
ANGLE_TOL = 2e-6
LENGTH_TOL = 5e-6


# --- float64 references -----------------------------------------------------------


def frechet_mean(vectors, weights, tol=1e-15, max_steps=10_000):
    """Weighted Fréchet mean of the row directions by Riemannian gradient
    descent with unit step, in float64. Angles come from atan2 of the
    perpendicular and parallel parts, and the estimate is re-normalised after
    every step."""
    u = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    w = weights / weights.sum()
    m = w @ u
    m /= np.linalg.norm(m)
    for _ in range(max_steps):
        along = u @ m
        perp = u - along[:, None] * m
        sin = np.linalg.norm(perp, axis=1)
        angle = np.arctan2(sin, along)
        ratio = np.divide(angle, sin, out=np.ones_like(angle), where=sin > 0)
        grad = (w * ratio) @ perp  # minus half the gradient of sum w * angle**2
        r = np.linalg.norm(grad)
        if r < tol:
            return m
        m = np.cos(r) * m + np.sin(r) * (grad / r)
        m /= np.linalg.norm(m)
    raise AssertionError("reference did not converge")


def reference_linear_weights(vectors, weights, mean):
    """Per row, the weight that rebuilds the mean from the unit rows at the
    exact optimum: w_i * t_i / sum_j w_j * t_j * cos(theta_j), t = theta/sin."""
    u = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    w = weights / weights.sum()
    along = u @ mean
    sin = np.linalg.norm(u - along[:, None] * mean, axis=1)
    angle = np.arctan2(sin, along)
    ratio = np.divide(angle, sin, out=np.ones_like(angle), where=sin > 0)
    return w * ratio / np.sum(w * ratio * along)


def angle_between(a, b):
    a = a / np.linalg.norm(a)
    b = b / np.linalg.norm(b)
    return 2 * np.arcsin(min(1.0, np.linalg.norm(a - b) / 2))


def test_reference_on_a_symmetric_set():
    # Four directions at 50 degrees around the z axis with equal weights
    # average to z exactly; unequal lengths must not matter.
    t = np.radians(50)
    rows = np.array([[np.sin(t), 0, np.cos(t)], [0, np.sin(t), np.cos(t)],
                     [-np.sin(t), 0, np.cos(t)], [0, -np.sin(t), np.cos(t)]])
    rows *= np.array([[1], [2], [3], [4]])
    np.testing.assert_allclose(frechet_mean(rows, np.ones(4)), [0, 0, 1], atol=1e-14)


def test_reference_is_a_minimum():
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((6, 5)) + 2
    w = rng.uniform(0.1, 1, 6)
    m = frechet_mean(rows, w)
    u = rows / np.linalg.norm(rows, axis=1, keepdims=True)

    def cost(p):
        p = p / np.linalg.norm(p)
        return np.sum(w * np.arccos(np.clip(u @ p, -1, 1)) ** 2)

    for _ in range(20):
        assert cost(m) <= cost(m + 1e-4 * rng.standard_normal(5))


# --- OrbMean against the references -----------------------------------------------


def run(vectors, weights, cap):
    """Sets, iterates up to cap steps and returns (instance, finished)."""
    mean = OrbMean(vectors)
    mean.set_weights(weights)
    for _ in range(cap):
        if mean.update():
            return mean, True
    return mean, False


def unit_rows(vectors):
    return (vectors / np.linalg.norm(vectors, axis=1, keepdims=True)).astype(F32)


def check_against_reference(vectors, weights, mean):
    v64 = vectors.astype(np.float64)
    w64 = weights.astype(np.float64)
    expected = frechet_mean(v64, w64)

    direction = mean.apply_weights(unit_rows(vectors)).astype(np.float64)
    assert angle_between(direction, expected) < ANGLE_TOL
    assert abs(np.linalg.norm(direction) - 1) < LENGTH_TOL

    # Applying the weights to the raw rows blends them as the exact linear
    # weights of the optimum do.
    blend = mean.apply_weights(vectors).astype(np.float64)
    exact = reference_linear_weights(v64, w64, expected) @ v64
    assert np.linalg.norm(blend - exact) < LENGTH_TOL * np.linalg.norm(exact)


SPREAD_SETS = [(n, d, seed) for seed, (n, d) in enumerate(
    [(2, 256), (3, 256), (7, 256), (16, 256), (33, 256), (64, 256), (64, 256), (64, 255), (5, 17), (12, 64)])]


@pytest.mark.parametrize("n, d, seed", SPREAD_SETS)
def test_well_spread_sets_converge_to_the_frechet_mean(n, d, seed):
    # Independent Gaussian rows in many dimensions are close to orthogonal:
    # the set is well spread and the iteration finishes in a few dozen steps.
    rng = np.random.default_rng(100 + seed)
    vectors = (rng.standard_normal((n, d)) * rng.uniform(0.3, 3.0, (n, 1))).astype(F32)
    weights = rng.uniform(0.1, 1.0, n).astype(F32)
    mean, finished = run(vectors, weights, cap=300)
    assert finished
    check_against_reference(vectors, weights, mean)


def cluster(rng, n, d, spread):
    centre = rng.standard_normal(d)
    centre /= np.linalg.norm(centre)
    return (centre + spread / np.sqrt(d) * rng.standard_normal((n, d))) * rng.uniform(0.5, 2.0, (n, 1))


@pytest.mark.parametrize("spread", [0.01, 0.05, 0.3, 1.0])
@pytest.mark.parametrize("n", [2, 8, 64])
def test_clustered_sets_are_accurate_after_a_capped_loop(n, spread):
    # Tight clusters need not report convergence (their step can settle just
    # above 2**-23), but after a bounded number of steps the estimate is as
    # accurate as for spread sets.
    rng = np.random.default_rng(int(1000 * spread) + n)
    vectors = cluster(rng, n, 256, spread).astype(F32)
    weights = rng.uniform(0.1, 1.0, n).astype(F32)
    mean, _ = run(vectors, weights, cap=60)
    check_against_reference(vectors, weights, mean)


@pytest.mark.parametrize("seed", range(6))
def test_on_a_circle_the_mean_is_the_weighted_mean_angle(seed):
    # In two dimensions, for directions within an arc shorter than pi, arc
    # lengths are differences of angles and the Fréchet mean is simply the
    # weighted mean angle: a reference that shares nothing with the others.
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 10))
    angles = rng.uniform(0.0, 2.5, n) + rng.uniform(-np.pi, np.pi)
    weights = rng.uniform(0.1, 1.0, n).astype(F32)
    lengths = rng.uniform(0.5, 2.0, n)
    vectors = (lengths[:, None] * np.stack([np.cos(angles), np.sin(angles)], axis=1)).astype(F32)
    mean, _ = run(vectors, weights, cap=200)
    # Angles of the float32 rows, not the drawn ones.
    actual = np.unwrap(np.arctan2(vectors[:, 1].astype(np.float64), vectors[:, 0].astype(np.float64)))
    target = np.sum(weights * actual) / np.sum(weights.astype(np.float64))
    direction = mean.apply_weights(unit_rows(vectors)).astype(np.float64)
    assert angle_between(direction, [np.cos(target), np.sin(target)]) < ANGLE_TOL


def test_an_input_opposite_the_mean_does_not_break_the_weights():
    # The lighter input sits exactly opposite the estimate, where theta = pi
    # and sin(theta) / theta ~ 0; the guard in 1 / (eps + sinc) keeps its
    # scale finite and its tangent is zero, so the estimate stays put.
    vectors = np.array([[1, 0], [-1, 0]], dtype=F32)
    mean, finished = run(vectors, np.array([2, 1], dtype=F32), cap=5)
    assert finished
    direction = mean.apply_weights(vectors)
    assert np.isfinite(direction).all()
    np.testing.assert_allclose(direction, [1, 0], atol=1e-6)
