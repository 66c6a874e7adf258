// Roots of unity w(m) = exp(+2*pi*i*m/n), 0 <= m < n, for building FFT twiddle
// tables: computed in double precision and rounded once to single precision.
//
// Only two short tables are evaluated with cos/sin: a fine one for
// m = 0 .. 2^s - 1 and a coarse one for m = q * 2^s, where 4^s >= (n+2)/2.
// Every lookup of the first half (2m <= n) is one double-precision complex
// product fine[m mod 2^s] * coarse[m div 2^s]; the second half is the
// conjugate of the first. Each evaluated angle is reduced to the first octant
// so sin and cos are only ever called on arguments in [0, pi/4].
//
// About 24 KB: meant to live on the stack for the duration of a plan build.
#pragma once

#include <cstddef>

#include "core/fft.h"

namespace valtrea::fft_detail {

struct SinCosTable {
  static constexpr std::size_t kCapacity = FFT_CAPACITY;  // entries per table

  std::size_t n;
  std::size_t shift;  // s: the fine table holds 2^s entries
  std::size_t mask;   // 2^s - 1
  double fine[2 * kCapacity];    // (cos, sin) pairs
  double coarse[2 * kCapacity];  // (cos, sin) pairs

  // Throws a plain std::exception if n is 0 or either table would exceed
  // its capacity (never for a length a plan accepts).
  void init(std::size_t length);
  // w(m) rounded to single precision; m < n.
  void lookup(std::size_t m, float& re, float& im) const;
};

static_assert(sizeof(SinCosTable) == 3 * sizeof(std::size_t) + 4 * FFT_CAPACITY * sizeof(double));

}  // namespace valtrea::fft_detail
