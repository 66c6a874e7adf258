// The streaming networks of the waveform generator: the trunk (a 7-tap causal
// convolution, layer norms and four normalised residual blocks) and the
// branches (a 3-tap causal convolution and N unnormalised residual blocks).
// Each advances its own state by exactly one frame per call. Both generator
// forms use these; only the number of blocks per branch differs.
// Include only from AVX translation units.
#pragma once

#include <cstddef>

#include "core/conv_ring.h"
#include "waveform/residual_block.h"

namespace valtrea {

inline constexpr int TRUNK_CONV_TAPS = 7;
inline constexpr int BRANCH_CONV_TAPS = 3;
inline constexpr int TRUNK_BLOCKS = 4;

// Trunk tensors, packed in file order.
struct alignas(64) TrunkParams {
  half trunk_conv_weight[TRUNK_CONV_TAPS * WAVEFORM_CHANNELS * WAVEFORM_CHANNELS];  // seven blocked-32 matrices
  half trunk_conv_bias[WAVEFORM_CHANNELS];
  half trunk_norm_gamma[WAVEFORM_CHANNELS];
  half trunk_norm_beta[WAVEFORM_CHANNELS];
  ResidualBlockParams trunk_blocks[TRUNK_BLOCKS];
  half trunk_final_gamma[WAVEFORM_CHANNELS];
  half trunk_final_beta[WAVEFORM_CHANNELS];
};
static_assert(sizeof(TrunkParams) == 4474368 - 330752);
static_assert(offsetof(TrunkParams, trunk_conv_bias) == 1248256 - 330752);
static_assert(offsetof(TrunkParams, trunk_blocks) == 1249792 - 330752);
static_assert(offsetof(TrunkParams, trunk_final_gamma) == 4473344 - 330752);

struct alignas(64) TrunkState {
  ConvRing<TRUNK_CONV_TAPS, WAVEFORM_CHANNELS> in_ring;
  ResidualBlockState block_state[TRUNK_BLOCKS];
};

// Branch tensors, packed in file order: the conv weight (three blocked-32
// matrices, tap 0 first), its bias, then the N blocks.
template <int N>
struct alignas(64) BranchParams {
  half conv_weight[BRANCH_CONV_TAPS * WAVEFORM_CHANNELS * WAVEFORM_CHANNELS];
  half conv_bias[WAVEFORM_CHANNELS];
  ResidualBlockParams blocks[N];
};
static_assert(sizeof(BranchParams<1>) == 393216 + 512 + 805888);
static_assert(sizeof(BranchParams<2>) == 6479872 - 4474368);
static_assert(offsetof(BranchParams<2>, blocks) == 4868096 - 4474368);

template <int N>
struct alignas(64) BranchState {
  ConvRing<BRANCH_CONV_TAPS, WAVEFORM_CHANNELS> in_ring;
  ResidualBlockState block_state[N];
};

// x: the conditioned input frame. Returns the trunk output (256 floats),
// valid until the trunk runs again.
float* trunk(const TrunkParams& p, TrunkState& s, const float* x) noexcept;

// y: the trunk output. Returns the branch output (256 floats), valid until the
// branch runs again. No activation is applied here.
template <int N>
float* branch(const BranchParams<N>& p, BranchState<N>& s, const float* y) noexcept {
  float* h = causal_conv3_256(p.conv_weight, p.conv_bias, y, s.in_ring);
  for (int b = 0; b < N; ++b) h = residual_block(p.blocks[b], s.block_state[b], h, false);
  return h;
}

}  // namespace valtrea
