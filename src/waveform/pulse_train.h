// The pitch-period phase accumulator that places pulses, and the overlap-add
// buffer shift shared by both generator forms. Header-only.
#pragma once

#include <cmath>
#include <cstring>

#include "core/constants.h"

namespace valtrea {

inline constexpr int PULSE_FRAME_LENGTH = 512;
// A pulse starting at the last sample of a hop still fits: 239 + 512 < 752.
inline constexpr int PULSE_OLA_LENGTH = 752;
static_assert(OUT_HOP_LENGTH - 1 + PULSE_FRAME_LENGTH <= PULSE_OLA_LENGTH);

// Phase increment per output sample per Hz of f0: 1/24000.
inline constexpr double PHASE_STEP_PER_HZ = 4.1666666666666665e-05;
// Angular frequency (rad/s) of one bin of a 512-point frame at 24 kHz: 2*pi*24000/512.
inline constexpr double PULSE_BIN_RADIANS_PER_SECOND = 294.5243112740431;

// Moves an overlap-add buffer on by one hop: the first N - 240 samples take the
// last N - 240, and the last 240 become zero.
template <int N>
inline void shift_by_hop(float (&ola)[N]) noexcept {
  static_assert(N > OUT_HOP_LENGTH);
  std::memmove(ola, ola + OUT_HOP_LENGTH, sizeof(float) * (N - OUT_HOP_LENGTH));
  std::memset(ola + (N - OUT_HOP_LENGTH), 0, sizeof(float) * OUT_HOP_LENGTH);
}

// Advances `phase` (in pitch periods) sample by sample over one hop. Each time
// it reaches 1 it drops by one period and start_pulse(i, prev) is called, with
// i the sample (0..239) and prev the phase before that sample's step
// (prev < 1 <= prev + step). The step is one fused multiply-add in double:
// at 55, 110 and 220 Hz crossings fall on exact ties, and a separately
// rounded product would move pulses by a whole sample.
template <typename StartPulse>
inline void advance_pulse_phase(double& phase, float f0, StartPulse&& start_pulse) {
  const double frequency = static_cast<double>(f0);
  for (int i = 0; i < OUT_HOP_LENGTH; ++i) {
    const double prev = phase;
    phase = std::fma(frequency, PHASE_STEP_PER_HZ, prev);
    if (phase < 1.0) continue;
    phase = phase + (-1.0);
    start_pulse(i, prev);
  }
}

// 2*pi*(24000/512)*(prev - 1), the angular delay per Hz of bin spacing of a
// pulse whose phase crossed 1 during the step that left `prev`.
inline double pulse_delay_radians(double prev) noexcept {
  return std::fma(prev, PULSE_BIN_RADIANS_PER_SECOND, -PULSE_BIN_RADIANS_PER_SECOND);
}

}  // namespace valtrea
