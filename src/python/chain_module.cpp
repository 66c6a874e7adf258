// valtrea._chain: the C library's chain (vt_voice, vt_stream) for the Python
// host's Stream, StreamBatch and conversions. The host keeps what is about
// chunks and rates (buffering partial hops, resampling, speaker specs); every
// hop runs here, through vt_stream_process or vt_streams_process, so the
// pitch-shift rule, the chain's order and the batch groups exist only in the
// library.
//
// Voice(form, phone, pitch, waveform, speakers) loads a voice from its four
// files; Stream(voice) is one stream of it. Stream.process(input, output)
// advances it by len(input) / 160 hops, writing 240 samples per hop into
// output; process_batch(streams, input, output) advances n streams of one
// voice by one hop each, rows in and rows out. The hops run without the
// interpreter lock; a stream is claimed for the whole of a call, so a second
// call with it at the same time is refused instead of racing on it.
#define VALTREA_NUMPY_IMPORT
#include "python/numpy_api.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "python/module_init.h"
#include "python/py_ref.h"
#include "python/status_errors.h"
#include "valtrea/valtrea.h"

namespace valtrea::python {
namespace {

struct VoiceObject {
  PyObject_HEAD
  vt_voice* voice;
};

struct StreamObject {
  PyObject_HEAD
  PyObject* voice;  // the VoiceObject, kept alive while the stream is
  vt_stream* stream;
  std::atomic<bool> busy;
};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr const char* STREAM_IN_USE_MESSAGE = "Stream is in use by another call.";

struct ChainState {
  PyObject* voice_type;
  PyObject* stream_type;
};

PyModuleDef chain_definition = {};

ChainState* chain_state() noexcept {
  PyObject* module = PyState_FindModule(&chain_definition);
  auto* state = module != nullptr ? static_cast<ChainState*>(PyModule_GetState(module)) : nullptr;
  if (state == nullptr || state->stream_type == nullptr || state->voice_type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Module valtrea._chain has been released.");
    return nullptr;
  }
  return state;
}

void free_object(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  auto release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);  // heap-type instances hold a reference to their type
}

// A C-contiguous, aligned float32 view of object with `ndim` dimensions; NumPy
// refuses anything but a safe conversion with its own error.
PyObject* float_array(PyObject* object, int ndim) noexcept {
  return PyArray_FromAny(object, PyArray_DescrFromType(NPY_FLOAT32), ndim, ndim,
                         NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
}

PyArrayObject* as_ndarray(const PyRef& object) noexcept { return reinterpret_cast<PyArrayObject*>(object.get()); }

// The caller's output array, written in place: it has to be float32,
// C-contiguous, aligned and writable already, with `ndim` dimensions.
PyArrayObject* output_array(PyObject* object, int ndim) noexcept {
  if (!PyArray_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "output must be a numpy array");
    return nullptr;
  }
  auto* out = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_TYPE(out) != NPY_FLOAT32 || PyArray_NDIM(out) != ndim ||
      (PyArray_FLAGS(out) & NPY_ARRAY_CARRAY) != NPY_ARRAY_CARRAY) {
    PyErr_SetString(PyExc_ValueError, "output must be a writable C-contiguous float32 array");
    return nullptr;
  }
  return out;
}

// --- Voice -------------------------------------------------------------------

PyObject* voice_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self != nullptr) reinterpret_cast<VoiceObject*>(self)->voice = nullptr;
  return self;
}

char* const voice_keywords[] = {const_cast<char*>("form"),     const_cast<char*>("phone"),
                                const_cast<char*>("pitch"),    const_cast<char*>("waveform"),
                                const_cast<char*>("speakers"), nullptr};

