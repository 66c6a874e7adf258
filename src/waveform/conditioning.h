// Conditioning of the waveform generator's trunk on the hop's four inputs, and
// the pitch frequency of a quantized pitch bin.
// Include only from AVX translation units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/constants.h"
#include "core/dense.h"
#include "waveform/residual_block.h"

namespace valtrea {

// The first five tensors of both parameter files, packed in file order.
struct alignas(64) ConditioningParams {
  half phone_in_weight[WAVEFORM_CHANNELS * PHONE_CHANNELS];  // blocked-32
  half phone_in_bias[WAVEFORM_CHANNELS];
  half pitch_embedding[PITCH_BINS * WAVEFORM_CHANNELS];  // row D = pitch bin D
  half feature_in_weight[WAVEFORM_CHANNELS * PITCH_FEATURES];  // blocked-32 with I = 4
  half feature_in_bias[WAVEFORM_CHANNELS];
};
static_assert(sizeof(ConditioningParams) == 330752);
static_assert(offsetof(ConditioningParams, pitch_embedding) == 131584);
static_assert(offsetof(ConditioningParams, feature_in_weight) == 328192);
static_assert(offsetof(ConditioningParams, feature_in_bias) == 330240);

// Scratch of one conditioning call.
struct alignas(64) ConditioningWork {
  DenseWork phone_work;  // out: the conditioned frame x
  alignas(64) float features[WAVEFORM_CHANNELS];
};

// x = silu_fast(phone_in(phone) + pitch_embedding[D] + feature_in(features) + embedding),
// the three additions rounded one by one in that order. D must be a valid bin
// (0..383). Returns work.phone_work.out.
float* condition(const ConditioningParams& p, const float* phone, std::int32_t quantized_pitch,
                 const float* pitch_features, const float* speaker_embedding, ConditioningWork& work) noexcept;

// The same for n streams (n <= BATCH_MAX), stream r from phone[r],
// quantized_pitch[r], pitch_features[r] and speaker_embedding[r] into
// work[r]->phone_work.out, with each matrix read once for all n.
void condition_batch(const ConditioningParams& p, int n, const float* const* phone, const std::int32_t* quantized_pitch,
                     const float* const* pitch_features, const float* const* speaker_embedding,
                     ConditioningWork* const* work) noexcept;

// f0 = 55 * 2^(D / 96) in double precision, rounded to single: exactly 55,
// 110 and 220 Hz for D = 0, 96 and 192. Defined for any D.
float pitch_frequency(std::int32_t quantized_pitch) noexcept;

}  // namespace valtrea
