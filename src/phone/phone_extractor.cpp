// The phone extractor's native family: model and context blocks, and one hop
// of 160 samples at 16 kHz in, 256 phone features out.
#include <array>
#include <cstddef>
#include <cstring>

#include "core/batch.h"
#include "core/block_alloc.h"
#include "phone/phone.h"
#include "phone/phone_context.h"
#include "phone/phone_model.h"
#include "phone/phone_stages.h"

namespace valtrea {

// Hands out and frees the model and context blocks, and runs hops by splitting n streams into
// batches that pass through encoder, recurrent stage and convolution blocks in that order. The
// stages meet only in the context: each leaves its result there for the next, and the histories
// kept there carry into the following hop, so a stream's hops must arrive in order.
PhoneModel* phone_extractor_create() { return block_new<PhoneModel>(); }

void phone_extractor_destroy(PhoneModel* model) noexcept { block_free(model); }

PhoneContextBlock* phone_context_create() { return block_new<PhoneContextBlock>(); }

void phone_context_destroy(PhoneContextBlock* context) noexcept { block_free(context); }

void phone_context_reset(PhoneContextBlock* context) noexcept { std::memset(context, 0, sizeof(PhoneContextBlock)); }

void phone_extractor_process_batch(const PhoneModel* model, int n, const float* input, float* output,
                                   PhoneContextBlock* const* contexts) noexcept {
  for_each_batch(n, [&](int first, int count) {
    PhoneContextBlock* const* batch = contexts + first;
    std::array<const float*, BATCH_MAX> inputs{};
    // Rows are indexed by first + r, not r, so stream 2 reads from float 320 whichever batch it
    // lands in.
    for (int r = 0; r < count; ++r) inputs[r] = input + static_cast<std::ptrdiff_t>(first + r) * IN_HOP_LENGTH;
    run_feature_encoder(*model, count, inputs.data(), batch);
    run_recurrent_stage(*model, count, batch);
    run_conv_blocks(*model, count, batch);
    for (int r = 0; r < count; ++r) {
      std::memcpy(output + static_cast<std::ptrdiff_t>(first + r) * PHONE_CHANNELS, batch[r]->head_work.out,
                  sizeof(batch[r]->head_work.out));
    }
  });
}

void phone_extractor_process(const PhoneModel* model, const float* input, float* output,
                             PhoneContextBlock* context) noexcept {
  // The address of the pointer parameter serves as a one-element context array.
  phone_extractor_process_batch(model, 1, input, output, &context);
}

}  // namespace valtrea
