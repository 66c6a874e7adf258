// The six Python types: construction, initialisation, destruction and the two
// model methods, over the library's public handles. The types are heap types
// made from the PyType_Spec records below (module.cpp creates them, one set
// per module); calling a model object lives in calls.cpp.
#include "python/python_types.h"

#include <new>

#include "python/py_ref.h"
#include "python/status_errors.h"

namespace valtrea::python {
namespace {

// What differs between the three models: their handles and the library
// functions that make, load and release them.
struct Phone {
  using Model = vt_phone_model;
  using Context = vt_phone_context;
  // The form is taken but unnamed: phone models and contexts are made alike for both forms. The
  // parameter stays so that the templates below can call all three structs with the same
  // arguments.
  static vt_status create_model(vt_form, Model** out) noexcept { return vt_phone_model_create(out); }
  static void destroy_model(Model* model) noexcept { vt_phone_model_destroy(model); }
  static vt_status load(Model* model, const char* path) noexcept { return vt_phone_model_load_file(model, path); }
  static vt_status create_context(vt_form, Context** out) noexcept { return vt_phone_context_create(out); }
  static void destroy_context(Context* context) noexcept { vt_phone_context_destroy(context); }
};

// Has the same member names and signatures as Phone, which is all the templates rely on; a member
// missing here shows up as a compile error where a template uses it.
struct Pitch {
  using Model = vt_pitch_model;
  using Context = vt_pitch_context;
  static vt_status create_model(vt_form, Model** out) noexcept { return vt_pitch_model_create(out); }
  static void destroy_model(Model* model) noexcept { vt_pitch_model_destroy(model); }
  static vt_status load(Model* model, const char* path) noexcept { return vt_pitch_model_load_file(model, path); }
  static vt_status create_context(vt_form, Context** out) noexcept { return vt_pitch_context_create(out); }
  static void destroy_context(Context* context) noexcept { vt_pitch_context_destroy(context); }
};

// The one model whose library functions need the form, so a waveform handle is tied to the form it
// was created with. The templates take that form from the object's binding.
struct Waveform {
  using Model = vt_waveform_model;
  using Context = vt_waveform_context;
  static vt_status create_model(vt_form form, Model** out) noexcept { return vt_waveform_model_create(form, out); }
  static void destroy_model(Model* model) noexcept { vt_waveform_model_destroy(model); }
  static vt_status load(Model* model, const char* path) noexcept { return vt_waveform_model_load_file(model, path); }
  static vt_status create_context(vt_form form, Context** out) noexcept {
    return vt_waveform_context_create(form, out);
  }
  static void destroy_context(Context* context) noexcept { vt_waveform_context_destroy(context); }
};

// Last step of both dealloc functions. The free function is looked up on the object's own type,
// which may be a Python subclass whose allocation differs from the base type's. The type pointer
// is read first because self is gone after release.
void free_object(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);  // heap-type instances hold a reference to their type
}

// --- context types ---------------------------------------------------------

// The allocator zero-fills; the atomic's lifetime begins here.
template <typename M, vt_form F>
PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The arguments are left for context_init. An object made by __new__ alone therefore exists with
  // a null handle and length 0, a state that the rest of the code has to expect.
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self != nullptr) {
    auto* context = reinterpret_cast<ContextObject<typename M::Context>*>(self);
    // F is fixed by the type's slots, so a Python subclass inherits the right binding. It leads to
    // the module definition under which the type's module is found, and to the form used when
    // handles are created.
    context->binding = binding_of(F);
    context->length = 0;
    context->handle = nullptr;
    new (&context->busy) std::atomic<bool>(false);
  }
  return self;
}

// Keyword arguments are ignored. Re-initialising a live context always
// destroys its old handle, also when the new length is refused, so no path
// loses one.
template <typename M>
int context_init(PyObject* self, PyObject* args, PyObject*) {
  int length = 0;
  if (!PyArg_ParseTuple(args, "i", &length)) return -1;
  auto* context = reinterpret_cast<ContextObject<typename M::Context>*>(self);
  if (context->binding == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Context is not initialized.");
    return -1;
  }
  // A call using the context may be running without the interpreter lock.
  if (context->busy.load()) {
    PyErr_SetString(PyExc_RuntimeError, CONTEXT_IN_USE_MESSAGE);
    return -1;
  }
  // From here the old handle is given up whatever happens. With length 2 on a live context,
  // nothing is created and status stays VT_OK; the handle becomes null, length 0, the old handle
  // is destroyed and ValueError is raised. With length 1 and a failed creation, the context ends
  // up just as empty and the status is raised instead.
  typename M::Context* old_handle = context->handle;
  typename M::Context* new_handle = nullptr;
  const vt_status status = length == 1 ? M::create_context(context->binding->form, &new_handle) : VT_OK;
  context->handle = new_handle;
  // Keeps the rule that length is 1 exactly when handle is set; context_dealloc decides by length
  // whether there is a handle to destroy.
  context->length = new_handle != nullptr ? 1 : 0;
  // The fields already hold the new state, so the object never points at a destroyed handle. On a
  // first __init__ the old handle is null.
  M::destroy_context(old_handle);
  if (length != 1) {
    PyErr_SetString(PyExc_ValueError, "length != 1");
    return -1;
  }
  return raise_for_status(status) ? -1 : 0;
}

