// Kernels shared by _waveform (private contiguous buffers) and _ridgefilter
// (strided views of NumPy arrays): the direct-form IIR recurrence and the
// ridge-path dynamic programme. Written once, templated on element access:
// an accessor reads with v(i) or v(j, t) and writes with v.store(value, i...),
// which is the interface of the interpreter-level frame's strided views too.
// Nothing here touches Python.
#pragma once

#include "common/clones.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qn::signal {

using ssize = std::int64_t;

// Kernels are built for x86-64-v3 (AVX2, FMA) and the baseline and chosen when
// the module loads. Both give the same bits: the one fused multiply-add below
// is std::fma, a single rounding on either target. An entry point that runs a
// template kernel is also flattened, so the kernel is compiled into each clone.

// ---------------------------------------------------------------------------
// Accessors over contiguous memory.

template <class T>
struct contiguous {
    T* data;
    T operator()(ssize i) const noexcept { return data[i]; }
    void store(T value, ssize i) const noexcept { data[i] = value; }
};

// A C-contiguous (rows, cols) matrix: entry (j, t) at j * cols + t.
template <class T>
struct row_major {
    T* data;
    ssize cols;
    T operator()(ssize j, ssize t) const noexcept { return data[j * cols + t]; }
    void store(T value, ssize j, ssize t) const noexcept { data[j * cols + t] = value; }
};

// A table kept column by column: entry (j, t) at t * rows + j, so that one
// time step's column is contiguous.
template <class T>
struct column_major {
    T* data;
    ssize rows;
    T operator()(ssize j, ssize t) const noexcept { return data[t * rows + j]; }
    void store(T value, ssize j, ssize t) const noexcept { data[t * rows + j] = value; }
};

// A table of which only the previous column is ever read again: two columns
// used in turn, entry (j, t) at (t mod 2) * rows + j.
template <class T>
struct column_pair {
    T* data;
    ssize rows;
    T operator()(ssize j, ssize t) const noexcept { return data[(t & 1) * rows + j]; }
    void store(T value, ssize j, ssize t) const noexcept { data[(t & 1) * rows + j] = value; }
};

// ---------------------------------------------------------------------------
// IIR filter from rest, direct form, no normalisation by a[0] (a(0) is never
// read): y[i] = sum_k b[k] x[i-k] (k ascending, from 0.0) minus a[k] y[i-k]
// for k = 1.. ascending; terms before the first sample are left out.
//
// The term of the latest output, a[1] y[i-1], is subtracted with one rounding
// (fused): it is the one each sample waits for, and the fused step is shorter.
// Every other product is rounded before its addition.

namespace detail {

inline double minus_latest(double acc, double coefficient, double latest) {
    return std::fma(-coefficient, latest, acc);
}

// One output sample with both sums cut at the start of the signal.
template <class X, class B, class A, class Y>
double iir_sample(const X& x, ssize nb, const B& b, ssize na, const A& a, const Y& y, ssize i) {
    double acc = 0.0;
    const ssize kb = std::min(nb, i + 1);
    for (ssize k = 0; k < kb; ++k) acc = acc + b(k) * x(i - k);
    const ssize ka = std::min(na, i + 1);
    if (ka > 1) acc = minus_latest(acc, a(1), y(i - 1));
    for (ssize k = 2; k < ka; ++k) acc = acc - a(k) * y(i - k);
    return acc;
}

// The feedback of a block whose feed-forward sums are given: the last
// NA - 1 outputs stay in registers, so no output waits on a store and reload.
template <int NA, class A, class Y>
void iir_feedback_fixed(const A& a, const Y& y, const double* feed_forward, ssize first, ssize count) {
    double coef[NA > 1 ? NA : 2] = {};
    double past[NA > 1 ? NA : 2] = {};  // past[k] = y[i - k]
    for (int k = 1; k < NA; ++k) {
        coef[k] = a(k);
        past[k] = y(first - k);
    }
    for (ssize r = 0; r < count; ++r) {
        double acc = feed_forward[r];
        if (NA > 1) acc = minus_latest(acc, coef[1], past[1]);
        for (int k = 2; k < NA; ++k) acc = acc - coef[k] * past[k];
        for (int k = NA - 1; k > 1; --k) past[k] = past[k - 1];
        if (NA > 1) past[1] = acc;
        y.store(acc, first + r);
    }
}

template <class A, class Y>
void iir_feedback_any(ssize na, const A& a, const Y& y, const double* feed_forward, ssize first, ssize count) {
    for (ssize r = 0; r < count; ++r) {
        const ssize i = first + r;
        double acc = minus_latest(feed_forward[r], a(1), y(i - 1));
        for (ssize k = 2; k < na; ++k) acc = acc - a(k) * y(i - k);
        y.store(acc, i);
    }
}

}  // namespace detail

