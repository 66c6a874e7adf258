// Module initialisation and release. The same file makes valtrea.keltor and
// valtrea.mirran; the build defines which one.
//
// This translation unit is compiled without AVX flags: it runs the processor
// check, and nothing that runs before the check may use the instructions it
// checks for.
#define VALTREA_NUMPY_IMPORT
#include "front/numpy_api.h"

#include "core/constants.h"
#include "engine/cpu_check.h"
#include "front/python_types.h"

namespace valtrea::front {
namespace {

PyMethodDef module_methods[] = {
    {"read_speaker_embeddings", read_speaker_embeddings, METH_VARARGS, "Read speaker embeddings from file."},
    {nullptr, nullptr, 0, nullptr},
};

// Releases the six type references, each slot cleared before its reference goes.
void module_free(void* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)));
  if (state == nullptr) return;
  PyObject** const slots[] = {&state->phone_context,   &state->phone_extractor,  &state->pitch_context,
                              &state->pitch_estimator, &state->waveform_context, &state->waveform_generator};
  for (PyObject** slot : slots) {
    PyObject* type = *slot;
    *slot = nullptr;
    Py_XDECREF(type);
  }
}

// Single-phase initialisation: the import system records the module per
// interpreter, which is how the calls find the state again.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    VALTREA_MODULE_NAME,
    nullptr,
    sizeof(ModuleState),
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    module_free,
};

struct IntegerConstant {
  const char* name;
  long value;
};
constexpr IntegerConstant module_constants[] = {
    {"IN_HOP_LENGTH", IN_HOP_LENGTH},
    {"OUT_HOP_LENGTH", OUT_HOP_LENGTH},
    {"PHONE_CHANNELS", PHONE_CHANNELS},
    {"PITCH_BINS", PITCH_BINS},
    {"PITCH_BINS_PER_OCTAVE", PITCH_BINS_PER_OCTAVE},
    {"WAVEFORM_GENERATOR_HIDDEN_CHANNELS", WAVEFORM_GENERATOR_HIDDEN_CHANNELS},
    {"IN_SAMPLE_RATE", IN_SAMPLE_RATE},
    {"OUT_SAMPLE_RATE", OUT_SAMPLE_RATE},
};

// Creates one type into its state slot and publishes it under its short name.
bool add_type(PyObject* module, PyObject*& slot, PyType_Spec& spec) noexcept {
  slot = PyType_FromSpec(&spec);
  return slot != nullptr && PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(slot)) == 0;
}

// Each model type names its context type; a failure here leaves Context unset
// and calls will report that they cannot find it.
void link_context(PyObject* model_type, PyObject* context_type) noexcept {
  if (PyObject_SetAttrString(model_type, "Context", context_type) != 0) PyErr_Clear();
}

PyObject* build_module() noexcept {
  if (!processor_supported()) {
    PyErr_SetString(PyExc_ImportError, "Unsupported CPU.");
    return nullptr;
  }
  // NumPy's own import step (it finds numpy._core on NumPy 2 and numpy.core on
  // 1.x). The extension is built against NumPy 2 headers for the 1.23 C API,
  // so it runs on either; a module that refused NumPy 2 would be no use today.
  if (_import_array() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    return nullptr;
  }

  PyObject* module = PyModule_Create2(&module_definition, PYTHON_ABI_VERSION);
  if (module == nullptr) return nullptr;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  // On any failure from here the half-made module is released; its free
  // function drops the types made so far.
  const bool types_made = state != nullptr &&                                          //
                          add_type(module, state->phone_context, phone_context_spec) &&  //
                          add_type(module, state->phone_extractor, phone_extractor_spec) &&
                          (link_context(state->phone_extractor, state->phone_context), true) &&
                          add_type(module, state->pitch_context, pitch_context_spec) &&
                          add_type(module, state->pitch_estimator, pitch_estimator_spec) &&
                          (link_context(state->pitch_estimator, state->pitch_context), true) &&
                          add_type(module, state->waveform_context, waveform_context_spec) &&
                          add_type(module, state->waveform_generator, waveform_generator_spec) &&
                          (link_context(state->waveform_generator, state->waveform_context), true);
  if (!types_made) {
    Py_DECREF(module);
    return nullptr;
  }
  for (const IntegerConstant& constant : module_constants) {
    if (PyModule_AddIntConstant(module, constant.name, constant.value) != 0) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}

}  // namespace

ModuleState* current_module_state() noexcept {
  PyObject* module = PyState_FindModule(&module_definition);
  auto* state = module != nullptr ? static_cast<ModuleState*>(PyModule_GetState(module)) : nullptr;
  if (state == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Module " VALTREA_MODULE_NAME " has been released.");
  }
  return state;
}

}  // namespace valtrea::front

#if defined(VALTREA_FORM_keltor)
PyMODINIT_FUNC PyInit_keltor(void) { return valtrea::front::build_module(); }
#else
PyMODINIT_FUNC PyInit_mirran(void) { return valtrea::front::build_module(); }
#endif
