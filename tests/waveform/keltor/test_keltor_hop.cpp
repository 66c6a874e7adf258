// One keltor hop: initial state, the pulse placement, the noise and filter
// paths in isolation, and stream determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "keltor_test_model.h"
#include "waveform/generator.h"
#include "waveform/keltor/keltor_blocks.h"

namespace valtrea::keltor {
namespace {

using testing::fill_random_parameters;
using testing::fill_uniform;
using testing::to_half;

struct ModelDeleter {
  void operator()(WaveformModel* m) const noexcept { waveform_generator_destroy(m); }
};
struct ContextDeleter {
  void operator()(WaveformContextBlock* c) const noexcept { waveform_context_destroy(c); }
};
using Model = std::unique_ptr<WaveformModel, ModelDeleter>;
using Context = std::unique_ptr<WaveformContextBlock, ContextDeleter>;

struct HopInput {
  std::vector<float> phone = std::vector<float>(256);
  std::int32_t pitch = 0;
  std::vector<float> features = std::vector<float>(4);
  std::vector<float> embedding = std::vector<float>(256);
};

HopInput random_input(std::mt19937& rng) {
  HopInput in;
  fill_uniform(in.phone.data(), 256, 1.0f, rng);
  fill_uniform(in.features.data(), 4, 1.0f, rng);
  fill_uniform(in.embedding.data(), 256, 0.5f, rng);
  in.pitch = std::uniform_int_distribution<std::int32_t>(0, 383)(rng);
  return in;
}

std::vector<float> run_hop(const WaveformModel& m, WaveformContextBlock& c, const HopInput& in) {
  std::vector<float> out(240, std::nanf(""));
  waveform_generator_process(&m, in.phone.data(), &in.pitch, in.features.data(), in.embedding.data(), out.data(), &c);
  return out;
}

Model random_model(unsigned seed) {
  Model m(waveform_generator_create());
  std::mt19937 rng(seed);
  fill_random_parameters(*m, rng);
  return m;
}

TEST(KeltorBlocks, NewContextHoldsOnlyTheNoiseSeed) {
  Context c(waveform_context_create());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->noise.noise_state, 42u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(c.get());
  const std::size_t seed_at = offsetof(WaveformContextBlock, noise) + offsetof(NoiseSourceState, noise_state);
  for (std::size_t j = 0; j < sizeof(WaveformContextBlock); ++j) {
    if (j >= seed_at && j < seed_at + 8) continue;
    ASSERT_EQ(bytes[j], 0) << "byte " << j;
  }
}

TEST(KeltorBlocks, NewModelHasPlansAndWindow) {
  Model m(waveform_generator_create());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pulse_fft.length, 512u);
  EXPECT_EQ(m->noise_forward_fft.length, 480u);
  EXPECT_EQ(m->noise_backward_fft.length, 480u);
  EXPECT_EQ(m->filter_forward_fft.length, 768u);
  EXPECT_EQ(m->filter_backward_fft.length, 768u);
  for (int n = 0; n < 480; ++n) {
    EXPECT_NEAR(m->hann480[n], 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * n / 480.0), 3e-8);
  }
  EXPECT_EQ(m->conditioning.phone_in_weight[0], 0);
  EXPECT_EQ(m->filter_head_weight[512 * 256 - 1], 0);
}

// With zero networks every magnitude is fast_exp(0) = 1 and every phase 0
// before the pi on even bins, so each pulse is an inverted band-limited impulse
// whose trough sits 256 samples plus its delay after its start; the noise gains
// are zero and the filter is the unit impulse, so the output is the pulse train.
TEST(KeltorHop, ZeroNetworksPlaceInvertedPulsesHalfAFrameAfterTheirStart) {
  Model m(waveform_generator_create());
  for (half& w : m->pulse_window) w = to_half(1.0f);
  Context c(waveform_context_create());
  HopInput in;
  in.pitch = 96;
  std::vector<float> stream;
  for (int hop = 0; hop < 12; ++hop) {
    const std::vector<float> out = run_hop(*m, *c, in);
    stream.insert(stream.end(), out.begin(), out.end());
  }
  // Starts and delays from the accumulator (whose exact starts are tested on their own).
  double phase = 0.0;
  std::vector<std::pair<int, double>> pulses;  // (start, delay)
  for (int hop = 0; hop < 12; ++hop) {
    advance_pulse_phase(phase, 110.0f, [&](int i, double prev) {
      pulses.emplace_back(240 * hop + i, (1.0 - prev) * 24000.0 / 110.0);
    });
  }
  int checked = 0;
  for (auto [start, delay] : pulses) {
    const int trough_expected = start + 256 + (delay > 0.5 ? 1 : 0);
    if (trough_expected + 100 >= static_cast<int>(stream.size())) break;
    const auto begin = stream.begin() + trough_expected - 100;
    const int trough = static_cast<int>(std::min_element(begin, begin + 200) - stream.begin());
    EXPECT_EQ(trough, trough_expected) << "pulse starting at " << start;
    EXPECT_LT(stream[trough], -0.6f);
    ++checked;
  }
  EXPECT_GE(checked, 8);
  // Before the first pulse starts (sample 218) only the filter's transform rounding.
  for (int t = 0; t < 218; ++t) ASSERT_LT(std::abs(stream[t]), 1e-6f) << t;
}

