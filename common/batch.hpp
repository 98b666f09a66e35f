// The batch-module frame: argument types, checked views, the invalid-argument
// error, overflow-checked sizes, transform readers, caller-provided outputs and
// snapshots of inputs they overlap. Every batch module includes this header
// first; its last lines are the names every module source uses.
#pragma once

#include "common/clones.hpp"

#include "common/batch_arrays.hpp"
#include "common/checked_size.hpp"
#include "common/interpreter_lock.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------------------
// Scalar parameters (double, std::int32_t, std::int64_t) convert as pybind11's
// own casters do: an exact int or float directly, any other object through its
// __index__ / __float__, then once more through int() / float() when that
// failed. Two differences, both for arguments whose conversion runs Python code
// that may call back into the module: the thread's stack is tested first, and a
// RecursionError from the conversion ends the call. Declining the argument would
// make it a TypeError and have pybind11 convert it again at every level of the
// nesting: 2**depth conversions in all, a hang at the interpreter's limit. A
// MemoryError from the conversion ends the call too: the argument was not wrong;
// and so does an exception that is no Exception (KeyboardInterrupt, SystemExit).

namespace qn {
// A flag parameter (the caster below): reads as the bool it holds.
struct flag_in {
    bool value = false;
    operator bool() const noexcept { return value; }
};
}  // namespace qn

namespace pybind11 {
namespace detail {

template <class T>
class qn_scalar_caster {
    using py_type = conditional_t<std::is_floating_point<T>::value, double,
                                  conditional_t<sizeof(T) <= sizeof(long), long, long long>>;
    static_assert(std::is_signed<T>::value, "signed scalars only");

public:
    bool load(handle src, bool convert) {
        if (!src) return false;
        PyObject* obj = src.ptr();
        py_type py_value;
        if (std::is_floating_point<T>::value) {
            if (!(convert || PyFloat_Check(obj) || PyLong_Check(obj))) return false;
            if (!PyFloat_CheckExact(obj) && !PyLong_CheckExact(obj)) qn::guard_stack();
            py_value = static_cast<py_type>(qn::parked_if_ended([obj] { return PyFloat_AsDouble(obj); }));
        } else {
            // A float is never truncated to an integer, even in convert mode.
            if (PyFloat_Check(obj) || !(convert || PyLong_Check(obj) || PyIndex_Check(obj))) return false;
            if (!PyLong_CheckExact(obj)) qn::guard_stack();
            py_value = qn::parked_if_ended([obj] {
                return sizeof(T) <= sizeof(long) ? static_cast<py_type>(PyLong_AsLong(obj))
                                                 : static_cast<py_type>(PyLong_AsLongLong(obj));
            });
        }
        const bool py_err = PyErr_Occurred() != nullptr;
        if (py_err || (std::is_integral<T>::value && sizeof(py_type) != sizeof(T) &&
                       py_value != static_cast<py_type>(static_cast<T>(py_value)))) {
            if (py_err) qn::pass_call_ending_error();
            PyErr_Clear();
            if (py_err && convert && PyNumber_Check(obj) != 0) {
                auto tmp = reinterpret_steal<object>(qn::parked_if_ended(
                    [obj] { return std::is_floating_point<T>::value ? PyNumber_Float(obj) : PyNumber_Long(obj); }));
                if (!tmp) qn::pass_call_ending_error();
                PyErr_Clear();
                return load(tmp, false);
            }
            return false;
        }
        value = static_cast<T>(py_value);
        return true;
    }

    static handle cast(T src, return_value_policy /* policy */, handle /* parent */) {
        if (std::is_floating_point<T>::value) return PyFloat_FromDouble(static_cast<double>(src));
        if (sizeof(T) <= sizeof(long)) return PyLong_FromLong(static_cast<long>(src));
        return PyLong_FromLongLong(static_cast<long long>(src));
    }

