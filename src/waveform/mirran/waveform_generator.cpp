// PLACEHOLDER until this model is implemented: a parameter region of the
// final size read as one plain tensor (so the exact-size rule holds) and a
// hop that writes zeros. The model's own issue replaces this file.
#include <cstring>

#include "core/block_alloc.h"
#include "core/param_file.h"
#include "front/native.h"

namespace valtrea {

struct WaveformModel {
  half parameters[8870400 / 2];
};
struct WaveformContextBlock {
  float unused[16];
};

WaveformModel* waveform_generator_create() { return block_new<WaveformModel>(); }
void waveform_generator_destroy(WaveformModel* model) noexcept { block_free(model); }
WaveformContextBlock* waveform_context_create() { return block_new<WaveformContextBlock>(); }
void waveform_context_destroy(WaveformContextBlock* context) noexcept { block_free(context); }
std::int32_t waveform_generator_read_parameters(WaveformModel* model, const char* path) noexcept {
  const TensorSpec spec{model->parameters, 1, 8870400 / 2, 1, false};
  return public_result_code(read_parameter_file(path, &spec, 1));
}
void waveform_generator_process(const WaveformModel*, const float*, const std::int32_t*, const float*, const float*, float* output, WaveformContextBlock*) noexcept {
  std::memset(output, 0, 240 * sizeof(float));
}

}  // namespace valtrea
