// RealFft: plan layout, forward and backward transforms against a
// double-precision direct DFT, the half-complex conventions and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/fft.h"
#include "core/fft_sincos.h"

namespace valtrea {
namespace {


// Plans are big (about 3 KB) and are built in place; keep them off the stack
// the way model blocks do, zero-filled.
std::unique_ptr<RealFft> make_plan(std::size_t n) {
  auto plan = std::make_unique<RealFft>();
  std::memset(plan.get(), 0, sizeof(RealFft));
  plan->init(n);
  return plan;
}

std::vector<float> random_signal(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

// cos and -sin of 2*pi*m/n for m = 0 .. n-1, evaluated in long double: the
// roots of exp(-2*pi*i*m/n) that the direct sums below index by (j*k) mod n.
struct Roots {
  std::vector<double> c, s;
  explicit Roots(std::size_t n) : c(n), s(n) {
    for (std::size_t m = 0; m < n; ++m) {
      const long double angle =
          2.0L * std::numbers::pi_v<long double> * static_cast<long double>(m) / static_cast<long double>(n);
      c[m] = static_cast<double>(std::cos(angle));
      s[m] = static_cast<double>(-std::sin(angle));
    }
  }
};

// Direct DFT of x in double precision, returned in half-complex order (odd n:
// the last pair is complete and there is no Nyquist value).
std::vector<double> reference_forward(const std::vector<float>& x) {
  const std::size_t n = x.size();
  const Roots w(n);
  std::vector<double> out(n);
  for (std::size_t k = 0; 2 * k <= n; ++k) {
    double re = 0, im = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t m = (j * k) % n;
      re += x[j] * w.c[m];
      im += x[j] * w.s[m];
    }
    if (k == 0) {
      out[0] = re;
    } else if (2 * k == n) {
      out[n - 1] = re;
    } else {
      out[2 * k - 1] = re;
      out[2 * k] = im;
    }
  }
  return out;
}

// The unnormalised inverse of a half-complex spectrum c, directly:
// x[j] = X0 + 2 sum_k (Re Xk cos - Im Xk sin)(2 pi jk/n) + X(n/2) (-1)^j.
std::vector<double> reference_backward(const std::vector<float>& c) {
  const std::size_t n = c.size();
  const Roots w(n);
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    double sum = c[0];
    for (std::size_t k = 1; 2 * k < n; ++k) {
      const std::size_t m = (j * k) % n;
      sum += 2.0 * (c[2 * k - 1] * w.c[m] + c[2 * k] * w.s[m]);  // w.s = -sin
    }
    if (n % 2 == 0) sum += (j % 2 == 0 ? 1.0 : -1.0) * c[n - 1];
    out[j] = sum;
  }
  return out;
}

double norm(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

double error_norm(const std::vector<float>& got, const std::vector<double>& want) {
  double s = 0;
  for (std::size_t i = 0; i < want.size(); ++i) s += (got[i] - want[i]) * (got[i] - want[i]);
  return std::sqrt(s);
}

// A single-precision FFT of n points goes through about log2(n) stages, each
// adding at most a few roundings (of unit FLT_EPSILON/2) relative to the
// signal norm, and the twiddles carry half an ulp each. The error relative to
// the exact spectrum's norm therefore stays within FLT_EPSILON * log2(n) with
// room to spare (observed: several times smaller). A wrong sign, twiddle or
// index makes it O(1).
double relative_tolerance(std::size_t n) {
  return FLT_EPSILON * std::max(1.0, std::log2(static_cast<double>(n)));
}

// ---------------------------------------------------------------- plan layout

struct PlanCase {
  std::size_t n;
  std::vector<std::uint64_t> factors;
  std::uint64_t twiddles;
};

class FftPlanLayout : public ::testing::TestWithParam<PlanCase> {};

TEST_P(FftPlanLayout, FactorsTwiddleCountAndPointers) {
  const PlanCase& c = GetParam();
  auto plan = make_plan(c.n);
  EXPECT_EQ(plan->length, c.n);
  ASSERT_EQ(plan->factor_count, c.factors.size());
  for (std::size_t k = 0; k < c.factors.size(); ++k) EXPECT_EQ(plan->factors[k].radix, c.factors[k]) << k;
  EXPECT_EQ(plan->twiddle_count, c.twiddles);

  // Each factor's tables follow the previous one's, in factor order; the last
  // factor has no twiddles and only radices above 5 have a table of roots.
  const float* position = plan->twiddles;
  std::uint64_t l1 = 1;
  for (std::size_t k = 0; k < plan->factor_count; ++k) {
    const FftFactor& f = plan->factors[k];
    const std::uint64_t ido = c.n / (l1 * f.radix);
    if (k + 1 < plan->factor_count) {
      EXPECT_EQ(f.twiddle, position) << k;
      position += (f.radix - 1) * (ido - 1);
    } else {
      EXPECT_EQ(f.twiddle, nullptr);
    }
    if (f.radix > 5) {
      EXPECT_EQ(f.extra_twiddle, position) << k;
      position += 2 * f.radix;
    } else {
      EXPECT_EQ(f.extra_twiddle, nullptr) << k;
    }
    l1 *= f.radix;
  }
  EXPECT_EQ(position, plan->twiddles + c.twiddles);
  for (std::size_t k = plan->factor_count; k < FFT_MAX_FACTORS; ++k) EXPECT_EQ(plan->factors[k].radix, 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftPlanLayout,
                         ::testing::Values(PlanCase{480, {2, 4, 4, 3, 5}, 466}, PlanCase{512, {2, 4, 4, 4, 4}, 498},
                                           PlanCase{560, {4, 4, 5, 7}, 557}, PlanCase{768, {4, 4, 4, 4, 3}, 753},
                                           PlanCase{2, {2}, 0}, PlanCase{7, {7}, 14},
                                           PlanCase{77, {7, 11}, 6 * 10 + 14 + 22},
                                           PlanCase{98, {2, 7, 7}, 48 + 6 * 6 + 14 + 14}),
                         [](const auto& test) { return std::to_string(test.param.n) + "_points"; });

TEST(FftPlan, TwiddlesAreRoundedRootsOfUnity) {
  // Twiddle j of row i of a factor is w(j*l1*i) = exp(+2 pi i j l1 i / n),
  // computed in double and rounded once: within half an ulp plus a little
  // double-precision error, so within 1 ulp of FLT_EPSILON/2 scale.
  for (std::size_t n : {480, 512, 560, 768}) {
    auto plan = make_plan(n);
    std::uint64_t l1 = 1;
    for (std::size_t k = 0; k < plan->factor_count; ++k) {
      const FftFactor& f = plan->factors[k];
      const std::uint64_t ido = n / (l1 * f.radix);
      if (f.twiddle != nullptr) {
        for (std::uint64_t j = 1; j < f.radix; ++j) {
          for (std::uint64_t i = 1; i <= (ido - 1) / 2; ++i) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>((j * l1 * i) % n) /
                                 static_cast<double>(n);
            const float* w = f.twiddle + (j - 1) * (ido - 1) + 2 * i - 2;
            ASSERT_NEAR(w[0], std::cos(angle), FLT_EPSILON / 2) << n << " " << k << " " << j << " " << i;
            ASSERT_NEAR(w[1], std::sin(angle), FLT_EPSILON / 2) << n << " " << k << " " << j << " " << i;
          }
        }
      }
      if (f.extra_twiddle != nullptr) {
        for (std::uint64_t m = 0; m < f.radix; ++m) {
          const double angle = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(f.radix);
          EXPECT_NEAR(f.extra_twiddle[2 * m], std::cos(angle), FLT_EPSILON / 2) << n << " " << m;
          EXPECT_NEAR(f.extra_twiddle[2 * m + 1], std::sin(angle), FLT_EPSILON / 2) << n << " " << m;
        }
      }
      l1 *= f.radix;
    }
  }
}

TEST(FftPlan, SinCosTableIsAccurateEverywhere) {
  // Fine tables of 2^s entries with 4^s >= (n+2)/2: 16 for 480, 32 for the
  // others. Every root, both halves, is the exact value rounded once (within
  // half an ulp of 1, plus the double-precision product's error).
  struct Case {
    std::size_t n, fine;
  };
  for (const Case c : {Case{480, 16}, Case{512, 32}, Case{560, 32}, Case{768, 32}, Case{7, 2}}) {
    auto table = std::make_unique<fft_detail::SinCosTable>();
    table->init(c.n);
    EXPECT_EQ(table->mask + 1, c.fine) << c.n;
    for (std::size_t m = 0; m < c.n; ++m) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(c.n);
      float re, im;
      table->lookup(m, re, im);
      ASSERT_NEAR(re, std::cos(angle), FLT_EPSILON / 2) << c.n << " " << m;
      ASSERT_NEAR(im, std::sin(angle), FLT_EPSILON / 2) << c.n << " " << m;
    }
    float re, im;
    table->lookup(0, re, im);
    EXPECT_EQ(re, 1.0f);
    EXPECT_EQ(im, 0.0f);
  }
}

// ---------------------------------------------------------------- transforms

class FftTransform : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FftTransform, ForwardMatchesDirectDft) {
  const std::size_t n = GetParam();
  auto plan = make_plan(n);
  const std::vector<float> x = random_signal(n, static_cast<std::uint32_t>(n));
  std::vector<float> c = x;
  plan->execute(c.data(), true);
  const std::vector<double> want = reference_forward(x);
  EXPECT_LE(error_norm(c, want), relative_tolerance(n) * norm(want));
}

