// Process-wide read-only tables, built once by static initialisers when the
// module is loaded (see tables.cpp, which is compiled without AVX because it
// runs before the module's processor check).
#pragma once

#include <cstdint>

namespace valtrea {

// Entry i: mantissa bits (0x007FFFFF) of exp2f(i / 1024.0f). Entry 0 is 0.
extern const std::uint32_t* const exp2_mantissa_table;  // 1024 entries, 64-byte aligned

// Periodic Hann window of 560 points: 0.5 - 0.5*cos(2*pi*i/560) in double, rounded.
extern const float* const hann560;  // 560 entries, 64-byte aligned

}  // namespace valtrea
