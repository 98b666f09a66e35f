// quillnest.robotics._jointsolve: position inverse kinematics of one DH chain
// for a list of targets, by damped least squares on the 3 x n position Jacobian.
#include "common/batch.hpp"
#include "robotics/dh_chain.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace {

enum class seed_form { none, single, per_target };

struct solver_settings {
    int max_iter;
    double tol;
    double damping;
    double step_size;
    bool warm_start;
};

constexpr double pivot_floor = 1e-15;

// Solves the symmetric 3x3 system A y = e by elimination with partial pivoting.
// Returns false, leaving y untouched, when a pivot is too small to trust. A NaN
// pivot is not small: it carries on, so a NaN in the system reaches the answer.
bool solve_3x3(const double A[9], const double e[3], double y[3]) {
    double M[3][4] = {{A[0], A[1], A[2], e[0]}, {A[3], A[4], A[5], e[1]}, {A[6], A[7], A[8], e[2]}};
    int pivot = 0;
    for (int r = 1; r < 3; ++r) {
        if (std::fabs(M[r][0]) > std::fabs(M[pivot][0])) pivot = r;  // a later row only when strictly larger
    }
    if (pivot != 0) std::swap(M[0], M[pivot]);
    if (std::fabs(M[0][0]) <= pivot_floor) return false;
    for (int r = 1; r < 3; ++r) {
        const double f = M[r][0] / M[0][0];
        for (int c = 0; c < 4; ++c) M[r][c] -= f * M[0][c];
    }
    if (std::fabs(M[2][1]) > std::fabs(M[1][1])) std::swap(M[1], M[2]);  // the upper row on a tie
    if (std::fabs(M[1][1]) <= pivot_floor) return false;
    {
        const double f = M[2][1] / M[1][1];
        for (int c = 1; c < 4; ++c) M[2][c] -= f * M[1][c];
    }
    if (std::fabs(M[2][2]) <= pivot_floor) return false;
    y[2] = M[2][3] / M[2][2];
    y[1] = (M[1][3] - M[1][2] * y[2]) / M[1][1];
    y[0] = (M[0][3] - M[0][1] * y[1] - M[0][2] * y[2]) / M[0][0];
    return true;
}

// Above the upper bound becomes the upper bound, then anything not above the
// lower bound becomes the lower bound: defined for NaN and for lower > upper.
inline double clamp_joint(double value, double lower, double upper) {
    const double x = upper < value ? upper : value;
    return lower < x ? x : lower;
}

// What one solve works in: the joint values, the frames of one walk and the
// 6 x n Jacobian. Made before the lock is released, so the solve allocates nothing.
struct solver_scratch {
    std::vector<double> q, origins, z_axes, J;
    explicit solver_scratch(ssize n)
        : q(static_cast<std::size_t>(n)),
          origins(static_cast<std::size_t>(3 * n), 0.0),
          z_axes(static_cast<std::size_t>(3 * n), 0.0),
          J(static_cast<std::size_t>(6 * n), 0.0) {}
};

// Solves every target in order on the calling thread. `limits` is n x 2 or null;
// `seeds` is null, one vector, or one row per target as `form` says; `result`
// receives n_targets x n values and doubles as the record of previous solutions.
void solve_targets(const qn::dh::chain& c, const double* targets, ssize n_targets, const qn::Transform& base,
                   const qn::Transform* tool, const double* seeds, seed_form form, const double* limits,
                   const double* default_start, const solver_settings& s, solver_scratch& scratch,
                   double* result) noexcept {
    const ssize n = c.n_joints;
    double* const q = scratch.q.data();
    double* const origins = scratch.origins.data();
    double* const z_axes = scratch.z_axes.data();
    double* const J = scratch.J.data();
    const double damping2 = s.damping * s.damping;
    for (ssize k = 0; k < n_targets; ++k) {
        // The previous solution is the row written last; before the first target
        // the default start stands in for it.
        const double* previous = k == 0 ? default_start : result + (k - 1) * n;
        const bool fresh = k == 0 || !s.warm_start;
        const double* start = form == seed_form::per_target ? seeds + k * n
                              : form == seed_form::single   ? (fresh ? seeds : previous)
                                                            : (fresh ? default_start : previous);
        for (ssize i = 0; i < n; ++i) q[i] = start[i];
        const double* goal = targets + 3 * k;
        for (int iter = 0; iter < s.max_iter; ++iter) {
            double p[3];
            qn::dh::end_point_walk(c, q, base, tool, p, origins, z_axes);
            const double e[3] = {goal[0] - p[0], goal[1] - p[1], goal[2] - p[2]};
            // NaN never passes, so a NaN target runs its iterations out.
            if (std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) <= s.tol) break;
            // 6 x n, row-major; the solver reads the linear rows 0 to 2.
            qn::dh::jacobian_columns(c, origins, z_axes, p, J);
            const double* J0 = J;
            const double* J1 = J0 + n;
            const double* J2 = J1 + n;
            double a00 = 0, a01 = 0, a02 = 0, a11 = 0, a12 = 0, a22 = 0;
            for (ssize i = 0; i < n; ++i) {
                a00 += J0[i] * J0[i], a01 += J0[i] * J1[i], a02 += J0[i] * J2[i];
                a11 += J1[i] * J1[i], a12 += J1[i] * J2[i], a22 += J2[i] * J2[i];
            }
            const double A[9] = {a00 + damping2, a01, a02, a01, a11 + damping2, a12, a02, a12, a22 + damping2};
            double y[3];
            if (!solve_3x3(A, e, y)) break;
            for (ssize i = 0; i < n; ++i) q[i] += s.step_size * (J0[i] * y[0] + J1[i] * y[1] + J2[i] * y[2]);
            if (limits) {
                for (ssize i = 0; i < n; ++i) q[i] = clamp_joint(q[i], limits[2 * i], limits[2 * i + 1]);
            }
        }
        double* row = result + k * n;
        for (ssize i = 0; i < n; ++i) row[i] = q[i];
    }
}

