// What the binding's modules do before and while they are made (module.cpp,
// chain_module.cpp, each of which defines VALTREA_NUMPY_IMPORT and so owns
// its NumPy import step).
#pragma once

#include "python/numpy_api.h"
#include "valtrea/valtrea.h"

namespace valtrea::python {

// The processor check and NumPy's own import step (it finds numpy._core on
// NumPy 2 and numpy.core on 1.x). The extensions are built against NumPy 2
// headers for the 1.23 C API, so they run on either; a module that refused
// NumPy 2 would be no use today. False with ImportError set on failure.
inline bool ready_to_import() noexcept {
  if (vt_cpu_supported() == 0) {
    PyErr_SetString(PyExc_ImportError, "Unsupported CPU.");
    return false;
  }
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return false;
  }
  return true;
}

// Creates one type into its state slot and publishes it under its short name.
inline bool add_type(PyObject* module, PyObject*& slot, PyType_Spec* spec) noexcept {
  slot = PyType_FromSpec(spec);
  return slot != nullptr && PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(slot)) == 0;
}

}  // namespace valtrea::python
