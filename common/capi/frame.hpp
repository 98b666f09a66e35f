// The interpreter-level frame: modules on the CPython C API that hold the
// interpreter lock throughout, take NumPy arrays read in place through their
// strides and create their arrays by calling NumPy at Python level.
//
// How a module declares its functions (the frame does argument matching, scalar
// conversions, type tests, typed buffers, every error text, traceback entries
// and the import steps; a module writes bodies only):
//
//   #include "common/capi/frame.hpp"
//   #include "common/capi/numpy_calls.hpp"
//   namespace {
//   using namespace qn::capi;
//   QN_ELEMENT_TYPE(DTYPE_t, double);          // the type name quoted by dtype-mismatch messages
//   QN_ELEMENT_TYPE(ITYPE_t, std::int64_t);    // int8_t in _armchain; INT_t likewise
//
//   // Parameters, declared once: the slots the body reads (example_args::x) and
//   // the registration list (example_args::list()) come from the same names.
//   QN_PARAMS(example_args, (x, typed<DTYPE_t>(1)), (y, object()), (idx, typed<ITYPE_t>(1, none)),
//             (steps, int32(10)), (scale, float64(1.0)), (demean, flag(true)), (out, array(none)));
//   const interned k_sum("sum");               // names used at Python level, made once at import
//   const keywords kw_axis{"axis"};            // keyword names for invoke()
//
//   // An internal function: a failure inside adds "<module>._as_matrix" first.
//   ref _as_matrix(call& c, PyObject* obj, array_var<DTYPE_t, 2>& m) {
//       return c.internal("_as_matrix", [&] {
//           ref arr = asarray(c, obj, dtype::f64);  // np.asarray(obj, dtype=np.float64)
//           m.assign(arr.get());                    // typed array variable: type, ndim and dtype checks
//           if (m.shape(0) != 3) raise_value_error("Expected a 3x3 matrix");
//           return arr;
//       });
//   }
//
//   ref example(call& c) {
//       using P = example_args;
//       strided<double, 1> x = c.array<DTYPE_t, 1>(P::x);   // typed array parameter, read in place
//       PyObject* y = c.object(P::y);                        // object parameter (borrowed)
//       int steps = c.i32(P::steps);                         // int32 parameter
//       double scale = c.f64(P::scale);                      // float64 parameter
//       bool demean = c.flag(P::demean);                     // flag parameter
//       if (c.is_none(P::idx)) { ... }                       // typed array defaulting to None
//       const Py_ssize_t n = x.shape[0];
//       if (n == 0) raise_value_error("x must not be empty");   // ValueError; traceback line here
//       array_var<DTYPE_t, 2> m;
//       ref matrix = _as_matrix(c, y, m);
//       array_var<DTYPE_t, 2, access::write> o;                  // writable typed view
//       ref out = make_array(c, o, names::zeros, {n, 3}, dtype::f64);  // np.zeros((n, 3), dtype=np.float64),
//                                                                // bound to o, its extents checked
//       o.store(x(0) * scale + m(0, 0), 0, 0);                   // out[0, 0] = ...; reads: o(i, j)
//       kernel(x, o.view());                                      // Python-free kernels take qn::strided
//       ref sum = np_attr(c, k_sum);                              // np.sum, `np` looked up afresh
//       ref axis = new_int(0);
//       ref total = invoke(sum.get(), {out.get(), axis.get()}, kw_axis);  // np.sum(out, axis=0)
//       ref flat = flatten(out.get());                            // out.reshape(-1)
//       std::int64_t rows = shape_item(y, 0);                     // item 0 of a shape argument
//       return out;                                               // or own(PyTuple_Pack(...))
//   }
//
//   const function functions[] = {
//       function("example", example, example_args::list()),               // __doc__ None
//       function("other", other, other_args::list(), "Do the other thing."),  // with a docstring
//   };
//   }  // namespace
//   QN_INTERPRETER_MODULE(_example, "quillnest.accel", "Accelerated routines for ...", functions)
//
// Parameter kinds inside QN_PARAMS: object() any object, object(none) or object("text")
// with a default; array() an ndarray or subclass, array(none); typed<E>(ndim) an ndarray
// read as E with ndim dimensions through its strides, typed<E>(ndim, none); int32(),
// int32(default); float64(), float64(default); flag(), flag(bool). Required parameters
// come first. Failing steps throw through fail(), check(), own(), raise() or
// raise_value_error() (the Python error is set; the line of the call becomes the
// traceback line); `ref` owns references, array_var owns buffers, so nothing leaks on
// any path, and the call releases the parameters' buffers when it ends. Every array
// made through `np` (the caller may replace it) is bound and checked with make_array or
// require_extents before it is written; writes go through store(), safe for any array.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "common/interpreter_lock.hpp"
#include "common/strided.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace qn::capi {

