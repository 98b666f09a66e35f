#include "common/capi/numpy_calls.hpp"

namespace qn::capi {

namespace names {
const interned linspace("linspace"), empty_like("empty_like");
}

ref asarray_flat_f64(const call& c, PyObject* obj, int line) {
    ref converted = asarray_f64(c, obj, line);
    ref minus_one = new_int(-1, line);
    return method(converted.get(), names::reshape, {minus_one.get()}, line);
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