TEST_P(FftTransform, BackwardMatchesDirectSynthesis) {
  const std::size_t n = GetParam();
  auto plan = make_plan(n);
  const std::vector<float> c = random_signal(n, static_cast<std::uint32_t>(n + 1000));
  std::vector<float> x = c;
  plan->execute(x.data(), false);
  const std::vector<double> want = reference_backward(c);
  EXPECT_LE(error_norm(x, want), relative_tolerance(n) * norm(want));
}

TEST_P(FftTransform, BackwardOfForwardIsNTimesInput) {
  const std::size_t n = GetParam();
  auto plan = make_plan(n);
  const std::vector<float> x = random_signal(n, static_cast<std::uint32_t>(n + 2000));
  std::vector<float> y = x;
  plan->execute(y.data(), true);
  plan->execute(y.data(), false);
  std::vector<double> want(n);
  for (std::size_t j = 0; j < n; ++j) want[j] = static_cast<double>(n) * x[j];
  // Two transforms: twice the single-transform bound.
  EXPECT_LE(error_norm(y, want), 2 * relative_tolerance(n) * norm(want));
}

// FFT_LANES transforms in lanes give each lane the bits of its own transform,
// both ways, with special values in some lanes (any NaN for a NaN).
TEST_P(FftTransform, LanesEqualSeparateTransformsBitForBit) {
  const std::size_t n = GetParam();
  auto plan = make_plan(n);
  const float special[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, FLT_TRUE_MIN, -FLT_MAX, 1e30f};
  for (const bool forward : {true, false}) {
    std::vector<std::vector<float>> alone;
    for (int l = 0; l < FFT_LANES; ++l) {
      alone.push_back(random_signal(n, static_cast<std::uint32_t>(n * 16 + 2 * l + forward)));
      if (l == FFT_LANES - 1) alone.back()[n / 2] = special[n % 8];
    }
    alignas(64) static float lanes[FFT_CAPACITY * FFT_LANES];
    for (std::size_t i = 0; i < n; ++i) {
      for (int l = 0; l < FFT_LANES; ++l) lanes[FFT_LANES * i + l] = alone[l][i];
    }
    plan->execute_lanes(lanes, forward);
    for (int l = 0; l < FFT_LANES; ++l) {
      plan->execute(alone[l].data(), forward);
      for (std::size_t i = 0; i < n; ++i) {
        const float got = lanes[FFT_LANES * i + l], want = alone[l][i];
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(got)) << n << (forward ? " forward" : " backward") << " lane " << l << " value " << i;
        } else {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
              << n << (forward ? " forward" : " backward") << " lane " << l << " value " << i;
        }
      }
    }
  }
}

