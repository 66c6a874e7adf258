// Streaming causal convolutions over hops: outputs of the full and the
// depthwise step against a whole-sequence computation (bit for bit, same
// fused multiply-add order), and the ring's index sequence and frame order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/conv_ring.h"
#include "core_test_support.h"

namespace valtrea {
namespace {

using test::bits;

using Frames = std::vector<std::vector<float>>;

Frames random_frames(int count, int C, std::uint64_t seed) {
  Frames xs;
  for (int t = 0; t < count; ++t) xs.push_back(test::random_floats(C, seed + t, -2.0, 2.0));
  return xs;
}

// Frame t - (K - 1) + k of the sequence, zeros before its start.
const float* frame_at(const Frames& xs, const std::vector<float>& zeros, int t, int K, int k) {
  const int s = t - (K - 1) + k;
  return s < 0 ? zeros.data() : xs[s].data();
}

// Full convolution on the whole sequence: out(t)[o] = bias[o], then for each
// tap k and input i in ascending order fma(x(t - (K-1) + k)[i], W_k[o][i], .).
// plain is [C][C][K] in file order.
std::vector<float> reference_conv(const std::vector<half>& plain, const std::vector<half>& bias, const Frames& xs,
                                  int t, int K, int C) {
  const std::vector<float> zeros(C, 0.0f);
  std::vector<float> out(C);
  for (int o = 0; o < C; ++o) {
    float acc = half_to_float(bias[o]);
    for (int k = 0; k < K; ++k) {
      const float* x = frame_at(xs, zeros, t, K, k);
      for (int i = 0; i < C; ++i)
        acc = std::fma(x[i], half_to_float(plain[(static_cast<std::size_t>(o) * C + i) * K + k]), acc);
    }
    out[o] = acc;
  }
  return out;
}

// Depthwise: out(t)[c] = bias[c], then fma(w[k][c], x(t - (K-1) + k)[c], .) for k ascending.
// plain is [C][1][K] in file order.
std::vector<float> reference_depthwise(const std::vector<half>& plain, const std::vector<half>& bias, const Frames& xs,
                                       int t, int K, int C) {
  const std::vector<float> zeros(C, 0.0f);
  std::vector<float> out(C);
  for (int c = 0; c < C; ++c) {
    float acc = half_to_float(bias[c]);
    for (int k = 0; k < K; ++k)
      acc = std::fma(half_to_float(plain[static_cast<std::size_t>(c) * K + k]), frame_at(xs, zeros, t, K, k)[c], acc);
    out[c] = acc;
  }
  return out;
}

// After call t (0-based) the index is (t + 1) mod (K - 1), and reading the
// slots from the index onwards gives the last K - 1 inputs, oldest first.
template <int K, int C>
void expect_ring_state(const ConvRing<K, C>& ring, const Frames& xs, int t) {
  ASSERT_EQ(ring.index, (t + 1) % (K - 1)) << "after call " << t;
  const std::vector<float> zeros(C, 0.0f);
  for (int j = 0; j < K - 1; ++j) {
    const float* slot = ring.frames[(ring.index + j) % (K - 1)];
    const float* expected = frame_at(xs, zeros, t + 1, K, j);
    ASSERT_EQ(std::memcmp(slot, expected, sizeof(float) * C), 0) << "after call " << t << ", slot " << j;
  }
}

template <int K, int C>
std::unique_ptr<ConvRing<K, C>> new_ring() {
  return std::make_unique<ConvRing<K, C>>();  // value-initialised: the all-zero state of a new context
}

// --------------------------------------------------------------- full convolution

template <int K, int C>
void check_full_conv(float* (*kernel)(const half*, const half*, const float*, ConvRing<K, C>&)) {
  const std::vector<half> plain = test::random_halves(static_cast<std::size_t>(C) * C * K, 40 + K + C);
  const std::vector<half> bias = test::random_halves(C, 41 + K);
  const std::vector<half> w = test::to_blocked32(plain, C, C, K);
  const Frames xs = random_frames(2 * K + 3, C, 42 + K);
  auto ring = new_ring<K, C>();
  for (int t = 0; t < static_cast<int>(xs.size()); ++t) {
    const float* out = kernel(w.data(), bias.data(), xs[t].data(), *ring);
    ASSERT_EQ(out, ring->out);
    const std::vector<float> expected = reference_conv(plain, bias, xs, t, K, C);
    for (int o = 0; o < C; ++o) ASSERT_EQ(bits(out[o]), bits(expected[o])) << "t = " << t << " o = " << o;
    expect_ring_state(*ring, xs, t);
  }
}

TEST(CausalConv, SevenTaps256) { check_full_conv<7, 256>(&causal_conv7_256); }
TEST(CausalConv, ThreeTaps256) { check_full_conv<3, 256>(&causal_conv3_256); }
TEST(CausalConv, ThreeTaps192) { check_full_conv<3, 192>(&causal_conv<3, 192>); }

// Only one tap's matrix non-zero (the identity), zero bias.
std::vector<half> single_tap_identity(int K, int tap) {
  std::vector<half> plain(256 * 256 * static_cast<std::size_t>(K), 0);
  for (int o = 0; o < 256; ++o) plain[(static_cast<std::size_t>(o) * 256 + o) * K + tap] = test::half_bits_of(1.0f);
  return test::to_blocked32(plain, 256, 256, K);
}

const std::vector<half> zero_bias(256, 0);

TEST(CausalConv, LastTapSeesTheCurrentFrame) {
  const std::vector<half> w = single_tap_identity(7, 6);
  const Frames xs = random_frames(9, 256, 50);
  auto ring = new_ring<7, 256>();
  for (const auto& x : xs) {
    const float* out = causal_conv7_256(w.data(), zero_bias.data(), x.data(), *ring);
    ASSERT_EQ(std::memcmp(out, x.data(), sizeof(float) * 256), 0);
  }
}

TEST(CausalConv, FirstTapSeesTheFrameSixHopsBack) {
  const std::vector<half> w = single_tap_identity(7, 0);
  const Frames xs = random_frames(9, 256, 51);
  auto ring = new_ring<7, 256>();
  for (int t = 0; t < 9; ++t) {
    const float* out = causal_conv7_256(w.data(), zero_bias.data(), xs[t].data(), *ring);
    for (int o = 0; o < 256; ++o) ASSERT_EQ(out[o], t < 6 ? 0.0f : xs[t - 6][o]) << "t = " << t << " o = " << o;
  }
}

// ------------------------------------------------------------- depthwise step

template <int K, int C>
void check_depthwise() {
  const std::vector<half> plain = test::random_halves(static_cast<std::size_t>(C) * K, 60 + K + C);
  std::vector<half> tap_major(plain.size());
  for (int c = 0; c < C; ++c)
    for (int k = 0; k < K; ++k) tap_major[static_cast<std::size_t>(k) * C + c] = plain[static_cast<std::size_t>(c) * K + k];
  const std::vector<half> bias = test::random_halves(C, 61 + K);
  const Frames xs = random_frames(2 * K + 3, C, 62 + K);
  auto ring = new_ring<K, C>();
  for (int t = 0; t < static_cast<int>(xs.size()); ++t) {
    const float* out = depthwise_step<K, C>(tap_major.data(), bias.data(), xs[t].data(), *ring);
    ASSERT_EQ(out, ring->out);
    const std::vector<float> expected = reference_depthwise(plain, bias, xs, t, K, C);
    for (int c = 0; c < C; ++c) ASSERT_EQ(bits(out[c]), bits(expected[c])) << "t = " << t << " c = " << c;
    expect_ring_state(*ring, xs, t);
  }
}

TEST(DepthwiseStep, SeventeenTaps256) { check_depthwise<17, 256>(); }
TEST(DepthwiseStep, ThirtyThreeTaps256) { check_depthwise<33, 256>(); }
TEST(DepthwiseStep, ThirtyThreeTaps192) { check_depthwise<33, 192>(); }
TEST(DepthwiseStep, ThreeTaps8) { check_depthwise<3, 8>(); }

TEST(DepthwiseStep, OnlyTheLastTapIgnoresTheHistory) {
  // Tap 32 = 1, all others 0: the output is bias + the current input, whatever came before.
  constexpr int K = 33, C = 256;
  std::vector<half> w(static_cast<std::size_t>(K) * C, 0);
  for (int c = 0; c < C; ++c) w[static_cast<std::size_t>(K - 1) * C + c] = test::half_bits_of(1.0f);
  const std::vector<half> bias(C, test::half_bits_of(2.0f));
  const Frames xs = random_frames(40, C, 70);
  auto ring = new_ring<K, C>();
  for (const auto& x : xs) {
    const float* out = depthwise_step<K, C>(w.data(), bias.data(), x.data(), *ring);
    for (int c = 0; c < C; ++c) ASSERT_EQ(out[c], x[c] + 2.0f);
  }
}

}  // namespace
}  // namespace valtrea
