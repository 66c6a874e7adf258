// Definitions of the streaming convolution templates declared in conv_ring.h.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "core/dense.h"
#include "core/depthwise_avx512.h"
#include "core/kernel_select.h"

namespace valtrea {

template <int K, int C>
inline void ring_push(ConvRing<K, C>& ring, const float* x) noexcept {
  std::memcpy(ring.frames[ring.index], x, sizeof(float) * C);
  ring.index = ring.index + 1 == K - 1 ? 0 : ring.index + 1;
}

// The frames tap k sees, oldest first: K - 1 remembered ones from the slot
// at index on, then the current input.
template <int K, int C>
inline void ring_taps(const ConvRing<K, C>& ring, const float* x, const float* (&taps)[K]) noexcept {
  for (int k = 0; k < K - 1; ++k) taps[k] = ring.frames[(ring.index + k) % (K - 1)];
  taps[K - 1] = x;
}

template <int K, int C>
inline void causal_conv_batch(const half* W, const half* bias, int n, const float* const* x, ConvRing<K, C>* const* rings) noexcept {
  static_assert(K >= 2 && C % 32 == 0);
  const float* taps[K][BATCH_MAX];
  float* out[BATCH_MAX];
  for (int r = 0; r < n; ++r) {
    ConvRing<K, C>& ring = *rings[r];
    widen_bias(bias, ring.out, C);
    for (int k = 0; k < K - 1; ++k) taps[k][r] = ring.frames[(ring.index + k) % (K - 1)];
    taps[K - 1][r] = x[r];
    out[r] = ring.out;
  }
  for (int k = 0; k < K; ++k) dense_f16_batch<C, C>(W + static_cast<long>(k) * C * C, n, taps[k], out);
  for (int r = 0; r < n; ++r) ring_push(*rings[r], x[r]);
}

template <int K, int C>
inline float* causal_conv(const half* W, const half* bias, const float* x, ConvRing<K, C>& ring) noexcept {
  ConvRing<K, C>* rings[1] = {&ring};
  causal_conv_batch<K, C>(W, bias, 1, &x, rings);
  return ring.out;
}

// Channels [c, c + 8 * N) of the depthwise step: N independent 8-lane chains,
// so that the fused multiply-add latency of one chain hides behind the others,
// and each tap's frame is read in stretches of 32 N bytes.
template <int N, int K, int C>
inline void depthwise_lanes(const half* w, const half* bias, const float* const (&taps)[K], float* out, int c) noexcept {
  __m256 acc[N];
  for (int j = 0; j < N; ++j) {
    acc[j] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c + 8 * j)));
  }
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < N; ++j) {
      const __m256 wk = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k * C + c + 8 * j)));
      acc[j] = _mm256_fmadd_ps(wk, _mm256_loadu_ps(taps[k] + c + 8 * j), acc[j]);
    }
  }
  for (int j = 0; j < N; ++j) _mm256_storeu_ps(out + c + 8 * j, acc[j]);
}

template <int K, int C>
inline float* depthwise_step(const half* w, const half* bias, const float* x, ConvRing<K, C>& ring) noexcept {
  static_assert(K >= 2 && C % 8 == 0);
  const float* taps[K];
  ring_taps(ring, x, taps);
  if (C % 16 == 0 && selected_kernels() == KernelSet::avx512) {
    depthwise_avx512(w, bias, K, C, taps, ring.out);
  } else {
    int c = 0;
    for (; c + 64 <= C; c += 64) depthwise_lanes<8, K, C>(w, bias, taps, ring.out, c);
    for (; c + 32 <= C; c += 32) depthwise_lanes<4, K, C>(w, bias, taps, ring.out, c);
    for (; c < C; c += 8) depthwise_lanes<1, K, C>(w, bias, taps, ring.out, c);
  }
  ring_push(ring, x);
  return ring.out;
}

}  // namespace valtrea
