// What the model calls of the binding share (calls.cpp, calls_batch.cpp):
// the model's Context type, input conversion, output array access and running
// native code without the interpreter lock.
#pragma once

#include "front/numpy_api.h"
#include "front/py_ref.h"
#include "front/python_types.h"

namespace valtrea::front {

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
// block handed to native code must still be one this module made for this
// model. So the context also has to be an instance of the module's own
// context type (subclasses allowed) and carry a live block, and the model must
// have its block.
template <typename ContextBlock, typename ModelBlock>
inline ContextObject<ContextBlock>* ready_context(PyObject* model, PyObject* context, PyObject* ModuleState::*own_type,
                                           const char* type_error) noexcept {
  const ModuleState* state = current_module_state();
  if (state == nullptr) return nullptr;
  PyObject* type = state->*own_type;
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Module " VALTREA_MODULE_NAME " has been released.");
    return nullptr;
  }
  if (!PyObject_TypeCheck(context, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_SetString(PyExc_TypeError, type_error);
    return nullptr;
  }
  auto* ready = reinterpret_cast<ContextObject<ContextBlock>*>(context);
  if (ready->length != 1 || ready->context_block == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Context is not initialized.");
    return nullptr;
  }
  if (reinterpret_cast<ModelObject<ModelBlock>*>(model)->model_block == nullptr) {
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

}  // namespace valtrea::front