template <typename M>
void context_dealloc(PyObject* self) {
  auto* context = reinterpret_cast<ContextObject<typename M::Context>*>(self);
  if (context->length == 1) M::destroy_context(context->handle);
  // Ends the lifetime begun by the placement new in context_new; the memory is released as raw
  // bytes by free_object, which runs no C++ destructors.
  context->busy.~atomic();
  free_object(self);
}

// --- model types -----------------------------------------------------------

template <typename M, vt_form F>
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // As with contexts, __new__ alone leaves a null handle. model_read_parameters tests for it, and
  // model_init fills it in.
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self != nullptr) {
    auto* model = reinterpret_cast<ModelObject<typename M::Model>*>(self);
    model->binding = binding_of(F);
    model->handle = nullptr;
    new (&model->running_calls) std::atomic<std::int32_t>(0);
  }
  return self;
}

// Arguments are not looked at. A second __init__ replaces the model with a new
// empty one; if that cannot be made the old one stays.
template <typename M>
int model_init(PyObject* self, PyObject*, PyObject*) {
  // Order matters here: the use count is tested first, then the new model is made, and only then
  // are the handles swapped and the old one destroyed. Parameters read earlier go with the old
  // model, so read_parameters has to be called again after a second __init__.
  auto* model = reinterpret_cast<ModelObject<typename M::Model>*>(self);
  if (model->binding == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Model is not initialized.");
    return -1;
  }
  // Calls running without the interpreter lock may be reading the old model.
  if (model->running_calls.load() != 0) {
    PyErr_SetString(PyExc_RuntimeError, MODEL_IN_USE_MESSAGE);
    return -1;
  }
  typename M::Model* new_handle = nullptr;
  if (raise_for_status(M::create_model(model->binding->form, &new_handle))) return -1;
  typename M::Model* old_handle = model->handle;
  model->handle = new_handle;
  M::destroy_model(old_handle);
  return 0;
}

template <typename M>
void model_dealloc(PyObject* self) {
  auto* model = reinterpret_cast<ModelObject<typename M::Model>*>(self);
  // The handle is null when __init__ never ran or did not succeed, so destroy_model is called with
  // null in that case.
  M::destroy_model(model->handle);
  model->running_calls.~atomic();
  free_object(self);
}

template <typename M>
PyObject* model_read_parameters(PyObject* self, PyObject* args) {
  // The converter accepts str, bytes and path-like objects and yields a new bytes object in the
  // file system encoding. PyRef takes that reference at once, so each return below drops it.
  PyObject* path_bytes = nullptr;
  if (!PyArg_ParseTuple(args, "O&", PyUnicode_FSConverter, &path_bytes)) return nullptr;
  const PyRef path(path_bytes);
  auto* model = reinterpret_cast<ModelObject<typename M::Model>*>(self);
  if (model->handle == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Model is not initialized.");
    return nullptr;
  }
  // Points into the bytes object held by path, so it is valid only while path lives, which covers
  // the load below.
  const char* name = PyBytes_AsString(path.get());
  if (name == nullptr) return nullptr;
  // Checked last: the path conversion above may run Python code.
  if (model->running_calls.load() != 0) {
    PyErr_SetString(PyExc_RuntimeError, MODEL_IN_USE_MESSAGE);
    return nullptr;
  }
  // Loads into the existing handle in place, without a swap as in model_init. That is why no call
  // may be reading the model at this point.
  if (raise_for_status(M::load(model->handle, name))) return nullptr;
  Py_RETURN_NONE;
}

// Shared by the three model types: builds whatever the model's Context names.
PyObject* model_new_context(PyObject* self, PyObject* args) {
  // Context is set on the model type by link_context when the module is built. It is looked up
  // through the instance, so a subclass can name another type. A failed lookup of whatever kind is
  // reported as the RuntimeError below.
  const PyRef type(PyObject_GetAttrString(self, "Context"));
  if (!type) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to get context type.");
    return nullptr;
  }
  // The arguments pass through unchanged to the context type: new_context(1) makes a context,
  // new_context(2) raises the ValueError of context_init, and new_context() fails in its argument
  // parsing.
  return PyObject_CallObject(type.get(), args);
}

