// quillnest.accel._ridgefilter: the IIR filter and the ridge path on the
// interpreter-level frame, reading typed arrays in place through their strides.
// The arithmetic is the one _waveform runs (accel/signal_kernels.hpp); this
// module adds no checks of its own and makes its arrays through `np`.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"
#include "accel/signal_kernels.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace qn::capi;
namespace sig = qn::signal;

QN_ELEMENT_TYPE(DTYPE_t, double);
QN_ELEMENT_TYPE(ITYPE_t, std::int64_t);

// -np.inf, read afresh: np, then its inf, negated.
ref minus_np_inf(const call& c, int line = __builtin_LINE()) {
    ref np = c.global(names::np, line);
    ref inf = np_member(np.get(), names::inf, line);
    return own(PyNumber_Negative(inf.get()), line);
}

// The float64 a local takes from a Python number.
double as_double(PyObject* value, int line = __builtin_LINE()) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) fail(line);
    return d;
}

// Each window's search starts from -np.inf, read at every (t, j). When np is a
// plain module holding a float there, every read gives the same number and
// runs no code, so one read stands for all of them.
bool constant_start(const call& c, double& start, int line = __builtin_LINE()) {
    ref np = c.global(names::np, line);
    if (!PyModule_CheckExact(np.get())) return false;
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(np.get()), names::inf.get(), &value) < 0) {
        PyErr_Clear();  // the reads themselves will meet the failure
        return false;
    }
    ref inf(value);
    if (!inf || !PyFloat_CheckExact(inf.get())) return false;
    start = -PyFloat_AS_DOUBLE(inf.get());
    return true;
}

// ---------------------------------------------------------------------------
// iir_filter_1d(x, b, a)

QN_FMA_KERNEL QN_FLATTEN void filter_views(const strided<double, 1>& x, const strided<double, 1>& b,
                                  const strided<double, 1>& a, const strided<double, 1>& y) noexcept {
    sig::iir_filter(x, x.shape[0], b, b.shape[0], a, a.shape[0], y);
}

QN_PARAMS(iir_filter_args, (x, typed<DTYPE_t>(1)), (b, typed<DTYPE_t>(1)), (a, typed<DTYPE_t>(1)));

ref iir_filter_1d(call& c) {
    using P = iir_filter_args;
    const strided<double, 1> x = c.array<DTYPE_t, 1>(P::x);
    const strided<double, 1> b = c.array<DTYPE_t, 1>(P::b);
    const strided<double, 1> a = c.array<DTYPE_t, 1>(P::a);
    const Py_ssize_t n = x.shape[0];
    array_var<DTYPE_t, 1, access::write> y;
    ref y_obj = make_array(c, y, names::zeros, {n}, dtype::f64);
    filter_views(x, b, a, y.view());
    return y_obj;
}

// ---------------------------------------------------------------------------
// ridge_path(score, smoothness, max_jump=-1)

QN_PARAMS(ridge_path_args, (score, typed<DTYPE_t>(2)), (smoothness, float64()), (max_jump, int32(-1)));

ref ridge_path(call& c) {
    using P = ridge_path_args;
    const strided<double, 2> score = c.array<DTYPE_t, 2>(P::score);
    const double smoothness = c.f64(P::smoothness);
    const int max_jump = c.i32(P::max_jump);
    const Py_ssize_t n_freqs = score.shape[0], n_times = score.shape[1];
    // A path needs a row to stand in at every time step; no time steps is the empty path.
    if (n_times > 0 && n_freqs == 0) raise_value_error("score must be a non-empty 2D array");

    // np.full((n_freqs, n_times), -np.inf, dtype=np.float64)
    array_var<DTYPE_t, 2, access::write> dynamic;
    ref full_fn = np_attr(c, names::full);
    ref dims = shape_tuple({n_freqs, n_times});
    ref fill = minus_np_inf(c);
    ref np = c.global(names::np);
    ref f64 = dtype_of(np.get(), dtype::f64);
    ref dynamic_obj = invoke(full_fn.get(), {dims.get(), fill.get(), f64.get()}, kw_dtype);
    dynamic.assign(dynamic_obj.get());
    require_extents(dynamic, {n_freqs, n_times});
    array_var<ITYPE_t, 2, access::write> back;
    ref back_obj = make_array(c, back, names::zeros, {n_freqs, n_times}, dtype::intp);
    array_var<ITYPE_t, 1, access::write> indices;
    ref indices_obj = make_array(c, indices, names::zeros, {n_times}, dtype::intp);
    if (n_times == 0) return indices_obj;

    double start = 0.0;
    bool traced;
    if (n_times == 1 || constant_start(c, start)) {
        std::vector<double> previous(static_cast<std::size_t>(n_freqs)), best(static_cast<std::size_t>(n_freqs));
        std::vector<std::int64_t> from(static_cast<std::size_t>(n_freqs));
        traced = sig::ridge_path(score, n_freqs, n_times, smoothness, max_jump, dynamic.view(), back.view(),
                                 indices.view(), sig::ridge_scratch{previous.data(), best.data(), from.data()}, start);
    } else {
        traced = sig::ridge_path_stepwise(score, n_freqs, n_times, smoothness, max_jump, dynamic.view(), back.view(),
                                          indices.view(), [&c] {
                                              ref value = minus_np_inf(c);
                                              return as_double(value.get());
                                          });
    }
    if (!traced) raise(PyExc_RuntimeError, "the predecessor table was changed during the call");
    return indices_obj;
}

const function functions[] = {
    function("iir_filter_1d", iir_filter_1d, iir_filter_args::list()),
    function("ridge_path", ridge_path, ridge_path_args::list()),
};

}  // namespace

QN_INTERPRETER_MODULE(_ridgefilter, "quillnest.accel", "Compiled kernels for IIR signal filtering and ridge extraction.",
                      functions)
