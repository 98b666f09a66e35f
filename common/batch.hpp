// The batch-module frame: argument types, checked views, the invalid-argument
// error, overflow-checked sizes, transform readers and caller-provided outputs.
// Every batch module includes this header first.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn {

namespace py = pybind11;
using ssize = std::int64_t;

// What a parameter accepts, in one line each: any array-like, force-cast to a
// C-contiguous array of the element type.
using f64_in = py::array_t<double, py::array::c_style | py::array::forcecast>;
using i8_in = py::array_t<std::int8_t, py::array::c_style | py::array::forcecast>;
using i64_in = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using f64_out = py::array_t<double, py::array::c_style>;

// A module check failed: pybind11 turns std::invalid_argument into ValueError.
[[noreturn]] inline void invalid(const std::string& message) { throw std::invalid_argument(message); }

// ---------------------------------------------------------------------------
// Checked views: the number of dimensions is known before any extent is read.

template <class T>
struct view {
    const T* data = nullptr;
    ssize ndim = 0;
    ssize shape[8] = {};
    ssize size = 1;

    // Extent of axis i; callers check ndim first (require_ndim / require_vector).
    ssize extent(ssize i) const { return shape[i]; }
    ssize length() const { return shape[0]; }
};

template <class T, int Flags>
view<T> view_of(const py::array_t<T, Flags>& a) {
    view<T> v;
    v.data = a.data();
    v.ndim = static_cast<ssize>(a.ndim());
    const py::ssize_t* sh = a.shape();
    for (ssize i = 0; i < static_cast<ssize>(a.ndim()) && i < 8; ++i) v.shape[i] = sh[i];
    v.size = static_cast<ssize>(a.size());
    return v;
}

template <class T>
inline void require_vector(const view<T>& v, const char* name) {
    if (v.ndim != 1) invalid(std::string(name) + " must be a 1D array");
}

template <class T>
inline bool has_shape(const view<T>& v, std::initializer_list<ssize> expected) {
    if (v.ndim != static_cast<ssize>(expected.size())) return false;
    ssize i = 0;
    for (ssize e : expected) {
        if (e >= 0 && v.shape[i] != e) return false;
        ++i;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sizes from input: every product is checked before it becomes an allocation.

inline ssize checked_mul(ssize a, ssize b) {
    ssize r = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

inline ssize checked_add(ssize a, ssize b) {
    ssize r = 0;
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

// Element count of a shape; refuses (MemoryError) a total no allocation could hold.
// The byte strides of every axis must fit too, even when another extent is zero
// and the array holds nothing: (0, 2**60) float64 has a row stride of 2**63 bytes.
template <class Extents>
inline ssize checked_elements(const Extents& shape, std::size_t item_size) {
    ssize n = 1, span = static_cast<ssize>(item_size);
    for (ssize e : shape) {
        n = checked_mul(n, e);
        span = checked_mul(span, e > 0 ? e : 1);
    }
    return n;
}
inline ssize checked_elements(std::initializer_list<ssize> shape, std::size_t item_size) {
    return checked_elements<std::initializer_list<ssize>>(shape, item_size);
}

// A new C-contiguous uninitialised result; the caller writes every element.
template <class T>
py::array_t<T> new_array(std::initializer_list<ssize> shape) {
    checked_elements(shape, sizeof(T));
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    return py::array_t<T>(dims);
}

template <class T>
T* mutable_data(py::array_t<T>& a) {
    return static_cast<T*>(a.mutable_data());
}

// ---------------------------------------------------------------------------
// Homogeneous transforms, 16 values row-major.

struct Transform {
    double m[16];
    static Transform identity() {
        Transform t{};
        t.m[0] = t.m[5] = t.m[10] = t.m[15] = 1.0;
        return t;
    }
};

// Rejects the first NaN or infinity of a float64 range.
inline void require_finite(const double* values, ssize count, const std::string& name) {
    for (ssize i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) invalid(name + " must contain only finite values");
    }
}

// Reads an optional 4x4 transform argument; None is the identity.
// `finite` adds the finiteness check of the dynamics modules.
inline Transform read_transform(py::handle obj, const std::string& name, bool finite = false) {
    Transform t = Transform::identity();
    if (obj.is_none()) return t;
    // ensure() clears NumPy's error when the object cannot be converted.
    f64_in arr = f64_in::ensure(obj);
    if (!arr) invalid(name + " must be array-like");
    if (arr.ndim() != 2 || arr.shape(0) != 4 || arr.shape(1) != 4) invalid(name + " must have shape (4, 4)");
    if (finite) require_finite(arr.data(), 16, name);
    std::memcpy(t.m, arr.data(), sizeof t.m);
    return t;
}

// ---------------------------------------------------------------------------
// Caller-provided outputs.

// Resolves an optional output: None allocates; otherwise the object is converted
// under NumPy's safe-casting rule and must have exactly `shape` and be writeable.
template <class T>
py::array_t<T, py::array::c_style> resolve_output(py::handle out, const std::vector<ssize>& shape,
                                                   const std::string& name, const char* conversion_failure) {
    using out_t = py::array_t<T, py::array::c_style>;
    // Sizes first, whatever `out` is: no array or buffer description is made for a
    // shape whose bytes or strides cannot be represented.
    checked_elements(shape, sizeof(T));
    if (out.is_none()) {
        std::vector<py::ssize_t> dims(shape.begin(), shape.end());
        return out_t(dims);
    }
    out_t arr = out_t::ensure(out);
    if (!arr) invalid(name + conversion_failure);
    if (static_cast<std::size_t>(arr.ndim()) != shape.size()) invalid(name + " has the wrong number of dimensions");
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (arr.shape(static_cast<py::ssize_t>(i)) != shape[i]) invalid(name + " has the wrong shape");
    }
    if (!arr.writeable()) invalid(name + " must be a writeable array");
    return arr;
}

inline py::array_t<double, py::array::c_style> output_array(py::handle out, const std::vector<ssize>& shape,
                                                            const std::string& name) {
    return resolve_output<double>(out, shape, name, " must be a contiguous float64 NumPy array");
}

// Typed outputs (float64, bool, int8, int64) with the dtype-neutral message.
template <class T>
py::array_t<T, py::array::c_style> details_output(py::handle out, const std::vector<ssize>& shape,
                                                  const std::string& name) {
    return resolve_output<T>(out, shape, name, " must be a contiguous array with the expected dtype");
}

// Byte range of an array's data, for overlap tests between outputs and inputs.
struct byte_span {
    const char* begin = nullptr;
    const char* end = nullptr;
};

inline byte_span span_of(const py::array& a) {
    const char* p = static_cast<const char*>(a.data());
    return {p, p + a.nbytes()};
}

inline bool overlaps(const byte_span& x, const byte_span& y) {
    return x.begin != x.end && y.begin != y.end && x.begin < y.end && y.begin < x.end;
}

// Refuses an output whose memory overlaps any of the given arrays: results
// would otherwise depend on the order in which rows are read and written.
inline void require_disjoint(const py::array& out, std::initializer_list<const py::array*> others,
                             const std::string& name) {
    const byte_span o = span_of(out);
    for (const py::array* a : others) {
        if (a && a->ptr() && overlaps(o, span_of(*a))) invalid(name + " must not overlap an input or another output");
    }
}

// ---------------------------------------------------------------------------
// The interpreter lock is released only around the numeric work. No py::
// object may be created, copied or destroyed inside this scope.
using release_gil = py::gil_scoped_release;

}  // namespace qn
