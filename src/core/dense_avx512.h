// The 16-lane form of dense_f16, for processors with AVX-512F (chosen at run
// time, kernel_select.h). Same contract and the same bits as dense_f16:
// y[0..O) += W x, W blocked-32 [O][I] (O a multiple of 32), every output a
// chain of I fused multiply-adds in input order starting from y's value.
//
// Its definition lives alone in a translation unit compiled with -mavx512f;
// this header declares nothing inline, so no AVX-512 code can leak into
// functions that other translation units share.
#pragma once

#include "core/constants.h"

namespace valtrea {

void dense_f16_avx512(const half* W, int O, int I, const float* x, float* y) noexcept;

// The 16-lane form of dense_f16_batch: y[r] += W x[r] for r < n.
void dense_f16_batch_avx512(const half* W, int O, int I, int n, const float* const* x, float* const* y) noexcept;

}  // namespace valtrea
