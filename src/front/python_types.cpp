// The six Python types: construction, initialisation, destruction and the two
// model methods. The types are heap types made from the specifications below
// (module.cpp creates them); calling a model object lives in calls.cpp.
#include "front/python_types.h"

#include <new>

#include "front/file_errors.h"
#include "front/py_ref.h"

namespace valtrea::front {
namespace {

// The native create functions report a short allocation as nullptr or as
// std::bad_alloc; both become MemoryError. Anything else they throw is a
// programming fault that must not be papered over.
template <typename Block>
Block* create_block(Block* (*create)()) noexcept {
  try {
    return create();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void free_object(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);  // heap-type instances hold a reference to their type
}

// --- context types ---------------------------------------------------------

template <typename Block>
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self != nullptr) {
    auto* context = reinterpret_cast<ContextObject<Block>*>(self);
    context->length = 0;
    context->context_block = nullptr;
    context->busy.store(false);
  }
  return self;
}

// Keyword arguments are ignored. Re-initialising a live context always
// destroys its old block, also when the new length is refused, so no path
// loses a block.
template <typename Block, Block* (*Create)(), void (*Destroy)(Block*) noexcept>
int context_init(PyObject* self, PyObject* args, PyObject*) {
  int length = 0;
  if (!PyArg_ParseTuple(args, "i", &length)) return -1;
  auto* context = reinterpret_cast<ContextObject<Block>*>(self);
  // A call using the block may be running without the interpreter lock.
  if (context->busy.load()) {
    PyErr_SetString(PyExc_RuntimeError, CONTEXT_IN_USE_MESSAGE);
    return -1;
  }
  Block* old_block = context->context_block;
  Block* new_block = nullptr;
  if (length == 1) new_block = create_block(Create);
  context->context_block = new_block;
  context->length = new_block != nullptr ? 1 : 0;
  Destroy(old_block);
  if (length != 1) {
    PyErr_SetString(PyExc_ValueError, "length != 1");
    return -1;
  }
  if (new_block == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

template <typename Block, void (*Destroy)(Block*) noexcept>
void context_dealloc(PyObject* self) {
  auto* context = reinterpret_cast<ContextObject<Block>*>(self);
  if (context->length == 1) Destroy(context->context_block);
  free_object(self);
}

// --- model types -----------------------------------------------------------

template <typename Block>
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self != nullptr) {
    auto* model = reinterpret_cast<ModelObject<Block>*>(self);
    model->model_block = nullptr;
    model->running_calls.store(0);
  }
  return self;
}

// Arguments are not looked at. A second __init__ replaces the block with a new
// empty one; if that cannot be allocated the old block stays.
template <typename Block, Block* (*Create)(), void (*Destroy)(Block*) noexcept>
int model_init(PyObject* self, PyObject*, PyObject*) {
  // Calls running without the interpreter lock may be reading the old block.
  if (reinterpret_cast<ModelObject<Block>*>(self)->running_calls.load() != 0) {
    PyErr_SetString(PyExc_RuntimeError, MODEL_IN_USE_MESSAGE);
    return -1;
  }
  Block* new_block = create_block(Create);
  if (new_block == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  auto* model = reinterpret_cast<ModelObject<Block>*>(self);
  Block* old_block = model->model_block;
  model->model_block = new_block;
  Destroy(old_block);
  return 0;
}

template <typename Block, void (*Destroy)(Block*) noexcept>
void model_dealloc(PyObject* self) {
  Destroy(reinterpret_cast<ModelObject<Block>*>(self)->model_block);
  free_object(self);
}

template <typename Block, vt_status (*Read)(Block*, const ParameterSource&) noexcept>
PyObject* model_read_parameters(PyObject* self, PyObject* args) {
  PyObject* path_bytes = nullptr;
  if (!PyArg_ParseTuple(args, "O&", PyUnicode_FSConverter, &path_bytes)) return nullptr;
  const PyRef path(path_bytes);
  Block* block = reinterpret_cast<ModelObject<Block>*>(self)->model_block;
  if (block == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Model is not initialized.");
    return nullptr;
  }
  const char* name = PyBytes_AsString(path.get());
  if (name == nullptr) return nullptr;
  // Checked last: the path conversion above may run Python code.
  if (reinterpret_cast<ModelObject<Block>*>(self)->running_calls.load() != 0) {
    PyErr_SetString(PyExc_RuntimeError, MODEL_IN_USE_MESSAGE);
    return nullptr;
  }
  if (raise_for_parameter_code(Read(block, name))) return nullptr;
  Py_RETURN_NONE;
}

// Shared by the three model types: builds whatever the model's Context names.
PyObject* model_new_context(PyObject* self, PyObject* args) {
  const PyRef type(PyObject_GetAttrString(self, "Context"));
  if (!type) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to get context type.");
    return nullptr;
  }
  return PyObject_CallObject(type.get(), args);
}

// --- specifications --------------------------------------------------------

template <typename Block, Block* (*Create)(), void (*Destroy)(Block*) noexcept>
struct ContextType {
  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(context_new<Block>)},
      {Py_tp_init, reinterpret_cast<void*>(context_init<Block, Create, Destroy>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc<Block, Destroy>)},
      {0, nullptr},
  };
};

