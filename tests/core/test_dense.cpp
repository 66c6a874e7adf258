// dense_f16 and the two dense layers on blocked-32 binary16 weights: every
// output must be the scalar chain of fused multiply-adds in input order,
// starting from y's previous value, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/dense.h"
#include "core_test_support.h"

namespace valtrea {
namespace {

using test::bits;

// y[o] = fma(x[I-1], W[o][I-1], ... fma(x[0], W[o][0], y[o])) with W in file order.
std::vector<float> reference_dense(const std::vector<half>& plain, int O, int I, const std::vector<float>& x,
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
class DenseF16Test : public testing::Test {};

// The shapes the models use, and small ones that expose block and row indexing.
using Shapes = testing::Types<Shape<32, 1>, Shape<64, 2>, Shape<96, 5>, Shape<256, 4>, Shape<64, 32>, Shape<256, 256>,
                              Shape<768, 256>, Shape<256, 768>, Shape<512, 256>, Shape<192, 192>, Shape<576, 192>,
                              Shape<192, 576>, Shape<384, 192>>;
TYPED_TEST_SUITE(DenseF16Test, Shapes);

TYPED_TEST(DenseF16Test, EqualsScalarFmaChainBitForBit) {
  constexpr int O = TypeParam::O, I = TypeParam::I;
  const std::vector<half> plain = test::random_halves(static_cast<std::size_t>(O) * I, 100 + O + I);
  const std::vector<half> blocked = test::to_blocked32(plain, O, I);
  const std::vector<float> x = test::random_floats(I, 200 + I, -2.0, 2.0);
  // Guard floats after y: the kernel must write exactly O outputs.
  std::vector<float> y = test::random_floats(O + 8, 300 + O, -4.0, 4.0);
  const std::vector<float> before = y;
  dense_f16<O, I>(blocked.data(), x.data(), y.data());
  const std::vector<float> expected = reference_dense(plain, O, I, x, std::vector<float>(before.begin(), before.end() - 8));
  for (int o = 0; o < O; ++o) ASSERT_EQ(bits(y[o]), bits(expected[o])) << "o = " << o;
  for (int o = O; o < O + 8; ++o) ASSERT_EQ(bits(y[o]), bits(before[o]));
}

TEST(DenseF16, AccumulatesIntoY) {
  // Calling twice adds W x twice: y is read, not overwritten.
  const std::vector<half> plain = test::random_halves(64 * 8, 7);
  const std::vector<half> blocked = test::to_blocked32(plain, 64, 8);
  const std::vector<float> x = test::random_floats(8, 8);
  std::vector<float> y(64, 0.0f);
  dense_f16<64, 8>(blocked.data(), x.data(), y.data());
  dense_f16<64, 8>(blocked.data(), x.data(), y.data());
  const std::vector<float> once = reference_dense(plain, 64, 8, x, std::vector<float>(64, 0.0f));
  const std::vector<float> twice = reference_dense(plain, 64, 8, x, once);
  for (int o = 0; o < 64; ++o) ASSERT_EQ(bits(y[o]), bits(twice[o]));
}

// A layer as a model block holds it: W blocked-32 [256][I] and its 256-value bias.
struct Layer {
  std::vector<half> weight, bias;
};
Layer layer_with_bias(const std::vector<half>& plain, int I, const std::vector<half>& bias) {
  return Layer{test::to_blocked32(plain, 256, I), bias};
}
float* dense_layer(const Layer& layer, int I, const float* x, DenseWork& work) {
  return I == 256 ? dense_256_to_256(layer.weight.data(), layer.bias.data(), x, work)
                  : dense_768_to_256(layer.weight.data(), layer.bias.data(), x, work);
}

TEST(DenseLayers, BiasPlusProductBitForBit) {
  for (int I : {256, 768}) {
    const std::vector<half> plain = test::random_halves(256 * static_cast<std::size_t>(I), 11 + I);
    const std::vector<half> bias = test::random_halves(256, 12 + I);
    const Layer w = layer_with_bias(plain, I, bias);
    const std::vector<float> x = test::random_floats(I, 13 + I);
    DenseWork work;
    std::memset(work.out, 0xFF, sizeof work.out);  // stale contents must not leak in
    const float* out = dense_layer(w, I, x.data(), work);
    EXPECT_EQ(out, work.out);
    std::vector<float> start(256);
    for (int o = 0; o < 256; ++o) start[o] = half_to_float(bias[o]);
    const std::vector<float> expected = reference_dense(plain, 256, I, x, start);
    for (int o = 0; o < 256; ++o) ASSERT_EQ(bits(out[o]), bits(expected[o])) << "I = " << I << " o = " << o;
  }
}

TEST(DenseLayers, ZeroWeightsGiveTheBias) {
  const std::vector<half> bias = test::random_halves(256, 21);
  for (int I : {256, 768}) {
    const Layer w = layer_with_bias(std::vector<half>(256 * static_cast<std::size_t>(I), 0), I, bias);
    const std::vector<float> x = test::random_floats(I, 22);
    DenseWork work;
    const float* out = dense_layer(w, I, x.data(), work);
    for (int o = 0; o < 256; ++o) ASSERT_EQ(out[o], half_to_float(bias[o])) << "o = " << o;
  }
}

TEST(DenseLayers, IdentityWithZeroBiasReturnsX) {
  std::vector<half> plain(256 * 256, 0);
  for (int o = 0; o < 256; ++o) plain[static_cast<std::size_t>(o) * 256 + o] = test::half_bits_of(1.0f);
  const Layer w = layer_with_bias(plain, 256, std::vector<half>(256, 0));
  const std::vector<float> x = test::random_floats(256, 31, -1e3, 1e3);
  DenseWork work;
  const float* out = dense_layer(w, 256, x.data(), work);
  for (int o = 0; o < 256; ++o) ASSERT_EQ(out[o], x[o]) << "o = " << o;
}

TEST(DenseLayers, ReadsTheGivenBias) {
  // Only W[o][0] = 1 for o = 5 and the bias of output 200 set: a kernel that
  // took the bias from anywhere else, or misplaced a block, shows it here.
  std::vector<half> plain(256 * 768, 0);
  plain[5 * 768 + 0] = test::half_bits_of(1.0f);
  std::vector<half> bias(256, 0);
  bias[200] = test::half_bits_of(3.0f);
  const Layer w = layer_with_bias(plain, 768, bias);
  std::vector<float> x(768, 0.0f);
  x[0] = 2.0f;
  DenseWork work;
  const float* out = dense_layer(w, 768, x.data(), work);
  for (int o = 0; o < 256; ++o) ASSERT_EQ(out[o], o == 5 ? 2.0f : o == 200 ? 3.0f : 0.0f) << "o = " << o;
}

}  // namespace
}  // namespace valtrea