// --- type specs ------------------------------------------------------------

template <typename M, vt_form F>
struct ContextType {
  // One table per model and form, since context_new differs by form; init and dealloc depend on
  // the model alone and are shared by both forms. The zero entry ends the table.
  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(context_new<M, F>)},
      {Py_tp_init, reinterpret_cast<void*>(context_init<M>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc<M>)},
      {0, nullptr},
  };
};

// Call and Batch are the same functions for both forms; what tells the forms apart at run time is
// the binding that model_new stored in the object.
template <typename M, vt_form F, ternaryfunc Call, PyCFunctionWithKeywords Batch>
struct ModelType {
  // Static because the method objects Python builds keep pointing into this table, so it must
  // outlive the type. The detour through void (*)() only changes the pointer's type; METH_KEYWORDS
  // makes Python call process_batch with its real three arguments.
  static inline PyMethodDef methods[] = {
      {"read_parameters", model_read_parameters<M>, METH_VARARGS, "Read parameters from file."},
      {"new_context", model_new_context, METH_VARARGS, "Create new context."},
      {"process_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Batch)),
       METH_VARARGS | METH_KEYWORDS,
       "One hop of each of several streams (one context each): inputs and outputs as rows, every weight read once "
       "for the batch; each stream's results equal its own call's."},
      {nullptr, nullptr, 0, nullptr},
  };
  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(model_new<M, F>)},
      {Py_tp_init, reinterpret_cast<void*>(model_init<M>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc<M>)},
      {Py_tp_call, reinterpret_cast<void*>(Call)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
};

// Subclassing is allowed. Garbage collection is not requested, so an object that came to own
// Python references could form cycles that are never collected.
constexpr unsigned int TYPE_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// PyType_Spec holds the size as an int. The struct named in each spec must be the one that its new
// function casts to, or the allocation would not fit the fields written there.
template <typename Object>
constexpr int object_size = static_cast<int>(sizeof(Object));

// One full set of six specs per form. F goes into the name and the slots alike, so a type called
// valtrea.keltor.PitchContext also gets the keltor binding.
template <vt_form F>
struct FormTypes {
  static constexpr bool keltor = F == VT_FORM_KELTOR;
  static inline PyType_Spec phone_context = {
      keltor ? "valtrea.keltor.PhoneContext" : "valtrea.mirran.PhoneContext", object_size<PhoneContextObject>, 0,
      TYPE_FLAGS, ContextType<Phone, F>::slots};
  static inline PyType_Spec phone_extractor = {
      keltor ? "valtrea.keltor.PhoneExtractor" : "valtrea.mirran.PhoneExtractor", object_size<PhoneExtractorObject>,
      0, TYPE_FLAGS, ModelType<Phone, F, phone_extractor_call, phone_extractor_batch>::slots};
  static inline PyType_Spec pitch_context = {
      keltor ? "valtrea.keltor.PitchContext" : "valtrea.mirran.PitchContext", object_size<PitchContextObject>, 0,
      TYPE_FLAGS, ContextType<Pitch, F>::slots};
  static inline PyType_Spec pitch_estimator = {
      keltor ? "valtrea.keltor.PitchEstimator" : "valtrea.mirran.PitchEstimator", object_size<PitchEstimatorObject>,
      0, TYPE_FLAGS, ModelType<Pitch, F, pitch_estimator_call, pitch_estimator_batch>::slots};
  static inline PyType_Spec waveform_context = {
      keltor ? "valtrea.keltor.WaveformContext" : "valtrea.mirran.WaveformContext",
      object_size<WaveformContextObject>, 0, TYPE_FLAGS, ContextType<Waveform, F>::slots};
  static inline PyType_Spec waveform_generator = {
      keltor ? "valtrea.keltor.WaveformGenerator" : "valtrea.mirran.WaveformGenerator",
      object_size<WaveformGeneratorObject>, 0, TYPE_FLAGS,
      ModelType<Waveform, F, waveform_generator_call, waveform_generator_batch>::slots};
  // Filled by position, so the order must follow the declaration of TypeSpecs. All entries point
  // to specs, so two swapped ones would still compile.
  static inline const TypeSpecs specs = {&phone_context,   &phone_extractor,  &pitch_context,
                                         &pitch_estimator, &waveform_context, &waveform_generator};
};

}  // namespace

// Any form other than VT_FORM_KELTOR gets the mirran set, the same split as in binding_of, so
// specs and binding agree.
const TypeSpecs& type_specs(vt_form form) noexcept {
  return form == VT_FORM_KELTOR ? FormTypes<VT_FORM_KELTOR>::specs : FormTypes<VT_FORM_MIRRAN>::specs;
}

}  // namespace valtrea::python
