// Definitions of the dense kernel templates declared in dense.h: each call
// goes to the kernel table (kernels.h), to the kernel compiled for its shape
// where the models use that shape, else to the one that takes sizes at run time.
#pragma once

#include <immintrin.h>

#include "core/kernels.h"

namespace valtrea {

template <int O, int I>
inline void dense_f16_batch(const half* W, int n, const float* const* x, float* const* y) noexcept {
  static_assert(O % 32 == 0 && I > 0, "blocked-32 needs whole blocks of 32 outputs");
  constexpr int shape = dense_shape_index(O, I);
  if constexpr (shape >= 0) {
    kernels().dense[shape](W, n, x, y);
  } else {
    kernels().dense_any(W, O, I, n, x, y);
  }
}

template <int O, int I>
inline void dense_f16(const half* W, const float* x, float* y) noexcept {
  dense_f16_batch<O, I>(W, 1, &x, &y);
}

// out[0..n) = widened bias.
inline void widen_bias(const half* bias, float* out, int n) noexcept {
  for (int c = 0; c < n; c += 8) {
    _mm256_storeu_ps(out + c, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bias + c))));
  }
}

// y[r] = bias + W x[r] for r < n; bias: O halves.
template <int O, int I>
inline void dense_bias_batch(const half* W, const half* bias, int n, const float* const* x, float* const* y) noexcept {
  for (int r = 0; r < n; ++r) widen_bias(bias, y[r], O);
  dense_f16_batch<O, I>(W, n, x, y);
}

}  // namespace valtrea
