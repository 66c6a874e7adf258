// The pitch estimator's native function family: blocks and the hop.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/batch.h"
#include "core/block_alloc.h"
#include "pitch/pitch.h"
#include "pitch/pitch_decoder.h"
#include "pitch/pitch_model.h"

namespace valtrea {

// Creates and frees the blocks and runs each hop in batches: intake, signal features, network,
// then decoding into the caller's arrays. Creation also prepares the two transform plans, which
// live in the model and serve all its streams, while each stream's past stays in its own context.
PitchModel* pitch_estimator_create() {
  // The owning pointer frees the block if anything below leaves early; release hands it to the
  // caller once both plans are ready.
  BlockPtr<PitchModel> model(block_new<PitchModel>());
  if (!model) return nullptr;
  model->analysis_fft.init(PITCH_WINDOW);
  model->synthesis_fft.init(PITCH_WINDOW);
  return model.release();
}

void pitch_estimator_destroy(PitchModel* model) noexcept { block_free(model); }

PitchContextBlock* pitch_context_create() { return block_new<PitchContextBlock>(); }

void pitch_context_destroy(PitchContextBlock* context) noexcept { block_free(context); }

// Clears the sample history, previous bins and rings together; the plans belong to the model and
// stay ready.
void pitch_context_reset(PitchContextBlock* context) noexcept { std::memset(context, 0, sizeof(PitchContextBlock)); }

void pitch_estimator_process_batch(const PitchModel* model, int n, const float* input, std::int32_t* quantized_pitch,
                                   float* pitch_features, PitchContextBlock* const* contexts) noexcept {
  for_each_batch(n, [&](int first, int count) {
    PitchContextBlock* const* batch = contexts + first;
    // The signal front-end reads no weights; its transforms run eight streams
    // at a time in lanes. The network reads its weights once for the batch.
    for (int r = 0; r < count; ++r) {
      // Every stream's window must be shifted before the next call, which transforms several
      // streams together.
      pitch_intake_hop(*batch[r], input + static_cast<std::ptrdiff_t>(first + r) * IN_HOP_LENGTH);
    }
    pitch_signal_features_batch(*model, count, batch);
    pitch_network(model->parameters, count, batch);
    for (int r = 0; r < count; ++r) {
      PitchContextBlock& c = *batch[r];
      // Decoding replaces the logits with probabilities in place, so it can run only once per
      // network pass.
      decode_pitch(c.logits, c.loudness, &c.quantized_pitch, c.pitch_features);
      quantized_pitch[first + r] = c.quantized_pitch;
      // The row width comes from the array itself: with 4 features, stream 3 writes from element
      // 12.
      constexpr std::ptrdiff_t features = std::extent_v<decltype(c.pitch_features)>;
      std::memcpy(pitch_features + (first + r) * features, c.pitch_features, sizeof c.pitch_features);
    }
  });
}

void pitch_estimator_process(const PitchModel* model, const float* input, std::int32_t* quantized_pitch,
                             float* pitch_features, PitchContextBlock* context) noexcept {
  pitch_estimator_process_batch(model, 1, input, quantized_pitch, pitch_features, &context);
}

}  // namespace valtrea
