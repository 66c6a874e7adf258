#include "waveform/conditioning.h"

#include <immintrin.h>

#include <cmath>

#include "core/activations.h"

namespace valtrea {

float* condition(const ConditioningParams& p, const float* phone, std::int32_t quantized_pitch,
                 const float* pitch_features, const float* speaker_embedding, ConditioningWork& work) noexcept {
  float* x = dense_256_to_256(p.phone_in_weight, p.phone_in_bias, phone, work.phone_work);
  widen_bias(p.feature_in_bias, work.features, WAVEFORM_CHANNELS);
  dense_f16<WAVEFORM_CHANNELS, PITCH_FEATURES>(p.feature_in_weight, pitch_features, work.features);
  const half* row = p.pitch_embedding + static_cast<std::ptrdiff_t>(quantized_pitch) * WAVEFORM_CHANNELS;
  for (int c = 0; c < WAVEFORM_CHANNELS; c += 8) {
    __m256 v = _mm256_loadu_ps(x + c);
    v = _mm256_add_ps(v, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c))));
    v = _mm256_add_ps(v, _mm256_loadu_ps(work.features + c));
    v = _mm256_add_ps(v, _mm256_loadu_ps(speaker_embedding + c));
    _mm256_storeu_ps(x + c, v);
  }
  silu_fast(x, WAVEFORM_CHANNELS);
  return x;
}

float pitch_frequency(std::int32_t quantized_pitch) noexcept {
  constexpr double bins_per_octave_inverse = 0.010416666666666666;  // 1/96
  return static_cast<float>(55.0 * std::exp2(static_cast<double>(quantized_pitch) * bins_per_octave_inverse));
}

}  // namespace valtrea
