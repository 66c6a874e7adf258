// The module function read_speaker_embeddings: a speaker embedding file as a
// float32 array of shape (n, 256).
#include "front/numpy_api.h"
#include "front/py_ref.h"
#include "front/python_types.h"
#include "engine/speaker_file.h"

namespace valtrea::front {
namespace {

// Always returns nullptr, so a caller can set the exception and leave in a single return
// statement.
PyObject* runtime_error(const char* message) noexcept {
  PyErr_SetString(PyExc_RuntimeError, message);
  return nullptr;
}

}  // namespace

PyObject* read_speaker_embeddings(PyObject*, PyObject* args) {
  PyObject* path_bytes = nullptr;
  if (!PyArg_ParseTuple(args, "O&", PyUnicode_FSConverter, &path_bytes)) return nullptr;
  // The converter hands back a new bytes reference. It is held here to the end of the function
  // because name points into that object's buffer.
  const PyRef path(path_bytes);
  const char* name = PyBytes_AsString(path.get());
  if (name == nullptr) return nullptr;

  std::int32_t rows = 0;
  const vt_status counted = speaker_embeddings_count(name, &rows);
  if (counted == VT_ERROR_CANNOT_OPEN) return runtime_error("Failed to open file.");
  if (counted == VT_ERROR_INVALID_SIZE) return runtime_error("Invalid file size.");

  // The row count must be known before the array is allocated, hence the separate counting pass; 3
  // rows give shape (3, 256).
  npy_intp shape[2] = {rows, SPEAKER_EMBEDDING_CHANNELS};
  PyRef embeddings(PyArray_SimpleNew(2, shape, NPY_FLOAT32));
  if (!embeddings) return nullptr;
  auto* data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(embeddings.get())));
  // The path is passed again, and the file may have changed since the count, so both errors are
  // checked a second time.
  const vt_status read = speaker_embeddings_read(name, data, rows);
  if (read == VT_ERROR_CANNOT_OPEN) return runtime_error("Failed to open file.");
  if (read == VT_ERROR_INVALID_SIZE) return runtime_error("Invalid file size.");
  if (PyErr_Occurred() != nullptr) return nullptr;
  // Gives up ownership, so the caller receives the array's reference.
  return embeddings.release();
}

}  // namespace valtrea::front
