// Python module "spherical" (installed as valtrea.orbmean) with the type
// OrbMean, a thin wrapper over the native averaging handle.
//
// The native core reads n weights and n x d rows as contiguous blocks and
// takes n and d from its own state, so this wrapper is where shapes are
// matched against the vectors and where inputs are made contiguous, aligned
// and native-endian.
#include <Python.h>

#include <cstdint>

// With this set, NumPy hides what was deprecated up to its 1.23 API, direct access to the fields
// of PyArrayObject included, so the code below goes through PyArray_DIMS, PyArray_DATA and the
// like. It has to stand before arrayobject.h, which reads it.
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include "orbmean/orbmean_core.h"

namespace {

// One handle per object, made in orbmean_new and kept until orbmean_dealloc; a repeated __init__
// refills it rather than replacing it. No method here gives up the interpreter lock around a
// native call, and the struct carries no busy flag, so releasing the lock would need one.
struct OrbMeanObject {
    PyObject_HEAD
    orbmean_handle* handle;
};

// A C-contiguous, aligned, native-endian float32 view of arr (a new
// reference; a copy only when arr is not already one).
PyArrayObject* as_float_block(PyArrayObject* arr) {
    // PyArray_FromAny takes over the descriptor's reference, so it is not released here. The two
    // zeros set no limit on the number of dimensions, which each caller has checked before. The
    // caller owns the result and must drop it.
    return reinterpret_cast<PyArrayObject*>(
        PyArray_FromAny(reinterpret_cast<PyObject*>(arr), PyArray_DescrFromType(NPY_FLOAT32), 0, 0,
                        NPY_ARRAY_IN_ARRAY, nullptr));
}

PyObject* orbmean_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    orbmean_handle* handle = orbmean_create();
    // Stored before the test, because the Py_DECREF below runs orbmean_dealloc, which passes this
    // field to orbmean_destroy, null included.
    reinterpret_cast<OrbMeanObject*>(self)->handle = handle;
    if (!handle) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

// Takes one positional array of n rows by d columns; keyword arguments are not looked at. An array
// refused by the checks never reaches the handle, so vectors from an earlier __init__ stay in
// place.
int orbmean_init(PyObject* self, PyObject* args, PyObject*) {
    PyArrayObject* array = nullptr;
    if (!PyArg_ParseTuple(args, "O!", &PyArray_Type, &array)) return -1;
    // Only the type number is compared: a strided or byte-swapped float32 array passes and is put
    // in order by as_float_block, while a float64 array is refused instead of being narrowed.
    if (PyArray_TYPE(array) != NPY_FLOAT32) {
        PyErr_SetString(PyExc_TypeError, "Array must be float32");
        return -1;
    }
    if (PyArray_NDIM(array) != 2) {
        PyErr_SetString(PyExc_ValueError, "Input must be a 2D array");
        return -1;
    }
    PyArrayObject* block = as_float_block(array);
    if (!block) return -1;
    const npy_intp* shape = PyArray_DIMS(block);
    // The block is dropped right after this call, so its pointer is good for the call only. A
    // shape of (5, 3) is passed as n = 5 and d = 3. A false result is raised as MemoryError.
    const bool stored = orbmean_set_vectors(reinterpret_cast<OrbMeanObject*>(self)->handle,
                                            static_cast<std::uint64_t>(shape[0]), static_cast<std::uint64_t>(shape[1]),
                                            static_cast<const float*>(PyArray_DATA(block)));
    Py_DECREF(block);
    if (!stored) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

void orbmean_dealloc(PyObject* self) {
    // Taken before the object's memory goes. An instance of a heap type holds a reference to its
    // type, and that reference is dropped last because the free slot is still read from the type.
    PyTypeObject* type = Py_TYPE(self);
    orbmean_destroy(reinterpret_cast<OrbMeanObject*>(self)->handle);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyObject* orbmean_set_weights_method(PyObject* self, PyObject* args) {
    PyArrayObject* weights = nullptr;
    if (!PyArg_ParseTuple(args, "O!", &PyArray_Type, &weights)) return nullptr;
    if (PyArray_TYPE(weights) != NPY_FLOAT32) {
        PyErr_SetString(PyExc_TypeError, "Weights must be float32");
        return nullptr;
    }
    if (PyArray_NDIM(weights) != 1) {
        PyErr_SetString(PyExc_ValueError, "Weights must be a 1D array");
        return nullptr;
    }
    orbmean_handle* handle = reinterpret_cast<OrbMeanObject*>(self)->handle;
    const npy_intp count = static_cast<npy_intp>(orbmean_count(handle));
    // The native side goes by its own count, so a shorter array would be read past its end. With 5
    // vectors, weights of shape (4,) are refused with "(5), got 4".
    if (PyArray_DIM(weights, 0) != count) {
        PyErr_Format(PyExc_ValueError, "Weights must have one element per vector (%zd), got %zd",
                     static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(PyArray_DIM(weights, 0)));
        return nullptr;
    }
    PyArrayObject* block = as_float_block(weights);
    if (!block) return nullptr;
    orbmean_set_weights(handle, static_cast<std::uint64_t>(PyArray_DIM(block, 0)),
                        static_cast<const float*>(PyArray_DATA(block)));
    Py_DECREF(block);
    Py_RETURN_NONE;
}

PyObject* orbmean_update_method(PyObject* self, PyObject*) {
    // A false result comes back as Python's False, not as an exception, so the caller has to look
    // at it.
    return PyBool_FromLong(orbmean_update(reinterpret_cast<OrbMeanObject*>(self)->handle) ? 1 : 0);
}

PyObject* orbmean_apply_weights_method(PyObject* self, PyObject* args) {
    PyArrayObject* array = nullptr;
    if (!PyArg_ParseTuple(args, "O!", &PyArray_Type, &array)) return nullptr;
    if (PyArray_TYPE(array) != NPY_FLOAT32) {
        PyErr_SetString(PyExc_TypeError, "Array must be float32");
        return nullptr;
    }
    if (PyArray_NDIM(array) != 2) {
        PyErr_SetString(PyExc_ValueError, "Input must be a 2D array");
        return nullptr;
    }
    orbmean_handle* handle = reinterpret_cast<OrbMeanObject*>(self)->handle;
    const npy_intp rows = static_cast<npy_intp>(orbmean_count(handle));
    const npy_intp columns = static_cast<npy_intp>(orbmean_dim(handle));
    // Both dimensions must match exactly; nothing is broadcast or transposed. For vectors of shape
    // (3, 4), an array of shape (4, 3) is refused although it holds the same 12 values.
    if (PyArray_DIM(array, 0) != rows || PyArray_DIM(array, 1) != columns) {
        PyErr_Format(PyExc_ValueError, "Array must have the shape of the vectors (%zd, %zd), got (%zd, %zd)",
                     static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(columns),
                     static_cast<Py_ssize_t>(PyArray_DIM(array, 0)), static_cast<Py_ssize_t>(PyArray_DIM(array, 1)));
        return nullptr;
    }
    PyArrayObject* block = as_float_block(array);
    if (!block) return nullptr;
    npy_intp out_shape[1] = {columns};
    // One value per column: arrays of shape (3, 4) give a result of shape (4,). PyArray_SimpleNew
    // does not clear the memory, so the values returned are whatever orbmean_apply_weights writes.
    PyObject* out = PyArray_SimpleNew(1, out_shape, NPY_FLOAT32);
    if (!out) {
        Py_DECREF(block);
        return nullptr;
    }
    orbmean_apply_weights(handle, static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(columns),
                          static_cast<const float*>(PyArray_DATA(block)),
                          static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))));
    Py_DECREF(block);
    return out;
}