inline constexpr int max_params = 32;
inline constexpr int max_dims = 8;

// ---------------------------------------------------------------------------
// A thread ended in Python code a body called. CPython 3.13 ends a thread that
// asks for the lock while another thread finalizes the interpreter, with
// pthread_exit, and its forced unwind runs the body's destructors without the
// lock. The first that would touch Python waits there for the process to end
// instead (common/interpreter_lock.hpp). The module's exit callback sets
// `exit_begun` before CPython may end a thread; until then a load is the whole
// test, which keeps a call into the interpreter off every destructor.
inline std::atomic<bool> exit_begun{false};

inline void stop_if_ended() noexcept {
    if (exit_begun.load(std::memory_order_acquire) && PyThreadState_GetUnchecked() == nullptr)
        ::qn::wait_for_process_exit();
}

// ---------------------------------------------------------------------------
// Owning reference: every new reference a body holds lives in one of these.

class ref {
public:
    ref() = default;
    explicit ref(PyObject* owned) noexcept : p_(owned) {}
    static ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return ref(p);
    }
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ref& operator=(ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            ::qn::drop(old);
        }
        return *this;
    }
    // The last reference may run Python code (a __del__): drop() parks a thread
    // CPython ends in it.
    ~ref() {
        if (p_) {
            stop_if_ended();
            ::qn::drop(p_);
        }
    }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Failures. A Python error is set when `raised` is thrown; `line` is the line of
// the failing step, which becomes the traceback entry's line number.

struct raised {
    int line;
};

[[noreturn]] inline void fail(int line = __builtin_LINE()) { throw raised{line}; }
inline PyObject* check(PyObject* p, int line = __builtin_LINE()) {
    if (!p) fail(line);
    return p;
}
inline ref own(PyObject* p, int line = __builtin_LINE()) {
    if (!p) fail(line);
    return ref(p);
}
inline void check_status(int status, int line = __builtin_LINE()) {
    if (status < 0) fail(line);
}
[[noreturn]] void raise(PyObject* type, const char* message, int line = __builtin_LINE());
[[noreturn]] inline void raise_value_error(const char* message, int line = __builtin_LINE()) {
    raise(PyExc_ValueError, message, line);
}

// Sizes from input: overflow raises MemoryError before anything is allocated.
Py_ssize_t checked_add(Py_ssize_t a, Py_ssize_t b, int line = __builtin_LINE());
Py_ssize_t checked_mul(Py_ssize_t a, Py_ssize_t b, int line = __builtin_LINE());
// a + b where either may be negative (an extent plus a signed pad): MemoryError only
// when the sum does not fit.
Py_ssize_t checked_offset(Py_ssize_t a, Py_ssize_t b, int line = __builtin_LINE());

// ---------------------------------------------------------------------------
// Module constants, made once at import: interned names and
// keyword-name tuples. Declare them at namespace scope in the module source.

