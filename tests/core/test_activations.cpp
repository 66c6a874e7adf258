// Element-wise helpers: layer_norm, gelu_tanh, sigmoid_fast, tanh_fast,
// silu_fast, elu_fast, against double-precision formulas (within the error
// the design allows) and on their edge cases.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/activations.h"
#include "core/fast_exp.h"
#include "core/half.h"
#include "core/kernels.h"

namespace valtrea {
namespace {

constexpr double kRcpError = 1.5 / 4096.0;  // the processor's approximate reciprocal, relative

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

std::vector<float> random_floats(int n, float lo, float hi, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) x = static_cast<float>(u(rng));
  return v;
}

// binary16 bit pattern of a value that is exactly representable in it (tests only).
half to_half(float f) {
  const std::uint32_t b = bits(f);
  const auto sign = static_cast<std::uint16_t>((b >> 16) & 0x8000u);
  if ((b & 0x7FFFFFFFu) == 0) return sign;
  const int exponent = static_cast<int>((b >> 23) & 0xFFu) - 127 + 15;
  const auto h = static_cast<half>(sign | (exponent << 10) | ((b >> 13) & 0x3FFu));
  EXPECT_EQ(half_to_float(h), f) << "test value not representable in binary16";
  return h;
}

template <typename F>
std::vector<float> map8(const std::vector<float>& x, F f) {
  std::vector<float> y(x.size());
  for (std::size_t c = 0; c + 8 <= x.size(); c += 8) _mm256_storeu_ps(y.data() + c, f(_mm256_loadu_ps(x.data() + c)));
  return y;
}

// ---------------------------------------------------------------- layer_norm

struct LayerNormCase {
  int n;
  float mean;
  float spread;
};

class LayerNormTest : public testing::TestWithParam<LayerNormCase> {};

TEST_P(LayerNormTest, MatchesTwoPassDoubleReference) {
  const LayerNormCase p = GetParam();
  std::vector<float> v = random_floats(p.n, p.mean - p.spread, p.mean + p.spread, 3);
  // Two-pass statistics in double: independent of the one-pass sums under test.
  double mean = 0.0;
  for (float x : v) mean += x;
  mean /= p.n;
  double var = 0.0;
  for (float x : v) var += (x - mean) * (x - mean);
  var /= p.n;
  const double rstd = 1.0 / std::sqrt(var + 1e-5);
  // gamma and beta on a grid that binary16 holds exactly.
  std::vector<half> gamma(static_cast<std::size_t>(p.n)), beta(static_cast<std::size_t>(p.n));
  for (int c = 0; c < p.n; ++c) {
    gamma[c] = to_half(0.25f * static_cast<float>(c % 9) - 1.0f);
    beta[c] = to_half(0.125f * static_cast<float>(c % 5) - 0.25f);
  }
  std::vector<float> plain = v, scaled = v;
  layer_norm(plain.data(), p.n, nullptr, nullptr);
  layer_norm(scaled.data(), p.n, gamma.data(), beta.data());
  for (int c = 0; c < p.n; ++c) {
    const double y = (v[c] - mean) * rstd;
    // Each single-precision square, the rounding of rstd and shift to single
    // and the final fused step cost a few 2^-24 of the larger of |v * rstd|
    // and |mean * rstd|, which the fused step then cancels.
    const double scale = std::fabs(v[c] * rstd) + std::fabs(mean * rstd) + 1.0;
    const double tol = 8 * 0x1p-24 * scale;
    ASSERT_NEAR(plain[c], y, tol) << "c = " << c;
    const double g = half_to_float(gamma[c]), b = half_to_float(beta[c]);
    ASSERT_NEAR(scaled[c], g * y + b, std::fabs(g) * tol + 0x1p-23 * (std::fabs(g * y) + std::fabs(b)))
        << "c = " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LayerNormTest,
                         testing::Values(LayerNormCase{256, 0.0f, 1.0f}, LayerNormCase{256, 3.0f, 0.5f},
                                         LayerNormCase{192, -20.0f, 4.0f}, LayerNormCase{768, 0.1f, 10.0f},
                                         LayerNormCase{13, 1.0f, 2.0f}));

TEST(LayerNorm, ConstantVectorGivesZero) {
  // rstd is 1/sqrt(eps), about 316.2, so the result is 0 up to the rounding of
  // rstd and shift to single precision. With large values the single-precision
  // squares can push the variance below zero (50.3 squared rounds down by 8e-5,
  // more than eps); the vector must still come out as zeros, not NaN.
  for (float c : {0.0f, 1.0f, -3.3f, 13.1f, 50.3f, -100.7f, 1000.3f}) {
    std::vector<float> v(256, c);
    layer_norm(v.data(), 256, nullptr, nullptr);
    const float bound = 1e-6f * std::max(1.0f, std::fabs(c)) * 316.3f;
    for (float y : v) ASSERT_LE(std::fabs(y), bound) << "constant " << c;
  }
}

TEST(LayerNorm, ZeroGammaGivesBeta) {
  std::vector<float> v = random_floats(256, -2.0f, 2.0f, 5);
  std::vector<half> gamma(256, to_half(0.0f)), beta(256);
  for (int c = 0; c < 256; ++c) beta[c] = to_half(static_cast<float>(c - 128) / 64.0f);
  layer_norm(v.data(), 256, gamma.data(), beta.data());
  for (int c = 0; c < 256; ++c) ASSERT_EQ(v[c], half_to_float(beta[c]));
}

TEST(LayerNorm, NaNInputStaysNaNAndTouchesOnlyItsRange) {
  std::vector<float> v = random_floats(24, -1.0f, 1.0f, 9);
  v[5] = std::numeric_limits<float>::quiet_NaN();
  layer_norm(v.data(), 16, nullptr, nullptr);
  for (int c = 0; c < 16; ++c) EXPECT_TRUE(std::isnan(v[c]));
  const std::vector<float> untouched = random_floats(24, -1.0f, 1.0f, 9);
  for (int c = 16; c < 24; ++c) EXPECT_EQ(v[c], untouched[c]);
}

// ----------------------------------------------------------------- gelu_tanh

// The faithfully rounded tanh of the chosen kernel set.
float tanh_faithful_1(float y) {
  kernels().tanh_faithful(&y, 1);
  return y;
}

TEST(GeluTanh, FollowsTheStatedRoundingSteps) {
  // The constants from their bit patterns and the steps as stated, with the
  // faithfully rounded tanh (checked on its own): the result must agree bit for bit.
  const float k_half = std::bit_cast<float>(0x3f000000u);
  const float k_cubic = std::bit_cast<float>(0x3d372713u);
  const float k_scale = std::bit_cast<float>(0x3f4c422au);
  std::vector<float> v = random_floats(20000, -6.0f, 6.0f, 21);
  std::vector<float> y = v;
  gelu_tanh(y.data(), static_cast<int>(y.size()));
  for (std::size_t c = 0; c < v.size(); ++c) {
    const float x = v[c];
    const float a = k_half * x;
    const float u = std::fma(k_cubic * (x * x), x, x);
    const float t = tanh_faithful_1(k_scale * u);
    ASSERT_EQ(bits(y[c]), bits(std::fma(t, a, a))) << "x = " << x;
  }
}

TEST(GeluTanh, MatchesDoubleFormula) {
  std::vector<float> v = random_floats(4000, -10.0f, 10.0f, 22);
  std::vector<float> y = v;
  gelu_tanh(y.data(), static_cast<int>(y.size()));
  for (std::size_t c = 0; c < v.size(); ++c) {
    const double x = v[c];
    const double expected = 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    // tanh near +-1 is known to a few 2^-24 absolute; a = x/2 scales that.
    ASSERT_NEAR(y[c], expected, 4 * 0x1p-24 * (std::fabs(x) + std::fabs(expected)) + 1e-30) << "x = " << x;
  }
}

TEST(GeluTanh, EdgeCases) {
  std::vector<float> v = {0.0f, -100.0f, 100.0f, -1e-20f, 1e-20f, 3.0e19f};
  gelu_tanh(v.data(), static_cast<int>(v.size()));
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);  // tanh is -1, fma(-1, -50, -50) is exactly 0
  EXPECT_EQ(v[2], 100.0f);
  EXPECT_EQ(v[3], -0.5e-20f);
  EXPECT_EQ(v[4], 0.5e-20f);
  // The minimum of the curve is about -0.17.
  std::vector<float> w = random_floats(2000, -6.0f, 6.0f, 23);
  gelu_tanh(w.data(), static_cast<int>(w.size()));
  EXPECT_GE(*std::min_element(w.begin(), w.end()), -0.1701f);
}

// ------------------------------------------------------- sigmoid_fast, tanh_fast

TEST(SigmoidFast, WithinReciprocalErrorOfTheLogistic) {
  std::vector<float> v = random_floats(4096, -80.0f, 80.0f, 31);
  for (float x = -4.0f; x < 4.0f; x += 0.01f) v.push_back(x);
  v.resize(v.size() / 8 * 8);
  const std::vector<float> y = map8(v, [](__m256 x) { return sigmoid_fast(x); });
  for (std::size_t c = 0; c < v.size(); ++c) {
    const double expected = 1.0 / (1.0 + std::exp(-static_cast<double>(v[c])));
    // fast_exp adds at most a few 1e-6 on top of the reciprocal's 1.5 * 2^-12.
    ASSERT_LE(std::fabs(y[c] - expected), (kRcpError + 5e-6) * expected) << "x = " << v[c];
  }
}

TEST(SigmoidFast, EdgeCases) {
  alignas(32) float in[8] = {0.0f, -0.0f, 100.0f, -100.0f, 1000.0f, -1000.0f, 88.0f, -88.0f};
  alignas(32) float out[8];
  _mm256_store_ps(out, sigmoid_fast(_mm256_load_ps(in)));
  EXPECT_LE(std::fabs(out[0] - 0.5), kRcpError * 0.5);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_LE(std::fabs(out[2] - 1.0), kRcpError);
  EXPECT_GE(out[3], 0.0f);
  EXPECT_LE(out[3], 1e-37f);
  EXPECT_EQ(out[4], out[6]);  // clamped input
  EXPECT_EQ(out[5], out[7]);
}

TEST(TanhFast, WithinReciprocalErrorOfTanh) {
  std::vector<float> v = random_floats(4096, -40.0f, 40.0f, 32);
  for (float x = -3.0f; x < 3.0f; x += 0.01f) v.push_back(x);
  v.resize(v.size() / 8 * 8);
  const std::vector<float> y = map8(v, [](__m256 x) { return tanh_fast(x); });
  for (std::size_t c = 0; c < v.size(); ++c) {
    const double x = v[c];
    const double r = 1.0 / (1.0 + std::exp(-2.0 * x));
    // 2r - 1: the reciprocal's relative error on r, doubled, plus fast_exp's share.
    ASSERT_NEAR(y[c], std::tanh(x), 2 * r * (kRcpError + 5e-6) + 1e-7) << "x = " << x;
  }
}

TEST(TanhFast, ZeroIsTheReciprocalOfTwoRescaled) {
  const __m256 y = tanh_fast(_mm256_setzero_ps());
  const float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(2.0f)));
  EXPECT_EQ(_mm256_cvtss_f32(y), std::fma(r, 2.0f, -1.0f));
  EXPECT_LE(std::fabs(_mm256_cvtss_f32(y)), kRcpError);
}

