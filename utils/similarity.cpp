// quillnest.utils._similarity: linear, cosine, polynomial and sigmoid kernel
// matrices between the rows of X and the rows of Y. The linear, polynomial and
// sigmoid kernels are NumPy's product and element-wise arithmetic; the cosine
// kernel runs its own blocked loop over the row pairs.
#include "common/distance_kernels.hpp"
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

#include <vector>

namespace {

using namespace qn::capi;
namespace kern = qn::pairdist;
using kern::extent;

QN_ELEMENT_TYPE(DTYPE_t, double);

QN_PARAMS(pair_args, (X, object()), (Y, object()));
QN_PARAMS(poly_args, (X, object()), (Y, object()), (gamma, float64()), (coef0, float64()), (degree, int32()));
QN_PARAMS(sigmoid_args, (X, object()), (Y, object()), (gamma, float64()), (coef0, float64()));

kern::matrix_view matrix_of(const strided<double, 2>& a) { return {a.data, a.strides[0], a.strides[1]}; }

QN_ROW_KERNEL void cosine_similarity_cells(const kern::cosine_metric<true>& metric, const kern::matrix_view& X,
                                            extent n, const kern::matrix_view& Y, extent m, extent d,
                                            const kern::cells_view& out, double* panel) noexcept {
    kern::metric_cells(metric, X, n, Y, m, d, out, panel);
}

// np.asarray(obj, dtype=np.float64), held as a two-dimensional typed array.
ref as_matrix(const call& c, PyObject* obj, array_var<DTYPE_t, 2>& var, int line = __builtin_LINE()) {
    ref arr = asarray_f64(c, obj, line);
    var.assign(arr.get(), line);
    return arr;
}

// np.asarray(X, dtype=np.float64) @ np.asarray(Y, dtype=np.float64).T, held as
// a two-dimensional typed array.
ref gram(const call& c, PyObject* X, PyObject* Y, array_var<DTYPE_t, 2>& K, int line = __builtin_LINE()) {
    ref X_conv = asarray_f64(c, X, line);
    ref Y_conv = asarray_f64(c, Y, line);
    ref Y_t = transpose(Y_conv.get(), line);
    ref product = matmul(X_conv.get(), Y_t.get(), line);
    K.assign(product.get(), line);
    return product;
}

ref linear_kernel(call& c) {
    using P = pair_args;
    array_var<DTYPE_t, 2> X_arr, Y_arr;
    ref X_obj = as_matrix(c, c.object(P::X), X_arr);
    ref Y_obj = as_matrix(c, c.object(P::Y), Y_arr);
    ref Y_t = transpose(Y_obj.get());
    return matmul(X_obj.get(), Y_t.get());
}

ref cosine_kernel(call& c) {
    using P = pair_args;
    array_var<DTYPE_t, 2> X_arr, Y_arr;
    ref X_obj = as_matrix(c, c.object(P::X), X_arr);
    ref Y_obj = as_matrix(c, c.object(P::Y), Y_arr);
    const Py_ssize_t n = X_arr.shape(0), m = Y_arr.shape(0), d = X_arr.shape(1);
    // A narrower Y would be read past the end of its rows, a wider one compared
    // on the wrong features: refused before anything is made.
    if (Y_arr.shape(1) != d) raise_value_error("X and Y must have the same number of features");
    array_var<DTYPE_t, 2, access::write> out;
    ref result = make_array(c, out, names::empty, {n, m}, dtype::f64);
    if (n > 0 && m > 0) {
        const kern::matrix_view X = matrix_of(X_arr.view()), Y = matrix_of(Y_arr.view());
        const Py_ssize_t panel_size = checked_mul(checked_add(d, 1), kern::block_cols);
        std::vector<double> panel;
        // A zero-stride view of very many features: MemoryError, not abort.
        if (static_cast<std::size_t>(panel_size) > panel.max_size()) {
            PyErr_NoMemory();
            fail();
        }
        panel.resize(static_cast<std::size_t>(panel_size));
        // Each row's norm once: the same bits as recomputing it for every pair.
        std::vector<double> x_norms(static_cast<std::size_t>(n)), y_norms(static_cast<std::size_t>(m));
        kern::row_norms(X, n, d, reinterpret_cast<char*>(x_norms.data()), sizeof(double));
        kern::row_norms(Y, m, d, reinterpret_cast<char*>(y_norms.data()), sizeof(double));
        const kern::cosine_metric<true> metric{{reinterpret_cast<const char*>(x_norms.data()), sizeof(double)},
                                               {reinterpret_cast<const char*>(y_norms.data()), sizeof(double)}};
        const strided<double, 2> o = out.view();
        cosine_similarity_cells(metric, X, n, Y, m, d, {o.data, o.strides[0], o.strides[1]}, panel.data());
    }
    return result;
}

ref poly_kernel(call& c) {
    using P = poly_args;
    array_var<DTYPE_t, 2> K;
    ref product = gram(c, c.object(P::X), c.object(P::Y), K);
    ref gamma = new_float(c.f64(P::gamma));
    ref scaled = multiply(gamma.get(), K.object());
    ref coef0 = new_float(c.f64(P::coef0));
    ref shifted = add(scaled.get(), coef0.get());
    ref degree = new_int(c.i32(P::degree));
    return power(shifted.get(), degree.get());
}

ref sigmoid_kernel(call& c) {
    using P = sigmoid_args;
    array_var<DTYPE_t, 2> K;
    ref product = gram(c, c.object(P::X), c.object(P::Y), K);
    // np.tanh(gamma * K + coef0): the function is looked up before its argument is formed.
    ref tanh = np_attr(c, names::tanh);
    ref gamma = new_float(c.f64(P::gamma));
    ref scaled = multiply(gamma.get(), K.object());
    ref coef0 = new_float(c.f64(P::coef0));
    ref shifted = add(scaled.get(), coef0.get());
    return invoke(tanh.get(), {shifted.get()});
}

const function functions[] = {
    function("linear_kernel", linear_kernel, pair_args::list()),
    function("cosine_kernel", cosine_kernel, pair_args::list()),
    function("poly_kernel", poly_kernel, poly_args::list()),
    function("sigmoid_kernel", sigmoid_kernel, sigmoid_args::list()),
};

}  // namespace

QN_INTERPRETER_MODULE(_similarity, "quillnest.utils", "Support routines for the hot paths of kernel computations.",
                      functions)
