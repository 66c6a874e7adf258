/*
 * Advances the trunk of n streams by one frame, with out[r] following the signal from the
 * convolution's buffer through each block's buffer in that stream's state.
 */
#include "waveform/networks.h"

#include "core/activations.h"

namespace valtrea {

void trunk_batch(const TrunkParams& p, int n, TrunkState* const* s, const float* const* x, float** out) noexcept {
  const auto rings = batch_rows(s, n, [](TrunkState& t) { return &t.in_ring; });
  causal_conv_batch<TRUNK_CONV_TAPS, WAVEFORM_CHANNELS>(p.trunk_conv_weight, p.trunk_conv_bias, n, x, rings.data());
  for (int r = 0; r < n; ++r) out[r] = s[r]->in_ring.out;
  layer_norm_batch(n, out, WAVEFORM_CHANNELS, p.trunk_norm_gamma, p.trunk_norm_beta);
  for (int b = 0; b < TRUNK_BLOCKS; ++b) {
    const auto states = batch_rows(s, n, [b](TrunkState& t) { return &t.block_state[b]; });
    // The last block has no successor, so the index stays at b to keep it in bounds; that list
    // goes unused, as nullptr is passed instead.
    const auto next = batch_rows(s, n, [b](TrunkState& t) { return &t.block_state[b + 1 < TRUNK_BLOCKS ? b + 1 : b]; });
    residual_block_batch(p.trunk_blocks[b], n, states.data(), out, true, b + 1 < TRUNK_BLOCKS ? next.data() : nullptr);
    for (int r = 0; r < n; ++r) out[r] = states[r]->out;
  }
  layer_norm_batch(n, out, WAVEFORM_CHANNELS, p.trunk_final_gamma, p.trunk_final_beta);
}

}  // namespace valtrea
