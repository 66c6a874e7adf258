// Calling a model object: one hop of a stream through the library.
//
// Every call follows the same course: look up the model's Context type, parse
// the arguments (the context must be an instance of it), make sure the model
// and the context really are ready for native code, claim the context, convert
// the inputs, check their shapes in a fixed order, allocate the outputs and run
// the hop. The hop runs without the interpreter lock, so that threads working
// on different streams run in parallel.
#include <cstdint>

#include "python/call_support.h"

namespace valtrea::python {
namespace {

// Claims a context and its model for the whole of a call, from before the
// inputs are converted (conversion may run Python code) until the hop is over:
// the context is marked busy, so a second call with it at the same time is
// refused instead of racing on its block, and the model counts the call, so
// that neither block is replaced or rewritten while the hop reads it without
// the interpreter lock. Claims and releases happen with the lock held.
template <typename ContextHandle, typename ModelHandle>
class CallClaim {
 public:
  CallClaim(ContextObject<ContextHandle>* context, PyObject* model) noexcept
      : context_(context), model_(reinterpret_cast<ModelObject<ModelHandle>*>(model)) {
    if (context_->busy.exchange(true)) {
      context_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, CONTEXT_IN_USE_MESSAGE);
      return;
    }
    model_->running_calls.fetch_add(1);
  }
  ~CallClaim() {
    if (context_ == nullptr) return;
    model_->running_calls.fetch_sub(1);
    context_->busy.store(false);
  }
  CallClaim(const CallClaim&) = delete;
  CallClaim& operator=(const CallClaim&) = delete;
  explicit operator bool() const noexcept { return context_ != nullptr; }

 private:
  ContextObject<ContextHandle>* context_;
  ModelObject<ModelHandle>* model_;
};

char* const phone_keywords[] = {const_cast<char*>("input"), const_cast<char*>("context"), nullptr};
char* const waveform_keywords[] = {const_cast<char*>("phone"),          const_cast<char*>("quantized_pitch"),
                                   const_cast<char*>("pitch_features"), const_cast<char*>("speaker_embeddings"),
                                   const_cast<char*>("context"),        nullptr};

}  // namespace

namespace {

// The course shared by the two models that read samples: parse (input,
// context), claim, convert the input to float32 and check its length; then
// `hop(model, context, samples, length)` makes the outputs and runs the hop.
template <typename ContextHandle, typename ModelHandle, typename Hop>
PyObject* samples_call(PyObject* self, PyObject* args, PyObject* kwargs, PyObject* ModuleState::*own_type,
                       const char* type_name, Hop hop) {
  const PyRef type(lookup_context_type(self));
  if (!type) return nullptr;
  PyObject* input_object = nullptr;
  PyObject* context_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO!", const_cast<char**>(phone_keywords), &input_object,
                                   type.get(), &context_object)) {
    return nullptr;
  }
  auto* context = ready_context<ContextHandle, ModelHandle>(self, context_object, own_type, type_name);
  if (context == nullptr) return nullptr;
  const CallClaim<ContextHandle, ModelHandle> claim(context, self);
  if (!claim) return nullptr;

  const PyRef input(as_array(input_object, NPY_FLOAT32, 1));
  if (!input) return nullptr;
  const npy_intp length = context->length;
  if (dim(input, 0) != length * VT_IN_HOP_LENGTH) return value_error("len(input) != length * IN_HOP_LENGTH");
  return hop(reinterpret_cast<ModelObject<ModelHandle>*>(self)->handle, context->handle, data<const float>(input),
             length);
}

}  // namespace

PyObject* phone_extractor_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return samples_call<vt_phone_context, vt_phone_model>(
      self, args, kwargs, &ModuleState::phone_context, "PhoneContext",
      [](vt_phone_model* model, vt_phone_context* context, const float* samples, npy_intp length) -> PyObject* {
        npy_intp output_shape[2] = {length, VT_PHONE_CHANNELS};
        PyRef output(PyArray_SimpleNew(2, output_shape, NPY_FLOAT32));
        if (!output) return nullptr;
        vt_status status = VT_OK;
        without_interpreter_lock([&] { status = vt_phone_process(model, context, samples, data<float>(output)); });
        return checked(status, output);
      });
}