// Voice(form, phone, pitch, waveform, speakers): form is "keltor" or
// "mirran", the others are paths. A voice is loaded once; a second __init__
// is refused, since streams may be reading the first.
int voice_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* voice = reinterpret_cast<VoiceObject*>(self);
  const char* form_name = nullptr;
  PyObject* paths[4] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO&O&O&O&", const_cast<char**>(voice_keywords), &form_name,
                                   PyUnicode_FSConverter, &paths[0], PyUnicode_FSConverter, &paths[1],
                                   PyUnicode_FSConverter, &paths[2], PyUnicode_FSConverter, &paths[3])) {
    for (PyObject* path : paths) Py_XDECREF(path);
    return -1;
  }
  const PyRef phone(paths[0]), pitch(paths[1]), waveform(paths[2]), speakers(paths[3]);
  if (voice->voice != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Voice is loaded already.");
    return -1;
  }
  const std::string_view form_text(form_name);
  if (form_text != "keltor" && form_text != "mirran") {
    PyErr_SetString(PyExc_ValueError, "form must be \"keltor\" or \"mirran\"");
    return -1;
  }
  const vt_form form = form_text == "keltor" ? VT_FORM_KELTOR : VT_FORM_MIRRAN;
  const char* names[4] = {PyBytes_AsString(phone.get()), PyBytes_AsString(pitch.get()),
                          PyBytes_AsString(waveform.get()), PyBytes_AsString(speakers.get())};
  for (const char* name : names) {
    if (name == nullptr) return -1;
  }
  vt_voice* loaded = nullptr;
  vt_status status = VT_OK;
  PyThreadState* thread = PyEval_SaveThread();
  status = vt_voice_load_files(&loaded, form, names[0], names[1], names[2], names[3]);
  PyEval_RestoreThread(thread);
  if (raise_for_status(status)) return -1;
  voice->voice = loaded;
  return 0;
}

void voice_dealloc(PyObject* self) {
  vt_voice_destroy(reinterpret_cast<VoiceObject*>(self)->voice);
  free_object(self);
}

PyObject* voice_speaker_count(PyObject* self, void*) {
  return PyLong_FromLong(vt_voice_speaker_count(reinterpret_cast<VoiceObject*>(self)->voice));
}

PyGetSetDef voice_getset[] = {
    {"speaker_count", voice_speaker_count, nullptr, "Rows of the voice's speaker table.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot voice_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(voice_new)},
    {Py_tp_init, reinterpret_cast<void*>(voice_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(voice_dealloc)},
    {Py_tp_getset, voice_getset},
    {0, nullptr},
};

PyType_Spec voice_spec = {"valtrea._chain.Voice", static_cast<int>(sizeof(VoiceObject)), 0, Py_TPFLAGS_DEFAULT,
                          voice_slots};

// --- Stream ------------------------------------------------------------------

// Claims a stream for the whole of a call, from before its arguments are
// converted (conversion may run Python code) until its hops are over.
class StreamClaim {
 public:
  explicit StreamClaim(StreamObject* stream) noexcept : stream_(stream) {
    if (stream_->stream == nullptr) {
      stream_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, "Stream is not initialized.");
    } else if (stream_->busy.exchange(true)) {
      stream_ = nullptr;
      PyErr_SetString(PyExc_RuntimeError, STREAM_IN_USE_MESSAGE);
    }
  }
  ~StreamClaim() {
    if (stream_ != nullptr) stream_->busy.store(false);
  }
  StreamClaim(const StreamClaim&) = delete;
  StreamClaim& operator=(const StreamClaim&) = delete;
  explicit operator bool() const noexcept { return stream_ != nullptr; }

 private:
  StreamObject* stream_;
};

StreamObject* stream_of(PyObject* self) noexcept { return reinterpret_cast<StreamObject*>(self); }

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = PyType_GenericNew(type, args, kwargs);
  if (self != nullptr) {
    StreamObject* stream = stream_of(self);
    stream->voice = nullptr;
    stream->stream = nullptr;
    new (&stream->busy) std::atomic<bool>(false);
  }
  return self;
}

