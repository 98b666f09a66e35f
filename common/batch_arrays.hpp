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
// the registration's TypeError, unless the failure ends the call
// (pass_call_ending_error).
#pragma once

#include "common/interpreter_lock.hpp"
#include "common/stack_depth.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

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

// What ends the call instead of declining an argument whose conversion failed:
// a failure for want of stack (RecursionError) or memory (MemoryError), and an
// exception that is no Exception at all (KeyboardInterrupt from Ctrl-C or a
// signal handler, SystemExit). Declining the argument would report a TypeError,
// lose the interrupt, and have pybind11 convert the argument again at every
// level of a nesting. Any other failure declines it.
inline void pass_call_ending_error() {
    if (PyErr_ExceptionMatches(PyExc_RecursionError) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
        !PyErr_ExceptionMatches(PyExc_Exception))
        throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Holding an array for the length of a call. Python code may run between any
// two steps of a call (a later argument's conversion, a transform's or an
// output's __array__, another thread while the lock is released), and NumPy
// lets it resize an array in place, moving its memory, whenever it counts no
// more than two references: the caller's and the resizing code's own. A held
// array therefore keeps a second reference to the array that owns its memory
// (itself, or the owner its view was made from), which makes NumPy refuse any
// such resize for as long as the holder lives. It also records where the
// memory was and how it was laid out when it was taken, so that a change made
// in place (its dtype, shape or flags) is found by comparing, not trusted.

// pybind11's table of NumPy's C functions, looked up once per module: its own
// accessor costs hundreds of instructions a call.
inline const py::detail::npy_api& numpy_api() {
    static const py::detail::npy_api& api = py::detail::npy_api::get();
    return api;
}

// How an array stood when it was taken: its memory, element type, extents and
// the flags it must keep.
struct array_layout {
    static constexpr int max_dims = 8;  // views copy at most this many extents
    const char* data = nullptr;
    PyObject* descr = nullptr;  // NumPy's builtin descriptor of the element type
    int flags = 0;
    int ndim = 0;
    py::ssize_t shape[max_dims] = {};

    // Written field by field in place: a layout built aside and copied in is
    // read back in wide loads that stall on the narrow stores just made.
    void record(PyObject* a, PyObject* element_descr, int required_flags) {
        const auto* arr = py::detail::array_proxy(a);
        data = arr->data;
        descr = element_descr;
        flags = required_flags;
        ndim = arr->nd;
        for (int i = 0; i < arr->nd && i < max_dims; ++i) shape[i] = arr->dimensions[i];
    }

    // Whether `a` still is what was taken: the same memory and extents, the
    // element type (one pointer compare for the builtin descriptor most arrays
    // carry) and the required flags.
    bool holds(PyObject* a) const {
        const auto* arr = py::detail::array_proxy(a);
        if (arr->data != data || arr->nd != ndim || (arr->flags & flags) != flags) return false;
        for (int i = 0; i < ndim && i < max_dims; ++i) {
            if (arr->dimensions[i] != shape[i]) return false;
        }
        return arr->descr == descr || (descr && numpy_api().PyArray_EquivTypes_(arr->descr, descr));
    }
};

namespace detail {

// NumPy's builtin descriptor of T, one object for the process.
template <class T>
PyObject* builtin_descr() {
    static PyObject* const descr =
        numpy_api().PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
    return descr;
}

// The array owning the memory `a` views: `a` itself, or the first owner down
// its chain of bases, followed through memoryviews to the object that exports
// their buffer (NumPy does not count a buffer export as a reference). Null when
// no array owns it: memory exported by another object, which keeps it while it
// is viewed. A chain cannot loop (a base is set when its view is made), and
// NumPy keeps a link per change of subclass, so the walk has no bound.
inline PyObject* memory_owner(PyObject* a) {
    const auto& np = numpy_api();
    for (;;) {
        const auto* arr = py::detail::array_proxy(a);
        if (arr->flags & py::detail::npy_api::NPY_ARRAY_OWNDATA_) return a;
        PyObject* base = arr->base;
        while (base != nullptr && PyMemoryView_Check(base)) base = PyMemoryView_GET_BASE(base);
        if (base == nullptr || !np.PyArray_Check_(base)) return nullptr;
        a = base;
    }
}

}  // namespace detail

// An array a call took, with the flags it requires (inputs: C-contiguous and
// aligned; outputs: writeable too). Copies hold as the original does.
template <class T, int Flags, int Required>
class held_array : public py::array_t<T, Flags> {
    using base = py::array_t<T, Flags>;

public:
    // Null, as a caster starts.
    held_array() : base(py::handle(), py::object::stolen_t{}) {}
    held_array(py::handle h, py::object::stolen_t) : base(h, py::object::stolen_t{}) { hold(); }
    held_array(py::handle h, py::object::borrowed_t) : base(h, py::object::borrowed_t{}) { hold(); }
    held_array(const held_array&) = default;
    held_array(held_array&&) = default;
    held_array& operator=(const held_array& other) {
        held_array copy(other);
        return *this = std::move(copy);
    }
    held_array& operator=(held_array&& other) noexcept {
        if (this != &other) {
            let_go();
            this->m_ptr = other.release().ptr();
            owner_ = std::move(other.owner_);
            layout_ = other.layout_;
        }
        return *this;
    }
    ~held_array() { let_go(); }

    // Whether the array still is as it was taken.
    bool unchanged() const { return layout_.holds(this->ptr()); }
    const array_layout& layout() const { return layout_; }

protected:
    // Holds `stolen` (a new reference, or null) in place of what was held.
    void reset(PyObject* stolen) {
        let_go();
        this->m_ptr = stolen;
        hold();
    }

private:
    // The last reference to a converted array may be the last to what its
    // __array__ gave (a __del__ then runs): both drops go through drop().
    void let_go() noexcept {
        drop(owner_.release().ptr());
        drop(this->release().ptr());
    }

    void hold() {
        if (!this->ptr()) return;
        layout_.record(this->ptr(), detail::builtin_descr<T>(), Required);
        if (PyObject* owner = detail::memory_owner(this->ptr())) owner_ = py::reinterpret_borrow<py::object>(owner);
    }

    py::object owner_;
    array_layout layout_;
};

inline constexpr int read_flags =
    py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
inline constexpr int write_flags = read_flags | py::detail::npy_api::NPY_ARRAY_WRITEABLE_;

// A caller's output as written: C-contiguous, aligned, writeable.
template <class T>
using held_output = held_array<T, py::array::c_style, write_flags>;

template <class T>
class converted_array : public held_array<T, py::array::c_style | py::array::forcecast, read_flags> {
    using base = held_array<T, py::array::c_style | py::array::forcecast, read_flags>;
    using api = py::detail::npy_api;

public:
    using base::base;
    converted_array() = default;

    // What NumPy must guarantee about the converted array.
    static constexpr int requirements = read_flags;

    // Holds `h` converted; false, with the Python error cleared, when it does not
    // convert (an error that ends the call is raised).
    bool assign(py::handle h) {
        this->reset(convert(h.ptr()));
        if (*this) return true;
        pass_call_ending_error();
        PyErr_Clear();
        return false;
    }

    // The object converted, or a null array (as assign()).
    static converted_array ensure(py::handle h) {
        converted_array result;
        result.assign(h);
        return result;
    }

    // What pybind11's array_t accepted without conversion: an array (subclasses
    // too) of an equivalent dtype and C-contiguous.
    static bool check_(py::handle h) { return py::array_t<T, py::array::c_style | py::array::forcecast>::check_(h); }

    // A new reference to the converted array, or null with a Python error set.
    static PyObject* convert(PyObject* src) {
        if (src == nullptr) {
            PyErr_SetString(PyExc_ValueError, "cannot convert a null object to an array");
            return nullptr;
        }
        const api& np = numpy_api();
        if (Py_TYPE(src) == np.PyArray_Type_) {
            const auto* arr = py::detail::array_proxy(src);
            // The builtin descriptor is a singleton: one pointer compare settles
            // the common case; an equivalent but distinct descriptor takes the
            // general road, which passes the array on all the same.
            if ((arr->flags & requirements) == requirements && arr->descr == detail::builtin_descr<T>()) {
                Py_INCREF(src);
                return src;
            }
        }
        // FromAny steals the descriptor; ENSUREARRAY makes a subclass instance a
        // plain ndarray viewing the same memory. It may call the object's __array__.
        if (stack_test_fails()) return nullptr;
        PyObject* descr = np.PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
        if (descr == nullptr) return nullptr;
        // Runs Python code, or a NumPy cast without the lock: a thread CPython
        // ends in it stops there (common/interpreter_lock.hpp).
        return parked_if_ended([&] {
            return np.PyArray_FromAny_(src, descr, 0, 0,
                                       requirements | api::NPY_ARRAY_FORCECAST_ | api::NPY_ARRAY_ENSUREARRAY_, nullptr);
        });
    }
};

// A caller-provided output converted under NumPy's safe-casting rule to an
// aligned C-contiguous array of T: the array itself when it already is one,
// else a converted copy (the caller's object is then left as it was). A null
// array, with the Python error cleared, when it does not convert (an error that
// ends the call is raised).
template <class T>
held_output<T> aligned_output(py::handle out) {
    using api = py::detail::npy_api;
    const api& np = numpy_api();
    PyObject* descr =
        stack_test_fails() ? nullptr : np.PyArray_DescrFromType_(py::detail::npy_format_descriptor<T>::value);
    PyObject* converted = descr == nullptr ? nullptr : parked_if_ended([&] {
        return np.PyArray_FromAny_(out.ptr(), descr, 0, 0,
                                   api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_ |
                                       api::NPY_ARRAY_ENSUREARRAY_,
                                   nullptr);
    });
    if (converted == nullptr) {
        pass_call_ending_error();
        PyErr_Clear();
    }
    return py::reinterpret_steal<held_output<T>>(converted);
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

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        return value.assign(src);
    }

    static handle cast(const handle& src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }

    PYBIND11_TYPE_CASTER(type, shown_as::name);
};

}  // namespace detail
}  // namespace pybind11
