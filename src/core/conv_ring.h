// Streaming causal convolutions over hops: the state of one convolution with
// K taps over C channels, and the kernels that advance it by one frame.
// Include only from AVX translation units.
#pragma once

#include <cstdint>

#include "core/constants.h"

namespace valtrea {

// The input frame x of the kernels below must not lie inside the ring itself
// (its out is rewritten, and x is copied into a slot, during the call).
template <int K, int C>
struct alignas(64) ConvRing {
  float frames[K - 1][C];  // the K - 1 previous input frames, ring order
  alignas(64) float out[C];  // output of the current hop
  std::int32_t index;  // slot of the oldest frame; 0 in a new context
};
static_assert(sizeof(ConvRing<7, 256>) == 6 * 1024 + 1024 + 64);
static_assert(sizeof(ConvRing<3, 192>) == 2 * 768 + 768 + 64);
static_assert(sizeof(ConvRing<17, 256>) == 16 * 1024 + 1024 + 64);
static_assert(sizeof(ConvRing<33, 256>) == 32 * 1024 + 1024 + 64);
static_assert(sizeof(ConvRing<33, 192>) == 32 * 768 + 768 + 64);

// Full convolution: W is K consecutive blocked-32 [C][C] matrices (tap 0,
// the oldest frame, first), bias C values. ring.out = bias +
// sum_k W_k x(t - (K - 1) + k). Advances the ring; returns ring.out.
template <int K, int C>
float* causal_conv(const half* W, const half* bias, const float* x, ConvRing<K, C>& ring) noexcept;

// causal_conv for n rings at once (n <= BATCH_MAX), each with its own input
// x[r]: each tap's matrix is read once for all n. Same bits as n calls.
template <int K, int C>
void causal_conv_batch(const half* W, const half* bias, int n, const float* const* x, ConvRing<K, C>* const* rings) noexcept;

float* causal_conv7_256(const half* W, const half* bias, const float* x, ConvRing<7, 256>& ring) noexcept;
float* causal_conv3_256(const half* W, const half* bias, const float* x, ConvRing<3, 256>& ring) noexcept;

// Depthwise step: w tap-major (element k * C + c), bias C values.
// ring.out[c] = bias[c] + sum_k w[k][c] x(t - (K - 1) + k)[c], taps in
// ascending order, one fused multiply-add each. Advances the ring; returns ring.out.
template <int K, int C>
float* depthwise_step(const half* w, const half* bias, const float* x, ConvRing<K, C>& ring) noexcept;

// Prefetches part `part` of `parts` equal parts of the ring's remembered frames
// (what the ring's next step reads besides its input); changes nothing.
template <int K, int C>
void prefetch_frames(const ConvRing<K, C>& ring, int part, int parts) noexcept;

}  // namespace valtrea

#include "core/conv_ring_impl.h"