PyMethodDef orbmean_methods[] = {
    {"set_weights", orbmean_set_weights_method, METH_VARARGS, "Set weights for averaging"},
    {"update", orbmean_update_method, METH_NOARGS, "Update the orbmean"},
    {"apply_weights", orbmean_apply_weights_method, METH_VARARGS, "Apply weights to vectors"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot orbmean_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(orbmean_new)},
    {Py_tp_init, reinterpret_cast<void*>(orbmean_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(orbmean_dealloc)},
    {Py_tp_methods, orbmean_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot derive from the type. The name is split at its
// last dot: PyModule_AddType publishes the type as OrbMean, and "valtrea" becomes its __module__.
PyType_Spec orbmean_spec = {
    "valtrea.OrbMean",
    static_cast<int>(sizeof(OrbMeanObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    orbmean_slots,
};

PyModuleDef spherical_module = {
    PyModuleDef_HEAD_INIT,
    "spherical",
    "Module providing OrbMean functionality",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_orbmean(void) {
    // Fills the table that the PyArray_ calls in this file go through, so it must come before
    // them. On failure the macro sets ImportError and returns null from this function.
    import_array2("numpy.core.multiarray failed to import", nullptr);
    PyObject* type = PyType_FromSpec(&orbmean_spec);
    if (!type) return nullptr;
    PyObject* module = PyModule_Create(&spherical_module);
    if (!module) {
        Py_DECREF(type);
        return nullptr;
    }
    if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type)) < 0) {
        Py_DECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    // The module holds its own reference now.
    Py_DECREF(type);
    return module;
}