class interned {
public:
    explicit interned(const char* text);
    interned(const interned&) = delete;
    interned& operator=(const interned&) = delete;
    PyObject* get() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    friend bool create_constants();
    const char* text_;
    PyObject* obj_ = nullptr;
    interned* next_;
};

class keywords {
public:
    keywords(std::initializer_list<const char*> names);
    keywords(const keywords&) = delete;
    keywords& operator=(const keywords&) = delete;
    PyObject* get() const noexcept { return tuple_; }
    Py_ssize_t size() const noexcept { return count_; }

private:
    friend bool create_constants();
    const char* names_[8] = {};
    Py_ssize_t count_ = 0;
    PyObject* tuple_ = nullptr;
    keywords* next_;
};

// Names every interpreter-level module uses.
namespace names {
extern const interned np, asarray, array, empty, zeros, eye, float64, reshape, copy, shape, ndim;
}
extern const keywords kw_dtype;        // ("dtype",)

// ---------------------------------------------------------------------------
// Element types of typed arrays. QN_ELEMENT_TYPE(DTYPE_t, double) declares the
// element type named DTYPE_t (the name the dtype-mismatch message quotes).

struct element_info {
    const char* name;
    char kind;  // '?' bool, 'i' signed, 'u' unsigned, 'f' real, 'c' complex
    Py_ssize_t size;
};

template <class T>
constexpr char kind_of() {
    if constexpr (std::is_same_v<T, bool>) return '?';
    else if constexpr (std::is_floating_point_v<T>) return 'f';
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return 'i';
    else if constexpr (std::is_integral_v<T>) return 'u';
    else return 0;
}

#define QN_ELEMENT_TYPE(NAME, CTYPE)                                                                  \
    struct NAME {                                                                                     \
        using type = CTYPE;                                                                           \
        static constexpr ::qn::capi::element_info info{#NAME, ::qn::capi::kind_of<CTYPE>(),          \
                                                       static_cast<Py_ssize_t>(sizeof(CTYPE))};      \
    }

// ---------------------------------------------------------------------------
// Strided views: qn::strided (common/strided.hpp), byte strides as the buffer
// gives them; reads and writes go through memcpy, so an unaligned element is
// handled correctly and no reference to one is ever formed.

template <class T, int N>
using strided = ::qn::strided<T, N>;

// Where a bound typed array's data pointer, extents and strides are kept (the
// extents and strides in storage of the array's own number of dimensions, copied
// when the array is taken: Python code that runs later may reshape the array, and
// the kernels read these copies only), and what keeps the memory alive until the
// slot is released: the buffer the object exported on the general path, or on the
// NumPy fast path a strong reference to the array. Either way NumPy's resize,
// which refuses an array referenced beyond its caller, cannot free the memory
// while a call reads it.
struct buffer_slot {
    char* data;
    Py_ssize_t* shape;
    Py_ssize_t* strides;
    Py_buffer* held;
    PyObject* owner;
};

template <class T, int N>
strided<T, N> view_of(const buffer_slot& s) noexcept {
    strided<T, N> v;
    v.data = s.data;
    for (int k = 0; k < N; ++k) v.shape[k] = s.shape[k], v.strides[k] = s.strides[k];
    return v;
}

enum class access { read, write };

namespace detail {
// Type test and buffer acquisition with every check and message: on success the
// slot's data pointer, its `ndim` extents and strides and the buffer to release
// (null when none is held) are written; false with a Python error set on failure
// (nothing is held then).
bool acquire(PyObject* obj, const element_info& e, int ndim, bool writable, buffer_slot& slot);
void release(buffer_slot& slot);
bool is_ndarray(PyObject* obj);
}  // namespace detail

