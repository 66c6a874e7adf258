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

#include <array>
#include <cstring>

#include "core/activations.h"
#include "core/batch.h"
#include "core/dense.h"
#include "core/input_range.h"
#include "phone/phone_stages.h"

namespace valtrea {
namespace {

// Layer 0: 1 -> 32 channels, kernel 10, stride 5, 32 output frames.
void feature_conv0(const half* W, const float* input, FeatureConv0State& s) noexcept {
  // Samples -5 ... 159 of the hop in one line, so tap k of frame t is samples[5t + k].
  float samples[5 + IN_HOP_LENGTH];
  std::memcpy(samples, s.history, sizeof(s.history));
  // Beyond the input range the layers' products would reach the float range.
  for (int i = 0; i < IN_HOP_LENGTH; ++i) samples[5 + i] = limited_sample(input[i]);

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

  std::memcpy(s.history, samples + IN_HOP_LENGTH, sizeof(s.history));
  gelu_tanh(&s.out[0][0], 32 * 32);
}

// Layers 1 to 5 for n streams: CIn -> COut channels over Frames output
// frames, kernel K, stride 2. in[r] holds stream r's 2 * Frames input frames,
// history[r] the K - 2 frames before them (none for K = 2), updated here with
// the last input frame.
template <int CIn, int COut, int K, int Frames>
void strided_conv(const half* W, int n, const float (*const* in)[CIn], float* const* history,
                  float (*const* out)[COut]) noexcept {
  constexpr int S = 2;
  constexpr int H = K - S;
  static_assert(H == 0 || H == 1, "one remembered frame at most");
  float* outputs[BATCH_MAX * Frames];
  for (int r = 0; r < n; ++r) {
    std::memset(out[r], 0, sizeof(float) * COut * Frames);
    for (int t = 0; t < Frames; ++t) outputs[r * Frames + t] = out[r][t];
  }
  for (int k = 0; k < K; ++k) {
    // Tap k for every output frame of every stream at once: each weight row
    // is read once for all of them, and every output keeps its chain (tap by
    // tap, input by input).
    const float* frames[BATCH_MAX * Frames];
    for (int r = 0; r < n; ++r) {
      for (int t = 0; t < Frames; ++t) {
        const int index = t * S - H + k;
        frames[r * Frames + t] = index < 0 ? history[r] : in[r][index];
      }
    }
    dense_f16_batch<COut, CIn>(W + static_cast<long>(k) * COut * CIn, n * Frames, frames, outputs);
  }
  for (int r = 0; r < n; ++r) {
    if constexpr (H == 1) std::memcpy(history[r], in[r][2 * Frames - 1], sizeof(float) * CIn);
    gelu_tanh(&out[r][0][0], COut * Frames);
  }
}

}  // namespace

void run_feature_encoder(const PhoneModel& model, int n, const float* const* inputs,
                         PhoneContextBlock* const* contexts) noexcept {
  for (int r = 0; r < n; ++r) feature_conv0(model.feature_conv0_weight, inputs[r], contexts[r]->feature_conv0);
  const auto in1 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv0.out; });
  const auto h1 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv1.history; });
  const auto out1 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv1.out; });
  strided_conv<32, 64, 3, 16>(model.feature_conv1_weight, n, in1.data(), h1.data(), out1.data());
  const auto h2 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv2.history; });
  const auto out2 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv2.out; });
  strided_conv<64, 128, 3, 8>(model.feature_conv2_weight, n, out1.data(), h2.data(), out2.data());
  const auto h3 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv3.history; });
  const auto out3 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv3.out; });
  strided_conv<128, 256, 3, 4>(model.feature_conv3_weight, n, out2.data(), h3.data(), out3.data());
  const auto h4 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv4.history; });
  const auto out4 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return c.feature_conv4.out; });
  strided_conv<256, 256, 3, 2>(model.feature_conv4_weight, n, out3.data(), h4.data(), out4.data());
  const auto out5 = batch_rows(contexts, n, [](PhoneContextBlock& c) { return &c.feature_out; });
  const std::array<float*, BATCH_MAX> no_history{};  // kernel 2, stride 2: nothing remembered
  strided_conv<256, 256, 2, 1>(model.feature_conv5_weight, n, out4.data(), no_history.data(), out5.data());
}

}  // namespace valtrea
