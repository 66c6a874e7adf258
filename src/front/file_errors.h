// Turning the file readers' result codes into Python exceptions.
#pragma once

#include <cstdint>

#include "front/python.h"

namespace valtrea::front {

// Public code of a parameter-file read: 0 success, 1 cannot open, 2 too small,
// 3 too large, 4 out of memory for the staging area. Sets the exception and
// returns true on failure; every other value is success.
inline bool raise_for_parameter_code(int code) noexcept {
  switch (code) {
    case 1:
      PyErr_SetString(PyExc_RuntimeError, "Failed to open file.");
      return true;
    case 2:
      PyErr_SetString(PyExc_RuntimeError, "File is too small.");
      return true;
    case 3:
      PyErr_SetString(PyExc_RuntimeError, "File is too large.");
      return true;
    case 4:
      PyErr_NoMemory();
      return true;
    default:
      return false;
  }
}

}  // namespace valtrea::front