// A typed array variable (or, with access::write, a writable typed view): every
// assignment tests the object and acquires its buffer; a failed reassignment
// keeps the previous array. None is stored as an empty value. Small (its extents
// and strides take N places each): a body that calls back into Python keeps its
// variables on the stack through the callback.
template <class E, int N, access A = access::read>
class array_var {
public:
    using T = typename E::type;
    array_var() {
        for (slot& s : slots_) {
            s.view = {nullptr, s.shape, s.strides, nullptr, nullptr};
            for (int k = 0; k < N; ++k) s.shape[k] = s.strides[k] = 0;
        }
    }
    array_var(const array_var&) = delete;
    array_var& operator=(const array_var&) = delete;
    ~array_var() {
        if (obj_) stop_if_ended();
        reset();
    }

    void assign(PyObject* obj, int line = __builtin_LINE()) {
        if (obj == Py_None) {
            reset();
            return;
        }
        if (!detail::is_ndarray(obj)) {
            PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(obj)->tp_name,
                         "numpy.ndarray");
            fail(line);
        }
        // Acquire into the spare slot, so a failure leaves the current array bound.
        if (!detail::acquire(obj, E::info, N, A == access::write, slots_[1 - cur_].view)) fail(line);
        reset();
        cur_ = 1 - cur_;
        Py_INCREF(obj);
        obj_ = obj;
    }
    bool empty() const noexcept { return obj_ == nullptr; }
    PyObject* object() const noexcept { return obj_; }
    Py_ssize_t shape(int k) const noexcept { return slots_[cur_].shape[k]; }
    strided<T, N> view() const noexcept { return view_of<T, N>(slots_[cur_].view); }
    template <class... I>
    T operator()(I... idx) const noexcept {
        return view()(idx...);
    }
    // An element to assign to (v.at(i, j) = x), written by bytes like store().
    template <class... I>
    ::qn::element<T> at(I... idx) const noexcept {
        static_assert(A == access::write, "at() writes: declare the variable with access::write");
        return view().at(idx...);
    }
    template <class... I>
    void store(T value, I... idx) const noexcept {
        static_assert(A == access::write, "store() writes: declare the variable with access::write");
        view().store(value, idx...);
    }

private:
    static_assert(N >= 1 && N <= max_dims, "a typed array variable has 1 to max_dims dimensions");
    struct slot {
        buffer_slot view;  // its extents and strides are the two arrays below
        Py_ssize_t shape[N];
        Py_ssize_t strides[N];
    };
    void reset() {
        if (obj_) detail::release(slots_[cur_].view);
        PyObject* old = obj_;
        obj_ = nullptr;
        ::qn::drop(old);
    }
    slot slots_[2];
    int cur_ = 0;
    PyObject* obj_ = nullptr;
};

// An array variable declared without element type: the object must be an
// ndarray ("Cannot convert <type> to numpy.ndarray" otherwise); its number of
// dimensions, its first and last extents (0 for a scalar) and its element count,
// copied, since Python code may reshape the array in place (and move its
// extents) later on.
struct array_shape {
    int ndim;
    Py_ssize_t first;
    Py_ssize_t last;
    Py_ssize_t size;
};
array_shape ndarray_shape(PyObject* obj, int line = __builtin_LINE());

// ---------------------------------------------------------------------------
// Parameters of a public function.

enum class kind : std::uint8_t { object, array, typed_array, int32, float64, flag };

struct none_t {};
inline constexpr none_t none{};

struct default_value {
    enum class tag : std::uint8_t { required, none, boolean, integer, real, text } t = tag::required;
    long long i = 0;
    double d = 0.0;
    const char* s = nullptr;
    constexpr default_value() = default;
    constexpr default_value(none_t) : t(tag::none) {}
    constexpr default_value(bool b) : t(tag::boolean), i(b ? 1 : 0) {}
    constexpr default_value(int v) : t(tag::integer), i(v) {}
    constexpr default_value(long v) : t(tag::integer), i(v) {}
    constexpr default_value(long long v) : t(tag::integer), i(v) {}
    constexpr default_value(double v) : t(tag::real), d(v) {}
    constexpr default_value(const char* v) : t(tag::text), s(v) {}
};

