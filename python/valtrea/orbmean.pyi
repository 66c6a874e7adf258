"""Weighted spherical mean of a set of vectors, as linear weights.

The mean direction is the point of the unit sphere that minimises the weighted
sum of squared arc lengths to the (normalised) input rows. It is not returned
directly: once it has converged, ``apply_weights`` combines the rows of any
array shaped like the inputs with one linear weight per row, for example to
blend the un-normalised speaker embeddings the directions came from.

Typical use::

    mean = OrbMean(embeddings)          # (n, d) float32
    mean.set_weights(weights)           # (n,) float32, positive total
    for _ in range(100):                # always cap the loop, see update()
        if mean.update():
            break
    blended = mean.apply_weights(embeddings)   # (d,) float32

All arithmetic is single precision.
"""

import numpy as np
import numpy.typing as npt

class OrbMean:
    """Iterative weighted Fréchet mean on the unit sphere.

    Not subclassable. Each instance owns its state; do not use one instance
    from two threads at once.
    """

    def __init__(self, array: npt.NDArray[np.float32], /) -> None:
        """Set the (n, d) float32 input vectors; each non-zero row is scaled to
        unit length (all-zero rows stay zero).

        Raises TypeError "Array must be float32" and ValueError "Input must be
        a 2D array". Calling ``__init__`` again replaces the vectors but not
        the rest of the state: call ``set_weights`` before using the results.
        """

    def set_weights(self, weights: npt.NDArray[np.float32], /) -> None:
        """Set the n float32 weights and start a new iteration from the
        weighted mean of the unit vectors.

        The weights are normalised to sum 1. Degenerate input is not an
        error: weights whose total is 0, negative or NaN, a weighted mean of
        length 0 (for example two opposite vectors with equal weights), or
        n = 0 or d = 0 finish the iteration at once, and ``apply_weights``
        then returns zeros.

        Raises TypeError "Weights must be float32", ValueError "Weights must
        be a 1D array", and ValueError when the length is not n.
        """

    def update(self) -> bool:
        """Take one step of the iteration; ``True`` once it has finished
        (the step is shorter than 2**-23) or cannot proceed, after which
        further calls return ``True`` without changing anything.

        There is no built-in iteration limit, and callers must impose one:
        the estimate is not re-normalised between steps, so for some tightly
        clustered sets its single-precision rounding keeps the step at about
        2e-7 to 4e-7, above 2**-23, and ``update`` never returns ``True``
        even though the mean direction is already accurate to about 5e-8.
        Stopping after a fixed number of steps (a few dozen are enough for
        well-spread sets; tight clusters start close to their mean and need
        fewer) gives a result just as accurate.
        """

    def apply_weights(self, array: npt.NDArray[np.float32], /) -> npt.NDArray[np.float32]:
        """Return the (d,) float32 sum of the rows of an (n, d) float32 array,
        each multiplied by its linear weight for the current estimate.

        Applied to the normalised input rows this gives the mean direction;
        applied to other rows (such as the un-normalised inputs) it blends
        them alike. May be called at any time; zeros before the first
        ``set_weights`` and after degenerate input.

        Raises TypeError "Array must be float32", ValueError "Input must be a
        2D array", and ValueError when the shape is not (n, d).
        """
