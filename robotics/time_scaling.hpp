// Time scalings of joint trajectories: the cubic and quintic blends, the
// sampling of a multi-segment path into rows of time, position, velocity,
// acceleration and jerk, quintic segment durations under joint limits, and
// peak magnitudes. Raw pointers and extents only.
#pragma once

#include "common/checked_size.hpp"
#include "common/page_feeder.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace qn::timing {

// Largest magnitudes on [0, 1] of the quintic blend's first three derivatives.
constexpr double quintic_peak_velocity = 1.875;
constexpr double quintic_peak_acceleration = 5.773502691896258;  // 10 / sqrt(3)
constexpr double quintic_peak_jerk = 60.0;

// The kernels are inlined into a baseline and an FMA-instruction entry point,
// picked at run time: std::fma is correctly rounded either way, so both give
// the same bits, but the baseline pays a library call per element. The code
// writes no a * b + c of its own, so contraction cannot change a result.
#define QN_INLINE inline __attribute__((always_inline))

struct blend {
    double s, ds, dds, jerk;
};

// Terms evaluated as written (not nested), powers by repeated multiplication,
// so that every build gives the same bits.
QN_INLINE blend quintic_blend(double u, double T) {
    const double u2 = u * u, u3 = u * u2, u4 = u * u3, u5 = u * u4;
    blend b;
    b.s = std::fma(u5, 6.0, std::fma(u3, 10.0, u4 * -15.0));
    b.ds = std::fma(u4, 30.0, std::fma(u2, 30.0, u3 * -60.0)) / T;
    b.dds = std::fma(u3, 120.0, std::fma(u, 60.0, u2 * -180.0)) / (T * T);
    b.jerk = std::fma(u2, 360.0, std::fma(u, -360.0, 60.0)) / (T * (T * T));
    return b;
}

QN_INLINE blend cubic_blend(double u, double T) {
    const double u2 = u * u, u3 = u * u2;
    blend b;
    b.s = std::fma(u2, 3.0, u3 * -2.0);
    b.ds = std::fma(u, 6.0, u2 * -6.0) / T;
    b.dds = std::fma(u, -12.0, 6.0) / (T * T);
    b.jerk = 0.0;
    return b;
}

struct samples_out {
    double* time;
    double* position;
    double* velocity;
    double* acceleration;
    double* jerk;  // null when not produced
    page_feeder* pages;
};

template <bool Disjoint>
using row_ptr = std::conditional_t<Disjoint, double* __restrict, double*>;

// One output row, joint by joint in order: position, velocity, acceleration
// (and jerk) of joint j before joint j + 1, so that outputs sharing memory
// end as the writes in that order leave them.
struct ordered_rows {
    template <bool Disjoint>
    static QN_INLINE void write(row_ptr<Disjoint> p, row_ptr<Disjoint> v, row_ptr<Disjoint> a, row_ptr<Disjoint> jk,
                                const double* q0, const double* delta, ssize n_joints, double s, double ds, double dds,
                                double jerk) {
        for (ssize j = 0; j < n_joints; ++j) {
            const double d = delta[j];
            p[j] = std::fma(s, d, q0[j]);
            v[j] = ds * d;
            a[j] = dds * d;
            if (jk) jk[j] = jerk * d;
        }
    }
};

#if defined(__x86_64__) && defined(__GNUC__)

