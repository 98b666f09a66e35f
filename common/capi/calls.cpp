// Python-level calls from a function body: attributes, calls, methods, new
// numbers and tuples, truth values and shape items. Each throws `raised` with
// the caller's line on failure.
#include "common/capi/internal.hpp"

namespace qn::capi {

ref getattr(PyObject* obj, const interned& name, int line) { return own(PyObject_GetAttr(obj, name.get()), line); }

ref invoke(PyObject* fn, std::initializer_list<PyObject*> args, int line) {
    return own(PyObject_Vectorcall(fn, args.begin(), args.size(), nullptr), line);
}

ref invoke(PyObject* fn, std::initializer_list<PyObject*> args, const keywords& kw, int line) {
    const Py_ssize_t positional = static_cast<Py_ssize_t>(args.size()) - kw.size();
    if (positional < 0) {
        PyErr_SetString(PyExc_SystemError, "invoke: fewer values than keyword names");
        fail(line);
    }
    return own(PyObject_Vectorcall(fn, args.begin(), static_cast<size_t>(positional), kw.get()), line);
}

ref method(PyObject* obj, const interned& name, std::initializer_list<PyObject*> args, int line) {
    PyObject* stack[16];
    if (args.size() >= 16) {
        PyErr_SetString(PyExc_SystemError, "method: too many arguments");
        fail(line);
    }
    stack[0] = obj;
    size_t k = 1;
    for (PyObject* a : args) stack[k++] = a;
    return own(PyObject_VectorcallMethod(name.get(), stack, k, nullptr), line);
}

ref new_int(Py_ssize_t v, int line) { return own(PyLong_FromSsize_t(v), line); }
ref new_float(double v, int line) { return own(PyFloat_FromDouble(v), line); }

ref shape_tuple(std::initializer_list<Py_ssize_t> extents, int line) {
    ref t = own(PyTuple_New(static_cast<Py_ssize_t>(extents.size())), line);
    Py_ssize_t i = 0;
    for (Py_ssize_t e : extents) {
        PyObject* v = PyLong_FromSsize_t(e);
        if (!v) fail(line);
        PyTuple_SET_ITEM(t.get(), i++, v);
    }
    return t;
}

bool truth(PyObject* obj, int line) {
    bool b = false;
    if (!detail::to_flag(obj, b)) fail(line);
    return b;
}

std::int64_t shape_item(PyObject* shape, Py_ssize_t i, int line) {
    ref item;
    if (PyList_Check(shape) && i < PyList_GET_SIZE(shape)) {
        item = ref::borrow(PyList_GET_ITEM(shape, i));
    } else if (PyTuple_Check(shape) && i < PyTuple_GET_SIZE(shape)) {
        item = ref::borrow(PyTuple_GET_ITEM(shape, i));
    } else {
        ref index = new_int(i, line);
        item = own(PyObject_GetItem(shape, index.get()), line);
    }
    ref as_int;
    PyObject* v = item.get();
    if (!PyLong_Check(v)) {
        as_int = own(detail::integer_of(v), line);
        v = as_int.get();
    }
    const long long r = PyLong_AsLongLong(v);
    if (r == -1 && PyErr_Occurred()) fail(line);
    return r;
}

}  // namespace qn::capi
