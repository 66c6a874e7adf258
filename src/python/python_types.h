// The six Python types of valtrea.keltor and valtrea.mirran: the objects'
// layouts, the per-module state that keeps the types, and what tells the two
// modules apart. One compiled binding serves both: each module's init passes
// its form, and every object records the form it was made for.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/python.h"
#include "valtrea/valtrea.h"

namespace valtrea::python {

// Strong references to the six types, in the order the module creates them.
struct ModuleState {
  PyObject* phone_context;
  PyObject* phone_extractor;
  PyObject* pitch_context;
  PyObject* pitch_estimator;
  PyObject* waveform_context;
  PyObject* waveform_generator;
};
static_assert(sizeof(ModuleState) == 6 * sizeof(PyObject*));

// One module: its form, its name and its definition (module.cpp).
struct Binding {
  vt_form form;
  const char* module_name;  // "valtrea.keltor"
  PyModuleDef* definition;
};
const Binding* binding_of(vt_form form) noexcept;

// The PyType_Spec records of one module's six types, in the order the module
// creates them; their names start with the module's name, so that the types
// report it as theirs (python_types.cpp).
struct TypeSpecs {
  PyType_Spec* phone_context;
  PyType_Spec* phone_extractor;
  PyType_Spec* pitch_context;
  PyType_Spec* pitch_estimator;
  PyType_Spec* waveform_context;
  PyType_Spec* waveform_generator;
};
const TypeSpecs& type_specs(vt_form form) noexcept;

// The state of the binding's module in the running interpreter. Returns
// nullptr with RuntimeError set when the module has already been released
// (interpreter shutdown) or binding is null (an object whose __new__ never
// ran), so that callers never see a half-torn-down state.
ModuleState* module_state(const Binding* binding) noexcept;

// A model object owns its model handle; nullptr until __init__ ran.
// running_calls counts the calls of this model that are under way (hops run
// without the interpreter lock); while it is not zero the model must be
// neither replaced nor reloaded. __new__ constructs the atomic in the
// allocator's zeroed memory.
template <typename Handle>
struct ModelObject {
  PyObject_HEAD
  const Binding* binding;
  Handle* handle;
  std::atomic<std::int32_t> running_calls;
};

// A context object owns its context handle exactly while length is 1; a
// failed or missing __init__ leaves length 0 and no handle. busy is set for
// the whole of a call that uses the context, so that a second call at the
// same time is refused instead of racing on it.
template <typename Handle>
struct ContextObject {
  PyObject_HEAD
  const Binding* binding;
  std::int32_t length;
  Handle* handle;
  std::atomic<bool> busy;
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::int32_t>::is_always_lock_free);

using PhoneExtractorObject = ModelObject<vt_phone_model>;
using PitchEstimatorObject = ModelObject<vt_pitch_model>;
using WaveformGeneratorObject = ModelObject<vt_waveform_model>;
using PhoneContextObject = ContextObject<vt_phone_context>;
using PitchContextObject = ContextObject<vt_pitch_context>;
using WaveformContextObject = ContextObject<vt_waveform_context>;

// Calling a model object (calls.cpp).
PyObject* phone_extractor_call(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pitch_estimator_call(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* waveform_generator_call(PyObject* self, PyObject* args, PyObject* kwargs);

// The batch methods (process_batch): one hop of each of n streams of the
// model in one call, rows in and rows out (calls_batch.cpp).
PyObject* phone_extractor_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pitch_estimator_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* waveform_generator_batch(PyObject* self, PyObject* args, PyObject* kwargs);

// Messages of the refusals that keep a running call's handles intact.
inline constexpr const char* CONTEXT_IN_USE_MESSAGE = "Context is in use by another call.";
inline constexpr const char* MODEL_IN_USE_MESSAGE = "Model is in use by a running call.";

// The module function read_speaker_embeddings (speaker_embeddings.cpp).
PyObject* read_speaker_embeddings(PyObject* module, PyObject* args);

}  // namespace valtrea::python
