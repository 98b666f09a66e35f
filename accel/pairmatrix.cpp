// quillnest.accel._pairmatrix: distance matrices between every row of X and
// every row of Y (squared Euclidean, Euclidean, Manhattan, cosine, Hamming,
// Jaccard, Mahalanobis), read in place through the arrays' strides.
#include "common/distance_kernels.hpp"
#include "common/capi/frame.hpp"
#include "common/capi/numpy_calls.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace qn::capi;
namespace kern = qn::pairdist;
using kern::extent;
using kern::lanes;

QN_ELEMENT_TYPE(DTYPE_t, double);

QN_PARAMS(pair_args, (X, typed<DTYPE_t>(2)), (Y, typed<DTYPE_t>(2)));
QN_PARAMS(mahalanobis_args, (X, typed<DTYPE_t>(2)), (Y, typed<DTYPE_t>(2)), (VI, typed<DTYPE_t>(2)));

kern::matrix_view matrix_of(const strided<double, 2>& a) { return {a.data, a.strides[0], a.strides[1]}; }
kern::cells_view cells_of(const strided<double, 2>& a) { return {a.data, a.strides[0], a.strides[1]}; }
kern::vector_view vector_of(const strided<double, 1>& a) { return {a.data, a.strides[0]}; }

// A narrower Y would be read past the end of its rows, a wider one compared on
// the wrong features: refused before anything is made.
void require_same_features(const strided<double, 2>& X, const strided<double, 2>& Y, int line = __builtin_LINE()) {
    // Only the feature counts are compared, so X and Y may have different numbers of rows; `line`
    // defaults to the caller's line, so the error is reported where the check was asked for.
    if (Y.shape[1] != X.shape[1]) raise_value_error("X and Y must have the same number of features", line);
}

// ---------------------------------------------------------------------------
// Kernels: one clone pair per metric over the shared blocked loop.

using cells_fn = void (*)(const kern::matrix_view&, extent, const kern::matrix_view&, extent, extent,
                          const kern::cells_view&, double*);

// Each wrapper hands a stateless metric object to the shared blocked loop and matches `cells_fn`,
// so `distance_matrix` can take any one of them; cosine cannot match that signature, because its
// metric carries the row norms.
QN_ROW_KERNEL void squared_euclidean_cells(const kern::matrix_view& X, extent n, const kern::matrix_view& Y, extent m,
                                            extent d, const kern::cells_view& out, double* panel) noexcept {
    kern::metric_cells(kern::squared_euclidean_metric{}, X, n, Y, m, d, out, panel);
}

QN_ROW_KERNEL void euclidean_cells(const kern::matrix_view& X, extent n, const kern::matrix_view& Y, extent m, extent d,
                                    const kern::cells_view& out, double* panel) noexcept {
    kern::metric_cells(kern::euclidean_metric{}, X, n, Y, m, d, out, panel);
}

QN_ROW_KERNEL void manhattan_cells(const kern::matrix_view& X, extent n, const kern::matrix_view& Y, extent m, extent d,
                                    const kern::cells_view& out, double* panel) noexcept {
    kern::metric_cells(kern::manhattan_metric{}, X, n, Y, m, d, out, panel);
}

QN_ROW_KERNEL void hamming_cells(const kern::matrix_view& X, extent n, const kern::matrix_view& Y, extent m, extent d,
                                  const kern::cells_view& out, double* panel) noexcept {
    kern::metric_cells(kern::hamming_metric{}, X, n, Y, m, d, out, panel);
}

QN_ROW_KERNEL void jaccard_cells(const kern::matrix_view& X, extent n, const kern::matrix_view& Y, extent m, extent d,
                                  const kern::cells_view& out, double* panel) noexcept {
    kern::metric_cells(kern::jaccard_metric{}, X, n, Y, m, d, out, panel);
}