// Python code may run in the body after the arrays are taken: a transform's or
// an optional argument's __array__, when one is given. Each such step is followed
// by a check that every array taken before it still holds what its view was taken from.
py::array_t<double> inverse_kinematics_position_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d,
                                                         const f64_in& theta, const i8_in& joint_type,
                                                         const f64_in& offset, const f64_in& targets, py::object seeds,
                                                         py::object base, py::object tool, py::object joint_limits,
                                                         int max_iter, double tol, double damping, double step_size,
                                                         flag_in warm_start) {
    const qn::dh::chain_views chain_in = qn::dh::take_chain(a, alpha, d, theta, joint_type, offset);
    const qn::view<double> goals = qn::take(targets, "targets");
    f64_in seed_values, limit_values;
    bool seeds_taken = false;
    const auto require_taken_unchanged = [&] {
        qn::dh::require_chain_unchanged(a, alpha, d, theta, joint_type, offset);
        qn::require_unchanged(targets, "targets");
        if (seeds_taken) qn::require_unchanged(seed_values, "seeds");
    };

    const qn::dh::chain links = qn::dh::check_chain(chain_in, "DH parameter arrays must have the same length");
    const ssize n = links.n_joints;
    if (goals.ndim != 2 || goals.extent(1) != 3 || goals.extent(0) < 1)
        qn::invalid("targets must have shape (n_targets, 3)");
    const ssize n_targets = goals.extent(0);

    const qn::Transform base_t = qn::read_transform(base, "base");
    if (!base.is_none()) require_taken_unchanged();
    const qn::optional_transform tool_t = qn::read_optional_transform(tool, "tool");
    if (tool_t.given) require_taken_unchanged();

    seed_form form = seed_form::none;
    qn::view<double> seed_view;
    if (!seeds.is_none()) {
        seed_values = f64_in::ensure(seeds);
        require_taken_unchanged();
        if (!seed_values) qn::invalid("joint_values must be array-like");
        seed_view = qn::take(seed_values, "seeds");
        seeds_taken = true;
        if (qn::has_shape(seed_view, {n_targets, n})) {
            if (warm_start) qn::invalid("per-target joint_values require warm_start=False");
            form = seed_form::per_target;
        } else if (qn::has_shape(seed_view, {n})) {
            form = seed_form::single;
        } else {
            qn::invalid("joint_values must be a vector or a per-target matrix");
        }
    }

    const double* limits = nullptr;
    if (!joint_limits.is_none()) {
        limit_values = f64_in::ensure(joint_limits);
        require_taken_unchanged();
        if (!limit_values) qn::invalid("joint_limits must be array-like");
        const qn::view<double> limit_view = qn::take(limit_values, "joint_limits");
        if (!qn::has_shape(limit_view, {n, 2})) qn::invalid("joint_limits must have shape (n_joints, 2)");
        limits = limit_view.data;
    }

    auto result = qn::new_array<double>({n_targets, n});
    double* out = qn::mutable_data(result);
    std::vector<double> default_start(static_cast<std::size_t>(n), 0.0);
    if (limits) {
        for (ssize i = 0; i < n; ++i) default_start[i] = (limits[2 * i] + limits[2 * i + 1]) * 0.5;
    }
    const solver_settings settings{max_iter, tol, damping, step_size, warm_start};
    const double* seed_data = form == seed_form::none ? nullptr : seed_view.data;
    solver_scratch scratch(n);
    {
        qn::release_gil nogil;
        solve_targets(links, goals.data, n_targets, base_t, tool_t.get(), seed_data, form, limits,
                      default_start.data(), settings, scratch, out);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_jointsolve, m) {
    qn::look_up_numpy_api();
    m.doc() = "Accelerated batch position inverse kinematics of Denavit-Hartenberg chains by damped least squares.";
    m.def("inverse_kinematics_position_batch_dh", &inverse_kinematics_position_batch_dh, "a"_a, "alpha"_a, "d"_a,
          "theta"_a, "joint_type"_a, "offset"_a, "targets"_a, "seeds"_a = py::none(), "base"_a = py::none(),
          "tool"_a = py::none(), "joint_limits"_a = py::none(), "max_iter"_a = 100, "tol"_a = 1e-6,
          "damping"_a = 1e-4, "step_size"_a = 1.0, "warm_start"_a = true);
}
