// An owned Python reference, released exactly once whichever way a call
// leaves: the binding's calls create several references each and must drop
// all of them on every error path.
#pragma once

#include "python/python.h"

namespace valtrea::python {

class PyRef {
 public:
  PyRef() noexcept = default;
  explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept {
    PyObject* owned = object_;
    object_ = nullptr;
    return owned;
  }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace valtrea::python