QN_ROW_KERNEL void cosine_cells(const kern::cosine_metric<false>& metric, const kern::matrix_view& X, extent n,
                                 const kern::matrix_view& Y, extent m, extent d, const kern::cells_view& out,
                                 double* panel) noexcept {
    kern::metric_cells(metric, X, n, Y, m, d, out, panel);
}

// Per pair: diff = x - y; tmp[l] = sum_k VI[l, k] diff[k]; q = sum_l diff[l] tmp[l];
// the cell is root(q). Eight pairs of one row of X at a time, each lane keeping
// the pair's own order; two rows of VI at a time so four sums are in flight.
// `panel` and `diffs` hold at least d * block_cols doubles each.
QN_ROW_KERNEL void mahalanobis_cells(const kern::matrix_view& X, extent n, const kern::matrix_view& Y, extent m,
                                      extent d, const kern::matrix_view& VI, const kern::cells_view& out,
                                      double* panel, double* diffs) noexcept {
    // The loads at k*B and k*B + 4 fill two four-wide lanes, so one pass covers the eight columns
    // of a block.
    constexpr extent B = kern::block_cols;
    // Y is walked in blocks of B columns, and the last block may be narrower: with m = 20 the
    // blocks start at 0, 8 and 16 and have widths 8, 8 and 4.
    for (extent j0 = 0; j0 < m; j0 += B) {
        const extent width = std::min<extent>(B, m - j0);
        // The packed panel is read as feature k of the block's columns at panel + k*B, so every
        // row of X in the block reuses the same packed Y.
        kern::pack_columns(Y, j0, width, d, panel);
        for (extent i = 0; i < n; ++i) {
            // The differences for all columns of the block are stored once per row of X and then
            // read d times over by the product loop below, instead of being recomputed for each
            // row of VI.
            for (extent k = 0; k < d; ++k) {
                lanes x, y0, y1;
                kern::splat(x, X(i, k));
                kern::load(y0, panel + k * B);
                kern::load(y1, panel + k * B + 4);
                const lanes d0 = x - y0, d1 = x - y1;
                std::memcpy(diffs + k * B, &d0, sizeof d0);
                std::memcpy(diffs + k * B + 4, &d1, sizeof d1);
            }
            lanes q0 = {0.0, 0.0, 0.0, 0.0}, q1 = q0;
            extent l = 0;
            // Rows l and l+1 of VI go through in one sweep over k: a0/a1 become tmp[l] for the
            // eight pairs and b0/b1 become tmp[l+1], sharing each load of the differences.
            for (; l + 2 <= d; l += 2) {
                lanes a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, b0 = a0, b1 = a0;
                for (extent k = 0; k < d; ++k) {
                    lanes va, vb, e0, e1;
                    kern::splat(va, VI(l, k));
                    kern::splat(vb, VI(l + 1, k));
                    kern::load(e0, diffs + k * B);
                    kern::load(e1, diffs + k * B + 4);
                    a0 += va * e0;
                    a1 += va * e1;
                    b0 += vb * e0;
                    b1 += vb * e1;
                }
                lanes e0, e1;
                kern::load(e0, diffs + l * B);
                kern::load(e1, diffs + l * B + 4);
                // q gains diff[l] * tmp[l] in ascending l within each lane, so every pair's sum is
                // formed in the same order whatever its lane.
                q0 += e0 * a0;
                q1 += e1 * a1;
                kern::load(e0, diffs + (l + 1) * B);
                kern::load(e1, diffs + (l + 1) * B + 4);
                q0 += e0 * b0;
                q1 += e1 * b1;
            }
            // An odd d leaves one row of VI: with d = 5 the paired loop covers l = 0..3 and this
            // loop covers l = 4.
            for (; l < d; ++l) {
                lanes a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0;
                for (extent k = 0; k < d; ++k) {
                    lanes va, e0, e1;
                    kern::splat(va, VI(l, k));
                    kern::load(e0, diffs + k * B);
                    kern::load(e1, diffs + k * B + 4);
                    a0 += va * e0;
                    a1 += va * e1;
                }
                lanes e0, e1;
                kern::load(e0, diffs + l * B);
                kern::load(e1, diffs + l * B + 4);
                q0 += e0 * a0;
                q1 += e1 * a1;
            }
            // Lanes past `width` in the last block hold results for columns that are not there,
            // and only the first `width` are written. Column c comes from q0 when c < 4 and from
            // q1 otherwise.
            for (extent c = 0; c < width; ++c) out.put(i, j0 + c, kern::root(c < 4 ? q0[c] : q1[c - 4]));
        }
    }
}

