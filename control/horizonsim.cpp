// quillnest.control._horizonsim: central-difference Jacobians, rollouts and
// quadratic costs of a caller-supplied dynamics function, on the
// interpreter-level frame. The caller's function runs inside our loops, so each
// step keeps NumPy's semantics (flattening, broadcasting, its floating-point
// error reporting). Where the module global `np.asarray` is NumPy's own, plain
// float64 arrays skip the Python-level round trip: the arrays made here are the
// ones NumPy would make (same values, dtype object, views and bases).
#include "common/capi/numpy_api.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

using namespace qn::capi;

QN_ELEMENT_TYPE(DTYPE_t, double);

// ---------------------------------------------------------------------------
// Float64 vectors

PyArrayObject* arr(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// Safe to read as doubles through vec.
bool is_f64_vector(PyObject* obj) { return is_native_f64(obj) && PyArray_NDIM(arr(obj)) == 1; }

// Any ndarray (a subclass too, as a replaced `np` may give) of native float64 and one
// dimension: readable in place through its strides, aligned or not.
bool is_any_f64_vector(PyObject* obj) {
    if (!PyArray_Check(obj)) return false;
    auto* a = arr(obj);
    return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) == 1;
}

// An exact ndarray of NumPy's own float64 dtype object: np.asarray(obj, dtype=float)
// returns it unchanged. An equal dtype that is another object (with metadata,
// unpickled) gets a view with NumPy's own dtype instead.
bool is_plain_f64(PyObject* obj) {
    if (!PyArray_CheckExact(obj)) return false;
    PyArray_Descr* plain = PyArray_DescrFromType(NPY_DOUBLE);
    Py_DECREF(plain);  // a builtin descriptor: lives as long as NumPy
    return PyArray_DESCR(arr(obj)) == plain;
}

// A float64 array read in place through its strides. Views may be unaligned
// (fields of packed records): strided reads every element by bytes.
template <int N>
strided<double, N> array_view(PyObject* a) {
    strided<double, N> v;
    v.data = PyArray_BYTES(arr(a));
    for (int k = 0; k < N; ++k) v.shape[k] = PyArray_DIM(arr(a), k), v.strides[k] = PyArray_STRIDE(arr(a), k);
    return v;
}

ref new_vector(npy_intp n, int line = __builtin_LINE()) { return own(PyArray_SimpleNew(1, &n, NPY_DOUBLE), line); }

double* data_of(const ref& v) { return static_cast<double*>(PyArray_DATA(arr(v.get()))); }

// a.reshape(-1) of an exact ndarray: the same NumPy routine as the method.
ref reshape_flat(PyObject* a, int line = __builtin_LINE()) {
    npy_intp minus_one = -1;
    PyArray_Dims shape{&minus_one, 1};
    return own(PyArray_Newshape(arr(a), &shape, NPY_CORDER), line);
}

// ---------------------------------------------------------------------------
// NumPy as the module global `np` gives it, looked up at every use as the
// Python-level calls would be (a missing `np` raises NameError there). Its
// functions are called unless they are NumPy's own, which this module may then
// stand in for; a replaced `np` or a patched function is always called.

const interned k_zeros_like("zeros_like");
const interned k_copy("copy");
const interned k_core("numpy._core._multiarray_umath"), k_core_1x("numpy.core._multiarray_umath");
const interned k_numeric("numpy._core.numeric"), k_numeric_1x("numpy.core.numeric");
const keywords kw_dtype_only{"dtype"};

// NumPy's own asarray and zeros_like, taken from NumPy's modules once per call
// where first needed, to tell them from what `np` gives at each use.
class numpy_ctx {
public:
    explicit numpy_ctx(const call& c) : c_(c) {}
    const call& c() const noexcept { return c_; }

