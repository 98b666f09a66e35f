// NumPy calls through the module global `np`: those frame.hpp declares and
// those of any element type (numpy_calls.hpp).
//
// Direct paths: where `np` is the numpy module bound at exec and the function and
// element type it gives are NumPy's own objects, an array is made with NumPy's C
// interface by the very routine the Python-level call ends in (PyArray_Empty,
// PyArray_Zeros, PyArray_NewLikeArray, PyArray_Newshape), so the result has the
// same dtype object, flags, shape, strides and values; and an array NumPy would
// return unchanged is returned unchanged. Anything else calls `np`.
#include "common/capi/numpy_api.hpp"

#include "common/capi/internal.hpp"
#include "common/capi/numpy_calls.hpp"

namespace qn::capi {

namespace {

// The canonical descriptor of an element type and the scalar type `np` names it by:
// np.float64, np.intp and np.int64 convert to exactly these descriptors.
struct element_type {
    PyObject* scalar;
    PyArray_Descr* descr;  // borrowed: NumPy's builtin descriptors live as long as NumPy
};

element_type element_of(dtype t) {
    const int num = t == dtype::intp ? NPY_INTP : t == dtype::i64 ? NPY_INT64 : NPY_DOUBLE;
    PyArray_Descr* d = PyArray_DescrFromType(num);
    Py_DECREF(d);
    return {reinterpret_cast<PyObject*>(d->typeobj), d};
}

// `fn`, read from `np`, is NumPy's own `original` and `np` the numpy bound at exec.
bool is_own(const call& c, PyObject* np, PyObject* fn, PyObject* original) {
    return original && fn == original && np == c.owner().numpy.module;
}

// An exact ndarray holding the canonical descriptor of `e`.
bool has_canonical(PyObject* obj, const element_type& e) {
    return PyArray_CheckExact(obj) && PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj)) == e.descr;
}

// np.empty / np.zeros of `shape` (C order) as NumPy's own functions make it; empty when a
// negative extent asks for NumPy's own error.
template <class Extents>
ref direct_new(bool zeros, const Extents& shape, PyArray_Descr* descr, int line) {
    npy_intp dims[max_dims];
    int nd = 0;
    for (Py_ssize_t e : shape) {
        if (e < 0 || nd == max_dims) return ref();
        dims[nd++] = e;
    }
    Py_INCREF(descr);  // stolen by the constructor
    PyObject* a = zeros ? PyArray_Zeros(nd, dims, descr, 0) : PyArray_Empty(nd, dims, descr, 0);
    return own(a, line);
}

double* doubles_of(const ref& a) {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// `name` of the first of the modules that imports (the NumPy 1.x location second);
// null, with no error left, when neither has it.
PyObject* defined_in(const char* where, const char* where_1x, const char* name) {
    PyObject* module = PyImport_ImportModule(where);
    if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        module = PyImport_ImportModule(where_1x);
    }
    PyObject* f = nullptr;
    if (!module || PyObject_GetOptionalAttrString(module, name, &f) < 0) f = nullptr;
    Py_XDECREF(module);
    PyErr_Clear();
    return f;
}

}  // namespace

bool numpy_own(const call& c, const interned& name) {
    const module& m = c.owner();
    const numpy_originals& o = m.numpy;
    PyObject* original = &name == &names::empty ? o.empty
                         : &name == &names::zeros ? o.zeros
                         : &name == &names::eye ? o.eye
                         : &name == &names::full ? o.full
                         : &name == &names::array ? o.array
                         : &name == &names::asarray ? o.asarray
                         : &name == &names::ascontiguousarray ? o.ascontiguousarray
                         : &name == &names::empty_like ? o.empty_like
                                                         : nullptr;
    if (!original || !o.module) return false;
    // Borrowed reads: the numpy module holds its attributes while the call runs.
    PyObject* np = PyDict_GetItemWithError(m.dict, names::np.get());
    if (np != o.module) {
        PyErr_Clear();
        return false;
    }
    PyObject* ns = PyModule_GetDict(np);
    PyObject* fn = PyDict_GetItemWithError(ns, name.get());
    PyObject* f64 = fn ? PyDict_GetItemWithError(ns, names::float64.get()) : nullptr;
    PyErr_Clear();
    return fn == original && f64 == element_of(dtype::f64).scalar;
}

