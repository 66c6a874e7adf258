// Decoding chosen logits: window search, its tie rules, class 0 and the
// octave ratios.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "pitch/pitch_decoder.h"

namespace valtrea {
namespace {

struct Decoded {
  std::int32_t pitch;
  float loudness, class0, below, above;
};

Decoded decode(const std::vector<std::pair<int, float>>& raised, float base = 0.0f) {
  alignas(32) float logits[PITCH_BINS];
  for (float& l : logits) l = base;
  for (const auto& [index, value] : raised) logits[index] = value;
  Decoded d{};
  float features[4];
  decode_pitch(logits, -0.75f, &d.pitch, features);
  d.loudness = features[0];
  d.class0 = features[1];
  d.below = features[2];
  d.above = features[3];
  return d;
}

TEST(PitchDecoder, EqualLogitsPickTheFirstWindow) {
  const Decoded d = decode({});
  EXPECT_EQ(d.pitch, 1);
  EXPECT_EQ(d.loudness, -0.75f);
  EXPECT_NEAR(d.class0, 1.0 / 384.0, 1e-6);
  EXPECT_EQ(d.below, 0.0f);
  // Every window from 1 on has the same running sum: the ratio is that sum,
  // rounded to single, over itself in double.
  EXPECT_NEAR(d.above, 1.0f, std::numeric_limits<float>::epsilon());
}

// Probability e^-8 (relative to the dominant class) on class 57 marks window
// 57, which is exactly 96 below window 153, the first window holding class
// 200: the below ratio sees the marker only if the earliest of the tied
// windows 153..200 wins.
TEST(PitchDecoder, DominantClass200WinsItsFirstWindow) {
  const Decoded d = decode({{200, 20.0f}, {57, 12.0f}});
  EXPECT_EQ(d.pitch, 200);
  EXPECT_NEAR(d.below, std::exp(-8.0), 2e-6);
  EXPECT_LT(d.above, 1e-6f);
  EXPECT_GE(d.above, 0.0f);
}

TEST(PitchDecoder, DominantClass200AloneHasSmallRatios) {
  const Decoded d = decode({{200, 20.0f}});
  EXPECT_EQ(d.pitch, 200);
  EXPECT_LT(std::fabs(d.below), 1e-6f);
  EXPECT_LT(std::fabs(d.above), 1e-6f);
}

TEST(PitchDecoder, DominantClass383HasNoOctaveAbove) {
  // Class 287 sits in window 240, 96 below the only window holding 383.
  const Decoded d = decode({{383, 20.0f}, {287, 12.0f}});
  EXPECT_EQ(d.pitch, 383);
  EXPECT_EQ(d.above, 0.0f);
  EXPECT_NEAR(d.below, std::exp(-8.0), 2e-6);
}

TEST(PitchDecoder, DominantClass1HasNoOctaveBelow) {
  // Class 97 sits in window 97, 96 above window 1.
  const Decoded d = decode({{1, 20.0f}, {97, 12.0f}});
  EXPECT_EQ(d.pitch, 1);
  EXPECT_EQ(d.below, 0.0f);
  EXPECT_NEAR(d.above, std::exp(-8.0), 2e-6);
}

TEST(PitchDecoder, DominantClass0StillYieldsAPitchFromTheRest) {
  const Decoded d = decode({{0, 20.0f}, {250, 1.0f}});
  EXPECT_NEAR(d.class0, 1.0f, 1e-6f);
  EXPECT_EQ(d.pitch, 250);
  EXPECT_TRUE(std::isfinite(d.below) && std::isfinite(d.above));
}

TEST(PitchDecoder, EqualProbabilitiesInTheWinningWindowReportTheLowerClass) {
  const Decoded d = decode({{160, 10.0f}, {150, 10.0f}});
  EXPECT_EQ(d.pitch, 150);
}

TEST(PitchDecoder, HighestLogitOutsideTheHeaviestWindowLoses) {
  // Two classes of logit 9 within half an octave outweigh a single 9.5.
  const Decoded d = decode({{300, 9.5f}, {100, 9.0f}, {120, 9.0f}});
  EXPECT_EQ(d.pitch, 100);
}

// Octave windows at the edges of the scale. A dominant class c wins window
// c - 47; a marker class of relative probability e^-8 sits in the octave
// window when that window exists. Window 0 holds class 0 and never counts.
struct OctaveEdge {
  int dominant, marker;
  double below, above;
};

class PitchDecoderOctaveEdges : public ::testing::TestWithParam<OctaveEdge> {};

TEST_P(PitchDecoderOctaveEdges, RatiosOnlyForWindowsInsideTheScale) {
  const OctaveEdge e = GetParam();
  const Decoded d = decode({{e.dominant, 20.0f}, {e.marker, 12.0f}});
  EXPECT_EQ(d.pitch, e.dominant);
  EXPECT_NEAR(d.below, e.below, 2e-6);
  EXPECT_NEAR(d.above, e.above, 2e-6);
}

const double MARK = std::exp(-8.0);
INSTANTIATE_TEST_SUITE_P(Edges, PitchDecoderOctaveEdges,
                         ::testing::Values(OctaveEdge{143, 1, 0.0, 0.0},      // best 96: below would be window 0
                                           OctaveEdge{144, 1, MARK, 0.0},     // best 97: window 1 below
                                           OctaveEdge{287, 383, 0.0, MARK},   // best 240: window 336 above
                                           OctaveEdge{288, 383, 0.0, 0.0}));  // best 241: no window above

// Class 0 so dominant that every other probability underflows: every window
// from 1 on has mass exactly 0, and the ratios must not become 0/0.
TEST(PitchDecoder, VanishingPitchMassGivesZeroRatios) {
  const Decoded d = decode({{0, 200.0f}});
  EXPECT_EQ(d.class0, 1.0f);
  EXPECT_GE(d.pitch, 1);
  EXPECT_EQ(d.below, 0.0f);
  EXPECT_EQ(d.above, 0.0f);
}

TEST(PitchDecoder, NonNumberLogitsStillGiveAPitchClass) {
  const Decoded d = decode({}, std::numeric_limits<float>::quiet_NaN());
  EXPECT_GE(d.pitch, 1);
  EXPECT_LE(d.pitch, 383);
}

}  // namespace
}  // namespace valtrea
