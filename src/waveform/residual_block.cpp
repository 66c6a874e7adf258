#include "waveform/residual_block.h"

#include <immintrin.h>

#include "core/activations.h"

namespace valtrea {

float* residual_block(const ResidualBlockParams& p, ResidualBlockState& s, const float* u, bool normalised) noexcept {
  // The ring remembers the block input u, not the normalised frame.
  float* d = depthwise_step<DEPTHWISE_TAPS, WAVEFORM_CHANNELS>(p.dw_weight, p.dw_bias, u, s.dw_ring);
  if (normalised) layer_norm(d, WAVEFORM_CHANNELS, nullptr, nullptr);
  widen_bias(p.pw1_bias, s.hidden, WAVEFORM_EXPANDED_CHANNELS);
  dense_f16<WAVEFORM_EXPANDED_CHANNELS, WAVEFORM_CHANNELS>(p.pw1_weight, d, s.hidden);
  gelu_tanh(s.hidden, WAVEFORM_EXPANDED_CHANNELS);
  float* v = dense_768_to_256(p.pw2_weight, p.pw2_bias, s.hidden, s.pw2_work);
  for (int c = 0; c < WAVEFORM_CHANNELS; c += 8) {
    _mm256_storeu_ps(v + c, _mm256_add_ps(_mm256_loadu_ps(v + c), _mm256_loadu_ps(u + c)));
  }
  return v;
}

}  // namespace valtrea
