// Element-wise helpers shared by the networks. layer_norm and gelu_tanh run
// the chosen kernel set (kernels.h, the same bits in either); the fast
// sigmoid, tanh, SiLU and ELU are 8-lane only, because the 16-lane
// approximate reciprocal rounds differently from the 8-lane one.
// Include only from AVX translation units.
#pragma once

#include <immintrin.h>

#include "core/constants.h"
#include "core/fast_exp.h"
#include "core/kernels.h"

namespace valtrea {

// In place over n floats. Sums of v and of its single-precision squares in
// double precision, ascending; mean = S1/n, var = fma(-mean, mean, fma(S2, 1/n,
// eps)) with eps = 1e-5f widened, floored at eps (rounding of the squares can
// otherwise make it negative for a near-constant vector of large values);
// rstd = 1/sqrt(var), shift = -mean*rstd, both rounded to single; v = fma(v,
// rstd, shift). Then, with gamma and beta (binary16; both null for the
// unscaled form), v = fma(gamma, v, beta).
inline void layer_norm(float* v, int n, const half* gamma, const half* beta) noexcept {
  kernels().layer_norm(1, &v, n, gamma, beta);
}

// layer_norm of v[r] for r < count, each vector with the bits it gets alone;
// the vectors' sums run side by side (the same layer of many streams).
inline void layer_norm_batch(int count, float* const* v, int n, const half* gamma, const half* beta) noexcept {
  kernels().layer_norm(count, v, n, gamma, beta);
}

// 0.5*x*(1 + tanh(0.7978846*(x + 0.044715*x^3))), in place over n floats:
// a = 0.5*x; u = fma(0.044715*(x*x), x, x); t = tanh(0.7978846*u); fma(t, a, a).
// tanh is a faithfully rounded single-precision one (kernels_arch.h), which
// may differ from the C library's tanhf in the last bit.
inline void gelu_tanh(float* v, int n) noexcept { kernels().gelu_tanh(v, n); }

// Approximate reciprocal of (1 + fast_exp(-x)), 8 lanes; -x by flipping the
// sign bit. The reciprocal is the processor's (relative error <= 1.5 * 2^-12).
inline __m256 sigmoid_fast(__m256 x) noexcept {
  const __m256 neg = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
  return _mm256_rcp_ps(_mm256_add_ps(_mm256_set1_ps(1.0f), fast_exp(neg)));
}

// fma(r, 2, -1), r = approximate reciprocal of (1 + fast_exp(-2x)), 8 lanes.
// Absolute error about 2 * 1.5 * 2^-12 from the reciprocal; tanh_fast(0) is not exactly 0.
inline __m256 tanh_fast(__m256 x) noexcept {
  const __m256 e = fast_exp(_mm256_mul_ps(x, _mm256_set1_ps(-2.0f)));
  const __m256 r = _mm256_rcp_ps(_mm256_add_ps(_mm256_set1_ps(1.0f), e));
  return _mm256_fmadd_ps(r, _mm256_set1_ps(2.0f), _mm256_set1_ps(-1.0f));
}

// v = v * sigmoid_fast(v), in place; n a multiple of 8.
void silu_fast(float* v, int n) noexcept;
// v = fast_exp(v) + (-1) where v < 0, else v; in place; n a multiple of 8.
void elu_fast(float* v, int n) noexcept;

}  // namespace valtrea
