// The 16-lane form of the depthwise step (conv_ring.h), for processors with
// AVX-512F (chosen at run time, kernel_select.h). Same bits as the 8-lane
// form: every channel's chain starts from its bias and takes the taps in
// ascending order, one fused multiply-add each.
//
// Defined alone in a translation unit compiled with -mavx512f; nothing here
// is inline, so no AVX-512 code can leak into shared functions.
#pragma once

#include "core/constants.h"

namespace valtrea {

// out[c] = bias[c] + sum_k w[k * C + c] taps[k][c] for c < C, taps ascending.
// C a multiple of 16.
void depthwise_avx512(const half* w, const half* bias, int K, int C, const float* const* taps, float* out) noexcept;

}  // namespace valtrea