namespace detail {

void capture_numpy(module& m, PyObject* np) {
    numpy_originals& o = m.numpy;
    const char* core = "numpy._core.multiarray";
    const char* core_1x = "numpy.core.multiarray";
    Py_XSETREF(o.module, Py_NewRef(np));
    Py_XSETREF(o.empty, defined_in(core, core_1x, "empty"));
    Py_XSETREF(o.zeros, defined_in(core, core_1x, "zeros"));
    Py_XSETREF(o.array, defined_in(core, core_1x, "array"));
    Py_XSETREF(o.asarray, defined_in(core, core_1x, "asarray"));
    Py_XSETREF(o.ascontiguousarray, defined_in(core, core_1x, "ascontiguousarray"));
    Py_XSETREF(o.empty_like, defined_in(core, core_1x, "empty_like"));
    Py_XSETREF(o.full, defined_in("numpy._core.numeric", "numpy.core.numeric", "full"));
    Py_XSETREF(o.eye, defined_in("numpy.lib._twodim_base_impl", "numpy.lib.twodim_base", "eye"));
}

}  // namespace detail

// An attribute of `np`. On a plain module object an ordinary name is found in the
// module's namespace (ModuleType's own attributes are all dunder names), so the
// namespace is read directly; any other object, a dunder name or a name missing
// there (a module-level __getattr__) takes the full attribute lookup.
ref np_member(PyObject* np, const interned& name, int line) {
    const char* text = name.text();
    if (PyModule_CheckExact(np) && !(text[0] == '_' && text[1] == '_')) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(PyModule_GetDict(np), name.get(), &value) < 0) fail(line);
        if (value) return ref(value);
    }
    return getattr(np, name, line);
}

ref np_attr(const call& c, const interned& name, int line) {
    ref np = c.global(names::np, line);
    return np_member(np.get(), name, line);
}

ref asarray_f64(const call& c, PyObject* obj, int line) { return asarray(c, obj, dtype::f64, line); }

ref new_f64(const call& c, const interned& ctor, std::initializer_list<Py_ssize_t> shape, int line) {
    return new_array(c, ctor, shape, dtype::f64, line);
}

ref eye_f64(const call& c, Py_ssize_t n, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::eye, line);
    ref dtype = np_member(c.global(names::np, line).get(), names::float64, line);
    const element_type f64 = element_of(dtype::f64);
    if (n >= 0 && dtype.get() == f64.scalar && is_own(c, np.get(), fn.get(), c.owner().numpy.eye)) {
        // np.eye is np.zeros((n, n)) with ones written on the diagonal.
        ref m = direct_new(true, std::initializer_list<Py_ssize_t>{n, n}, f64.descr, line);
        double* data = doubles_of(m);
        for (Py_ssize_t i = 0; i < n; ++i) data[i * (n + 1)] = 1.0;
        return m;
    }
    ref size = new_int(n, line);
    return invoke(fn.get(), {size.get(), dtype.get()}, kw_dtype, line);
}

