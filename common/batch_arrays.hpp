// Array parameters of the batch modules: any array-like, force-cast to an
// aligned C-contiguous array of the element type.
//
// A pybind11 array_t parameter pays for an empty NumPy array per argument
// before conversion even starts (its caster default-constructs one), and its
// conversion does not ask for alignment, so a misaligned float64 view would be
// read through a double pointer. converted_array is an array_t with its own
// caster: no throwaway array, an exact ndarray that already qualifies is passed
// on as it is, and everything else goes through NumPy's PyArray_FromAny with
// the flags below. What converts and what is refused is NumPy's decision, as
// before: a failed conversion makes the caster decline the argument, which is
// the registration's TypeError, unless it failed for want of stack or memory.
#pragma once

#include "common/stack_depth.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace qn {

namespace py = pybind11;

// Before a conversion that may run the argument's own Python code: true, with
// RecursionError set (in the interpreter's words), when the thread's stack is
// nearly full, or with MemoryError when it could not be probed for want of memory.
inline bool stack_test_fails() {
    switch (test_stack()) {
        case stack_test::room: return false;
        case stack_test::nearly_full:
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
            return true;
        case stack_test::no_memory: PyErr_NoMemory(); return true;
    }
    return false;
}

// The same for a scalar caster: the error ends the call.
inline void guard_stack() {
    if (stack_test_fails()) throw py::error_already_set();
}

// A conversion that failed for want of stack (RecursionError) or memory
// (MemoryError) ends the call with that error: declining the argument instead
// would report a TypeError, and pybind11 would convert the argument again at
// every level of the nesting. Any other failure declines it.
inline void pass_resource_error() {
    if (PyErr_ExceptionMatches(PyExc_RecursionError) || PyErr_ExceptionMatches(PyExc_MemoryError))
        throw py::error_already_set();
}

template <class T>
class converted_array : public py::array_t<T, py::array::c_style | py::array::forcecast> {
    using base = py::array_t<T, py::array::c_style | py::array::forcecast>;
    using api = py::detail::npy_api;

public:
    using base::base;
    converted_array() = default;
    // Converts like a parameter (array_t's own converting constructor would not
    // ask for alignment); a failure raises the Python error.
    converted_array(const py::object& o) : base(py::reinterpret_steal<base>(convert(o.ptr()))) {  // NOLINT
        if (!this->ptr()) throw py::error_already_set();
    }

    // What NumPy must guarantee about the converted array.
    static constexpr int requirements = api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_;

    // The object converted, or a null array with the Python error cleared
    // (RecursionError and MemoryError are raised).
    static converted_array ensure(py::handle h) {
        auto result = py::reinterpret_steal<converted_array>(convert(h.ptr()));
        if (!result) {
            pass_resource_error();
            PyErr_Clear();
        }
        return result;
    }

    // What pybind11's array_t accepted without conversion: an array (subclasses
    // too) of an equivalent dtype and C-contiguous.
    static bool check_(py::handle h) { return base::check_(h); }

    // A new reference to the converted array, or null with a Python error set.
    static PyObject* convert(PyObject* src) {
        if (src == nullptr) {
            PyErr_SetString(PyExc_ValueError, "cannot convert a null object to an array");
            return nullptr;
        }
        const api& np = api::get();
        if (Py_TYPE(src) == np.PyArray_Type_) {
            const auto* arr = py::detail::array_proxy(src);
            if ((arr->flags & requirements) == requirements) {
                // The builtin descriptor is a singleton: one pointer compare settles
                // the common case; an equivalent but distinct descriptor takes the
                // general road, which passes the array on all the same.
                PyObject* canonical = np.PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
                const bool same = canonical == arr->descr;
                Py_XDECREF(canonical);
                if (same) {
                    Py_INCREF(src);
                    return src;
                }
            }
        }
        // FromAny steals the descriptor; ENSUREARRAY makes a subclass instance a
        // plain ndarray viewing the same memory. It may call the object's __array__.
        if (stack_test_fails()) return nullptr;
        PyObject* descr = np.PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
        if (descr == nullptr) return nullptr;
        return np.PyArray_FromAny_(src, descr, 0, 0,
                                   requirements | api::NPY_ARRAY_FORCECAST_ | api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    }
};

// A caller-provided output converted under NumPy's safe-casting rule to an
// aligned C-contiguous array of T: the array itself when it already is one,
// else a converted copy (the caller's object is then left as it was). A null
// array, with the Python error cleared, when it does not convert (RecursionError
// and MemoryError are raised).
template <class T>
py::array_t<T, py::array::c_style> aligned_output(py::handle out) {
    using api = py::detail::npy_api;
    const api& np = api::get();
    PyObject* descr =
        stack_test_fails() ? nullptr : np.PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
    PyObject* converted =
        descr == nullptr ? nullptr
                         : np.PyArray_FromAny_(out.ptr(), descr, 0, 0,
                                               api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_ |
                                                   api::NPY_ARRAY_ENSUREARRAY_,
                                               nullptr);
    if (converted == nullptr) {
        pass_resource_error();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::array_t<T, py::array::c_style>>(converted);
}

}  // namespace qn

namespace pybind11 {
namespace detail {

// The caster keeps a null array until load() succeeds; the signature text is
// that of the array_t it replaces.
template <class T>
struct pyobject_caster<qn::converted_array<T>> {
    using type = qn::converted_array<T>;
    using shown_as = handle_type_name<array_t<T, array::c_style | array::forcecast>>;

    pyobject_caster() : value(reinterpret_steal<type>(handle())) {}

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        value = type::ensure(src);
        return static_cast<bool>(value);
    }

    static handle cast(const handle& src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }

    PYBIND11_TYPE_CASTER(type, shown_as::name);
};

}  // namespace detail
}  // namespace pybind11