// Stream(voice): a new stream of a loaded voice; made once.
int stream_init(PyObject* self, PyObject* args, PyObject*) {
  const ChainState* state = chain_state();
  if (state == nullptr) return -1;
  PyObject* voice_object = nullptr;
  if (!PyArg_ParseTuple(args, "O!", reinterpret_cast<PyTypeObject*>(state->voice_type), &voice_object)) return -1;
  StreamObject* stream = stream_of(self);
  if (stream->stream != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Stream is made already.");
    return -1;
  }
  const vt_voice* voice = reinterpret_cast<VoiceObject*>(voice_object)->voice;
  if (voice == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Voice is not loaded.");
    return -1;
  }
  vt_stream* made = nullptr;
  if (raise_for_status(vt_stream_create(voice, &made))) return -1;
  Py_INCREF(voice_object);
  stream->voice = voice_object;
  stream->stream = made;
  return 0;
}

void stream_dealloc(PyObject* self) {
  StreamObject* stream = stream_of(self);
  vt_stream_destroy(stream->stream);
  Py_XDECREF(stream->voice);
  stream->busy.~atomic();
  free_object(self);
}

// The setters below run with the interpreter lock held and take no time; the
// claim keeps them off a stream whose hops are running.
template <typename Set>
PyObject* set_on_stream(PyObject* self, Set set) noexcept {
  const StreamClaim claim(stream_of(self));
  if (!claim) return nullptr;
  if (raise_for_status(set(stream_of(self)->stream))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* stream_set_speaker_index(PyObject* self, PyObject* args) {
  int row = 0;
  if (!PyArg_ParseTuple(args, "i", &row)) return nullptr;
  return set_on_stream(self, [row](vt_stream* s) { return vt_stream_set_speaker_index(s, row); });
}

PyObject* stream_set_speaker_embedding(PyObject* self, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) return nullptr;
  const PyRef embedding(float_array(object, 1));
  if (!embedding) return nullptr;
  if (PyArray_DIM(as_ndarray(embedding), 0) != VT_SPEAKER_EMBEDDING_CHANNELS) {
    PyErr_SetString(PyExc_ValueError, "a speaker embedding has 256 channels");
    return nullptr;
  }
  const auto* values = static_cast<const float*>(PyArray_DATA(as_ndarray(embedding)));
  return set_on_stream(self, [values](vt_stream* s) { return vt_stream_set_speaker_embedding(s, values); });
}

PyObject* stream_set_pitch_shift(PyObject* self, PyObject* args) {
  int bins = 0;
  if (!PyArg_ParseTuple(args, "i", &bins)) return nullptr;
  return set_on_stream(self, [bins](vt_stream* s) { return vt_stream_set_pitch_shift(s, bins); });
}

PyObject* stream_set_output_ceiling(PyObject* self, PyObject* args) {
  float ceiling = 0.0f;
  if (!PyArg_ParseTuple(args, "f", &ceiling)) return nullptr;
  return set_on_stream(self, [ceiling](vt_stream* s) { return vt_stream_set_output_ceiling(s, ceiling); });
}

PyObject* stream_reset(PyObject* self, PyObject*) {
  return set_on_stream(self, [](vt_stream* s) { return vt_stream_reset(s); });
}

PyObject* stream_replaced_samples(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(vt_stream_replaced_samples(stream_of(self)->stream));
}

// process(input, output): input holds whole hops of 160 samples, output
// 240 samples for each of them, written in place.
PyObject* stream_process(PyObject* self, PyObject* args) {
  PyObject* input_object = nullptr;
  PyObject* output_object = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &input_object, &output_object)) return nullptr;
  StreamObject* stream = stream_of(self);
  const StreamClaim claim(stream);
  if (!claim) return nullptr;
  const PyRef input(float_array(input_object, 1));
  if (!input) return nullptr;
  PyArrayObject* output = output_array(output_object, 1);
  if (output == nullptr) return nullptr;
  const npy_intp samples = PyArray_DIM(as_ndarray(input), 0);
  const npy_intp hops = samples / VT_IN_HOP_LENGTH;
  if (samples % VT_IN_HOP_LENGTH != 0) {
    PyErr_SetString(PyExc_ValueError, "input must be whole hops of 160 samples");
    return nullptr;
  }
  if (PyArray_DIM(output, 0) != hops * VT_OUT_HOP_LENGTH) {
    PyErr_SetString(PyExc_ValueError, "output must hold 240 samples for each hop of input");
    return nullptr;
  }
  const auto* in = static_cast<const float*>(PyArray_DATA(as_ndarray(input)));
  auto* out = static_cast<float*>(PyArray_DATA(output));
  vt_status status = VT_OK;
  PyThreadState* thread = PyEval_SaveThread();
  for (npy_intp h = 0; h < hops && status == VT_OK; ++h) {
    status = vt_stream_process(stream->stream, in + h * VT_IN_HOP_LENGTH, out + h * VT_OUT_HOP_LENGTH);
  }
  PyEval_RestoreThread(thread);
  if (raise_for_status(status)) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef stream_methods[] = {
    {"set_speaker_index", stream_set_speaker_index, METH_VARARGS, "Use row `row` of the voice's speaker table."},
    {"set_speaker_embedding", stream_set_speaker_embedding, METH_VARARGS, "Use these 256 floats as the speaker."},
    {"set_pitch_shift", stream_set_pitch_shift, METH_VARARGS, "Shift every hop's pitch by whole bins."},
    {"set_output_ceiling", stream_set_output_ceiling, METH_VARARGS, "The level the output never passes; 0: none."},
    {"reset", stream_reset, METH_NOARGS, "Back to the initial state; speaker, shift and ceiling are kept."},
    {"process", stream_process, METH_VARARGS, "Whole hops of input in, 240 samples per hop into output."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"replaced_samples", stream_replaced_samples, nullptr, "Input samples the library replaced since creation or reset.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_init, reinterpret_cast<void*>(stream_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

PyType_Spec stream_spec = {"valtrea._chain.Stream", static_cast<int>(sizeof(StreamObject)), 0, Py_TPFLAGS_DEFAULT,
                           stream_slots};

// --- module functions --------------------------------------------------------

// Claims every stream of a batch for the call; a stream listed twice is
// refused as the library refuses it. On any refusal the streams claimed so far
// are released and a Python error is set.
class BatchClaim {
 public:
  BatchClaim(PyObject* sequence, PyObject* stream_type) noexcept {
    const Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "streams must be a sequence of streams");
      return;
    }
    try {
      items_.reserve(static_cast<std::size_t>(n));
      handles_.reserve(static_cast<std::size_t>(n));
    } catch (...) {
      PyErr_NoMemory();
      return;
    }
    for (Py_ssize_t r = 0; r < n; ++r) {
      // The items are kept alive for the call: the sequence may change meanwhile.
      PyObject* item = PySequence_GetItem(sequence, r);
      if (item == nullptr) return;
      items_.push_back(item);
      if (!PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(stream_type))) {
        PyErr_SetString(PyExc_TypeError, "streams must hold valtrea._chain.Stream objects");
        return;
      }
      StreamObject* stream = stream_of(item);
      if (stream->stream == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Stream is not initialized.");
        return;
      }
      if (std::find(handles_.begin(), handles_.end(), stream->stream) != handles_.end()) {
        PyErr_SetString(PyExc_ValueError, "a stream is listed twice");
        return;
      }
      if (stream->busy.exchange(true)) {
        PyErr_SetString(PyExc_RuntimeError, STREAM_IN_USE_MESSAGE);
        return;
      }
      handles_.push_back(stream->stream);
    }
    ok_ = true;
  }
  ~BatchClaim() {
    for (std::size_t r = 0; r < handles_.size(); ++r) stream_of(items_[r])->busy.store(false);
    for (PyObject* item : items_) Py_DECREF(item);
  }
  BatchClaim(const BatchClaim&) = delete;
  BatchClaim& operator=(const BatchClaim&) = delete;
  bool ok() const noexcept { return ok_; }
  std::size_t size() const noexcept { return handles_.size(); }
  vt_stream* const* handles() const noexcept { return handles_.data(); }

 private:
  std::vector<PyObject*> items_;
  std::vector<vt_stream*> handles_;
  bool ok_ = false;
};

