// The pitch estimator's native function family: blocks and the hop.
#include <cstring>

#include "core/block_alloc.h"
#include "engine/native.h"
#include "pitch/pitch_decoder.h"
#include "pitch/pitch_model.h"

namespace valtrea {

PitchModel* pitch_estimator_create() {
  PitchModel* model = block_new<PitchModel>();
  if (model == nullptr) return nullptr;
  try {
    model->analysis_fft.init(PITCH_WINDOW);
    model->synthesis_fft.init(PITCH_WINDOW);
  } catch (...) {
    block_free(model);
    throw;
  }
  return model;
}

void pitch_estimator_destroy(PitchModel* model) noexcept { block_free(model); }

PitchContextBlock* pitch_context_create() { return block_new<PitchContextBlock>(); }

void pitch_context_destroy(PitchContextBlock* context) noexcept { block_free(context); }

void pitch_context_reset(PitchContextBlock* context) noexcept { std::memset(context, 0, sizeof(PitchContextBlock)); }

void pitch_estimator_process(const PitchModel* model, const float* input, std::int32_t* quantized_pitch,
                             float* pitch_features, PitchContextBlock* context) noexcept {
  PitchContextBlock& c = *context;
  pitch_intake_hop(c, input);
  pitch_spectral_features(*model, c);
  pitch_lag_features(*model, c);
  pitch_network(model->parameters, c);
  decode_pitch(c.logits, c.loudness, &c.quantized_pitch, c.pitch_features);
  *quantized_pitch = c.quantized_pitch;
  std::memcpy(pitch_features, c.pitch_features, sizeof c.pitch_features);
}

}  // namespace valtrea
