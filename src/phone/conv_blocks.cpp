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
#include "core/batch.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "phone/phone_stages.h"

namespace valtrea {
namespace {

// Block `b` for n streams, each on its own input u[r]; leaves stream r's
// output in its block_state[b].pw2_work.out.
void residual_block(const PhoneBlockParams& params, int b, int n, const float* const* u,
                    PhoneContextBlock* const* contexts) noexcept {
  const auto d = batch_rows(contexts, n, [b](PhoneContextBlock& c) { return c.block_state[b].dw_ring.out; });
  const auto hidden = batch_rows(contexts, n, [b](PhoneContextBlock& c) { return c.block_state[b].hidden; });
  const auto v = batch_rows(contexts, n, [b](PhoneContextBlock& c) { return c.block_state[b].pw2_work.out; });
  for (int r = 0; r < n; ++r) {
    depthwise_step<PHONE_DW_TAPS, 256>(params.dw_weight, params.dw_bias, u[r], contexts[r]->block_state[b].dw_ring);
    layer_norm(d[r], 256, nullptr, nullptr);
  }
  dense_bias_batch<768, 256>(params.pw1_weight, params.pw1_bias, n, d.data(), hidden.data());
  for (int r = 0; r < n; ++r) gelu_tanh(hidden[r], 768);
  dense_bias_batch<256, 768>(params.pw2_weight, params.pw2_bias, n, hidden.data(), v.data());
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < 256; c += 8) {
      _mm256_store_ps(v[r] + c, _mm256_add_ps(_mm256_load_ps(v[r] + c), _mm256_loadu_ps(u[r] + c)));
    }
  }
}

}  // namespace

void run_conv_blocks(const PhoneModel& model, int n, PhoneContextBlock* const* contexts) noexcept {
  const auto x1 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.proj_work.out; });
  const auto rings = batch_rows(contexts, n, [](PhoneContextBlock& c) { return &c.post_ring; });
  causal_conv_batch<7, 256>(model.post_conv_weight, model.post_conv_bias, n, x1.data(), rings.data());
  auto u = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.post_ring.out; });
  for (int r = 0; r < n; ++r) layer_norm(u[r], 256, model.post_norm_gamma, model.post_norm_beta);

  for (int b = 0; b < PHONE_BLOCKS; ++b) {
    residual_block(model.blocks[b], b, n, u.data(), contexts);
    u = batch_rows(contexts, n, [b](PhoneContextBlock& c) { return c.block_state[b].pw2_work.out; });
  }

  const auto head = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.head_work.out; });
  for (int r = 0; r < n; ++r) {
    layer_norm(u[r], 256, model.final_norm_gamma, model.final_norm_beta);
    gelu_tanh(u[r], 256);
  }
  dense_bias_batch<256, 256>(model.head_weight, model.head_bias, n, u.data(), head.data());
}

}  // namespace valtrea
