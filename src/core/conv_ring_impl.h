// Definitions of the streaming convolution templates declared in conv_ring.h.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "core/dense.h"
#include "core/kernels.h"

namespace valtrea {

// Advances streaming convolutions by one frame. The K - 1 remembered frames and the current input
// are lined up oldest first as pointers, the weights are applied into ring.out, and only then does
// the input overwrite the oldest slot. The taps point into the ring itself, so pushing earlier
// would replace the frame that tap 0 still has to read.
template <int K, int C>
inline void ring_push(ConvRing<K, C>& ring, const float* x) noexcept {
  std::memcpy(ring.frames[ring.index], x, sizeof(float) * C);
  ring.index = ring.index + 1 == K - 1 ? 0 : ring.index + 1;
}

// The frames tap k sees, oldest first: K - 1 remembered ones from the slot
// at index on, then the current input.
template <int K, int C>
inline void ring_taps(const ConvRing<K, C>& ring, const float* x, const float* (&taps)[K]) noexcept {
  // With K = 7 and index 4, taps 0 to 5 read slots 4, 5, 0, 1, 2, 3.
  for (int k = 0; k < K - 1; ++k) taps[k] = ring.frames[(ring.index + k) % (K - 1)];
  taps[K - 1] = x;
}

template <int K, int C>
inline void prefetch_frames(const ConvRing<K, C>& ring, int part, int parts) noexcept {
  constexpr int LINES = static_cast<int>(sizeof(ring.frames) / 64);
  const char* frames = reinterpret_cast<const char*>(ring.frames);
  // Neighbouring parts share a bound, so uneven splits leave no gap: 96 lines in 5 parts break at
  // 19, 38, 57 and 76.
  for (int l = part * LINES / parts; l < (part + 1) * LINES / parts; ++l) _mm_prefetch(frames + 64 * l, _MM_HINT_T0);
}

template <int K, int C>
inline void causal_conv_batch(const half* W, const half* bias, int n, const float* const* x, ConvRing<K, C>* const* rings) noexcept {
  static_assert(K >= 2 && C % 32 == 0);
  const float* taps[K][BATCH_MAX];
  float* out[BATCH_MAX];
  for (int r = 0; r < n; ++r) {
    ConvRing<K, C>& ring = *rings[r];
    // The dense kernel adds to its output, so the bias must replace the previous hop's values
    // first.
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

template <int K, int C>
inline float* depthwise_step(const half* w, const half* bias, const float* x, ConvRing<K, C>& ring) noexcept {
  static_assert(K >= 2 && C % 8 == 0);
  const float* taps[K];
  ring_taps(ring, x, taps);
  constexpr int shape = depthwise_shape_index(K, C);
  // A negative shape has no table entry, so the general kernel takes K and C as arguments.
  if constexpr (shape >= 0) {
    kernels().depthwise[shape](w, bias, taps, ring.out);
  } else {
    kernels().depthwise_any(w, bias, K, C, taps, ring.out);
  }
  ring_push(ring, x);
  return ring.out;
}

}  // namespace valtrea
