// What the model calls of the binding share (calls.cpp, calls_batch.cpp):
// the model's Context type and the checks on a context, input conversion,
// output array access, running the library without the interpreter lock and
// turning a library refusal into an exception.
#pragma once

#include "python/numpy_api.h"
#include "python/py_ref.h"
#include "python/python_types.h"
#include "valtrea/valtrea.h"

namespace valtrea::python {

// The model's Context attribute, looked up on every call so that a replaced
// Context is followed. It is handed to argument parsing as a type, so it has
// to be one.
inline PyObject* lookup_context_type(PyObject* model) noexcept {
  PyObject* type = PyObject_GetAttrString(model, "Context");
  if (type == nullptr || !PyType_Check(type)) {
    Py_XDECREF(type);
    PyErr_SetString(PyExc_RuntimeError, "Failed to get context type.");
    return nullptr;
  }
  return type;
}

// Context may name any class, and argument parsing only checks against it; the
// handle handed to the library must still be one this module made for this
// model. So the context also has to be an instance of the model's module's
// own context type (subclasses allowed) and carry a live handle, and the
// model must have its handle.
template <typename ContextHandle, typename ModelHandle>
inline ContextObject<ContextHandle>* ready_context(PyObject* model, PyObject* context, PyObject* ModuleState::*own_type,
                                            const char* type_name) noexcept {
  const Binding* binding = reinterpret_cast<ModelObject<ModelHandle>*>(model)->binding;
  const ModuleState* state = module_state(binding);
  if (state == nullptr) return nullptr;
  PyObject* type = state->*own_type;
  if (type == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "Module %s has been released.", binding->module_name);
    return nullptr;
  }
  if (!PyObject_TypeCheck(context, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "context must be a %s.%s", binding->module_name, type_name);
    return nullptr;
  }
  auto* ready = reinterpret_cast<ContextObject<ContextHandle>*>(context);
  if (ready->length != 1 || ready->handle == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Context is not initialized.");
    return nullptr;
  }
  if (reinterpret_cast<ModelObject<ModelHandle>*>(model)->handle == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Model is not initialized.");
    return nullptr;
  }
  return ready;
}

// NumPy's array-from-any conversion to exactly `ndim` dimensions, C-contiguous
// and aligned. No forced cast: NumPy refuses anything but a safe conversion
// (float64 data for a float32 argument, int64 for int32) with its own error.
inline PyObject* as_array(PyObject* object, int type_number, int ndim) noexcept {
  return PyArray_FromAny(object, PyArray_DescrFromType(type_number), ndim, ndim,
                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
}

// Runs f with the interpreter lock released.
template <typename F>
inline void without_interpreter_lock(F f) noexcept {
  PyThreadState* thread = PyEval_SaveThread();
  f();
  PyEval_RestoreThread(thread);
}

inline PyArrayObject* array(const PyRef& object) noexcept { return reinterpret_cast<PyArrayObject*>(object.get()); }

template <typename T>
inline T* data(const PyRef& object) noexcept {
  return static_cast<T*>(PyArray_DATA(array(object)));
}

inline npy_intp dim(const PyRef& object, int axis) noexcept { return PyArray_DIM(array(object), axis); }

inline PyObject* value_error(const char* message) noexcept {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

// The library checks its arguments too; a refusal there (which the calls'
// own checks make unreachable) still becomes an exception, never a silent hop.
inline PyObject* checked(vt_status status, PyRef& output) noexcept {
  if (status != VT_OK) {
    PyErr_SetString(PyExc_RuntimeError, vt_status_message(status));
    return nullptr;
  }
  if (PyErr_Occurred() != nullptr) return nullptr;
  return output.release();
}

// The waveform generator's four inputs, converted in a fixed order and their
// shapes checked against `rows` rows: the one-hop call's context length, or a
// batch's number of contexts. `rows_name` ("length", "len(contexts)") is how
// the messages name that count. On any refusal ok() is false and a Python
// error is set.
class WaveformInputs {
 public:
  WaveformInputs(PyObject* phone_object, PyObject* pitch_object, PyObject* features_object,
                 PyObject* embedding_object, npy_intp rows, const char* rows_name) noexcept
      : phone(as_array(phone_object, NPY_FLOAT32, 2)),
        quantized_pitch(phone ? as_array(pitch_object, NPY_INT32, 1) : nullptr),
        pitch_features(quantized_pitch ? as_array(features_object, NPY_FLOAT32, 2) : nullptr),
        speaker_embeddings(pitch_features ? as_array(embedding_object, NPY_FLOAT32, 2) : nullptr),
        ok_(speaker_embeddings && shapes_fit(rows, rows_name)) {}
  bool ok() const noexcept { return ok_; }

  const PyRef phone;
  const PyRef quantized_pitch;
  const PyRef pitch_features;
  const PyRef speaker_embeddings;

 private:
  bool shapes_fit(npy_intp rows, const char* rows_name) const noexcept {
    // In the order the checks are made; a message's %s names the row count.
    const struct {
      const PyRef& array;
      int axis;
      npy_intp wanted;
      const char* message;
    } checks[] = {
        {phone, 0, rows, "len(phone) != %s"},
        {phone, 1, VT_PHONE_CHANNELS, "phone.shape[1] != PHONE_CHANNELS"},
        {quantized_pitch, 0, rows, "len(quantized_pitch) != %s"},
        {pitch_features, 0, rows, "len(pitch_features) != %s"},
        {pitch_features, 1, VT_PITCH_FEATURES, "pitch_features.shape[1] != 4"},
        {speaker_embeddings, 0, rows, "len(speaker_embeddings) != %s"},
        {speaker_embeddings, 1, VT_SPEAKER_EMBEDDING_CHANNELS,
         "speaker_embeddings.shape[1] != WAVEFORM_GENERATOR_HIDDEN_CHANNELS"},
    };
    for (const auto& check : checks) {
      if (dim(check.array, check.axis) != check.wanted) {
        PyErr_Format(PyExc_ValueError, check.message, rows_name);
        return false;
      }
    }
    return true;
  }
  bool ok_;
};

}  // namespace valtrea::python