template <class X, class B, class A, class Y>
void iir_filter(const X& x, ssize n, const B& b, ssize nb, const A& a, ssize na, const Y& y) {
    // Samples whose sums reach before the start take the general path.
    const ssize head = std::min(n, std::max<ssize>(std::max(nb, na) - 1, 0));
    for (ssize i = 0; i < head; ++i) y.store(detail::iir_sample(x, nb, b, na, a, y, i), i);

    // Past the head every sum is complete: the feed-forward sums of a block do
    // not depend on the outputs and are formed first, term by term in the same
    // order, so the block's samples are summed side by side. With feedback the
    // blocks are short, so that the next block's sums are formed while the
    // outputs of this one still wait on each other; without, long blocks cost
    // the least.
    constexpr ssize longest_block = 256;
    const ssize block = na > 1 ? 64 : longest_block;
    double feed_forward[longest_block];
    for (ssize first = head; first < n; first += block) {
        const ssize count = std::min(block, n - first);
        for (ssize r = 0; r < count; ++r) feed_forward[r] = 0.0;
        for (ssize k = 0; k < nb; ++k) {
            const double bk = b(k);
            for (ssize r = 0; r < count; ++r) feed_forward[r] = feed_forward[r] + bk * x(first + r - k);
        }
        switch (na) {
            case 0:
            case 1: detail::iir_feedback_fixed<1>(a, y, feed_forward, first, count); break;
            case 2: detail::iir_feedback_fixed<2>(a, y, feed_forward, first, count); break;
            case 3: detail::iir_feedback_fixed<3>(a, y, feed_forward, first, count); break;
            case 4: detail::iir_feedback_fixed<4>(a, y, feed_forward, first, count); break;
            case 5: detail::iir_feedback_fixed<5>(a, y, feed_forward, first, count); break;
            case 6: detail::iir_feedback_fixed<6>(a, y, feed_forward, first, count); break;
            case 7: detail::iir_feedback_fixed<7>(a, y, feed_forward, first, count); break;
            case 8: detail::iir_feedback_fixed<8>(a, y, feed_forward, first, count); break;
            case 9: detail::iir_feedback_fixed<9>(a, y, feed_forward, first, count); break;
            default: detail::iir_feedback_any(na, a, y, feed_forward, first, count); break;
        }
    }
}

// ---------------------------------------------------------------------------
// Ridge path: D[j, 0] = score[j, 0]; for t = 1.. and each row j, the best
// predecessor k of the window (ascending k, strictly greater wins, so ties go
// to the lowest row and a NaN or -inf candidate never replaces the start
// value -inf with arg = the window's first row) gives
// D[j, t] = D[k, t-1] - ((k - j) * smoothness) * (k - j) + score[j, t] and
// B[j, t] = k. The path ends in the first row of greatest total and follows B.

// Work space of F elements each, allocated by the caller.
struct ridge_scratch {
    double* previous;    // D[:, t - 1]
    double* best;        // best candidate of each row at t
    std::int64_t* from;  // its predecessor row
};

