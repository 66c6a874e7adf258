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

// G vectors (inputs x[g], outputs y[g] + offset) through 8 Q outputs of one
// block (W at the block's row 0, plus 8 Q for its upper half when Q = 2).
// Each row's weights are widened once and used for all G vectors; with G = 6
// and Q = 2 the 12 accumulators, 2 weight vectors and the broadcast input
// fill the 16 ymm registers, so the widening costs 2 of every 14 vector
// operations. Two vectors take a whole block (Q = 4): eight chains to hide
// the multiply-add latency instead of four.
template <int G, int Q, int I>
inline void batch_group(const half* W, const float* const* x, float* const* y, int offset) noexcept {
  __m256 a[G][Q];
  for (int g = 0; g < G; ++g) {
    for (int q = 0; q < Q; ++q) a[g][q] = _mm256_loadu_ps(y[g] + offset + 8 * q);
  }
  for (int i = 0; i < I; ++i) {
    const half* row = W + 32 * i;
    _mm_prefetch(reinterpret_cast<const char*>(row + 32 * PREFETCH_ROWS), _MM_HINT_T0);
    __m256 w[Q];
    for (int q = 0; q < Q; ++q) w[q] = widen8(row + 8 * q);
    for (int g = 0; g < G; ++g) {
      const __m256 xi = _mm256_broadcast_ss(x[g] + i);
      for (int q = 0; q < Q; ++q) a[g][q] = _mm256_fmadd_ps(xi, w[q], a[g][q]);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int q = 0; q < Q; ++q) _mm256_storeu_ps(y[g] + offset + 8 * q, a[g][q]);
  }
}

inline constexpr int BATCH_GROUP = 6;

// batch_group<g> for g = 1 ... BATCH_GROUP.
template <int I, int G = BATCH_GROUP>
inline void batch_group_of(int g, const half* W, const float* const* x, float* const* y, int offset) noexcept {
  if constexpr (G > 0) {
    if (g == G) {
      batch_group<G, 2, I>(W, x, y, offset);
    } else {
      batch_group_of<I, G - 1>(g, W, x, y, offset);
    }
  }
}

// The size of group k when n vectors go in as few groups of at most `most`
// as possible, sized evenly: every group then has enough independent chains
// of fused multiply-adds to hide their latency (8 vectors are 4 + 4, not 6 + 2).
inline int even_group(int n, int most, int k) noexcept {
  const int groups = (n + most - 1) / most;
  return n / groups + (k < n % groups ? 1 : 0);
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

// The 8-lane batch kernel: block by block, and within a block half by half,
// the vectors in even groups of at most BATCH_GROUP (two vectors: whole blocks).
// The first group streams the half block from memory; the others find it in
// the core's caches.
template <int O, int I>
inline void dense_f16_batch_avx(const half* W, int n, const float* const* x, float* const* y) noexcept {
  static_assert(O % 32 == 0 && I > 0, "blocked-32 needs whole blocks of 32 outputs");
  using dense_detail::BATCH_GROUP;
  if (n == 2) {
    for (int b = 0; b < O / 32; ++b) dense_detail::batch_group<2, 4, I>(W + static_cast<long>(b) * I * 32, x, y, 32 * b);
    return;
  }
  for (int b = 0; b < O / 32; ++b) {
    for (int h = 0; h < 2; ++h) {
      const half* wb = W + static_cast<long>(b) * I * 32 + 16 * h;
      const int offset = 32 * b + 16 * h;
      for (int r = 0, k = 0; r < n; ++k) {
        const int g = dense_detail::even_group(n, BATCH_GROUP, k);
        dense_detail::batch_group_of<I>(g, wb, x + r, y + r, offset);
        r += g;
      }
    }
  }
}

template <int O, int I>
inline void dense_f16_batch(const half* W, int n, const float* const* x, float* const* y) noexcept {
  if (n == 1) {
    dense_f16<O, I>(W, x[0], y[0]);  // one vector: the kernel that runs two blocks side by side
  } else if (selected_kernels() == KernelSet::avx512) {
    dense_f16_batch_avx512(W, O, I, n, x, y);
  } else {
    dense_f16_batch_avx<O, I>(W, n, x, y);
  }
}

// out[0..n) = widened bias.
inline void widen_bias(const half* bias, float* out, int n) noexcept {
  for (int c = 0; c < n; c += 8) {
    _mm256_storeu_ps(out + c, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c))));
  }
}

// y[r] = bias + W x[r] for r < n; bias: O halves.
template <int O, int I>
inline void dense_bias_batch(const half* W, const half* bias, int n, const float* const* x, float* const* y) noexcept {
  for (int r = 0; r < n; ++r) widen_bias(bias, y[r], O);
  dense_f16_batch<O, I>(W, n, x, y);
}

}  // namespace valtrea
