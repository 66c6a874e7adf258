#include "waveform/networks.h"

#include "core/activations.h"

namespace valtrea {

float* trunk(const TrunkParams& p, TrunkState& s, const float* x) noexcept {
  float* t = causal_conv7_256(p.trunk_conv_weight, p.trunk_conv_bias, x, s.in_ring);
  layer_norm(t, WAVEFORM_CHANNELS, p.trunk_norm_gamma, p.trunk_norm_beta);
  for (int b = 0; b < TRUNK_BLOCKS; ++b) t = residual_block(p.trunk_blocks[b], s.block_state[b], t, true);
  layer_norm(t, WAVEFORM_CHANNELS, p.trunk_final_gamma, p.trunk_final_beta);
  return t;
}

}  // namespace valtrea