    struct fn {
        ref f;
        bool own;  // NumPy's own function
    };
    fn asarray(int line) { return get(names::asarray, k_core, k_core_1x, asarray_, line); }
    fn zeros_like(int line) { return get(k_zeros_like, k_numeric, k_numeric_1x, zeros_like_, line); }

private:
    struct original {
        ref f;
        bool taken = false;
    };
    fn get(const interned& name, const interned& where, const interned& where_1x, original& o, int line) {
        ref f = np_attr(c_, name, line);
        if (!o.taken) {
            o.f = take(name, where, where_1x, line);
            o.taken = true;
        }
        const bool own = o.f && o.f.get() == f.get();
        return {std::move(f), own};
    }
    // name of an already imported NumPy module, or empty.
    static ref take(const interned& name, const interned& where, const interned& where_1x, int line) {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* module = nullptr;
        if (PyDict_GetItemRef(modules, where.get(), &module) < 0) fail(line);
        if (!module && PyDict_GetItemRef(modules, where_1x.get(), &module) < 0) fail(line);
        ref held(module);
        if (!module) return ref();
        PyObject* f = nullptr;
        if (PyObject_GetOptionalAttr(module, name.get(), &f) < 0) fail(line);
        return ref(f);
    }

    const call& c_;
    original asarray_, zeros_like_;
};

// np.asarray(obj, dtype=float)
ref as_float_array(numpy_ctx& np, PyObject* obj, int line = __builtin_LINE()) {
    numpy_ctx::fn asarray = np.asarray(line);
    if (asarray.own && is_plain_f64(obj)) return ref::borrow(obj);
    return invoke(asarray.f.get(), {obj, reinterpret_cast<PyObject*>(&PyFloat_Type)}, kw_dtype_only, line);
}

// Flattening: np.asarray(v, dtype=float).reshape(-1), a one-dimensional float64 ndarray.
// `reuse`: v is a view of ours that no one else holds, or one only NumPy's arithmetic
// reads; a plain vector then stands for its own flattening (a view of the same
// memory, dtype and base).
ref flatten(numpy_ctx& np, PyObject* v, bool reuse = false, int line = __builtin_LINE()) {
    numpy_ctx::fn asarray = np.asarray(line);
    ref converted;
    if (asarray.own && is_plain_f64(v)) {
        if (reuse && PyArray_NDIM(arr(v)) == 1) return ref::borrow(v);
        converted = ref::borrow(v);
    } else if (asarray.own && (PyFloat_CheckExact(v) || Py_IS_TYPE(v, &PyDoubleArrType_Type))) {
        // The zero-dimensional array NumPy makes of a float; its flattening is a view of it.
        converted = own(PyArray_SimpleNew(0, nullptr, NPY_DOUBLE), line);
        *data_of(converted) = PyFloat_AS_DOUBLE(v);
    } else {
        converted = invoke(asarray.f.get(), {v, reinterpret_cast<PyObject*>(&PyFloat_Type)}, kw_dtype_only, line);
    }
    ref flat;
    if (PyArray_CheckExact(converted.get())) {
        flat = reshape_flat(converted.get(), line);
    } else {
        ref minus_one = new_int(-1, line);
        flat = method(converted.get(), names::reshape, {minus_one.get()}, line);
    }
    // Only a replaced `np` could give something else.
    if (!is_any_f64_vector(flat.get())) raise(PyExc_TypeError, "flattening did not give a float64 vector", line);
    return flat;
}

// One call of the caller's function.
ref call_func(PyObject* func, const std::vector<PyObject*>& argv, int line = __builtin_LINE()) {
    return own(PyObject_Vectorcall(func, argv.data(), argv.size(), nullptr), line);
}

constexpr int float_errors = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO;

// The status flags that an Euler step (products and sums of doubles) can raise:
// invalid, overflow and underflow; never division by zero. On x86-64 that
// arithmetic runs on SSE, so only those flags of MXCSR are read, and cleared only
// when something left them set, instead of clearing and testing the whole
// floating-point environment (x87 unit included) at every step.
#if defined(__x86_64__) && defined(__SSE2__)
class step_status {
public:
    static constexpr unsigned flags = _MM_EXCEPT_INVALID | _MM_EXCEPT_OVERFLOW | _MM_EXCEPT_UNDERFLOW;
    step_status() {
        const unsigned csr = _mm_getcsr();
        if (csr & flags) _mm_setcsr(csr & ~flags);
    }
    bool raised() const { return (_mm_getcsr() & flags) != 0; }
};
#else
class step_status {
public:
    static constexpr int flags = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;
    step_status() { std::feclearexcept(flags); }
    bool raised() const { return std::fetestexcept(flags) != 0; }
};
#endif

