// quillnest.robotics._timewarp: quintic retiming of joint paths under velocity,
// acceleration and jerk limits, cubic and quintic segment sampling, and peak
// magnitudes of sampled trajectories.
#include "common/batch.hpp"
#include "robotics/time_scaling.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using qn::page_feeder;
namespace timing = qn::timing;

// Huge pages for fresh (K, n_joints) results large enough to hold one. Asked
// before anything is allocated, with the lock held. Asking may run Python code
// (the question is NumPy's function, which may have been replaced): the arrays
// taken before it are checked again after it.
bool huge_pages_for(ssize K, ssize n_joints) {
    return K >= ((ssize{1} << 18) + n_joints - 1) / n_joints && qn::numpy_uses_huge_pages();
}

// ---------------------------------------------------------------------------
// Argument checks and outputs.

// K = (S - 1)(N - 1) + 1 rows; a count that does not fit is refused (MemoryError)
// before anything is allocated.
ssize sample_rows(ssize n_points, ssize S) {
    return qn::checked_add(qn::checked_mul(S - 1, n_points - 1), 1);
}

// Per-joint limits: finite first, then positive (a NaN is never positive).
void require_positive_limits(const qn::view<double>& v, const std::string& name) {
    qn::require_finite(v.data, v.size, name);
    for (ssize j = 0; j < v.size; ++j) {
        if (!(v.data[j] > 0.0)) qn::invalid(name + " must contain only positive values");
    }
}

// An optional per-joint limit vector: None is absent (null), else n_joints
// positive finite values, kept alive by `holder` (left null for None). Its
// conversion may run Python code (the object's __array__): the caller checks
// the arrays taken before it again.
const double* optional_limits(py::handle obj, ssize n_joints, const std::string& name, f64_in& holder) {
    if (obj.is_none()) return nullptr;
    f64_in arr = f64_in::ensure(obj);
    if (!arr) qn::invalid(name + " must be array-like");
    const qn::view<double> v = qn::take(arr, name);
    if (!qn::has_shape(v, {n_joints})) qn::invalid(name + " must have shape (n_joints,)");
    require_positive_limits(v, name);
    holder = std::move(arr);
    return v.data;
}

bool is_kind(const std::string& kind, const char* name) { return kind == name; }

// ---------------------------------------------------------------------------
// Functions.

py::tuple retime_quintic_path(const f64_in& path, const f64_in& velocity_limits, py::object acceleration_limits,
                              py::object jerk_limits, std::int64_t num_samples_per_segment, double minimum_duration) {
    const qn::view<double> p = qn::take(path, "path"), vl = qn::take(velocity_limits, "velocity_limits");
    if (p.ndim != 2 || p.shape[0] < 2 || p.shape[1] < 1)
        qn::invalid("path must have shape (n_points, n_joints) with at least two points");
    const ssize n_points = p.shape[0], n_joints = p.shape[1];
    if (!qn::has_shape(vl, {n_joints})) qn::invalid("velocity_limits must have shape (n_joints,)");
    const ssize S = num_samples_per_segment;
    if (S < 2 || !std::isfinite(minimum_duration) || !(minimum_duration > 0.0))
        qn::invalid("num_samples_per_segment must be at least 2 and minimum_duration must be positive");
    qn::require_finite(p.data, p.size, "path");
    require_positive_limits(vl, "velocity_limits");
    f64_in acc_holder, jerk_holder;
    const double* acc = optional_limits(acceleration_limits, n_joints, "acceleration_limits", acc_holder);
    const double* jrk = optional_limits(jerk_limits, n_joints, "jerk_limits", jerk_holder);
    const ssize K = sample_rows(n_points, S);
    const bool huge_pages = huge_pages_for(K, n_joints);
    // The limits' conversions and the huge-page question ran Python code since
    // the arrays before them were taken; no Python code runs after this.
    qn::require_unchanged(path, "path");
    qn::require_unchanged(velocity_limits, "velocity_limits");
    if (acc) qn::require_unchanged(acc_holder, "acceleration_limits");
    if (jrk) qn::require_unchanged(jerk_holder, "jerk_limits");

    // Durations first, holding the lock: they are part of the result.
    std::vector<double> durations(static_cast<std::size_t>(n_points - 1));
    timing::segment_durations(p.data, n_points, n_joints, vl.data, acc, jrk, minimum_duration, durations.data());

    auto time = qn::new_array<double>({K});
    auto position = qn::new_array<double>({K, n_joints});
    auto velocity = qn::new_array<double>({K, n_joints});
    auto acceleration = qn::new_array<double>({K, n_joints});
    auto jerk = qn::new_array<double>({K, n_joints});
    auto durations_out = qn::new_array<double>({n_points - 1});
    std::copy(durations.begin(), durations.end(), qn::mutable_data(durations_out));
    std::vector<double> delta(static_cast<std::size_t>(n_joints));
    page_feeder pages(K, huge_pages);
    const timing::samples_out out{qn::mutable_data(time), qn::mutable_data(position), qn::mutable_data(velocity),
                          qn::mutable_data(acceleration), qn::mutable_data(jerk), &pages};
    pages.add(out.time, 1);
    for (double* a : {out.position, out.velocity, out.acceleration, out.jerk}) pages.add(a, n_joints);
    {
        qn::release_gil nogil;
        timing::pick_sampler(true, true)(p.data, n_points, n_joints, durations.data(), S, delta.data(), out);
    }
    return py::make_tuple(time, position, velocity, acceleration, jerk, durations_out);
}