    PYBIND11_TYPE_CASTER(T, io_name<std::is_integral<T>::value>("typing.SupportsInt | typing.SupportsIndex", "int",
                                                                "typing.SupportsFloat | typing.SupportsIndex",
                                                                "float"));
};

template <>
class type_caster<double> : public qn_scalar_caster<double> {};
template <>
class type_caster<std::int32_t> : public qn_scalar_caster<std::int32_t> {};
template <>
class type_caster<std::int64_t> : public qn_scalar_caster<std::int64_t> {};

// Flags accept what pybind11's bool caster accepts (True, False, NumPy's bool,
// None as false, any object with its own truth value), with the scalars' two
// differences, and a thread CPython ends in a __bool__ stops there as in a
// __float__. pybind11 owns the caster of bool itself, so flags have a type.
template <>
class type_caster<qn::flag_in> {
public:
    bool load(handle src, bool convert) {
        if (!src) return false;
        PyObject* obj = src.ptr();
        if (obj == Py_True || obj == Py_False) {
            value.value = obj == Py_True;
            return true;
        }
        const bool numpy_bool = is_numpy_bool(obj);
        if (!convert && !numpy_bool) return false;
        if (obj == Py_None) {
            value.value = false;
            return true;
        }
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (nb == nullptr || nb->nb_bool == nullptr) return false;
        if (!numpy_bool) qn::guard_stack();
        const int truth = qn::parked_if_ended([obj, nb] { return nb->nb_bool(obj); });
        if (truth == 0 || truth == 1) {
            value.value = truth == 1;
            return true;
        }
        if (PyErr_Occurred()) {
            qn::pass_call_ending_error();
            PyErr_Clear();
        }
        return false;
    }

    static handle cast(qn::flag_in src, return_value_policy /* policy */, handle /* parent */) {
        return handle(src ? Py_True : Py_False).inc_ref();
    }

    PYBIND11_TYPE_CASTER(qn::flag_in, const_name("bool"));

private:
    // NumPy's bool scalar, by name (NumPy 1.x adds an underscore), as pybind11 tests it.
    static bool is_numpy_bool(PyObject* obj) {
        const char* name = Py_TYPE(obj)->tp_name;
        return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
    }
};

}  // namespace detail
}  // namespace pybind11