// ------------------------------------------------------------ silu_fast, elu_fast

TEST(SiluFast, WithinReciprocalErrorOfSilu) {
  std::vector<float> v = random_floats(2048, -60.0f, 60.0f, 41);
  std::vector<float> y = v;
  silu_fast(y.data(), static_cast<int>(y.size()));
  for (std::size_t c = 0; c < v.size(); ++c) {
    const double x = v[c];
    const double expected = x / (1.0 + std::exp(-x));
    ASSERT_LE(std::fabs(y[c] - expected), (kRcpError + 5e-6) * std::fabs(expected) + 1e-37) << "x = " << x;
  }
}

TEST(SiluFast, EdgeCases) {
  std::vector<float> v = {0.0f, 1000.0f, 50.0f, -100.0f, -1000.0f, -88.5f, std::numeric_limits<float>::quiet_NaN(),
                          -0.0f};
  silu_fast(v.data(), 8);
  EXPECT_EQ(bits(v[0]), bits(0.0f));
  EXPECT_LE(std::fabs(v[1] - 1000.0) / 1000.0, kRcpError);
  EXPECT_LE(std::fabs(v[2] - 50.0) / 50.0, kRcpError);
  for (int c = 3; c <= 5; ++c) EXPECT_LE(std::fabs(v[c]), 1e-30f);
  EXPECT_TRUE(std::isnan(v[6]));
  EXPECT_EQ(v[7], 0.0f);
}

