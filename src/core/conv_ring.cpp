/*
 * Fixes causal_conv at 256 channels for 7 and 3 taps; the result points into the caller's ring and
 * lasts until its next call.
 */
#include "core/conv_ring.h"

namespace valtrea {

float* causal_conv7_256(const half* W, const half* bias, const float* x, ConvRing<7, 256>& ring) noexcept {
  return causal_conv<7, 256>(W, bias, x, ring);
}

float* causal_conv3_256(const half* W, const half* bias, const float* x, ConvRing<3, 256>& ring) noexcept {
  return causal_conv<3, 256>(W, bias, x, ring);
}

}  // namespace valtrea
