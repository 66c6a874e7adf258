// Table-driven e^x over 4 and 8 lanes (and one lane with the same steps).
// Relative error: about 4e-7 near 0, growing with |x| (x + 1 is rounded before
// the reduction), a few 1e-6 near |x| = 64. Inputs are clamped to [-88, 88].
// Include only from translation units compiled with AVX, FMA and F16C.
#pragma once

#include <immintrin.h>

namespace valtrea {

__m256 fast_exp(__m256 x) noexcept;
__m128 fast_exp(__m128 x) noexcept;
float fast_exp(float x) noexcept;  // the 4-lane steps on one lane

}  // namespace valtrea
