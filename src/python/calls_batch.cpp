// The batch methods of the model objects: process_batch advances several
// streams of one model by one hop each, inputs and outputs as rows (row r for
// contexts[r]), with each weight matrix read once for the batch; stream r's
// results are those of the one-hop call with contexts[r].
//
// The course is the one-hop call's, widened: every context is checked and
// claimed (a context listed twice is found busy and refused), the inputs are
// converted and their shapes checked, the outputs allocated, and the hops run
// without the interpreter lock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "python/call_support.h"

namespace valtrea::python {
namespace {

// Checks and claims every context of a sequence for the whole call, and the
// model once per claimed context (as the one-hop call does), so that neither
// the blocks nor the model are replaced while the hops run. On any refusal the
// contexts claimed so far are released and a Python error is set.
template <typename ContextHandle, typename ModelHandle>
class BatchClaim {
 public:
  BatchClaim(PyObject* model, PyObject* sequence, PyObject* ModuleState::*own_type, const char* type_name) noexcept
      : model_(reinterpret_cast<ModelObject<ModelHandle>*>(model)) {
    const PyRef type(lookup_context_type(model));
    if (!type) return;
    const Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "contexts must be a sequence of contexts");
      return;
    }
    if (n > INT32_MAX / VT_OUT_HOP_LENGTH) {
      PyErr_SetString(PyExc_ValueError, "too many contexts for one batch");
      return;
    }
    try {
      items_.reserve(static_cast<std::size_t>(n));
      handles_.reserve(static_cast<std::size_t>(n));
      claimed_.reserve(static_cast<std::size_t>(n));
    } catch (...) {
      PyErr_NoMemory();
      return;
    }
    for (Py_ssize_t r = 0; r < n; ++r) {
      // The items are kept alive for the call: the sequence may change meanwhile.
      PyObject* item = PySequence_GetItem(sequence, r);
      if (item == nullptr) return;
      items_.push_back(item);
      if (!PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(type.get()))) {
        PyErr_Format(PyExc_TypeError, "contexts must hold %s.%s objects", model_->binding->module_name, type_name);
        return;
      }
      auto* context = ready_context<ContextHandle, ModelHandle>(model, item, own_type, type_name);
      if (context == nullptr) return;
      if (std::find(claimed_.begin(), claimed_.end(), context) != claimed_.end()) {
        PyErr_SetString(PyExc_ValueError, "contexts must be distinct");
        return;
      }
      if (context->busy.exchange(true)) {
        PyErr_SetString(PyExc_RuntimeError, CONTEXT_IN_USE_MESSAGE);
        return;
      }
      claimed_.push_back(context);
      model_->running_calls.fetch_add(1);
      handles_.push_back(context->handle);
    }
    ok_ = true;
  }
  ~BatchClaim() {
    for (ContextObject<ContextHandle>* context : claimed_) {
      model_->running_calls.fetch_sub(1);
      context->busy.store(false);
    }
    for (PyObject* item : items_) Py_DECREF(item);
  }
  BatchClaim(const BatchClaim&) = delete;
  BatchClaim& operator=(const BatchClaim&) = delete;
  explicit operator bool() const noexcept { return ok_; }
  int size() const noexcept { return static_cast<int>(handles_.size()); }
  ContextHandle* const* handles() const noexcept { return handles_.data(); }

 private:
  ModelObject<ModelHandle>* model_;
  std::vector<PyObject*> items_;  // owned references
  std::vector<ContextObject<ContextHandle>*> claimed_;
  std::vector<ContextHandle*> handles_;
  bool ok_ = false;
};

char* const input_keywords[] = {const_cast<char*>("inputs"), const_cast<char*>("contexts"), nullptr};
char* const waveform_keywords[] = {const_cast<char*>("phone"),          const_cast<char*>("quantized_pitch"),
                                   const_cast<char*>("pitch_features"), const_cast<char*>("speaker_embeddings"),
                                   const_cast<char*>("contexts"),       nullptr};

// The n x 160 input rows of a phone or pitch batch.
PyObject* input_rows(PyObject* object, int n) noexcept {
  PyRef rows(as_array(object, NPY_FLOAT32, 2));
  if (!rows) return nullptr;
  if (dim(rows, 0) != n) return value_error("len(inputs) != len(contexts)");
  if (dim(rows, 1) != VT_IN_HOP_LENGTH) return value_error("inputs.shape[1] != IN_HOP_LENGTH");
  return rows.release();
}

}  // namespace

