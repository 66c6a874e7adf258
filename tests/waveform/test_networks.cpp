// Structure of the streaming networks: residual path, ring history, the
// normalisation switch and the trunk's final scale and shift.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "core/half.h"
#include "waveform/networks.h"
#include "waveform_test_util.h"

namespace valtrea {
namespace {

using testing::fill_uniform;
using testing::make_block;
using testing::to_half;

// Runs residual_block, branch and trunk hop by hop on random 256-value frames, mostly demanding
// exact equality. make_block returns zeroed records, so whatever a test leaves unfilled is zero,
// and several tests rely on that. The state objects carry ring history between hops, so a
// reference computation needs its own state, advanced once per hop in step with the one under
// test.
void fill_block(ResidualBlockParams& p, std::mt19937& rng) {
  fill_uniform(p.dw_weight, 0.2f, rng);
  fill_uniform(p.dw_bias, 0.1f, rng);
  fill_uniform(p.pw1_weight, 0.06f, rng);
  fill_uniform(p.pw1_bias, 0.1f, rng);
  fill_uniform(p.pw2_weight, 0.04f, rng);
  fill_uniform(p.pw2_bias, 0.1f, rng);
}

std::vector<float> random_frame(std::mt19937& rng) {
  std::vector<float> v(256);
  fill_uniform(v.data(), v.size(), 1.0f, rng);
  return v;
}

TEST(ResidualBlock, ZeroProjectionPassesInputThrough) {
  std::mt19937 rng(1);
  auto p = make_block<ResidualBlockParams>();
  auto s = make_block<ResidualBlockState>();
  fill_block(*p, rng);
  // The layers before the second projection stay random, so the output can match u only if that
  // projection is all the block adds to its input.
  std::memset(p->pw2_weight, 0, sizeof(p->pw2_weight));
  std::memset(p->pw2_bias, 0, sizeof(p->pw2_bias));
  for (int hop = 0; hop < 40; ++hop) {
    const std::vector<float> u = random_frame(rng);
    for (bool normalised : {false, true}) {
      // Odd hops run both forms on the same state, giving 60 calls in all, enough to wrap the
      // 32-slot ring.
      if (normalised && hop % 2 == 0) continue;
      const float* v = residual_block(*p, *s, u.data(), normalised);
      ASSERT_EQ(std::memcmp(v, u.data(), sizeof(float) * 256), 0) << hop;
    }
  }
}

// Only the current-frame tap: the output must not depend on what came before.
TEST(ResidualBlock, CurrentTapOnlyIgnoresHistory) {
  std::mt19937 rng(2);
  auto p = make_block<ResidualBlockParams>();
  fill_block(*p, rng);
  // Weights lie in rows of 256 per tap, oldest first. Row 32, which multiplies the current frame,
  // keeps its random values.
  std::memset(p->dw_weight, 0, sizeof(half) * 32 * 256);  // taps 0..31
  auto a = make_block<ResidualBlockState>();
  auto b = make_block<ResidualBlockState>();
  // Fills a's ring with five frames while b's stays zero, so equal outputs below cannot come from
  // equal histories.
  for (int hop = 0; hop < 5; ++hop) residual_block(*p, *a, random_frame(rng).data(), true);
  const std::vector<float> u = random_frame(rng);
  std::vector<float> from_a(256), from_b(256);
  std::memcpy(from_a.data(), residual_block(*p, *a, u.data(), true), sizeof(float) * 256);
  std::memcpy(from_b.data(), residual_block(*p, *b, u.data(), true), sizeof(float) * 256);
  EXPECT_EQ(from_a, from_b);
}

// Only the oldest tap: the depthwise output is the bias for 32 hops, then
// w0 * (first input), so the ring must remember block inputs, oldest first.
TEST(ResidualBlock, OldestTapSeesTheInputThirtyTwoHopsLater) {
  std::mt19937 rng(3);
  auto p = make_block<ResidualBlockParams>();
  auto s = make_block<ResidualBlockState>();
  fill_uniform(p->dw_weight, 256, 1.0f, rng);  // tap 0 only
  fill_uniform(p->dw_bias, 0.5f, rng);
  std::vector<std::vector<float>> inputs;
  for (int hop = 0; hop < 34; ++hop) {
    inputs.push_back(random_frame(rng));
    residual_block(*p, *s, inputs.back().data(), false);
    for (int c = 0; c < 256; ++c) {
      const float bias = half_to_float(p->dw_bias[c]);
      // Hop 32 expects w0 * inputs[0] + bias and hop 33 uses inputs[1]. The fma rounds once, which
      // the exact comparison needs.
      const float expected = hop < 32 ? bias : std::fma(half_to_float(p->dw_weight[c]), inputs[hop - 32][c], bias);
      ASSERT_EQ(s->dw_ring.out[c], expected) << "hop " << hop << " channel " << c;
    }
    // The index wraps: it is 0 after hop 31 and 2 after hop 33.
    ASSERT_EQ(s->dw_ring.index, (hop + 1) % 32);
  }
}

TEST(Branch, ZeroWeightsGiveZeroWhileRingsAdvance) {
  std::mt19937 rng(4);
  auto p = make_block<BranchParams<2>>();
  auto s = make_block<BranchState<2>>();
  for (int hop = 0; hop < 4; ++hop) {
    // The temporary frame is gone after this statement, so h must point to storage other than the
    // input.
    const float* h = branch(*p, *s, random_frame(rng).data());
    for (int c = 0; c < 256; ++c) ASSERT_EQ(h[c], 0.0f);
    // Three taps need two past frames, so this ring wraps at 2; the 32-slot block rings do not
    // wrap within four hops.
    EXPECT_EQ(s->in_ring.index, (hop + 1) % 2);
    EXPECT_EQ(s->block_state[0].dw_ring.index, hop + 1);
    EXPECT_EQ(s->block_state[1].dw_ring.index, hop + 1);
  }
}

// A branch is its 3-tap convolution followed by unnormalised blocks.
TEST(Branch, ConvolutionThenUnnormalisedBlocks) {
  std::mt19937 rng(5);
  auto p = make_block<BranchParams<2>>();
  fill_uniform(p->conv_weight, 0.05f, rng);
  fill_uniform(p->conv_bias, 0.1f, rng);
  for (ResidualBlockParams& b : p->blocks) fill_block(b, rng);
  auto s = make_block<BranchState<2>>();
  // Separate ring and block states let the reference advance in step with branch without touching
  // s. Hop 2 is the first with both past convolution frames filled.
  auto conv = make_block<ConvRing<3, 256>>();
  auto b0 = make_block<ResidualBlockState>();
  auto b1 = make_block<ResidualBlockState>();
  for (int hop = 0; hop < 3; ++hop) {
    const std::vector<float> y = random_frame(rng);
    const float* h = branch(*p, *s, y.data());
    const float* expected = residual_block(
        p->blocks[1], *b1, residual_block(p->blocks[0], *b0, causal_conv3_256(p->conv_weight, p->conv_bias, y.data(), *conv), false),
        false);
    ASSERT_EQ(std::memcmp(h, expected, sizeof(float) * 256), 0) << hop;
  }
}

// The normalised form sees its depthwise output through an unscaled layer
// norm, so scaling the input leaves the non-residual part unchanged.
TEST(ResidualBlock, NormalisedFormIsScaleFree) {
  std::mt19937 rng(8);
  auto p = make_block<ResidualBlockParams>();
  fill_block(*p, rng);
  std::memset(p->dw_weight, 0, sizeof(p->dw_weight));
  std::memset(p->dw_bias, 0, sizeof(p->dw_bias));
  for (int c = 0; c < 256; ++c) p->dw_weight[32 * 256 + c] = to_half(1.0f);  // d = u
  std::vector<float> u = random_frame(rng);
  std::vector<float> u4(u);
  for (float& v : u4) v *= 4.0f;
  std::vector<float> r1(256), r4(256), plain1(256), plain4(256);
  for (auto [input, out, normalised] : {std::tuple{&u, &r1, true}, std::tuple{&u4, &r4, true},
                                        std::tuple{&u, &plain1, false}, std::tuple{&u4, &plain4, false}}) {
    // A fresh state per run keeps the four results independent; subtracting the input below
    // removes the residual path.
    auto s = make_block<ResidualBlockState>();
    const float* v = residual_block(*p, *s, input->data(), normalised);
    for (int c = 0; c < 256; ++c) (*out)[c] = v[c] - (*input)[c];
  }
  double plain_change = 0.0;
  for (int c = 0; c < 256; ++c) {
    // The variance epsilon (1e-5 against a variance near 1/3) changes rstd by ~1e-5 relative.
    EXPECT_NEAR(r4[c], r1[c], 1e-4) << c;
    plain_change += std::abs(plain4[c] - plain1[c]);
  }
  // Shows that the plain form does react to the factor 4, so the match above is due to
  // normalisation.
  EXPECT_GT(plain_change, 0.1);
}

// The final scale is never filled and stays zero from make_block, so each output is 0 * x + beta.
// That equals beta exactly as long as x is finite.
TEST(Trunk, ZeroFinalScaleOutputsFinalShift) {
  std::mt19937 rng(6);
  auto p = make_block<TrunkParams>();
  fill_uniform(p->trunk_conv_weight, 0.01f, rng);
  fill_uniform(p->trunk_norm_gamma, 1.0f, rng);
  for (ResidualBlockParams& b : p->trunk_blocks) fill_block(b, rng);
  fill_uniform(p->trunk_final_beta, 2.0f, rng);
  auto s = make_block<TrunkState>();
  for (int hop = 0; hop < 3; ++hop) {
    const float* y = trunk(*p, *s, random_frame(rng).data());
    for (int c = 0; c < 256; ++c) ASSERT_EQ(y[c], half_to_float(p->trunk_final_beta[c])) << c;
  }
}

}  // namespace
}  // namespace valtrea
