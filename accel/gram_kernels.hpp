// Kernel (Gram) matrices between the rows of X (n x d) and Y (m x d), free of
// Python. One blocked loop fills rows [begin, end) of K; a small "terms" type per
// kernel says how a feature adds to a cell and how a cell's sum becomes K.
//
// Cells are computed several at a time, one cell per SIMD lane, each lane
// accumulating its own cell in feature order from 0.0; so a cell has the same
// bits whatever its neighbours, its tile or the thread that computes it.
#pragma once

#include "common/parallel_rows.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qn::gram {

using ssize = std::int64_t;

// Four doubles as one vector (two SSE2 halves on the baseline target). Only
// IEEE add, subtract, multiply, divide, compare and select are applied to it,
// each rounded per lane exactly as its scalar form.
typedef double lanes4 __attribute__((vector_size(32)));
typedef std::int64_t mask4 __attribute__((vector_size(32)));

constexpr ssize panel_width = 8;  // cells of one row computed together: two vectors
constexpr ssize tile_rows = 4;    // rows sharing each load of a panel

// Denominators x + y below this are replaced by it; a NaN denominator is not below it and stays NaN.
constexpr double denominator_floor = 1e-12;

struct inputs {
    const double* x;  // n x d, row-major
    const double* y;  // m x d, row-major
    ssize n, m, d;
    double* k;  // n x m, row-major
};

// Vectors pass by reference only: by value their ABI differs between the targets.
__attribute__((always_inline)) inline void load4(lanes4& v, const double* p) { std::memcpy(&v, p, sizeof v); }

__attribute__((always_inline)) inline void floor_denominator(lanes4& den) {
    const lanes4 floor = {denominator_floor, denominator_floor, denominator_floor, denominator_floor};
    den = den < floor ? floor : den;
}

// Per-kernel terms. `add` folds one feature into an accumulator of four cells;
// `cell` turns a finished sum into K[i, j]. `roots` says the kernel works on
// square roots of the inputs, taken once per value rather than once per cell.

struct dot_terms {
    static constexpr bool roots = false;
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) { acc = acc + x * y; }
};

struct rbf_terms : dot_terms {
    const double* xn;
    const double* yn;
    double gamma;
    double cell(double dot, ssize i, ssize j) const {
        const double v = (xn[i] + yn[j]) - 2.0 * dot;
        const double c = v < 0.0 ? 0.0 : v;  // rounding below zero; NaN stays NaN
        return std::exp(-(gamma * c));
    }
};

struct laplacian_terms {
    static constexpr bool roots = false;
    double gamma;
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) {
        // Clearing the sign bit is fabs, NaN included.
        const mask4 magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
        acc = acc + (lanes4)((mask4)(x - y) & magnitude);
    }
    double cell(double s, ssize, ssize) const { return std::exp(-(gamma * s)); }
};

struct chi2_terms {
    static constexpr bool roots = false;
    double scale;  // gamma * -0.5
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) {
        const lanes4 diff = x - y;
        lanes4 den = x + y;
        floor_denominator(den);
        acc = acc + (diff * diff) / den;
    }
    double cell(double s, ssize, ssize) const { return std::exp(s * scale); }
};

struct additive_chi2_terms {
    static constexpr bool roots = false;
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) {
        lanes4 den = x + y;
        floor_denominator(den);
        acc = acc + ((x + x) * y) / den;
    }
    double cell(double s, ssize, ssize) const { return s; }
};

// sqrt(x) * sqrt(y) per feature: the roots are correctly rounded, so taking them
// once per input value gives the bits of taking them in every cell.
struct hellinger_terms : dot_terms {
    static constexpr bool roots = true;
    double cell(double s, ssize, ssize) const { return s; }
};

// Columns of Y packed per panel of 8: panel p holds, for each feature k, the
// values Y[8p .. 8p+7, k] side by side; columns past m are zero and never stored.
template <class Terms>
void pack_panels(const inputs& in, ssize j0, ssize cols, double* panels) {
    const ssize d = in.d;
    const ssize padded = (cols + panel_width - 1) / panel_width * panel_width;
    for (ssize p = 0; p < padded; p += panel_width) {
        double* panel = panels + p * d;
        for (ssize l = 0; l < panel_width; ++l) {
            const ssize c = p + l;
            if (c < cols) {
                const double* row = in.y + (j0 + c) * d;
                for (ssize k = 0; k < d; ++k) panel[k * panel_width + l] = Terms::roots ? std::sqrt(row[k]) : row[k];
            } else {
                for (ssize k = 0; k < d; ++k) panel[k * panel_width + l] = 0.0;
            }
        }
    }
}

