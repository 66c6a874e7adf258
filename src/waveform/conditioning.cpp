/*
 * Merges a hop's phone frame, pitch bin, pitch features and speaker embedding into the single
 * frame the trunk starts from. The batch function runs both dense layers for all streams, then
 * sums and activates stream by stream; the single-stream function is a batch of one, so both share
 * the same arithmetic. Results live in the caller's work blocks, so each stream needs its own.
 */
#include "waveform/conditioning.h"

#include <immintrin.h>

#include <cmath>

#include "core/activations.h"
#include "core/batch.h"

namespace valtrea {

void condition_batch(const ConditioningParams& p, int n, const float* const* phone, const std::int32_t* quantized_pitch,
                     const float* const* pitch_features, const float* const* speaker_embedding,
                     ConditioningWork* const* work) noexcept {
  // These rows are both the phone projection's destination and the running sum, so the result ends
  // up in phone_work.out without a copy.
  const auto x = batch_rows(work, n, [](ConditioningWork& w) { return w.phone_work.out; });
  const auto features = batch_rows(work, n, [](ConditioningWork& w) { return w.features; });
  dense_bias_batch<WAVEFORM_CHANNELS, PHONE_CHANNELS>(p.phone_in_weight, p.phone_in_bias, n, phone, x.data());
  dense_bias_batch<WAVEFORM_CHANNELS, PITCH_FEATURES>(p.feature_in_weight, p.feature_in_bias, n, pitch_features,
                                                      features.data());
  for (int r = 0; r < n; ++r) {
    // The bin is used as a row index unchecked: bin 383, the last, starts at element 383 * 256 =
    // 98048 of 98304.
    const half* row = p.pitch_embedding + static_cast<std::ptrdiff_t>(quantized_pitch[r]) * WAVEFORM_CHANNELS;
    for (int c = 0; c < WAVEFORM_CHANNELS; c += 8) {
      __m256 v = _mm256_loadu_ps(x[r] + c);
      v = _mm256_add_ps(v, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c))));
      v = _mm256_add_ps(v, _mm256_loadu_ps(features[r] + c));
      v = _mm256_add_ps(v, _mm256_loadu_ps(speaker_embedding[r] + c));
      _mm256_storeu_ps(x[r] + c, v);
    }
    silu_fast(x[r], WAVEFORM_CHANNELS);
  }
}

float* condition(const ConditioningParams& p, const float* phone, std::int32_t quantized_pitch,
                 const float* pitch_features, const float* speaker_embedding, ConditioningWork& work) noexcept {
  ConditioningWork* works[1] = {&work};
  condition_batch(p, 1, &phone, &quantized_pitch, &pitch_features, &speaker_embedding, works);
  return work.phone_work.out;
}

// For example, bin 48 is half an octave up: 55 * 2^0.5, about 77.78 Hz.
float pitch_frequency(std::int32_t quantized_pitch) noexcept {
  constexpr double bins_per_octave_inverse = 0.010416666666666666;  // 1/96
  return static_cast<float>(55.0 * std::exp2(static_cast<double>(quantized_pitch) * bins_per_octave_inverse));
}

}  // namespace valtrea
