// Streaming behaviour of the phone extractor hop: the empty model, context
// independence and the residual blocks' pass-through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "phone/phone.h"
#include "phone/phone_context.h"
#include "phone/phone_model.h"
#include "phone_test_support.h"

namespace valtrea {
namespace {

using phone_test::ContextPtr;
using phone_test::fill_random_model;
using phone_test::ModelPtr;
using phone_test::new_context;
using phone_test::new_model;
using phone_test::test_audio;

// Drives the phone extractor hop by hop and checks that its output depends on nothing but the
// model, the audio and the stream's own context. run() feeds 160 samples per hop and collects 256
// floats; because the state lives in the context, a stream may be split over several calls as long
// as its hops keep their order. The PhoneHop tests share one random model and compare whole
// streams bit for bit, while the block test also looks inside the context.
constexpr int HOPS = 40;

// Runs `hops` hops of `audio` from hop `first` through one context; returns 256 floats per hop.
std::vector<float> run(const PhoneModel& model, PhoneContextBlock& context, const std::vector<float>& audio,
                       int first, int hops) {
  std::vector<float> out(static_cast<std::size_t>(hops) * 256);
  for (int h = 0; h < hops; ++h) {
    // The audio must hold at least (first + hops) * 160 samples, since nothing here checks the
    // bound. The output always starts at 0, whatever `first` is.
    phone_extractor_process(&model, audio.data() + static_cast<std::size_t>(first + h) * 160,
                            out.data() + static_cast<std::size_t>(h) * 256, &context);
  }
  return out;
}

// Compares bytes rather than values, so 0.0f and -0.0f differ and equal NaN patterns match. The
// size test comes first so that memcmp never reads past the shorter vector.
bool bit_identical(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One model, filled from seed 7, serves every test of the suite. Tests must leave it unchanged, or
// the results of later ones would depend on the order they run in.
class PhoneHop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = phone_extractor_create();
    fill_random_model(*model_, 7);
  }
  static void TearDownTestSuite() { phone_extractor_destroy(model_); }
  static PhoneModel* model_;
};
PhoneModel* PhoneHop::model_ = nullptr;

TEST(PhoneHopEmptyModel, OutputsZerosAndKeepsStateNearZero) {
  ModelPtr model = new_model();
  ContextPtr context = new_context();
  const std::vector<float> audio = test_audio(HOPS, 1);
  const std::vector<float> out = run(*model, *context, audio, 0, HOPS);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "hop " << i / 256;
  // tanh_fast(0) is only approximately zero, so the hidden states drift a little.
  for (const GruState& g : context->gru) {
    for (float h : g.h) ASSERT_LT(std::fabs(h), 1e-3f);
  }
}

TEST_F(PhoneHop, NewContextsReproduceAStreamBitForBit) {
  const std::vector<float> audio = test_audio(HOPS, 2);
  std::vector<float> first;
  {
    ContextPtr a = new_context();
    first = run(*model_, *a, audio, 0, HOPS);
  }
  // The second context is likely to reuse the first one's memory.
  ContextPtr b = new_context();
  EXPECT_TRUE(bit_identical(first, run(*model_, *b, audio, 0, HOPS)));
  // Sanity: the features are real and they change from hop to hop.
  float spread = 0.0f;
  // Hops 20 and 21 lie before the silent stretch of test_audio (hops 30 to 33), so the moving tone
  // must change the features here.
  for (int c = 0; c < 256; ++c) spread += std::fabs(first[256 * 20 + c] - first[256 * 21 + c]);
  EXPECT_GT(spread, 1.0f);
}

TEST_F(PhoneHop, InterleavedStreamsEqualSeparateStreams) {
  const std::vector<float> audio_a = test_audio(HOPS, 3);
  const std::vector<float> audio_b = test_audio(HOPS, 4);
  ContextPtr alone_a = new_context(), alone_b = new_context();
  const std::vector<float> expect_a = run(*model_, *alone_a, audio_a, 0, HOPS);
  const std::vector<float> expect_b = run(*model_, *alone_b, audio_b, 0, HOPS);

  ContextPtr a = new_context(), b = new_context();
  std::vector<float> got_a, got_b;
  // One hop of each stream in turn, so any state kept outside the contexts would leak from one
  // stream into the other and break the comparison below.
  for (int h = 0; h < HOPS; ++h) {
    const std::vector<float> out_a = run(*model_, *a, audio_a, h, 1);
    const std::vector<float> out_b = run(*model_, *b, audio_b, h, 1);
    got_a.insert(got_a.end(), out_a.begin(), out_a.end());
    got_b.insert(got_b.end(), out_b.begin(), out_b.end());
  }
  EXPECT_TRUE(bit_identical(expect_a, got_a));
  EXPECT_TRUE(bit_identical(expect_b, got_b));
}

TEST_F(PhoneHop, BlockWithZeroSecondLayerPassesItsInputThrough) {
  ModelPtr model = new_model();
  // Works on a copy because the next lines change weights, and model_ is shared by the suite.
  std::memcpy(model.get(), model_, sizeof(PhoneModel));
  PhoneBlockParams& block = model->blocks[3];
  // With weights and bias of the second layer at zero, the block adds nothing to its input, so the
  // output must match it exactly.
  std::memset(block.pw2_weight, 0, sizeof(block.pw2_weight));
  std::memset(block.pw2_bias, 0, sizeof(block.pw2_bias));

  ContextPtr context = new_context();
  const std::vector<float> audio = test_audio(HOPS, 5);
  for (int h = 0; h < HOPS; ++h) {
    run(*model, *context, audio, h, 1);
    const float* in = context->block_state[2].out;
    const float* out = context->block_state[3].out;
    ASSERT_EQ(std::memcmp(in, out, 256 * sizeof(float)), 0) << "hop " << h;
    // Only the block's ring moves on: it remembered this hop's input.
    EXPECT_EQ(context->block_state[3].dw_ring.index, (h + 1) % 16);
    // The index names the slot to be written next, so the newest frame is one behind it, modulo
    // 16. After hop 0 the index is 1 and the newest slot 0; after hop 15 the index wraps to 0 and
    // the newest slot is 15.
    const int newest = (context->block_state[3].dw_ring.index + 15) % 16;
    ASSERT_EQ(std::memcmp(context->block_state[3].dw_ring.frames[newest], in, 256 * sizeof(float)), 0);
  }
}

TEST_F(PhoneHop, NonFiniteInputIsProcessedWithoutHarm) {
  ContextPtr context = new_context();
  // Four hops are 640 samples, and each hop gets one bad value: sample 10 falls in hop 0, 170 in
  // hop 1, 330 in hop 2 and 500 in hop 3.
  std::vector<float> audio = test_audio(4, 6);
  audio[10] = std::numeric_limits<float>::quiet_NaN();
  audio[170] = std::numeric_limits<float>::infinity();
  audio[330] = -std::numeric_limits<float>::infinity();
  audio[500] = 1e30f;
  run(*model_, *context, audio, 0, 4);
  // A fresh context is unaffected by what another stream went through.
  ContextPtr fresh = new_context();
  const std::vector<float> clean = test_audio(4, 6);
  for (float v : run(*model_, *fresh, clean, 0, 4)) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace valtrea
