// gelu_tanh over 16-lane vectors, the faithfully rounded hyperbolic tangent
// (tanh_faithful.h) in 8-lane double vectors: half the instructions of the
// 8-lane form for the activation that every expanded layer of every model
// runs on each of its values. Compiled with -mavx512f and run only where
// selected_kernels() chose AVX-512; includes nothing that defines inline
// functions or templates (only intrinsics, which are always inlined).
//
// The steps mirror tanh_faithful.h operation for operation (same constants,
// same operand order in min, the same fused multiply-adds), which is what
// keeps every lane's bits equal to the 8-lane form's.
#include <immintrin.h>

#include "core/gelu_avx512.h"

// GCC 12 builds the unmasked 512-bit intrinsics on an "undefined" pass-through
// value and then warns that it may be used uninitialized; nothing here is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace valtrea {
namespace {

// tanh(|y|) for eight lanes, in double.
inline __m512d tanh_abs_8_avx512(__m256 ay) noexcept {
  const __m512d z = _mm512_min_pd(_mm512_set1_pd(20.0), _mm512_mul_pd(_mm512_cvtps_pd(ay), _mm512_set1_pd(2.0)));
  const __m512d n = _mm512_roundscale_pd(_mm512_mul_pd(z, _mm512_set1_pd(1.4426950408889634)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d ln2_hi = _mm512_set1_pd(6.93147180369123816490e-01);
  const __m512d ln2_lo = _mm512_set1_pd(1.90821492927058770002e-10);
  __m512d r = _mm512_fnmadd_pd(n, ln2_hi, z);
  r = _mm512_fnmadd_pd(n, ln2_lo, r);

  __m512d p = _mm512_set1_pd(1.0 / 39916800.0);
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 3628800.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 362880.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 40320.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 5040.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 720.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 120.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 24.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0 / 6.0));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(0.5));
  p = _mm512_fmadd_pd(p, r, _mm512_set1_pd(1.0));
  p = _mm512_mul_pd(p, r);

  // 2^n, exact, through the exponent of a float (n is 0 ... 29).
  const __m256i ni = _mm512_cvtpd_epi32(n);
  const __m256 two_n_f = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(ni, _mm256_set1_epi32(127)), 23));
  const __m512d two_n = _mm512_cvtps_pd(two_n_f);
  const __m512d m = _mm512_fmadd_pd(two_n, p, _mm512_sub_pd(two_n, _mm512_set1_pd(1.0)));
  return _mm512_div_pd(m, _mm512_add_pd(m, _mm512_set1_pd(2.0)));
}

inline __m512 tanh_faithful_avx512(__m512 y) noexcept {
  const __m512i sign_mask = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  const __m512i bits = _mm512_castps_si512(y);
  const __m512 ay = _mm512_castsi512_ps(_mm512_andnot_si512(sign_mask, bits));
  const __m256 lo = _mm512_cvtpd_ps(tanh_abs_8_avx512(_mm512_castps512_ps256(ay)));
  const __m256 hi = _mm512_cvtpd_ps(tanh_abs_8_avx512(
      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(ay), 1))));
  const __m512 t = _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(lo)), _mm256_castps_pd(hi), 1));
  return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(t), _mm512_and_si512(bits, sign_mask)));
}

}  // namespace

int gelu_tanh_avx512(float* v, int n) noexcept {
  int c = 0;
  for (; c + 16 <= n; c += 16) {
    const __m512 x = _mm512_loadu_ps(v + c);
    const __m512 a = _mm512_mul_ps(_mm512_set1_ps(0.5f), x);
    const __m512 cubic = _mm512_mul_ps(_mm512_set1_ps(0.044715f), _mm512_mul_ps(x, x));
    const __m512 u = _mm512_fmadd_ps(cubic, x, x);
    const __m512 t = tanh_faithful_avx512(_mm512_mul_ps(_mm512_set1_ps(0.7978846f), u));
    _mm512_storeu_ps(v + c, _mm512_fmadd_ps(t, a, a));
  }
  return c;
}

}  // namespace valtrea
