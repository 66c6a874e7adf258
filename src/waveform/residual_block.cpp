/*
 * Computes one frame of a residual block per stream: depthwise convolution, optional layer norm,
 * dense expansion, GELU, dense projection back, then the input added on top, with each stage
 * writing into buffers of that stream's state.
 */
#include "waveform/residual_block.h"

#include <immintrin.h>

#include "core/activations.h"
#include "core/batch.h"

namespace valtrea {

void residual_block_batch(const ResidualBlockParams& p, int n, ResidualBlockState* const* s, const float* const* u,
                          bool normalised) noexcept {
  const auto d = batch_rows(s, n, [](ResidualBlockState& b) { return b.dw_ring.out; });
  const auto hidden = batch_rows(s, n, [](ResidualBlockState& b) { return b.hidden; });
  const auto v = batch_rows(s, n, [](ResidualBlockState& b) { return b.pw2_work.out; });
  for (int r = 0; r < n; ++r) {
    // The ring remembers the block input u, not the normalised frame.
    depthwise_step<DEPTHWISE_TAPS, WAVEFORM_CHANNELS>(p.dw_weight, p.dw_bias, u[r], s[r]->dw_ring);
    if (normalised) layer_norm(d[r], WAVEFORM_CHANNELS, nullptr, nullptr);
  }
  dense_bias_batch<WAVEFORM_EXPANDED_CHANNELS, WAVEFORM_CHANNELS>(p.pw1_weight, p.pw1_bias, n, d.data(),
                                                                  hidden.data());
  for (int r = 0; r < n; ++r) gelu_tanh(hidden[r], WAVEFORM_EXPANDED_CHANNELS);
  dense_bias_batch<WAVEFORM_CHANNELS, WAVEFORM_EXPANDED_CHANNELS>(p.pw2_weight, p.pw2_bias, n, hidden.data(),
                                                                  v.data());
  // The skip connection reads u again after all other stages, so u must not point into this
  // block's own buffers. In a chain it is the previous block's pw2_work.out.
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < WAVEFORM_CHANNELS; c += 8) {
      _mm256_storeu_ps(v[r] + c, _mm256_add_ps(_mm256_loadu_ps(v[r] + c), _mm256_loadu_ps(u[r] + c)));
    }
  }
}

}  // namespace valtrea
