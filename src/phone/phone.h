// The phone extractor's native family: what the C API, the native tests and
// the benchmarks call.
//
// create returns a zero-filled, 64-byte-aligned block, or nullptr when memory
// is short, and may throw (an FFT plan that cannot be set up), so it is called
// only behind the C API's exception barrier; destroy accepts nullptr.
// read_parameters takes a parameter file or the same bytes in memory
// (core/param_file.h) and returns VT_OK or the reader's error, leaving the
// model as it was on failure. process handles exactly one hop, trusts its
// arguments (the C API checks them) and never allocates; the batch form
// advances n distinct streams by one hop each, every stream getting the bits
// of its own one-hop call while each weight matrix is read once per
// BATCH_MAX streams.
#pragma once

#include "core/param_file.h"

namespace valtrea {

struct PhoneModel;
struct PhoneContextBlock;

PhoneModel* phone_extractor_create();
void phone_extractor_destroy(PhoneModel* model) noexcept;
PhoneContextBlock* phone_context_create();
void phone_context_destroy(PhoneContextBlock* context) noexcept;
void phone_context_reset(PhoneContextBlock* context) noexcept;  // back to a new context's state, in place
vt_status phone_extractor_read_parameters(PhoneModel* model, const ParameterSource& source) noexcept;
// 160 input floats -> 256 output floats.
void phone_extractor_process(const PhoneModel* model, const float* input, float* output,
                             PhoneContextBlock* context) noexcept;
// n rows of 160 input floats -> n rows of 256.
void phone_extractor_process_batch(const PhoneModel* model, int n, const float* input, float* output,
                                   PhoneContextBlock* const* contexts) noexcept;

}  // namespace valtrea
