// The depthwise step over 16-lane vectors. Compiled with -mavx512f and run
// only where selected_kernels() chose AVX-512; includes nothing that defines
// inline functions or templates (only intrinsics, which are always inlined).
//
// Up to 256 channels are held in 16 registers at once, so the taps are read
// row by row, each row one sequential stretch of the ring: the rings of a
// hop's many depthwise layers come from beyond the core's caches, and reading
// them a column of 32 channels at a time left most of their latency exposed.
#include <immintrin.h>

#include "core/depthwise_avx512.h"

namespace valtrea {
namespace {

inline __m512 widen16_avx512(const half* p) noexcept {
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Channels [c, c + 16 V) for every tap.
template <int V>
inline void depthwise_rows_avx512(const half* w, const half* bias, int K, int C, const float* const* taps, float* out,
                                  int c) noexcept {
  __m512 acc[V];
  for (int j = 0; j < V; ++j) acc[j] = widen16_avx512(bias + c + 16 * j);
  for (int k = 0; k < K; ++k) {
    const half* wk = w + static_cast<long>(k) * C + c;
    const float* xk = taps[k] + c;
    for (int j = 0; j < V; ++j) acc[j] = _mm512_fmadd_ps(widen16_avx512(wk + 16 * j), _mm512_loadu_ps(xk + 16 * j), acc[j]);
  }
  for (int j = 0; j < V; ++j) _mm512_storeu_ps(out + c + 16 * j, acc[j]);
}

// depthwise_rows_avx512<v> for v = 1 ... V.
template <int V = 16>
inline void depthwise_rows_of_avx512(int v, const half* w, const half* bias, int K, int C, const float* const* taps,
                                     float* out, int c) noexcept {
  if constexpr (V > 0) {
    if (v == V) {
      depthwise_rows_avx512<V>(w, bias, K, C, taps, out, c);
    } else {
      depthwise_rows_of_avx512<V - 1>(v, w, bias, K, C, taps, out, c);
    }
  }
}

}  // namespace

void depthwise_avx512(const half* w, const half* bias, int K, int C, const float* const* taps, float* out) noexcept {
  for (int c = 0; c < C; c += 256) {
    const int vectors = (C - c < 256 ? C - c : 256) / 16;
    depthwise_rows_of_avx512(vectors, w, bias, K, C, taps, out, c);
  }
}

}  // namespace valtrea
