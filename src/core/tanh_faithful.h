// Single-precision hyperbolic tangent over 8 lanes, faithfully rounded, in
// place of a library tanhf call per value (the C library's takes tens of ns).
//
// Each lane is widened to double and tanh(|y|) = m / (m + 2) with
// m = e^(2|y|) - 1 computed without cancellation: 2|y| = n ln2 + r with
// |r| <= ln2/2, e^r - 1 = p(r) by its Taylor series to degree 11 (truncation
// below 1e-14 relative), m = 2^n p + (2^n - 1). The double result is within
// about 1e-13 relative of the true value, far inside half a float ulp
// (3e-8), so the final rounding to single yields one of the two floats that
// bracket tanh(y) (almost always the nearest). 2|y| is capped at 20, where
// tanh already rounds to 1 in single precision; signs, zeros and subnormals
// come out as tanhf gives them, a NaN stays NaN.
//
// Uses AVX, FMA and SSE integer operations only. Include only from
// translation units compiled with AVX, FMA and F16C.
#pragma once

#include <immintrin.h>

namespace valtrea {
namespace tanh_detail {

// tanh(|y|) for four lanes, in double.
inline __m256d tanh_abs_4(__m128 ay) noexcept {
  const __m256d z = _mm256_min_pd(_mm256_set1_pd(20.0), _mm256_mul_pd(_mm256_cvtps_pd(ay), _mm256_set1_pd(2.0)));
  const __m256d n = _mm256_round_pd(_mm256_mul_pd(z, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln2 split so that n * ln2_hi is exact for the small n that occur (0 ... 29).
  const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
  const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
  __m256d r = _mm256_fnmadd_pd(n, ln2_hi, z);
  r = _mm256_fnmadd_pd(n, ln2_lo, r);

  // p(r) = e^r - 1 = r (1 + r (1/2 + r (1/6 + ... + r/11!))).
  __m256d p = _mm256_set1_pd(1.0 / 39916800.0);
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 3628800.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 362880.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 40320.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5040.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 720.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 120.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6.0));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
  p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
  p = _mm256_mul_pd(p, r);

  // 2^n, exact: n (0 ... 29) as the exponent of a float, widened. A NaN lane
  // gives garbage here, but p is NaN already.
  const __m128i ni = _mm256_cvtpd_epi32(n);
  const __m128 two_n_f = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(ni, _mm_set1_epi32(127)), 23));
  const __m256d two_n = _mm256_cvtps_pd(two_n_f);
  const __m256d m = _mm256_fmadd_pd(two_n, p, _mm256_sub_pd(two_n, _mm256_set1_pd(1.0)));
  return _mm256_div_pd(m, _mm256_add_pd(m, _mm256_set1_pd(2.0)));
}

}  // namespace tanh_detail

inline __m256 tanh_faithful(__m256 y) noexcept {
  const __m256 sign_mask = _mm256_set1_ps(-0.0f);
  const __m256 ay = _mm256_andnot_ps(sign_mask, y);
  const __m128 lo = _mm256_cvtpd_ps(tanh_detail::tanh_abs_4(_mm256_castps256_ps128(ay)));
  const __m128 hi = _mm256_cvtpd_ps(tanh_detail::tanh_abs_4(_mm256_extractf128_ps(ay, 1)));
  const __m256 t = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
  return _mm256_or_ps(t, _mm256_and_ps(y, sign_mask));
}

}  // namespace valtrea
