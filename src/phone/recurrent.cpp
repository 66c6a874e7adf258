// The middle of a phone hop: normalise and project the encoder frame, run the
// three GRU layers, and add the last layer's output back onto the projection.
#include <immintrin.h>

#include "core/activations.h"
#include "core/batch.h"
#include "core/dense.h"
#include "phone/phone_stages.h"

namespace valtrea {
namespace {

// Gate rows are grouped reset (0..255), update (256..511), new (512..767):
//   r = sigma(W_ir x + b_ir + W_hr h + b_hr)
//   z = sigma(W_iz x + b_iz + W_hz h + b_hz)
//   n = tanh(W_in x + b_in + r * (W_hn h + b_hn))
//   h' = (1 - z) * n + z * h
// with state.gi and state.gh holding the two products (biases included).
void gru_gates(GruState& state) noexcept {
  for (int c = 0; c < 512; c += 8) {
    _mm256_store_ps(state.gh + c, _mm256_add_ps(_mm256_load_ps(state.gh + c), _mm256_load_ps(state.gi + c)));
  }
  for (int c = 0; c < 512; c += 8) {
    _mm256_store_ps(state.gh + c, sigmoid_fast(_mm256_load_ps(state.gh + c)));
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int c = 0; c < 256; c += 8) {
    const __m256 r = _mm256_load_ps(state.gh + c);
    const __m256 z = _mm256_load_ps(state.gh + 256 + c);
    const __m256 n =
        tanh_fast(_mm256_fmadd_ps(r, _mm256_load_ps(state.gh + 512 + c), _mm256_load_ps(state.gi + 512 + c)));
    const __m256 zh = _mm256_mul_ps(z, _mm256_load_ps(state.h + c));
    const __m256 h = _mm256_fmadd_ps(_mm256_sub_ps(one, z), n, zh);
    _mm256_store_ps(state.h + c, h);
    _mm256_store_ps(state.out + c, h);
  }
}

}  // namespace

void run_gru_layer(const PhoneGruParams& params, int n, const float* const* x, GruState* const* states) noexcept {
  const auto gi = batch_rows(states, n, [](GruState& s) { return s.gi; });
  const auto gh = batch_rows(states, n, [](GruState& s) { return s.gh; });
  const auto h = batch_rows(states, n, [](GruState& s) { return s.h; });
  dense_bias_batch<768, 256>(params.gru_weight_ih, params.gru_bias_ih, n, x, gi.data());
  dense_bias_batch<768, 256>(params.gru_weight_hh, params.gru_bias_hh, n, h.data(), gh.data());
  for (int r = 0; r < n; ++r) gru_gates(*states[r]);
}

void run_recurrent_stage(const PhoneModel& model, int n, PhoneContextBlock* const* contexts) noexcept {
  const auto features = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_out; });
  const auto x0 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.proj_work.out; });
  layer_norm_batch(n, features.data(), 256, nullptr, nullptr);
  dense_bias_batch<256, 256>(model.feature_proj_weight, model.feature_proj_bias, n, features.data(),
                             x0.data());

  for (int l = 0; l < PHONE_GRU_LAYERS; ++l) {
    const auto x = l == 0 ? x0 : batch_rows(contexts, n, [l](PhoneContextBlock& c) { return c.gru[l - 1].out; });
    const auto states = batch_rows(contexts, n, [l](PhoneContextBlock& c) { return &c.gru[l]; });
    run_gru_layer(model.gru[l], n, x.data(), states.data());
  }

  // x1 = x0 + last GRU output, in place in the projection's record.
  for (int r = 0; r < n; ++r) {
    const float* last = contexts[r]->gru[PHONE_GRU_LAYERS - 1].out;
    for (int c = 0; c < 256; c += 8) {
      _mm256_store_ps(x0[r] + c, _mm256_add_ps(_mm256_load_ps(x0[r] + c), _mm256_load_ps(last + c)));
    }
  }
}

}  // namespace valtrea
