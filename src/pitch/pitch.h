// The pitch estimator's native family, with the same lifecycle as the phone
// extractor's (phone/phone.h): blocks from create, a reader that leaves the
// model as it was on failure, one-hop and n-stream process calls that trust
// their arguments and never allocate.
#pragma once

#include <cstdint>

#include "core/param_file.h"

namespace valtrea {

struct PitchModel;
struct PitchContextBlock;

PitchModel* pitch_estimator_create();
void pitch_estimator_destroy(PitchModel* model) noexcept;
PitchContextBlock* pitch_context_create();
void pitch_context_destroy(PitchContextBlock* context) noexcept;
void pitch_context_reset(PitchContextBlock* context) noexcept;
vt_status pitch_estimator_read_parameters(PitchModel* model, const ParameterSource& source) noexcept;
// 160 input floats -> one quantized pitch in 0..383 and 4 pitch features.
void pitch_estimator_process(const PitchModel* model, const float* input, std::int32_t* quantized_pitch,
                             float* pitch_features, PitchContextBlock* context) noexcept;
// n rows of 160 input floats -> n quantized pitches and n rows of 4 features.
void pitch_estimator_process_batch(const PitchModel* model, int n, const float* input, std::int32_t* quantized_pitch,
                                   float* pitch_features, PitchContextBlock* const* contexts) noexcept;

}  // namespace valtrea