// Rows of a few joints are too short for the compiler's loops, whose overlap
// checks and remainders cost more than the stores: whole vectors of four
// joints, then one of two, then one joint. The same fused multiply-add and
// products per element as the ordered writer, so the same bits.
struct avx2_rows {
    template <bool Disjoint>
    __attribute__((target("avx2,fma"))) static inline void write(double* p, double* v, double* a, double* jk, const double* q0, const double* delta,
                              ssize n_joints, double s, double ds, double dds, double jerk) {
        static_assert(Disjoint, "outputs sharing memory take the ordered writer");
        const __m256d s4 = _mm256_set1_pd(s), ds4 = _mm256_set1_pd(ds), dds4 = _mm256_set1_pd(dds),
                      jerk4 = _mm256_set1_pd(jerk);
        ssize j = 0;
        for (; j + 4 <= n_joints; j += 4) {
            const __m256d d = _mm256_loadu_pd(delta + j);
            _mm256_storeu_pd(p + j, _mm256_fmadd_pd(s4, d, _mm256_loadu_pd(q0 + j)));
            _mm256_storeu_pd(v + j, _mm256_mul_pd(ds4, d));
            _mm256_storeu_pd(a + j, _mm256_mul_pd(dds4, d));
            if (jk) _mm256_storeu_pd(jk + j, _mm256_mul_pd(jerk4, d));
        }
        if (j + 2 <= n_joints) {
            const __m128d d = _mm_loadu_pd(delta + j);
            _mm_storeu_pd(p + j, _mm_fmadd_pd(_mm256_castpd256_pd128(s4), d, _mm_loadu_pd(q0 + j)));
            _mm_storeu_pd(v + j, _mm_mul_pd(_mm256_castpd256_pd128(ds4), d));
            _mm_storeu_pd(a + j, _mm_mul_pd(_mm256_castpd256_pd128(dds4), d));
            if (jk) _mm_storeu_pd(jk + j, _mm_mul_pd(_mm256_castpd256_pd128(jerk4), d));
            j += 2;
        }
        if (j < n_joints) {
            const double d = delta[j];
            p[j] = std::fma(s, d, q0[j]);
            v[j] = ds * d;
            a[j] = dds * d;
            if (jk) jk[j] = jerk * d;
        }
    }
};
#endif

// Samples N - 1 segments with S samples each (both ends counted); a segment's
// first sample is the previous segment's last and is not repeated.
// `delta` is scratch for one segment's displacement (n_joints values).
// The blend factors of a block of rows are computed first, in a loop the
// compiler can vectorise (the divisions dominate it), then the rows written.
template <bool Quintic, bool Disjoint, class Rows>
QN_INLINE void sample_segments(const double* q, ssize n_points, ssize n_joints, const double* durations, ssize S,
                               double* delta, const samples_out& out) {
    constexpr ssize block = 256;
    double k_f[block], s_f[block], ds_f[block], dds_f[block], jerk_f[block], time_f[block];
    // S = 1 samples only k = 0, and u = 0 / 1 = 0; never 0 / 0.
    const double last = S > 1 ? static_cast<double>(S - 1) : 1.0;
    double t = 0.0;
    ssize row = 0;
    ssize fed = out.pages->fed();
    for (ssize i = 0; i + 1 < n_points; ++i) {
        const double T = durations[i];
        const double* q0 = q + i * n_joints;
        const double* q1 = q0 + n_joints;
        for (ssize j = 0; j < n_joints; ++j) delta[j] = q1[j] - q0[j];
        for (ssize k0 = i > 0 ? 1 : 0; k0 < S; k0 += block) {
            const ssize count = std::min(block, S - k0);
            if (row + count > fed) {
                out.pages->feed(row + count - 1);
                fed = out.pages->fed();
            }
            // Disjoint outputs take the times of the block at once; otherwise
            // each row's time is written just before the row.
            double* time = Disjoint ? out.time + row : time_f;
            // Kept apart: AVX2 has no vector conversion of 64-bit integers.
            for (ssize r = 0; r < count; ++r) k_f[r] = static_cast<double>(k0 + r);
            for (ssize r = 0; r < count; ++r) {
                const double u = k_f[r] / last;
                const blend b = Quintic ? quintic_blend(u, T) : cubic_blend(u, T);
                s_f[r] = b.s;
                ds_f[r] = b.ds;
                dds_f[r] = b.dds;
                jerk_f[r] = b.jerk;
                time[r] = std::fma(u, T, t);
            }
            for (ssize r = 0; r < count; ++r, ++row) {
                if (!Disjoint) out.time[row] = time_f[r];
                // Outputs never overlap the inputs or scratch (overlapping
                // inputs are copied first).
                const ssize at = row * n_joints;
                Rows::template write<Disjoint>(out.position + at, out.velocity + at, out.acceleration + at,
                                               out.jerk ? out.jerk + at : nullptr, q0, delta, n_joints, s_f[r],
                                               ds_f[r], dds_f[r], jerk_f[r]);
            }
        }
        t += T;
    }
}

