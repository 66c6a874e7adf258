// The stages of one phone extractor hop, in the order the hop runs them.
// Each stage reads the model block and reads and writes only the context block.
// Include only from AVX translation units.
#pragma once

#include <cstdint>

#include "phone/phone_context.h"
#include "phone/phone_model.h"

namespace valtrea {

// Reads a phone extractor parameter file into the model; returns a reader result.

// The six strided causal convolutions over 160 new samples; leaves one
// activated 256-channel frame in context.feature_out.
void run_feature_encoder(const PhoneModel& model, const float* input, PhoneContextBlock& context) noexcept;

// One GRU layer (gates r, z, n) advancing state.h by one step on input x.
void run_gru_layer(const PhoneGruParams& params, const float* x, GruState& state) noexcept;

// Encoder normalisation and projection, the three GRU layers and the residual
// add: leaves x1 in context.proj_work.out.
void run_recurrent_stage(const PhoneModel& model, PhoneContextBlock& context) noexcept;

// The 7-tap convolution with its layer norm, the eight residual blocks and the
// output layer on x1; leaves the phone features in context.head_work.out.
void run_conv_blocks(const PhoneModel& model, PhoneContextBlock& context) noexcept;

}  // namespace valtrea
