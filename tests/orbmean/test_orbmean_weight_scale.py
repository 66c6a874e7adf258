"""Weights of any finite positive total are normalised: a total so small that
its reciprocal overflows (denormal weights), or a sum of finite weights that
overflows, gives the same mean as the same proportions at ordinary scale,
not NaN or zeros."""

import numpy as np
import pytest

from valtrea.orbmean import OrbMean

VECTORS = np.array([[3, 0, 1], [0, 4, 1], [1, 1, -2]], np.float32)


def blended(vectors, weights):
    mean = OrbMean(vectors)
    mean.set_weights(np.asarray(weights, np.float32))
    for _ in range(100):
        if mean.update():
            break
    return mean.apply_weights(vectors)


@pytest.mark.parametrize("scale", [1e-40, 1e-44, 2e-39, 1e37, 1.5e38])
def test_weight_scale_does_not_change_the_mean(scale):
    proportions = np.array([1.0, 2.0, 1.0])
    expected = blended(VECTORS, proportions)
    weights = (proportions * scale).astype(np.float32)
    assert np.all(weights > 0) and np.all(np.isfinite(weights))
    # Denormal weights keep only a few significant bits of the proportions.
    got = blended(VECTORS, weights)
    np.testing.assert_allclose(got, expected, rtol=2e-2 if scale < 1e-38 else 1e-5)


def test_a_single_smallest_weight_selects_its_vector():
    vector = np.array([[-1.96875, 1.140625, 0.53125]], np.float32)
    got = blended(vector, [1.4e-45])
    np.testing.assert_allclose(got, vector[0], rtol=1e-6)
