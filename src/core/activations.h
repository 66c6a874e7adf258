// Element-wise helpers shared by the networks. Include only from AVX translation units.
#pragma once

#include <immintrin.h>

#include "core/constants.h"

namespace valtrea {

// In place over n floats. Statistics in double precision; gamma and beta
// (binary16, optional: both null for the unscaled form) applied after.
void layer_norm(float* v, int n, const half* gamma, const half* beta) noexcept;

// 0.5*x*(1 + tanh(0.7978846*(x + 0.044715*x^3))) with the library's tanhf,
// in place over n floats.
void gelu_tanh(float* v, int n) noexcept;

// Approximate reciprocal of (1 + fast_exp(-x)), 8 lanes.
__m256 sigmoid_fast(__m256 x) noexcept;
// fma(r, 2, -1), r = approximate reciprocal of (1 + fast_exp(-2x)), 8 lanes.
__m256 tanh_fast(__m256 x) noexcept;

// v = v * sigmoid_fast(v), in place; n a multiple of 8.
void silu_fast(float* v, int n) noexcept;
// v = fast_exp(v) + (-1) where v < 0, else v; in place; n a multiple of 8.
void elu_fast(float* v, int n) noexcept;

}  // namespace valtrea
