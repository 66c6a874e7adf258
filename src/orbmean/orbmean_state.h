// Layout of the averaging state behind an orbmean handle. Only the core and
// its native tests look inside; the Python type sees the opaque handle.
#pragma once

#include <cstdint>
#include <vector>

#include "orbmean/orbmean_core.h"

struct orbmean_state {
    std::uint64_t count = 0;            // n, number of input vectors
    std::uint64_t dim = 0;              // d, length of each vector
    bool done = false;                  // iteration finished or cannot proceed
    std::vector<float> weights;         // n, normalised to sum 1
    std::vector<float> vectors;         // n x d, row-major, rows of unit length (or zero)
    std::vector<float> mean;            // d, current estimate of the mean direction
    std::vector<float> linear_weights;  // n, combination of the input rows giving the estimate
    std::vector<float> tangents;        // n x d, scaled tangent of each input at the estimate
    std::vector<float> step;            // d, the last update step
    std::vector<float> scales;          // n, 1 / (eps + sinc(theta_i))
};

struct orbmean_handle {
    orbmean_state* state;
};

// Single-precision machine epsilon: the stop threshold of the iteration and
// the guard that keeps 1 / (eps + sinc) finite for antipodal inputs.
inline constexpr float orbmean_epsilon = 1.1920929e-07f;
static_assert(orbmean_epsilon == 0x1p-23f);

// sin(x) / x in single precision, with the series form near 0.
float orbmean_sinc(float x);

// Angle whose cosine is c; a cosine pushed slightly outside [-1, 1] by
// rounding gives 0 or pi (NaN stays NaN).
float orbmean_angle(float c);
