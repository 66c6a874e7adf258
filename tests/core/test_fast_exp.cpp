// fast_exp: the three lane widths against a plain scalar transcription of the
// algorithm (bit for bit), against exp in double (within the error budget of
// the design), and the mantissa table it reads.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/fast_exp.h"
#include "core/tables.h"

namespace valtrea {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The algorithm step by step in scalar C++, with the table entry recomputed
// from exp2f instead of read from the process-wide table.
float reference_fast_exp(float x) {
  if (std::isnan(x)) return x;
  x = std::fmin(std::fmax(x, -88.0f), 88.0f);
  const float scaled = x * 1477.3197f;
  const auto k = static_cast<std::int32_t>(std::nearbyint(scaled));  // default mode: nearest, ties to even
  const float x1 = x + 1.0f;
  const float r = std::fma(-static_cast<float>(k), 0.00067690155f, x1);
  const std::uint32_t mantissa = bits(std::exp2(static_cast<float>(k & 1023) / 1024.0f)) & 0x007FFFFFu;
  const std::uint32_t exponent = (static_cast<std::uint32_t>(k + 127 * 1024) << 13) & 0xFF800000u;
  return r * std::bit_cast<float>(exponent | mantissa);
}

float lane8(float x, int lane, std::vector<float> others = {}) {
  alignas(32) float in[8] = {0.25f, -3.0f, 7.5f, 0.0f, -40.0f, 12.0f, 1.0f, -0.5f};
  for (std::size_t j = 0; j < others.size() && j < 8; ++j) in[j] = others[j];
  in[lane] = x;
  alignas(32) float out[8];
  _mm256_store_ps(out, fast_exp(_mm256_load_ps(in)));
  return out[lane];
}

float lane4(float x, int lane) {
  alignas(16) float in[4] = {0.25f, -3.0f, 7.5f, 0.0f};
  in[lane] = x;
  alignas(16) float out[4];
  _mm_store_ps(out, fast_exp(_mm_load_ps(in)));
  return out[lane];
}

// All three widths, every lane position, must give the reference's bits.
void expect_all_forms(float x, float expected) {
  SCOPED_TRACE(testing::Message() << "x = " << x << " (0x" << std::hex << bits(x) << ")");
  EXPECT_EQ(bits(fast_exp(x)), bits(expected));
  for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(bits(lane4(x, lane)), bits(expected)) << "4-lane " << lane;
  for (int lane = 0; lane < 8; ++lane) EXPECT_EQ(bits(lane8(x, lane)), bits(expected)) << "8-lane " << lane;
}

TEST(FastExp, MatchesScalarStepsBitForBit) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, 0.6931472f, 88.0f, -88.0f, 87.99999f, -87.99999f,
                           88.00001f, -88.00001f, 1000.0f, -1000.0f, -87.5f, -87.34f, -87.3f, 1e-30f, -1e-30f,
                           std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                           -std::numeric_limits<float>::max()};
  // k = x * 1024/ln2 landing on a tie: x = (m + 0.5) / 1477.3197 rounded, checked whatever k becomes.
  for (int m = -5; m <= 5; ++m) xs.push_back((static_cast<float>(m) + 0.5f) / 1477.3197f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> wide(-100.0f, 100.0f);
  std::uniform_real_distribution<float> narrow(-1.0f, 1.0f);
  for (int n = 0; n < 4000; ++n) xs.push_back(wide(rng));
  for (int n = 0; n < 1000; ++n) xs.push_back(narrow(rng));
  for (float x : xs) expect_all_forms(x, reference_fast_exp(x));
}

TEST(FastExp, ClampInOneLaneLeavesTheOtherLanesUnchanged) {
  // One out-of-range lane switches the vector to the clamping path; the
  // in-range lanes must not notice.
  const std::vector<float> lanes = {0.25f, -3.0f, 7.5f, 0.0f, -40.0f, 12.0f, 1.0f, -0.5f};
  for (int big = 0; big < 8; ++big) {
    for (int lane = 0; lane < 8; ++lane) {
      if (lane == big) continue;
      std::vector<float> others = lanes;
      others[big] = big % 2 == 0 ? 500.0f : -std::numeric_limits<float>::infinity();
      EXPECT_EQ(bits(lane8(lanes[lane], lane, others)), bits(reference_fast_exp(lanes[lane])));
    }
  }
}

