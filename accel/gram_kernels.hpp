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

__attribute__((always_inline)) inline void splat(lanes4& v, double value) { v = lanes4{value, value, value, value}; }

// Per-kernel terms. `add` folds one feature into an accumulator of four cells.
// `finish` turns four finished sums into what K holds, or, for an exponentiated
// kernel, into the argument of exp, which is then taken per cell by the
// platform's exp. A row value (for X's row) and a column value (for Y's, padded
// with zero past m) are there for the RBF norms. `roots` says the kernel works
// on square roots of the inputs, taken once per value rather than once per cell.

struct no_side_values {
    double row_value(ssize) const { return 0.0; }
    double column_value(ssize) const { return 0.0; }
};

struct dot_terms : no_side_values {
    static constexpr bool roots = false;
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) { acc = acc + x * y; }
};

struct rbf_terms : dot_terms {
    static constexpr bool exponentiated = true;
    const double* xn;
    const double* yn;
    double gamma;
    double row_value(ssize i) const { return xn[i]; }
    double column_value(ssize j) const { return yn[j]; }
    __attribute__((always_inline)) void finish(lanes4& dot, const lanes4& xn_i, const lanes4& yn_j) const {
        const lanes4 zero = {0.0, 0.0, 0.0, 0.0};
        lanes4 g;
        splat(g, gamma);
        lanes4 v = (xn_i + yn_j) - 2.0 * dot;
        v = v < zero ? zero : v;  // rounding below zero; NaN stays NaN
        dot = -(g * v);
    }
};

struct laplacian_terms : no_side_values {
    static constexpr bool roots = false;
    static constexpr bool exponentiated = true;
    double gamma;
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) {
        // Clearing the sign bit is fabs, NaN included.
        const mask4 magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
        acc = acc + (lanes4)((mask4)(x - y) & magnitude);
    }
    __attribute__((always_inline)) void finish(lanes4& s, const lanes4&, const lanes4&) const {
        lanes4 g;
        splat(g, gamma);
        s = -(g * s);
    }
};

struct chi2_terms : no_side_values {
    static constexpr bool roots = false;
    static constexpr bool exponentiated = true;
    double scale;  // gamma * -0.5
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) {
        const lanes4 diff = x - y;
        lanes4 den = x + y;
        floor_denominator(den);
        acc = acc + (diff * diff) / den;
    }
    __attribute__((always_inline)) void finish(lanes4& s, const lanes4&, const lanes4&) const {
        lanes4 c;
        splat(c, scale);
        s = s * c;
    }
};

struct additive_chi2_terms : no_side_values {
    static constexpr bool roots = false;
    static constexpr bool exponentiated = false;
    __attribute__((always_inline)) static void add(lanes4& acc, const lanes4& x, const lanes4& y) {
        lanes4 den = x + y;
        floor_denominator(den);
        acc = acc + ((x + x) * y) / den;
    }
    __attribute__((always_inline)) void finish(lanes4&, const lanes4&, const lanes4&) const {}
};

// sqrt(x) * sqrt(y) per feature: the roots are correctly rounded, so taking them
// once per input value gives the bits of taking them in every cell.
struct hellinger_terms : dot_terms {
    static constexpr bool roots = true;
    static constexpr bool exponentiated = false;
    __attribute__((always_inline)) void finish(lanes4&, const lanes4&, const lanes4&) const {}
};

// Columns of Y packed per panel of 8: panel p holds, for each feature k, the
// values Y[8p .. 8p+7, k] side by side, and `sides` the columns' side values;
// columns past m are zero and never stored.
template <class Terms>
void pack_panels(const Terms& terms, const inputs& in, ssize j0, ssize cols, double* panels, double* sides) {
    const ssize d = in.d;
    const ssize padded = (cols + panel_width - 1) / panel_width * panel_width;
    for (ssize p = 0; p < padded; p += panel_width) {
        double* panel = panels + p * d;
        for (ssize l = 0; l < panel_width; ++l) {
            const ssize c = p + l;
            if (c < cols) {
                const double* row = in.y + (j0 + c) * d;
                for (ssize k = 0; k < d; ++k) panel[k * panel_width + l] = Terms::roots ? std::sqrt(row[k]) : row[k];
                sides[c] = terms.column_value(j0 + c);
            } else {
                for (ssize k = 0; k < d; ++k) panel[k * panel_width + l] = 0.0;
                sides[c] = 0.0;
            }
        }
    }
}

// Rows [i0, i0 + R) of X as the tile reads them: for each feature k and row r,
// the value (its root where the kernel takes roots) `Copies` times over. Four
// copies let the tile load it as one vector; wide rows keep one copy, which
// the tile broadcasts, so the scratch stays four rows long.
template <int R, int Copies, class Terms>
__attribute__((always_inline)) inline void spread_rows(const inputs& in, ssize i0, double* spread) {
    for (int r = 0; r < R; ++r) {
        const double* row = in.x + (i0 + r) * in.d;
        for (ssize k = 0; k < in.d; ++k) {
            const double v = Terms::roots ? std::sqrt(row[k]) : row[k];
            double* out = spread + (k * R + r) * Copies;
            for (int c = 0; c < Copies; ++c) out[c] = v;
        }
    }
}

constexpr ssize widest_spread = 8192;  // features up to which rows are spread four times

