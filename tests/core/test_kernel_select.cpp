// Both kernel sets of dense_f16 (and of its several-frame form), called directly: the 8-lane AVX kernel (the
// default everywhere) and the 16-lane AVX-512 kernel (where the processor has
// it) must each give every output as the scalar chain of fused multiply-adds,
// bit for bit, so that the run-time choice never changes a result. Block
// counts of 1 to 7 and 18 cover every way the kernels group blocks. The
// AVX-512 forms of the depthwise step and of gelu_tanh are held to the same.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/dense.h"
#include "core/depthwise_avx512.h"
#include "core/gelu_avx512.h"
#include "core/kernel_select.h"
#include "core/tanh_faithful.h"
#include "core_test_support.h"

namespace valtrea {
namespace {

using test::bits;

std::vector<float> scalar_chain(const std::vector<half>& plain, int O, int I, const std::vector<float>& x,
                                std::vector<float> y) {
  for (int o = 0; o < O; ++o) {
    float acc = y[o];
    for (int i = 0; i < I; ++i) acc = std::fma(x[i], half_to_float(plain[static_cast<std::size_t>(o) * I + i]), acc);
    y[o] = acc;
  }
  return y;
}

template <int O_, int I_>
struct Shape {
  static constexpr int O = O_;
  static constexpr int I = I_;
};

template <typename S>
class KernelSetTest : public testing::Test {};

using Shapes = testing::Types<Shape<32, 3>, Shape<64, 32>, Shape<96, 5>, Shape<128, 64>, Shape<160, 7>,
                              Shape<192, 192>, Shape<224, 9>, Shape<256, 768>, Shape<576, 192>, Shape<768, 256>>;
TYPED_TEST_SUITE(KernelSetTest, Shapes);

enum class Kernel { avx, avx512 };

template <int O, int I>
void expect_scalar_chain(Kernel kernel) {
  const std::vector<half> plain = test::random_halves(static_cast<std::size_t>(O) * I, 500 + O + I);
  const std::vector<half> blocked = test::to_blocked32(plain, O, I);
  const std::vector<float> x = test::random_floats(I, 600 + I, -2.0, 2.0);
  std::vector<float> y = test::random_floats(O + 16, 700 + O, -4.0, 4.0);  // 16 guard values after the outputs
  const std::vector<float> before = y;
  if (kernel == Kernel::avx) {
    dense_f16_avx<O, I>(blocked.data(), x.data(), y.data());
  } else {
    dense_f16_avx512(blocked.data(), O, I, x.data(), y.data());
  }
  const std::vector<float> want = scalar_chain(plain, O, I, x, std::vector<float>(before.begin(), before.end() - 16));
  for (int o = 0; o < O; ++o) ASSERT_EQ(bits(y[o]), bits(want[o])) << "o = " << o;
  for (int o = O; o < O + 16; ++o) ASSERT_EQ(bits(y[o]), bits(before[o])) << "guard " << o - O << " written";
}

TYPED_TEST(KernelSetTest, AvxKernelEqualsScalarChain) { expect_scalar_chain<TypeParam::O, TypeParam::I>(Kernel::avx); }

TYPED_TEST(KernelSetTest, Avx512KernelEqualsScalarChain) {
  if (!avx512_usable()) GTEST_SKIP() << "this processor has no AVX-512";
  expect_scalar_chain<TypeParam::O, TypeParam::I>(Kernel::avx512);
}

// dense_f16_batch over n vectors: vector r must equal the scalar chain of
// W x[r] from its own y[r]. Counts 0 to 17 cover every grouping of vectors
// (full groups and every tail) in both kernel sets.
template <int O, int I>
void expect_batch_scalar_chain(Kernel kernel, int n) {
  const std::vector<half> plain = test::random_halves(static_cast<std::size_t>(O) * I, 800 + O + I + n);
  const std::vector<half> blocked = test::to_blocked32(plain, O, I);
  std::vector<std::vector<float>> xs, ys;
  std::vector<const float*> x;
  std::vector<float*> y;
  for (int r = 0; r < n; ++r) {
    xs.push_back(test::random_floats(I, 900 + 31 * r, -2.0, 2.0));
    ys.push_back(test::random_floats(O + 16, 1000 + 37 * r, -4.0, 4.0));
  }
  const std::vector<std::vector<float>> before = ys;
  for (int r = 0; r < n; ++r) {
    x.push_back(xs[r].data());
    y.push_back(ys[r].data());
  }
  if (kernel == Kernel::avx) {
    dense_f16_batch_avx<O, I>(blocked.data(), n, x.data(), y.data());
  } else {
    dense_f16_batch_avx512(blocked.data(), O, I, n, x.data(), y.data());
  }
  for (int r = 0; r < n; ++r) {
    const std::vector<float> want =
        scalar_chain(plain, O, I, xs[r], std::vector<float>(before[r].begin(), before[r].end() - 16));
    for (int o = 0; o < O; ++o) ASSERT_EQ(bits(ys[r][o]), bits(want[o])) << "n " << n << ", vector " << r << ", o = " << o;
    for (int o = O; o < O + 16; ++o) ASSERT_EQ(bits(ys[r][o]), bits(before[r][o])) << "n " << n << ", vector " << r << " guard";
  }
}

void expect_batches(Kernel kernel) {
  for (int n = 0; n <= 17; ++n) {
    expect_batch_scalar_chain<64, 32>(kernel, n);
    expect_batch_scalar_chain<96, 7>(kernel, n);
  }
  expect_batch_scalar_chain<256, 768>(kernel, 16);
}

TEST(BatchKernel, AvxKernelEqualsScalarChainPerVector) { expect_batches(Kernel::avx); }

TEST(BatchKernel, Avx512KernelEqualsScalarChainPerVector) {
  if (!avx512_usable()) GTEST_SKIP() << "this processor has no AVX-512";
  expect_batches(Kernel::avx512);
}

// The depthwise step's 16-lane form against the scalar chain (bias, then the
// taps in ascending order), for channel counts that fill one pass of
// registers, part of one, and more than one (272 = 256 + 16).
TEST(DepthwiseKernel, Avx512KernelEqualsScalarChain) {
  if (!avx512_usable()) GTEST_SKIP() << "this processor has no AVX-512";
  for (const int K : {3, 17, 33}) {
    for (const int C : {16, 192, 256, 272}) {
      const std::vector<half> w = test::random_halves(static_cast<std::size_t>(K) * C, 40 + K + C);
      const std::vector<half> bias = test::random_halves(static_cast<std::size_t>(C), 41 + K + C);
      std::vector<std::vector<float>> frames;
      std::vector<const float*> taps;
      for (int k = 0; k < K; ++k) frames.push_back(test::random_floats(static_cast<std::size_t>(C), 42 + 7 * k, -3.0, 3.0));
      for (const auto& f : frames) taps.push_back(f.data());
      std::vector<float> out(static_cast<std::size_t>(C) + 16, 7.0f);  // 16 guard values
      depthwise_avx512(w.data(), bias.data(), K, C, taps.data(), out.data());
      for (int c = 0; c < C; ++c) {
        float acc = half_to_float(bias[c]);
        for (int k = 0; k < K; ++k) acc = std::fma(half_to_float(w[static_cast<std::size_t>(k) * C + c]), frames[k][c], acc);
        ASSERT_EQ(bits(out[c]), bits(acc)) << "K " << K << ", C " << C << ", c " << c;
      }
      for (int c = C; c < C + 16; ++c) ASSERT_EQ(out[c], 7.0f) << "guard " << c - C << " written";
    }
  }
}

// gelu_tanh's 16-lane form against the 8-lane steps, bit for bit, over random
// values and the special ones (zeros, infinities, NaN, subnormals, the cap of
// the tangent's argument); it does whole groups of 16 and leaves the rest.
TEST(GeluKernel, Avx512KernelEqualsEightLaneSteps) {
  if (!avx512_usable()) GTEST_SKIP() << "this processor has no AVX-512";
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = test::random_floats(4096, 43, -12.0, 12.0);
  const std::vector<float> special = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                                      -std::numeric_limits<float>::quiet_NaN(), 1e-40f, -1e-40f, 12.53f, -12.53f,
                                      3.0e19f, -3.0e19f, 1e-20f, -1e-20f, 0.5f, -0.5f};
  v.insert(v.begin(), special.begin(), special.end());
  v.push_back(2.0f);  // a tail of one that the 16-lane form leaves alone
  std::vector<float> got = v;
  const int done = gelu_tanh_avx512(got.data(), static_cast<int>(got.size()));
  ASSERT_EQ(done, static_cast<int>(v.size()) / 16 * 16);
  EXPECT_EQ(bits(got.back()), bits(v.back()));
  for (int c = 0; c < done; c += 8) {
    const __m256 x = _mm256_loadu_ps(v.data() + c);
    const __m256 a = _mm256_mul_ps(_mm256_set1_ps(0.5f), x);
    const __m256 u = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(0.044715f), _mm256_mul_ps(x, x)), x, x);
    const __m256 t = tanh_faithful(_mm256_mul_ps(_mm256_set1_ps(0.7978846f), u));
    alignas(32) float want[8];
    _mm256_store_ps(want, _mm256_fmadd_ps(t, a, a));
    for (int j = 0; j < 8; ++j) ASSERT_EQ(bits(got[c + j]), bits(want[j])) << "x = " << v[c + j];
  }
}

TEST(KernelSelection, AvxUnlessAvx512IsUsableAndNotForcedOff) {
  EXPECT_EQ(choose_kernels(false, nullptr), KernelSet::avx);
  EXPECT_EQ(choose_kernels(true, nullptr), KernelSet::avx512);
  EXPECT_EQ(choose_kernels(true, "avx"), KernelSet::avx);
  EXPECT_EQ(choose_kernels(false, "avx"), KernelSet::avx);
  // Only the exact word forces the default; AVX-512 is never forced on.
  EXPECT_EQ(choose_kernels(true, ""), KernelSet::avx512);
  EXPECT_EQ(choose_kernels(true, "avx512"), KernelSet::avx512);
  EXPECT_EQ(choose_kernels(false, "avx512"), KernelSet::avx);
}

TEST(KernelSelection, NeverChoosesAvx512WithoutIt) {
  if (!avx512_usable()) {
    EXPECT_EQ(selected_kernels(), KernelSet::avx);
  }
  EXPECT_EQ(selected_kernels(), selected_kernels());  // decided once
}

}  // namespace
}  // namespace valtrea