struct param {
    const char* name;
    kind k;
    const element_info* elem;
    int ndim;
    default_value dflt;
};

namespace params {
inline param object(const char* name, default_value d = {}) { return {name, kind::object, nullptr, 0, d}; }
inline param array(const char* name) { return {name, kind::array, nullptr, 0, {}}; }
inline param array(const char* name, none_t) { return {name, kind::array, nullptr, 0, none}; }
template <class E>
param typed(const char* name, int ndim) {
    return {name, kind::typed_array, &E::info, ndim, {}};
}
template <class E>
param typed(const char* name, int ndim, none_t) {
    return {name, kind::typed_array, &E::info, ndim, none};
}
inline param int32(const char* name) { return {name, kind::int32, nullptr, 0, {}}; }
inline param int32(const char* name, int d) { return {name, kind::int32, nullptr, 0, d}; }
inline param float64(const char* name) { return {name, kind::float64, nullptr, 0, {}}; }
inline param float64(const char* name, double d) { return {name, kind::float64, nullptr, 0, d}; }
inline param flag(const char* name) { return {name, kind::flag, nullptr, 0, {}}; }
inline param flag(const char* name, bool d) { return {name, kind::flag, nullptr, 0, d}; }
inline param flag(const char* name, none_t) { return {name, kind::flag, nullptr, 0, none}; }
}  // namespace params

class call;
using body_fn = ref (*)(call&);

// Unnamed parameter kinds, named by QN_PARAMS below.
namespace kinds {
inline param object(default_value d = {}) { return {nullptr, kind::object, nullptr, 0, d}; }
inline param array() { return {nullptr, kind::array, nullptr, 0, {}}; }
inline param array(none_t) { return {nullptr, kind::array, nullptr, 0, none}; }
template <class E>
param typed(int ndim) {
    return {nullptr, kind::typed_array, &E::info, ndim, {}};
}
template <class E>
param typed(int ndim, none_t) {
    return {nullptr, kind::typed_array, &E::info, ndim, none};
}
inline param int32() { return {nullptr, kind::int32, nullptr, 0, {}}; }
inline param int32(int d) { return {nullptr, kind::int32, nullptr, 0, d}; }
inline param float64() { return {nullptr, kind::float64, nullptr, 0, {}}; }
inline param float64(double d) { return {nullptr, kind::float64, nullptr, 0, d}; }
inline param flag() { return {nullptr, kind::flag, nullptr, 0, {}}; }
inline param flag(bool d) { return {nullptr, kind::flag, nullptr, 0, d}; }
inline param flag(none_t) { return {nullptr, kind::flag, nullptr, 0, none}; }
}  // namespace kinds

inline param named(const char* name, param p) {
    p.name = name;
    return p;
}

struct function {
    const char* name;
    body_fn body;
    std::vector<param> params;
    const char* doc;  // __doc__, or None when null
    int line;         // traceback line of matching, conversion and type-test failures
    function(const char* n, body_fn b, std::initializer_list<param> ps, const char* d = nullptr,
             int l = __builtin_LINE())
        : name(n), body(b), params(ps), doc(d), line(l) {}
    function(const char* n, body_fn b, std::vector<param> ps, const char* d = nullptr, int l = __builtin_LINE())
        : name(n), body(b), params(std::move(ps)), doc(d), line(l) {}
};

struct module;
struct function_object;

// ---------------------------------------------------------------------------
// One call in progress: the matched arguments, converted scalars and acquired
// buffers, in a record sized to the function's own parameters (made by the
// frame on the stack of the call; a callback into Python keeps it there, so it
// stays small). Its destructor releases every buffer.

class call {
public:
    // One parameter: the object matched to it (borrowed) and what the frame made of it.
    struct arg {
        PyObject* value;
        union {
            int i32;
            double f64;
            bool flag;
            buffer_slot* slot;  // typed array parameters (null for None)
        };
    };

