// The low-level C API: the three models and their contexts, one-to-one with
// the native families. The phone and pitch handles are the native blocks
// themselves; a waveform handle also carries its form's table.
#include <cstring>

#include "engine/api_batch.h"
#include "engine/api_guard.h"
#include "phone/phone.h"
#include "pitch/pitch.h"
#include "waveform/generator.h"

// Puts the three models and their contexts behind opaque C handles. Phone and pitch calls cast the
// handle back to its native block and forward; waveform calls go through the function table stored
// in the handle, so one entry point serves each form. Only the create calls check the processor
// and sit behind the exception barrier: loading, resetting and processing need a handle, and a
// handle exists only once that check has passed. Batch calls check the whole batch first, then
// walk it in groups, offsetting each array by the group's first row.
struct vt_waveform_model {
  const valtrea::WaveformForm* form;
  void* block;
};

// The same pair for a context. The form is kept so that a process call can compare it with the
// model's: the block is a void pointer, and nothing else here tells one form's layout from
// another's.
struct vt_waveform_context {
  const valtrea::WaveformForm* form;
  void* block;
};

namespace valtrea {
namespace {

// These overloads undo the cast made by create_handle, so a handle must come from the create call
// of its own kind. A null handle casts to a null block, which is how load can test the model after
// the cast.
PhoneModel* block(vt_phone_model* model) noexcept { return reinterpret_cast<PhoneModel*>(model); }
const PhoneModel* block(const vt_phone_model* model) noexcept { return reinterpret_cast<const PhoneModel*>(model); }
PhoneContextBlock* block(vt_phone_context* context) noexcept { return reinterpret_cast<PhoneContextBlock*>(context); }
PitchModel* block(vt_pitch_model* model) noexcept { return reinterpret_cast<PitchModel*>(model); }
const PitchModel* block(const vt_pitch_model* model) noexcept { return reinterpret_cast<const PitchModel*>(model); }
PitchContextBlock* block(vt_pitch_context* context) noexcept { return reinterpret_cast<PitchContextBlock*>(context); }

// Runs create through create_block, which brings the processor check and the exception barrier,
// and hands the block out as a handle. *out is written only on success; after a failure it keeps
// its old value, where vt_stream_create and the voice loads set it to null first.
template <typename Handle, typename Block>
vt_status create_handle(Block* (*create)(), Handle** out) noexcept {
  if (out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  Block* made = nullptr;
  const vt_status status = create_block(create, &made);
  if (status == VT_OK) *out = reinterpret_cast<Handle*>(made);
  return status;
}

// The shared path of the phone and pitch loads. The reader's type includes noexcept, so one that
// may throw does not compile here and the call needs no exception barrier. A null model and a
// source with neither path nor data are refused before the reader runs; a memory source's size is
// left to the reader, whose status is returned unchanged.
template <typename Model>
vt_status load(Model* model, vt_status (*read)(Model*, const ParameterSource&) noexcept,
               const ParameterSource& source) noexcept {
  if (model == nullptr || (source.path == nullptr && source.data == nullptr)) return VT_ERROR_INVALID_ARGUMENT;
  return read(model, source);
}

// A waveform model or context: the form's block with the form's table.
template <typename Handle>
vt_status create_waveform_handle(vt_form form, void* (*WaveformForm::*create)(), Handle** out) noexcept {
  if (out == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  const WaveformForm* table = waveform_form(form);
  // A form number without a table ends here as an invalid argument, ahead of the processor check.
  if (table == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  if (!cpu_supported()) return VT_ERROR_UNSUPPORTED_PROCESSOR;
  return guarded([&] {
    // The handle is made before the block, so that once the block exists nothing more can fail and
    // leave it without an owner.
    auto* handle = new (std::nothrow) Handle{table, nullptr};
    if (handle == nullptr) return VT_ERROR_OUT_OF_MEMORY;
    try {
      // create is a pointer to a member of the table that is itself a function pointer:
      // &WaveformForm::create makes a model's block, &WaveformForm::context_create a context's.
      handle->block = (table->*create)();
    } catch (...) {
      // guarded turns the exception into a status but knows nothing of the handle, so it is
      // deleted here before the exception travels on.
      delete handle;
      throw;
    }
    if (handle->block == nullptr) {
      delete handle;
      return VT_ERROR_OUT_OF_MEMORY;
    }
    *out = handle;
    return VT_OK;
  });
}

}  // namespace

}  // namespace valtrea

using namespace valtrea;

extern "C" {

// --- phone extractor -----------------------------------------------------------

vt_status vt_phone_model_create(vt_phone_model** out) { return create_handle(phone_extractor_create, out); }

void vt_phone_model_destroy(vt_phone_model* model) { phone_extractor_destroy(block(model)); }

vt_status vt_phone_model_load_file(vt_phone_model* model, const char* path) {
  return load(block(model), phone_extractor_read_parameters, ParameterSource(path));
}

vt_status vt_phone_model_load_memory(vt_phone_model* model, const void* data, size_t size) {
  return load(block(model), phone_extractor_read_parameters, ParameterSource(data, size));
}

vt_status vt_phone_context_create(vt_phone_context** out) { return create_handle(phone_context_create, out); }

void vt_phone_context_destroy(vt_phone_context* context) { phone_context_destroy(block(context)); }

vt_status vt_phone_context_reset(vt_phone_context* context) {
  if (context == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  phone_context_reset(block(context));
  return VT_OK;
}

// Advances one context by one hop. The samples go to the extractor as given: clean_input is run by
// the stream calls and not here, so a host that wants a stream's results passes its samples
// through vt_input_clean first.
vt_status vt_phone_process(const vt_phone_model* model, vt_phone_context* context, const float input[VT_IN_HOP_LENGTH],
                           float phone[VT_PHONE_CHANNELS]) {
  if (model == nullptr || context == nullptr || input == nullptr || phone == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  phone_extractor_process(block(model), input, phone, block(context));
  return VT_OK;
}

// --- pitch estimator -----------------------------------------------------------

vt_status vt_pitch_model_create(vt_pitch_model** out) { return create_handle(pitch_estimator_create, out); }

void vt_pitch_model_destroy(vt_pitch_model* model) { pitch_estimator_destroy(block(model)); }

vt_status vt_pitch_model_load_file(vt_pitch_model* model, const char* path) {
  return load(block(model), pitch_estimator_read_parameters, ParameterSource(path));
}

vt_status vt_pitch_model_load_memory(vt_pitch_model* model, const void* data, size_t size) {
  return load(block(model), pitch_estimator_read_parameters, ParameterSource(data, size));
}

vt_status vt_pitch_context_create(vt_pitch_context** out) { return create_handle(pitch_context_create, out); }

void vt_pitch_context_destroy(vt_pitch_context* context) { pitch_context_destroy(block(context)); }

vt_status vt_pitch_context_reset(vt_pitch_context* context) {
  if (context == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  pitch_context_reset(block(context));
  return VT_OK;
}

// Writes the estimate unshifted, since the pitch shift belongs to vt_stream. A host that shifts it
// must bring it back within 0..383 before vt_waveform_process, which refuses other values.
vt_status vt_pitch_process(const vt_pitch_model* model, vt_pitch_context* context, const float input[VT_IN_HOP_LENGTH],
                           int32_t* quantized_pitch, float features[VT_PITCH_FEATURES]) {
  if (model == nullptr || context == nullptr || input == nullptr || quantized_pitch == nullptr || features == nullptr) {
    return VT_ERROR_INVALID_ARGUMENT;
  }
  pitch_estimator_process(block(model), input, quantized_pitch, features, block(context));
  return VT_OK;
}

// --- waveform generator --------------------------------------------------------

vt_status vt_waveform_model_create(vt_form form, vt_waveform_model** out) {
  return create_waveform_handle(form, &WaveformForm::create, out);
}

// The null check is needed because the handle is read to find its table. The block goes first,
// through its own form's destroy, while the handle that names both still exists.
void vt_waveform_model_destroy(vt_waveform_model* model) {
  if (model == nullptr) return;
  model->form->destroy(model->block);
  delete model;
}

// A null model answers VT_FORM_KELTOR, which is also a real form, so the result alone does not
// tell the two cases apart.
vt_form vt_waveform_model_form(const vt_waveform_model* model) {
  return model != nullptr ? model->form->form : VT_FORM_KELTOR;
}

vt_status vt_waveform_model_load_file(vt_waveform_model* model, const char* path) {
  // Checked here since load serves typed blocks with a fixed reader, while this reader is found
  // through the model and so needs it non-null first.
  if (model == nullptr || path == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  return model->form->read_parameters(model->block, ParameterSource(path));
}

vt_status vt_waveform_model_load_memory(vt_waveform_model* model, const void* data, size_t size) {
  if (model == nullptr || data == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  return model->form->read_parameters(model->block, ParameterSource(data, size));
}

vt_status vt_waveform_context_create(vt_form form, vt_waveform_context** out) {
  return create_waveform_handle(form, &WaveformForm::context_create, out);
}

void vt_waveform_context_destroy(vt_waveform_context* context) {
  if (context == nullptr) return;
  context->form->context_destroy(context->block);
  delete context;
}

vt_status vt_waveform_context_reset(vt_waveform_context* context) {
  if (context == nullptr) return VT_ERROR_INVALID_ARGUMENT;
  context->form->context_reset(context->block);
  return VT_OK;
}

vt_status vt_waveform_process(const vt_waveform_model* model, vt_waveform_context* context,
                              const float phone[VT_PHONE_CHANNELS], int32_t quantized_pitch,
                              const float features[VT_PITCH_FEATURES],
                              const float speaker_embedding[VT_SPEAKER_EMBEDDING_CHANNELS],
                              float output[VT_OUT_HOP_LENGTH]) {
  if (model == nullptr || context == nullptr || phone == nullptr || features == nullptr ||
      speaker_embedding == nullptr || output == nullptr) {
    return VT_ERROR_INVALID_ARGUMENT;
  }
  // The generator indexes its pitch tables with the pitch, and a context's
  // layout is its form's: both are refused before anything is touched.
  if (quantized_pitch < 0 || quantized_pitch >= VT_PITCH_BINS || context->form != model->form) {
    return VT_ERROR_INVALID_ARGUMENT;
  }
  // process reads the pitch through a pointer, so the address of the parameter serves as an array
  // of one.
  model->form->process(model->block, phone, &quantized_pitch, features, speaker_embedding, output, context->block);
  return VT_OK;
}

// --- batches -------------------------------------------------------------------

vt_status vt_phone_process_batch(const vt_phone_model* model, vt_phone_context* const* contexts, size_t n,
                                 const float* input, float* phone) {
  // Comes before the pointer checks, so an empty batch succeeds even when all the pointers are
  // null.
  if (n == 0) return VT_OK;
  // distinct_and_present stands last because it reads the contexts array, which must be known to
  // be non-null by then. A context listed twice would have two rows of a group advance the same
  // state.
  if (model == nullptr || contexts == nullptr || input == nullptr || phone == nullptr ||
      !distinct_and_present(contexts, n)) {
    return VT_ERROR_INVALID_ARGUMENT;
  }
  for_each_batch(n, [&](std::size_t first, int count) {
    PhoneContextBlock* blocks[BATCH_MAX];
    for (int r = 0; r < count; ++r) blocks[r] = block(contexts[first + r]);
    // Rows lie end to end, so a group's data starts at first times the row length: with 160
    // samples a hop, a group with first = 8 reads from sample 1280, and its row 0 goes with
    // contexts[8].
    phone_extractor_process_batch(block(model), count, input + first * VT_IN_HOP_LENGTH,
                                  phone + first * VT_PHONE_CHANNELS, blocks);
  });
  return VT_OK;
}

vt_status vt_pitch_process_batch(const vt_pitch_model* model, vt_pitch_context* const* contexts, size_t n,
                                 const float* input, int32_t* quantized_pitch, float* features) {
  if (n == 0) return VT_OK;
  if (model == nullptr || contexts == nullptr || input == nullptr || quantized_pitch == nullptr ||
      features == nullptr || !distinct_and_present(contexts, n)) {
    return VT_ERROR_INVALID_ARGUMENT;
  }
  for_each_batch(n, [&](std::size_t first, int count) {
    PitchContextBlock* blocks[BATCH_MAX];
    for (int r = 0; r < count; ++r) blocks[r] = block(contexts[first + r]);
    // The pitch array holds one value a row, so it moves by first alone, while input and features
    // move by whole rows.
    pitch_estimator_process_batch(block(model), count, input + first * VT_IN_HOP_LENGTH, quantized_pitch + first,
                                  features + first * VT_PITCH_FEATURES, blocks);
  });
  return VT_OK;
}

vt_status vt_waveform_process_batch(const vt_waveform_model* model, vt_waveform_context* const* contexts, size_t n,
                                    const float* phone, const int32_t* quantized_pitch, const float* features,
                                    const float* speaker_embeddings, float* output) {
  if (n == 0) return VT_OK;
  if (model == nullptr || contexts == nullptr || phone == nullptr || quantized_pitch == nullptr ||
      features == nullptr || speaker_embeddings == nullptr || output == nullptr ||
      !distinct_and_present(contexts, n)) {
    return VT_ERROR_INVALID_ARGUMENT;
  }
  // As for one hop, every pitch and every context's form before anything is touched.
  for (std::size_t r = 0; r < n; ++r) {
    // The contexts can be read here because distinct_and_present has found each one non-null.
    // Checking inside the groups instead would let a bad row in a later group fail the call after
    // earlier groups had advanced their contexts and written output.
    if (quantized_pitch[r] < 0 || quantized_pitch[r] >= VT_PITCH_BINS || contexts[r]->form != model->form) {
      return VT_ERROR_INVALID_ARGUMENT;
    }
  }
  for_each_batch(n, [&](std::size_t first, int count) {
    void* blocks[BATCH_MAX];
    // A waveform handle is not its block, so the block is taken out of it instead of cast.
    // Different handles have different blocks, each handle having made its own, so the check on
    // handles covers the blocks too.
    for (int r = 0; r < count; ++r) blocks[r] = contexts[first + r]->block;
    model->form->process_batch(model->block, count, phone + first * VT_PHONE_CHANNELS, quantized_pitch + first,
                               features + first * VT_PITCH_FEATURES,
                               speaker_embeddings + first * VT_SPEAKER_EMBEDDING_CHANNELS,
                               output + first * VT_OUT_HOP_LENGTH, blocks);
  });
  return VT_OK;
}

}  // extern "C"