ref array_f64(const call& c, std::initializer_list<double> values, int line) {
    const Py_ssize_t list_size = static_cast<Py_ssize_t>(values.size());
    ref list = own(PyList_New(list_size), line);
    Py_ssize_t i = 0;
    for (double v : values) {
        PyObject* x = PyFloat_FromDouble(v);
        if (!x) fail(line);
        PyList_SET_ITEM(list.get(), i++, x);
    }
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::array, line);
    ref dtype = np_member(c.global(names::np, line).get(), names::float64, line);
    const element_type f64 = element_of(dtype::f64);
    if (dtype.get() == f64.scalar && is_own(c, np.get(), fn.get(), c.owner().numpy.array)) {
        // A list of floats becomes a new one-dimensional array holding the same doubles.
        ref a = direct_new(false, std::initializer_list<Py_ssize_t>{list_size}, f64.descr, line);
        double* data = doubles_of(a);
        for (double v : values) *data++ = v;
        return a;
    }
    return invoke(fn.get(), {list.get(), dtype.get()}, kw_dtype, line);
}

namespace names {
const interned linspace("linspace"), empty_like("empty_like"), full("full"), ascontiguousarray("ascontiguousarray"),
    pad("pad"), unique("unique"), argsort("argsort"), tanh("tanh"), inf("inf"), intp("intp"), int64("int64"),
    linalg("linalg"), solve("solve"), random("random"), default_rng("default_rng"), T("T"), ravel("ravel"),
    astype("astype"), mode("mode"), constant("constant");
}

namespace {
const keywords kw_mode{"mode"};

const interned& dtype_name(dtype t) {
    switch (t) {
        case dtype::intp: return names::intp;
        case dtype::i64: return names::int64;
        default: return names::float64;
    }
}
}  // namespace

ref dtype_of(PyObject* np, dtype t, int line) { return np_member(np, dtype_name(t), line); }

namespace {

// The shape argument as the calls are written: a plain integer for one extent
// (np.empty(n, ...)), a tuple otherwise (np.empty((n, m), ...)).
template <class Extents>
ref extents_tuple(const Extents& shape, int line) {
    if (shape.size() == 1) return new_int(*shape.begin(), line);
    ref t = own(PyTuple_New(static_cast<Py_ssize_t>(shape.size())), line);
    Py_ssize_t i = 0;
    for (Py_ssize_t e : shape) PyTuple_SET_ITEM(t.get(), i++, new_int(e, line).release());
    return t;
}

// np.empty / np.zeros of `shape` and element type `t`, extents given as a list of sizes.
template <class Extents>
ref new_of(const call& c, const interned& ctor, const Extents& shape, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), ctor, line);
    ref type = dtype_of(c.global(names::np, line).get(), t, line);  // `np` read again, as the call is written
    const numpy_originals& o = c.owner().numpy;
    const bool zeros = &ctor == &names::zeros;
    PyObject* original = zeros ? o.zeros : &ctor == &names::empty ? o.empty : nullptr;
    const element_type e = element_of(t);
    if (type.get() == e.scalar && is_own(c, np.get(), fn.get(), original)) {
        ref a = direct_new(zeros, shape, e.descr, line);
        if (a) return a;
    }
    ref dims = extents_tuple(shape, line);
    return invoke(fn.get(), {dims.get(), type.get()}, kw_dtype, line);
}

}  // namespace

ref new_array(const call& c, const interned& ctor, std::initializer_list<Py_ssize_t> shape, dtype t, int line) {
    return new_of(c, ctor, shape, t, line);
}

ref full(const call& c, std::initializer_list<Py_ssize_t> shape, double fill, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::full, line);
    ref type = dtype_of(c.global(names::np, line).get(), t, line);
    const element_type f64 = element_of(dtype::f64);
    if (t == dtype::f64 && type.get() == f64.scalar && is_own(c, np.get(), fn.get(), c.owner().numpy.full)) {
        // np.full is np.empty then a copy of the fill value, a float64 into float64: exact.
        ref a = direct_new(false, shape, f64.descr, line);
        if (a) {
            double* data = doubles_of(a);
            const npy_intp size = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(a.get()));
            for (npy_intp i = 0; i < size; ++i) data[i] = fill;
            return a;
        }
    }
    ref dims = extents_tuple(shape, line);
    ref value = new_float(fill, line);
    return invoke(fn.get(), {dims.get(), value.get(), type.get()}, kw_dtype, line);
}

