// The pitch estimator's parameter file: 52 binary16 tensors in a fixed order,
// rearranged at load time into the layouts the network's kernels stream.
#include <array>
#include <cstddef>

#include "core/param_file.h"
#include "pitch/pitch.h"
#include "pitch/pitch_model.h"

namespace valtrea {
namespace {

constexpr int C = PITCH_CHANNELS;

// A vector: stored as in the file.
TensorSpec vector_tensor(half* dest, int n) noexcept { return TensorSpec{dest, 1, n, 1, false}; }
// A dense weight [O][I]: blocked-32.
TensorSpec dense_tensor(half* dest, int O, int I) noexcept { return TensorSpec{dest, O, I, 1, true}; }

inline constexpr std::size_t PITCH_TENSOR_COUNT = 52;

std::array<TensorSpec, PITCH_TENSOR_COUNT> pitch_tensor_specs(PitchModel& model) noexcept {
  PitchParameters& p = model.parameters;
  std::array<TensorSpec, PITCH_TENSOR_COUNT> tensors{};
  std::size_t n = 0;
  tensors[n++] = dense_tensor(p.spectral_fc1_weight, C, C);
  tensors[n++] = vector_tensor(p.spectral_fc1_bias, C);
  tensors[n++] = dense_tensor(p.spectral_fc2_weight, C, C);
  tensors[n++] = vector_tensor(p.spectral_fc2_bias, C);
  tensors[n++] = dense_tensor(p.lag_fc1_weight, C, PITCH_LAGS);
  tensors[n++] = vector_tensor(p.lag_fc1_bias, C);
  tensors[n++] = dense_tensor(p.lag_fc2_weight, C, C);
  tensors[n++] = vector_tensor(p.lag_fc2_bias, C);
  // [O][I][K] with the tap fastest: one blocked-32 matrix per tap, tap 0 first.
  tensors[n++] = TensorSpec{p.merge_conv_weight, C, C, PITCH_MERGE_TAPS, true};
  tensors[n++] = vector_tensor(p.merge_conv_bias, C);
  tensors[n++] = vector_tensor(p.merge_norm_gamma, C);
  tensors[n++] = vector_tensor(p.merge_norm_beta, C);
  for (PitchResidualParameters& block : p.blocks) {
    // [C][1][K]: the blocked-32 rule with one input is the tap-major transpose.
    tensors[n++] = TensorSpec{block.dw_weight, C, 1, PITCH_DW_TAPS, true};
    tensors[n++] = vector_tensor(block.dw_bias, C);
    tensors[n++] = dense_tensor(block.pw1_weight, PITCH_EXPANDED, C);
    tensors[n++] = vector_tensor(block.pw1_bias, PITCH_EXPANDED);
    tensors[n++] = dense_tensor(block.pw2_weight, C, PITCH_EXPANDED);
    tensors[n++] = vector_tensor(block.pw2_bias, C);
  }
  tensors[n++] = vector_tensor(p.final_norm_gamma, C);
  tensors[n++] = vector_tensor(p.final_norm_beta, C);
  tensors[n++] = dense_tensor(p.head_weight, PITCH_BINS, C);
  tensors[n++] = vector_tensor(p.head_bias, PITCH_BINS);
  static_assert(12 + 6 * PITCH_BLOCKS + 4 == PITCH_TENSOR_COUNT);
  return tensors;
}

}  // namespace

vt_status pitch_estimator_read_parameters(PitchModel* model, const ParameterSource& source) noexcept {
  const std::array<TensorSpec, PITCH_TENSOR_COUNT> specs = pitch_tensor_specs(*model);
  return read_parameters(source, specs.data(), specs.size());
}

}  // namespace valtrea
