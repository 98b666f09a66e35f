// quillnest.robotics._timewarp: quintic retiming of joint paths under velocity,
// acceleration and jerk limits, cubic and quintic segment sampling, and peak
// magnitudes of sampled trajectories.
#include "common/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace py = pybind11;
using namespace pybind11::literals;
using qn::f64_in;
using qn::ssize;

namespace {

// Largest magnitudes on [0, 1] of the quintic blend's first three derivatives.
constexpr double quintic_peak_velocity = 1.875;
constexpr double quintic_peak_acceleration = 5.773502691896258;  // 10 / sqrt(3)
constexpr double quintic_peak_jerk = 60.0;

// ---------------------------------------------------------------------------
// Kernels: raw pointers and extents only.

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

// Fresh result pages would each take a fault on first write. Asking the kernel
// to map them a block of rows ahead of the writes is markedly cheaper, and the
// block is still in cache when the rows are written. Purely advisory: when the
// request fails, the writes fault the pages in as usual. Only arrays that this
// call allocated through NumPy are fed, and only pages lying wholly inside them.
#if defined(__linux__)
#if !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it harmlessly
#endif
constexpr int advice_populate = MADV_POPULATE_WRITE;
constexpr int advice_huge = MADV_HUGEPAGE;
#else
constexpr int advice_populate = 0, advice_huge = 0;
#endif
class page_feeder {
public:
    // `huge_pages`: NumPy's own policy for its large arrays, applied to ours.
    page_feeder(ssize rows, bool huge_pages) : rows_(rows), huge_pages_(huge_pages), page_(page_size()) {}

    // `data`: a fresh (rows, width) array.
    void add(double* data, ssize width) {
        if (rows_ * width < min_elements || count_ == max_arrays) return;
        data_[count_] = data;
        width_[count_] = width;
        ++count_;
        if (huge_pages_ && rows_ * width >= huge_elements) advise(data, data + rows_ * width, data, width, advice_huge);
        const ssize step = std::max<ssize>(1, block_elements / width);
        if (step_ == 0 || step < step_) step_ = step;
    }

    // Maps the pages of rows [fed, next) of every array, with next > last.
    void feed(ssize last) {
        if (last < fed_) return;
        const ssize next = std::min(rows_, std::max(last + 1, fed_ + step_));
        for (int a = 0; a < count_; ++a)
            advise(data_[a] + fed_ * width_[a], data_[a] + next * width_[a], data_[a], width_[a], advice_populate);
        fed_ = next;
    }

    ssize fed() const { return count_ ? fed_ : rows_; }

private:
    static constexpr int max_arrays = 5;
    static constexpr ssize min_elements = 1 << 15;    // 256 KiB of doubles
    static constexpr ssize block_elements = 1 << 15;  // per widest array and block
    static constexpr ssize huge_elements = 1 << 18;   // 2 MiB: room for one huge page

    static std::uintptr_t page_size() {
#if defined(__linux__)
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
#else
        return 4096;
#endif
    }

    // Advises the pages that hold elements of [begin, end), less any page
    // that reaches outside the array `data` of rows_ x width elements: the
    // neighbouring bytes belong to other objects. Errors are ignored.
    void advise(const double* begin, const double* end, const double* data, ssize width, int advice) const {
#if defined(__linux__)
        const std::uintptr_t mask = ~(page_ - 1);
        const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(data) + page_ - 1) & mask;
        const std::uintptr_t limit = reinterpret_cast<std::uintptr_t>(data + rows_ * width) & mask;
        const std::uintptr_t b = std::max(reinterpret_cast<std::uintptr_t>(begin) & mask, first);
        const std::uintptr_t e = std::min((reinterpret_cast<std::uintptr_t>(end) + page_ - 1) & mask, limit);
        if (e <= b) return;
        const int saved = errno;
        (void)madvise(reinterpret_cast<void*>(b), e - b, advice);
        errno = saved;
#else
        (void)begin;
        (void)end;
        (void)data;
        (void)width;
        (void)advice;
#endif
    }

    double* data_[max_arrays] = {};
    ssize width_[max_arrays] = {};
    int count_ = 0;
    ssize rows_ = 0, fed_ = 0, step_ = 0;
    bool huge_pages_ = false;
    std::uintptr_t page_ = 4096;
};