// A packed panel for d features, its size checked: a count beyond what a vector
// can hold (a zero-stride view of very many features) is MemoryError, not abort.
std::vector<double> panel_for(Py_ssize_t d, int line = __builtin_LINE()) {
    // Both the addition and the product are overflow-checked. For d = 3 the count is 4 *
    // block_cols doubles, which leaves at least the d * block_cols that the kernels need.
    const Py_ssize_t count = checked_mul(checked_add(d, 1, line), kern::block_cols, line);
    std::vector<double> panel;
    // The size is tested before the resize, so an oversized request sets MemoryError and leaves
    // through fail(line) instead of letting the vector throw.
    if (static_cast<std::size_t>(count) > panel.max_size()) {
        PyErr_NoMemory();
        fail(line);
    }
    panel.resize(static_cast<std::size_t>(count));
    return panel;
}

// ---------------------------------------------------------------------------
// Functions.

ref distance_matrix(call& c, cells_fn cells, int line = __builtin_LINE()) {
    using P = pair_args;
    const strided<double, 2> X = c.array<DTYPE_t, 2>(P::X);
    const strided<double, 2> Y = c.array<DTYPE_t, 2>(P::Y);
    require_same_features(X, Y, line);
    const Py_ssize_t n = X.shape[0], m = Y.shape[0], d = X.shape[1];
    array_var<DTYPE_t, 2, access::write> out;
    // The result is made before any kernel runs, so n = 0 or m = 0 returns an empty (n, m) array
    // with no panel allocated.
    ref result = make_array(c, out, names::empty, {n, m}, dtype::f64, line);
    if (n > 0 && m > 0) {
        // With d = 0 and rows on both sides, the panel still holds block_cols doubles and the
        // kernel runs with no features.
        std::vector<double> panel = panel_for(d, line);
        cells(matrix_of(X), n, matrix_of(Y), m, d, cells_of(out.view()), panel.data());
    }
    return result;
}

// These five metrics differ only in the kernel passed; each name is bound to its Python name in
// `functions`.
ref pairwise_squared_euclidean(call& c) { return distance_matrix(c, squared_euclidean_cells); }
ref pairwise_distances(call& c) { return distance_matrix(c, euclidean_cells); }
ref pairwise_manhattan_distances(call& c) { return distance_matrix(c, manhattan_cells); }
ref pairwise_hamming_distances(call& c) { return distance_matrix(c, hamming_cells); }
ref pairwise_jaccard_distances(call& c) { return distance_matrix(c, jaccard_cells); }

