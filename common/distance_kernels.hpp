// Distance and kernel matrices between the rows of two sample matrices, free of
// Python: one blocked loop over the cells of the result, fed by a small functor
// per metric (the way sweptgap's row scan is fed by its queries).
//
// Cells are computed eight at a time across neighbouring rows of Y, and for
// several rows of X at once. Every lane of a vector is one cell running its own
// sum over the features in increasing order from +0.0, so a cell has the same
// bits as the plain scalar loop; the vectors only put independent cells side by
// side. No multiply is fused with the add after it (the build turns contraction
// off, and the AVX2 clone does not enable FMA), so both clones agree bit for bit.
#pragma once

#include "common/clones.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#define QN_INLINE inline __attribute__((always_inline))

namespace qn::pairdist {

using extent = std::ptrdiff_t;

// Four cells side by side, and the comparison masks of such lanes. Lanes are
// passed by reference only: a 32-byte vector by value would change the calling
// convention between the two clones.
using lanes = double __attribute__((vector_size(32)));
using lane_mask = std::int64_t __attribute__((vector_size(32)));

inline constexpr int block_cols = 8;  // cells of one row of the result filled together
inline constexpr double denominator_floor = 1e-12;

// A matrix read through byte strides (any layout, any alignment).
struct matrix_view {
    const char* data;
    extent row_stride;
    extent col_stride;
    QN_INLINE double operator()(extent i, extent k) const noexcept {
        double v;
        std::memcpy(&v, data + i * row_stride + k * col_stride, sizeof v);
        return v;
    }
};

// A vector read through its byte stride.
struct vector_view {
    const char* data;
    extent stride;
    QN_INLINE double operator[](extent i) const noexcept {
        double v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
};

// The result, written through byte strides.
struct cells_view {
    char* data;
    extent row_stride;
    extent col_stride;
    QN_INLINE void put(extent i, extent j, double v) const noexcept {
        std::memcpy(data + i * row_stride + j * col_stride, &v, sizeof v);
    }
};

QN_INLINE void splat(lanes& out, double v) noexcept { out = lanes{v, v, v, v}; }
QN_INLINE void load(lanes& out, const double* p) noexcept { std::memcpy(&out, p, sizeof out); }

QN_INLINE void absolute(lanes& out, const lanes& x) noexcept {
    const lane_mask magnitude = lane_mask{} + 0x7fffffffffffffffLL;
    out = __builtin_bit_cast(lanes, __builtin_bit_cast(lane_mask, x) & magnitude);
}

// 1.0 where the mask is set, +0.0 elsewhere.
QN_INLINE void ones_where(lanes& out, const lane_mask& m) noexcept {
    const lanes one = {1.0, 1.0, 1.0, 1.0};
    out = __builtin_bit_cast(lanes, m & __builtin_bit_cast(lane_mask, one));
}

// IEEE maxNum(x, 1e-12): below the floor, and NaN, become the floor.
QN_INLINE void floored(lanes& out, const lanes& x) noexcept {
    const lanes floor = {denominator_floor, denominator_floor, denominator_floor, denominator_floor};
    const lane_mask keep = x > floor;
    out = __builtin_bit_cast(lanes, (keep & __builtin_bit_cast(lane_mask, x)) |
                                        (~keep & __builtin_bit_cast(lane_mask, floor)));
}

QN_INLINE double floored(double x) noexcept { return std::fmax(x, denominator_floor); }

QN_INLINE void square_root(lanes& out, const lanes& x) noexcept {
    for (int l = 0; l < 4; ++l) out[l] = std::sqrt(x[l]);
}

// root(q) with pow(q, 0.5)'s conventions: the square root for q >= 0, +inf and
// NaN; NaN for a negative q except -inf, which gives +inf; -0.0 gives +0.0.
QN_INLINE double root(double q) noexcept {
    if (q == -HUGE_VAL) return HUGE_VAL;
    return std::sqrt(q) + 0.0;
}

// ---------------------------------------------------------------------------
// Metrics. Each says how many running sums a cell keeps (`sums`), how many rows
// of X one block takes (`rows`, so that the sums of a block stay in registers),
// how one feature adds into the sums, and how the sums become the cell. A metric
// that needs a value per row of Y (a norm) copies the block's values next to the
// packed panel once per block (`column_values`); `finish` gets them there.

struct per_cell_only {
    QN_INLINE void column_values(extent, extent, double*) const noexcept {}
};

struct squared_euclidean_metric : per_cell_only {
    static constexpr int sums = 1, rows = 4;
    QN_INLINE void add(lanes* s, const lanes& x, const lanes& y) const noexcept {
        const lanes t = x - y;
        s[0] += t * t;
    }
    QN_INLINE void finish(lanes& out, const lanes* s, extent, const double*, extent) const noexcept { out = s[0]; }
};

// The sum is never negative or -0.0 (it starts at +0.0 and adds squares), so
// the square root is root().
struct euclidean_metric : squared_euclidean_metric {
    QN_INLINE void finish(lanes& out, const lanes* s, extent, const double*, extent) const noexcept { square_root(out, s[0]); }
};

struct manhattan_metric : per_cell_only {
    static constexpr int sums = 1, rows = 4;
    QN_INLINE void add(lanes* s, const lanes& x, const lanes& y) const noexcept {
        lanes t;
        absolute(t, x - y);
        s[0] += t;
    }
    QN_INLINE void finish(lanes& out, const lanes* s, extent, const double*, extent) const noexcept { out = s[0]; }
};

// The dot product; the cell divides it by the floored product of the two row
// norms, given per row of X and per row of Y (norm = sqrt of the row's own sum
// of squares in feature order, which is what a per-pair recomputation gives).
// Similarity gives the cosine itself, otherwise 1 minus it.
template <bool Similarity>
struct cosine_metric {
    static constexpr int sums = 1, rows = 4;
    vector_view x_norms;
    vector_view y_norms;
    QN_INLINE void column_values(extent j0, extent width, double* values) const noexcept {
        for (extent l = 0; l < block_cols; ++l) values[l] = l < width ? y_norms[j0 + l] : 0.0;
    }
    QN_INLINE void add(lanes* s, const lanes& x, const lanes& y) const noexcept { s[0] += x * y; }
    QN_INLINE void finish(lanes& out, const lanes* s, extent i, const double* column, extent) const noexcept {
        lanes xn, yn, denom;
        splat(xn, x_norms[i]);
        load(yn, column);
        floored(denom, xn * yn);
        const lanes quotient = s[0] / denom;
        if constexpr (Similarity) {
            out = quotient;
        } else {
            const lanes one = {1.0, 1.0, 1.0, 1.0};
            out = one - quotient;
        }
    }
};

// Unequal coordinates by IEEE comparison (NaN against anything counts, -0.0
// equals +0.0), divided by the feature count.
struct hamming_metric : per_cell_only {
    static constexpr int sums = 1, rows = 4;
    QN_INLINE void add(lanes* s, const lanes& x, const lanes& y) const noexcept {
        lanes t;
        ones_where(t, x != y);
        s[0] += t;
    }
    QN_INLINE void finish(lanes& out, const lanes* s, extent, const double*, extent d) const noexcept {
        const double count = static_cast<double>(d);
        lanes dv;
        splat(dv, count);
        out = s[0] / dv;
    }
};

// Nonzero patterns (NaN is nonzero, -0.0 is zero): intersection and union counts.
struct jaccard_metric : per_cell_only {
    static constexpr int sums = 2, rows = 2;
    QN_INLINE void add(lanes* s, const lanes& x, const lanes& y) const noexcept {
        const lanes zero = {0.0, 0.0, 0.0, 0.0};
        const lane_mask xs = x != zero, ys = y != zero;
        lanes both, either;
        ones_where(both, xs & ys);
        ones_where(either, xs | ys);
        s[0] += both;
        s[1] += either;
    }
    QN_INLINE void finish(lanes& out, const lanes* s, extent, const double*, extent) const noexcept {
        lanes denom;
        floored(denom, s[1]);
        out = (s[1] - s[0]) / denom;
    }
};

// ---------------------------------------------------------------------------
// The blocked loop.

// panel[k * block_cols + l] = Y[j0 + l, k] for the block's rows, 0.0 beyond m.
QN_INLINE void pack_columns(const matrix_view& Y, extent j0, extent width, extent d, double* panel) noexcept {
    for (extent k = 0; k < d; ++k) {
        double* p = panel + k * block_cols;
        for (extent l = 0; l < block_cols; ++l) p[l] = l < width ? Y(j0 + l, k) : 0.0;
    }
}

// Cells (i .. i+R-1) x (j0 .. j0+width-1) from the packed panel.
template <int R, class Metric>
QN_INLINE void cell_block(const Metric& metric, const matrix_view& X, extent i, const double* panel, extent d, extent j0,
                          extent width, const cells_view& out) noexcept {
    constexpr int S = Metric::sums;
    lanes acc[R][2][S];
    for (int r = 0; r < R; ++r)
        for (int h = 0; h < 2; ++h)
            for (int s = 0; s < S; ++s) acc[r][h][s] = lanes{0.0, 0.0, 0.0, 0.0};
    const char* x_rows[R];
    for (int r = 0; r < R; ++r) x_rows[r] = X.data + (i + r) * X.row_stride;
    for (extent k = 0; k < d; ++k) {
        lanes y0, y1;
        load(y0, panel + k * block_cols);
        load(y1, panel + k * block_cols + 4);
        for (int r = 0; r < R; ++r) {
            double xv;
            std::memcpy(&xv, x_rows[r] + k * X.col_stride, sizeof xv);
            lanes x;
            splat(x, xv);
            metric.add(acc[r][0], x, y0);
            metric.add(acc[r][1], x, y1);
        }
    }
    for (int r = 0; r < R; ++r) {
        for (int h = 0; h < 2; ++h) {
            const extent first = j0 + 4 * h;
            const extent count = std::min<extent>(4, width - 4 * h);
            if (count <= 0) break;
            lanes cell;
            metric.finish(cell, acc[r][h], i + r, panel + d * block_cols + 4 * h, d);
            for (extent l = 0; l < count; ++l) out.put(i + r, first + l, cell[l]);
        }
    }
}

// Every cell (i, j) of an n x m result from rows i of X and j of Y over d
// features; `panel` holds (d + 1) * block_cols doubles: the packed block of Y,
// then the metric's value per row of the block.
template <class Metric>
QN_INLINE void metric_cells(const Metric& metric, const matrix_view& X, extent n, const matrix_view& Y, extent m,
                            extent d, const cells_view& out, double* panel) noexcept {
    constexpr int R = Metric::rows;
    for (extent j0 = 0; j0 < m; j0 += block_cols) {
        const extent width = std::min<extent>(block_cols, m - j0);
        pack_columns(Y, j0, width, d, panel);
        metric.column_values(j0, width, panel + d * block_cols);
        extent i = 0;
        for (; i + R <= n; i += R) cell_block<R>(metric, X, i, panel, d, j0, width, out);
        for (; i < n; ++i) cell_block<1>(metric, X, i, panel, d, j0, width, out);
    }
}

// sqrt of each row's sum of squares, accumulated in feature order from +0.0
// (never negative nor -0.0, so this is also root()), written through a stride.
QN_INLINE void row_norms(const matrix_view& X, extent n, extent d, char* out, extent out_stride) noexcept {
    for (extent i = 0; i < n; ++i) {
        double s = 0.0;
        for (extent k = 0; k < d; ++k) {
            const double v = X(i, k);
            s += v * v;
        }
        const double norm = std::sqrt(s);
        std::memcpy(out + i * out_stride, &norm, sizeof norm);
    }
}

}  // namespace qn::pairdist
