// NumPy's C interface for module sources that test, view or make arrays
// directly where a Python-level call per element or per step would dominate.
// One function table per module: the module import fills it (after checking the
// interface's version), so a function body uses PyArray_* without any set-up.
#pragma once

#include "common/capi/frame.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL qn_capi_array_api
#ifndef QN_CAPI_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/ndarrayobject.h>

namespace qn::capi {

// An exact ndarray of native-order float64: safe to read in place as doubles. (Whether
// np.asarray returns it unchanged also depends on its dtype being NumPy's own object.)
static inline bool is_native_f64(PyObject* obj) {
    if (!PyArray_CheckExact(obj)) return false;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a);
}

}  // namespace qn::capi
