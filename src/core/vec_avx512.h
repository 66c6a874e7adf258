// The vector operations of the AVX-512 kernel set: 16 float lanes (zmm),
// their halves as 8 double lanes; the same names as vec_avx.h, so that the
// one kernel text (kernels_arch.h) compiles against either. Every operation
// rounds each lane exactly as its 8-lane counterpart does, so both sets give
// the same bits. Included only by kernels_avx512.cpp (compiled with
// -mavx512f); only intrinsics and constants, all inside namespace avx512.
#pragma once

#include <immintrin.h>

#include "core/constants.h"

namespace valtrea::avx512 {

using Floats = __m512;
using Doubles = __m512d;
inline constexpr int LANES = 16;

// Single-vector dense kernel: 4 blocks of 32 outputs are 8 chains of 2 vectors.
inline constexpr int DENSE_BLOCKS = 4;
// Batch kernel: one pass covers a whole block (2 vectors); 12 vectors are 24
// accumulators and 2 weight vectors of the 32 registers, the inputs broadcast
// straight from memory.
inline constexpr int BATCH_GROUP = 12;
// Depthwise step: up to 256 channels at once, so that the taps are read row
// by row, each row one sequential stretch of its ring (the rings of a hop's
// many depthwise layers come from beyond the core's caches).
inline constexpr int DEPTHWISE_VECTORS = 16;
// Activations: vectors whose tanh steps run side by side (a GELU of 768 values
// took 384 against 583 ns for one at a time on a Zen 5 core; 6 and 8 were no faster).
inline constexpr int ACTIVATION_VECTORS = 4;

inline Floats load(const float* p) noexcept { return _mm512_loadu_ps(p); }
inline void store(float* p, Floats v) noexcept { _mm512_storeu_ps(p, v); }
inline Floats broadcast(const float* p) noexcept { return _mm512_set1_ps(*p); }
inline Floats set1(float v) noexcept { return _mm512_set1_ps(v); }
inline Doubles set1(double v) noexcept { return _mm512_set1_pd(v); }
// The zero-masking form with every lane selected is the plain conversion; it
// avoids GCC's false "may be used uninitialized" in the unmasked intrinsic.
inline Floats widen(const half* p) noexcept {
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline Floats add(Floats a, Floats b) noexcept { return _mm512_add_ps(a, b); }
inline Floats mul(Floats a, Floats b) noexcept { return _mm512_mul_ps(a, b); }
inline Floats fmadd(Floats a, Floats b, Floats c) noexcept { return _mm512_fmadd_ps(a, b, c); }

inline Doubles add(Doubles a, Doubles b) noexcept { return _mm512_add_pd(a, b); }
inline Doubles sub(Doubles a, Doubles b) noexcept { return _mm512_sub_pd(a, b); }
inline Doubles mul(Doubles a, Doubles b) noexcept { return _mm512_mul_pd(a, b); }
inline Doubles div(Doubles a, Doubles b) noexcept { return _mm512_div_pd(a, b); }
inline Doubles min(Doubles a, Doubles b) noexcept { return _mm512_min_pd(a, b); }
inline Doubles fmadd(Doubles a, Doubles b, Doubles c) noexcept { return _mm512_fmadd_pd(a, b, c); }
inline Doubles fnmadd(Doubles a, Doubles b, Doubles c) noexcept { return _mm512_fnmadd_pd(a, b, c); }
inline Doubles round_nearest(Doubles a) noexcept {
  return _mm512_roundscale_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
inline Doubles two_to(Doubles n) noexcept {
  const __m256i ni = _mm512_cvtpd_epi32(n);
  return _mm512_cvtps_pd(_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(ni, _mm256_set1_epi32(127)), 23)));
}

inline Doubles lower_doubles(Floats v) noexcept { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
inline Doubles upper_doubles(Floats v) noexcept {
  return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
}
inline Floats join(Doubles lower, Doubles upper) noexcept {
  return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lower))),
                                             _mm256_castps_pd(_mm512_cvtpd_ps(upper)), 1));
}

// AVX-512F has the bitwise operations on integer vectors only.
inline Floats abs_bits(Floats v) noexcept {
  return _mm512_castsi512_ps(_mm512_andnot_si512(_mm512_set1_epi32(static_cast<int>(0x80000000u)), _mm512_castps_si512(v)));
}
inline Floats or_sign(Floats t, Floats s) noexcept {
  const __m512i sign = _mm512_and_si512(_mm512_castps_si512(s), _mm512_set1_epi32(static_cast<int>(0x80000000u)));
  return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(t), sign));
}

}  // namespace valtrea::avx512