namespace qn {

namespace py = pybind11;

// What a parameter accepts, in one line each: any array-like, force-cast to an
// aligned C-contiguous array of the element type (common/batch_arrays.hpp).
// Functions take them as const references: pybind11's caster holds each one
// from its conversion to the end of the call, and nothing is copied.
using f64_in = converted_array<double>;
using i8_in = converted_array<std::int8_t>;
using i64_in = converted_array<std::int64_t>;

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

// ---------------------------------------------------------------------------
// Taking an array argument. pybind11 converts the arguments one by one, and a
// later argument's conversion (its __float__, __index__ or __array__) may still
// set an earlier array's dtype, shape or strides in place: the same bytes, read
// at another element size or layout. Every array a call takes is held
// (common/batch_arrays.hpp), so its memory stays where it is until the call
// ends; a body takes each array's view once every argument has converted,
// after checking that the array still is what its conversion gave, and reads
// only the view from then on. Python code the body runs itself (a transform's
// or an output's __array__, NumPy's huge-page switch) may do the same to arrays
// taken before it, which are checked again after it (require_unchanged).

[[noreturn]] inline void changed_during_call(std::string_view name) {
    throw std::runtime_error(std::string(name) + " was changed during the call");
}

template <class T, int Flags, int Required>
void require_unchanged(const held_array<T, Flags, Required>& a, std::string_view name) {
    if (!a.unchanged()) changed_during_call(name);
}

namespace detail {
template <class T, int Flags, int Required>
view<T> copy_view(const held_array<T, Flags, Required>& a) {
    const array_layout& l = a.layout();
    view<T> v;
    v.data = reinterpret_cast<const T*>(l.data);
    v.ndim = l.ndim;
    for (ssize i = 0; i < l.ndim && i < array_layout::max_dims; ++i) v.shape[i] = l.shape[i];
    v.size = static_cast<ssize>(a.size());
    return v;
}
}  // namespace detail

// The view of an array argument, taken once all arguments have converted.
template <class T>
view<T> take(const converted_array<T>& a, std::string_view name) {
    require_unchanged(a, name);
    return detail::copy_view(a);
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
    if (!size_product(a, b, r)) throw std::bad_alloc();
    return r;
}

inline ssize checked_add(ssize a, ssize b) {
    ssize r = 0;
    if (!size_sum(a, b, r)) throw std::bad_alloc();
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

template <class T, int Flags>
T* mutable_data(py::array_t<T, Flags>& a) {
    return static_cast<T*>(a.mutable_data());
}

// A reference to an object Python code handed the call, dropped through
// drop(): its last reference may run Python code again.
class owned_object : public py::object {
public:
    owned_object(py::object&& o) noexcept : py::object(std::move(o)) {}
    owned_object(const owned_object&) = delete;
    owned_object& operator=(const owned_object&) = delete;
    ~owned_object() { drop(release().ptr()); }
};

// Whether NumPy backs its own large arrays with huge pages (its switch, which
// the user may turn off); any failure to ask counts as no, but an exception
// that is no Exception (KeyboardInterrupt) ends the call. Asked with the lock
// held, before anything is allocated. Asking runs Python code (the function
// may have been replaced): ask before taking arrays, or check them after.
inline bool numpy_uses_huge_pages() {
    try {
        owned_object ask = py::object(py::module_::import("numpy._core.multiarray").attr("_get_madvise_hugepage"));
        // A raw call: a thread ended in it must stop before any destructor of ours.
        owned_object answer = py::reinterpret_steal<py::object>(
            parked_if_ended([&ask] { return PyObject_CallNoArgs(ask.ptr()); }));
        if (!answer) throw py::error_already_set();
        py::detail::make_caster<flag_in> truth;
        return truth.load(answer, true) && static_cast<flag_in&>(truth);
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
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

// Whether every value of v[0, n) is finite. v - v is 0.0 for a finite value and
// NaN otherwise, and a NaN stays in a sum: eight independent sums per block keep
// the scan at the speed of the loads, and a bad block ends it. (Internal
// linkage: each module is one unit, and its clones stay its own.)
QN_ROW_KERNEL static bool all_finite(const double* v, ssize n) noexcept {
    constexpr ssize block = 2048, lanes = 8;
    ssize begin = 0;
    for (; begin + block <= n; begin += block) {
        double sums[lanes] = {};
        for (ssize i = begin; i < begin + block; i += lanes) {
            for (ssize k = 0; k < lanes; ++k) sums[k] = sums[k] + (v[i + k] - v[i + k]);
        }
        double total = 0.0;
        for (ssize k = 0; k < lanes; ++k) total = total + sums[k];
        if (!(total == 0.0)) return false;
    }
    for (; begin < n; ++begin) {
        if (!std::isfinite(v[begin])) return false;
    }
    return true;
}

// Rejects a range holding a NaN or infinity.
inline void require_finite(const double* values, ssize count, const std::string& name) {
    if (!all_finite(values, count)) invalid(name + " must contain only finite values");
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

// A transform that may be absent, such as a tool: None leaves `given` false,
// and get() is then null, so the walk skips it instead of multiplying the identity.
struct optional_transform {
    Transform value;
    bool given;
    const Transform* get() const { return given ? &value : nullptr; }
};

inline optional_transform read_optional_transform(py::handle obj, const std::string& name, bool finite = false) {
    const bool given = !obj.is_none();
    return {read_transform(obj, name, finite), given};
}

// ---------------------------------------------------------------------------
// Caller-provided outputs.

// Resolves an optional output: None allocates; otherwise the object is converted
// under NumPy's safe-casting rule and must have exactly `shape` and be writeable.
// `shape_failure`, when given, is the one message for a wrong number of
// dimensions and a wrong extent alike.
template <class T>
held_output<T> resolve_output(py::handle out, const std::vector<ssize>& shape, const std::string& name,
                              const char* conversion_failure, const char* shape_failure = nullptr) {
    // Sizes first, whatever `out` is: no array or buffer description is made for a
    // shape whose bytes or strides cannot be represented.
    checked_elements(shape, sizeof(T));
    if (out.is_none()) {
        std::vector<py::ssize_t> dims(shape.begin(), shape.end());
        return py::reinterpret_steal<held_output<T>>(py::array_t<T, py::array::c_style>(dims).release());
    }
    // Aligned: a misaligned float64 view must not be written through a double*.
    held_output<T> arr = aligned_output<T>(out);
    if (!arr) invalid(name + conversion_failure);
    if (static_cast<std::size_t>(arr.ndim()) != shape.size())
        invalid(shape_failure ? std::string(shape_failure) : name + " has the wrong number of dimensions");
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (arr.shape(static_cast<py::ssize_t>(i)) != shape[i])
            invalid(shape_failure ? std::string(shape_failure) : name + " has the wrong shape");
    }
    if (!arr.writeable()) invalid(name + " must be a writeable array");
    return arr;
}

inline held_output<double> output_array(py::handle out, const std::vector<ssize>& shape, const std::string& name,
                                        const char* shape_failure = nullptr) {
    return resolve_output<double>(out, shape, name, " must be a contiguous float64 NumPy array", shape_failure);
}

// Typed outputs (float64, bool, int8, int64) with the dtype-neutral message.
template <class T>
held_output<T> details_output(py::handle out, const std::vector<ssize>& shape, const std::string& name) {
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

template <class T>
byte_span span_of(const view<T>& v) {
    const char* p = reinterpret_cast<const char*>(v.data);
    return {p, p + v.size * static_cast<ssize>(sizeof(T))};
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

// Typed outputs resolved one after another, each required to share no memory
// with the inputs nor with the outputs resolved before it.
class disjoint_outputs {
public:
    // The inputs' spans, as their views were taken.
    explicit disjoint_outputs(std::initializer_list<byte_span> inputs) : taken_(inputs) {}
    template <class T>
    held_output<T> details(py::handle out, const std::vector<ssize>& shape, const std::string& name) {
        auto resolved = details_output<T>(out, shape, name);
        const byte_span s = span_of(resolved);
        for (const byte_span& t : taken_) {
            if (overlaps(s, t)) invalid(name + " must not overlap an input or another output");
        }
        taken_.push_back(s);
        return resolved;
    }

private:
    std::vector<byte_span> taken_;
};

// An input read in place may share memory with a caller's output (output=qd,
// or a view of it). Such an input is copied before any row is written, so every
// row is computed from the values the caller passed in, whatever the overlap.
class input_snapshots {
public:
    explicit input_snapshots(std::initializer_list<const py::array*> outputs) {
        for (const py::array* out : outputs) outputs_.push_back(span_of(*out));
    }

    template <class T>
    const T* stable(const view<T>& in) {
        const byte_span span = span_of(in);
        for (const byte_span& out : outputs_) {
            if (overlaps(span, out)) {
                const auto bytes = static_cast<std::size_t>(span.end - span.begin);
                copies_.emplace_back((bytes + sizeof(double) - 1) / sizeof(double), 0.0);
                std::memcpy(copies_.back().data(), in.data, bytes);
                return reinterpret_cast<const T*>(copies_.back().data());
            }
        }
        return in.data;
    }

private:
    std::vector<byte_span> outputs_;
    std::deque<std::vector<double>> copies_;  // deque: earlier copies never move
};

// ---------------------------------------------------------------------------
// The interpreter lock is released only around the numeric work. No py::
// object may be created, copied or destroyed inside this scope. A thread the
// finalizing interpreter would end never leaves it (common/interpreter_lock.hpp).
using release_gil = lock_released;

// pybind11 looks NumPy's C API up at its first use, with the lock released in
// a scope of its own that aborts the process if CPython ends the thread there
// (a daemon thread's first call as the interpreter finalizes). Each module
// looks it up as it is imported instead, before any call.
inline void look_up_numpy_api() { static_cast<void>(numpy_api()); }

}  // namespace qn

// What every batch module source starts with: the names its checks and
// registrations use.
namespace py = pybind11;
using namespace pybind11::literals;
using qn::f64_in;
using qn::flag_in;
using qn::i64_in;
using qn::i8_in;
using qn::ssize;

