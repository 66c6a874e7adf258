// One mirran hop: the blocks' initial state, the activation on the branch
// outputs, the pulse and noise paths in isolation, delayed impulses against
// their closed form, and stream determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fast_exp.h"
#include "mirran_test_model.h"

namespace valtrea::mirran {
namespace {

using testing::Context;
using testing::fill_uniform;
using testing::HopInput;
using testing::Model;
using testing::random_input;
using testing::random_model;
using testing::run_hop;
using testing::to_half;

constexpr double PI = 3.141592653589793;

TEST(MirranBlocks, NewContextHoldsOnlyTheNoiseSeed) {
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

TEST(MirranBlocks, NewModelHasFourPlansAndTheWindow) {
  Model m(waveform_generator_create());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pulse_forward_fft.length, 512u);
  EXPECT_EQ(m->pulse_backward_fft.length, 512u);
  EXPECT_EQ(m->noise_forward_fft.length, 480u);
  EXPECT_EQ(m->noise_backward_fft.length, 480u);
  for (int n = 0; n < 480; ++n) {
    EXPECT_NEAR(m->hann480[n], 0.5 - 0.5 * std::cos(2.0 * PI * n / 480.0), 3e-8);
  }
  const auto* params = reinterpret_cast<const half*>(m.get());
  for (std::size_t j = 0; j < MIRRAN_WAVEFORM_FILE_SIZE / 2; ++j) ASSERT_EQ(params[j], 0) << j;
}

// The branch outputs pass through elu_fast (not silu_fast) before the heads:
// with identity-like heads the pulse waveform and the noise gains show them.
TEST(MirranHop, BranchOutputsPassThroughElu) {
  // Zero convolutions and zero blocks pass the convolution bias through.
  Model m(waveform_generator_create());
  m->harmonic.conv_bias[0] = to_half(-1.0f);
  m->harmonic.conv_bias[1] = to_half(3.0f);
  m->pulse_head_weight[0] = to_half(1.0f);   // W[0][0]
  m->pulse_head_weight[33] = to_half(1.0f);  // W[1][1] in blocked-32
  m->noise.conv_bias[0] = to_half(-2.0f);
  m->noise_head_weight[0] = to_half(1.0f);  // W[0][0], row-major
  Context c(waveform_context_create());
  run_hop(*m, *c, HopInput{});
  EXPECT_EQ(c->pulse_waveform[0], fast_exp(-1.0f) + -1.0f);
  EXPECT_EQ(c->pulse_waveform[1], 3.0f);
  for (int n = 2; n < 512; ++n) ASSERT_EQ(c->pulse_waveform[n], 0.0f) << n;
  EXPECT_EQ(c->noise_gains[0], fast_exp(-2.0f) + -1.0f);
  for (int o = 1; o < 240; ++o) ASSERT_EQ(c->noise_gains[o], 0.0f) << o;
}

TEST(MirranHop, ZeroPulseHeadGivesTheNoiseAloneWhileThePhaseAdvances) {
  Model m = random_model(11);
  std::memset(m->pulse_head_weight, 0, sizeof(m->pulse_head_weight));
  Context c(waveform_context_create());
  std::mt19937 rng(12);
  float noise_peak = 0.0f;
  for (int hop = 0; hop < 3; ++hop) {
    HopInput in = random_input(rng);
    in.pitch = 192;
    const std::vector<float> out = run_hop(*m, *c, in);
    for (float v : c->pulse_ola) ASSERT_EQ(v, 0.0f);
    for (int j = 0; j < 240; ++j) {
      ASSERT_EQ(out[j], c->noise.noise_ola[j]) << "hop " << hop << " sample " << j;
      noise_peak = std::max(noise_peak, std::abs(out[j]));
    }
  }
  EXPECT_GT(noise_peak, 0.01f);
  // 720 steps of 220/24000 period: 6.6 periods.
  EXPECT_NEAR(c->pulse_phase, 0.6, 1e-9);
}

TEST(MirranHop, ZeroNoiseHeadGivesThePulsesAloneWhileTheGeneratorAdvances) {
  Model m = random_model(21);
  std::memset(m->noise_head_weight, 0, sizeof(m->noise_head_weight));
  Context c(waveform_context_create());
  std::mt19937 rng(22);
  std::uint64_t b = NOISE_SEED;
  float pulse_peak = 0.0f;
  for (int hop = 0; hop < 4; ++hop) {
    const std::vector<float> out = run_hop(*m, *c, random_input(rng));
    for (float v : c->noise.noise_ola) ASSERT_EQ(v, 0.0f);
    for (int j = 0; j < 240; ++j) ASSERT_EQ(c->noise.noise_history[j], noise_draw(b));
    EXPECT_EQ(c->noise.noise_state, b);
    for (int j = 0; j < 240; ++j) {
      ASSERT_EQ(out[j], c->pulse_ola[j]) << "hop " << hop << " sample " << j;
      pulse_peak = std::max(pulse_peak, std::abs(out[j]));
    }
  }
  EXPECT_GT(pulse_peak, 0.01f);
}

TEST(MirranHop, OutputIsExactlyPulsePlusNoise) {
  Model m = random_model(31);
  Context c(waveform_context_create());
  std::mt19937 rng(32);
  for (int hop = 0; hop < 4; ++hop) {
    const std::vector<float> out = run_hop(*m, *c, random_input(rng));
    for (int j = 0; j < 240; ++j) {
      ASSERT_EQ(out[j], c->pulse_ola[j] + c->noise.noise_ola[j]) << "hop " << hop << " sample " << j;
    }
  }
}

// Sample n of a unit impulse at n0, band-limited to a 512-point frame and
// delayed circularly by d samples: the inverse real transform of
// e^{-2 pi i k (n0 + d) / 512}, keeping only the real part of bin 256.
double delayed_impulse(int n, int n0, double d) {
  const double t = static_cast<double>(n - n0) - d;
  double sum = 1.0;
  for (int k = 1; k < 256; ++k) sum += 2.0 * std::cos(2.0 * PI * k * t / 512.0);
  sum += std::cos(PI * (n0 + d)) * ((n % 2 == 0) ? 1.0 : -1.0);
  return sum / 512.0;
}

struct ImpulseCase {
  int position;  // n0, where the pulse waveform's single 1 sits
  int pitch;
};

class MirranImpulse : public ::testing::TestWithParam<ImpulseCase> {};

// With the pulse waveform a unit impulse at n0 and no noise, each pulse
// starting at sample i peaks at i + n0 (delay below half a sample) or
// i + n0 + 1 (above, wrapping to i for n0 = 511), and the whole stream is the
// sum of the closed forms.
TEST_P(MirranImpulse, PulsesPeakAtTheirStartPlusTheImpulsePosition) {
  const ImpulseCase& p = GetParam();
  Model m(waveform_generator_create());
  m->harmonic.conv_bias[0] = to_half(1.0f);  // h[0] = elu(1) = 1
  m->pulse_head_weight[(p.position / 32) * 8192 + p.position % 32] = to_half(1.0f);  // W[n0][0]
  Context c(waveform_context_create());
  HopInput in;
  in.pitch = p.pitch;
  constexpr int hops = 12;
  std::vector<float> stream;
  for (int hop = 0; hop < hops; ++hop) {
    const std::vector<float> out = run_hop(*m, *c, in);
    stream.insert(stream.end(), out.begin(), out.end());
  }

  double phase = 0.0;
  const float f0 = pitch_frequency(p.pitch);
  std::vector<std::pair<int, double>> pulses;  // (global start, delay in samples)
  for (int hop = 0; hop < hops; ++hop) {
    advance_pulse_phase(phase, f0, [&](int i, double prev) {
      pulses.emplace_back(240 * hop + i, (1.0 - prev) * 24000.0 / static_cast<double>(f0));
    });
  }
  ASSERT_GE(pulses.size(), 4u);

  std::vector<double> expected(stream.size(), 0.0);
  for (auto [start, d] : pulses) {
    ASSERT_GT(d, 0.0);
    ASSERT_LE(d, 1.0);
    for (int n = 0; n < 512 && start + n < static_cast<int>(expected.size()); ++n) {
      expected[start + n] += delayed_impulse(n, p.position, d);
    }
  }
  // Single-precision transforms of 512 points and angles rounded to single
  // precision: about 1e-7 per pulse; a few pulses overlap.
  for (std::size_t t = 0; t < stream.size(); ++t) {
    ASSERT_NEAR(stream[t], expected[t], 2e-6) << "sample " << t;
  }
  for (int t = 0; t < pulses.front().first; ++t) ASSERT_EQ(stream[t], 0.0f) << t;

  int checked = 0;
  for (auto [start, d] : pulses) {
    if (std::abs(d - 0.5) < 0.02) continue;  // two equal peaks
    // The delay is circular: an impulse at 511 moved past the frame's end wraps to its start.
    const int peak_expected = start + (p.position + (d > 0.5 ? 1 : 0)) % 512;
    if (peak_expected + 4 >= static_cast<int>(stream.size())) break;
    if (peak_expected < 4) continue;
    const auto begin = stream.begin() + peak_expected - 4;
    const int peak = static_cast<int>(std::max_element(begin, begin + 9) - stream.begin());
    EXPECT_EQ(peak, peak_expected) << "pulse starting at " << start << ", delay " << d;
    EXPECT_GT(stream[peak], 0.6f);
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

INSTANTIATE_TEST_SUITE_P(Mirran, MirranImpulse,
                         ::testing::Values(ImpulseCase{0, 96}, ImpulseCase{100, 96}, ImpulseCase{0, 0},
                                           ImpulseCase{7, 250}, ImpulseCase{100, 383}, ImpulseCase{511, 140}),
                         [](const auto& param_info) {
                           return "at_" + std::to_string(param_info.param.position) + "_pitch_" +
                                  std::to_string(param_info.param.pitch);
                         });

// A new stream at D = 96 starts pulses at samples 218, 196 and 174 of its
// first three hops (one every 218.18 samples).
TEST(MirranHop, FirstPulsesAtOneHundredTenHertz) {
  Model m(waveform_generator_create());
  m->harmonic.conv_bias[0] = to_half(1.0f);
  m->pulse_head_weight[0] = to_half(1.0f);
  Context c(waveform_context_create());
  HopInput in;
  in.pitch = 96;
  const int starts[3] = {218, 196, 174};
  for (int hop = 0; hop < 3; ++hop) {
    const std::vector<float> out = run_hop(*m, *c, in);
    const int peak = static_cast<int>(std::max_element(out.begin(), out.end()) - out.begin());
    EXPECT_TRUE(peak == starts[hop] || peak == starts[hop] + 1) << "hop " << hop << " peak " << peak;
  }
}

TEST(MirranHop, TwoContextsOnOneModelAreDeterministicAndIndependent) {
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
}  // namespace valtrea::mirran