TEST(FastExp, EdgeCases) {
  EXPECT_EQ(bits(fast_exp(0.0f)), bits(1.0f));
  EXPECT_EQ(bits(fast_exp(-1000.0f)), bits(fast_exp(-88.0f)));
  EXPECT_EQ(bits(fast_exp(1000.0f)), bits(fast_exp(88.0f)));
  EXPECT_EQ(bits(lane8(-1000.0f, 3)), bits(lane8(-88.0f, 3)));
  EXPECT_EQ(bits(lane4(1000.0f, 2)), bits(lane4(88.0f, 2)));
  const float ln2 = 0.6931472f;
  EXPECT_LE(std::fabs(static_cast<double>(fast_exp(ln2)) - 2.0) / 2.0, 4e-7);
  EXPECT_TRUE(std::isfinite(fast_exp(88.0f)));
  EXPECT_GT(fast_exp(88.0f), 1.6e38f);
  EXPECT_GE(fast_exp(-88.0f), 0.0f);
  EXPECT_LT(fast_exp(-88.0f), 1e-38f);
  // A NaN lane stays NaN (and its neighbours are untouched, checked above).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(fast_exp(nan)));
  EXPECT_TRUE(std::isnan(lane4(nan, 1)));
  EXPECT_TRUE(std::isnan(lane8(nan, 6)));
}

// Error budget per input, relative to the true e^x:
//   half an ulp of the rounded x + 1 (the reduction subtracts from it; r ~ 1),
//   |k| times the error of the single-precision ln2/1024 (1.87e-12),
//   t^2/2 for the first-order polynomial, |t| <= 0.00034 (6e-8),
//   the fused subtraction, the final product (2^-24 each) and the table
//   entry (one ulp of a value in [1, 2): 2^-23).
double error_budget(float x) {
  const float x1 = x + 1.0f;
  const double half_ulp = 0.5 * static_cast<double>(std::nextafter(std::fabs(x1), INFINITY) - std::fabs(x1));
  const double k = std::fabs(static_cast<double>(x)) * 1477.3197;
  return half_ulp + k * 1.87e-12 + 6e-8 + 2 * 0x1p-24 + 0x1p-23;
}

TEST(FastExp, RelativeErrorWithinBudgetOverTheNormalRange) {
  // Below about -87.34 the result is a subnormal by design; the budget holds
  // from there up to the clamp.
  double worst_near_zero = 0.0;
  double worst_near_64 = 0.0;
  // Drawn in double and rounded, so that every low mantissa bit occurs (a
  // float distribution over this range would leave them mostly zero). The
  // rounding of x + 1 bites where x + 1 has a coarser ulp than x: |x| < 1 and
  // just below the powers of two, such as [63, 64).
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-87.3, 88.0);
  std::uniform_real_distribution<double> below_64(63.0, 64.0);
  std::vector<float> xs;
  for (int n = 0; n < 200000; ++n) xs.push_back(static_cast<float>(u(rng)));
  for (int n = 0; n < 20000; ++n) xs.push_back(static_cast<float>(below_64(rng)));
  for (float x = -1.0f; x <= 1.0f; x += 0.0001f) xs.push_back(x);
  for (float x : xs) {
    const double exact = std::exp(static_cast<double>(x));
    const double rel = std::fabs(static_cast<double>(lane8(x, 5)) - exact) / exact;
    ASSERT_LE(rel, error_budget(x)) << "x = " << x;
    if (std::fabs(x) < 1.0f) worst_near_zero = std::max(worst_near_zero, rel);
    if (std::fabs(std::fabs(x) - 64.0f) < 1.0f) worst_near_64 = std::max(worst_near_64, rel);
  }
  // The budget is not loose: near 0 the error is a few 1e-7, near 64 a few 1e-6.
  EXPECT_LT(worst_near_zero, 4e-7);
  EXPECT_GT(worst_near_64, 1e-6);
  EXPECT_LT(worst_near_64, 5e-6);
}

TEST(Exp2MantissaTable, EntriesAreMantissasOfPowersOfTwo) {
  EXPECT_EQ(exp2_mantissa_table[0], 0u);
  EXPECT_EQ(exp2_mantissa_table[512], 0x3504F3u);  // sqrt(2)
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(exp2_mantissa_table) % 64, 0u);
  for (int i = 0; i < 1024; ++i) {
    // 2^(i/1024) in double, rounded to single: the library's exp2f may differ by one ulp at most.
    const float nearest = static_cast<float>(std::exp2(static_cast<double>(i) / 1024.0));
    const auto expected = static_cast<std::int64_t>(bits(nearest) & 0x007FFFFFu);
    EXPECT_LE(std::llabs(static_cast<std::int64_t>(exp2_mantissa_table[i]) - expected), 1) << "i = " << i;
    EXPECT_EQ(exp2_mantissa_table[i], bits(std::exp2(static_cast<float>(i) / 1024.0f)) & 0x007FFFFFu);
  }
}

}  // namespace
}  // namespace valtrea
