// More NumPy calls through the module global `np` (looked up afresh at every
// use), beside those of frame.hpp. Each throws `raised` with the caller's line.
#pragma once

#include "common/capi/frame.hpp"

#include <initializer_list>

namespace qn::capi {

namespace names {
extern const interned linspace, empty_like;
}

// np.asarray(obj, dtype=np.float64).reshape(-1)
ref asarray_flat_f64(const call& c, PyObject* obj, int line = __builtin_LINE());
// np.empty_like(like)
ref empty_like(const call& c, PyObject* like, int line = __builtin_LINE());
// np.linspace(start, stop, num)
ref linspace(const call& c, double start, double stop, Py_ssize_t num, int line = __builtin_LINE());
// np.empty/zeros(shape, dtype=np.float64) with extents given as Python integers,
// for an extent computed exactly in Python arithmetic (NumPy refuses one too large).
ref new_f64_dims(const call& c, const interned& ctor, std::initializer_list<PyObject*> extents,
                 int line = __builtin_LINE());

// Raises ValueError unless a typed array variable has exactly these extents: arrays
// made through `np` are whatever `np` is at call time, and a kernel indexes them.
template <class V>
void require_extents(const V& var, std::initializer_list<Py_ssize_t> extents, int line = __builtin_LINE()) {
    int k = 0;
    for (Py_ssize_t e : extents) {
        if (var.shape(k++) != e) raise(PyExc_ValueError, "np returned an array of an unexpected shape", line);
    }
}

}  // namespace qn::capi
