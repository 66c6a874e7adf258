// The end of a phone hop: a 7-tap causal convolution with layer norm, eight
// residual blocks and the output layer.
//
//   y = LN_gb(conv7(x1))
//   u <- u + W2 GELU(W1 LN(dwconv17(u)) + b1) + b2     for each block
//   out = W_head GELU(LN_gb(u)) + b_head
//
// A block's depthwise ring remembers the block input u, not its normalised
// frame, so every block mixes 17 hops of its own input per channel.
#include <immintrin.h>

#include "core/activations.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "phone/phone_stages.h"

namespace valtrea {
namespace {

// Returns the block's output frame, block_state.pw2_work.out.
float* residual_block(const PhoneBlockParams& params, const float* u, PhoneBlockState& state) noexcept {
  float* d = depthwise_step<PHONE_DW_TAPS, 256>(params.dw_weight, params.dw_bias, u, state.dw_ring);
  layer_norm(d, 256, nullptr, nullptr);
  widen_bias(params.pw1_bias, state.hidden, 768);
  dense_f16<768, 256>(params.pw1_weight, d, state.hidden);
  gelu_tanh(state.hidden, 768);
  float* v = dense_768_to_256(params.pw2_weight, params.pw2_bias, state.hidden, state.pw2_work);
  for (int c = 0; c < 256; c += 8) {
    _mm256_store_ps(v + c, _mm256_add_ps(_mm256_load_ps(v + c), _mm256_loadu_ps(u + c)));
  }
  return v;
}

}  // namespace

void run_conv_blocks(const PhoneModel& model, PhoneContextBlock& context) noexcept {
  float* y = causal_conv7_256(model.post_conv_weight, model.post_conv_bias, context.proj_work.out, context.post_ring);
  layer_norm(y, 256, model.post_norm_gamma, model.post_norm_beta);

  float* u = y;
  for (int b = 0; b < PHONE_BLOCKS; ++b) u = residual_block(model.blocks[b], u, context.block_state[b]);

  layer_norm(u, 256, model.final_norm_gamma, model.final_norm_beta);
  gelu_tanh(u, 256);
  dense_256_to_256(model.head_weight, model.head_bias, u, context.head_work);
}

}  // namespace valtrea