TEST(KeltorHop, ZeroPulseWindowSilencesPulsesButPhaseAdvances) {
  Model m = random_model(11);
  std::memset(m->pulse_window, 0, sizeof(m->pulse_window));
  std::memset(m->noise_head_weight, 0, sizeof(m->noise_head_weight));
  Context c(waveform_context_create());
  std::mt19937 rng(12);
  HopInput in = random_input(rng);
  in.pitch = 192;
  for (int hop = 0; hop < 3; ++hop) {
    const std::vector<float> out = run_hop(*m, *c, in);
    for (float v : out) ASSERT_EQ(v, 0.0f);
  }
  // 720 steps of 220/24000 period: 6.6 periods.
  EXPECT_NEAR(c->pulse_phase, 0.6, 1e-9);
}

TEST(KeltorHop, ZeroNoiseHeadGivesZeroNoiseWhileTheGeneratorAdvances) {
  Model m = random_model(21);
  std::memset(m->noise_head_weight, 0, sizeof(m->noise_head_weight));
  Context c(waveform_context_create());
  std::mt19937 rng(22);
  std::uint64_t b = NOISE_SEED;
  for (int hop = 0; hop < 3; ++hop) {
    run_hop(*m, *c, random_input(rng));
    for (float v : c->noise.noise_ola) ASSERT_EQ(v, 0.0f);
    for (int j = 0; j < 240; ++j) ASSERT_EQ(c->noise.noise_history[j], noise_draw(b));
    EXPECT_EQ(c->noise.noise_state, b);
  }
}

// A unit filter leaves the excitation: the hop's pulse excitation
// (pulse_ola[0..240)) plus its noise (noise_ola[0..240)), up to the rounding
// of three 768-point transforms and of the earlier hops' near-zero tails.
TEST(KeltorHop, ZeroFilterHeadOutputsPulsePlusNoise) {
  Model m = random_model(31);
  std::memset(m->filter_head_weight, 0, sizeof(m->filter_head_weight));
  Context c(waveform_context_create());
  std::mt19937 rng(32);
  double peak = 0.0, worst = 0.0;
  for (int hop = 0; hop < 8; ++hop) {
    const std::vector<float> out = run_hop(*m, *c, random_input(rng));
    for (int n = 0; n < 240; ++n) {
      const float excitation = c->pulse_ola[n] + c->noise.noise_ola[n];
      peak = std::max(peak, std::abs(static_cast<double>(excitation)));
      worst = std::max(worst, std::abs(static_cast<double>(out[n]) - excitation));
    }
  }
  EXPECT_GT(peak, 0.05);
  EXPECT_LT(worst, 1e-5 * peak);  // single-precision transforms of 768 points: ~1e-6 relative
}

struct EchoCase {
  int position;   // excitation impulse in hop 0
  int echo_hop;   // where the tap-511 copy appears
  int echo_position;
};

class FilterEcho : public ::testing::TestWithParam<EchoCase> {};

// Taps 1 at 0 and a at 511: the impulse passes into its own hop and comes
// back, scaled by a, 511 samples later.
TEST_P(FilterEcho, Tap511ReturnsTheExcitation511SamplesLater) {
  const EchoCase& e = GetParam();
  Model m(waveform_generator_create());
  Context c(waveform_context_create());
  const float a = 0.375f;
  std::vector<std::vector<float>> outputs;
  alignas(64) float noise[240] = {};
  for (int hop = 0; hop < 4; ++hop) {
    std::memset(c->pulse_ola, 0, sizeof(c->pulse_ola));
    std::memset(c->filter_taps, 0, sizeof(c->filter_taps));
    c->filter_taps[0] = 1.0f;
    c->filter_taps[511] = a;
    if (hop == 0) c->pulse_ola[e.position] = 1.0f;
    std::vector<float> out(240);
    output_filter_hop(*m, noise, *c, out.data());
    outputs.push_back(out);
  }
  for (int hop = 0; hop < 4; ++hop) {
    for (int n = 0; n < 240; ++n) {
      float expected = 0.0f;
      if (hop == 0 && n == e.position) expected = 1.0f;
      if (hop == e.echo_hop && n == e.echo_position) expected = a;
      ASSERT_NEAR(outputs[hop][n], expected, 2e-6) << "hop " << hop << " sample " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keltor, FilterEcho,
                         ::testing::Values(EchoCase{0, 2, 31}, EchoCase{100, 2, 131}, EchoCase{208, 2, 239},
                                           EchoCase{209, 3, 0}, EchoCase{239, 3, 30}));

TEST(KeltorHop, TwoContextsOnOneModelAreDeterministicAndIndependent) {
  Model m = random_model(41);
  Context a(waveform_context_create()), b(waveform_context_create()), other(waveform_context_create());
  std::mt19937 rng(42), other_rng(43);
  for (int hop = 0; hop < 40; ++hop) {
    const HopInput in = random_input(rng);
    const std::vector<float> out_a = run_hop(*m, *a, in);
    run_hop(*m, *other, random_input(other_rng));  // an unrelated stream in between
    const std::vector<float> out_b = run_hop(*m, *b, in);
    ASSERT_EQ(std::memcmp(out_a.data(), out_b.data(), 240 * sizeof(float)), 0) << "hop " << hop;
    for (float v : out_a) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace valtrea::keltor