py::array_t<double, py::array::c_style> trajectory_peaks_batch(const f64_in& values, py::object output) {
    const qn::view<double> v = qn::take(values, "values");
    if (v.ndim != 3 || v.shape[0] < 1 || v.shape[1] < 1 || v.shape[2] < 1)
        qn::invalid("values must have shape (n_samples, n_joints, n_metrics)");
    const ssize n_samples = v.shape[0], n_joints = v.shape[1], n_metrics = v.shape[2];
    qn::require_finite(v.data, v.size, "values");

    auto result = qn::output_array(output, {n_metrics, n_joints}, "output",
                                   "output must have shape (n_metrics, n_joints)");
    // The output's conversion may run Python code.
    qn::require_unchanged(values, "values");
    // All values are read before the output is written, so an output that
    // shares memory with `values` still receives the right peaks.
    std::vector<double> peaks(static_cast<std::size_t>(n_joints * n_metrics));
    double* out = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        timing::peak_magnitudes(v.data, n_samples, n_joints, n_metrics, peaks.data());
        for (ssize m = 0; m < n_metrics; ++m) {
            for (ssize j = 0; j < n_joints; ++j) out[m * n_joints + j] = peaks[j * n_metrics + m];
        }
    }
    return result;
}

py::tuple sample_joint_trajectory_segments(const f64_in& q_waypoints, const f64_in& durations,
                                           std::int64_t num_samples_per_segment, const std::string& kind,
                                           py::object time, py::object position, py::object velocity,
                                           py::object acceleration) {
    const qn::view<double> q = qn::take(q_waypoints, "q_waypoints"), dur = qn::take(durations, "durations");
    if (q.ndim != 2 || q.shape[0] < 2 || q.shape[1] < 1) qn::invalid("q_waypoints must have shape (n_waypoints, n_joints)");
    const ssize n_points = q.shape[0], n_joints = q.shape[1];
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
    // The huge-page question and each output's conversion may run Python code:
    // the inputs and the outputs resolved before the last are checked again.
    qn::require_unchanged(q_waypoints, "q_waypoints");
    qn::require_unchanged(durations, "durations");
    qn::require_unchanged(time_out, "time");
    qn::require_unchanged(position_out, "position");
    qn::require_unchanged(velocity_out, "velocity");

    // Outputs sharing memory with each other (the same array passed twice)
    // take the ordered writer: time, then the row joint by joint, row by row.
    const py::array* outputs[4] = {&time_out, &position_out, &velocity_out, &acceleration_out};
    bool disjoint = true;
    for (int x = 0; x < 4; ++x) {
        for (int y = x + 1; y < 4; ++y)
            disjoint = disjoint && !qn::overlaps(qn::span_of(*outputs[x]), qn::span_of(*outputs[y]));
    }
    // Inputs that a caller's output shares memory with are copied first, so
    // that writing rows never changes waypoints or durations still to be read.
    qn::input_snapshots snap({&time_out, &position_out, &velocity_out, &acceleration_out});
    const double* q_in = snap.stable(q);
    const double* durations_in = snap.stable(dur);
    std::vector<double> delta(static_cast<std::size_t>(n_joints));
    page_feeder pages(K, huge_pages);
    const timing::samples_out out{qn::mutable_data(time_out), qn::mutable_data(position_out),
                                  qn::mutable_data(velocity_out), qn::mutable_data(acceleration_out), nullptr, &pages};
    if (fresh[0]) pages.add(out.time, 1);
    for (int a = 1; a < 4; ++a) {
        if (fresh[a]) pages.add(a == 1 ? out.position : a == 2 ? out.velocity : out.acceleration, n_joints);
    }
    {
        qn::release_gil nogil;
        timing::pick_sampler(quintic, disjoint)(q_in, n_points, n_joints, durations_in, S, delta.data(), out);
    }
    return py::make_tuple(time_out, position_out, velocity_out, acceleration_out);
}

}  // namespace

PYBIND11_MODULE(_timewarp, m) {
    qn::look_up_numpy_api();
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