ref pairwise_cosine_distances(call& c) {
    using P = pair_args;
    const strided<double, 2> X = c.array<DTYPE_t, 2>(P::X);
    const strided<double, 2> Y = c.array<DTYPE_t, 2>(P::Y);
    require_same_features(X, Y);
    const Py_ssize_t n = X.shape[0], m = Y.shape[0], d = X.shape[1];
    array_var<DTYPE_t, 2, access::write> out;
    ref result = make_array(c, out, names::empty, {n, m}, dtype::f64);
    // The norm arrays are made through numpy even when n or m is zero, as the result is.
    array_var<DTYPE_t, 1, access::write> x_norms;
    ref x_norms_arr = make_array(c, x_norms, names::empty, {n}, dtype::f64);
    array_var<DTYPE_t, 1, access::write> y_norms;
    ref y_norms_arr = make_array(c, y_norms, names::empty, {m}, dtype::f64);
    if (n > 0 && m > 0) {
        std::vector<double> panel = panel_for(d);
        // Each row's norm is computed once here and written through the array's stride; the metric
        // then reads the stored norms for every cell instead of recomputing them.
        kern::row_norms(matrix_of(X), n, d, x_norms.view().data, x_norms.view().strides[0]);
        kern::row_norms(matrix_of(Y), m, d, y_norms.view().data, y_norms.view().strides[0]);
        // The metric holds views of the two norm arrays, so those arrays must stay alive while
        // `cosine_cells` runs; the refs made above keep them alive to the end of the function.
        const kern::cosine_metric<false> metric{vector_of(x_norms.view()), vector_of(y_norms.view())};
        cosine_cells(metric, matrix_of(X), n, matrix_of(Y), m, d, cells_of(out.view()), panel.data());
    }
    return result;
}

ref pairwise_mahalanobis_distances(call& c) {
    using P = mahalanobis_args;
    const strided<double, 2> X = c.array<DTYPE_t, 2>(P::X);
    const strided<double, 2> Y = c.array<DTYPE_t, 2>(P::Y);
    const strided<double, 2> VI = c.array<DTYPE_t, 2>(P::VI);
    require_same_features(X, Y);
    const Py_ssize_t n = X.shape[0], m = Y.shape[0], d = X.shape[1];
    array_var<DTYPE_t, 2, access::write> out;
    ref result = make_array(c, out, names::empty, {n, m}, dtype::f64);
    // The difference and product vectors are made through np before VI is
    // checked, as callers have always seen them made; the blocked kernel keeps
    // its own panels of eight pairs.
    array_var<DTYPE_t, 1, access::write> diff;
    ref diff_arr = make_array(c, diff, names::empty, {d}, dtype::f64);
    array_var<DTYPE_t, 1, access::write> tmp;
    ref tmp_arr = make_array(c, tmp, names::empty, {d}, dtype::f64);
    // The feature check runs first, so a Y mismatch is reported before a VI mismatch. The kernel
    // reads VI(l, k) for every l and k below d, which is why VI must be exactly d by d.
    if (VI.shape[0] != VI.shape[1] || VI.shape[0] != d)
        raise_value_error("VI must be a square matrix matching the number of features");
    if (n > 0 && m > 0) {
        std::vector<double> panel = panel_for(d);
        // `diffs` gets the same checked size as `panel`, since the kernel stores the eight pairs'
        // differences for all d features.
        std::vector<double> diffs = panel_for(d);
        mahalanobis_cells(matrix_of(X), n, matrix_of(Y), m, d, matrix_of(VI), cells_of(out.view()), panel.data(),
                          diffs.data());
    }
    return result;
}

// The six two-array functions share `pair_args` as their parameter list; only the Mahalanobis
// entry takes the third array, VI.
const function functions[] = {
    function("pairwise_squared_euclidean", pairwise_squared_euclidean, pair_args::list()),
    function("pairwise_distances", pairwise_distances, pair_args::list()),
    function("pairwise_manhattan_distances", pairwise_manhattan_distances, pair_args::list()),
    function("pairwise_cosine_distances", pairwise_cosine_distances, pair_args::list()),
    function("pairwise_hamming_distances", pairwise_hamming_distances, pair_args::list()),
    function("pairwise_jaccard_distances", pairwise_jaccard_distances, pair_args::list()),
    function("pairwise_mahalanobis_distances", pairwise_mahalanobis_distances, mahalanobis_args::list()),
};

}  // namespace

// The module is registered as `_pairmatrix` under `quillnest.accel`, and `functions` supplies its
// callable entries.
QN_INTERPRETER_MODULE(_pairmatrix, "quillnest.accel", "Accelerated pairwise distance routines.", functions)
