// dense_f16 over 16-lane vectors. Compiled with -mavx512f and run only where
// selected_kernels() chose AVX-512. Includes nothing that defines inline
// functions or templates (only intrinsics, which are always inlined), so that
// no 512-bit instruction ends up in code shared with other translation units.
#include <immintrin.h>

#include "core/dense_avx512.h"

namespace valtrea {
namespace {

// Rows ahead (of 64 bytes each) that every weight stream is prefetched.
constexpr int PREFETCH_ROWS = 32;

// The zero-masking form with every lane selected is the plain conversion; it
// avoids GCC's false "may be used uninitialized" in the unmasked intrinsic.
inline __m512 widen16(const half* p) noexcept {
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// NB consecutive blocks of 32 outputs at once: 2 * NB independent chains of
// fused multiply-adds hide each other's latency, and each block's weights are
// one sequential stream, prefetched ahead.
template <int NB>
inline void dense_blocks(const half* W, int I, const float* x, float* y) noexcept {
  __m512 a[NB][2];
  for (int j = 0; j < NB; ++j) {
    a[j][0] = _mm512_loadu_ps(y + 32 * j);
    a[j][1] = _mm512_loadu_ps(y + 32 * j + 16);
  }
  const long stride = static_cast<long>(I) * 32;
  for (int i = 0; i < I; ++i) {
    const __m512 xi = _mm512_set1_ps(x[i]);
    for (int j = 0; j < NB; ++j) {
      const half* row = W + j * stride + 32 * i;
      // Near the end of its block, stream j runs on into stream j of the
      // next group of NB blocks, so that group starts with its rows at hand.
      const half* ahead = row + 32 * PREFETCH_ROWS + (i + PREFETCH_ROWS < I ? 0 : (NB - 1) * stride);
      _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      a[j][0] = _mm512_fmadd_ps(xi, widen16(row), a[j][0]);
      a[j][1] = _mm512_fmadd_ps(xi, widen16(row + 16), a[j][1]);
    }
  }
  for (int j = 0; j < NB; ++j) {
    _mm512_storeu_ps(y + 32 * j, a[j][0]);
    _mm512_storeu_ps(y + 32 * j + 16, a[j][1]);
  }
}

// G vectors through one block of 32 outputs: each row is widened once for
// all of them. With G = 12 the 24 accumulators and 2 weight vectors fit the
// 32 zmm registers and the inputs are broadcast straight from memory, so the
// widening costs 2 of every 26 vector operations.
template <int G>
inline void batch_group(const half* W, int I, const float* const* x, float* const* y, int offset) noexcept {
  __m512 a[G][2];
  const float* xs[G];
  for (int g = 0; g < G; ++g) {
    xs[g] = x[g];
    a[g][0] = _mm512_loadu_ps(y[g] + offset);
    a[g][1] = _mm512_loadu_ps(y[g] + offset + 16);
  }
  for (int i = 0; i < I; ++i) {
    const half* row = W + 32 * i;
    _mm_prefetch(reinterpret_cast<const char*>(row + 32 * PREFETCH_ROWS), _MM_HINT_T0);
    const __m512 w0 = widen16(row);
    const __m512 w1 = widen16(row + 16);
    for (int g = 0; g < G; ++g) {
      const __m512 xi = _mm512_set1_ps(xs[g][i]);
      a[g][0] = _mm512_fmadd_ps(xi, w0, a[g][0]);
      a[g][1] = _mm512_fmadd_ps(xi, w1, a[g][1]);
    }
  }
  for (int g = 0; g < G; ++g) {
    _mm512_storeu_ps(y[g] + offset, a[g][0]);
    _mm512_storeu_ps(y[g] + offset + 16, a[g][1]);
  }
}

constexpr int BATCH_GROUP = 12;

// batch_group<g> for g = 1 ... BATCH_GROUP.
template <int G = BATCH_GROUP>
inline void batch_group_of(int g, const half* W, int I, const float* const* x, float* const* y, int offset) noexcept {
  if constexpr (G > 0) {
    if (g == G) {
      batch_group<G>(W, I, x, y, offset);
    } else {
      batch_group_of<G - 1>(g, W, I, x, y, offset);
    }
  }
}

// Group k's size when n vectors go in as few, evenly sized groups of at most
// BATCH_GROUP as possible (16 vectors are 8 + 8, not 12 + 4, so that every
// group has enough independent chains to hide the multiply-add latency).
inline int even_group(int n, int k) noexcept {
  const int groups = (n + BATCH_GROUP - 1) / BATCH_GROUP;
  return n / groups + (k < n % groups ? 1 : 0);
}

}  // namespace

void dense_f16_batch_avx512(const half* W, int O, int I, int n, const float* const* x, float* const* y) noexcept {
  for (int b = 0; b < O / 32; ++b) {
    const half* wb = W + static_cast<long>(b) * I * 32;
    for (int r = 0, k = 0; r < n; ++k) {
      const int g = even_group(n, k);
      batch_group_of(g, wb, I, x + r, y + r, 32 * b);
      r += g;
    }
  }
}

void dense_f16_avx512(const half* W, int O, int I, const float* x, float* y) noexcept {
  const int blocks = O / 32;
  const long block_halves = static_cast<long>(I) * 32;
  int b = 0;
  for (; b + 4 <= blocks; b += 4) dense_blocks<4>(W + b * block_halves, I, x, y + 32 * b);
  for (; b + 2 <= blocks; b += 2) dense_blocks<2>(W + b * block_halves, I, x, y + 32 * b);
  if (b < blocks) dense_blocks<1>(W + b * block_halves, I, x, y + 32 * b);
}

}  // namespace valtrea