template <typename Block, Block* (*Create)(), void (*Destroy)(Block*) noexcept,
          vt_status (*Read)(Block*, const ParameterSource&) noexcept, ternaryfunc Call, PyCFunctionWithKeywords Batch>
struct ModelType {
  static inline PyMethodDef methods[] = {
      {"read_parameters", model_read_parameters<Block, Read>, METH_VARARGS, "Read parameters from file."},
      {"new_context", model_new_context, METH_VARARGS, "Create new context."},
      {"process_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Batch)), METH_VARARGS | METH_KEYWORDS,
       "One hop of each of several streams (one context each): inputs and outputs as rows, every weight read once "
       "for the batch; each stream's results equal its own call's."},
      {nullptr, nullptr, 0, nullptr},
  };
  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(model_new<Block>)},
      {Py_tp_init, reinterpret_cast<void*>(model_init<Block, Create, Destroy>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc<Block, Destroy>)},
      {Py_tp_call, reinterpret_cast<void*>(Call)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
};

using PhoneContextType = ContextType<PhoneContextBlock, phone_context_create, phone_context_destroy>;
using PitchContextType = ContextType<PitchContextBlock, pitch_context_create, pitch_context_destroy>;
using WaveformContextType = ContextType<WaveformContextBlock, waveform_context_create, waveform_context_destroy>;
using PhoneExtractorType = ModelType<PhoneModel, phone_extractor_create, phone_extractor_destroy,
                                     phone_extractor_read_parameters, phone_extractor_call, phone_extractor_batch>;
using PitchEstimatorType = ModelType<PitchModel, pitch_estimator_create, pitch_estimator_destroy,
                                     pitch_estimator_read_parameters, pitch_estimator_call, pitch_estimator_batch>;
using WaveformGeneratorType = ModelType<WaveformModel, waveform_generator_create, waveform_generator_destroy,
                                        waveform_generator_read_parameters, waveform_generator_call,
                                        waveform_generator_batch>;

constexpr unsigned int TYPE_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

}  // namespace

PyType_Spec phone_context_spec = {VALTREA_MODULE_NAME ".PhoneContext", sizeof(PhoneContextObject), 0, TYPE_FLAGS,
                                  PhoneContextType::slots};
PyType_Spec phone_extractor_spec = {VALTREA_MODULE_NAME ".PhoneExtractor", sizeof(PhoneExtractorObject), 0,
                                    TYPE_FLAGS, PhoneExtractorType::slots};
PyType_Spec pitch_context_spec = {VALTREA_MODULE_NAME ".PitchContext", sizeof(PitchContextObject), 0, TYPE_FLAGS,
                                  PitchContextType::slots};
PyType_Spec pitch_estimator_spec = {VALTREA_MODULE_NAME ".PitchEstimator", sizeof(PitchEstimatorObject), 0,
                                    TYPE_FLAGS, PitchEstimatorType::slots};
PyType_Spec waveform_context_spec = {VALTREA_MODULE_NAME ".WaveformContext", sizeof(WaveformContextObject), 0,
                                     TYPE_FLAGS, WaveformContextType::slots};
PyType_Spec waveform_generator_spec = {VALTREA_MODULE_NAME ".WaveformGenerator", sizeof(WaveformGeneratorObject), 0,
                                       TYPE_FLAGS, WaveformGeneratorType::slots};

}  // namespace valtrea::front
