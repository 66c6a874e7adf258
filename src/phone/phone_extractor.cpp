// PLACEHOLDER until this model is implemented: a parameter region of the
// final size read as one plain tensor (so the exact-size rule holds) and a
// hop that writes zeros. The model's own issue replaces this file.
#include <cstring>

#include "core/block_alloc.h"
#include "core/param_file.h"
#include "front/native.h"

namespace valtrea {

struct PhoneModel {
  half parameters[10847360 / 2];
};
struct PhoneContextBlock {
  float unused[16];
};

PhoneModel* phone_extractor_create() { return block_new<PhoneModel>(); }
void phone_extractor_destroy(PhoneModel* model) noexcept { block_free(model); }
PhoneContextBlock* phone_context_create() { return block_new<PhoneContextBlock>(); }
void phone_context_destroy(PhoneContextBlock* context) noexcept { block_free(context); }
std::int32_t phone_extractor_read_parameters(PhoneModel* model, const char* path) noexcept {
  const TensorSpec spec{model->parameters, 1, 10847360 / 2, 1, false};
  return public_result_code(read_parameter_file(path, &spec, 1));
}
void phone_extractor_process(const PhoneModel*, const float*, float* output, PhoneContextBlock*) noexcept {
  std::memset(output, 0, 256 * sizeof(float));
}

}  // namespace valtrea
