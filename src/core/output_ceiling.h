// A voice's output ceiling (vt_stream_set_output_ceiling): samples up to the
// knee, 7/8 of the ceiling, pass untouched; louder ones bend smoothly (value
// and slope continuous) towards the ceiling, which they never pass. Single
// precision in this order; every host's streams (the Python host's through
// valtrea._chain, the LV2 plugin's) run this one implementation.
#pragma once

#include <cmath>

namespace valtrea {

inline constexpr float CEILING_KNEE_SHARE = 0.875f;

inline void apply_output_ceiling(float* y, int n, float ceiling) noexcept {
  const float knee = ceiling * CEILING_KNEE_SHARE;
  const float span = ceiling - knee;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(y[i]);
    if (!(a > knee)) continue;
    const float u = (a - knee) / span;
    y[i] = std::copysign(knee + span * (u / (1.0f + u)), y[i]);
  }
}

}  // namespace valtrea
