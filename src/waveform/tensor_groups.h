// Parameter-file entries of the tensor groups that both generator forms share,
// in file order. Each function appends its entries at `out` and returns how
// many it wrote, so a form's reader builds its table group by group.
#pragma once

#include <cstddef>

#include "core/param_file.h"
#include "waveform/conditioning.h"
#include "waveform/networks.h"

namespace valtrea {

// Plain vector of n halves.
constexpr TensorSpec vector_spec(half* dest, int n) noexcept { return TensorSpec{dest, n, 1, 1, false}; }
// Dense weight [O][I], blocked-32 in memory.
constexpr TensorSpec dense_spec(half* dest, int O, int I) noexcept { return TensorSpec{dest, O, I, 1, true}; }
// Convolution weight [O][I][K]: K blocked-32 matrices, tap 0 first.
constexpr TensorSpec conv_spec(half* dest, int O, int I, int K) noexcept { return TensorSpec{dest, O, I, K, true}; }
// Depthwise weight [C][K] (one input per channel): tap-major, element k * C + c.
constexpr TensorSpec depthwise_spec(half* dest, int C, int K) noexcept { return TensorSpec{dest, C, 1, K, true}; }

inline constexpr std::size_t CONDITIONING_TENSORS = 5;
inline constexpr std::size_t RESIDUAL_BLOCK_TENSORS = 6;
inline constexpr std::size_t TRUNK_TENSORS = 6 + TRUNK_BLOCKS * RESIDUAL_BLOCK_TENSORS;
template <int N>
inline constexpr std::size_t BRANCH_TENSORS = 2 + N * RESIDUAL_BLOCK_TENSORS;

std::size_t append_specs(ConditioningParams& p, TensorSpec* out) noexcept;
std::size_t append_specs(ResidualBlockParams& p, TensorSpec* out) noexcept;
std::size_t append_specs(TrunkParams& p, TensorSpec* out) noexcept;

template <int N>
std::size_t append_specs(BranchParams<N>& p, TensorSpec* out) noexcept {
  std::size_t n = 0;
  out[n++] = conv_spec(p.conv_weight, WAVEFORM_CHANNELS, WAVEFORM_CHANNELS, BRANCH_CONV_TAPS);
  out[n++] = vector_spec(p.conv_bias, WAVEFORM_CHANNELS);
  for (int b = 0; b < N; ++b) n += append_specs(p.blocks[b], out + n);
  return n;
}

}  // namespace valtrea