TEST(EluFast, MatchesFastExpMinusOneBelowZeroAndIdentityElsewhere) {
  std::vector<float> v = random_floats(2048, -100.0f, 100.0f, 51);
  std::vector<float> y = v;
  elu_fast(y.data(), static_cast<int>(y.size()));
  for (std::size_t c = 0; c < v.size(); ++c) {
    if (v[c] < 0.0f) {
      ASSERT_EQ(bits(y[c]), bits(fast_exp(v[c]) + -1.0f)) << "x = " << v[c];
      ASSERT_NEAR(y[c], std::expm1(static_cast<double>(v[c])), 5e-6 * std::exp(static_cast<double>(v[c])) + 0x1p-24);
    } else {
      ASSERT_EQ(bits(y[c]), bits(v[c]));
    }
  }
}

TEST(EluFast, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v = {0.0f, 2.0f, -1000.0f, -0.6931472f, -0.0f, nan, -nan, 1e30f};
  elu_fast(v.data(), 8);
  EXPECT_EQ(bits(v[0]), bits(0.0f));
  EXPECT_EQ(v[1], 2.0f);
  EXPECT_EQ(v[2], -1.0f);
  EXPECT_EQ(v[2], fast_exp(-88.0f) - 1.0f);
  EXPECT_NEAR(v[3], -0.5, 4e-7);
  EXPECT_EQ(bits(v[4]), bits(-0.0f));
  EXPECT_EQ(bits(v[5]), bits(nan));
  EXPECT_EQ(bits(v[6]), bits(-nan));
  EXPECT_EQ(v[7], 1e30f);
}

// A length that is not a whole number of 8-lane groups is handled without
// touching the floats after it, and gives the same values as a whole group.
TEST(ElementwiseTail, PartialGroupMatchesWholeGroupAndStaysInRange) {
  const std::vector<float> src = random_floats(24, -5.0f, 5.0f, 61);
  for (int n : {1, 7, 13, 17}) {
    for (auto* f : {&silu_fast, &elu_fast}) {
      std::vector<float> whole = src, part = src;
      f(whole.data(), 24);
      f(part.data(), n);
      for (int c = 0; c < n; ++c) ASSERT_EQ(bits(part[c]), bits(whole[c])) << "n = " << n << " c = " << c;
      for (int c = n; c < 24; ++c) ASSERT_EQ(bits(part[c]), bits(src[c])) << "n = " << n << " c = " << c;
    }
  }
}

}  // namespace
}  // namespace valtrea
