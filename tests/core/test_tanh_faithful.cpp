// The faithful tanh of the kernel sets (kernels.h): every result must be one
// of the two floats that bracket tanh(y) (computed in double), over a sweep of
// every binade, in every set this processor runs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/kernel_select.h"
#include "core/kernels.h"

namespace valtrea {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// True when t is the float just below or just above the double value exact
// (or equal to it).
bool brackets(float t, double exact) {
  const auto nearest = static_cast<float>(exact);
  const float below = static_cast<double>(nearest) <= exact ? nearest : std::nextafter(nearest, -2.0f);
  const float above = static_cast<double>(nearest) >= exact ? nearest : std::nextafter(nearest, 2.0f);
  return t == below || t == above;
}

class TanhFaithful : public testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    if (GetParam() == KernelSet::avx512 && !avx512_usable()) GTEST_SKIP() << "this processor has no AVX-512";
  }
  void run(const std::vector<float>& ys, std::vector<float>& ts) const {
    ts = ys;
    kernel_table(GetParam()).tanh_faithful(ts.data(), static_cast<int>(ts.size()));
  }
};

INSTANTIATE_TEST_SUITE_P(Sets, TanhFaithful, testing::Values(KernelSet::avx, KernelSet::avx512),
                         [](const testing::TestParamInfo<KernelSet>& p) {
                           return std::string(p.param == KernelSet::avx ? "avx" : "avx512");
                         });

TEST_P(TanhFaithful, BracketsTheTrueValueAcrossAllBinades) {
  // Every 211th bit pattern from the smallest subnormal up to 10, where tanh is
  // 1 in single precision, with both signs: about 10 million values.
  std::vector<float> ys;
  for (std::uint32_t b = 1; b <= bits(10.0f); b += 211) {
    ys.push_back(std::bit_cast<float>(b));
    ys.push_back(-std::bit_cast<float>(b));
  }
  ys.resize(ys.size() / 8 * 8);
  std::vector<float> ts;
  run(ys, ts);
  std::size_t not_nearest = 0, differs_from_tanhf = 0;
  for (std::size_t c = 0; c < ys.size(); ++c) {
    const double exact = std::tanh(static_cast<double>(ys[c]));
    ASSERT_TRUE(brackets(ts[c], exact)) << "y = " << ys[c] << " got " << ts[c] << " tanh " << exact;
    not_nearest += ts[c] != static_cast<float>(exact);
    differs_from_tanhf += ts[c] != std::tanh(ys[c]);
  }
  // Informational: how often the last bit differs from rounding to nearest and from the C library.
  std::printf("  %zu values: %zu not the nearest float, %zu differ from tanhf\n", ys.size(), not_nearest,
              differs_from_tanhf);
}

TEST_P(TanhFaithful, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<float> ys = {0.0f, -0.0f, inf, -inf, nan, tiny, -tiny, 9.1f, -9.1f, 20.0f, 1e30f, -1e30f, 1e-20f, 0.5f, 3.0f, -3.0f};
  std::vector<float> ts;
  run(ys, ts);
  EXPECT_EQ(bits(ts[0]), bits(0.0f));
  EXPECT_EQ(bits(ts[1]), bits(-0.0f));
  EXPECT_EQ(ts[2], 1.0f);
  EXPECT_EQ(ts[3], -1.0f);
  EXPECT_TRUE(std::isnan(ts[4]));
  EXPECT_EQ(ts[5], tiny);
  EXPECT_EQ(ts[6], -tiny);
  EXPECT_EQ(ts[7], 1.0f);
  EXPECT_EQ(ts[8], -1.0f);
  EXPECT_EQ(ts[9], 1.0f);
  EXPECT_EQ(ts[10], 1.0f);
  EXPECT_EQ(ts[11], -1.0f);
  EXPECT_EQ(ts[12], 1e-20f);
  for (int c = 13; c < 16; ++c) EXPECT_TRUE(brackets(ts[c], std::tanh(static_cast<double>(ys[c]))));
}

}  // namespace
}  // namespace valtrea
