// The one way the front-end includes Python: restricted to the stable ABI
// (Py_LIMITED_API comes from the build), with PY_SSIZE_T_CLEAN for argument parsing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(Py_LIMITED_API)
#error "the front-end is built against the stable ABI only"
#endif

#if defined(VALTREA_FORM_keltor)
#define VALTREA_MODULE_NAME "valtrea.keltor"
#elif defined(VALTREA_FORM_mirran)
#define VALTREA_MODULE_NAME "valtrea.mirran"
#else
#error "define VALTREA_FORM_keltor or VALTREA_FORM_mirran"
#endif