    call(const function_object* fn, arg* args, buffer_slot* slots) noexcept
        : fn_(fn), args_(args), slots_(slots) {}
    ~call();
    call(const call&) = delete;
    call& operator=(const call&) = delete;

    PyObject* object(int i) const noexcept { return args_[i].value; }  // borrowed
    bool is_none(int i) const noexcept { return args_[i].value == Py_None; }
    int i32(int i) const noexcept { return args_[i].i32; }
    double f64(int i) const noexcept { return args_[i].f64; }
    bool flag(int i) const noexcept { return args_[i].flag; }
    template <class E, int N>
    strided<typename E::type, N> array(int i) const noexcept {
        return view_of<typename E::type, N>(*args_[i].slot);
    }

    // Module global lookup: the module namespace, then the builtins; NameError otherwise.
    ref global(const interned& name, int line = __builtin_LINE()) const;

    // Runs an internal function of the module: a failure inside adds its entry
    // ("<module>.<name>") first; the caller's entry follows with `line`.
    template <class F>
    auto internal(const char* name, F&& body, int line = __builtin_LINE()) const -> decltype(body()) {
        try {
            return body();
        } catch (const raised& r) {
            add_entry(name, r.line);
            throw raised{line};
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            add_entry(name, line);
            throw raised{line};
        } catch (const std::length_error&) {
            PyErr_NoMemory();
            add_entry(name, line);
            throw raised{line};
        }
    }

    const module& owner() const noexcept;

private:
    friend struct dispatcher;
    void add_entry(const char* function_name, int line) const;

    const function_object* fn_;
    arg* args_;
    buffer_slot* slots_;  // one per typed array parameter, in parameter order
    int acquired_ = 0;    // the first ones hold buffers, released in reverse
};

// ---------------------------------------------------------------------------
// Python-level calls. Each throws `raised` (with the caller's line) on failure.

ref getattr(PyObject* obj, const interned& name, int line = __builtin_LINE());
ref invoke(PyObject* fn, std::initializer_list<PyObject*> args, int line = __builtin_LINE());
// Positional values then keyword values, the keyword names given by `kw`.
ref invoke(PyObject* fn, std::initializer_list<PyObject*> args, const keywords& kw, int line = __builtin_LINE());
ref method(PyObject* obj, const interned& name, std::initializer_list<PyObject*> args, int line = __builtin_LINE());
ref new_int(Py_ssize_t v, int line = __builtin_LINE());
ref new_float(double v, int line = __builtin_LINE());
ref shape_tuple(std::initializer_list<Py_ssize_t> extents, int line = __builtin_LINE());
bool truth(PyObject* obj, int line = __builtin_LINE());

// NumPy through the module global `np`, looked up afresh at every use.
ref np_member(PyObject* np, const interned& name, int line = __builtin_LINE());           // np.<name>, np already looked up
ref np_attr(const call& c, const interned& name, int line = __builtin_LINE());            // np.<name>
ref asarray_f64(const call& c, PyObject* obj, int line = __builtin_LINE());               // np.asarray(obj, dtype=np.float64)
ref new_f64(const call& c, const interned& ctor, std::initializer_list<Py_ssize_t> shape,
            int line = __builtin_LINE());                                                  // np.empty/zeros(shape, dtype=np.float64)
ref eye_f64(const call& c, Py_ssize_t n, int line = __builtin_LINE());                     // np.eye(n, dtype=np.float64)
ref array_f64(const call& c, std::initializer_list<double> values, int line = __builtin_LINE());  // np.array([...], dtype=np.float64)

// `shape`[i] as a signed 64-bit integer (list/tuple items by position, bounds-checked;
// other objects through their item access), integer conversion as for int32 parameters.
std::int64_t shape_item(PyObject* shape, Py_ssize_t i, int line = __builtin_LINE());

