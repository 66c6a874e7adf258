// One residual block of the waveform generator's networks:
//   v = u + W2 GELU(W1 N(dwconv33(u)) + b1) + b2
// with N the unscaled layer normalisation (trunk) or the identity (branches).
// Include only from AVX translation units.
#pragma once

#include <cstddef>

#include "core/constants.h"
#include "core/conv_ring.h"
#include "core/dense.h"

namespace valtrea {

inline constexpr int WAVEFORM_CHANNELS = 256;
inline constexpr int WAVEFORM_EXPANDED_CHANNELS = 768;
inline constexpr int DEPTHWISE_TAPS = 33;

// The six tensors of one block, packed as in the parameter file. Layouts after
// loading: dw_weight tap-major (k * 256 + c); pw1/pw2 blocked-32; biases plain.
struct alignas(64) ResidualBlockParams {
  half dw_weight[DEPTHWISE_TAPS * WAVEFORM_CHANNELS];
  half dw_bias[WAVEFORM_CHANNELS];
  half pw1_weight[WAVEFORM_EXPANDED_CHANNELS * WAVEFORM_CHANNELS];
  half pw1_bias[WAVEFORM_EXPANDED_CHANNELS];
  half pw2_weight[WAVEFORM_CHANNELS * WAVEFORM_EXPANDED_CHANNELS];
  half pw2_bias[WAVEFORM_CHANNELS];
};
static_assert(sizeof(ResidualBlockParams) == 805888);
static_assert(offsetof(ResidualBlockParams, dw_bias) == 16896);
static_assert(offsetof(ResidualBlockParams, pw1_weight) == 17408);
static_assert(offsetof(ResidualBlockParams, pw1_bias) == 410624);
static_assert(offsetof(ResidualBlockParams, pw2_weight) == 412160);
static_assert(offsetof(ResidualBlockParams, pw2_bias) == 805376);

// Per-stream state of one block. Only the ring's frames and index carry over
// between hops; hidden, the ring output and pw2_work are rewritten every hop.
struct alignas(64) ResidualBlockState {
  ConvRing<DEPTHWISE_TAPS, WAVEFORM_CHANNELS> dw_ring;
  alignas(64) float hidden[WAVEFORM_EXPANDED_CHANNELS];
  DenseWork pw2_work;  // out: the block's output frame
};
static_assert(sizeof(ResidualBlockState) == sizeof(ConvRing<33, 256>) + 3072 + 1024);

// Runs one block of n streams (n <= BATCH_MAX), stream r on the 256-float
// frame u[r] with state s[r] (u[r] must not alias any block state); stream r's
// output is s[r]->pw2_work.out, valid until the block runs again. Each matrix
// is read once for all n; every stream gets the bits it would get alone.
void residual_block_batch(const ResidualBlockParams& p, int n, ResidualBlockState* const* s, const float* const* u,
                          bool normalised) noexcept;

// One stream: returns s.pw2_work.out.
inline float* residual_block(const ResidualBlockParams& p, ResidualBlockState& s, const float* u,
                             bool normalised) noexcept {
  ResidualBlockState* states[1] = {&s};
  residual_block_batch(p, 1, states, &u, normalised);
  return s.pw2_work.out;
}

}  // namespace valtrea
