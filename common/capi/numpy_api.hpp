// NumPy's C interface for module sources that test, view or make arrays
// directly where a Python-level call per element or per step would dominate.
// NumPy's headers give each translation unit its own function table: call
// numpy_api() at the start of every public function that uses it; the first
// call takes the table from the interface that the import step already checked.
#pragma once

#include "common/capi/frame.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/ndarrayobject.h>

namespace qn::capi {

static inline void numpy_api(int line = __builtin_LINE()) {
    if (PyArray_API) return;
    ref core(PyImport_ImportModule("numpy._core._multiarray_umath"));
    if (!core && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        core = ref(PyImport_ImportModule("numpy.core._multiarray_umath"));
    }
    if (!core) fail(line);
    ref capsule(PyObject_GetAttrString(core.get(), "_ARRAY_API"));
    if (!capsule) fail(line);
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (!table) fail(line);
    PyArray_API = static_cast<void**>(table);
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
}

// An exact ndarray of native-order float64: safe to read in place as doubles. (Whether
// np.asarray returns it unchanged also depends on its dtype being NumPy's own object.)
static inline bool is_native_f64(PyObject* obj) {
    if (!PyArray_CheckExact(obj)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a);
}

}  // namespace qn::capi
