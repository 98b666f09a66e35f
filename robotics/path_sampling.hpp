// Kernels of _pathsample: blend factors, point-to-point and multi-segment
// sampling, and the tridiagonal smoothing solve. They take strided views and
// never touch a Python object.
#pragma once

#include "common/strided.hpp"

#include <cmath>
#include <cstddef>

namespace qn::pathsample {

using index = std::ptrdiff_t;

// Views of the caller's arrays: byte strides, elements read and written by
// bytes (common/strided.hpp), so unaligned elements are handled correctly.
using Vec = qn::strided<double, 1>;
using Mat = qn::strided<double, 2>;

struct Blend {
    double s, ds, dds;
};

// Blend factors at tau = t / duration clamped to [0, 1]. Each term is its
// coefficient times tau, then times tau once per further power, left to right.
// Returns false, computing nothing, when duration <= 0 (a NaN passes).
inline bool time_scaling(double duration, double t, bool cubic, Blend& out) {
    if (duration <= 0.0) return false;
    double tau = t / duration;
    if (tau < 0.0) {
        tau = 0.0;
    } else if (tau > 1.0) {
        tau = 1.0;
    }
    const double tt = duration * duration;
    if (cubic) {
        out.s = std::fma(3.0 * tau, tau, -((tau * (tau + tau)) * tau));
        out.ds = std::fma(tau, 6.0, -((6.0 * tau) * tau)) / duration;
        out.dds = std::fma(tau, -12.0, 6.0) / tt;
    } else {
        out.s = std::fma((((6.0 * tau) * tau) * tau) * tau, tau,
                         std::fma((10.0 * tau) * tau, tau, (((-15.0 * tau) * tau) * tau) * tau));
        out.ds = std::fma(((30.0 * tau) * tau) * tau, tau,
                          std::fma(30.0 * tau, tau, -(((60.0 * tau) * tau) * tau))) / duration;
        out.dds = std::fma((120.0 * tau) * tau, tau, std::fma(tau, 60.0, (-180.0 * tau) * tau)) / tt;
    }
    return true;
}

// One blend from q0 to q0 + delta sampled at the given times. Returns false,
// writing nothing, when duration <= 0 and at least one sample is asked for.
inline bool sample_point_to_point(Vec times, index n_samples, Vec q0,
                                  Vec delta, index n_joints, double duration, bool cubic,
                                  Mat pos, Mat vel, Mat acc) {
    for (index i = 0; i < n_samples; ++i) {
        Blend b;
        if (!time_scaling(duration, times(i), cubic, b)) return false;
        for (index j = 0; j < n_joints; ++j) {
            const double d = delta(j);
            pos.store(std::fma(b.s, d, q0(j)), i, j);
            vel.store(b.ds * d, i, j);
            acc.store(b.dds * d, i, j);
        }
    }
    return true;
}

// Keeps a product and the following sum two roundings, as the row operations
// this replaces do, whatever the compiler's contraction setting.
inline double unfused_madd(double a, double b, double c) {
    volatile double product = a * b;
    return product + c;
}

// Rows of a multi-segment trajectory: segment 0 gives samples 0 .. S-1, every
// later one 1 .. S-1. Rows are written segment by segment; the first segment
// whose duration is not positive stops the walk and its index is returned
// (earlier segments' rows stay written). Returns -1 when every segment ran.
// The caller guarantees durations has n_waypoints - 1 entries, u has S entries
// and the outputs have S + (n_waypoints - 2)(S - 1) rows.
inline index sample_segments(Mat q, index n_waypoints, index n_joints, Vec durations,
                             Vec u, index S, bool cubic, Vec time, Mat pos,
                             Mat vel, Mat acc) {
    double t = 0.0;
    index row = 0;
    for (index i = 0; i + 1 < n_waypoints; ++i) {
        const double T = durations(i);
        if (T <= 0.0) return i;
        for (index k = (i > 0 ? 1 : 0); k < S; ++k) {
            const double uk = u(k);
            Blend b;
            time_scaling(T, T * uk, cubic, b);
            time.store(std::fma(uk, T, t), row);
            for (index j = 0; j < n_joints; ++j) {
                const double start = q(i, j);
                const double d = q(i + 1, j) - start;
                pos.store(unfused_madd(b.s, d, start), row, j);
                vel.store(b.ds * d, row, j);
                acc.store(b.dds * d, row, j);
            }
            ++row;
        }
        t = t + T;
    }
    return -1;
}

// Moves the fixed ends' known values to the right-hand side of the free rows:
// rhs[0] += smoothness * ref[0] when the start is fixed, then
// rhs[m-1] += smoothness * ref[n-1] when the goal is fixed (two roundings each).
inline void fold_fixed_ends(Mat ref, index n, index n_joints, double smoothness, bool fixed_start,
                            bool fixed_goal, Mat rhs, index m) {
    if (fixed_start) {
        for (index j = 0; j < n_joints; ++j) rhs.store(unfused_madd(smoothness, ref(0, j), rhs(0, j)), 0, j);
    }
    if (fixed_goal) {
        for (index j = 0; j < n_joints; ++j) {
            rhs.store(unfused_madd(smoothness, ref(n - 1, j), rhs(m - 1, j)), m - 1, j);
        }
    }
}

// Diagonal of the free rows [start_idx, start_idx + m) of an n-point path:
// 1 + smoothness at a free end of the path (one neighbour), else 1 + 2 smoothness.
inline void smoothing_diagonal(index n, index start_idx, index m, double smoothness, Vec main_diag) {
    for (index i = 0; i < m; ++i) {
        const index k = start_idx + i;
        const double w = (k == 0 || k == n - 1) ? 1.0 : 2.0;
        main_diag.store(std::fma(smoothness, w, 1.0), i);
    }
}

// Thomas algorithm over m >= 2 rows, every joint at once: rhs becomes the
// solution. Coefficients are computed once per row; no pivoting, no guard.
inline void thomas_solve(index m, index n_joints, Vec main_diag, Vec upper,
                         Vec lower, Vec cprime, Mat rhs) {
    cprime.store(upper(0) / main_diag(0), 0);
    for (index j = 0; j < n_joints; ++j) rhs.store(rhs(0, j) / main_diag(0), 0, j);
    for (index i = 1; i < m - 1; ++i) {
        const double l = -lower(i - 1);
        const double denom = std::fma(l, cprime(i - 1), main_diag(i));
        cprime.store(upper(i) / denom, i);
        for (index j = 0; j < n_joints; ++j) rhs.store(std::fma(l, rhs(i - 1, j), rhs(i, j)) / denom, i, j);
    }
    {
        const double l = -lower(m - 2);
        const double denom = std::fma(l, cprime(m - 2), main_diag(m - 1));
        for (index j = 0; j < n_joints; ++j) rhs.store(std::fma(l, rhs(m - 2, j), rhs(m - 1, j)) / denom, m - 1, j);
    }
    for (index i = m - 2; i >= 0; --i) {
        const double c = -cprime(i);
        for (index j = 0; j < n_joints; ++j) rhs.store(std::fma(c, rhs(i + 1, j), rhs(i, j)), i, j);
    }
}

}  // namespace qn::pathsample
