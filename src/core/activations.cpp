#include "core/activations.h"

#include <immintrin.h>

#include <cmath>

#include "core/fast_exp.h"
#include "core/gelu_avx512.h"
#include "core/half.h"
#include "core/kernel_select.h"
#include "core/tanh_faithful.h"

namespace valtrea {
namespace {

// Runs an 8-lane element-wise step over n floats in place. A tail shorter than
// eight lanes goes through a zero-padded copy, so nothing outside v[0..n) is touched.
template <typename Step>
inline void apply_8_lanes(float* v, int n, Step step) noexcept {
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    _mm256_storeu_ps(v + c, step(_mm256_loadu_ps(v + c)));
  }
  if (c < n) {
    alignas(32) float lanes[8] = {};
    for (int j = 0; c + j < n; ++j) lanes[j] = v[c + j];
    _mm256_store_ps(lanes, step(_mm256_load_ps(lanes)));
    for (int j = 0; c + j < n; ++j) v[c + j] = lanes[j];
  }
}

}  // namespace

void layer_norm(float* v, int n, const half* gamma, const half* beta) noexcept {
  if (n <= 0) return;
  // Sums in ascending order; each square is rounded to single precision before it is added.
  double s1 = 0.0;
  double s2 = 0.0;
  for (int c = 0; c < n; ++c) {
    s1 += static_cast<double>(v[c]);
    s2 += static_cast<double>(v[c] * v[c]);
  }
  const double eps = static_cast<double>(1e-5f);
  const double inv_n = 1.0 / static_cast<double>(n);
  const double mean = s1 * inv_n;
  double var = std::fma(-mean, mean, std::fma(s2, inv_n, eps));
  // The true value is at least eps; only the single-precision squares can pull
  // it below (a near-constant vector of large values), and a negative variance
  // would turn the whole vector into NaN. A NaN variance stays NaN.
  if (var < eps) var = eps;
  const double rstd = 1.0 / std::sqrt(var);
  const double shift = -mean * rstd;
  const float rstd_f = static_cast<float>(rstd);
  const float shift_f = static_cast<float>(shift);
  const bool scaled = gamma != nullptr && beta != nullptr;
  const __m256 rstd_v = _mm256_set1_ps(rstd_f);
  const __m256 shift_v = _mm256_set1_ps(shift_f);
  int c = 0;
  for (; c + 8 <= n; c += 8) {
    __m256 y = _mm256_fmadd_ps(_mm256_loadu_ps(v + c), rstd_v, shift_v);
    if (scaled) {
      const __m256 g = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gamma + c)));
      const __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(beta + c)));
      y = _mm256_fmadd_ps(g, y, b);
    }
    _mm256_storeu_ps(v + c, y);
  }
  for (; c < n; ++c) {
    float y = std::fma(v[c], rstd_f, shift_f);
    if (scaled) y = std::fma(half_to_float(gamma[c]), y, half_to_float(beta[c]));
    v[c] = y;
  }
}

void gelu_tanh(float* v, int n) noexcept {
  if (selected_kernels() == KernelSet::avx512) {
    const int done = gelu_tanh_avx512(v, n);
    v += done;
    n -= done;
  }
  apply_8_lanes(v, n, [](__m256 x) noexcept {
    const __m256 a = _mm256_mul_ps(_mm256_set1_ps(0.5f), x);                   // 0x3f000000
    const __m256 cubic = _mm256_mul_ps(_mm256_set1_ps(0.044715f), _mm256_mul_ps(x, x));  // 0x3d372713
    const __m256 u = _mm256_fmadd_ps(cubic, x, x);
    const __m256 t = tanh_faithful(_mm256_mul_ps(_mm256_set1_ps(0.7978846f), u));  // 0x3f4c422a
    return _mm256_fmadd_ps(t, a, a);
  });
}

void silu_fast(float* v, int n) noexcept {
  apply_8_lanes(v, n, [](__m256 x) noexcept { return _mm256_mul_ps(x, sigmoid_fast(x)); });
}

void elu_fast(float* v, int n) noexcept {
  apply_8_lanes(v, n, [](__m256 x) noexcept {
    const __m256 e = _mm256_add_ps(fast_exp(x), _mm256_set1_ps(-1.0f));
    // Ordered less-than: -0.0 and NaN are not below zero and keep their value.
    return _mm256_blendv_ps(x, e, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
  });
}

}  // namespace valtrea