// Whether NumPy backs its own large arrays with huge pages (its switch, which
// the user may turn off); any failure to ask counts as no.
bool numpy_uses_huge_pages() {
    try {
        return py::module_::import("numpy._core.multiarray").attr("_get_madvise_hugepage")().cast<bool>();
    } catch (const py::error_already_set&) {
        return false;
    } catch (const py::cast_error&) {
        return false;
    }
}

// Huge pages for fresh (K, n_joints) results large enough to hold one. Asked
// before anything is allocated (NumPy may run Python code), with the lock held.
bool huge_pages_for(ssize K, ssize n_joints) {
    return K >= ((ssize{1} << 18) + n_joints - 1) / n_joints && numpy_uses_huge_pages();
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

sampler pick_sampler(bool quintic, bool disjoint) {
    if (quintic) return disjoint ? pick_sampler<true, true>() : pick_sampler<true, false>();
    return disjoint ? pick_sampler<false, true>() : pick_sampler<false, false>();
}

// Shortest quintic duration per segment within every present limit, and not
// below `minimum`. Strict comparisons: an equal candidate leaves T unchanged.
void segment_durations(const double* path, ssize n_points, ssize n_joints, const double* velocity_limits,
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
void peak_magnitudes(const double* values, ssize n_samples, ssize n_joints, ssize n_metrics, double* peaks) {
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

// ---------------------------------------------------------------------------
// Argument checks and outputs.

// K = (S - 1)(N - 1) + 1 rows; a count that does not fit is refused (MemoryError)
// before anything is allocated.
ssize sample_rows(ssize n_points, ssize S) {
    return qn::checked_add(qn::checked_mul(S - 1, n_points - 1), 1);
}

// An optional per-joint limit vector: None is absent (null), else n_joints
// positive finite values, kept alive by `holder`.
const double* optional_limits(py::handle obj, ssize n_joints, const std::string& name, f64_in& holder) {
    if (obj.is_none()) return nullptr;
    f64_in arr = f64_in::ensure(obj);
    if (!arr) qn::invalid(name + " must be array-like");
    const qn::view<double> v = qn::view_of(arr);
    if (!qn::has_shape(v, {n_joints})) qn::invalid(name + " must have shape (n_joints,)");
    qn::require_finite(v.data, v.size, name);
    for (ssize j = 0; j < n_joints; ++j) {
        if (!(v.data[j] > 0.0)) qn::invalid(name + " must contain only positive values");
    }
    holder = std::move(arr);
    return holder.data();
}

bool is_kind(const std::string& kind, const char* name) { return kind == name; }

// Private copies of the inputs when a caller's output shares their memory, so
// that writing rows never changes waypoints or durations still to be read.
struct sampling_inputs {
    const double* q;
    const double* durations;
    std::vector<double> q_copy, durations_copy;
};

// ---------------------------------------------------------------------------
// Functions.

py::tuple retime_quintic_path(f64_in path, f64_in velocity_limits, py::object acceleration_limits,
                              py::object jerk_limits, std::int64_t num_samples_per_segment, double minimum_duration) {
    const qn::view<double> p = qn::view_of(path);
    if (p.ndim != 2 || p.shape[0] < 2 || p.shape[1] < 1)
        qn::invalid("path must have shape (n_points, n_joints) with at least two points");
    const ssize n_points = p.shape[0], n_joints = p.shape[1];
    const qn::view<double> vl = qn::view_of(velocity_limits);
    if (!qn::has_shape(vl, {n_joints})) qn::invalid("velocity_limits must have shape (n_joints,)");
    const ssize S = num_samples_per_segment;
    if (S < 2 || !std::isfinite(minimum_duration) || !(minimum_duration > 0.0))
        qn::invalid("num_samples_per_segment must be at least 2 and minimum_duration must be positive");
    qn::require_finite(p.data, p.size, "path");
    qn::require_finite(vl.data, vl.size, "velocity_limits");
    for (ssize j = 0; j < n_joints; ++j) {
        if (!(vl.data[j] > 0.0)) qn::invalid("velocity_limits must contain only positive values");
    }
    f64_in acc_holder, jerk_holder;
    const double* acc = optional_limits(acceleration_limits, n_joints, "acceleration_limits", acc_holder);
    const double* jrk = optional_limits(jerk_limits, n_joints, "jerk_limits", jerk_holder);

    // Durations first, holding the lock: they are part of the result.
    std::vector<double> durations(static_cast<std::size_t>(n_points - 1));
    segment_durations(p.data, n_points, n_joints, vl.data, acc, jrk, minimum_duration, durations.data());

    const ssize K = sample_rows(n_points, S);
    const bool huge_pages = huge_pages_for(K, n_joints);
    auto time = qn::new_array<double>({K});
    auto position = qn::new_array<double>({K, n_joints});
    auto velocity = qn::new_array<double>({K, n_joints});
    auto acceleration = qn::new_array<double>({K, n_joints});
    auto jerk = qn::new_array<double>({K, n_joints});
    auto durations_out = qn::new_array<double>({n_points - 1});
    std::copy(durations.begin(), durations.end(), qn::mutable_data(durations_out));
    std::vector<double> delta(static_cast<std::size_t>(n_joints));
    page_feeder pages(K, huge_pages);
    const samples_out out{qn::mutable_data(time), qn::mutable_data(position), qn::mutable_data(velocity),
                          qn::mutable_data(acceleration), qn::mutable_data(jerk), &pages};
    pages.add(out.time, 1);
    for (double* a : {out.position, out.velocity, out.acceleration, out.jerk}) pages.add(a, n_joints);
    {
        qn::release_gil nogil;
        pick_sampler(true, true)(p.data, n_points, n_joints, durations.data(), S, delta.data(), out);
    }
    return py::make_tuple(time, position, velocity, acceleration, jerk, durations_out);
}

py::array_t<double, py::array::c_style> trajectory_peaks_batch(f64_in values, py::object output) {
    const qn::view<double> v = qn::view_of(values);
    if (v.ndim != 3 || v.shape[0] < 1 || v.shape[1] < 1 || v.shape[2] < 1)
        qn::invalid("values must have shape (n_samples, n_joints, n_metrics)");
    const ssize n_samples = v.shape[0], n_joints = v.shape[1], n_metrics = v.shape[2];
    qn::require_finite(v.data, v.size, "values");

    using out_t = py::array_t<double, py::array::c_style>;
    out_t result;
    if (output.is_none()) {
        result = qn::new_array<double>({n_metrics, n_joints});
    } else {
        result = out_t::ensure(output);
        if (!result) qn::invalid("output must be a contiguous float64 NumPy array");
        if (result.ndim() != 2 || result.shape(0) != n_metrics || result.shape(1) != n_joints)
            qn::invalid("output must have shape (n_metrics, n_joints)");
        if (!result.writeable()) qn::invalid("output must be a writeable array");
    }
    // All values are read before the output is written, so an output that
    // shares memory with `values` still receives the right peaks.
    std::vector<double> peaks(static_cast<std::size_t>(n_joints * n_metrics));
    double* out = result.mutable_data();
    {
        qn::release_gil nogil;
        peak_magnitudes(v.data, n_samples, n_joints, n_metrics, peaks.data());
        for (ssize m = 0; m < n_metrics; ++m) {
            for (ssize j = 0; j < n_joints; ++j) out[m * n_joints + j] = peaks[j * n_metrics + m];
        }
    }
    return result;
}

py::tuple sample_joint_trajectory_segments(f64_in q_waypoints, f64_in durations, std::int64_t num_samples_per_segment,
                                           const std::string& kind, py::object time, py::object position,
                                           py::object velocity, py::object acceleration) {
    const qn::view<double> q = qn::view_of(q_waypoints);
    if (q.ndim != 2 || q.shape[0] < 2 || q.shape[1] < 1) qn::invalid("q_waypoints must have shape (n_waypoints, n_joints)");
    const ssize n_points = q.shape[0], n_joints = q.shape[1];
    const qn::view<double> dur = qn::view_of(durations);
    if (!qn::has_shape(dur, {n_points - 1})) qn::invalid("durations must have one entry per segment");
    const ssize S = num_samples_per_segment;
    if (S < 1) qn::invalid("num_samples_per_segment must be at least 1");
    // Whole-string comparison: "cubic\0x" is not "cubic".
    const bool quintic = is_kind(kind, "quintic");
    if (!quintic && !is_kind(kind, "cubic")) qn::invalid("kind must be 'cubic' or 'quintic'");
    qn::require_finite(q.data, q.size, "q_waypoints");
    qn::require_finite(dur.data, dur.size, "durations");
    for (ssize i = 0; i < n_points - 1; ++i) {
        if (!(dur.data[i] > 0.0)) qn::invalid("durations must be positive");
    }

    const ssize K = sample_rows(n_points, S);
    // Only arrays allocated here are new pages; a caller's output is left alone.
    const bool fresh[4] = {time.is_none(), position.is_none(), velocity.is_none(), acceleration.is_none()};
    const bool huge_pages = (fresh[0] || fresh[1] || fresh[2] || fresh[3]) && huge_pages_for(K, n_joints);
    auto time_out = qn::output_array(time, {K}, "time");
    auto position_out = qn::output_array(position, {K, n_joints}, "position");
    auto velocity_out = qn::output_array(velocity, {K, n_joints}, "velocity");
    auto acceleration_out = qn::output_array(acceleration, {K, n_joints}, "acceleration");

    // Outputs sharing memory with each other (the same array passed twice)
    // take the ordered writer: time, then the row joint by joint, row by row.
    const py::array* outputs[4] = {&time_out, &position_out, &velocity_out, &acceleration_out};
    bool disjoint = true;
    for (int x = 0; x < 4; ++x) {
        for (int y = x + 1; y < 4; ++y) disjoint = disjoint && !qn::overlaps(qn::span_of(*outputs[x]), qn::span_of(*outputs[y]));
    }
    sampling_inputs in{q.data, dur.data, {}, {}};
    const qn::byte_span q_span = qn::span_of(q_waypoints), d_span = qn::span_of(durations);
    for (const py::array* o : outputs) {
        const qn::byte_span s = qn::span_of(*o);
        if (in.q == q.data && qn::overlaps(s, q_span)) {
            in.q_copy.assign(q.data, q.data + q.size);
            in.q = in.q_copy.data();
        }
        if (in.durations == dur.data && qn::overlaps(s, d_span)) {
            in.durations_copy.assign(dur.data, dur.data + dur.size);
            in.durations = in.durations_copy.data();
        }
    }
    std::vector<double> delta(static_cast<std::size_t>(n_joints));
    page_feeder pages(K, huge_pages);
    const samples_out out{time_out.mutable_data(), position_out.mutable_data(), velocity_out.mutable_data(),
                          acceleration_out.mutable_data(), nullptr, &pages};
    if (fresh[0]) pages.add(out.time, 1);
    for (int a = 1; a < 4; ++a) {
        if (fresh[a]) pages.add(a == 1 ? out.position : a == 2 ? out.velocity : out.acceleration, n_joints);
    }
    {
        qn::release_gil nogil;
        pick_sampler(quintic, disjoint)(in.q, n_points, n_joints, in.durations, S, delta.data(), out);
    }
    return py::make_tuple(time_out, position_out, velocity_out, acceleration_out);
}

}  // namespace

PYBIND11_MODULE(_timewarp, m) {
    m.doc() = "Accelerated quintic trajectory retiming under joint velocity, acceleration and jerk limits, with "
              "cubic and quintic segment sampling and trajectory peaks.";
    m.def("retime_quintic_path", &retime_quintic_path, "path"_a, "velocity_limits"_a,
          "acceleration_limits"_a = py::none(), "jerk_limits"_a = py::none(), "num_samples_per_segment"_a = 101,
          "minimum_duration"_a = 0.001);
    m.def("trajectory_peaks_batch", &trajectory_peaks_batch, "values"_a, "output"_a = py::none());
    m.def("sample_joint_trajectory_segments", &sample_joint_trajectory_segments, "q_waypoints"_a, "durations"_a,
          "num_samples_per_segment"_a = 100, "kind"_a = "quintic", "time"_a = py::none(), "position"_a = py::none(),
          "velocity"_a = py::none(), "acceleration"_a = py::none());
}
