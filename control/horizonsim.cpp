// quillnest.control._horizonsim: central-difference Jacobians, rollouts and
// quadratic costs of a caller-supplied dynamics function, on the
// interpreter-level frame. The caller's function runs inside our loops, so each
// step keeps NumPy's semantics (flattening, broadcasting, its floating-point
// error reporting); plain float64 vectors take a direct path that gives the same
// values with fewer round trips through the interpreter.
#include "common/capi/numpy_api.hpp"

#include <cfenv>
#include <cstring>
#include <vector>

namespace {

using namespace qn::capi;
using namespace qn::capi::params;

QN_ELEMENT_TYPE(DTYPE_t, double);

// ---------------------------------------------------------------------------
// Float64 vectors

PyArrayObject* arr(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

bool is_f64_vector(PyObject* obj) { return is_native_f64(obj) && PyArray_NDIM(arr(obj)) == 1; }

// Views may be unaligned (fields of packed records): elements are read by bytes.
inline double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct vec {
    const char* data;
    npy_intp size;
    npy_intp stride;
    explicit vec(PyObject* v) : data(PyArray_BYTES(arr(v))), size(PyArray_DIM(arr(v), 0)), stride(PyArray_STRIDE(arr(v), 0)) {}
    double operator[](npy_intp i) const { return load(data + i * stride); }
};

ref new_vector(npy_intp n, int line = __builtin_LINE()) { return own(PyArray_SimpleNew(1, &n, NPY_DOUBLE), line); }

double* data_of(const ref& v) { return static_cast<double*>(PyArray_DATA(arr(v.get()))); }

// NumPy as the module global `np` names it, looked up where NumPy is first
// needed (a missing `np` raises NameError there). While `np` is NumPy itself,
// plain float64 arrays are tested, viewed and made here directly; a replaced
// `np` is called for every conversion.
struct numpy_use {
    const call& c;
    bool direct;
};

const interned k_numpy("numpy");

numpy_use numpy_of(const call& c, int line = __builtin_LINE()) {
    ref np = c.global(names::np, line);
    ref numpy(PyImport_GetModule(k_numpy.get()));
    if (!numpy && PyErr_Occurred()) fail(line);
    return {c, np.get() == numpy.get()};
}

// np.asarray(obj, dtype=float); an exact float64 ndarray is returned as it is, as NumPy would.
ref as_float_array(const numpy_use& np, PyObject* obj, int line = __builtin_LINE()) {
    if (np.direct && is_native_f64(obj)) return ref::borrow(obj);
    return asarray_f64(np.c, obj, line);
}

// Flattening: np.asarray(v, dtype=float).reshape(-1), a one-dimensional float64 ndarray.
ref flatten(const numpy_use& np, PyObject* v, int line = __builtin_LINE()) {
    if (np.direct && (PyFloat_CheckExact(v) || Py_IS_TYPE(v, &PyDoubleArrType_Type))) {
        ref out = new_vector(1, line);
        data_of(out)[0] = PyFloat_AS_DOUBLE(v);
        return out;
    }
    ref converted = as_float_array(np, v, line);
    ref flat;
    if (np.direct && PyArray_CheckExact(converted.get())) {
        npy_intp minus_one = -1;
        PyArray_Dims shape{&minus_one, 1};
        flat = own(PyArray_Newshape(arr(converted.get()), &shape, NPY_CORDER), line);
    } else {
        ref minus_one = new_int(-1, line);
        flat = method(converted.get(), names::reshape, {minus_one.get()}, line);
    }
    // Only a replaced `np` could give something else.
    if (!is_f64_vector(flat.get())) raise(PyExc_TypeError, "flattening did not give a float64 vector", line);
    return flat;
}

// One call of the caller's function.
ref call_func(PyObject* func, const std::vector<PyObject*>& argv, int line = __builtin_LINE()) {
    return own(PyObject_Vectorcall(func, argv.data(), argv.size(), nullptr), line);
}

constexpr int float_errors = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO;

// ---------------------------------------------------------------------------
// finite_difference_jacobian(func, x, u, eps=1e-5)

enum { J_func, J_x, J_u, J_eps };

ref finite_difference_jacobian(call& c) {
    numpy_api();
    PyObject* func = c.object(J_func);
    PyObject* x = c.object(J_x);
    PyObject* u = c.object(J_u);
    const Py_ssize_t n = c.array<DTYPE_t, 1>(J_x).shape[0];
    const Py_ssize_t m = c.array<DTYPE_t, 1>(J_u).shape[0];
    const double eps = c.f64(J_eps);

    // The nominal output only fixes the number of rows.
    Py_ssize_t o;
    bool direct;
    {
        ref nominal = call_func(func, {x, u});
        const numpy_use np = numpy_of(c);
        o = PyArray_DIM(arr(flatten(np, nominal.get()).get()), 0);
        direct = np.direct;
    }
    const numpy_use np{c, direct};
    ref A = new_f64(c, names::empty, {o, n});
    ref B = new_f64(c, names::empty, {o, m});
    ref dx = new_f64(c, names::zeros, {n});
    ref du = new_f64(c, names::zeros, {m});
    for (PyObject* d : {dx.get(), du.get()}) {
        if (!is_f64_vector(d) || !PyArray_ISCARRAY(arr(d)))
            raise(PyExc_TypeError, "np.zeros did not give a writable float64 vector");
    }
    const double h = eps + eps;
    ref h_obj = new_float(h);
    ref all = own(PySlice_New(nullptr, nullptr, nullptr));

    // Column k of J: (f(base + delta) - f(base - delta)) / h, delta = eps at k.
    auto column = [&](PyObject* J, const ref& delta, Py_ssize_t k, bool state) {
        // Only ours, but re-checked: a caller's ufunc override could have kept and resized it.
        const npy_intp len = PyArray_DIM(arr(delta.get()), 0);
        if (len <= k || !PyArray_ISCARRAY(arr(delta.get())))
            raise(PyExc_RuntimeError, "the perturbation vector was changed during the call");
        double* d = data_of(delta);
        for (npy_intp i = 0; i < len; ++i) d[i] = 0.0;
        d[k] = eps;
        PyObject* base = state ? x : u;
        ref plus = own(PyNumber_Add(base, delta.get()));
        ref y1 = flatten(np, call_func(func, state ? std::vector<PyObject*>{plus.get(), u}
                                                  : std::vector<PyObject*>{x, plus.get()}).get());
        plus = ref();
        ref minus = own(PyNumber_Subtract(base, delta.get()));
        ref y2 = flatten(np, call_func(func, state ? std::vector<PyObject*>{minus.get(), u}
                                                  : std::vector<PyObject*>{x, minus.get()}).get());
        minus = ref();
        ref diff = own(PyNumber_Subtract(y1.get(), y2.get()));
        ref quotient = own(PyNumber_TrueDivide(diff.get(), h_obj.get()));
        ref index = own(Py_BuildValue("(On)", all.get(), k));
        check_status(PyObject_SetItem(J, index.get(), quotient.get()));
    };
    for (Py_ssize_t i = 0; i < n; ++i) column(A.get(), dx, i, true);
    for (Py_ssize_t j = 0; j < m; ++j) column(B.get(), du, j, false);
    return own(PyTuple_Pack(2, A.get(), B.get()));
}

// ---------------------------------------------------------------------------
// rollout_dynamics(func, x0, U, dt=None, args=None)

enum { R_func, R_x0, R_U, R_dt, R_args };

// The recorded states, row by row. When a state changes length they become a
// list of copies, so that NumPy reports the ragged result in its own words.
class state_record {
public:
    // Room for T + 1 states up front when that is modest; beyond, it grows as steps come
    // (a zero-width U may claim any number of steps).
    state_record(npy_intp n, npy_intp steps) : n_(n) {
        const npy_intp cap = npy_intp(1) << 22;
        if (n_ > 0 && steps < cap / n_) values_.reserve(static_cast<size_t>((steps + 1) * n_));
    }

    void append(PyObject* x) {
        const vec v(x);
        if (!list_ && v.size == n_) {
            for (npy_intp i = 0; i < v.size; ++i) values_.push_back(v[i]);
            ++count_;
            return;
        }
        if (!list_) to_list();
        ref copy = own(PyArray_NewCopy(arr(x), NPY_CORDER));
        check_status(PyList_Append(list_.get(), copy.get()));
    }

    ref result(const call& c) {
        if (list_) {
            ref asarray = np_attr(c, names::asarray);
            return invoke(asarray.get(), {list_.get()});
        }
        npy_intp dims[2] = {count_, n_};
        ref out = own(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
        if (!values_.empty()) std::memcpy(data_of(out), values_.data(), values_.size() * sizeof(double));
        return out;
    }

private:
    void to_list() {
        ref list = own(PyList_New(0));
        for (npy_intp r = 0; r < count_; ++r) {
            ref row = new_vector(n_);
            if (n_ > 0) std::memcpy(data_of(row), values_.data() + r * n_, static_cast<size_t>(n_) * sizeof(double));
            check_status(PyList_Append(list.get(), row.get()));
        }
        list_ = std::move(list);
        values_ = {};
    }

    npy_intp n_;
    npy_intp count_ = 0;
    std::vector<double> values_;
    ref list_;
};

// x + dt * dx under NumPy's broadcasting of two vectors, computed here. Empty
// when NumPy must do it instead: shapes it refuses, or a floating-point
// exception that NumPy reports under its error state.
ref euler_direct(PyObject* x, PyObject* dx, double dt) {
    const vec a(x), b(dx);
    npy_intp n;
    if (a.size == b.size || b.size == 1) n = a.size;
    else if (a.size == 1) n = b.size;
    else return ref();
    ref out = new_vector(n);
    double* o = data_of(out);
    const npy_intp sa = a.size == 1 ? 0 : a.stride, sb = b.size == 1 ? 0 : b.stride;
    std::feclearexcept(float_errors);
    for (npy_intp i = 0; i < n; ++i) {
        const double step = dt * load(b.data + i * sb);
        o[i] = load(a.data + i * sa) + step;
    }
    if (std::fetestexcept(float_errors)) return ref();
    return out;
}

ref rollout_dynamics(call& c) {
    numpy_api();
    PyObject* func = c.object(R_func);
    PyObject* dt = c.object(R_dt);
    PyObject* args = c.object(R_args);

    const numpy_use np = numpy_of(c);
    ref x = flatten(np, c.object(R_x0));
    const npy_intp n = PyArray_DIM(arr(x.get()), 0);
    ref U = as_float_array(np, c.object(R_U));
    // T is the first extent: a number or None converts to an array without one.
    if (!PyArray_Check(U.get()) || PyArray_NDIM(arr(U.get())) == 0)
        raise_value_error("U must have at least one dimension (one row per step)");
    const npy_intp T = PyArray_DIM(arr(U.get()), 0);
    state_record states(n, T);
    states.append(x.get());

    ref extra = args == Py_None ? own(PyTuple_New(0))
                : PyTuple_CheckExact(args) ? ref::borrow(args)
                                           : own(PySequence_Tuple(args));
    const bool euler = dt != Py_None;
    double dt_val = 0.0;
    if (euler) {
        if (PyFloat_CheckExact(dt)) {
            dt_val = PyFloat_AS_DOUBLE(dt);
        } else {
            ref as_float = own(PyNumber_Float(dt));
            dt_val = PyFloat_AS_DOUBLE(as_float.get());
        }
    }
    ref dt_obj = new_float(dt_val);

    const Py_ssize_t n_extra = PyTuple_GET_SIZE(extra.get());
    std::vector<PyObject*> argv(static_cast<size_t>(2 + n_extra));
    for (Py_ssize_t k = 0; k < n_extra; ++k) argv[2 + k] = PyTuple_GET_ITEM(extra.get(), k);
    for (npy_intp t = 0; t < T; ++t) {
        // Row t is indexed anew at every step: func may have changed U since.
        ref row = own(PySequence_GetItem(U.get(), t));
        ref u = np.direct && is_f64_vector(row.get()) ? std::move(row) : flatten(np, row.get());
        argv[0] = x.get();
        argv[1] = u.get();
        ref y = flatten(np, call_func(func, argv).get());
        if (!euler) {
            x = std::move(y);
        } else {
            ref next = euler_direct(x.get(), y.get(), dt_val);
            if (!next) {
                ref step = own(PyNumber_Multiply(dt_obj.get(), y.get()));
                ref sum = own(PyNumber_Add(x.get(), step.get()));
                next = flatten(np, sum.get());
            }
            x = std::move(next);
        }
        states.append(x.get());
    }
    return states.result(c);
}

// ---------------------------------------------------------------------------
// quadratic_trajectory_cost(X, U, Q, R, Qf, x_ref=None, u_ref=None)

enum { C_X, C_U, C_Q, C_R, C_Qf, C_xref, C_uref };

struct mat {
    const char* data = nullptr;
    npy_intp rows = 0, cols = 0, s0 = 0, s1 = 0;
    double operator()(npy_intp i, npy_intp j) const { return load(data + i * s0 + j * s1); }
};

bool as_matrix(PyObject* obj, mat& m) {
    if (!obj || !is_native_f64(obj) || PyArray_NDIM(arr(obj)) != 2) return false;
    PyArrayObject* a = arr(obj);
    m = {PyArray_BYTES(a), PyArray_DIM(a, 0), PyArray_DIM(a, 1), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1)};
    return true;
}

// (d W) d for d = row t of `rows` minus row t of `ref` (zero without one).
double quadratic_form(const mat& rows, const mat* ref_rows, npy_intp t, const mat& W, std::vector<double>& d) {
    const npy_intp k = rows.cols;
    for (npy_intp i = 0; i < k; ++i) d[i] = rows(t, i) - (ref_rows ? (*ref_rows)(t, i) : 0.0);
    double total = 0.0;
    for (npy_intp j = 0; j < k; ++j) {
        double w = 0.0;
        for (npy_intp i = 0; i < k; ++i) w += d[i] * W(i, j);
        total += w * d[j];
    }
    return total;
}

// The whole sum in one pass when every operand is a float64 matrix of the
// expected shape. False when NumPy must evaluate it step by step instead: other
// shapes (broadcasting, one-dimensional rows, missing rows), or a floating-point
// exception that NumPy reports under its error state.
bool cost_direct(PyObject* const* ops, double& cost) {
    mat X, U, Q, R, Qf, xr, ur;
    if (!as_matrix(ops[C_X], X) || !as_matrix(ops[C_U], U) || !as_matrix(ops[C_Q], Q) || !as_matrix(ops[C_R], R) ||
        !as_matrix(ops[C_Qf], Qf))
        return false;
    const npy_intp T = U.rows, n = X.cols, m = U.cols;
    if (X.rows <= T || Q.rows != n || Q.cols != n || R.rows != m || R.cols != m || Qf.rows != n || Qf.cols != n)
        return false;
    const bool has_xr = ops[C_xref] != nullptr, has_ur = ops[C_uref] != nullptr;
    if (has_xr && (!as_matrix(ops[C_xref], xr) || xr.rows <= T || xr.cols != n)) return false;
    if (has_ur && (!as_matrix(ops[C_uref], ur) || ur.rows < T || ur.cols != m)) return false;
    std::vector<double> dx(static_cast<size_t>(n)), du(static_cast<size_t>(m));
    std::feclearexcept(float_errors);
    double sum = 0.0;
    for (npy_intp t = 0; t < T; ++t) {
        const double qx = quadratic_form(X, has_xr ? &xr : nullptr, t, Q, dx);
        const double qu = quadratic_form(U, has_ur ? &ur : nullptr, t, R, du);
        sum += qx + qu;
    }
    cost = sum + quadratic_form(X, has_xr ? &xr : nullptr, T, Qf, dx);
    return !std::fetestexcept(float_errors);
}

// Flattened row t of a converted operand.
ref row_of(const numpy_use& np, PyObject* a, PyObject* t, int line = __builtin_LINE()) {
    ref item = own(PyObject_GetItem(a, t), line);
    return flatten(np, item.get(), line);
}

const interned k_zeros_like("zeros_like");

ref zeros_like(const numpy_use& np, const ref& v, int line = __builtin_LINE()) {
    if (np.direct) return own(PyArray_ZEROS(1, PyArray_DIMS(arr(v.get())), NPY_DOUBLE, 0), line);
    ref fn = np_attr(np.c, k_zeros_like, line);
    return invoke(fn.get(), {v.get()}, line);
}

// (d @ W) @ d, left to right.
ref form(PyObject* d, PyObject* W, int line = __builtin_LINE()) {
    ref dW = own(PyNumber_MatrixMultiply(d, W), line);
    return own(PyNumber_MatrixMultiply(dW.get(), d), line);
}

ref quadratic_trajectory_cost(call& c) {
    numpy_api();
    const numpy_use np = numpy_of(c);
    ref converted[7];
    PyObject* ops[7] = {};
    for (int k = C_X; k <= C_uref; ++k) {
        if (k >= C_xref && c.is_none(k)) continue;
        converted[k] = as_float_array(np, c.object(k));
        ops[k] = converted[k].get();
    }
    if (!PyArray_Check(ops[C_U]) || PyArray_NDIM(arr(ops[C_U])) == 0)
        raise_value_error("U must have at least one dimension (one row per step)");
    const npy_intp T = PyArray_DIM(arr(ops[C_U]), 0);
    double cost = 0.0;
    if (np.direct && cost_direct(ops, cost)) return new_float(cost);

    // Step by step through NumPy, in the order that decides which error comes first.
    cost = 0.0;
    for (npy_intp t = 0; t <= T; ++t) {
        const bool terminal = t == T;
        ref index = new_int(t);
        ref x = row_of(np, ops[C_X], index.get());
        ref u = terminal ? ref() : row_of(np, ops[C_U], index.get());
        ref xr = ops[C_xref] ? row_of(np, ops[C_xref], index.get()) : zeros_like(np, x);
        ref ur = terminal ? ref() : ops[C_uref] ? row_of(np, ops[C_uref], index.get()) : zeros_like(np, u);
        ref dx = own(PyNumber_Subtract(x.get(), xr.get()));
        ref du = terminal ? ref() : own(PyNumber_Subtract(u.get(), ur.get()));
        ref s = form(dx.get(), terminal ? ops[C_Qf] : ops[C_Q]);
        if (!terminal) {
            ref qu = form(du.get(), ops[C_R]);
            s = own(PyNumber_Add(s.get(), qu.get()));
        }
        ref value = own(PyNumber_Float(s.get()));
        cost += PyFloat_AS_DOUBLE(value.get());
    }
    return new_float(cost);
}

const function functions[] = {
    function("finite_difference_jacobian", finite_difference_jacobian,
             {object("func"), typed<DTYPE_t>("x", 1), typed<DTYPE_t>("u", 1), float64("eps", 1e-5)}),
    function("rollout_dynamics", rollout_dynamics,
             {object("func"), object("x0"), object("U"), object("dt", none), object("args", none)}),
    function("quadratic_trajectory_cost", quadratic_trajectory_cost,
             {object("X"), object("U"), object("Q"), object("R"), object("Qf"), object("x_ref", none),
              object("u_ref", none)}),
};

}  // namespace

QN_INTERPRETER_MODULE(_horizonsim, "quillnest.control",
                      "Accelerated routines for the hot loops of control optimisation.", functions)