PyObject* pitch_estimator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return samples_call<vt_pitch_context, vt_pitch_model>(
      self, args, kwargs, &ModuleState::pitch_context, "PitchContext",
      [](vt_pitch_model* model, vt_pitch_context* context, const float* samples, npy_intp length) -> PyObject* {
        // The quantized pitch is 32-bit on every platform: the library writes
        // exactly one int32_t, whatever the width of C long.
        npy_intp pitch_shape[1] = {length};
        PyRef quantized_pitch(PyArray_SimpleNew(1, pitch_shape, NPY_INT32));
        if (!quantized_pitch) return nullptr;
        npy_intp features_shape[2] = {length, VT_PITCH_FEATURES};
        PyRef pitch_features(PyArray_SimpleNew(2, features_shape, NPY_FLOAT32));
        if (!pitch_features) return nullptr;
        vt_status status = VT_OK;
        without_interpreter_lock([&] {
          status = vt_pitch_process(model, context, samples, data<std::int32_t>(quantized_pitch),
                                    data<float>(pitch_features));
        });
        PyRef pair(PyTuple_Pack(2, quantized_pitch.get(), pitch_features.get()));
        if (!pair) return nullptr;
        return checked(status, pair);
      });
}

PyObject* waveform_generator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  const PyRef type(lookup_context_type(self));
  if (!type) return nullptr;
  PyObject* phone_object = nullptr;
  PyObject* pitch_object = nullptr;
  PyObject* features_object = nullptr;
  PyObject* embedding_object = nullptr;
  PyObject* context_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO!", const_cast<char**>(waveform_keywords), &phone_object,
                                   &pitch_object, &features_object, &embedding_object, type.get(),
                                   &context_object)) {
    return nullptr;
  }
  auto* context = ready_context<vt_waveform_context, vt_waveform_model>(
      self, context_object, &ModuleState::waveform_context, "WaveformContext");
  if (context == nullptr) return nullptr;
  const CallClaim<vt_waveform_context, vt_waveform_model> claim(context, self);
  if (!claim) return nullptr;

  const npy_intp length = context->length;
  const WaveformInputs in(phone_object, pitch_object, features_object, embedding_object, length, "length");
  if (!in.ok()) return nullptr;
  // The generator indexes its pitch tables with the quantized pitch, so a
  // value outside the bins is refused here, before the context is touched.
  // The converted array may be the caller's own, which another thread can
  // rewrite at any moment (NumPy writes without the interpreter lock), so the
  // generator is given a private copy of the value that passed the check.
  static_assert(VT_PITCH_BINS == 384, "the message below names the range");
  const std::int32_t checked_pitch = data<const std::int32_t>(in.quantized_pitch)[0];  // length is 1
  if (checked_pitch < 0 || checked_pitch >= VT_PITCH_BINS) {
    return value_error("quantized_pitch must be in 0..383 (range(PITCH_BINS))");
  }

  npy_intp output_shape[1] = {length * VT_OUT_HOP_LENGTH};
  PyRef output(PyArray_SimpleNew(1, output_shape, NPY_FLOAT32));
  if (!output) return nullptr;

  const auto* model = reinterpret_cast<WaveformGeneratorObject*>(self);
  vt_status status = VT_OK;
  without_interpreter_lock([&] {
    status = vt_waveform_process(model->handle, context->handle, data<const float>(in.phone), checked_pitch,
                                 data<const float>(in.pitch_features), data<const float>(in.speaker_embeddings),
                                 data<float>(output));
  });
  return checked(status, output);
}

}  // namespace valtrea::python
