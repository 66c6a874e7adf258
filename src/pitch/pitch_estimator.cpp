// PLACEHOLDER until this model is implemented: a parameter region of the
// final size read as one plain tensor (so the exact-size rule holds) and a
// hop that writes zeros. The model's own issue replaces this file.
#include <cstring>

#include "core/block_alloc.h"
#include "core/param_file.h"
#include "front/native.h"

namespace valtrea {

struct PitchModel {
  half parameters[3434112 / 2];
};
struct PitchContextBlock {
  float unused[16];
};

PitchModel* pitch_estimator_create() { return block_new<PitchModel>(); }
void pitch_estimator_destroy(PitchModel* model) noexcept { block_free(model); }
PitchContextBlock* pitch_context_create() { return block_new<PitchContextBlock>(); }
void pitch_context_destroy(PitchContextBlock* context) noexcept { block_free(context); }
std::int32_t pitch_estimator_read_parameters(PitchModel* model, const char* path) noexcept {
  const TensorSpec spec{model->parameters, 1, 3434112 / 2, 1, false};
  return public_result_code(read_parameter_file(path, &spec, 1));
}
void pitch_estimator_process(const PitchModel*, const float*, std::int32_t* quantized_pitch, float* pitch_features, PitchContextBlock*) noexcept {
  *quantized_pitch = 1;
  std::memset(pitch_features, 0, 4 * sizeof(float));
}

}  // namespace valtrea
