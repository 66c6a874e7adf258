// Definitions of the dense kernel templates declared in dense.h.
#pragma once

#include <immintrin.h>

#include "core/dense_avx512.h"
#include "core/kernel_select.h"

namespace valtrea {
namespace dense_detail {

// Rows ahead (of 64 bytes each) that every weight stream is prefetched: the
// weights of a hop come from the last-level cache, and asking early keeps
// enough reads in flight to run at its full bandwidth.
inline constexpr int PREFETCH_ROWS = 32;

inline __m256 widen8(const half* p) noexcept {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// NB consecutive blocks of 32 outputs (W at the first block's weights, y at
// its outputs). 4 * NB independent chains of fused multiply-adds hide each
// other's latency; each block's weights are one sequential stream.
template <int NB, int I>
inline void dense_blocks(const half* W, const float* x, float* y) noexcept {
  __m256 a[NB][4];
  for (int j = 0; j < NB; ++j) {
    for (int q = 0; q < 4; ++q) a[j][q] = _mm256_loadu_ps(y + 32 * j + 8 * q);
  }
  for (int i = 0; i < I; ++i) {
    const __m256 xi = _mm256_broadcast_ss(x + i);
    for (int j = 0; j < NB; ++j) {
      const half* row = W + static_cast<long>(j) * I * 32 + 32 * i;
      // Near the end of its block, stream j runs on into stream j of the
      // next group of NB blocks, so that group starts with its rows at hand.
      const long ahead = 32 * PREFETCH_ROWS + (i + PREFETCH_ROWS < I ? 0 : static_cast<long>(NB - 1) * I * 32);
      _mm_prefetch(reinterpret_cast<const char*>(row + ahead), _MM_HINT_T0);
      for (int q = 0; q < 4; ++q) a[j][q] = _mm256_fmadd_ps(xi, widen8(row + 8 * q), a[j][q]);
    }
  }
  for (int j = 0; j < NB; ++j) {
    for (int q = 0; q < 4; ++q) _mm256_storeu_ps(y + 32 * j + 8 * q, a[j][q]);
  }
}

// G frames (inputs x[g], outputs y[g] + 32 outputs of one block) through one
// block of weights: each row is widened once and used for every frame.
template <int G, int I>
inline void frame_group(const half* W, const float* const* x, float* const* y, int offset) noexcept {
  __m256 a[G][4];
  for (int g = 0; g < G; ++g) {
    for (int q = 0; q < 4; ++q) a[g][q] = _mm256_loadu_ps(y[g] + offset + 8 * q);
  }
  for (int i = 0; i < I; ++i) {
    const half* row = W + 32 * i;
    _mm_prefetch(reinterpret_cast<const char*>(row + 32 * PREFETCH_ROWS), _MM_HINT_T0);
    const __m256 w[4] = {widen8(row), widen8(row + 8), widen8(row + 16), widen8(row + 24)};
    for (int g = 0; g < G; ++g) {
      const __m256 xi = _mm256_broadcast_ss(x[g] + i);
      for (int q = 0; q < 4; ++q) a[g][q] = _mm256_fmadd_ps(xi, w[q], a[g][q]);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int q = 0; q < 4; ++q) _mm256_storeu_ps(y[g] + offset + 8 * q, a[g][q]);
  }
}

}  // namespace dense_detail

// The 8-lane kernel (AVX, FMA, F16C), two blocks of 32 outputs at a time.
template <int O, int I>
inline void dense_f16_avx(const half* W, const float* x, float* y) noexcept {
  static_assert(O % 32 == 0 && I > 0, "blocked-32 needs whole blocks of 32 outputs");
  constexpr int blocks = O / 32;
  constexpr long block_halves = static_cast<long>(I) * 32;
  for (int b = 0; b + 2 <= blocks; b += 2) dense_detail::dense_blocks<2, I>(W + b * block_halves, x, y + 32 * b);
  if constexpr (blocks % 2 != 0) {
    dense_detail::dense_blocks<1, I>(W + (blocks - 1) * block_halves, x, y + 32 * (blocks - 1));
  }
}

template <int O, int I>
inline void dense_f16(const half* W, const float* x, float* y) noexcept {
  static_assert(O % 32 == 0 && I > 0, "blocked-32 needs whole blocks of 32 outputs");
  if (selected_kernels() == KernelSet::avx512) {
    dense_f16_avx512(W, O, I, x, y);
  } else {
    dense_f16_avx<O, I>(W, x, y);
  }
}

template <int O, int I, int F>
inline void dense_f16_frames_avx(const half* W, const float* const (&x)[F], float* const (&y)[F]) noexcept {
  static_assert(O % 32 == 0 && I > 0 && F > 0, "blocked-32 needs whole blocks of 32 outputs");
  for (int b = 0; b < O / 32; ++b) {
    const half* wb = W + static_cast<long>(b) * I * 32;
    for (int f = 0; f + 2 <= F; f += 2) dense_detail::frame_group<2, I>(wb, x + f, y + f, 32 * b);
    if constexpr (F % 2 != 0) dense_detail::frame_group<1, I>(wb, x + (F - 1), y + (F - 1), 32 * b);
  }
}

template <int O, int I, int F>
inline void dense_f16_frames(const half* W, const float* const (&x)[F], float* const (&y)[F]) noexcept {
  if (selected_kernels() == KernelSet::avx512) {
    dense_f16_frames_avx512(W, O, I, F, x, y);
  } else {
    dense_f16_frames_avx<O, I, F>(W, x, y);
  }
}

// out[0..n) = widened bias.
inline void widen_bias(const half* bias, float* out, int n) noexcept {
  for (int c = 0; c < n; c += 8) {
    _mm256_storeu_ps(out + c, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c))));
  }
}

}  // namespace valtrea