// R rows of X against one panel: R x 8 cells, written to K where the column exists.
template <int R, class Terms>
__attribute__((always_inline)) inline void tile(const Terms& terms, const inputs& in, const double* const* x_rows,
                                                ssize i0, const double* panel, ssize j0, ssize cols) {
    lanes4 acc[R][2];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = lanes4{0.0, 0.0, 0.0, 0.0};
    for (ssize k = 0; k < in.d; ++k) {
        lanes4 y0, y1;
        load4(y0, panel + k * panel_width);
        load4(y1, panel + k * panel_width + 4);
        for (int r = 0; r < R; ++r) {
            const double xv = x_rows[r][k];
            const lanes4 xb = {xv, xv, xv, xv};
            Terms::add(acc[r][0], xb, y0);
            Terms::add(acc[r][1], xb, y1);
        }
    }
    for (int r = 0; r < R; ++r) {
        double sums[panel_width];
        std::memcpy(sums, acc[r], sizeof sums);
        const ssize i = i0 + r;
        double* out = in.k + i * in.m;
        for (ssize l = 0; l < cols; ++l) out[j0 + l] = terms.cell(sums[l], i, j0 + l);
    }
}

// Columns per packed block: about 128 KiB of panels, at least one panel.
inline ssize block_columns(ssize m, ssize d) {
    ssize cols = (16384 / d) / panel_width * panel_width;
    if (cols < panel_width) cols = panel_width;
    const ssize padded_m = (m + panel_width - 1) / panel_width * panel_width;
    return cols < padded_m ? cols : padded_m;
}

// Fills rows [begin, end) of K, every column. Scratch is this call's own; its
// allocation may throw std::bad_alloc, which parallel_rows reports.
template <class Terms>
__attribute__((always_inline)) inline void fill_rows(const Terms& terms, const inputs& in, ssize begin, ssize end) {
    const ssize d = in.d;
    const ssize block = block_columns(in.m, d);
    std::vector<double> panels(static_cast<std::size_t>(block * d));
    std::vector<double> x_roots(Terms::roots ? static_cast<std::size_t>(tile_rows * d) : 0);
    for (ssize j0 = 0; j0 < in.m; j0 += block) {
        const ssize cols = in.m - j0 < block ? in.m - j0 : block;
        pack_panels<Terms>(in, j0, cols, panels.data());
        for (ssize i = begin; i < end;) {
            const int rows = end - i >= tile_rows ? static_cast<int>(tile_rows) : 1;
            const double* x_rows[tile_rows];
            for (int r = 0; r < rows; ++r) {
                const double* row = in.x + (i + r) * d;
                if (Terms::roots) {
                    double* root = x_roots.data() + r * d;
                    for (ssize k = 0; k < d; ++k) root[k] = std::sqrt(row[k]);
                    row = root;
                }
                x_rows[r] = row;
            }
            for (ssize p = 0; p < cols; p += panel_width) {
                const ssize width = cols - p < panel_width ? cols - p : panel_width;
                if (rows == tile_rows) {
                    tile<static_cast<int>(tile_rows)>(terms, in, x_rows, i, panels.data() + p * d, j0 + p, width);
                } else {
                    tile<1>(terms, in, x_rows, i, panels.data() + p * d, j0 + p, width);
                }
            }
            i += rows;
        }
    }
}

// Squared norms of `rows` rows of d values, each summed in feature order from 0.0.
inline void squared_norms(const double* a, ssize rows, ssize d, double* norms) {
    for (ssize i = 0; i < rows; ++i) {
        const double* row = a + i * d;
        double s = 0.0;
        for (ssize k = 0; k < d; ++k) s = s + row[k] * row[k];
        norms[i] = s;
    }
}

// Rows of X spread over threads: cost per row is the number of Y rows, at
// least 2^20 cells to thread and at most 4 workers.
template <class RowFn>
void run_rows(ssize n, ssize m, const RowFn& row_fn, const thread_platform& platform = system_threads) {
    parallel_rows(n, m, row_fn, kernel_schedule, platform);
}

}  // namespace qn::gram
