// NumPy calls through the module global `np` (looked up afresh at every use,
// so a caller that replaces `np` is always called), beside those of frame.hpp.
// Each throws `raised` with the caller's line.
#pragma once

#include "common/capi/frame.hpp"

#include <initializer_list>
#include <utility>

namespace qn::capi {

namespace names {
extern const interned linspace, empty_like, full, ascontiguousarray, pad, unique, argsort, tanh, inf, intp, int64,
    linalg, solve, random, default_rng, T, ravel, astype, mode, constant;
}

// The element types the modules ask NumPy for, read from `np` at each use.
enum class dtype { f64, intp, i64 };
ref dtype_of(PyObject* np, dtype t, int line = __builtin_LINE());

// True when `np` is the numpy module bound at exec, np.<name> is NumPy's own function
// (names::empty, zeros, eye, full, array, asarray, ascontiguousarray, empty_like) and
// np.float64 NumPy's own type: a call np.<name>(..., dtype=np.float64) is then seen only
// through its result, so a body may leave out an array that it would never read.
// Reads `np` without raising (false when it is missing).
bool numpy_own(const call& c, const interned& name);

// np.empty / np.zeros (ctor names::empty or names::zeros) of `shape` and `t`.
ref new_array(const call& c, const interned& ctor, std::initializer_list<Py_ssize_t> shape, dtype t,
              int line = __builtin_LINE());
// np.full(shape, fill, dtype=t)
ref full(const call& c, std::initializer_list<Py_ssize_t> shape, double fill, dtype t, int line = __builtin_LINE());
// np.ascontiguousarray(obj, dtype=t)
ref ascontiguousarray(const call& c, PyObject* obj, dtype t, int line = __builtin_LINE());
// np.asarray(obj) and np.asarray(obj, dtype=t)
ref asarray(const call& c, PyObject* obj, int line = __builtin_LINE());
ref asarray(const call& c, PyObject* obj, dtype t, int line = __builtin_LINE());
// np.pad(<input>, ((before, after), ...), mode="constant"): np.pad is read before
// `input()` makes its argument, as that expression evaluates.
ref pad_widths(std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> widths, int line = __builtin_LINE());
ref pad_constant(PyObject* fn, PyObject* a, PyObject* widths, int line = __builtin_LINE());
template <class Input>
ref pad(const call& c, Input&& input, std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> widths,
        int line = __builtin_LINE()) {
    ref fn = np_attr(c, names::pad, line);
    ref a = input();
    ref spec = pad_widths(widths, line);
    return pad_constant(fn.get(), a.get(), spec.get(), line);
}
// a[s0, s1, ...] with each s a slice start:stop (no_bound leaves a side open).
inline constexpr Py_ssize_t no_bound = PY_SSIZE_T_MIN;
struct slice_bounds {
    Py_ssize_t start = no_bound;
    Py_ssize_t stop = no_bound;
};
ref slice_view(PyObject* a, std::initializer_list<slice_bounds> slices, int line = __builtin_LINE());
// np.<name>(args...), with keyword values named by `kw` when given.
ref np_call(const call& c, const interned& name, std::initializer_list<PyObject*> args, int line = __builtin_LINE());
ref np_call(const call& c, const interned& name, std::initializer_list<PyObject*> args, const keywords& kw,
            int line = __builtin_LINE());
// np.<a>.<b>..., each attribute read as np_member reads np's own.
ref np_path(const call& c, std::initializer_list<const interned*> chain, int line = __builtin_LINE());

// Array methods and attributes.
ref transpose(PyObject* a, int line = __builtin_LINE());                              // a.T
ref ravel(PyObject* a, int line = __builtin_LINE());                                  // a.ravel()
ref astype(const call& c, PyObject* a, dtype t, int line = __builtin_LINE());         // a.astype(np.<t>)
ref flatten(PyObject* a, int line = __builtin_LINE());                                // a.reshape(-1)

// Python-level arithmetic, failing with the caller's line.
ref matmul(PyObject* a, PyObject* b, int line = __builtin_LINE());    // a @ b
ref add(PyObject* a, PyObject* b, int line = __builtin_LINE());       // a + b
ref subtract(PyObject* a, PyObject* b, int line = __builtin_LINE());  // a - b
ref multiply(PyObject* a, PyObject* b, int line = __builtin_LINE());  // a * b
ref power(PyObject* a, PyObject* b, int line = __builtin_LINE());     // a ** b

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

// The three steps every new array takes before it is written: made through `np`,
// bound to its typed variable (type, dimension and element checks), extents checked.
template <class E, int N, access A>
ref make_array(const call& c, array_var<E, N, A>& var, const interned& ctor, std::initializer_list<Py_ssize_t> shape,
               dtype t, int line = __builtin_LINE()) {
    ref arr = new_array(c, ctor, shape, t, line);
    var.assign(arr.get(), line);
    require_extents(var, shape, line);
    return arr;
}

}  // namespace qn::capi