ref ascontiguousarray(const call& c, PyObject* obj, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::ascontiguousarray, line);
    ref type = dtype_of(c.global(names::np, line).get(), t, line);
    const element_type e = element_of(t);
    // NumPy returns a C-contiguous array of at least one dimension and this very dtype as it is.
    if (type.get() == e.scalar && has_canonical(obj, e) &&
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) >= 1 &&
        PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(obj)) &&
        is_own(c, np.get(), fn.get(), c.owner().numpy.ascontiguousarray)) {
        return ref::borrow(obj);
    }
    return invoke(fn.get(), {obj, type.get()}, kw_dtype, line);
}

ref asarray(const call& c, PyObject* obj, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::asarray, line);
    // NumPy returns an exact ndarray as it is.
    if (PyArray_CheckExact(obj) && is_own(c, np.get(), fn.get(), c.owner().numpy.asarray)) return ref::borrow(obj);
    return invoke(fn.get(), {obj}, line);
}

ref asarray(const call& c, PyObject* obj, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::asarray, line);
    ref type = dtype_of(c.global(names::np, line).get(), t, line);
    // NumPy returns an exact ndarray holding this very dtype object as it is (an equal
    // dtype that is another object gets a view instead).
    const element_type e = element_of(t);
    if (type.get() == e.scalar && has_canonical(obj, e) && is_own(c, np.get(), fn.get(), c.owner().numpy.asarray)) {
        return ref::borrow(obj);
    }
    return invoke(fn.get(), {obj, type.get()}, kw_dtype, line);
}

ref pad_widths(std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> widths, int line) {
    ref spec = own(PyTuple_New(static_cast<Py_ssize_t>(widths.size())), line);
    Py_ssize_t i = 0;
    for (const auto& w : widths) {
        PyObject* pair = Py_BuildValue("(nn)", w.first, w.second);
        if (!pair) fail(line);
        PyTuple_SET_ITEM(spec.get(), i++, pair);
    }
    return spec;
}

ref pad_constant(PyObject* fn, PyObject* a, PyObject* widths, int line) {
    return invoke(fn, {a, widths, names::constant.get()}, kw_mode, line);
}

ref slice_view(PyObject* a, std::initializer_list<slice_bounds> slices, int line) {
    ref key = own(PyTuple_New(static_cast<Py_ssize_t>(slices.size())), line);
    Py_ssize_t i = 0;
    for (const slice_bounds& s : slices) {
        ref start = s.start == no_bound ? ref::borrow(Py_None) : new_int(s.start, line);
        ref stop = s.stop == no_bound ? ref::borrow(Py_None) : new_int(s.stop, line);
        PyObject* sl = PySlice_New(start.get(), stop.get(), nullptr);
        if (!sl) fail(line);
        PyTuple_SET_ITEM(key.get(), i++, sl);
    }
    return own(PyObject_GetItem(a, key.get()), line);
}

ref np_call(const call& c, const interned& name, std::initializer_list<PyObject*> args, int line) {
    ref fn = np_attr(c, name, line);
    return invoke(fn.get(), args, line);
}

ref np_call(const call& c, const interned& name, std::initializer_list<PyObject*> args, const keywords& kw, int line) {
    ref fn = np_attr(c, name, line);
    return invoke(fn.get(), args, kw, line);
}

ref np_path(const call& c, std::initializer_list<const interned*> chain, int line) {
    ref obj = c.global(names::np, line);
    for (const interned* name : chain) obj = np_member(obj.get(), *name, line);
    return obj;
}

ref transpose(PyObject* a, int line) { return getattr(a, names::T, line); }
ref ravel(PyObject* a, int line) { return method(a, names::ravel, {}, line); }