// np.zeros(n, dtype=np.float64)
ref zeros_vector(const call& c, Py_ssize_t n, int line = __builtin_LINE()) {
    ref np = c.global(names::np, line);
    ref fn = getattr(np.get(), names::zeros, line);
    ref length = new_int(n, line);
    ref dtype = getattr(np.get(), names::float64, line);
    return invoke(fn.get(), {length.get(), dtype.get()}, kw_dtype, line);
}

// ---------------------------------------------------------------------------
// finite_difference_jacobian(func, x, u, eps=1e-5)

QN_PARAMS(jacobian_args, (func, object()), (x, typed<DTYPE_t>(1)), (u, typed<DTYPE_t>(1)), (eps, float64(1e-5)));

ref finite_difference_jacobian(call& c) {
    using P = jacobian_args;
    PyObject* func = c.object(P::func);
    PyObject* x = c.object(P::x);
    PyObject* u = c.object(P::u);
    const Py_ssize_t n = c.array<DTYPE_t, 1>(P::x).shape[0];
    const Py_ssize_t m = c.array<DTYPE_t, 1>(P::u).shape[0];
    const double eps = c.f64(P::eps);
    numpy_ctx np(c);

    // The nominal output only fixes the number of rows.
    Py_ssize_t o;
    {
        ref nominal = call_func(func, {x, u});
        o = PyArray_DIM(arr(flatten(np, nominal.get()).get()), 0);
    }
    ref A = new_f64(c, names::empty, {o, n});
    ref B = new_f64(c, names::empty, {o, m});
    ref dx = zeros_vector(c, n);
    ref du = zeros_vector(c, m);
    for (PyObject* d : {dx.get(), du.get()}) {
        if (!is_any_f64_vector(d) || !PyArray_ISWRITEABLE(arr(d)))
            raise(PyExc_TypeError, "np.zeros did not give a writable float64 vector");
    }
    const double h = eps + eps;
    ref h_obj = new_float(h);
    ref all = own(PySlice_New(nullptr, nullptr, nullptr));

    // Column k of J: (f(base + delta) - f(base - delta)) / h, delta = eps at k.
    auto column = [&](PyObject* J, const ref& delta, Py_ssize_t k, bool state) {
        // Only ours, but re-checked: a caller's ufunc override could have kept and resized it.
        const npy_intp len = PyArray_DIM(arr(delta.get()), 0);
        if (len <= k || !is_any_f64_vector(delta.get()) || !PyArray_ISWRITEABLE(arr(delta.get())))
            raise(PyExc_RuntimeError, "the perturbation vector was changed during the call");
        // Written through its strides and by bytes: what `np.zeros` gave need not be aligned.
        const strided<double, 1> d = array_view<1>(delta.get());
        for (npy_intp i = 0; i < len; ++i) d.store(0.0, i);
        d.store(eps, k);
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

QN_PARAMS(rollout_args, (func, object()), (x0, object()), (U, object()), (dt, object(none)), (args, object(none)));

// The recorded states: copies of the working state. Values are kept row by row
// while every state is a float64 vector of n elements; otherwise they become a
// list of copies, so that `np.asarray` reports a ragged result in its own words.
class state_record {
public:
    // Room for T + 1 states up front when that is modest; beyond, it grows as steps come
    // (a zero-width U may claim any number of steps).
    state_record(npy_intp n, npy_intp steps) : n_(n) {
        const npy_intp cap = npy_intp(1) << 22;
        if (n_ > 0 && steps < cap / n_) values_.reserve(static_cast<size_t>((steps + 1) * n_));
    }

    void append(PyObject* x) {
        if (!list_ && is_f64_vector(x) && PyArray_DIM(arr(x), 0) == n_) {
            const strided<double, 1> v = array_view<1>(x);
            for (npy_intp i = 0; i < n_; ++i) values_.push_back(v(i));
            ++count_;
            return;
        }
        if (!list_) to_list();
        ref copy = method(x, k_copy, {});
        check_status(PyList_Append(list_.get(), copy.get()));
    }

    // np.asarray(states)
    ref result(numpy_ctx& np) {
        numpy_ctx::fn asarray = np.asarray(__LINE__);
        if (!list_ && asarray.own) {
            npy_intp dims[2] = {count_, n_};
            ref out = own(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
            if (!values_.empty()) std::memcpy(data_of(out), values_.data(), values_.size() * sizeof(double));
            return out;
        }
        if (!list_) to_list();
        return invoke(asarray.f.get(), {list_.get()});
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

// x + dt * dx as NumPy evaluates it for two plain float64 vectors (the product
// first, then the broadcast sum), into a new array. Empty when NumPy must do it
// instead: other operands, shapes it refuses, a floating-point exception that
// it reports under its error state, or a NaN, whose payload depends on operand
// order inside NumPy's loops.
ref euler_direct(PyObject* x, PyObject* dx, double dt) {
    if (!is_plain_f64(x) || !is_plain_f64(dx) || PyArray_NDIM(arr(x)) != 1 || PyArray_NDIM(arr(dx)) != 1) return ref();
    strided<double, 1> a = array_view<1>(x), b = array_view<1>(dx);
    npy_intp n;
    if (a.shape[0] == b.shape[0] || b.shape[0] == 1) n = a.shape[0];
    else if (a.shape[0] == 1) n = b.shape[0];
    else return ref();
    // A one-element operand broadcasts: stride 0.
    if (a.shape[0] == 1) a.strides[0] = 0;
    if (b.shape[0] == 1) b.strides[0] = 0;
    ref out = new_vector(n);
    double* o = data_of(out);
    bool nan = false;
    const step_status status;
    for (npy_intp i = 0; i < n; ++i) {
        const double step = dt * b(i);
        o[i] = a(i) + step;
        nan |= std::isnan(o[i]);
    }
    if (nan || status.raised()) return ref();
    return out;
}

ref rollout_dynamics(call& c) {
    using P = rollout_args;
    PyObject* func = c.object(P::func);
    PyObject* dt = c.object(P::dt);
    PyObject* args = c.object(P::args);
    numpy_ctx np(c);

    ref x = flatten(np, c.object(P::x0));
    const npy_intp n = PyArray_DIM(arr(x.get()), 0);
    ref U = as_float_array(np, c.object(P::U));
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
        ref u = flatten(np, row.get(), true);
        argv[0] = x.get();
        argv[1] = u.get();
        ref next = flatten(np, call_func(func, argv).get());
        if (euler) {
            ref sum = euler_direct(x.get(), next.get(), dt_val);
            if (!sum) {
                ref step = own(PyNumber_Multiply(dt_obj.get(), next.get()));
                sum = own(PyNumber_Add(x.get(), step.get()));
            }
            next = std::move(sum);
        }
        // The Euler sum is flattened to a view of it, as NumPy does; an already flattened
        // output is a view already.
        x = flatten(np, next.get(), !euler);
        states.append(x.get());
    }
    return states.result(np);
}

// ---------------------------------------------------------------------------
// quadratic_trajectory_cost(X, U, Q, R, Qf, x_ref=None, u_ref=None)

QN_PARAMS(cost_args, (X, object()), (U, object()), (Q, object()), (R, object()), (Qf, object()), (x_ref, object(none)),
          (u_ref, object(none)));

// Flattened row t of a converted operand.
ref row_of(numpy_ctx& np, PyObject* a, PyObject* t, int line = __builtin_LINE()) {
    ref item = own(PyObject_GetItem(a, t), line);
    return flatten(np, item.get(), true, line);
}

// np.zeros_like(v) of a flattened row.
ref zeros_like(numpy_ctx& np, const ref& v, int line = __builtin_LINE()) {
    numpy_ctx::fn fn = np.zeros_like(line);
    if (fn.own && is_plain_f64(v.get()) && PyArray_NDIM(arr(v.get())) == 1)
        return own(PyArray_ZEROS(1, PyArray_DIMS(arr(v.get())), NPY_DOUBLE, 0), line);
    return invoke(fn.f.get(), {v.get()}, line);
}

// (d @ W) @ d, left to right, by NumPy (its matrix products may sum in any order).
ref form(PyObject* d, PyObject* W, int line = __builtin_LINE()) {
    ref dW = own(PyNumber_MatrixMultiply(d, W), line);
    return own(PyNumber_MatrixMultiply(dW.get(), d), line);
}

// A two-dimensional operand read in place: shape[0] rows, shape[1] columns.
using mat = strided<double, 2>;

bool as_matrix(PyObject* obj, mat& m) {
    if (!obj || !is_plain_f64(obj) || PyArray_NDIM(arr(obj)) != 2) return false;
    m = array_view<2>(obj);
    return true;
}

// (d W) d for d = row t of `rows` minus row t of `ref_rows` (zero without one).
double quadratic_form(const mat& rows, const mat* ref_rows, npy_intp t, const mat& W, std::vector<double>& d) {
    const npy_intp k = rows.shape[1];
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
// expected shape and NumPy's own functions would make the rows. The products
// are summed in index order (NumPy's may sum in any order, so the two agree to
// rounding). False when NumPy must evaluate it step by step instead: other
// shapes (broadcasting, one-dimensional rows, missing rows, which decide the
// errors), or a floating-point exception that NumPy reports under its error state.
bool cost_direct(PyObject* const* ops, double& cost) {
    using P = cost_args;
    mat X, U, Q, R, Qf, xr, ur;
    if (!as_matrix(ops[P::X], X) || !as_matrix(ops[P::U], U) || !as_matrix(ops[P::Q], Q) || !as_matrix(ops[P::R], R) ||
        !as_matrix(ops[P::Qf], Qf))
        return false;
    const npy_intp T = U.shape[0], n = X.shape[1], m = U.shape[1];
    if (X.shape[0] <= T || Q.shape[0] != n || Q.shape[1] != n || R.shape[0] != m || R.shape[1] != m ||
        Qf.shape[0] != n || Qf.shape[1] != n)
        return false;
    const bool has_xr = ops[P::x_ref] != nullptr, has_ur = ops[P::u_ref] != nullptr;
    if (has_xr && (!as_matrix(ops[P::x_ref], xr) || xr.shape[0] <= T || xr.shape[1] != n)) return false;
    if (has_ur && (!as_matrix(ops[P::u_ref], ur) || ur.shape[0] < T || ur.shape[1] != m)) return false;
    // Without states and inputs every term is an empty sum, +0.0: the rows, however
    // many U declares, hold nothing to read.
    if (n == 0 && m == 0) {
        cost = 0.0;
        return true;
    }
    std::vector<double> dx(static_cast<size_t>(n)), du(static_cast<size_t>(m));
    std::feclearexcept(float_errors);
    double sum = 0.0;
    for (npy_intp t = 0; t < T; ++t) {
        const double qx = quadratic_form(X, has_xr ? &xr : nullptr, t, Q, dx);
        const double qu = quadratic_form(U, has_ur ? &ur : nullptr, t, R, du);
        sum += qx + qu;
    }
    cost = sum + quadratic_form(X, has_xr ? &xr : nullptr, T, Qf, dx);
    return !std::fetestexcept(float_errors) && cost == cost;
}

// Leading steps that each add +0.0 and observe nothing: with `np` plain, no states,
// no inputs and empty weights, a step only reads its rows, so the steps whose rows
// every operand has need no walk (however many U declares); the first step that may
// fail is then taken through NumPy, which raises its own error there.
npy_intp silent_steps(PyObject* const* ops, npy_intp T) {
    using P = cost_args;
    mat X, U, Q, R, Qf, xr, ur;
    if (!as_matrix(ops[P::X], X) || !as_matrix(ops[P::U], U) || !as_matrix(ops[P::Q], Q) || !as_matrix(ops[P::R], R) ||
        !as_matrix(ops[P::Qf], Qf))
        return 0;
    if (X.shape[1] != 0 || U.shape[1] != 0 || Q.shape[0] != 0 || Q.shape[1] != 0 || R.shape[0] != 0 ||
        R.shape[1] != 0 || Qf.shape[0] != 0 || Qf.shape[1] != 0)
        return 0;
    npy_intp rows = std::min(T, X.shape[0]);
    if (ops[P::x_ref]) {
        if (!as_matrix(ops[P::x_ref], xr) || xr.shape[1] != 0) return 0;
        rows = std::min(rows, xr.shape[0]);
    }
    if (ops[P::u_ref]) {
        if (!as_matrix(ops[P::u_ref], ur) || ur.shape[1] != 0) return 0;
        rows = std::min(rows, ur.shape[0]);
    }
    return rows;
}

// `np` is a module whose asarray and zeros_like are NumPy's own: reading them
// is then unobservable, and the rows they would make are read in place instead.
bool numpy_is_plain(numpy_ctx& np) {
    ref g = np.c().global(names::np, __LINE__);
    return PyModule_CheckExact(g.get()) && np.asarray(__LINE__).own && np.zeros_like(__LINE__).own;
}

ref quadratic_trajectory_cost(call& c) {
    using P = cost_args;
    numpy_ctx np(c);
    // Every parameter converted in order; an absent reference stays null.
    ref converted[P::count];
    PyObject* ops[P::count] = {};
    for (int k = 0; k < P::count; ++k) {
        if ((k == P::x_ref || k == P::u_ref) && c.is_none(k)) continue;
        converted[k] = as_float_array(np, c.object(k));
        ops[k] = converted[k].get();
    }
    if (!PyArray_Check(ops[P::U]) || PyArray_NDIM(arr(ops[P::U])) == 0)
        raise_value_error("U must have at least one dimension (one row per step)");
    const npy_intp T = PyArray_DIM(arr(ops[P::U]), 0);
    double cost = 0.0;
    const bool plain = numpy_is_plain(np);
    if (plain && cost_direct(ops, cost)) return new_float(cost);

    // Step by step through NumPy, in the order that decides which error comes first.
    cost = 0.0;
    for (npy_intp t = plain ? silent_steps(ops, T) : 0; t <= T; ++t) {
        const bool terminal = t == T;
        ref index = new_int(t);
        ref x = row_of(np, ops[P::X], index.get());
        ref u = terminal ? ref() : row_of(np, ops[P::U], index.get());
        ref xr = ops[P::x_ref] ? row_of(np, ops[P::x_ref], index.get()) : zeros_like(np, x);
        ref ur = terminal ? ref() : ops[P::u_ref] ? row_of(np, ops[P::u_ref], index.get()) : zeros_like(np, u);
        ref dx = own(PyNumber_Subtract(x.get(), xr.get()));
        ref du = terminal ? ref() : own(PyNumber_Subtract(u.get(), ur.get()));
        ref s = form(dx.get(), terminal ? ops[P::Qf] : ops[P::Q]);
        if (!terminal) {
            ref qu = form(du.get(), ops[P::R]);
            s = own(PyNumber_Add(s.get(), qu.get()));
        }
        ref value = own(PyNumber_Float(s.get()));
        cost += PyFloat_AS_DOUBLE(value.get());
    }
    return new_float(cost);
}

const function functions[] = {
    function("finite_difference_jacobian", finite_difference_jacobian, jacobian_args::list(),
             "Finite-difference Jacobian for a Python dynamics callback.\n"
             "\n"
             "    Returns (A, B) where A = d f / d x and B = d f / d u.\n"
             "    "),
    function("rollout_dynamics", rollout_dynamics, rollout_args::list(),
             "Roll out a discrete or Euler-discretized continuous system."),
    function("quadratic_trajectory_cost", quadratic_trajectory_cost, cost_args::list(),
             "Compute quadratic trajectory cost for a rollout."),
};

}  // namespace

QN_INTERPRETER_MODULE(_horizonsim, "quillnest.control",
                      "Accelerated routines for the hot loops of control optimisation.", functions)
