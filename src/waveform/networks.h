// The streaming networks of the waveform generator: the trunk (a 7-tap causal
// convolution, layer norms and four normalised residual blocks) and the
// branches (a 3-tap causal convolution and N unnormalised residual blocks).
// Each advances its own state by exactly one frame per call. Both generator
// forms use these; only the number of blocks per branch differs.
// Include only from AVX translation units.
#pragma once

#include <cstddef>

#include "core/batch.h"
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

// The networks for n streams (n <= BATCH_MAX), stream r with its own state
// s[r] and input x[r] (the conditioned frame for the trunk, the trunk output
// for a branch), each matrix read once for all n. Stream r's output (256
// floats, no activation applied) goes to out[r]: an address inside s[r],
// valid until that network runs again.
void trunk_batch(const TrunkParams& p, int n, TrunkState* const* s, const float* const* x, float** out) noexcept;

template <int N>
void branch_batch(const BranchParams<N>& p, int n, BranchState<N>* const* s, const float* const* y,
                  float** out) noexcept {
  const auto rings = batch_rows(s, n, [](BranchState<N>& b) { return &b.in_ring; });
  causal_conv_batch<BRANCH_CONV_TAPS, WAVEFORM_CHANNELS>(p.conv_weight, p.conv_bias, n, y, rings.data());
  for (int r = 0; r < n; ++r) out[r] = s[r]->in_ring.out;
  for (int b = 0; b < N; ++b) {
    const auto states = batch_rows(s, n, [b](BranchState<N>& st) { return &st.block_state[b]; });
    const auto next = batch_rows(s, n, [b](BranchState<N>& st) { return &st.block_state[b + 1 < N ? b + 1 : b]; });
    residual_block_batch(p.blocks[b], n, states.data(), out, false, b + 1 < N ? next.data() : nullptr);
    for (int r = 0; r < n; ++r) out[r] = states[r]->out;
  }
}

// One stream: x the conditioned input frame; returns the trunk output.
inline float* trunk(const TrunkParams& p, TrunkState& s, const float* x) noexcept {
  TrunkState* states[1] = {&s};
  float* out = nullptr;
  trunk_batch(p, 1, states, &x, &out);
  return out;
}

// One stream: y the trunk output; returns the branch output.
template <int N>
float* branch(const BranchParams<N>& p, BranchState<N>& s, const float* y) noexcept {
  BranchState<N>* states[1] = {&s};
  float* out = nullptr;
  branch_batch(p, 1, states, &y, &out);
  return out;
}

}  // namespace valtrea