ref astype(const call& c, PyObject* a, dtype t, int line) {
    ref fn = getattr(a, names::astype, line);  // a.astype is read before np
    ref np = c.global(names::np, line);
    ref type = dtype_of(np.get(), t, line);
    return invoke(fn.get(), {type.get()}, line);
}

ref flatten(PyObject* a, int line) {
    if (PyArray_CheckExact(a)) {
        // ndarray.reshape(-1) of an exact ndarray (whose methods cannot be replaced), by
        // the routine the method runs.
        npy_intp minus_one = -1;
        PyArray_Dims newshape{&minus_one, 1};
        return own(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(a), &newshape, NPY_CORDER), line);
    }
    ref minus_one = new_int(-1, line);
    return method(a, names::reshape, {minus_one.get()}, line);
}

ref matmul(PyObject* a, PyObject* b, int line) { return own(PyNumber_MatrixMultiply(a, b), line); }
ref add(PyObject* a, PyObject* b, int line) { return own(PyNumber_Add(a, b), line); }
ref subtract(PyObject* a, PyObject* b, int line) { return own(PyNumber_Subtract(a, b), line); }
ref multiply(PyObject* a, PyObject* b, int line) { return own(PyNumber_Multiply(a, b), line); }
ref power(PyObject* a, PyObject* b, int line) { return own(PyNumber_Power(a, b, Py_None), line); }

ref asarray_flat_f64(const call& c, PyObject* obj, int line) {
    ref converted = asarray_f64(c, obj, line);
    return flatten(converted.get(), line);
}

ref empty_like(const call& c, PyObject* like, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::empty_like, line);
    // An exact float64 prototype overrides nothing: NumPy's dispatcher goes straight to
    // this routine (keeping the prototype's order and dtype object).
    if (has_canonical(like, element_of(dtype::f64)) && is_own(c, np.get(), fn.get(), c.owner().numpy.empty_like)) {
        return own(PyArray_NewLikeArray(reinterpret_cast<PyArrayObject*>(like), NPY_KEEPORDER, nullptr, 1), line);
    }
    return invoke(fn.get(), {like}, line);
}

ref linspace(const call& c, double start, double stop, Py_ssize_t num, int line) {
    ref fn = np_attr(c, names::linspace, line);
    ref a = new_float(start, line);
    ref b = new_float(stop, line);
    ref n = new_int(num, line);
    return invoke(fn.get(), {a.get(), b.get(), n.get()}, line);
}

ref new_f64_dims(const call& c, const interned& ctor, std::initializer_list<PyObject*> extents, int line) {
    // Extents that fit a size go the way of every other new array.
    if (extents.size() <= static_cast<size_t>(max_dims)) {
        Py_ssize_t sizes[max_dims];
        size_t nd = 0;
        for (PyObject* e : extents) {
            if (!PyLong_CheckExact(e)) break;
            const Py_ssize_t v = PyLong_AsSsize_t(e);
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                break;
            }
            sizes[nd++] = v;
        }
        if (nd == extents.size()) {
            struct span {
                const Py_ssize_t* b;
                const Py_ssize_t* e;
                const Py_ssize_t* begin() const { return b; }
                const Py_ssize_t* end() const { return e; }
                size_t size() const { return static_cast<size_t>(e - b); }
            };
            return new_of(c, ctor, span{sizes, sizes + nd}, dtype::f64, line);
        }
    }
    ref dims;
    if (extents.size() == 1) {
        dims = ref::borrow(*extents.begin());
    } else {
        dims = own(PyTuple_New(static_cast<Py_ssize_t>(extents.size())), line);
        Py_ssize_t i = 0;
        for (PyObject* e : extents) {
            Py_INCREF(e);
            PyTuple_SET_ITEM(dims.get(), i++, e);
        }
    }
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), ctor, line);
    ref dtype = np_member(c.global(names::np, line).get(), names::float64, line);
    return invoke(fn.get(), {dims.get(), dtype.get()}, kw_dtype, line);
}

}  // namespace qn::capi
