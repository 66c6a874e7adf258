// Table-driven e^x over 4 and 8 lanes (and one lane with the same steps).
//
// Per lane: clamp x to [-88, 88]; k = round-to-nearest-even(x * 1024/ln2);
// r = (x + 1) - k * (ln2/1024) with x + 1 rounded first and the product
// subtracted in one fused operation; result r * 2^(k/1024), the power of two
// assembled from (k div 1024) as exponent field and exp2_mantissa_table[k mod
// 1024] as mantissa.
//
// Relative error: below 4e-7 near 0; it grows with x because x + 1 is rounded
// before the reduction, which costs up to half an ulp of x + 1 wherever x + 1
// has a coarser ulp than x (|x| < 1, and x just below a power of two: up to
// 2^-18, about 3.8e-6, for x in [63, 64)). The other terms (the first-order
// polynomial on |t| <= 0.00034, the rounded ln2/1024 times k, the table entry
// and three roundings) stay below 5e-7. Below about -87.34 the exponent field
// is 0 and the result is a subnormal smaller than e^x (practically 0).
// A NaN lane stays NaN; +-infinity behave as +-88.
//
// The three forms give bit-identical results lane for lane. Integer work on
// 256-bit vectors is kept to AVX float-domain operations plus SSE2 on 128-bit
// halves, so nothing here needs AVX2. Include only from translation units
// compiled with AVX, FMA and F16C.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "core/tables.h"

namespace valtrea {
namespace fast_exp_detail {

inline constexpr float kClamp = 88.0f;
inline constexpr float kLog2eTimes1024 = 1477.3197f;   // single-precision 1024/ln 2
inline constexpr float kLn2Over1024 = 0.00067690155f;  // single-precision ln 2/1024
inline constexpr std::int32_t kExponentBias = 130048;   // 127 * 1024
inline constexpr std::int32_t kMantissaIndexMask = 1023;
inline constexpr std::uint32_t kAbsMask = 0x7FFFFFFFu;
inline constexpr std::uint32_t kExponentMask = 0xFF800000u;  // sign and exponent field
inline constexpr std::uint32_t kClampBits = 0x42B00000u;     // bit pattern of 88.0f
static_assert(std::bit_cast<std::uint32_t>(kClamp) == kClampBits);
static_assert(kExponentBias == 127 * 1024);

// Exponent field of 2^(k/1024) for four lanes: ((k + 127*1024) << 13) masked
// to the top nine bits. k + 127*1024 is never negative in the clamped range,
// so the shift leaves (k div 1024, rounded down) + 127 in the exponent field.
inline __m128i exponent_bits(__m128i k) noexcept {
  const __m128i biased = _mm_add_epi32(k, _mm_set1_epi32(kExponentBias));
  return _mm_and_si128(_mm_slli_epi32(biased, 13), _mm_set1_epi32(static_cast<int>(kExponentMask)));
}

}  // namespace fast_exp_detail

inline __m256 fast_exp(__m256 x) noexcept {
  using namespace fast_exp_detail;
  const __m256 hi = _mm256_set1_ps(kClamp);
  // |x| > 88 as an unordered float compare decides exactly as the integer
  // compare of the bit patterns would (NaN included), without AVX2.
  const __m256 ax = _mm256_and_ps(x, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kAbsMask))));
  if (_mm256_movemask_ps(_mm256_cmp_ps(ax, hi, _CMP_NLE_UQ)) != 0) {
    // Operand order keeps a NaN lane NaN (min/max return the second operand on NaN).
    x = _mm256_max_ps(_mm256_set1_ps(-kClamp), _mm256_min_ps(hi, x));
  }
  const __m256i k = _mm256_cvtps_epi32(_mm256_mul_ps(x, _mm256_set1_ps(kLog2eTimes1024)));
  const __m256 r = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(k), _mm256_set1_ps(kLn2Over1024),
                                    _mm256_add_ps(x, _mm256_set1_ps(1.0f)));

  const __m128i k_lo = _mm256_castsi256_si128(k);
  const __m128i k_hi = _mm256_extractf128_si256(k, 1);
  const __m128i mask = _mm_set1_epi32(kMantissaIndexMask);
  alignas(32) std::int32_t index[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_and_si128(k_lo, mask));
  _mm_store_si128(reinterpret_cast<__m128i*>(index + 4), _mm_and_si128(k_hi, mask));
  const std::uint32_t* table = exp2_mantissa_table;
  const __m128i m_lo = _mm_setr_epi32(static_cast<int>(table[index[0]]), static_cast<int>(table[index[1]]),
                                      static_cast<int>(table[index[2]]), static_cast<int>(table[index[3]]));
  const __m128i m_hi = _mm_setr_epi32(static_cast<int>(table[index[4]]), static_cast<int>(table[index[5]]),
                                      static_cast<int>(table[index[6]]), static_cast<int>(table[index[7]]));
  const __m128i bits_lo = _mm_or_si128(exponent_bits(k_lo), m_lo);
  const __m128i bits_hi = _mm_or_si128(exponent_bits(k_hi), m_hi);
  const __m256 scale = _mm256_castsi256_ps(_mm256_insertf128_si256(_mm256_castsi128_si256(bits_lo), bits_hi, 1));
  return _mm256_mul_ps(r, scale);
}

