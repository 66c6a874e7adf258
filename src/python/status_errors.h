// The one place where the library's statuses become Python exceptions, with
// the modules' fixed messages.
#pragma once

#include "python/python.h"
#include "valtrea/valtrea.h"

namespace valtrea::python {

// Sets the exception for a failed status and returns true; false for VT_OK.
inline bool raise_for_status(vt_status status) noexcept {
  switch (status) {
    case VT_OK:
      return false;
    case VT_ERROR_CANNOT_OPEN:
      PyErr_SetString(PyExc_RuntimeError, "Failed to open file.");
      return true;
    case VT_ERROR_TOO_SMALL:
      PyErr_SetString(PyExc_RuntimeError, "File is too small.");
      return true;
    case VT_ERROR_TOO_LARGE:
      PyErr_SetString(PyExc_RuntimeError, "File is too large.");
      return true;
    case VT_ERROR_INVALID_SIZE:  // a speaker file that is not whole rows
      PyErr_SetString(PyExc_RuntimeError, "Invalid file size.");
      return true;
    case VT_ERROR_OUT_OF_MEMORY:
      PyErr_NoMemory();
      return true;
    case VT_ERROR_INVALID_ARGUMENT:
      PyErr_SetString(PyExc_ValueError, vt_status_message(status));
      return true;
    case VT_ERROR_UNSUPPORTED_PROCESSOR:
      PyErr_SetString(PyExc_RuntimeError, "Unsupported CPU.");
      return true;
    case VT_ERROR_NOT_LOADED:
    case VT_ERROR_INTERNAL:
    case VT_ERROR_BAD_MANIFEST:
      break;
  }
  PyErr_SetString(PyExc_RuntimeError, vt_status_message(status));
  return true;
}

}  // namespace valtrea::python
