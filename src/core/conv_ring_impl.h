// Definitions of the streaming convolution templates declared in conv_ring.h.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "core/dense.h"

namespace valtrea {

template <int K, int C>
inline void ring_push(ConvRing<K, C>& ring, const float* x) noexcept {
  std::memcpy(ring.frames[ring.index], x, sizeof(float) * C);
  ring.index = ring.index + 1 == K - 1 ? 0 : ring.index + 1;
}

template <int K, int C>
inline float* causal_conv(const half* W, const float* x, ConvRing<K, C>& ring) noexcept {
  widen_bias(W + static_cast<long>(K) * C * C, ring.out, C);
  for (int k = 0; k < K; ++k) {
    const float* frame = k < K - 1 ? ring.frames[(ring.index + k) % (K - 1)] : x;
    dense_f16<C, C>(W + static_cast<long>(k) * C * C, frame, ring.out);
  }
  ring_push(ring, x);
  return ring.out;
}

template <int K, int C>
inline float* depthwise_step(const half* w, const half* bias, const float* x, ConvRing<K, C>& ring) noexcept {
  static_assert(C % 8 == 0);
  for (int c = 0; c < C; c += 8) {
    __m256 acc = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c)));
    for (int k = 0; k < K; ++k) {
      const float* frame = k < K - 1 ? ring.frames[(ring.index + k) % (K - 1)] : x;
      const __m256 wk = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k * C + c)));
      acc = _mm256_fmadd_ps(wk, _mm256_loadu_ps(frame + c), acc);
    }
    _mm256_storeu_ps(ring.out + c, acc);
  }
  ring_push(ring, x);
  return ring.out;
}

}  // namespace valtrea