// ---------------------------------------------------------------------------
// Module definition. Plain data: the PyModuleDef comes first.

// NumPy as the module's exec step bound it to `np`, and NumPy's own functions taken
// from the modules that define them (null where not found). The NumPy helpers
// make an array directly only where `np` and the function it gives are these very
// objects; a replaced `np` or a patched function is always called.
struct numpy_originals {
    PyObject* module;  // the numpy module bound to `np` at exec
    PyObject* empty;
    PyObject* zeros;
    PyObject* eye;
    PyObject* full;
    PyObject* array;
    PyObject* asarray;
    PyObject* ascontiguousarray;
    PyObject* empty_like;
};

struct module {
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    const char* short_name;   // "_armchain"
    const char* package;      // "quillnest.robotics"
    const function* functions;
    std::size_t function_count;
    // Process-lifetime state.
    std::int64_t interpreter_id;
    PyObject* instance;      // the module object once exec succeeded
    PyObject* dict;          // its namespace (borrowed from instance)
    PyObject* builtins;      // the builtins module
    PyTypeObject* ndarray;   // numpy.ndarray
    numpy_originals numpy;   // for the helpers' direct paths
    char full_name[128];     // "quillnest.robotics._armchain"
    char file_name[128];     // "quillnest/robotics/_armchain"
};

module make_module(const char* short_name, const char* package, const char* doc, const function* functions,
                   std::size_t count);
PyObject* module_init(module& m, PyObject* (*create)(PyObject*, PyModuleDef*), int (*exec)(PyObject*));
PyObject* module_create(module& m, PyObject* spec);
int module_exec(module& m, PyObject* module_object);

}  // namespace qn::capi

#define QN_INTERPRETER_MODULE(NAME, PACKAGE, DOC, FUNCTIONS)                                                 \
    static ::qn::capi::module qn_module_##NAME = ::qn::capi::make_module(                                   \
        #NAME, PACKAGE, DOC, FUNCTIONS, sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0]));                          \
    static PyObject* qn_create_##NAME(PyObject* spec, PyModuleDef*) {                                       \
        return ::qn::capi::module_create(qn_module_##NAME, spec);                                           \
    }                                                                                                       \
    static int qn_exec_##NAME(PyObject* m) { return ::qn::capi::module_exec(qn_module_##NAME, m); }        \
    PyMODINIT_FUNC PyInit_##NAME(void) {                                                                    \
        return ::qn::capi::module_init(qn_module_##NAME, qn_create_##NAME, qn_exec_##NAME);                \
    }

// A function's parameters, declared once:
//
//   QN_PARAMS(im2col_args, (X, typed<DTYPE_t>(4)), (kernel_size, int32()), (stride, int32(1)));
//
// gives the slot of each parameter to the body (im2col_args::X, im2col_args::stride)
// and the registration list to the table (im2col_args::list()), both from the same
// names, so a body can never read another parameter's slot.
#define QN_PARAMS(NAME, ...)                                                                              \
    struct NAME {                                                                                         \
        enum : int { QN_PARAMS_EACH_(QN_PARAMS_SLOT_, __VA_ARGS__) count };                                \
        static std::vector<::qn::capi::param> list() {                                                    \
            using namespace ::qn::capi::kinds;                                                             \
            return {QN_PARAMS_EACH_(QN_PARAMS_ITEM_, __VA_ARGS__)};                                        \
        }                                                                                                 \
    }
