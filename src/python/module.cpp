// Module initialisation and release of valtrea.keltor and valtrea.mirran:
// one compiled binding, two initialisation functions that differ only in the
// form they pass.
#define VALTREA_NUMPY_IMPORT
#include "python/numpy_api.h"

#include "python/module_init.h"
#include "python/python_types.h"
#include "valtrea/valtrea.h"

namespace valtrea::python {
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

// Single-phase initialisation: the import system records each module per
// interpreter under its definition, which is how the calls find the state
// again (module_state).
PyModuleDef keltor_definition = {
    PyModuleDef_HEAD_INIT, "valtrea.keltor", nullptr, sizeof(ModuleState), module_methods, nullptr, nullptr, nullptr,
    module_free,
};
PyModuleDef mirran_definition = {
    PyModuleDef_HEAD_INIT, "valtrea.mirran", nullptr, sizeof(ModuleState), module_methods, nullptr, nullptr, nullptr,
    module_free,
};

const Binding keltor_binding = {VT_FORM_KELTOR, "valtrea.keltor", &keltor_definition};
const Binding mirran_binding = {VT_FORM_MIRRAN, "valtrea.mirran", &mirran_definition};

struct IntegerConstant {
  const char* name;
  long value;
};
constexpr IntegerConstant module_constants[] = {
    {"IN_HOP_LENGTH", VT_IN_HOP_LENGTH},
    {"OUT_HOP_LENGTH", VT_OUT_HOP_LENGTH},
    {"PHONE_CHANNELS", VT_PHONE_CHANNELS},
    {"PITCH_BINS", VT_PITCH_BINS},
    {"PITCH_BINS_PER_OCTAVE", VT_PITCH_BINS_PER_OCTAVE},
    {"WAVEFORM_GENERATOR_HIDDEN_CHANNELS", VT_SPEAKER_EMBEDDING_CHANNELS},
    {"IN_SAMPLE_RATE", VT_IN_SAMPLE_RATE},
    {"OUT_SAMPLE_RATE", VT_OUT_SAMPLE_RATE},
};

// Each model type names its context type; a failure here leaves Context unset
// and calls will report that they cannot find it.
void link_context(PyObject* model_type, PyObject* context_type) noexcept {
  if (PyObject_SetAttrString(model_type, "Context", context_type) != 0) PyErr_Clear();
}

PyObject* build_module(const Binding& binding) noexcept {
  if (!ready_to_import()) return nullptr;

  PyObject* module = PyModule_Create2(binding.definition, PYTHON_ABI_VERSION);
  if (module == nullptr) return nullptr;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  const TypeSpecs& specs = type_specs(binding.form);
  // On any failure from here the half-made module is released; its free
  // function drops the types made so far.
  const bool types_made = state != nullptr &&                                                  //
                          add_type(module, state->phone_context, specs.phone_context) &&      //
                          add_type(module, state->phone_extractor, specs.phone_extractor) &&  //
                          (link_context(state->phone_extractor, state->phone_context), true) &&
                          add_type(module, state->pitch_context, specs.pitch_context) &&
                          add_type(module, state->pitch_estimator, specs.pitch_estimator) &&
                          (link_context(state->pitch_estimator, state->pitch_context), true) &&
                          add_type(module, state->waveform_context, specs.waveform_context) &&
                          add_type(module, state->waveform_generator, specs.waveform_generator) &&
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

const Binding* binding_of(vt_form form) noexcept {
  return form == VT_FORM_KELTOR ? &keltor_binding : &mirran_binding;
}

ModuleState* module_state(const Binding* binding) noexcept {
  PyObject* module = binding != nullptr ? PyState_FindModule(binding->definition) : nullptr;
  auto* state = module != nullptr ? static_cast<ModuleState*>(PyModule_GetState(module)) : nullptr;
  if (state == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "Module %s has been released.",
                 binding != nullptr ? binding->module_name : "valtrea");
  }
  return state;
}

}  // namespace valtrea::python

PyMODINIT_FUNC PyInit_keltor(void) { return valtrea::python::build_module(valtrea::python::keltor_binding); }
PyMODINIT_FUNC PyInit_mirran(void) { return valtrea::python::build_module(valtrea::python::mirran_binding); }
