// The module function read_speaker_embeddings: a speaker embedding file as a
// float32 array of shape (n, 256).
#include "python/numpy_api.h"
#include "python/py_ref.h"
#include "python/python_types.h"
#include "python/status_errors.h"

namespace valtrea::python {

PyObject* read_speaker_embeddings(PyObject*, PyObject* args) {
  PyObject* path_bytes = nullptr;
  // The converter hands back a new reference to a bytes object, which path then owns; name points
  // into that object, so path must outlive both library calls below.
  if (!PyArg_ParseTuple(args, "O&", PyUnicode_FSConverter, &path_bytes)) return nullptr;
  const PyRef path(path_bytes);
  const char* name = PyBytes_AsString(path.get());
  if (name == nullptr) return nullptr;

  std::int32_t rows = 0;
  // The row count comes first because the array has to be allocated at its final size before the
  // read can fill it in place.
  if (raise_for_status(vt_speaker_file_count(name, &rows))) return nullptr;
  npy_intp shape[2] = {rows, VT_SPEAKER_EMBEDDING_CHANNELS};
  PyRef embeddings(PyArray_SimpleNew(2, shape, NPY_FLOAT32));
  if (!embeddings) return nullptr;
  auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(embeddings.get())));
  if (raise_for_status(vt_speaker_file_read(name, data, rows))) return nullptr;
  if (PyErr_Occurred() != nullptr) return nullptr;
  // Gives the caller the only reference; on the failure returns above, embeddings still owns the
  // array and drops it.
  return embeddings.release();
}

}  // namespace valtrea::python
