/*
 * Computes bias plus matrix product for two fixed input widths, into a record the caller owns.
 */
#include "core/dense.h"

namespace valtrea {

float* dense_256_to_256(const half* W, const half* bias, const float* x, DenseWork& work) noexcept {
  // Must come first: dense_f16 adds to what out holds, so this also wipes the previous call's
  // result.
  widen_bias(bias, work.out, 256);
  dense_f16<256, 256>(W, x, work.out);
  return work.out;
}

float* dense_768_to_256(const half* W, const half* bias, const float* x, DenseWork& work) noexcept {
  widen_bias(bias, work.out, 256);
  dense_f16<256, 768>(W, x, work.out);
  return work.out;
}

}  // namespace valtrea
