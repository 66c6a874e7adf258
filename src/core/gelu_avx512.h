// The 16-lane form of gelu_tanh (activations.h), for processors with
// AVX-512F (chosen at run time, kernel_select.h). Every lane takes exactly
// the operations of the 8-lane form, in double where that form widens, so
// both give the same bits; only the speed differs.
//
// Defined alone in a translation unit compiled with -mavx512f; nothing here
// is inline, so no AVX-512 code can leak into shared functions.
#pragma once

namespace valtrea {

// gelu_tanh over v[0 .. n - n % 16), in place; returns the number of floats
// done (the caller finishes the rest with the 8-lane form).
int gelu_tanh_avx512(float* v, int n) noexcept;

}  // namespace valtrea
