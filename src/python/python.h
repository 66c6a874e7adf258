// The one way the binding includes Python: restricted to the stable ABI
// (Py_LIMITED_API comes from the build), with PY_SSIZE_T_CLEAN for argument parsing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(Py_LIMITED_API)
#error "the binding is built against the stable ABI only"
#endif