// execute_each on any count (none, one, a whole group of lanes, groups and a
// tail) gives every transform the bits of execute alone, in place.
TEST(FftTransform, EachEqualsSeparateTransformsBitForBit) {
  for (const std::size_t n : {560, 480, 7, 1}) {
    auto plan = make_plan(n);
    for (const int count : {0, 1, 2, 8, 9, 17}) {
      for (const bool forward : {true, false}) {
        std::vector<std::vector<float>> each, alone;
        std::vector<float*> data;
        for (int j = 0; j < count; ++j) {
          each.push_back(random_signal(n, static_cast<std::uint32_t>(n + 100 * j + forward)));
          each.back().push_back(7.0f);  // a guard after the transform
          alone.push_back(each.back());
        }
        for (std::vector<float>& v : each) data.push_back(v.data());
        plan->execute_each(data.data(), count, forward);
        for (int j = 0; j < count; ++j) {
          plan->execute(alone[static_cast<std::size_t>(j)].data(), forward);
          for (std::size_t i = 0; i <= n; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(each[j][i]), std::bit_cast<std::uint32_t>(alone[j][i]))
                << n << " points, " << count << " transforms, transform " << j << " value " << i;
          }
        }
      }
    }
  }
}

// The system's lengths, and small ones that reach every pass with ido > 1
// and ido = 1 (radices 2, 3, 4, 5 and the general pass for 7, 11 and 13,
// odd lengths included).
INSTANTIATE_TEST_SUITE_P(Lengths, FftTransform,
                         ::testing::Values(480, 512, 560, 768, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 25, 30, 45, 49, 60,
                                           77, 98, 99, 120, 143, 169, 208, 360, 384, 700),
                         [](const auto& test) { return std::to_string(test.param) + "_points"; });

