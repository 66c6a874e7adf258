// RealFft against numpy.fft for the four lengths the models plan. The
// references are exported by make_fft_reference.py (float64 numpy results);
// the inputs are regenerated here by the same integer generator.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/fft.h"

namespace valtrea {
namespace {

#include "fft_reference.inc"

// Must match samples() in make_fft_reference.py: 16-bit values scaled by
// 2^-15, so every sample is exact in single precision.
std::vector<float> samples(std::size_t n, std::uint32_t seed) {
  std::vector<float> x(n);
  std::uint32_t state = seed;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(state >> 16) - 32768) / 32768.0f;
  }
  return x;
}

struct NumpyCase {
  std::size_t n;
  std::span<const double> forward;
  std::span<const double> backward;
};

void PrintTo(const NumpyCase& c, std::ostream* os) { *os << c.n << " points"; }

// Relative error of got against want in the 2-norm.
double relative_error(const std::vector<float>& got, std::span<const double> want) {
  double err = 0, ref = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err += (got[i] - want[i]) * (got[i] - want[i]);
    ref += want[i] * want[i];
  }
  return std::sqrt(err / ref);
}

// About log2(n) single-precision stages, each contributing a few roundings
// relative to the signal norm: FLT_EPSILON * log2(n) bounds the error with
// several-fold margin (observed about 1.1e-7 against a bound of about 1e-6).
// Any wrong twiddle, sign or index gives an error of order 1.
double tolerance(std::size_t n) { return FLT_EPSILON * std::log2(static_cast<double>(n)); }

class FftAgainstNumpy : public ::testing::TestWithParam<NumpyCase> {};

TEST_P(FftAgainstNumpy, ForwardMatchesRfft) {
  const NumpyCase& c = GetParam();
  ASSERT_EQ(c.forward.size(), c.n);
  auto plan = std::make_unique<RealFft>();
  std::memset(plan.get(), 0, sizeof(RealFft));
  plan->init(c.n);
  std::vector<float> data = samples(c.n, static_cast<std::uint32_t>(c.n));
  plan->execute(data.data(), true);
  EXPECT_LE(relative_error(data, c.forward), tolerance(c.n));
}

TEST_P(FftAgainstNumpy, BackwardMatchesUnnormalisedIrfft) {
  const NumpyCase& c = GetParam();
  ASSERT_EQ(c.backward.size(), c.n);
  auto plan = std::make_unique<RealFft>();
  std::memset(plan.get(), 0, sizeof(RealFft));
  plan->init(c.n);
  std::vector<float> data = samples(c.n, static_cast<std::uint32_t>(c.n + 1));
  plan->execute(data.data(), false);
  EXPECT_LE(relative_error(data, c.backward), tolerance(c.n));
}

INSTANTIATE_TEST_SUITE_P(ModelLengths, FftAgainstNumpy,
                         ::testing::Values(NumpyCase{480, kForward480, kBackward480},
                                           NumpyCase{512, kForward512, kBackward512},
                                           NumpyCase{560, kForward560, kBackward560},
                                           NumpyCase{768, kForward768, kBackward768}),
                         [](const auto& test) { return std::to_string(test.param.n) + "_points"; });

}  // namespace
}  // namespace valtrea
