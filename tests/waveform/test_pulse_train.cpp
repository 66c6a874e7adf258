// Pitch frequency, the pulse phase accumulator and the overlap-add shift.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "waveform/conditioning.h"
#include "waveform/pulse_train.h"

namespace valtrea {
namespace {

using Start = std::pair<int, int>;  // (hop, sample)

std::vector<Start> pulse_starts(const std::vector<int>& pitch_per_hop, double* final_phase = nullptr) {
  std::vector<Start> starts;
  double phase = 0.0;
  for (int hop = 0; hop < static_cast<int>(pitch_per_hop.size()); ++hop) {
    advance_pulse_phase(phase, pitch_frequency(pitch_per_hop[hop]), [&](int i, double prev) {
      // The crossing lies within the step that left prev: prev < 1 <= prev + step.
      EXPECT_LT(prev, 1.0);
      EXPECT_GE(phase, 0.0);
      starts.emplace_back(hop, i);
    });
  }
  if (final_phase != nullptr) *final_phase = phase;
  return starts;
}

TEST(PitchFrequency, OctaveBinsAreExact) {
  EXPECT_EQ(pitch_frequency(0), 55.0f);
  EXPECT_EQ(pitch_frequency(96), 110.0f);
  EXPECT_EQ(pitch_frequency(192), 220.0f);
  EXPECT_EQ(pitch_frequency(288), 440.0f);
  EXPECT_NEAR(pitch_frequency(383), 873.7f, 0.05f);
}

struct StartCase {
  int pitch;
  double phase_after;           // after 11 hops
  std::vector<Start> expected;  // first 11 hops of a new context
};

class PulseStarts : public ::testing::TestWithParam<StartCase> {};

// Expected values come from the same recurrence evaluated with exactly
// rounded fused multiply-adds (rational arithmetic). At 220 Hz the tenth
// crossing is a tie that rounding resolves just below 1, so that pulse starts
// at sample 0 of the next hop with a delay near zero. The final phase is
// compared bit for bit: a separately rounded product and sum leaves the same
// start samples here but ends one unit in the last place away, and every
// fractional delay computed from it moves with it.
TEST_P(PulseStarts, ConstantPitchGivesEvenlySpacedStartsAcrossHops) {
  const StartCase& c = GetParam();
  double phase = 0.0;
  EXPECT_EQ(pulse_starts(std::vector<int>(11, c.pitch), &phase), c.expected);
  EXPECT_EQ(phase, c.phase_after);
}

INSTANTIATE_TEST_SUITE_P(
    Octaves, PulseStarts,
    ::testing::Values(
        StartCase{0, 0x1.999999999b461p-5, {{1, 196}, {3, 152}, {5, 109}, {7, 65}, {9, 21}, {10, 218}}},
        StartCase{96, 0x1.999999999aa71p-4,
                  {{0, 218}, {1, 196}, {2, 174}, {3, 152}, {4, 130}, {5, 109}, {6, 87}, {7, 65}, {8, 43},
                   {9, 21}, {9, 239}, {10, 218}}},
        StartCase{192, 0x1.99999999996d9p-3, {{0, 109}, {0, 218}, {1, 87},  {1, 196}, {2, 65},  {2, 174}, {3, 43},  {3, 152},
                        {4, 21},  {4, 130}, {5, 0},   {5, 109}, {5, 218}, {6, 87},  {6, 196}, {7, 65},
                        {7, 174}, {8, 43},  {8, 152}, {9, 21},  {9, 130}, {10, 0},  {10, 109}, {10, 218}}}));

TEST(PulseStarts, PitchChangeKeepsPhaseAndHalvesSpacingFromNextHop) {
  // Two hops at 110 Hz leave the phase 43 steps past the last crossing; at
  // 220 Hz the next one comes ceil((1 - 43*110/24000) / (220/24000)) = 88 steps later.
  const std::vector<Start> expected{{0, 218}, {1, 196}, {2, 87}, {2, 196}, {3, 65}, {3, 174}};
  EXPECT_EQ(pulse_starts({96, 96, 192, 192}), expected);
}

TEST(PulseStarts, DelayLiesInOneSample) {
  double phase = 0.0;
  int pulses = 0;
  for (int hop = 0; hop < 50; ++hop) {
    const float f0 = pitch_frequency(hop * 37 % 384);
    advance_pulse_phase(phase, f0, [&](int, double prev) {
      const double delay = (1.0 - prev) * 24000.0 / f0;
      EXPECT_GT(delay, 0.0);
      EXPECT_LE(delay, 1.0 + 1e-12);
      ++pulses;
    });
  }
  EXPECT_GT(pulses, 100);
}

TEST(PulseDelay, IsTheBinAngularFrequencyTimesPhaseDeficit) {
  EXPECT_EQ(pulse_delay_radians(1.0), 0.0);
  EXPECT_NEAR(pulse_delay_radians(0.75), -0.25 * 2 * 3.141592653589793 * 24000.0 / 512.0, 1e-12);
}

TEST(ShiftByHop, MovesTailForwardAndClearsTheEnd) {
  float ola[752];
  for (int n = 0; n < 752; ++n) ola[n] = static_cast<float>(n + 1);
  shift_by_hop(ola);
  for (int n = 0; n < 512; ++n) ASSERT_EQ(ola[n], static_cast<float>(n + 241));
  for (int n = 512; n < 752; ++n) ASSERT_EQ(ola[n], 0.0f);
}

}  // namespace
}  // namespace valtrea
