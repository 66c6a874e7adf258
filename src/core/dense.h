// Dense half-precision kernels on blocked-32 weights.
//
// Blocked-32 layout of a weight W[O][I] (O a multiple of 32): W[o][i] at
// (o / 32) * I * 32 + i * 32 + (o % 32). Every output is a chain of I fused
// multiply-adds in input order starting from y's previous value; the 32
// accumulators of a block are 32 / L vectors of L lanes (L = 8 with AVX, 16
// with AVX-512, the kernel table of kernels.h chosen at run time), each row of
// 32 halves is widened once, and several blocks run side by side so that
// their chains overlap. Both kernel sets give the same bits.
//
// dense_f16_batch applies one matrix to many vectors (the frames of a strided
// convolution, or the same layer of many streams): each block of weights comes
// from memory once and is then reused from the core's own caches for every
// vector, while every output keeps exactly the chain dense_f16 gives it.
// Include only from AVX translation units.
#pragma once

#include <immintrin.h>

#include "core/constants.h"

namespace valtrea {

// y[0..O) += W x. W blocked-32 [O][I]; x: I floats; y: O floats. x and y must
// not overlap (y is written block by block while x is still being read).
template <int O, int I>
void dense_f16(const half* W, const float* x, float* y) noexcept;

// y[r][0..O) += W x[r] for r < n: the same bits as n calls of dense_f16, with
// one pass over W from memory for all n. Any n >= 0. No x[r] may overlap any y[s].
template <int O, int I>
void dense_f16_batch(const half* W, int n, const float* const* x, float* const* y) noexcept;

// y[r] = bias + W x[r] for r < n (bias: O halves), with one pass over W.
template <int O, int I>
void dense_bias_batch(const half* W, const half* bias, int n, const float* const* x, float* const* y) noexcept;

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
