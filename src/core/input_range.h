// The range of input samples the engine takes (VT_INPUT_LIMIT in the public
// header, which says what happens outside it), as the models' intake and the
// hosts' boundary apply it. Header-only so that both the vector code of the
// models and the baseline code of the C API use the one definition.
#pragma once

#include <cmath>
#include <cstddef>

#include "valtrea/valtrea.h"

namespace valtrea {

inline constexpr float INPUT_LIMIT = VT_INPUT_LIMIT;

// The models' intake: a sample beyond the range, an infinity too, is the
// nearest end of it, so that every product the pitch front-end forms stays
// below the float range (the largest, the correlation spectrum's, is about
// 304 * 560 * INPUT_LIMIT^2 = 7e14). A NaN passes: nothing about it is a
// level to clamp to, and the host boundary has removed it already.
inline float limited_sample(float x) noexcept {
  return x > INPUT_LIMIT ? INPUT_LIMIT : (x < -INPUT_LIMIT ? -INPUT_LIMIT : x);
}

// The host boundary: NaN and infinities to 0, finite samples beyond the
// range to its nearest end, everything else untouched. Returns how many
// samples it changed.
inline std::size_t clean_input(float* samples, std::size_t n) noexcept {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = samples[i];
    if (x >= -INPUT_LIMIT && x <= INPUT_LIMIT) continue;  // false for NaN
    samples[i] = std::isfinite(x) ? std::copysign(INPUT_LIMIT, x) : 0.0f;
    ++changed;
  }
  return changed;
}

}  // namespace valtrea
