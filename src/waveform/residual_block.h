// One residual block of the waveform generator's networks:
//   v = u + W2 GELU(W1 N(dwconv33(u)) + b1) + b2
// with N the unscaled layer normalisation (trunk) or the identity (branches).
// Include only from AVX translation units.
#pragma once

#include <cstddef>

#include "core/constants.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "core/residual_block.h"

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

using ResidualBlockState = ResidualState<DEPTHWISE_TAPS, WAVEFORM_CHANNELS, WAVEFORM_EXPANDED_CHANNELS>;
static_assert(sizeof(ResidualBlockState) == sizeof(ConvRing<33, 256>) + 3072 + 1024);

// One stream: returns s.out.
inline float* residual_block(const ResidualBlockParams& p, ResidualBlockState& s, const float* u,
                             bool normalised) noexcept {
  ResidualBlockState* states[1] = {&s};
  residual_block_batch(p, 1, states, &u, normalised);
  return s.out;
}

}  // namespace valtrea
