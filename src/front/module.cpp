// PLACEHOLDER: replaced by the front-end.
#include <Python.h>
#if defined(VALTREA_FORM_keltor)
PyMODINIT_FUNC PyInit_keltor(void) { return nullptr; }
#else
PyMODINIT_FUNC PyInit_mirran(void) { return nullptr; }
#endif
