// The six Python types of the module: the objects' layouts, the per-module
// state that keeps the types, and the type specifications module.cpp creates
// them from.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/native.h"
#include "front/python.h"

namespace valtrea::front {

// The waveform form this module binds.
#if defined(VALTREA_FORM_keltor)
namespace form = valtrea::keltor;
#else
namespace form = valtrea::mirran;
#endif
using form::waveform_context_create;
using form::waveform_context_destroy;
using form::waveform_generator_create;
using form::waveform_generator_destroy;
using form::waveform_generator_process;
using form::waveform_generator_process_batch;
using form::waveform_generator_read_parameters;
using form::WaveformContextBlock;
using form::WaveformModel;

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

// This module's state in the running interpreter. Returns nullptr with
// RuntimeError set when the module has already been released (interpreter
// shutdown), so that callers never see a half-torn-down state.
ModuleState* current_module_state() noexcept;

// A model object owns its model block; nullptr until __init__ ran.
// running_calls counts the calls of this model that are under way (hops run
// without the interpreter lock); while it is not zero the block must be
// neither replaced nor rewritten. Zero bytes are a valid initial state.
template <typename Block>
struct ModelObject {
  PyObject_HEAD
  Block* model_block;
  std::atomic<std::int32_t> running_calls;
};

// A context object owns its context block exactly while length is 1; a failed
// or missing __init__ leaves length 0 and no block. busy is set for the whole
// of a call that uses the context, so that a second call at the same time is
// refused instead of racing on the block. Zero bytes are a valid initial state.
template <typename Block>
struct ContextObject {
  PyObject_HEAD
  std::int32_t length;
  Block* context_block;
  std::atomic<bool> busy;
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::int32_t>::is_always_lock_free);

using PhoneExtractorObject = ModelObject<PhoneModel>;
using PitchEstimatorObject = ModelObject<PitchModel>;
using WaveformGeneratorObject = ModelObject<WaveformModel>;
using PhoneContextObject = ContextObject<PhoneContextBlock>;
using PitchContextObject = ContextObject<PitchContextBlock>;
using WaveformContextObject = ContextObject<WaveformContextBlock>;

extern PyType_Spec phone_context_spec;
extern PyType_Spec phone_extractor_spec;
extern PyType_Spec pitch_context_spec;
extern PyType_Spec pitch_estimator_spec;
extern PyType_Spec waveform_context_spec;
extern PyType_Spec waveform_generator_spec;

// Calling a model object (calls.cpp).
PyObject* phone_extractor_call(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pitch_estimator_call(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* waveform_generator_call(PyObject* self, PyObject* args, PyObject* kwargs);

// The batch methods (process_batch): one hop of each of n streams of the
// model in one call, rows in and rows out (calls_batch.cpp).
PyObject* phone_extractor_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pitch_estimator_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* waveform_generator_batch(PyObject* self, PyObject* args, PyObject* kwargs);

// Messages of the refusals that keep a running call's blocks intact.
inline constexpr const char* CONTEXT_IN_USE_MESSAGE = "Context is in use by another call.";
inline constexpr const char* MODEL_IN_USE_MESSAGE = "Model is in use by a running call.";

// The module function read_speaker_embeddings (speaker_embeddings.cpp).
PyObject* read_speaker_embeddings(PyObject* module, PyObject* args);

}  // namespace valtrea::front
