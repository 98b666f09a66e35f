// quillnest.accel._grammatrix: RBF, Laplacian, chi-squared and Hellinger kernel
// matrices between the rows of two sample matrices, rows spread over threads.
#include "common/batch.hpp"
#include "common/parallel_rows.hpp"
#include "accel/gram_kernels.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace gram = qn::gram;

namespace {

// One chunk of rows of each kernel, in the scratch the caller made for it.
QN_ROW_KERNEL void rbf_rows(const gram::rbf_terms& t, const gram::inputs& in, gram::row_scratch& s, ssize b,
                            ssize e) noexcept {
    gram::fill_rows(t, in, s, b, e);
}
QN_ROW_KERNEL void laplacian_rows(const gram::laplacian_terms& t, const gram::inputs& in, gram::row_scratch& s,
                                  ssize b, ssize e) noexcept {
    gram::fill_rows(t, in, s, b, e);
}
QN_ROW_KERNEL void chi2_rows(const gram::chi2_terms& t, const gram::inputs& in, gram::row_scratch& s, ssize b,
                             ssize e) noexcept {
    gram::fill_rows(t, in, s, b, e);
}
QN_ROW_KERNEL void additive_chi2_rows(const gram::additive_chi2_terms& t, const gram::inputs& in,
                                      gram::row_scratch& s, ssize b, ssize e) noexcept {
    gram::fill_rows(t, in, s, b, e);
}
QN_ROW_KERNEL void hellinger_rows(const gram::hellinger_terms& t, const gram::inputs& in, gram::row_scratch& s,
                                  ssize b, ssize e) noexcept {
    gram::fill_rows(t, in, s, b, e);
}

// ---------------------------------------------------------------------------
// Checks, each raising ValueError with the argument's name before any allocation.

// Only finiteness: a negative gamma is accepted and gives values above 1.
void check_gamma(double gamma) {
    if (!std::isfinite(gamma)) qn::invalid("gamma must be finite");
}

using matrix = qn::view<double>;

void check_sample_matrix(const matrix& a, const char* name) {
    if (a.ndim != 2) qn::invalid(std::string(name) + " must be a 2D array");
    if (a.extent(0) == 0 || a.extent(1) == 0) qn::invalid(std::string(name) + " must be non-empty");
}

// One message for a wrong number of dimensions and a wrong length.
void check_norms(const matrix& v, const char* name, ssize expected) {
    if (v.ndim != 1 || v.length() != expected) qn::invalid(std::string(name) + " must match the number of samples");
}

// NaN and -0.0 are not below zero and pass.
void check_nonnegative(const double* values, ssize count, const char* function) {
    for (ssize i = 0; i < count; ++i) {
        if (values[i] < 0.0) qn::invalid(std::string(function) + " expects non-negative inputs");
    }
}

struct pair_shape {
    ssize n, m, d;
};

pair_shape check_pair(const matrix& X, const matrix& Y) {
    check_sample_matrix(X, "X");
    check_sample_matrix(Y, "Y");
    if (X.extent(1) != Y.extent(1)) qn::invalid("X and Y must have the same number of features");
    return {X.extent(0), Y.extent(0), X.extent(1)};
}

pair_shape check_nonnegative_pair(const matrix& X, const matrix& Y, const char* function) {
    const pair_shape s = check_pair(X, Y);
    check_nonnegative(X.data, s.n * s.d, function);
    check_nonnegative(Y.data, s.m * s.d, function);
    return s;
}

// ---------------------------------------------------------------------------
// The functions: the arrays taken, checks, the (n, m) result, then the rows
// without the lock. Each chunk's scratch is made before its rows run; a failure
// there, or a thread that would not start, raises once every worker is joined,
// and K is dropped unreturned.

template <class RowKernel, class Terms>
py::array_t<double> gram_matrix(const matrix& X, const matrix& Y, const pair_shape& s, Terms terms,
                                RowKernel row_kernel) {
    auto K = qn::new_array<double>({s.n, s.m});
    const gram::inputs in{X.data, Y.data, s.n, s.m, s.d, qn::mutable_data(K)};
    {
        qn::release_gil nogil;
        gram::run_rows(in, [&](gram::row_scratch& scratch, ssize b, ssize e) noexcept {
            row_kernel(terms, in, scratch, b, e);
        });
    }
    return K;
}

py::array_t<double> rbf_kernel(const f64_in& X_in, const f64_in& Y_in, double gamma) {
    const matrix X = qn::take(X_in, "X"), Y = qn::take(Y_in, "Y");
    check_gamma(gamma);
    const pair_shape s = check_pair(X, Y);
    auto K = qn::new_array<double>({s.n, s.m});
    std::vector<double> xn(static_cast<std::size_t>(s.n)), yn(static_cast<std::size_t>(s.m));
    const gram::inputs in{X.data, Y.data, s.n, s.m, s.d, qn::mutable_data(K)};
    {
        qn::release_gil nogil;
        gram::squared_norms(in.x, s.n, s.d, xn.data());
        gram::squared_norms(in.y, s.m, s.d, yn.data());
        gram::rbf_terms terms;
        terms.xn = xn.data();
        terms.yn = yn.data();
        terms.gamma = gamma;
        gram::run_rows(in, [&](gram::row_scratch& scratch, ssize b, ssize e) noexcept {
            rbf_rows(terms, in, scratch, b, e);
        });
    }
    return K;
}

// The caller's norms are used as given.
py::array_t<double> rbf_kernel_fast(const f64_in& X_in, const f64_in& Y_in, const f64_in& xn2_in, const f64_in& yn2_in,
                                    double gamma) {
    const matrix X = qn::take(X_in, "X"), Y = qn::take(Y_in, "Y");
    const matrix xn2 = qn::take(xn2_in, "xn2"), yn2 = qn::take(yn2_in, "yn2");
    check_gamma(gamma);
    const pair_shape s = check_pair(X, Y);
    check_norms(xn2, "xn2", s.n);
    check_norms(yn2, "yn2", s.m);
    gram::rbf_terms terms;
    terms.xn = xn2.data;
    terms.yn = yn2.data;
    terms.gamma = gamma;
    return gram_matrix(X, Y, s, terms, rbf_rows);
}

py::array_t<double> laplacian_kernel(const f64_in& X_in, const f64_in& Y_in, double gamma) {
    const matrix X = qn::take(X_in, "X"), Y = qn::take(Y_in, "Y");
    check_gamma(gamma);
    const pair_shape s = check_pair(X, Y);
    return gram_matrix(X, Y, s, gram::laplacian_terms{{}, gamma}, laplacian_rows);
}

py::array_t<double> chi2_kernel(const f64_in& X_in, const f64_in& Y_in, double gamma) {
    const matrix X = qn::take(X_in, "X"), Y = qn::take(Y_in, "Y");
    check_gamma(gamma);
    const pair_shape s = check_nonnegative_pair(X, Y, "chi2_kernel");
    return gram_matrix(X, Y, s, gram::chi2_terms{{}, gamma * -0.5}, chi2_rows);
}

py::array_t<double> additive_chi2_kernel(const f64_in& X_in, const f64_in& Y_in) {
    const matrix X = qn::take(X_in, "X"), Y = qn::take(Y_in, "Y");
    const pair_shape s = check_nonnegative_pair(X, Y, "additive_chi2_kernel");
    return gram_matrix(X, Y, s, gram::additive_chi2_terms{}, additive_chi2_rows);
}

py::array_t<double> hellinger_kernel(const f64_in& X_in, const f64_in& Y_in) {
    const matrix X = qn::take(X_in, "X"), Y = qn::take(Y_in, "Y");
    const pair_shape s = check_nonnegative_pair(X, Y, "hellinger_kernel");
    return gram_matrix(X, Y, s, gram::hellinger_terms{}, hellinger_rows);
}

}  // namespace

PYBIND11_MODULE(_grammatrix, m) {
    qn::look_up_numpy_api();
    m.doc() = "Accelerated kernel functions.";
    // Positional only: registered without argument names.
    m.def("rbf_kernel", &rbf_kernel);
    m.def("rbf_kernel_fast", &rbf_kernel_fast);
    m.def("laplacian_kernel", &laplacian_kernel);
    m.def("chi2_kernel", &chi2_kernel);
    m.def("additive_chi2_kernel", &additive_chi2_kernel);
    m.def("hellinger_kernel", &hellinger_kernel);
}