// The window search of every row of one time step. The rows are swept side by
// side, one predecessor offset at a time: for each row the offsets still come
// in ascending order, so each row sees exactly the comparisons of its own
// ascending scan, and the penalty (d * smoothness) * d is the same number for
// every row at offset d. `reach` is the half-width, at most rows - 1.
[[maybe_unused]] QN_FMA_KERNEL static void ridge_relax_column(const double* previous, double* best,
                                                                 std::int64_t* from, ssize rows, ssize reach,
                                                                 double smoothness, double start) noexcept {
    for (ssize j = 0; j < rows; ++j) {
        best[j] = start;
        from[j] = j > reach ? j - reach : 0;
    }
    for (ssize offset = -reach; offset <= reach; ++offset) {
        const double d = static_cast<double>(offset);
        const double penalty = (d * smoothness) * d;
        const ssize lo = offset < 0 ? -offset : 0;
        const ssize hi = offset > 0 ? rows - offset : rows;
        const double* source = previous + offset;
        for (ssize j = lo; j < hi; ++j) {
            const double candidate = source[j] - penalty;
            const bool wins = candidate > best[j];
            best[j] = wins ? candidate : best[j];
            from[j] = wins ? j + offset : from[j];
        }
    }
}

// The end row (the first of greatest total) and the walk back along B. False,
// the path left partly written, at a predecessor outside the rows: only code
// other than ours can have written one (a table made through `np` stays open to
// Python code while the programme runs), and it must not become an address.
template <class Table, class Back, class Path>
bool ridge_trace(ssize rows, ssize cols, const Table& dynamic, const Back& back, const Path& path) {
    ssize end = 0;
    for (ssize j = 1; j < rows; ++j) {
        if (dynamic(j, cols - 1) > dynamic(end, cols - 1)) end = j;
    }
    ssize row = end;
    path.store(row, cols - 1);
    for (ssize t = cols - 1; t >= 1; --t) {
        row = back(row, t);
        if (static_cast<std::uint64_t>(row) >= static_cast<std::uint64_t>(rows)) return false;
        path.store(row, t - 1);
    }
    return true;
}

// rows >= 1, cols >= 1; max_jump < 0 means any row may follow any row. Every
// window's search starts from best = `start` (-inf), arg = its first row.
// False as ridge_trace.
template <class Score, class Table, class Back, class Path>
bool ridge_path(const Score& score, ssize rows, ssize cols, double smoothness, ssize max_jump, const Table& dynamic,
                const Back& back, const Path& path, const ridge_scratch& work,
                double start = -std::numeric_limits<double>::infinity()) {
    // A half-width of rows - 1 already admits every row: the windows are the same.
    const ssize reach = (max_jump < 0 || max_jump > rows - 1) ? rows - 1 : max_jump;
    for (ssize j = 0; j < rows; ++j) dynamic.store(score(j, 0), j, 0);
    for (ssize t = 1; t < cols; ++t) {
        for (ssize j = 0; j < rows; ++j) work.previous[j] = dynamic(j, t - 1);
        ridge_relax_column(work.previous, work.best, work.from, rows, reach, smoothness, start);
        for (ssize j = 0; j < rows; ++j) {
            back.store(work.from[j], j, t);
            dynamic.store(work.best[j] + score(j, t), j, t);
        }
    }
    return ridge_trace(rows, cols, dynamic, back, path);
}

// The same programme one (t, j) at a time, each window's start value asked of
// `start_of()` right before its search: for a caller whose start value may come
// from code with effects of its own (it may throw; nothing is left half-done
// that matters, as the tables are the caller's scratch).
template <class Score, class Table, class Back, class Path, class Start>
bool ridge_path_stepwise(const Score& score, ssize rows, ssize cols, double smoothness, ssize max_jump,
                         const Table& dynamic, const Back& back, const Path& path, Start&& start_of) {
    for (ssize j = 0; j < rows; ++j) dynamic.store(score(j, 0), j, 0);
    for (ssize t = 1; t < cols; ++t) {
        for (ssize j = 0; j < rows; ++j) {
            const ssize lo = max_jump < 0 ? 0 : std::max<ssize>(0, j - max_jump);
            const ssize hi = max_jump < 0 ? rows : std::min<ssize>(rows, j + max_jump + 1);
            double best = start_of();
            ssize arg = lo;
            for (ssize k = lo; k < hi; ++k) {
                const double d = static_cast<double>(k - j);
                const double candidate = dynamic(k, t - 1) - (d * smoothness) * d;
                if (candidate > best) {
                    best = candidate;
                    arg = k;
                }
            }
            back.store(arg, j, t);
            dynamic.store(best + score(j, t), j, t);
        }
    }
    return ridge_trace(rows, cols, dynamic, back, path);
}

}  // namespace qn::signal
