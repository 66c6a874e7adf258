// The pitch estimator's network: spectral and lag branches, their sum mixed
// over three hops, six residual blocks with 33-hop depthwise filters, and the
// head that maps the result to 384 class logits.
#include "core/activations.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "pitch/pitch_model.h"

namespace valtrea {
namespace {

constexpr int C = PITCH_CHANNELS;

// out = bias + W x, then GELU: the first layer of a branch.
template <int I>
void branch_hidden(const half* W, const half* bias, const float* x, float* out) noexcept {
  widen_bias(bias, out, C);
  dense_f16<C, I>(W, x, out);
  gelu_tanh(out, C);
}

void add_in_place(float* y, const float* x, int n) noexcept {
  for (int c = 0; c < n; c += 8) {
    _mm256_storeu_ps(y + c, _mm256_add_ps(_mm256_loadu_ps(y + c), _mm256_loadu_ps(x + c)));
  }
}

}  // namespace

void pitch_network(const PitchParameters& p, PitchContextBlock& context) noexcept {
  branch_hidden<C>(p.spectral_fc1_weight, p.spectral_fc1_bias, context.spectral_features, context.spectral_hidden);
  widen_bias(p.spectral_fc2_bias, context.spectral_out, C);
  dense_f16<C, C>(p.spectral_fc2_weight, context.spectral_hidden, context.spectral_out);

  branch_hidden<PITCH_LAGS>(p.lag_fc1_weight, p.lag_fc1_bias, context.lag_features, context.lag_hidden);
  widen_bias(p.lag_fc2_bias, context.lag_out, C);
  dense_f16<C, C>(p.lag_fc2_weight, context.lag_hidden, context.lag_out);

  float* merged = context.spectral_out;
  add_in_place(merged, context.lag_out, C);

  float* u = causal_conv<PITCH_MERGE_TAPS, C>(p.merge_conv_weight, p.merge_conv_bias, merged, context.merge_ring);
  layer_norm(u, C, p.merge_norm_gamma, p.merge_norm_beta);

  for (int n = 0; n < PITCH_BLOCKS; ++n) {
    const PitchResidualParameters& block = p.blocks[n];
    PitchBlockState& s = context.block_state[n];
    float* d = depthwise_step<PITCH_DW_TAPS, C>(block.dw_weight, block.dw_bias, u, s.dw_ring);
    layer_norm(d, C, nullptr, nullptr);
    widen_bias(block.pw1_bias, s.hidden, PITCH_EXPANDED);
    dense_f16<PITCH_EXPANDED, C>(block.pw1_weight, d, s.hidden);
    gelu_tanh(s.hidden, PITCH_EXPANDED);
    widen_bias(block.pw2_bias, s.out, C);
    dense_f16<C, PITCH_EXPANDED>(block.pw2_weight, s.hidden, s.out);
    add_in_place(s.out, u, C);
    u = s.out;
  }

  layer_norm(u, C, p.final_norm_gamma, p.final_norm_beta);
  widen_bias(p.head_bias, context.logits, PITCH_BINS);
  dense_f16<PITCH_BINS, C>(p.head_weight, u, context.logits);
}

}  // namespace valtrea