#define QN_PARAMS_SLOT_(entry) QN_PARAMS_FIRST_ entry,
#define QN_PARAMS_FIRST_(name, ...) name
#define QN_PARAMS_ITEM_(entry) ::qn::capi::named(QN_PARAMS_NAMED_ entry),
#define QN_PARAMS_NAMED_(name, ...) #name, __VA_ARGS__
#define QN_PARAMS_EACH_(F, ...) QN_PARAMS_PICK_(__VA_ARGS__, QN_PARAMS_24_, QN_PARAMS_23_, QN_PARAMS_22_,      \
    QN_PARAMS_21_, QN_PARAMS_20_, QN_PARAMS_19_, QN_PARAMS_18_, QN_PARAMS_17_, QN_PARAMS_16_, QN_PARAMS_15_,   \
    QN_PARAMS_14_, QN_PARAMS_13_, QN_PARAMS_12_, QN_PARAMS_11_, QN_PARAMS_10_, QN_PARAMS_9_, QN_PARAMS_8_,     \
    QN_PARAMS_7_, QN_PARAMS_6_, QN_PARAMS_5_, QN_PARAMS_4_, QN_PARAMS_3_, QN_PARAMS_2_, QN_PARAMS_1_)(F, __VA_ARGS__)
#define QN_PARAMS_PICK_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, \
                        a20, a21, a22, a23, a24, M, ...) M
#define QN_PARAMS_1_(F, x) F(x)
#define QN_PARAMS_2_(F, x, ...) F(x) QN_PARAMS_1_(F, __VA_ARGS__)
#define QN_PARAMS_3_(F, x, ...) F(x) QN_PARAMS_2_(F, __VA_ARGS__)
#define QN_PARAMS_4_(F, x, ...) F(x) QN_PARAMS_3_(F, __VA_ARGS__)
#define QN_PARAMS_5_(F, x, ...) F(x) QN_PARAMS_4_(F, __VA_ARGS__)
#define QN_PARAMS_6_(F, x, ...) F(x) QN_PARAMS_5_(F, __VA_ARGS__)
#define QN_PARAMS_7_(F, x, ...) F(x) QN_PARAMS_6_(F, __VA_ARGS__)
#define QN_PARAMS_8_(F, x, ...) F(x) QN_PARAMS_7_(F, __VA_ARGS__)
#define QN_PARAMS_9_(F, x, ...) F(x) QN_PARAMS_8_(F, __VA_ARGS__)
#define QN_PARAMS_10_(F, x, ...) F(x) QN_PARAMS_9_(F, __VA_ARGS__)
#define QN_PARAMS_11_(F, x, ...) F(x) QN_PARAMS_10_(F, __VA_ARGS__)
#define QN_PARAMS_12_(F, x, ...) F(x) QN_PARAMS_11_(F, __VA_ARGS__)
#define QN_PARAMS_13_(F, x, ...) F(x) QN_PARAMS_12_(F, __VA_ARGS__)
#define QN_PARAMS_14_(F, x, ...) F(x) QN_PARAMS_13_(F, __VA_ARGS__)
#define QN_PARAMS_15_(F, x, ...) F(x) QN_PARAMS_14_(F, __VA_ARGS__)
#define QN_PARAMS_16_(F, x, ...) F(x) QN_PARAMS_15_(F, __VA_ARGS__)
#define QN_PARAMS_17_(F, x, ...) F(x) QN_PARAMS_16_(F, __VA_ARGS__)
#define QN_PARAMS_18_(F, x, ...) F(x) QN_PARAMS_17_(F, __VA_ARGS__)
#define QN_PARAMS_19_(F, x, ...) F(x) QN_PARAMS_18_(F, __VA_ARGS__)
#define QN_PARAMS_20_(F, x, ...) F(x) QN_PARAMS_19_(F, __VA_ARGS__)
#define QN_PARAMS_21_(F, x, ...) F(x) QN_PARAMS_20_(F, __VA_ARGS__)
#define QN_PARAMS_22_(F, x, ...) F(x) QN_PARAMS_21_(F, __VA_ARGS__)
#define QN_PARAMS_23_(F, x, ...) F(x) QN_PARAMS_22_(F, __VA_ARGS__)
#define QN_PARAMS_24_(F, x, ...) F(x) QN_PARAMS_23_(F, __VA_ARGS__)