using sampler = void (*)(const double*, ssize, ssize, const double*, ssize, double*, const samples_out&);

template <bool Quintic, bool Disjoint>
void sample_baseline(const double* q, ssize n_points, ssize n_joints, const double* durations, ssize S,
                     double* delta, const samples_out& out) {
    sample_segments<Quintic, Disjoint, ordered_rows>(q, n_points, n_joints, durations, S, delta, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <bool Quintic, bool Disjoint>
// Flattened: the AVX2 row writer can only be inlined here, into its own target.
__attribute__((target("avx2,fma"), flatten)) void sample_fma(const double* q, ssize n_points, ssize n_joints,
                                                    const double* durations, ssize S, double* delta,
                                                    const samples_out& out) {
    using rows = std::conditional_t<Disjoint, avx2_rows, ordered_rows>;
    sample_segments<Quintic, Disjoint, rows>(q, n_points, n_joints, durations, S, delta, out);
}
#endif

template <bool Quintic, bool Disjoint>
sampler pick_sampler() {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &sample_fma<Quintic, Disjoint>;
#endif
    return &sample_baseline<Quintic, Disjoint>;
}

inline sampler pick_sampler(bool quintic, bool disjoint) {
    if (quintic) return disjoint ? pick_sampler<true, true>() : pick_sampler<true, false>();
    return disjoint ? pick_sampler<false, true>() : pick_sampler<false, false>();
}

// Shortest quintic duration per segment within every present limit, and not
// below `minimum`. Strict comparisons: an equal candidate leaves T unchanged.
inline void segment_durations(const double* path, ssize n_points, ssize n_joints, const double* velocity_limits,
                              const double* acceleration_limits, const double* jerk_limits, double minimum,
                              double* durations) {
    for (ssize i = 0; i + 1 < n_points; ++i) {
        const double* q0 = path + i * n_joints;
        const double* q1 = q0 + n_joints;
        double T = minimum;
        for (ssize j = 0; j < n_joints; ++j) {
            const double d = std::fabs(q1[j] - q0[j]);
            double c = (d * quintic_peak_velocity) / velocity_limits[j];
            if (T < c) T = c;
            if (acceleration_limits) {
                c = std::sqrt((d * quintic_peak_acceleration) / acceleration_limits[j]);
                if (T < c) T = c;
            }
            if (jerk_limits) {
                c = std::cbrt((d * quintic_peak_jerk) / jerk_limits[j]);
                if (T < c) T = c;
            }
        }
        durations[i] = T;
    }
}

// Peak |values[s, j, m]| per (j, m), read in memory order; the maximum does not
// depend on the order of the samples.
inline void peak_magnitudes(const double* values, ssize n_samples, ssize n_joints, ssize n_metrics, double* peaks) {
    const ssize per_sample = n_joints * n_metrics;
    for (ssize e = 0; e < per_sample; ++e) peaks[e] = 0.0;
    for (ssize s = 0; s < n_samples; ++s) {
        const double* row = values + s * per_sample;
        for (ssize e = 0; e < per_sample; ++e) {
            const double a = std::fabs(row[e]);
            peaks[e] = peaks[e] < a ? a : peaks[e];  // a select, which vectorises
        }
    }
}

#undef QN_INLINE

}  // namespace qn::timing
