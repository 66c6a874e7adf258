// NumPy's C API for the binding. Every binding file includes this header;
// only module.cpp defines VALTREA_NUMPY_IMPORT before it, which gives that file
// the definition of the API table pointer and NumPy's import step. The pointer
// has a module-private name (symbols are hidden), so keltor and mirran each
// keep their own copy when both are loaded.
#pragma once

#include "python/python.h"

#define PY_ARRAY_UNIQUE_SYMBOL valtrea_python_numpy_api
#if !defined(VALTREA_NUMPY_IMPORT)
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
