// Kernels of _pathsample: blend factors, point-to-point and multi-segment
// sampling, and the tridiagonal smoothing solve. They take strided views and
// never touch a Python object.
#pragma once

#include "common/clones.hpp"

#include "common/strided.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>

// The entry points are built for x86-64-v3 (AVX2, FMA) and the baseline, chosen
// when the module loads. Both give the same bits: every fused multiply-add is an
// explicit std::fma (one rounding on either target, an instruction instead of a
// library call on the first), every other product and sum is rounded on its own
// (the build never contracts), and the joint loops that the first target runs
// four lanes wide do per lane what the scalar loop does. An entry point is
// flattened, so the helpers below are compiled into each clone.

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

// Element access along the joint axis: `Packed` views have their joints next to
// each other (a byte stride of one double), so the joint loops read and write
// consecutive memory and can run several lanes at once; others take any stride.
// Elements are still moved by bytes: a packed view need not be aligned.
template <bool Packed>
struct joints {
    static index step(index stride) { return Packed ? index(sizeof(double)) : stride; }
    static double load(const char* row, index step, index j) {
        double v;
        std::memcpy(&v, row + j * step, sizeof v);
        return v;
    }
    static void put(char* row, index step, index j, double v) { std::memcpy(row + j * step, &v, sizeof v); }
};

inline bool packed(const Vec& v) { return v.strides[0] == index(sizeof(double)); }
inline bool packed(const Mat& m) { return m.strides[1] == index(sizeof(double)); }

template <bool Packed>
bool point_to_point_rows(Vec times, index n_samples, Vec q0, Vec delta, index n_joints, double duration,
                         bool cubic, Mat pos, Mat vel, Mat acc) {
    using J = joints<Packed>;
    const index sq = J::step(q0.strides[0]), sd = J::step(delta.strides[0]);
    const index sp = J::step(pos.strides[1]), sv = J::step(vel.strides[1]), sa = J::step(acc.strides[1]);
    for (index i = 0; i < n_samples; ++i) {
        Blend b;
        if (!time_scaling(duration, times(i), cubic, b)) return false;
        char* p = pos.data + i * pos.strides[0];
        char* v = vel.data + i * vel.strides[0];
        char* a = acc.data + i * acc.strides[0];
        for (index j = 0; j < n_joints; ++j) {
            const double d = J::load(delta.data, sd, j);
            J::put(p, sp, j, std::fma(b.s, d, J::load(q0.data, sq, j)));
            J::put(v, sv, j, b.ds * d);
            J::put(a, sa, j, b.dds * d);
        }
    }
    return true;
}

// One blend from q0 to q0 + delta sampled at the given times. Returns false,
// writing nothing, when duration <= 0 and at least one sample is asked for.
QN_FMA_KERNEL QN_FLATTEN inline bool sample_point_to_point(Vec times, index n_samples, Vec q0, Vec delta, index n_joints,
                                                 double duration, bool cubic, Mat pos, Mat vel, Mat acc) noexcept {
    if (packed(q0) && packed(delta) && packed(pos) && packed(vel) && packed(acc)) {
        return point_to_point_rows<true>(times, n_samples, q0, delta, n_joints, duration, cubic, pos, vel, acc);
    }
    return point_to_point_rows<false>(times, n_samples, q0, delta, n_joints, duration, cubic, pos, vel, acc);
}

// A product and the following sum, two roundings, as the row operations this
// replaces do (the build never contracts a product into a sum).
inline double unfused_madd(double a, double b, double c) {
    const double product = a * b;
    return product + c;
}

