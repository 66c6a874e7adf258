// Dense half-precision kernels on blocked-32 weights.
//
// Blocked-32 layout of a weight W[O][I] (O a multiple of 32): W[o][i] at
// (o / 32) * I * 32 + i * 32 + (o % 32). Every output is a chain of I fused
// multiply-adds in input order starting from y's previous value; the 32
// accumulators of a block are four 8-lane vectors, each row of 32 halves is
// widened with F16C; two blocks run side by side so that their chains overlap.
// Where the processor has AVX-512 the same chains run in 16-lane vectors
// (dense_avx512.h, chosen at run time by kernel_select.h), with the same bits.
// Include only from AVX translation units.
#pragma once

#include <immintrin.h>

#include "core/constants.h"

namespace valtrea {

// y[0..O) += W x. W blocked-32 [O][I]; x: I floats; y: O floats. x and y must
// not overlap (y is written block by block while x is still being read).
template <int O, int I>
void dense_f16(const half* W, const float* x, float* y) noexcept;

// y[f][0..O) += W x[f] for each of F frames: the same results as F calls of
// dense_f16 (every output the same chain), but each row of weights is widened
// once for several frames, which is what a strided convolution over the
// frames of a hop needs. No x[f] may overlap any y[g].
template <int O, int I, int F>
void dense_f16_frames(const half* W, const float* const (&x)[F], float* const (&y)[F]) noexcept;

// Output record of one dense-layer call site; lives in a context block.
struct alignas(64) DenseWork {
  float out[256];
};
static_assert(sizeof(DenseWork) == 1024);

// work.out = bias + W x; W is [256][I] blocked-32, bias 256 values.
float* dense_256_to_256(const half* W, const half* bias, const float* x, DenseWork& work) noexcept;
float* dense_768_to_256(const half* W, const half* bias, const float* x, DenseWork& work) noexcept;

}  // namespace valtrea

#include "core/dense_impl.h"
