// The phone extractor's native family: model and context blocks, and one hop
// of 160 samples at 16 kHz in, 256 phone features out.
#include <cstring>

#include "core/block_alloc.h"
#include "engine/native.h"
#include "phone/phone_context.h"
#include "phone/phone_model.h"
#include "phone/phone_stages.h"

namespace valtrea {

PhoneModel* phone_extractor_create() { return block_new<PhoneModel>(); }

void phone_extractor_destroy(PhoneModel* model) noexcept { block_free(model); }

PhoneContextBlock* phone_context_create() { return block_new<PhoneContextBlock>(); }

void phone_context_destroy(PhoneContextBlock* context) noexcept { block_free(context); }

void phone_context_reset(PhoneContextBlock* context) noexcept { std::memset(context, 0, sizeof(PhoneContextBlock)); }

void phone_extractor_process(const PhoneModel* model, const float* input, float* output,
                             PhoneContextBlock* context) noexcept {
  run_feature_encoder(*model, input, *context);
  run_recurrent_stage(*model, *context);
  run_conv_blocks(*model, *context);
  std::memcpy(output, context->head_work.out, sizeof(context->head_work.out));
}

}  // namespace valtrea
