// The middle of a phone hop: normalise and project the encoder frame, run the
// three GRU layers, and add the last layer's output back onto the projection.
#include <immintrin.h>

#include "core/activations.h"
#include "core/dense.h"
#include "phone/phone_stages.h"

namespace valtrea {

// Gate rows are grouped reset (0..255), update (256..511), new (512..767):
//   r = sigma(W_ir x + b_ir + W_hr h + b_hr)
//   z = sigma(W_iz x + b_iz + W_hz h + b_hz)
//   n = tanh(W_in x + b_in + r * (W_hn h + b_hn))
//   h' = (1 - z) * n + z * h
void run_gru_layer(const PhoneGruParams& params, const float* x, GruState& state) noexcept {
  widen_bias(params.gru_bias_ih, state.gi, 768);
  dense_f16<768, 256>(params.gru_weight_ih, x, state.gi);
  widen_bias(params.gru_bias_hh, state.gh, 768);
  dense_f16<768, 256>(params.gru_weight_hh, state.h, state.gh);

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

void run_recurrent_stage(const PhoneModel& model, PhoneContextBlock& context) noexcept {
  layer_norm(context.feature_out, 256, nullptr, nullptr);
  float* x0 = dense_256_to_256(model.feature_proj_weight, model.feature_proj_bias, context.feature_out, context.proj_work);

  const float* x = x0;
  for (int l = 0; l < PHONE_GRU_LAYERS; ++l) {
    run_gru_layer(model.gru[l], x, context.gru[l]);
    x = context.gru[l].out;
  }

  // x1 = x0 + last GRU output, in place in the projection's record.
  for (int c = 0; c < 256; c += 8) {
    _mm256_store_ps(x0 + c, _mm256_add_ps(_mm256_load_ps(x0 + c), _mm256_load_ps(x + c)));
  }
}

}  // namespace valtrea
