// Whole hops through pitch_estimator_process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "pitch/pitch.h"
#include "pitch/pitch_model.h"
#include "pitch_test_support.h"

namespace valtrea {
namespace {

struct ModelDeleter {
  void operator()(PitchModel* m) const noexcept { pitch_estimator_destroy(m); }
};
struct ContextDeleter {
  void operator()(PitchContextBlock* c) const noexcept { pitch_context_destroy(c); }
};
using ModelPtr = std::unique_ptr<PitchModel, ModelDeleter>;
using ContextPtr = std::unique_ptr<PitchContextBlock, ContextDeleter>;

struct HopResult {
  std::int32_t pitch;
  float features[4];
  bool operator==(const HopResult& o) const {
    return pitch == o.pitch && std::memcmp(features, o.features, sizeof features) == 0;
  }
};

HopResult run_hop(const PitchModel& model, PitchContextBlock& context, const float* samples) {
  HopResult r{};
  pitch_estimator_process(&model, samples, &r.pitch, r.features, &context);
  return r;
}

std::vector<float> voiced(std::size_t n, double f0, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> out(n);
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    phase += 2.0 * M_PI * f0 * (1.0 + 0.05 * std::sin(double(i) / 900.0)) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase)) + normal(rng);
  }
  return out;
}

ModelPtr random_model(unsigned seed) {
  const std::vector<half> file = pitch_test::random_pitch_parameters(seed);
  const std::string path = pitch_test::temp_path("hop_model.bin");
  pitch_test::write_file(path, file.data(), file.size() * sizeof(half));
  ModelPtr model(pitch_estimator_create());
  EXPECT_EQ(pitch_estimator_read_parameters(model.get(), path.c_str()), 0);
  return model;
}

// An empty model makes every logit 0 whatever the input: pitch 1, class 0 at
// about 1/384, nothing below, an equal window above; loudness is the input's.
TEST(PitchHop, EmptyModelGivesPitchOneAndTheEqualLogitFeatures) {
  ModelPtr model(pitch_estimator_create());
  ContextPtr context(pitch_context_create());
  const std::vector<float> x = voiced(3 * IN_HOP_LENGTH, 140.0, 1);
  for (int hop = 0; hop < 3; ++hop) {
    const HopResult r = run_hop(*model, *context, &x[hop * IN_HOP_LENGTH]);
    EXPECT_EQ(r.pitch, 1);
    EXPECT_EQ(r.features[0], context->loudness);
    EXPECT_NEAR(r.features[1], 1.0 / 384.0, 1e-6);
    EXPECT_EQ(r.features[2], 0.0f);
    EXPECT_NEAR(r.features[3], 1.0f, 1.2e-7f);
  }
  const std::vector<float> zeros(IN_HOP_LENGTH, 0.0f);
  ContextPtr fresh(pitch_context_create());
  EXPECT_EQ(run_hop(*model, *fresh, zeros.data()).features[0], -1.5f);
}

// One model serves many streams: interleaving two streams gives each the
// results it gets alone, bit for bit, and a new context replays a stream.
TEST(PitchHop, ContextsAreIndependent) {
  ModelPtr model = random_model(11);
  const std::vector<float> a = voiced(60 * IN_HOP_LENGTH, 120.0, 2), b = voiced(60 * IN_HOP_LENGTH, 230.0, 3);
  auto alone = [&](const std::vector<float>& x) {
    ContextPtr c(pitch_context_create());
    std::vector<HopResult> out;
    for (std::size_t s = 0; s < x.size(); s += IN_HOP_LENGTH) out.push_back(run_hop(*model, *c, &x[s]));
    return out;
  };
  const std::vector<HopResult> ra = alone(a), rb = alone(b);
  ContextPtr ca(pitch_context_create()), cb(pitch_context_create());
  for (std::size_t h = 0; h < ra.size(); ++h) {
    ASSERT_TRUE(run_hop(*model, *ca, &a[h * IN_HOP_LENGTH]) == ra[h]) << h;
    ASSERT_TRUE(run_hop(*model, *cb, &b[h * IN_HOP_LENGTH]) == rb[h]) << h;
  }
  EXPECT_TRUE(alone(a) == ra);
  // The rings have wrapped (more than 32 hops): indices are where they must be.
  EXPECT_EQ(ca->merge_ring.index, 0);
  for (const PitchBlockState& s : ca->block_state) EXPECT_EQ(s.dw_ring.index, 60 % 32);
}

// Samples that are not numbers must not break the contract on the pitch.
TEST(PitchHop, NonFiniteInputKeepsThePitchInRange) {
  ModelPtr model = random_model(12);
  ContextPtr context(pitch_context_create());
  std::vector<float> x(IN_HOP_LENGTH, std::nanf(""));
  x[3] = INFINITY;
  for (int hop = 0; hop < 3; ++hop) {
    const HopResult r = run_hop(*model, *context, x.data());
    EXPECT_GE(r.pitch, 1);
    EXPECT_LE(r.pitch, 383);
  }
}

}  // namespace
}  // namespace valtrea