inline __m128 fast_exp(__m128 x) noexcept {
  using namespace fast_exp_detail;
  const __m128 hi = _mm_set1_ps(kClamp);
  const __m128i ax = _mm_and_si128(_mm_castps_si128(x), _mm_set1_epi32(static_cast<int>(kAbsMask)));
  if (_mm_movemask_epi8(_mm_cmpgt_epi32(ax, _mm_set1_epi32(static_cast<int>(kClampBits)))) != 0) {
    x = _mm_max_ps(_mm_set1_ps(-kClamp), _mm_min_ps(hi, x));
  }
  const __m128i k = _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(kLog2eTimes1024)));
  const __m128 r = _mm_fnmadd_ps(_mm_cvtepi32_ps(k), _mm_set1_ps(kLn2Over1024), _mm_add_ps(x, _mm_set1_ps(1.0f)));
  alignas(16) std::int32_t index[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(index), _mm_and_si128(k, _mm_set1_epi32(kMantissaIndexMask)));
  const std::uint32_t* table = exp2_mantissa_table;
  const __m128i m = _mm_setr_epi32(static_cast<int>(table[index[0]]), static_cast<int>(table[index[1]]),
                                   static_cast<int>(table[index[2]]), static_cast<int>(table[index[3]]));
  return _mm_mul_ps(r, _mm_castsi128_ps(_mm_or_si128(exponent_bits(k), m)));
}

inline float fast_exp(float x) noexcept {
  using namespace fast_exp_detail;
  if ((std::bit_cast<std::uint32_t>(x) & kAbsMask) > kClampBits) {
    // Same comparisons as the vector forms: a NaN falls through both.
    x = kClamp < x ? kClamp : x;
    x = -kClamp > x ? -kClamp : x;
  }
  const std::int32_t k = _mm_cvtss_si32(_mm_set_ss(x * kLog2eTimes1024));  // nearest, ties to even
  const __m128 r = _mm_fnmadd_ss(_mm_set_ss(static_cast<float>(k)), _mm_set_ss(kLn2Over1024), _mm_set_ss(x + 1.0f));
  // Unsigned arithmetic: for a NaN lane k is INT_MIN and the sum must wrap as the vector form's does.
  const std::uint32_t exponent = ((static_cast<std::uint32_t>(k) + static_cast<std::uint32_t>(kExponentBias)) << 13) & kExponentMask;
  const std::uint32_t bits = exponent | exp2_mantissa_table[static_cast<std::uint32_t>(k) & kMantissaIndexMask];
  return _mm_cvtss_f32(r) * std::bit_cast<float>(bits);
}

}  // namespace valtrea