// Rows of a multi-segment trajectory: segment 0 gives samples 0 .. S-1, every
// later one 1 .. S-1. Rows are written segment by segment; the first segment
// whose duration is not positive stops the walk and its index is returned
// (earlier segments' rows stay written). Returns -1 when every segment ran.
// The caller guarantees durations has n_waypoints - 1 entries, u has S entries
// and the outputs have S + (n_waypoints - 2)(S - 1) rows.
template <bool Packed>
index segment_rows(Mat q, index n_waypoints, index n_joints, Vec durations, Vec u, index S, bool cubic, Vec time,
                   Mat pos, Mat vel, Mat acc) {
    using J = joints<Packed>;
    const index sq = J::step(q.strides[1]);
    const index sp = J::step(pos.strides[1]), sv = J::step(vel.strides[1]), sa = J::step(acc.strides[1]);
    double t = 0.0;
    index row = 0;
    for (index i = 0; i + 1 < n_waypoints; ++i) {
        const double T = durations(i);
        if (T <= 0.0) return i;
        const char* q_start = q.data + i * q.strides[0];
        const char* q_next = q_start + q.strides[0];
        for (index k = (i > 0 ? 1 : 0); k < S; ++k) {
            const double uk = u(k);
            Blend b;
            time_scaling(T, T * uk, cubic, b);
            time.store(std::fma(uk, T, t), row);
            char* p = pos.data + row * pos.strides[0];
            char* v = vel.data + row * vel.strides[0];
            char* a = acc.data + row * acc.strides[0];
            for (index j = 0; j < n_joints; ++j) {
                const double start = J::load(q_start, sq, j);
                const double d = J::load(q_next, sq, j) - start;
                J::put(p, sp, j, unfused_madd(b.s, d, start));
                J::put(v, sv, j, b.ds * d);
                J::put(a, sa, j, b.dds * d);
            }
            ++row;
        }
        t = t + T;
    }
    return -1;
}

QN_FMA_KERNEL QN_FLATTEN inline index sample_segments(Mat q, index n_waypoints, index n_joints, Vec durations, Vec u, index S,
                                            bool cubic, Vec time, Mat pos, Mat vel, Mat acc) noexcept {
    if (packed(q) && packed(pos) && packed(vel) && packed(acc)) {
        return segment_rows<true>(q, n_waypoints, n_joints, durations, u, S, cubic, time, pos, vel, acc);
    }
    return segment_rows<false>(q, n_waypoints, n_joints, durations, u, S, cubic, time, pos, vel, acc);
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
QN_FMA_KERNEL QN_FLATTEN inline void smoothing_diagonal(index n, index start_idx, index m, double smoothness, Vec main_diag) noexcept {
    for (index i = 0; i < m; ++i) {
        const index k = start_idx + i;
        const double w = (k == 0 || k == n - 1) ? 1.0 : 2.0;
        main_diag.store(std::fma(smoothness, w, 1.0), i);
    }
}

template <bool Packed>
void thomas_rows(index m, index n_joints, Vec main_diag, Vec upper, Vec lower, Vec cprime, Mat rhs) {
    using J = joints<Packed>;
    const index sj = J::step(rhs.strides[1]);
    auto row = [&](index i) { return rhs.data + i * rhs.strides[0]; };
    cprime.store(upper(0) / main_diag(0), 0);
    {
        const double d0 = main_diag(0);
        char* r = row(0);
        for (index j = 0; j < n_joints; ++j) J::put(r, sj, j, J::load(r, sj, j) / d0);
    }
    for (index i = 1; i < m - 1; ++i) {
        const double l = -lower(i - 1);
        const double denom = std::fma(l, cprime(i - 1), main_diag(i));
        cprime.store(upper(i) / denom, i);
        const char* prev = row(i - 1);
        char* r = row(i);
        for (index j = 0; j < n_joints; ++j) {
            J::put(r, sj, j, std::fma(l, J::load(prev, sj, j), J::load(r, sj, j)) / denom);
        }
    }
    {
        const double l = -lower(m - 2);
        const double denom = std::fma(l, cprime(m - 2), main_diag(m - 1));
        const char* prev = row(m - 2);
        char* r = row(m - 1);
        for (index j = 0; j < n_joints; ++j) {
            J::put(r, sj, j, std::fma(l, J::load(prev, sj, j), J::load(r, sj, j)) / denom);
        }
    }
    for (index i = m - 2; i >= 0; --i) {
        const double c = -cprime(i);
        const char* next = row(i + 1);
        char* r = row(i);
        for (index j = 0; j < n_joints; ++j) J::put(r, sj, j, std::fma(c, J::load(next, sj, j), J::load(r, sj, j)));
    }
}

// Thomas algorithm over m >= 2 rows, every joint at once: rhs becomes the
// solution. Coefficients are computed once per row; no pivoting, no guard.
QN_FMA_KERNEL QN_FLATTEN inline void thomas_solve(index m, index n_joints, Vec main_diag, Vec upper, Vec lower, Vec cprime,
                                        Mat rhs) noexcept {
    if (packed(rhs)) return thomas_rows<true>(m, n_joints, main_diag, upper, lower, cprime, rhs);
    thomas_rows<false>(m, n_joints, main_diag, upper, lower, cprime, rhs);
}

}  // namespace qn::pathsample