// Inputs whose spectra are known exactly.
TEST(FftTransform, KnownSpectra) {
  for (std::size_t n : {480, 512, 560, 768}) {
    auto plan = make_plan(n);
    const double tol = relative_tolerance(n) * static_cast<double>(n);
    const double step = 2.0 * std::numbers::pi / static_cast<double>(n);
    std::vector<float> c(n);

    // Constant a: c[0] = n a, nothing else.
    for (float& v : c) v = 0.75f;
    plan->execute(c.data(), true);
    EXPECT_NEAR(c[0], 0.75 * static_cast<double>(n), tol) << n;
    for (std::size_t i = 1; i < n; ++i) ASSERT_NEAR(c[i], 0.0, tol) << n << " " << i;

    // cos(2 pi j/n): Re X1 = n/2. sin(2 pi j/n): Im X1 = -n/2 (negative exponent).
    for (std::size_t j = 0; j < n; ++j) c[j] = static_cast<float>(std::cos(step * static_cast<double>(j)));
    plan->execute(c.data(), true);
    EXPECT_NEAR(c[1], static_cast<double>(n) / 2, tol) << n;
    EXPECT_NEAR(c[2], 0.0, tol) << n;
    for (std::size_t j = 0; j < n; ++j) c[j] = static_cast<float>(std::sin(step * static_cast<double>(j)));
    plan->execute(c.data(), true);
    EXPECT_NEAR(c[1], 0.0, tol) << n;
    EXPECT_NEAR(c[2], -static_cast<double>(n) / 2, tol) << n;
    for (std::size_t i = 3; i < n; ++i) ASSERT_NEAR(c[i], 0.0, tol) << n << " " << i;

    // (-1)^j: all of it in the Nyquist value c[n-1] = n.
    for (std::size_t j = 0; j < n; ++j) c[j] = j % 2 == 0 ? 1.0f : -1.0f;
    plan->execute(c.data(), true);
    EXPECT_NEAR(c[n - 1], static_cast<double>(n), tol) << n;
    for (std::size_t i = 0; i + 1 < n; ++i) ASSERT_NEAR(c[i], 0.0, tol) << n << " " << i;
  }
}

TEST(FftTransform, LengthOneIsIdentityBothWays) {
  auto plan = make_plan(1);
  EXPECT_EQ(plan->length, 1u);
  EXPECT_EQ(plan->factor_count, 0u);
  EXPECT_EQ(plan->twiddle_count, 0u);
  float v = -3.25f;
  plan->execute(&v, true);
  EXPECT_EQ(v, -3.25f);
  plan->execute(&v, false);
  EXPECT_EQ(v, -3.25f);
}

TEST(FftTransform, TouchesOnlyItsLengthAndIsRepeatable) {
  // Execution must stay inside data[0 .. n-1] and depend only on the input.
  auto plan = make_plan(560);
  std::vector<float> buffer(560 + 16, 7.0f);
  const std::vector<float> x = random_signal(560, 5);
  std::memcpy(buffer.data() + 8, x.data(), 560 * sizeof(float));
  plan->execute(buffer.data() + 8, true);
  std::vector<float> first(buffer.begin() + 8, buffer.begin() + 8 + 560);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(buffer[static_cast<std::size_t>(i)], 7.0f);
    EXPECT_EQ(buffer[560 + 8 + static_cast<std::size_t>(i)], 7.0f);
  }
  std::vector<float> again = x;
  plan->execute(again.data(), true);
  EXPECT_EQ(std::memcmp(first.data(), again.data(), 560 * sizeof(float)), 0);
}

// ---------------------------------------------------------------- half-complex bins

