// The vector operations of the AVX + FMA + F16C kernel set: 8 float lanes
// (ymm), their halves as 4 double lanes. kernels_arch.h is written against
// these names; kernels_avx.cpp includes this file, then that text.
//
// Only intrinsics (always inlined) and constants, all inside namespace avx,
// so that nothing here can be shared with the AVX-512 set's translation unit.
#pragma once

#include <immintrin.h>

#include "core/constants.h"

namespace valtrea::avx {

using Floats = __m256;   // LANES floats
using Doubles = __m256d;  // LANES / 2 doubles: one half of a Floats, widened
inline constexpr int LANES = 8;

// Schedules (the same bits whatever they are; only the speed depends on them).
// Single-vector dense kernel: blocks of 32 outputs side by side, 32 / LANES
// accumulators each; 2 blocks are 8 chains in 16 registers.
inline constexpr int DENSE_BLOCKS = 2;
// Batch kernel: vectors per group on one 16-output pass; 6 vectors are 12
// accumulators, 2 weight vectors and the broadcast input in 16 registers.
inline constexpr int BATCH_GROUP = 6;
// Depthwise step: vectors of channels held at once; 8 leave room for the
// widened weight and the input of each tap.
inline constexpr int DEPTHWISE_VECTORS = 8;
// Activations: vectors whose tanh steps run side by side (a GELU of 768 values
// took 806 against 1,110 ns for one at a time on a Zen 5 core; 6 and 8 were no faster).
inline constexpr int ACTIVATION_VECTORS = 4;

inline Floats load(const float* p) noexcept { return _mm256_loadu_ps(p); }
inline void store(float* p, Floats v) noexcept { _mm256_storeu_ps(p, v); }
inline Floats broadcast(const float* p) noexcept { return _mm256_broadcast_ss(p); }
inline Floats set1(float v) noexcept { return _mm256_set1_ps(v); }
inline Doubles set1(double v) noexcept { return _mm256_set1_pd(v); }
// LANES binary16 values, widened.
inline Floats widen(const half* p) noexcept {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline Floats add(Floats a, Floats b) noexcept { return _mm256_add_ps(a, b); }
inline Floats mul(Floats a, Floats b) noexcept { return _mm256_mul_ps(a, b); }
inline Floats fmadd(Floats a, Floats b, Floats c) noexcept { return _mm256_fmadd_ps(a, b, c); }

inline Doubles add(Doubles a, Doubles b) noexcept { return _mm256_add_pd(a, b); }
inline Doubles sub(Doubles a, Doubles b) noexcept { return _mm256_sub_pd(a, b); }
inline Doubles mul(Doubles a, Doubles b) noexcept { return _mm256_mul_pd(a, b); }
inline Doubles div(Doubles a, Doubles b) noexcept { return _mm256_div_pd(a, b); }
// a where a < b, else b (so a NaN in either gives b).
inline Doubles min(Doubles a, Doubles b) noexcept { return _mm256_min_pd(a, b); }
inline Doubles fmadd(Doubles a, Doubles b, Doubles c) noexcept { return _mm256_fmadd_pd(a, b, c); }
inline Doubles fnmadd(Doubles a, Doubles b, Doubles c) noexcept { return _mm256_fnmadd_pd(a, b, c); }
inline Doubles round_nearest(Doubles a) noexcept {
  return _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
// 2^n for whole n in 0 ... 127, exact: n as the exponent of a float, widened.
inline Doubles two_to(Doubles n) noexcept {
  const __m128i ni = _mm256_cvtpd_epi32(n);
  return _mm256_cvtps_pd(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(ni, _mm_set1_epi32(127)), 23)));
}

inline Doubles lower_doubles(Floats v) noexcept { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
inline Doubles upper_doubles(Floats v) noexcept { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
// Both halves rounded to single precision, lower half first.
inline Floats join(Doubles lower, Doubles upper) noexcept {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lower)), _mm256_cvtpd_ps(upper), 1);
}

// |v|: the sign bit cleared.
inline Floats abs_bits(Floats v) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
// t with the sign bit of s ORed in.
inline Floats or_sign(Floats t, Floats s) noexcept { return _mm256_or_ps(t, _mm256_and_ps(s, _mm256_set1_ps(-0.0f))); }

}  // namespace valtrea::avx
