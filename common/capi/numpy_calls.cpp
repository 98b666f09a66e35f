// NumPy calls through the module global `np`: those frame.hpp declares and
// those of any element type (numpy_calls.hpp).
#include "common/capi/numpy_calls.hpp"

namespace qn::capi {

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

ref asarray_f64(const call& c, PyObject* obj, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::asarray, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {obj, dtype.get()}, kw_dtype, line);
}

ref new_f64(const call& c, const interned& ctor, std::initializer_list<Py_ssize_t> shape, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), ctor, line);
    ref dims = shape_tuple(shape, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {dims.get(), dtype.get()}, kw_dtype, line);
}

ref eye_f64(const call& c, Py_ssize_t n, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::eye, line);
    ref size = new_int(n, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {size.get(), dtype.get()}, kw_dtype, line);
}

ref copy_f64(const call& c, PyObject* obj, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::array, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {obj, dtype.get(), Py_True}, kw_dtype_copy, line);
}

ref array_f64(const call& c, std::initializer_list<double> values, int line) {
    ref list = own(PyList_New(static_cast<Py_ssize_t>(values.size())), line);
    Py_ssize_t i = 0;
    for (double v : values) {
        PyObject* x = PyFloat_FromDouble(v);
        if (!x) fail(line);
        PyList_SET_ITEM(list.get(), i++, x);
    }
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::array, line);
    ref dtype = np_member(np.get(), names::float64, line);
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

ref new_array(const call& c, const interned& ctor, std::initializer_list<Py_ssize_t> shape, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), ctor, line);
    ref dims = shape_tuple(shape, line);
    ref type = dtype_of(np.get(), t, line);
    return invoke(fn.get(), {dims.get(), type.get()}, kw_dtype, line);
}

ref full(const call& c, std::initializer_list<Py_ssize_t> shape, double fill, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::full, line);
    ref dims = shape_tuple(shape, line);
    ref value = new_float(fill, line);
    ref type = dtype_of(np.get(), t, line);
    return invoke(fn.get(), {dims.get(), value.get(), type.get()}, kw_dtype, line);
}

ref ascontiguousarray(const call& c, PyObject* obj, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::ascontiguousarray, line);
    ref type = dtype_of(np.get(), t, line);
    return invoke(fn.get(), {obj, type.get()}, kw_dtype, line);
}

ref asarray(const call& c, PyObject* obj, int line) {
    ref fn = np_attr(c, names::asarray, line);
    return invoke(fn.get(), {obj}, line);
}

ref asarray(const call& c, PyObject* obj, dtype t, int line) {
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), names::asarray, line);
    ref type = dtype_of(np.get(), t, line);
    return invoke(fn.get(), {obj, type.get()}, kw_dtype, line);
}

ref pad(const call& c, PyObject* a, std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> widths, int line) {
    ref spec = own(PyTuple_New(static_cast<Py_ssize_t>(widths.size())), line);
    Py_ssize_t i = 0;
    for (const auto& w : widths) {
        PyObject* pair = Py_BuildValue("(nn)", w.first, w.second);
        if (!pair) fail(line);
        PyTuple_SET_ITEM(spec.get(), i++, pair);
    }
    ref fn = np_attr(c, names::pad, line);
    return invoke(fn.get(), {a, spec.get(), names::constant.get()}, kw_mode, line);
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
    ref np = c.global(names::np, line);
    ref type = dtype_of(np.get(), t, line);
    return method(a, names::astype, {type.get()}, line);
}

ref flatten(PyObject* a, int line) {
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
    ref fn = np_attr(c, names::empty_like, line);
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
    ref dims = own(PyTuple_New(static_cast<Py_ssize_t>(extents.size())), line);
    Py_ssize_t i = 0;
    for (PyObject* e : extents) {
        Py_INCREF(e);
        PyTuple_SET_ITEM(dims.get(), i++, e);
    }
    ref np = c.global(names::np, line);
    ref fn = np_member(np.get(), ctor, line);
    ref dtype = np_member(np.get(), names::float64, line);
    return invoke(fn.get(), {dims.get(), dtype.get()}, kw_dtype, line);
}

}  // namespace qn::capi
