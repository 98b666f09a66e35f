// quillnest.estimation._gaussfilter: one step of a linear Kalman filter per call,
// every quantity one NumPy operation in a fixed order, so results equal the same
// NumPy expressions bit for bit.
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

namespace {

using namespace qn::capi;

// Element type of every named array here: inputs are converted to float64 before they are bound,
// so the arrays are read as doubles.
QN_ELEMENT_TYPE(DTYPE_t, double);

// A named two-dimensional array: read through its strides, checked at assignment.
using named = array_var<DTYPE_t, 2>;

// np.asarray(value, dtype=np.float64) bound to its name.
ref converted(const call& c, PyObject* value, named& var, int line = __builtin_LINE()) {
    // The converted array, not the caller's object, is both bound and returned, so every later
    // step works on float64 data.
    ref arr = asarray_f64(c, value, line);
    // Assignment checks that the array is two-dimensional and reports a failure at the caller's
    // line, so a vector passed as P, F, Q, H or R fails here.
    var.assign(arr.get(), line);
    return arr;
}

// np.asarray(value, dtype=np.float64).reshape(-1, 1): every element, one per row.
ref column(const call& c, PyObject* value, int line = __builtin_LINE()) {
    ref arr = asarray_f64(c, value, line);
    ref minus_one = new_int(-1, line);
    ref one = new_int(1, line);
    // Any shape flattens to a column: three values give shape (3, 1), and a 2 by 2 array gives (4,
    // 1).
    return method(arr.get(), names::reshape, {minus_one.get(), one.get()}, line);
}

// Checks an intermediate result against its two-dimensional name and hands the same reference on.
ref bind(ref value, named& var, int line = __builtin_LINE()) {
    var.assign(value.get(), line);
    return value;
}

// ((A·B)·Aᵀ) + C, in exactly that order.
ref sandwich(PyObject* A, PyObject* B, PyObject* C, int line = __builtin_LINE()) {
    // Floating-point products do not associate, so forming A·B before multiplying by Aᵀ keeps the
    // result equal to NumPy's left-to-right A @ B @ A.T + C.
    ref AB = matmul(A, B, line);
    ref At = transpose(A, line);
    ref ABAt = matmul(AB.get(), At.get(), line);
    return add(ABAt.get(), C, line);
}

// B and u default to None, and without u the control term is skipped.
QN_PARAMS(predict_args, (x, object()), (P, object()), (F, object()), (Q, object()), (B, object(none)),
          (u, object(none)));

ref kalman_predict(call& c) {
    using A = predict_args;
    named x_mat, P_mat, F_mat, Q_mat, x_pred, P_pred;
    // With x as a column, F·x is a matrix product of shape (n, 1).
    ref x = bind(column(c, c.object(A::x)), x_mat);
    ref P = converted(c, c.object(A::P), P_mat);
    ref F = converted(c, c.object(A::F), F_mat);
    ref Q = converted(c, c.object(A::Q), Q_mat);
    ref xp = bind(matmul(F.get(), x.get()), x_pred);
    if (!c.is_none(A::u)) {
        // A u without B is refused, and a B without u is ignored.
        if (c.is_none(A::B)) raise_value_error("Control input provided but no control matrix B is available");
        ref B = asarray_f64(c, c.object(A::B));
        ref u = column(c, c.object(A::u));
        ref Bu = matmul(B.get(), u.get());
        xp = bind(add(xp.get(), Bu.get()), x_pred);
    }
    ref Pp = bind(sandwich(F.get(), P.get(), Q.get()), P_pred);
    // The (n, 1) state goes back to one dimension before it is returned as (x_pred, P_pred).
    ref flat = ravel(xp.get());
    return own(PyTuple_Pack(2, flat.get(), Pp.get()));
}

// The update from the innovation column on: steps shared by both update functions.
ref update_from_innovation(const call& c, PyObject* x, PyObject* P, Py_ssize_t n_rows, PyObject* y, PyObject* H,
                           PyObject* R, int line = __builtin_LINE()) {
    // Computes S = H·P·Hᵀ + R, then the gain and the posterior. x and y are columns, and n_rows is
    // the size of the identity.
    named S_var, PHt_var, K_var, x_post, I_var, P_post;
    ref S = bind(sandwich(H, P, R, line), S_var, line);
    ref Ht = transpose(H, line);
    ref PHt = bind(matmul(P, Ht.get(), line), PHt_var, line);
    ref solve = np_path(c, {&names::linalg, &names::solve}, line);
    ref PHt_t = transpose(PHt.get(), line);
    // np.linalg.solve(S, (P·Hᵀ)ᵀ), transposed, gives K = P·Hᵀ·S⁻ᵀ, which is P·Hᵀ·S⁻¹ when S is
    // symmetric, without forming an inverse. A singular S raises LinAlgError.
    ref X = invoke(solve.get(), {S.get(), PHt_t.get()}, line);
    ref K = bind(transpose(X.get(), line), K_var, line);
    ref Ky = matmul(K.get(), y, line);
    ref xpost = bind(add(x, Ky.get(), line), x_post, line);
    // The identity's size comes from P's row count, so a 4 by 4 P gives eye(4).
    ref I = bind(eye_f64(c, n_rows, line), I_var, line);
    ref KH = matmul(K.get(), H, line);
    ref IKH = subtract(I.get(), KH.get(), line);
    // The posterior covariance is (I - K·H)·P.
    ref Ppost = bind(matmul(IKH.get(), P, line), P_post, line);
    ref flat = ravel(xpost.get(), line);
    return own(PyTuple_Pack(2, flat.get(), Ppost.get()), line);
}

QN_PARAMS(update_args, (x, object()), (P, object()), (z, object()), (H, object()), (R, object()));

ref kalman_update(call& c) {
    using A = update_args;
    named x_mat, P_mat, z_mat, H_mat, R_mat, y_var;
    ref x = bind(column(c, c.object(A::x)), x_mat);
    ref P = converted(c, c.object(A::P), P_mat);
    ref z = bind(column(c, c.object(A::z)), z_mat);
    ref H = converted(c, c.object(A::H), H_mat);
    ref R = converted(c, c.object(A::R), R_mat);
    // y = z - H·x is the innovation that kalman_update_innovation takes directly.
    ref Hx = matmul(H.get(), x.get());
    ref y = bind(subtract(z.get(), Hx.get()), y_var);
    return update_from_innovation(c, x.get(), P.get(), P_mat.shape(0), y.get(), H.get(), R.get());
}

QN_PARAMS(innovation_args, (x, object()), (P, object()), (innovation, object()), (H, object()), (R, object()));

ref kalman_update_innovation(call& c) {
    using A = innovation_args;
    named x_mat, P_mat, y_var, H_mat, R_mat;
    ref x = bind(column(c, c.object(A::x)), x_mat);
    ref P = converted(c, c.object(A::P), P_mat);
    // The given innovation is flattened to a column and used as y, without forming H·x.
    ref y = bind(column(c, c.object(A::innovation)), y_var);
    ref H = converted(c, c.object(A::H), H_mat);
    ref R = converted(c, c.object(A::R), R_mat);
    return update_from_innovation(c, x.get(), P.get(), P_mat.shape(0), y.get(), H.get(), R.get());
}

// The three Python-visible entry points, with their argument lists and docstrings.
const function functions[] = {
    function("kalman_predict", kalman_predict, predict_args::list(), "Run the linear Kalman predict step."),
    function("kalman_update", kalman_update, update_args::list(), "Run the linear Kalman update step."),
    function("kalman_update_innovation", kalman_update_innovation, innovation_args::list(),
             "Run a Kalman update when the innovation vector is already computed."),
};

}  // namespace

// Registers the table as module _gaussfilter in package quillnest.estimation.
QN_INTERPRETER_MODULE(_gaussfilter, "quillnest.estimation",
                      "Compiled routines for the hot paths of Kalman-style filters.", functions)
