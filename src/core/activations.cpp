#include "core/activations.h"

#include <immintrin.h>

#include "core/fast_exp.h"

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
