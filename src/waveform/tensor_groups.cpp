/*
 * Builds the table that ties parameter-file entries, in file order, to the arrays they load into.
 * The trunk overload calls the residual-block one for its blocks and places each result after the
 * last. The order of the assignments is the file order, so moving one would send data to the wrong
 * tensor. The caller supplies room at out for the whole group.
 */
#include "waveform/tensor_groups.h"

namespace valtrea {

std::size_t append_specs(ConditioningParams& p, TensorSpec* out) noexcept {
  out[0] = dense_spec(p.phone_in_weight, WAVEFORM_CHANNELS, PHONE_CHANNELS);
  out[1] = vector_spec(p.phone_in_bias, WAVEFORM_CHANNELS);
  out[2] = vector_spec(p.pitch_embedding, PITCH_BINS * WAVEFORM_CHANNELS);
  out[3] = dense_spec(p.feature_in_weight, WAVEFORM_CHANNELS, PITCH_FEATURES);
  out[4] = vector_spec(p.feature_in_bias, WAVEFORM_CHANNELS);
  return CONDITIONING_TENSORS;
}

std::size_t append_specs(ResidualBlockParams& p, TensorSpec* out) noexcept {
  out[0] = depthwise_spec(p.dw_weight, WAVEFORM_CHANNELS, DEPTHWISE_TAPS);
  out[1] = vector_spec(p.dw_bias, WAVEFORM_CHANNELS);
  out[2] = dense_spec(p.pw1_weight, WAVEFORM_EXPANDED_CHANNELS, WAVEFORM_CHANNELS);
  out[3] = vector_spec(p.pw1_bias, WAVEFORM_EXPANDED_CHANNELS);
  out[4] = dense_spec(p.pw2_weight, WAVEFORM_CHANNELS, WAVEFORM_EXPANDED_CHANNELS);
  out[5] = vector_spec(p.pw2_bias, WAVEFORM_CHANNELS);
  return RESIDUAL_BLOCK_TENSORS;
}

std::size_t append_specs(TrunkParams& p, TensorSpec* out) noexcept {
  std::size_t n = 0;
  out[n++] = conv_spec(p.trunk_conv_weight, WAVEFORM_CHANNELS, WAVEFORM_CHANNELS, TRUNK_CONV_TAPS);
  out[n++] = vector_spec(p.trunk_conv_bias, WAVEFORM_CHANNELS);
  out[n++] = vector_spec(p.trunk_norm_gamma, WAVEFORM_CHANNELS);
  out[n++] = vector_spec(p.trunk_norm_beta, WAVEFORM_CHANNELS);
  // Four entries come before the loop, so block b starts at 4 + 6 * b. With the two final ones, n
  // ends at TRUNK_TENSORS.
  for (int b = 0; b < TRUNK_BLOCKS; ++b) n += append_specs(p.trunk_blocks[b], out + n);
  out[n++] = vector_spec(p.trunk_final_gamma, WAVEFORM_CHANNELS);
  out[n++] = vector_spec(p.trunk_final_beta, WAVEFORM_CHANNELS);
  return n;
}

}  // namespace valtrea
