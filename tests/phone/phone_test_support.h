// Helpers shared by the phone extractor's native tests: owning handles for
// the blocks, a deterministic random model and speech-like test audio.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "phone/phone.h"
#include "phone/phone_context.h"
#include "phone/phone_model.h"

namespace valtrea::phone_test {

struct ModelDeleter {
  void operator()(PhoneModel* m) const noexcept { phone_extractor_destroy(m); }
};
struct ContextDeleter {
  void operator()(PhoneContextBlock* c) const noexcept { phone_context_destroy(c); }
};
using ModelPtr = std::unique_ptr<PhoneModel, ModelDeleter>;
using ContextPtr = std::unique_ptr<PhoneContextBlock, ContextDeleter>;

inline ModelPtr new_model() { return ModelPtr(phone_extractor_create()); }
inline ContextPtr new_context() { return ContextPtr(phone_context_create()); }

// Small deterministic generator (64-bit LCG, top bits) so tests never depend
// on the standard library's distributions.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed * 2862933555777941757ull + 3037000493ull) {}
  // Uniform in [-1, 1).
  float uniform() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<double>(state_ >> 11) * (2.0 / 9007199254740992.0) - 1.0);
  }

 private:
  std::uint64_t state_;
};

inline half to_half(float f) { return static_cast<half>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT)); }

// Uniform values of standard deviation `scale` around `centre`.
template <std::size_t N>
void fill(half (&tensor)[N], Lcg& rng, float scale, float centre = 0.0f) {
  for (half& h : tensor) h = to_half(centre + scale * 1.7320508f * rng.uniform());
}

// A random model scaled so that no layer saturates (weights ~ 1/sqrt(fan-in)).
// The layout does not matter for these tests: every element is drawn alike.
inline void fill_random_model(PhoneModel& m, std::uint64_t seed) {
  Lcg rng(seed);
  fill(m.feature_conv0_weight, rng, 1.0f / std::sqrt(10.0f));
  fill(m.feature_conv1_weight, rng, 1.0f / std::sqrt(96.0f));
  fill(m.feature_conv2_weight, rng, 1.0f / std::sqrt(192.0f));
  fill(m.feature_conv3_weight, rng, 1.0f / std::sqrt(384.0f));
  fill(m.feature_conv4_weight, rng, 1.0f / std::sqrt(768.0f));
  fill(m.feature_conv5_weight, rng, 1.0f / std::sqrt(512.0f));
  fill(m.feature_proj_weight, rng, 1.0f / 16.0f);
  fill(m.feature_proj_bias, rng, 0.05f);
  for (PhoneGruParams& g : m.gru) {
    fill(g.gru_weight_ih, rng, 1.0f / 16.0f);
    fill(g.gru_bias_ih, rng, 0.05f);
    fill(g.gru_weight_hh, rng, 1.0f / 16.0f);
    fill(g.gru_bias_hh, rng, 0.05f);
  }
  fill(m.post_conv_weight, rng, 1.0f / std::sqrt(7.0f * 256.0f));
  fill(m.post_conv_bias, rng, 0.05f);
  fill(m.post_norm_gamma, rng, 0.1f, 1.0f);
  fill(m.post_norm_beta, rng, 0.1f);
  for (PhoneBlockParams& b : m.blocks) {
    fill(b.dw_weight, rng, 1.0f / std::sqrt(17.0f));
    fill(b.dw_bias, rng, 0.05f);
    fill(b.pw1_weight, rng, 1.0f / 16.0f);
    fill(b.pw1_bias, rng, 0.05f);
    fill(b.pw2_weight, rng, 0.5f / std::sqrt(768.0f));
    fill(b.pw2_bias, rng, 0.05f);
  }
  fill(m.final_norm_gamma, rng, 0.1f, 1.0f);
  fill(m.final_norm_beta, rng, 0.1f);
  fill(m.head_weight, rng, 1.0f / 16.0f);
  fill(m.head_bias, rng, 0.05f);
}

// `hops` hops of audio: a tone with moving pitch and harmonics, noise, a
// silent stretch and a loud passage, varied by `seed`.
inline std::vector<float> test_audio(int hops, std::uint64_t seed) {
  Lcg rng(seed);
  std::vector<float> x(static_cast<std::size_t>(hops) * 160);
  double phase = 0.0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    const std::size_t hop = n / 160;
    const double f0 = 120.0 + 60.0 * std::sin(2.0 * 3.141592653589793 * 1.5 * t + static_cast<double>(seed));
    phase += 2.0 * 3.141592653589793 * f0 / 16000.0;
    double v = 0.3 * std::sin(phase) + 0.15 * std::sin(2.0 * phase) + 0.08 * std::sin(3.0 * phase);
    v += 0.02 * rng.uniform();
    if (hop % 40 >= 30 && hop % 40 < 34) v = 0.0;            // silence
    if (hop % 40 >= 34) v = 3.0 * v + 0.2 * rng.uniform();  // loud and noisy
    x[n] = static_cast<float>(v);
  }
  return x;
}

}  // namespace valtrea::phone_test