// R rows of X against one panel: R x 8 cells, written to K where the column exists.
template <int R, int Copies, class Terms>
__attribute__((always_inline)) inline void tile(const Terms& terms, const inputs& in, const double* spread, ssize i0,
                                                const double* panel, const double* sides, ssize j0, ssize cols) {
    lanes4 acc[R][2];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = lanes4{0.0, 0.0, 0.0, 0.0};
    for (ssize k = 0; k < in.d; ++k) {
        lanes4 y0, y1;
        load4(y0, panel + k * panel_width);
        load4(y1, panel + k * panel_width + 4);
        for (int r = 0; r < R; ++r) {
            lanes4 xb;
            if (Copies == 4) {
                load4(xb, spread + (k * R + r) * 4);
            } else {
                splat(xb, spread[k * R + r]);
            }
            Terms::add(acc[r][0], xb, y0);
            Terms::add(acc[r][1], xb, y1);
        }
    }
    lanes4 side0, side1;
    load4(side0, sides);
    load4(side1, sides + 4);
    for (int r = 0; r < R; ++r) {
        const ssize i = i0 + r;
        lanes4 row_side;
        splat(row_side, terms.row_value(i));
        terms.finish(acc[r][0], row_side, side0);
        terms.finish(acc[r][1], row_side, side1);
        double* out = in.k + i * in.m + j0;
        if (cols == panel_width) {
            std::memcpy(out, acc[r], sizeof acc[r]);
        } else {
            double values[panel_width];
            std::memcpy(values, acc[r], sizeof values);
            for (ssize l = 0; l < cols; ++l) out[l] = values[l];
        }
    }
}

// An exponentiated kernel's tiles leave exp's arguments in K; this takes exp of
// rows [i0, i0 + rows) over columns [j0, j0 + cols) in place, while they are in cache.
template <class Terms>
__attribute__((always_inline)) inline void exponentiate(const inputs& in, ssize i0, ssize rows, ssize j0, ssize cols) {
    if (!Terms::exponentiated) return;
    for (ssize r = 0; r < rows; ++r) {
        double* out = in.k + (i0 + r) * in.m + j0;
        for (ssize l = 0; l < cols; ++l) out[l] = std::exp(out[l]);
    }
}

// Columns per packed block: about 128 KiB of panels, at least one panel, so a
// row group's share of K stays in cache between its tiles and its exp pass.
inline ssize block_columns(ssize m, ssize d) {
    ssize cols = (16384 / d) / panel_width * panel_width;
    if (cols < panel_width) cols = panel_width;
    const ssize padded_m = (m + panel_width - 1) / panel_width * panel_width;
    return cols < padded_m ? cols : padded_m;
}

// Scratch of one chunk of rows: a block of packed panels, their columns' side
// values, and the rows of X spread as the tiles read them. Made by the caller
// before the rows run (see common/clones.hpp).
struct row_scratch {
    chunk_buffer<double> panels, sides, spread;
};

inline row_scratch make_row_scratch(const inputs& in) {
    const ssize block = block_columns(in.m, in.d);
    const ssize copies = in.d <= widest_spread ? 4 : 1;
    return {chunk_buffer<double>(block * in.d), chunk_buffer<double>(block),
            chunk_buffer<double>(tile_rows * copies * in.d)};
}

template <int Copies, class Terms>
__attribute__((always_inline)) inline void fill_blocks(const Terms& terms, const inputs& in, row_scratch& scratch,
                                                       ssize begin, ssize end) {
    const ssize d = in.d;
    const ssize block = block_columns(in.m, d);
    double* const panels = scratch.panels.data();
    double* const sides = scratch.sides.data();
    double* const spread = scratch.spread.data();
    constexpr int R = static_cast<int>(tile_rows);
    for (ssize j0 = 0; j0 < in.m; j0 += block) {
        const ssize cols = in.m - j0 < block ? in.m - j0 : block;
        pack_panels(terms, in, j0, cols, panels, sides);
        ssize i = begin;
        for (; i + R <= end; i += R) {
            spread_rows<R, Copies, Terms>(in, i, spread);
            for (ssize p = 0; p < cols; p += panel_width) {
                const ssize width = cols - p < panel_width ? cols - p : panel_width;
                tile<R, Copies>(terms, in, spread, i, panels + p * d, sides + p, j0 + p, width);
            }
            exponentiate<Terms>(in, i, R, j0, cols);
        }
        for (; i < end; ++i) {
            spread_rows<1, Copies, Terms>(in, i, spread);
            for (ssize p = 0; p < cols; p += panel_width) {
                const ssize width = cols - p < panel_width ? cols - p : panel_width;
                tile<1, Copies>(terms, in, spread, i, panels + p * d, sides + p, j0 + p, width);
            }
            exponentiate<Terms>(in, i, 1, j0, cols);
        }
    }
}

// Fills rows [begin, end) of K, every column, in scratch from make_row_scratch(in).
template <class Terms>
__attribute__((always_inline)) inline void fill_rows(const Terms& terms, const inputs& in, row_scratch& scratch,
                                                     ssize begin, ssize end) {
    if (in.d <= widest_spread) {
        fill_blocks<4>(terms, in, scratch, begin, end);
    } else {
        fill_blocks<1>(terms, in, scratch, begin, end);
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
// least 2^20 cells to thread and at most 4 workers; each chunk has its own
// scratch, made on the calling thread.
template <class RowFn>
void run_rows(const inputs& in, const RowFn& row_fn, const thread_platform& platform = system_threads) {
    parallel_rows(in.n, in.m, [&in] { return make_row_scratch(in); }, row_fn, kernel_schedule, platform);
}

}  // namespace qn::gram