// process_batch(streams, input, output): one hop of each stream, input rows
// (n, 160), output rows (n, 240) written in place.
PyObject* process_batch(PyObject*, PyObject* args) {
  const ChainState* state = chain_state();
  if (state == nullptr) return nullptr;
  PyObject* streams = nullptr;
  PyObject* input_object = nullptr;
  PyObject* output_object = nullptr;
  if (!PyArg_ParseTuple(args, "OOO", &streams, &input_object, &output_object)) return nullptr;
  const BatchClaim claim(streams, state->stream_type);
  if (!claim.ok()) return nullptr;
  const PyRef input(float_array(input_object, 2));
  if (!input) return nullptr;
  PyArrayObject* output = output_array(output_object, 2);
  if (output == nullptr) return nullptr;
  const auto n = static_cast<npy_intp>(claim.size());
  if (PyArray_DIM(as_ndarray(input), 0) != n || PyArray_DIM(as_ndarray(input), 1) != VT_IN_HOP_LENGTH) {
    PyErr_SetString(PyExc_ValueError, "input must be one row of 160 samples per stream");
    return nullptr;
  }
  if (PyArray_DIM(output, 0) != n || PyArray_DIM(output, 1) != VT_OUT_HOP_LENGTH) {
    PyErr_SetString(PyExc_ValueError, "output must be one row of 240 samples per stream");
    return nullptr;
  }
  const auto* in = static_cast<const float*>(PyArray_DATA(as_ndarray(input)));
  auto* out = static_cast<float*>(PyArray_DATA(output));
  vt_status status = VT_OK;
  PyThreadState* thread = PyEval_SaveThread();
  status = vt_streams_process(claim.handles(), claim.size(), in, out);
  PyEval_RestoreThread(thread);
  if (raise_for_status(status)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* pitch_shift_bins(PyObject*, PyObject* args) {
  double semitones = 0.0;
  if (!PyArg_ParseTuple(args, "d", &semitones)) return nullptr;
  return PyLong_FromLong(vt_pitch_shift_bins(semitones));
}

PyMethodDef chain_methods[] = {
    {"process_batch", process_batch, METH_VARARGS,
     "One hop of each of several streams of one voice: rows in, rows out, every weight read once per group."},
    {"pitch_shift_bins", pitch_shift_bins, METH_VARARGS, "A shift in semitones as whole pitch bins."},
    {nullptr, nullptr, 0, nullptr},
};

void chain_free(void* module) {
  auto* state = static_cast<ChainState*>(PyModule_GetState(static_cast<PyObject*>(module)));
  if (state == nullptr) return;
  for (PyObject** slot : {&state->voice_type, &state->stream_type}) {
    PyObject* type = *slot;
    *slot = nullptr;
    Py_XDECREF(type);
  }
}

PyObject* build_module() noexcept {
  if (!ready_to_import()) return nullptr;
  chain_definition = {PyModuleDef_HEAD_INIT, "valtrea._chain", nullptr, sizeof(ChainState), chain_methods,
                      nullptr,              nullptr,          nullptr, chain_free};
  PyObject* module = PyModule_Create2(&chain_definition, PYTHON_ABI_VERSION);
  if (module == nullptr) return nullptr;
  auto* state = static_cast<ChainState*>(PyModule_GetState(module));
  // The limits every host shares, as the library states them.
  const bool made = state != nullptr && add_type(module, state->voice_type, &voice_spec) &&
                    add_type(module, state->stream_type, &stream_spec) &&
                    PyModule_AddIntConstant(module, "PITCH_SHIFT_MAX_SEMITONES", vt_pitch_shift_max_semitones()) == 0 &&
                    PyModule_AddIntConstant(module, "BATCH_MAX", vt_batch_max()) == 0;
  if (!made) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace
}  // namespace valtrea::python

PyMODINIT_FUNC PyInit__chain(void) { return valtrea::python::build_module(); }
