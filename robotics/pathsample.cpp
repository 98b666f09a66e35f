// quillnest.robotics._pathsample: point-to-point and multi-segment joint
// trajectory sampling and tridiagonal path smoothing, on the interpreter-level frame.
#include "common/capi/numpy_api.hpp"
#include "common/capi/numpy_calls.hpp"
#include "robotics/path_sampling.hpp"

#include <cfenv>

namespace {

using namespace qn::capi;
namespace kern = qn::pathsample;

QN_ELEMENT_TYPE(DTYPE_t, double);

const interned k_cubic("cubic");
const interned k_quintic("quintic");

// True for "cubic", false for "quintic", by Python equality.
bool is_cubic(PyObject* kind, int line = __builtin_LINE()) {
    // A -1 result, meaning the object's __eq__ raised, goes to check_status; an object identical
    // to the interned string counts as equal without calling __eq__.
    int equal = PyObject_RichCompareBool(kind, k_cubic.get(), Py_EQ);
    check_status(equal, line);
    if (equal) return true;
    equal = PyObject_RichCompareBool(kind, k_quintic.get(), Py_EQ);
    check_status(equal, line);
    if (equal) return false;
    // Anything equal to neither string, non-str objects included, ends here; there is no return
    // after this call.
    raise_value_error("kind must be 'cubic' or 'quintic'", line);
}

// The only failure of _time_scaling: a duration that is not positive.
void time_scaling_rejects(const call& c, int line = __builtin_LINE()) {
    // Reports the duration error through c.internal, labelled _time_scaling; callers reach it only
    // when duration <= 0.
    c.internal("_time_scaling", [] { raise_value_error("duration must be positive"); }, line);
}

// K = S + (N - 2)(S - 1) as a Python integer: exact in 64 bits when it fits,
// otherwise in Python's own arithmetic, so NumPy refuses it as it would any
// too-large extent instead of receiving a wrapped count.
ref row_count(Py_ssize_t S, Py_ssize_t N, int line = __builtin_LINE()) {
    // Rows are the first segment's S samples plus S - 1 for each later segment, whose first sample
    // repeats the previous segment's last; for S = 100 and N = 3, K = 100 + 1 * 99 = 199.
    long long product = 0, total = 0;
    // Both builtins return true on overflow, so this path is taken only when every intermediate
    // fits in long long.
    if (!__builtin_mul_overflow(static_cast<long long>(N) - 2, static_cast<long long>(S) - 1, &product) &&
        !__builtin_add_overflow(product, static_cast<long long>(S), &total)) {
        return own(PyLong_FromLongLong(total), line);
    }
    // For counts beyond 64 bits the same formula is evaluated with Python integers, which never
    // wrap.
    ref s = new_int(S, line), n = new_int(N, line), two = new_int(2, line), one = new_int(1, line);
    ref segments_after_first = own(PyNumber_Subtract(n.get(), two.get()), line);
    ref per_segment = own(PyNumber_Subtract(s.get(), one.get()), line);
    ref rest = own(PyNumber_Multiply(segments_after_first.get(), per_segment.get()), line);
    return own(PyNumber_Add(s.get(), rest.get()), line);
}

// Floating-point exceptions of a native pass that stands for NumPy array
// operations: when one was raised, the pass is replayed through NumPy, whose
// error state then warns, raises or ignores as the caller set it. The caller's
// own flags are kept.
class fp_watch {
public:
    fp_watch() {
        // The caller's flags are saved and then cleared, so raised() sees only what the watched
        // pass raised.
        std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    ~fp_watch() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
    fp_watch(const fp_watch&) = delete;
    fp_watch& operator=(const fp_watch&) = delete;
    // FE_INEXACT is left out, so ordinary rounding never triggers a replay.
    bool raised() const { return std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW) != 0; }

private:
    std::fexcept_t saved_;
};

// The segment rows with each row written by NumPy: delta = q[i + 1] - q[i], then
// pos[row] = q[i] + s * delta, vel[row] = ds * delta, acc[row] = dds * delta.
// The same values as sample_segments, and the same failure for a bad duration.
void segment_rows_through_numpy(PyObject* q, Py_ssize_t n_waypoints, kern::Vec durations, kern::Vec u,
                                Py_ssize_t S, bool cubic, kern::Vec time, PyObject* pos, PyObject* vel,
                                PyObject* acc) {
    double t = 0.0;
    Py_ssize_t row = 0;
    // One iteration per segment i, from waypoint i to i + 1; t is that segment's start time.
    for (Py_ssize_t i = 0; i + 1 < n_waypoints; ++i) {
        const double T = durations(i);
        // Checked before any row of this segment is written, so earlier segments' rows stay filled
        // when it raises.
        if (T <= 0.0) raise_value_error("durations must be positive");
        ref start = own(PySequence_GetItem(q, i));
        ref next = own(PySequence_GetItem(q, i + 1));
        ref delta = own(PyNumber_Subtract(next.get(), start.get()));
        // Later segments skip k = 0, whose sample is waypoint i, already written as the previous
        // segment's last row; with S = 1 only segment 0 writes a row, matching K = 1.
        for (Py_ssize_t k = (i > 0 ? 1 : 0); k < S; ++k) {
            const double uk = u(k);
            kern::Blend b;
            // Evaluates the blend at local time T * u(k), filling b.s, b.ds and b.dds.
            kern::time_scaling(T, T * uk, cubic, b);
            // The time column is written natively; fma gives t + u(k) * T with one rounding.
            time.store(std::fma(uk, T, t), row);
            ref s = new_float(b.s);
            // The products and sums are NumPy operations, so NumPy's error state governs any
            // floating-point trouble in them.
            ref step = own(PyNumber_Multiply(s.get(), delta.get()));
            ref position = own(PyNumber_Add(start.get(), step.get()));
            check_status(PySequence_SetItem(pos, row, position.get()));
            ref ds = new_float(b.ds);
            ref velocity = own(PyNumber_Multiply(ds.get(), delta.get()));
            check_status(PySequence_SetItem(vel, row, velocity.get()));
            ref dds = new_float(b.dds);
            ref acceleration = own(PyNumber_Multiply(dds.get(), delta.get()));
            check_status(PySequence_SetItem(acc, row, acceleration.get()));
            ++row;
        }
        t = t + T;
    }
}

// rhs[row] = rhs[row] + smoothness * reference[ref_row], by NumPy.
void fold_row_through_numpy(PyObject* rhs, Py_ssize_t row, double smoothness, PyObject* reference,
                            Py_ssize_t ref_row) {
    // Used only when the native fold raised a floating-point flag, to repeat one fold step under
    // NumPy's error handling.
    ref current = own(PySequence_GetItem(rhs, row));
    ref weight = new_float(smoothness);
    ref known = own(PySequence_GetItem(reference, ref_row));
    ref moved = own(PyNumber_Multiply(weight.get(), known.get()));
    ref sum = own(PyNumber_Add(current.get(), moved.get()));
    check_status(PySequence_SetItem(rhs, row, sum.get()));
}

// ---------------------------------------------------------------------------
// sample_joint_trajectory(q0, qf, duration, num_samples=100, kind="quintic")

QN_PARAMS(point_to_point_args, (q0, object()), (qf, object()), (duration, float64()), (num_samples, int32(100)),
          (kind, object("quintic")));

// Returns (times, positions, velocities, accelerations), the last three shaped (num_samples, n), n
// being q0's length.
ref sample_joint_trajectory(call& c) {
    using P = point_to_point_args;
    const double duration = c.f64(P::duration);
    const int num_samples = c.i32(P::num_samples);

    ref q0_obj = asarray_flat_f64(c, c.object(P::q0));
    array_var<DTYPE_t, 1> q0_arr;
    q0_arr.assign(q0_obj.get());
    ref qf_obj = asarray_flat_f64(c, c.object(P::qf));
    array_var<DTYPE_t, 1> qf_arr;
    qf_arr.assign(qf_obj.get());
    ref times_obj = linspace(c, 0.0, duration, num_samples);
    array_var<DTYPE_t, 1> times;
    times.assign(times_obj.get());
    const Py_ssize_t n = q0_arr.shape(0);
    ref positions_obj = new_f64(c, names::empty, {num_samples, n});
    array_var<DTYPE_t, 2, access::write> positions;
    positions.assign(positions_obj.get());
    ref velocities_obj = empty_like(c, positions_obj.get());
    array_var<DTYPE_t, 2, access::write> velocities;
    velocities.assign(velocities_obj.get());
    ref accelerations_obj = empty_like(c, positions_obj.get());
    array_var<DTYPE_t, 2, access::write> accelerations;
    accelerations.assign(accelerations_obj.get());
    ref delta_obj = own(PyNumber_Subtract(qf_arr.object(), q0_arr.object()));
    array_var<DTYPE_t, 1> delta;
    delta.assign(delta_obj.get());

    // Validation runs after the arrays are made, in this order: shapes, sample count, kind,
    // duration.
    if (q0_arr.shape(0) != qf_arr.shape(0)) raise_value_error("q0 and qf must have the same shape");
    if (num_samples < 1) raise_value_error("num_samples must be at least 1");
    const bool cubic = is_cubic(c.object(P::kind));
    if (duration <= 0.0) time_scaling_rejects(c);

    require_extents(times, {num_samples});
    require_extents(delta, {n});
    require_extents(positions, {num_samples, n});
    require_extents(velocities, {num_samples, n});
    require_extents(accelerations, {num_samples, n});
    kern::sample_point_to_point(times.view(), num_samples, q0_arr.view(), delta.view(), n,
                                duration, cubic, positions.view(), velocities.view(),
                                accelerations.view());

    return own(PyTuple_Pack(4, times.object(), positions.object(), velocities.object(), accelerations.object()));
}

// ---------------------------------------------------------------------------
// sample_joint_trajectory_segments(q_waypoints, durations, num_samples_per_segment=100, kind="quintic")

QN_PARAMS(segments_args, (q_waypoints, object()), (durations, object()), (num_samples_per_segment, int32(100)),
          (kind, object("quintic")));

ref sample_joint_trajectory_segments(call& c) {
    using P = segments_args;
    const int S = c.i32(P::num_samples_per_segment);

    ref q_obj = asarray_f64(c, c.object(P::q_waypoints));
    array_var<DTYPE_t, 2> q;
    q.assign(q_obj.get());
    ref durations_obj = asarray_flat_f64(c, c.object(P::durations));
    array_var<DTYPE_t, 1> durations;
    durations.assign(durations_obj.get());

    const Py_ssize_t N = q.shape(0);
    if (N < 2) raise_value_error("q_waypoints must contain at least two waypoints");
    if (durations.shape(0) != N - 1) raise_value_error("durations must have one entry per segment");
    if (S < 1) raise_value_error("num_samples_per_segment must be at least 1");
    const bool cubic = is_cubic(c.object(P::kind));

    const Py_ssize_t n_joints = q.shape(1);
    // K stays a Python int so an oversized count reaches NumPy as such and is refused there.
    ref K_obj = row_count(S, N);
    ref joints_obj = new_int(n_joints);
    ref t_out_obj = new_f64_dims(c, names::empty, {K_obj.get()});
    array_var<DTYPE_t, 1, access::write> t_out;
    t_out.assign(t_out_obj.get());
    ref pos_out_obj = new_f64_dims(c, names::empty, {K_obj.get(), joints_obj.get()});
    array_var<DTYPE_t, 2, access::write> pos_out;
    pos_out.assign(pos_out_obj.get());
    ref vel_out_obj = empty_like(c, pos_out_obj.get());
    array_var<DTYPE_t, 2, access::write> vel_out;
    vel_out.assign(vel_out_obj.get());
    ref acc_out_obj = empty_like(c, pos_out_obj.get());
    array_var<DTYPE_t, 2, access::write> acc_out;
    acc_out.assign(acc_out_obj.get());
    // The segment parameter u runs from 0 to 1 over S values.
    ref seg_samples_obj = linspace(c, 0.0, 1.0, S);
    array_var<DTYPE_t, 1> seg_samples;
    seg_samples.assign(seg_samples_obj.get());

    // NumPy accepted K as an extent, so it fits in Py_ssize_t.
    const Py_ssize_t K = t_out.shape(0);
    // NumPy already accepted K as an extent, so this conversion cannot fail and the check confirms
    // the first extent is K.
    require_extents(t_out, {PyLong_AsSsize_t(K_obj.get())});
    require_extents(pos_out, {K, n_joints});
    require_extents(vel_out, {K, n_joints});
    require_extents(acc_out, {K, n_joints});
    require_extents(seg_samples, {S});
    // A non-negative result from sample_segments marks a segment with a bad duration.
    kern::index bad = -1;
    bool flagged = false;
    {
        // Scoped so the caller's floating-point flags are back in place before any replay or raise
        // below.
        fp_watch watch;
        bad = kern::sample_segments(q.view(), N, n_joints, durations.view(),
                                    seg_samples.view(), S, cubic, t_out.view(),
                                    pos_out.view(), vel_out.view(), acc_out.view());
        flagged = watch.raised();
    }
    // A raised flag takes precedence: the replay rewrites every row through NumPy and raises on a
    // bad duration itself, so bad is not consulted.
    if (flagged) {
        segment_rows_through_numpy(q.object(), N, durations.view(), seg_samples.view(), S, cubic,
                                   t_out.view(), pos_out.object(), vel_out.object(), acc_out.object());
    } else if (bad >= 0) {
        raise_value_error("durations must be positive");
    }

    return own(PyTuple_Pack(4, t_out.object(), pos_out.object(), vel_out.object(), acc_out.object()));
}

// ---------------------------------------------------------------------------
// smooth_joint_path(reference_waypoints, smoothness=1.0, fixed_start=True, fixed_goal=True)

QN_PARAMS(smoothing_args, (reference_waypoints, object()), (smoothness, float64(1.0)), (fixed_start, flag(true)),
          (fixed_goal, flag(true)));

// Returns a copy of reference_waypoints whose free rows are replaced by a tridiagonal solve; fixed
// end rows keep their reference values.
ref smooth_joint_path(call& c) {
    using P = smoothing_args;
    const double smoothness = c.f64(P::smoothness);
    const bool fixed_start = c.flag(P::fixed_start);
    const bool fixed_goal = c.flag(P::fixed_goal);

    ref ref_obj = asarray_f64(c, c.object(P::reference_waypoints));
    array_var<DTYPE_t, 2> reference;
    reference.assign(ref_obj.get());
    const Py_ssize_t n = reference.shape(0);
    const Py_ssize_t n_joints = reference.shape(1);
    if (n < 2) raise_value_error("reference_waypoints must contain at least two waypoints");
    if (smoothness < 0.0) raise_value_error("smoothness must be non-negative");

    ref smoothed_obj = method(ref_obj.get(), names::copy, {});
    // For n == 2 the copy is returned whatever the flags; past here n >= 3, so m >= 1.
    if (smoothness == 0.0 || n == 2) return smoothed_obj;

    // Free rows are [start_idx, end_idx); for n = 5 with both ends fixed, rows 1 to 3, so m = 3.
    const Py_ssize_t start_idx = fixed_start ? 1 : 0;
    const Py_ssize_t end_idx = fixed_goal ? n - 1 : n;
    const Py_ssize_t m = end_idx - start_idx;

    // The right-hand side: a copy of the reference's free rows, solved in place. The
    // copy of an exact ndarray (whose copy method nothing can replace) already holds
    // those rows where the solution goes, so it is solved there; any other array's
    // own copy method is called for the rows, as the row copy would call it.
    array_var<DTYPE_t, 2, access::write> smoothed;
    auto bind_smoothed = [&] {
        smoothed.assign(smoothed_obj.get());
        require_extents(smoothed, {n, n_joints});
    };
    const bool in_place = PyArray_CheckExact(ref_obj.get());
    if (in_place) bind_smoothed();
    ref rhs_obj;
    array_var<DTYPE_t, 2, access::write> rhs_rows;
    Py_ssize_t first = start_idx;  // row of rhs_holder holding free row 0
    if (!in_place) {
        ref lo = new_int(start_idx), hi = new_int(end_idx);
        ref rows = own(PySlice_New(lo.get(), hi.get(), nullptr));
        // For other arrays, slicing and the slice's copy method yield the free rows as a separate
        // (m, n_joints) buffer, indexed from 0.
        ref free_rows = own(PyObject_GetItem(ref_obj.get(), rows.get()));
        rhs_obj = method(free_rows.get(), names::copy, {});
        rhs_rows.assign(rhs_obj.get());
        require_extents(rhs_rows, {m, n_joints});
        first = 0;
    }
    PyObject* rhs_holder = in_place ? smoothed_obj.get() : rhs_obj.get();
    strided<double, 2> rhs = in_place ? smoothed.view() : rhs_rows.view();
    // Narrowed to the m free rows so the fold and solve index them from 0 either way.
    rhs.data += first * rhs.strides[0];
    rhs.shape[0] = m;
    bool flagged = false;
    {
        fp_watch watch;
        // Only the first and last free rows are changed by the fold, which is why the replay
        // restores just those two.
        kern::fold_fixed_ends(reference.view(), n, n_joints, smoothness, fixed_start, fixed_goal, rhs, m);
        flagged = watch.raised();
    }
    if (flagged) {
        // Start again from the reference rows the fold changed.
        for (Py_ssize_t j = 0; j < n_joints; ++j) {
            // For m = 1 both stores hit the same row with the same reference value.
            rhs.store(reference(start_idx, j), 0, j);
            rhs.store(reference(end_idx - 1, j), m - 1, j);
        }
        // Each fixed end folds reference row 0 or n - 1, scaled by smoothness, into its adjacent
        // free row, now through NumPy.
        if (fixed_start) fold_row_through_numpy(rhs_holder, first, smoothness, ref_obj.get(), 0);
        if (fixed_goal) fold_row_through_numpy(rhs_holder, first + m - 1, smoothness, ref_obj.get(), n - 1);
    }

    // With one free row the solve is a division and the off-diagonals are never filled; they get
    // one element rather than zero.
    const Py_ssize_t off_diagonal = m == 1 ? 1 : m - 1;
    ref main_obj = new_f64(c, names::empty, {m});
    array_var<DTYPE_t, 1, access::write> main_diag;
    main_diag.assign(main_obj.get());
    ref upper_obj = new_f64(c, names::empty, {off_diagonal});
    array_var<DTYPE_t, 1, access::write> upper;
    upper.assign(upper_obj.get());
    ref lower_obj = new_f64(c, names::empty, {off_diagonal});
    array_var<DTYPE_t, 1, access::write> lower;
    lower.assign(lower_obj.get());
    require_extents(main_diag, {m});
    require_extents(upper, {off_diagonal});
    require_extents(lower, {off_diagonal});
    kern::smoothing_diagonal(n, start_idx, m, smoothness, main_diag.view());

    if (m == 1) {
        const double d = main_diag(0);
        // Single free row: each joint's value is its right-hand side divided by the lone diagonal
        // entry.
        for (Py_ssize_t j = 0; j < n_joints; ++j) rhs.store(rhs(0, j) / d, 0, j);
    } else {
        for (Py_ssize_t i = 0; i < m - 1; ++i) upper.store(-smoothness, i);
        for (Py_ssize_t i = 0; i < m - 1; ++i) lower.store(-smoothness, i);
        ref empty = np_attr(c, names::empty);
        ref cprime_len = new_int(m - 1);
        // np.empty of length m - 1, scratch handed to thomas_solve, which leaves the solution in
        // rhs.
        ref cprime_obj = invoke(empty.get(), {cprime_len.get()});
        array_var<DTYPE_t, 1, access::write> cprime;
        cprime.assign(cprime_obj.get());
        require_extents(cprime, {m - 1});
        kern::thomas_solve(m, n_joints, main_diag.view(), upper.view(), lower.view(), cprime.view(), rhs);
    }

    // The solved rows are copied into the result at their original positions start_idx + i.
    if (!in_place) {
        bind_smoothed();
        for (Py_ssize_t i = 0; i < m; ++i) {
            for (Py_ssize_t j = 0; j < n_joints; ++j) smoothed.store(rhs(i, j), start_idx + i, j);
        }
    }
    return smoothed_obj;
}

const function functions[] = {
    function("sample_joint_trajectory", sample_joint_trajectory, point_to_point_args::list(),
             "Sample a joint trajectory at evenly spaced times."),
    function("sample_joint_trajectory_segments", sample_joint_trajectory_segments, segments_args::list(),
             "Sample a piecewise joint trajectory across multiple segments."),
    function("smooth_joint_path", smooth_joint_path, smoothing_args::list(),
             "Smooth a joint-space path with a tridiagonal solver."),
};

}  // namespace

// Registers the functions table as module _pathsample of package quillnest.robotics.
QN_INTERPRETER_MODULE(_pathsample, "quillnest.robotics",
                      "Accelerated routines for the hot paths of trajectory generation.", functions)
