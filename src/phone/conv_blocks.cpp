// The end of a phone hop: a 7-tap causal convolution with layer norm, eight
// residual blocks and the output layer.
//
//   y = LN_gb(conv7(x1))
//   u <- u + W2 GELU(W1 LN(dwconv17(u)) + b1) + b2     for each block
//   out = W_head GELU(LN_gb(u)) + b_head
//
// A block's depthwise ring remembers the block input u, not its normalised
// frame, so every block mixes 17 hops of its own input per channel.
#include "core/activations.h"
#include "core/batch.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "core/residual_block.h"
#include "phone/phone_stages.h"

namespace valtrea {
void run_conv_blocks(const PhoneModel& model, int n, PhoneContextBlock* const* contexts) noexcept {
  const auto x1 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.proj_work.out; });
  const auto rings = batch_rows(contexts, n, [](PhoneContextBlock& c) { return &c.post_ring; });
  causal_conv_batch<7, 256>(model.post_conv_weight, model.post_conv_bias, n, x1.data(), rings.data());
  auto u = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.post_ring.out; });
  layer_norm_batch(n, u.data(), 256, model.post_norm_gamma, model.post_norm_beta);

  for (int b = 0; b < PHONE_BLOCKS; ++b) {
    const auto states = batch_rows(contexts, n, [b](PhoneContextBlock& c) { return &c.block_state[b]; });
    const int after = b + 1 < PHONE_BLOCKS ? b + 1 : b;
    const auto next = batch_rows(contexts, n, [after](PhoneContextBlock& c) { return &c.block_state[after]; });
    residual_block_batch(model.blocks[b], n, states.data(), u.data(), true, after != b ? next.data() : nullptr);
    u = batch_rows(contexts, n, [b](PhoneContextBlock& c) { return c.block_state[b].out; });
  }

  const auto head = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.head_work.out; });
  layer_norm_batch(n, u.data(), 256, model.final_norm_gamma, model.final_norm_beta);
  for (int r = 0; r < n; ++r) gelu_tanh(u[r], 256);
  dense_bias_batch<256, 256>(model.head_weight, model.head_bias, n, u.data(), head.data());
}

}  // namespace valtrea
