// Noise generator, noise band gains and the shaped, overlap-added noise.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/fft.h"
#include "core/half.h"
#include "waveform/noise_source.h"
#include "waveform_test_util.h"

namespace valtrea {
namespace {

using testing::fill_uniform;
using testing::make_block;

// Checks the noise path from the xorshift draws through band gains and a Hann window to the
// overlap-added output, against values worked out in the tests. Hop tests step their own generator
// b from NOISE_SEED alongside the state's, so results agree only if each hop takes 240 draws in
// order.
TEST(NoiseDraw, FirstDrawFromSeedIsExactlyMinusHalf) {
  std::uint64_t b = NOISE_SEED;
  // 42 ^ (42 << 9) = 21546; 21546 ^ (21546 >> 7) = 21634; 21634 * 2^-64 vanishes next to 0.5.
  EXPECT_EQ(noise_draw(b), -0.5f);
  EXPECT_EQ(b, 21634u);
}

TEST(NoiseDraw, ValuesStayInHalfOpenRangeAndMix) {
  std::uint64_t b = NOISE_SEED;
  double sum = 0.0, sum_sq = 0.0;
  constexpr int count = 100000;
  for (int j = 0; j < count; ++j) {
    const float v = noise_draw(b);
    ASSERT_GE(v, -0.5f);
    ASSERT_LE(v, 0.5f);
    ASSERT_NE(b, 0u);  // xorshift never reaches zero from a non-zero state
    sum += v;
    sum_sq += static_cast<double>(v) * v;
  }
  // The standard error of this mean is about 0.0009, so 0.01 is a wide margin; the fixed seed
  // makes the result repeatable.
  EXPECT_NEAR(sum / count, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / count, 1.0 / 12.0, 0.003);  // uniform on [-0.5, 0.5]
}

// The stated summation order, written out one value at a time.
float gain_in_stated_order(const half* row, const float* c) {
  float s[16] = {};
  for (int i = 0; i < 256; ++i) s[i % 16] = std::fma(half_to_float(row[i]), c[i], s[i % 16]);
  float q[4];
  // Each of the 16 lanes holds 16 products; q[0] is (s[4] + s[0]) + (s[8] + s[12]). Float addition
  // is not associative, so another grouping can fail the exact comparison.
  for (int l = 0; l < 4; ++l) q[l] = (s[4 + l] + s[l]) + (s[8 + l] + s[12 + l]);
  return (q[0] + q[2]) + (q[1] + q[3]);
}

TEST(NoiseGains, SixteenPartialSumsInStatedOrder) {
  std::mt19937 rng(7);
  std::vector<half> W(240 * 256);
  fill_uniform(W.data(), W.size(), 1.0f, rng);
  alignas(32) float c[256];
  fill_uniform(c, 256, 3.0f, rng);
  alignas(32) float gains[240];
  noise_gains(W.data(), c, gains);
  for (int o = 0; o < 240; ++o) {
    const half* row = W.data() + o * 256;
    ASSERT_EQ(gains[o], gain_in_stated_order(row, c)) << "band " << o;
    // A plain double sum catches a mistake that the float reference and noise_gains might share.
    double exact = 0.0;
    for (int i = 0; i < 256; ++i) exact += static_cast<double>(half_to_float(row[i])) * c[i];
    ASSERT_NEAR(gains[o], exact, 1e-4);  // 256 terms of magnitude <= 3, float rounding
  }
}

TEST(Hann480, PeriodicWindowRoundedFromDouble) {
  alignas(64) float w[480];
  fill_hann480(w);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[240], 1.0f);
  EXPECT_EQ(w[120], 0.5f);
  for (int n = 0; n < 480; ++n) {
    // Half a float step just below 1 is 2^-25, about 2.98e-8, so the tolerance allows little
    // beyond rounding to nearest.
    EXPECT_NEAR(w[n], 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * n / 480.0), 3e-8) << n;
    if (n > 0) {
      EXPECT_EQ(w[n], w[480 - n]) << n;
    }
  }
  // Windows one hop (240) apart sum to 1, so overlap-adding keeps a constant level.
  for (int n = 0; n < 240; ++n) EXPECT_NEAR(w[n] + w[n + 240], 1.0f, 1.2e-7f);
}

struct NoiseFixture : ::testing::Test {
  void SetUp() override {
    forward.init(480);
    backward.init(480);
    fill_hann480(hann);
    // The reset must come before seeding, or it would overwrite the seed.
    state = NoiseSourceState{};
    state.noise_state = NOISE_SEED;
  }
  RealFft forward, backward;
  alignas(64) float hann[480];
  alignas(64) float frame[480];
  alignas(64) float gains[240];
  NoiseSourceState state;
};

TEST_F(NoiseFixture, ZeroGainsGiveSilenceWhileTheGeneratorAdvances) {
  for (float& g : gains) g = 0.0f;
  std::uint64_t b = NOISE_SEED;
  for (int hop = 0; hop < 3; ++hop) {
    const float* out = noise_source_hop(forward, backward, hann, gains, state, frame);
    for (int j = 0; j < 240; ++j) {
      ASSERT_EQ(state.noise_history[j], noise_draw(b));
      ASSERT_EQ(out[j], 0.0f);
    }
    for (int n = 0; n < 480; ++n) ASSERT_EQ(state.noise_ola[n], 0.0f);
    ASSERT_EQ(state.noise_state, b);
  }
}

TEST_F(NoiseFixture, ZeroedStateRestartsFromSeed) {
  for (float& g : gains) g = 0.0f;
  // Xorshift maps zero to zero, so without a restart every draw would be the same value.
  state.noise_state = 0;
  noise_source_hop(forward, backward, hann, gains, state, frame);
  std::uint64_t b = NOISE_SEED;
  EXPECT_EQ(state.noise_history[0], noise_draw(b));
}

// With every gain 1 the shaping only removes the frame's mean, so a hop's
// noise is hann[n + 240] (f_prev[n + 240] - mean_prev) + hann[n] (f[n] - mean),
// where f is [previous hop's draws, this hop's draws]. Checked in double.
TEST_F(NoiseFixture, UnitGainsCrossFadeMeanFreeFrames) {
  for (float& g : gains) g = 1.0f;
  std::uint64_t b = NOISE_SEED;
  std::vector<double> draws(240, 0.0);  // hop -1: zeros
  std::vector<double> previous_frame(480, 0.0);
  double previous_mean = 0.0;
  for (int hop = 0; hop < 4; ++hop) {
    std::vector<double> f(draws);
    for (int j = 0; j < 240; ++j) f.push_back(noise_draw(b));
    double mean = 0.0;
    for (double v : f) mean += v / 480.0;
    const float* out = noise_source_hop(forward, backward, hann, gains, state, frame);
    for (int n = 0; n < 240; ++n) {
      // f[n] and previous_frame[n + 240] are the same draw, and the two window weights sum to 1,
      // so the output is the previous hop's draws less a cross-fade of the two means. At hop 0
      // those draws are zeros, leaving only -hann[n] * mean.
      const double expected = hann[n + 240] * (previous_frame[n + 240] - previous_mean) + hann[n] * (f[n] - mean);
      // Rounding of two 480-point transforms on values <= 0.5: a few 1e-7.
      ASSERT_NEAR(out[n], expected, 2e-6) << "hop " << hop << " sample " << n;
    }
    previous_frame = f;
    previous_mean = mean;
    draws.assign(f.begin() + 240, f.end());
  }
}

}  // namespace
}  // namespace valtrea