PyObject* phone_extractor_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* inputs_object = nullptr;
  PyObject* contexts_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(input_keywords), &inputs_object,
                                   &contexts_object)) {
    return nullptr;
  }
  const BatchClaim<vt_phone_context, vt_phone_model> claim(self, contexts_object, &ModuleState::phone_context,
                                                          "PhoneContext");
  if (!claim) return nullptr;
  const int n = claim.size();
  const PyRef inputs(input_rows(inputs_object, n));
  if (!inputs) return nullptr;
  npy_intp output_shape[2] = {n, VT_PHONE_CHANNELS};
  PyRef output(PyArray_SimpleNew(2, output_shape, NPY_FLOAT32));
  if (!output) return nullptr;
  const auto* model = reinterpret_cast<PhoneExtractorObject*>(self);
  vt_status status = VT_OK;
  without_interpreter_lock([&] {
    status = vt_phone_process_batch(model->handle, claim.handles(), static_cast<std::size_t>(n),
                                    data<const float>(inputs), data<float>(output));
  });
  return checked(status, output);
}

PyObject* pitch_estimator_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* inputs_object = nullptr;
  PyObject* contexts_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO", const_cast<char**>(input_keywords), &inputs_object,
                                   &contexts_object)) {
    return nullptr;
  }
  const BatchClaim<vt_pitch_context, vt_pitch_model> claim(self, contexts_object, &ModuleState::pitch_context,
                                                          "PitchContext");
  if (!claim) return nullptr;
  const int n = claim.size();
  const PyRef inputs(input_rows(inputs_object, n));
  if (!inputs) return nullptr;
  npy_intp pitch_shape[1] = {n};
  PyRef quantized_pitch(PyArray_SimpleNew(1, pitch_shape, NPY_INT32));
  if (!quantized_pitch) return nullptr;
  npy_intp features_shape[2] = {n, VT_PITCH_FEATURES};
  PyRef pitch_features(PyArray_SimpleNew(2, features_shape, NPY_FLOAT32));
  if (!pitch_features) return nullptr;
  const auto* model = reinterpret_cast<PitchEstimatorObject*>(self);
  vt_status status = VT_OK;
  without_interpreter_lock([&] {
    status = vt_pitch_process_batch(model->handle, claim.handles(), static_cast<std::size_t>(n),
                                    data<const float>(inputs), data<std::int32_t>(quantized_pitch),
                                    data<float>(pitch_features));
  });
  PyRef pair(status == VT_OK ? PyTuple_Pack(2, quantized_pitch.get(), pitch_features.get()) : nullptr);
  return checked(status, pair);
}

PyObject* waveform_generator_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* phone_object = nullptr;
  PyObject* pitch_object = nullptr;
  PyObject* features_object = nullptr;
  PyObject* embedding_object = nullptr;
  PyObject* contexts_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO", const_cast<char**>(waveform_keywords), &phone_object,
                                   &pitch_object, &features_object, &embedding_object, &contexts_object)) {
    return nullptr;
  }
  const BatchClaim<vt_waveform_context, vt_waveform_model> claim(self, contexts_object,
                                                                &ModuleState::waveform_context, "WaveformContext");
  if (!claim) return nullptr;
  const int n = claim.size();
  const WaveformInputs in(phone_object, pitch_object, features_object, embedding_object, n, "len(contexts)");
  if (!in.ok()) return nullptr;
  // As in the one-hop call: every pitch is checked before any context is
  // touched, and the generator reads a private copy of the checked values
  // (the caller's array may change under another thread).
  std::vector<std::int32_t> checked_pitch;
  try {
    const std::int32_t* pitch = data<const std::int32_t>(in.quantized_pitch);
    checked_pitch.assign(pitch, pitch + n);
  } catch (...) {
    return PyErr_NoMemory();
  }
  for (const std::int32_t pitch : checked_pitch) {
    if (pitch < 0 || pitch >= VT_PITCH_BINS) {
      return value_error("quantized_pitch must be in 0..383 (range(PITCH_BINS))");
    }
  }
  npy_intp output_shape[2] = {n, VT_OUT_HOP_LENGTH};
  PyRef output(PyArray_SimpleNew(2, output_shape, NPY_FLOAT32));
  if (!output) return nullptr;
  const auto* model = reinterpret_cast<WaveformGeneratorObject*>(self);
  vt_status status = VT_OK;
  without_interpreter_lock([&] {
    status = vt_waveform_process_batch(model->handle, claim.handles(), static_cast<std::size_t>(n),
                                       data<const float>(in.phone), checked_pitch.data(),
                                       data<const float>(in.pitch_features), data<const float>(in.speaker_embeddings),
                                       data<float>(output));
  });
  return checked(status, output);
}

}  // namespace valtrea::python
