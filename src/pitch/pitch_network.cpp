// The pitch estimator's network: spectral and lag branches, their sum mixed
// over three hops, six residual blocks with 33-hop depthwise filters, and the
// head that maps the result to 384 class logits.
#include "core/activations.h"
#include "core/batch.h"
#include "core/conv_ring.h"
#include "core/dense.h"
#include "core/residual_block.h"
#include "pitch/pitch_model.h"

namespace valtrea {
namespace {

// Each stage runs for all n streams before the next begins, working through tables of pointers
// into the contexts, so intermediate results stay in each stream's own block. The spectral and lag
// features must already be filled in for the current hop. The merge ring and block states are
// handed back in on every call, so a stream's hops have to arrive in order.
constexpr int C = PITCH_CHANNELS;

// Works in steps of eight floats with no tail loop, so n must be a multiple of 8: n = 12 would
// also touch elements 12 to 15.
void add_in_place(float* y, const float* x, int n) noexcept {
  for (int c = 0; c < n; c += 8) {
    _mm256_storeu_ps(y + c, _mm256_add_ps(_mm256_loadu_ps(y + c), _mm256_loadu_ps(x + c)));
  }
}

using Ctx = PitchContextBlock;

// A branch: hidden = GELU(b1 + W1 x), out = b2 + W2 hidden, for every stream.
template <int I>
void branch(const half* w1, const half* b1, const half* w2, const half* b2, int n, const float* const* x,
            float* const* hidden, float* const* out) noexcept {
  dense_bias_batch<C, I>(w1, b1, n, x, hidden);
  // Activates in place, so the second matrix reads the activated values.
  for (int r = 0; r < n; ++r) gelu_tanh(hidden[r], C);
  dense_bias_batch<C, C>(w2, b2, n, hidden, out);
}

}  // namespace

void pitch_network(const PitchParameters& p, int n, PitchContextBlock* const* contexts) noexcept {
  const auto spectral_hidden = batch_rows(contexts, n, [](Ctx& c) { return c.spectral_hidden; });
  // These rows are also the sum's destination: after the addition below, spectral_out holds both
  // branches together.
  const auto merged = batch_rows(contexts, n, [](Ctx& c) { return c.spectral_out; });
  // The temporary pointer table lives until the call's full expression ends, long enough for the
  // branch to use it.
  branch<C>(p.spectral_fc1_weight, p.spectral_fc1_bias, p.spectral_fc2_weight, p.spectral_fc2_bias, n,
            batch_rows(contexts, n, [](Ctx& c) { return c.spectral_features; }).data(), spectral_hidden.data(),
            merged.data());
  const auto lag_hidden = batch_rows(contexts, n, [](Ctx& c) { return c.lag_hidden; });
  const auto lag_out = batch_rows(contexts, n, [](Ctx& c) { return c.lag_out; });
  branch<PITCH_LAGS>(p.lag_fc1_weight, p.lag_fc1_bias, p.lag_fc2_weight, p.lag_fc2_bias, n,
                     batch_rows(contexts, n, [](Ctx& c) { return c.lag_features; }).data(), lag_hidden.data(),
                     lag_out.data());
  for (int r = 0; r < n; ++r) add_in_place(merged[r], lag_out[r], C);

  const auto rings = batch_rows(contexts, n, [](Ctx& c) { return &c.merge_ring; });
  causal_conv_batch<PITCH_MERGE_TAPS, C>(p.merge_conv_weight, p.merge_conv_bias, n, merged.data(), rings.data());
  auto u = batch_rows(contexts, n, [](Ctx& c) { return c.merge_ring.out; });
  layer_norm_batch(n, u.data(), C, p.merge_norm_gamma, p.merge_norm_beta);

  for (int b = 0; b < PITCH_BLOCKS; ++b) {
    const auto states = batch_rows(contexts, n, [b](Ctx& c) { return &c.block_state[b]; });
    // The index is clamped to stay inside the array: with six blocks, b = 4 selects 5 and b = 5
    // stays at 5, where null is passed instead.
    const auto next = batch_rows(contexts, n, [b](Ctx& c) { return &c.block_state[b + 1 < PITCH_BLOCKS ? b + 1 : b]; });
    residual_block_batch(p.blocks[b], n, states.data(), u.data(), true, b + 1 < PITCH_BLOCKS ? next.data() : nullptr);
    // This block's output becomes the next one's input, and after the loop the final norm's.
    u = batch_rows(contexts, n, [b](Ctx& c) { return c.block_state[b].out; });
  }

  layer_norm_batch(n, u.data(), C, p.final_norm_gamma, p.final_norm_beta);
  dense_bias_batch<PITCH_BINS, C>(p.head_weight, p.head_bias, n, u.data(),
                                  batch_rows(contexts, n, [](Ctx& c) { return c.logits; }).data());
}

}  // namespace valtrea