TEST(FftHalfComplex, UnpackAndPackAfterForward560) {
  constexpr int n = 560;
  auto plan = make_plan(n);
  std::vector<float> c = random_signal(n, 11);
  plan->execute(c.data(), true);

  std::vector<float> bins(n + 2 + 4, 99.0f);  // 281 bins, then guard values
  unpack_half_complex(c.data(), bins.data(), n);
  EXPECT_EQ(bins[0], c[0]);
  EXPECT_EQ(bins[1], 0.0f);
  for (int i = 1; i < n; ++i) ASSERT_EQ(bins[static_cast<std::size_t>(i + 1)], c[static_cast<std::size_t>(i)]) << i;
  EXPECT_EQ(bins[2 * 280], c[n - 1]);
  EXPECT_EQ(bins[2 * 280 + 1], 0.0f);
  for (std::size_t i = n + 2; i < bins.size(); ++i) EXPECT_EQ(bins[i], 99.0f);

  // Packing ignores the imaginary parts of bins 0 and n/2.
  bins[1] = 123.0f;
  bins[n + 1] = -45.0f;
  std::vector<float> packed(n + 4, 99.0f);
  pack_half_complex(bins.data(), packed.data(), n);
  EXPECT_EQ(std::memcmp(packed.data(), c.data(), n * sizeof(float)), 0);
  for (std::size_t i = n; i < packed.size(); ++i) EXPECT_EQ(packed[i], 99.0f);
}

TEST(FftHalfComplex, BinsAreTheComplexSpectrum) {
  constexpr std::size_t n = 480;
  auto plan = make_plan(n);
  const std::vector<float> x = random_signal(n, 12);
  std::vector<float> c = x;
  plan->execute(c.data(), true);
  std::vector<float> bins(n + 2);
  unpack_half_complex(c.data(), bins.data(), n);
  const std::vector<double> want = reference_forward(x);
  const double tol = relative_tolerance(n) * norm(want);
  for (std::size_t k = 1; k < n / 2; ++k) {
    EXPECT_NEAR(bins[2 * k], want[2 * k - 1], tol) << k;
    EXPECT_NEAR(bins[2 * k + 1], want[2 * k], tol) << k;
  }
  EXPECT_NEAR(bins[n], want[n - 1], tol);
}

TEST(FftHalfComplex, OddLengthStaysWithinItsBins) {
  // n = 7 has n/2 + 1 = 4 bins = 8 floats, of which the conversion fills n + 1.
  const float c[7] = {1, 2, 3, 4, 5, 6, 7};
  float bins[10];
  for (float& b : bins) b = 99.0f;
  unpack_half_complex(c, bins, 7);
  const float want[8] = {1, 0, 2, 3, 4, 5, 6, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bins[i], want[i]) << i;
  EXPECT_EQ(bins[8], 99.0f);
  float back[8];
  for (float& b : back) b = 99.0f;
  pack_half_complex(bins, back, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(back[i], c[i]) << i;
  EXPECT_EQ(back[7], 99.0f);
}

// ---------------------------------------------------------------- failures

TEST(FftFailures, ZeroLengthIsARuntimeError) {
  auto plan = std::make_unique<RealFft>();
  try {
    plan->init(0);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "zero-length FFT requested");
  }
}

// Exactly std::exception, not one of its message-carrying subclasses.
bool throws_plain_exception(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error&) {
    return false;
  } catch (const std::logic_error&) {
    return false;
  } catch (const std::exception& e) {
    return typeid(e) == typeid(std::exception);
  }
  return false;
}

TEST(FftFailures, NinthFactorIsRefused) {
  auto plan = std::make_unique<RealFft>();
  EXPECT_TRUE(throws_plain_exception([&] { plan->init(19683); }));   // 3^9
  EXPECT_TRUE(throws_plain_exception([&] { plan->init(131072); }));  // 4^8 * 2
}

TEST(FftFailures, TwiddleTableBeyondCapacityIsRefused) {
  auto plan = std::make_unique<RealFft>();
  EXPECT_TRUE(throws_plain_exception([&] { plan->init(389); }));   // prime: 778 roots
  EXPECT_TRUE(throws_plain_exception([&] { plan->init(1024); }));  // 1008 twiddles
  EXPECT_NO_THROW(plan->init(383));                               // the largest prime that fits: 766
}

TEST(FftFailures, ExecutingBeyondCapacityIsRefused) {
  // No plan the constructor accepts is longer than the scratch; a plan whose
  // length was overwritten must still not run past it.
  auto plan = make_plan(512);
  plan->length = 1024;
  std::vector<float> data(1024, 1.0f);
  EXPECT_TRUE(throws_plain_exception([&] { plan->execute(data.data(), true); }));
  EXPECT_TRUE(throws_plain_exception([&] { plan->execute(data.data(), false); }));
}

}  // namespace
}  // namespace valtrea
