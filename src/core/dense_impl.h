// Definitions of the dense kernel templates declared in dense.h.
#pragma once

#include <immintrin.h>

namespace valtrea {

inline constexpr int kDensePrefetchRows = 24;

template <int O, int I>
inline void dense_f16(const half* W, const float* x, float* y) noexcept {
  static_assert(O % 32 == 0 && I > 0, "blocked-32 needs whole blocks of 32 outputs");
  for (int b = 0; b < O / 32; ++b) {
    float* yb = y + 32 * b;
    __m256 a0 = _mm256_loadu_ps(yb);
    __m256 a1 = _mm256_loadu_ps(yb + 8);
    __m256 a2 = _mm256_loadu_ps(yb + 16);
    __m256 a3 = _mm256_loadu_ps(yb + 24);
    const half* wb = W + static_cast<long>(b) * I * 32;
    for (int i = 0; i < I; ++i) {
      const half* row = wb + 32 * i;
      // The whole matrix is one sequential stream (blocks follow each other);
      // asking for the line 24 rows ahead keeps it flowing when the weights
      // come from memory rather than cache (a prefetch past the end is harmless).
      _mm_prefetch(reinterpret_cast<const char*>(row + 32 * kDensePrefetchRows), _MM_HINT_T0);
      const __m256 xi = _mm256_broadcast_ss(x + i);
      a0 = _mm256_fmadd_ps(xi, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))), a0);
      a1 = _mm256_fmadd_ps(xi, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8))), a1);
      a2 = _mm256_fmadd_ps(xi, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16))), a2);
      a3 = _mm256_fmadd_ps(xi, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 24))), a3);
    }
    _mm256_storeu_ps(yb, a0);
    _mm256_storeu_ps(yb + 8, a1);
    _mm256_storeu_ps(yb + 16, a2);
    _mm256_storeu_ps(yb + 24, a3);
  }
}

// out[0..n) = widened bias.
inline void widen_bias(const half* bias, float* out, int n) noexcept {
  for (int c = 0; c < n; c += 8) {
    _mm256_storeu_ps(out + c, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c))));
  }
}

}  // namespace valtrea
