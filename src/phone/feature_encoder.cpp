// The phone extractor's feature encoder: six causal strided convolutions
// without bias, each followed by gelu_tanh, turning the 160 samples of a hop
// into one 256-channel frame.
//
// Output frame t of a layer with kernel K and stride S reads input frames
// t*S - (K - S) ... t*S + S - 1: the last tap covers the last frame of the
// stride window, and the K - S frames before the hop come from the history
// the layer kept from the previous hop. Each output is accumulated tap by
// tap (and, within a tap, input channel by input channel) from zero.
#include <immintrin.h>

#include <cstring>

#include "core/activations.h"
#include "core/dense.h"
#include "phone/phone_stages.h"

namespace valtrea {
namespace {

// Layer 0: 1 -> 32 channels, kernel 10, stride 5, 32 output frames.
void feature_conv0(const half* W, const float* input, FeatureConv0State& s) noexcept {
  // Samples -5 ... 159 of the hop in one line, so tap k of frame t is samples[5t + k].
  float samples[5 + IN_HOP_LENGTH];
  std::memcpy(samples, s.history, sizeof(s.history));
  std::memcpy(samples + 5, input, sizeof(float) * IN_HOP_LENGTH);

  // Each output's chain is fma(W[o][0][k], x, acc) over k ascending from zero,
  // exactly as a tap-outer loop would form it.
  __m256 w[10][4];
  for (int k = 0; k < 10; ++k) {
    for (int j = 0; j < 4; ++j) {
      w[k][j] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(W + 32 * k + 8 * j)));
    }
  }
  for (int t = 0; t < 32; ++t) {
    __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int k = 0; k < 10; ++k) {
      const __m256 x = _mm256_broadcast_ss(samples + 5 * t + k);
      for (int j = 0; j < 4; ++j) a[j] = _mm256_fmadd_ps(w[k][j], x, a[j]);
    }
    for (int j = 0; j < 4; ++j) _mm256_storeu_ps(s.out[t] + 8 * j, a[j]);
  }

  std::memcpy(s.history, input + IN_HOP_LENGTH - 5, sizeof(s.history));
  gelu_tanh(&s.out[0][0], 32 * 32);
}

// Layers 1 to 5: CIn -> COut channels over Frames output frames, kernel K,
// stride 2. `in` holds 2 * Frames frames; `history` the K - 2 frames before
// them (none for K = 2), updated here with the last input frame.
template <int CIn, int COut, int K, int Frames>
void strided_conv(const half* W, const float (*in)[CIn], float* history, float (*out)[COut]) noexcept {
  constexpr int S = 2;
  constexpr int H = K - S;
  static_assert(H == 0 || H == 1, "one remembered frame at most");
  std::memset(out, 0, sizeof(float) * COut * Frames);
  float* outputs[Frames];
  for (int t = 0; t < Frames; ++t) outputs[t] = out[t];
  for (int k = 0; k < K; ++k) {
    // Tap k for every output frame at once: each weight row is widened once
    // for all frames, and every output keeps its chain (tap by tap, input by input).
    const float* frames[Frames];
    for (int t = 0; t < Frames; ++t) {
      const int index = t * S - H + k;
      frames[t] = index < 0 ? history : in[index];
    }
    dense_f16_frames<COut, CIn, Frames>(W + static_cast<long>(k) * COut * CIn, frames, outputs);
  }
  if constexpr (H == 1) std::memcpy(history, in[2 * Frames - 1], sizeof(float) * CIn);
  gelu_tanh(&out[0][0], COut * Frames);
}

}  // namespace

void run_feature_encoder(const PhoneModel& model, const float* input, PhoneContextBlock& context) noexcept {
  PhoneContextBlock& c = context;
  feature_conv0(model.feature_conv0_weight, input, c.feature_conv0);
  strided_conv<32, 64, 3, 16>(model.feature_conv1_weight, c.feature_conv0.out, c.feature_conv1.history,
                              c.feature_conv1.out);
  strided_conv<64, 128, 3, 8>(model.feature_conv2_weight, c.feature_conv1.out, c.feature_conv2.history,
                              c.feature_conv2.out);
  strided_conv<128, 256, 3, 4>(model.feature_conv3_weight, c.feature_conv2.out, c.feature_conv3.history,
                               c.feature_conv3.out);
  strided_conv<256, 256, 3, 2>(model.feature_conv4_weight, c.feature_conv3.out, c.feature_conv4.history,
                               c.feature_conv4.out);
  strided_conv<256, 256, 2, 1>(model.feature_conv5_weight, c.feature_conv4.out, nullptr, &c.feature_out);
}

}  // namespace valtrea
