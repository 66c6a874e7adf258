// The stages of one phone extractor hop, in the order the hop runs them.
// Each stage reads the model block and reads and writes only the context block.
// Include only from AVX translation units.
#pragma once

#include <cstdint>

#include "phone/phone_context.h"
#include "phone/phone_model.h"

namespace valtrea {

// Each stage advances a batch of n streams of one model (1 <= n <= BATCH_MAX),
// contexts[r] being stream r's block; the streams' results are the same bits
// as n separate runs, but each weight matrix is read once for all of them.

// The six strided causal convolutions over stream r's 160 new samples
// inputs[r]; leaves one activated 256-channel frame in feature_out.
void run_feature_encoder(const PhoneModel& model, int n, const float* const* inputs,
                         PhoneContextBlock* const* contexts) noexcept;

// One GRU layer (gates r, z, n) advancing states[r].h by one step on input x[r].
void run_gru_layer(const PhoneGruParams& params, int n, const float* const* x, GruState* const* states) noexcept;

// Encoder normalisation and projection, the three GRU layers and the residual
// add: leaves x1 in proj_work.out.
void run_recurrent_stage(const PhoneModel& model, int n, PhoneContextBlock* const* contexts) noexcept;

// The 7-tap convolution with its layer norm, the eight residual blocks and the
// output layer on x1; leaves the phone features in head_work.out.
void run_conv_blocks(const PhoneModel& model, int n, PhoneContextBlock* const* contexts) noexcept;

}  // namespace valtrea
