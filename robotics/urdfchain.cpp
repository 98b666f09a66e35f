// quillnest.robotics._urdfchain: kinematics and dynamics of serial chains given
// joint by joint (origin, axis, kind), over a batch of configurations.
#include "common/batch.hpp"
#include "common/clones.hpp"
#include "common/parallel_rows.hpp"
#include "robotics/urdf_chain.hpp"
#include "robotics/urdf_chain_lanes.hpp"

#include <algorithm>

namespace qn::urdf {

// The chain's array arguments as passed, and their views once taken.
struct chain_arrays {
    // These members are references to the bound arguments, so a chain_arrays lives only as long as
    // the call that builds it, and require_unchanged rechecks exactly the objects that were
    // validated.
    const f64_in& origin_xyz;
    const f64_in& origin_rpy;
    const f64_in& axis;
    const i8_in& joint_type;
    const f64_in& q;
};

// Filled by take_chain or take_dynamics; validate_chain_inputs reads only these views, never the
// arrays themselves.
struct chain_views {
    view<double> origin_xyz, origin_rpy, axis;
    view<std::int8_t> joint_type;
    view<double> q;
};

// The links' array arguments of the dynamics; qdd only for inverse dynamics.
struct dynamics_arrays {
    const f64_in& masses;
    const f64_in& center_of_mass;
    const f64_in& inertias;
    const f64_in& qd;
    // Null for spatial dynamics, which takes no accelerations; take_dynamics and require_unchanged
    // then skip it and the qdd view is left as constructed.
    const f64_in* qdd;
    const f64_in& gravity;
};

struct dynamics_views {
    view<double> masses, center_of_mass, inertias, qd, qdd, gravity;
};

// Views are taken in the order the parameters are declared, so when several arguments are bad the
// first one met is the first in the signature.
inline chain_views take_chain(const chain_arrays& a) {
    chain_views v;
    v.origin_xyz = take(a.origin_xyz, "origin_xyz");
    v.origin_rpy = take(a.origin_rpy, "origin_rpy");
    v.axis = take(a.axis, "axis");
    v.joint_type = take(a.joint_type, "joint_type");
    v.q = take(a.q, "q");
    return v;
}

// Both groups in parameter order: the chain, the links, q, qd, qdd, gravity.
inline void take_dynamics(const chain_arrays& c, const dynamics_arrays& d, chain_views& cv, dynamics_views& dv) {
    cv.origin_xyz = take(c.origin_xyz, "origin_xyz");
    cv.origin_rpy = take(c.origin_rpy, "origin_rpy");
    cv.axis = take(c.axis, "axis");
    cv.joint_type = take(c.joint_type, "joint_type");
    dv.masses = take(d.masses, "masses");
    dv.center_of_mass = take(d.center_of_mass, "center_of_mass");
    dv.inertias = take(d.inertias, "inertias");
    // q is taken after the three link arrays rather than with the chain, following the dynamics
    // bindings' parameter order.
    cv.q = take(c.q, "q");
    dv.qd = take(d.qd, "qd");
    if (d.qdd) dv.qdd = take(*d.qdd, "qdd");
    dv.gravity = take(d.gravity, "gravity");
}

// After Python code the body ran (a given transform's __array__): the arrays
// taken before must still hold what their views describe.
inline void require_unchanged(const chain_arrays& a) {
    // Every array is checked against the view taken from it, because the row loops later read
    // those views without the GIL and must see the data that passed validation.
    qn::require_unchanged(a.origin_xyz, "origin_xyz");
    qn::require_unchanged(a.origin_rpy, "origin_rpy");
    qn::require_unchanged(a.axis, "axis");
    qn::require_unchanged(a.joint_type, "joint_type");
    qn::require_unchanged(a.q, "q");
}

// Same recheck for the dynamics entry points, in take_dynamics' order, with qdd only when it was
// taken.
inline void require_unchanged(const chain_arrays& c, const dynamics_arrays& d) {
    qn::require_unchanged(c.origin_xyz, "origin_xyz");
    qn::require_unchanged(c.origin_rpy, "origin_rpy");
    qn::require_unchanged(c.axis, "axis");
    qn::require_unchanged(c.joint_type, "joint_type");
    qn::require_unchanged(d.masses, "masses");
    qn::require_unchanged(d.center_of_mass, "center_of_mass");
    qn::require_unchanged(d.inertias, "inertias");
    qn::require_unchanged(c.q, "q");
    qn::require_unchanged(d.qd, "qd");
    if (d.qdd) qn::require_unchanged(*d.qdd, "qdd");
    qn::require_unchanged(d.gravity, "gravity");
}

// Checks the chain and the batch in the fixed order; ndim before any extent.
inline chain validate_chain_inputs(const chain_views& in) {
    // The returned chain holds raw pointers into these views, so the arrays must stay alive and
    // unchanged for as long as the chain is used.
    const auto &xyz = in.origin_xyz, &rpy = in.origin_rpy, &axis = in.axis;
    const auto& joint_type = in.joint_type;
    const auto& q = in.q;
    // A -1 in has_shape accepts any length on that axis; every rank is checked before any extent
    // is compared, so extent(0) is never read from an array of the wrong rank.
    if (!has_shape(xyz, {-1, 3}) || !has_shape(rpy, {-1, 3}) || !has_shape(axis, {-1, 3}) || joint_type.ndim != 1) {
        invalid("URDF chain arrays have invalid shapes");
    }
    // m counts every joint on the path, fixed ones included.
    const ssize m = xyz.extent(0);
    if (rpy.extent(0) != m || axis.extent(0) != m || joint_type.length() != m) {
        invalid("URDF chain arrays must have the same path length");
    }
    // The int8 codes are read as unsigned bytes, so a negative code such as -1 becomes 255 and
    // fails the single upper-bound test below.
    const auto* code = reinterpret_cast<const unsigned char*>(joint_type.data);
    ssize n = 0;
    for (ssize j = 0; j < m; ++j) {
        if (code[j] > prismatic_joint) invalid("URDF joint type codes must be 0, 1, or 2");
        // n counts the moving joints: a path of three joints with one fixed gives m = 3 and n = 2,
        // so q must have two columns.
        if (code[j] != fixed_joint) ++n;
    }
    // At least one sample is required; n may be zero, in which case q must have zero columns.
    if (q.ndim != 2 || q.extent(0) < 1 || q.extent(1) != n) invalid("q must have shape (n_samples, n_active_joints)");
    // Finiteness is tested only after the shapes, so each size covers exactly the checked layout.
    require_finite(xyz.data, xyz.size, "origin_xyz");
    require_finite(rpy.data, rpy.size, "origin_rpy");
    require_finite(axis.data, axis.size, "axis");
    require_finite(q.data, q.size, "q");
    // Axes of fixed joints are skipped, so a zero axis is accepted there.
    for (ssize j = 0; j < m; ++j) {
        if (code[j] == fixed_joint) continue;
        const double* a = axis.data + 3 * j;
        const double norm = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        // The negated comparison also rejects a NaN norm; the isfinite test catches overflow of
        // the sum of squares, e.g. components of 1e200 square to infinity even though each is
        // finite.
        if (!(norm > 1e-12) || !std::isfinite(norm)) invalid("URDF joint axis must be a non-zero finite vector");
    }
    // The codes are stored as the unsigned bytes read above, not as the signed view.
    return chain{xyz.data, rpy.data, axis.data, code, m, n, q.data, q.extent(0)};
}

// Per-link arrays have m rows, fixed joints included, while qd matches q as (n_samples, n); qdd is
// not checked here because only inverse dynamics has it.
inline link_masses validate_dynamics_inputs(const chain& c, const dynamics_views& in) {
    const auto &masses = in.masses, &com = in.center_of_mass, &inertias = in.inertias;
    const auto &qd = in.qd, &gravity = in.gravity;
    if (!has_shape(masses, {c.m})) invalid("masses must have shape (n_path_joints,)");
    if (!has_shape(com, {c.m, 3})) invalid("center_of_mass must have shape (n_path_joints, 3)");
    if (!has_shape(inertias, {c.m, 3, 3})) invalid("inertias must have shape (n_path_joints, 3, 3)");
    if (!has_shape(qd, {c.n_samples, c.n})) invalid("qd must have the same shape as q");
    if (!has_shape(gravity, {3})) invalid("gravity must have shape (3,)");
    require_finite(masses.data, masses.size, "masses");
    require_finite(com.data, com.size, "center_of_mass");
    require_finite(inertias.data, inertias.size, "inertias");
    require_finite(qd.data, qd.size, "qd");
    require_finite(gravity.data, gravity.size, "gravity");
    // Like chain, link_masses keeps only raw pointers into the views.
    return link_masses{masses.data, com.data, inertias.data, qd.data, gravity.data};
}

}  // namespace qn::urdf

namespace {

namespace urdf = qn::urdf;
namespace lanes = qn::dyn::lanes;

// Newton-Euler rows [begin, end), four to a vector; built for AVX2 and for the
// baseline with every helper inlined into both. Allocates nothing: its scratch
// comes from the calling thread.
QN_ROW_KERNEL QN_FLATTEN void inverse_dynamics_rows(const urdf::path_view& pv, const urdf::link_masses& lm,
                                                    const double* q, const double* qdd, const qn::Transform& base,
                                                    urdf::lanes::newton_euler_scratch& s, double* tau, ssize begin,
                                                    ssize end) noexcept {
    const ssize n = pv.n;
    lanes::vec* out = s.tau.data();
    // Steps L rows at a time; the last group may be short, e.g. begin 0 and end 10 with four lanes
    // gives groups of 4, 4 and 2.
    for (ssize r = begin; r < end; r += lanes::L) {
        const lanes::row_group g{r, std::min<ssize>(lanes::L, end - r)};
        const double* q_rows[lanes::L];
        const double* qd_rows[lanes::L];
        const double* qdd_rows[lanes::L];
        // Each input is row-major with n doubles per sample, so sample r starts at r * n.
        g.rows_of(q, n, q_rows);
        g.rows_of(lm.qd, n, qd_rows);
        g.rows_of(qdd, n, qdd_rows);
        // The result lands in the thread's s.tau and is then scattered to the group's rows of tau,
        // n values per row.
        urdf::lanes::inverse_dynamics(pv, lm, q_rows, qd_rows, qdd_rows, base, s, out);
        lanes::scatter(out, n, g, tau);
    }
}

// M, G and, when asked for, C(q, qd) qd for rows [begin, end), four to a
// vector; C is zero otherwise. Its scratch comes from the calling thread,
// its buffers passed by value: only a parameter's restrict pointers tell the
// compiler they are apart (see lane_span).
QN_ROW_KERNEL QN_FLATTEN void spatial_dynamics_rows(const urdf::mass_model& model, const double* q, double epsilon,
                                                    bool compute_coriolis, const urdf::lanes::mass_buffers b,
                                                    double* M, double* G, double* C, ssize begin,
                                                    ssize end) noexcept {
    const ssize n = model.path.n;
    // C is zero-filled here because the loop below writes it only when Coriolis terms are
    // computed.
    if (!compute_coriolis) std::fill(C + begin * n, C + end * n, 0.0);
    for (ssize r = begin; r < end; r += lanes::L) {
        const lanes::row_group g{r, std::min<ssize>(lanes::L, end - r)};
        const double* q_rows[lanes::L];
        g.rows_of(q, n, q_rows);
        // After this call b.mass holds M (n * n values per lane) and b.force holds G (n per lane).
        urdf::lanes::mass_and_gravity(model, q_rows, model.links.gravity, b);
        lanes::scatter(b.mass.data(), n * n, g, M);
        lanes::scatter(b.force.data(), n, g, G);
        if (compute_coriolis) {
            const double* qd_rows[lanes::L];
            // Velocities are gathered only here, since only the Coriolis term needs them.
            g.rows_of(model.links.qd, n, qd_rows);
            urdf::lanes::coriolis(model, q_rows, qd_rows, epsilon, b);
            lanes::scatter(b.h.data(), n, g, C);
        }
    }
}

// The functions: every array taken, the checks in their order, the base and
// tool read (one other than None may run its __array__: the arrays are checked
// again after it), the results, the path with its codes read again, then the
// rows without the lock.
// Each chunk's scratch is made on this thread before any row runs.

py::array_t<double> forward_kinematics_batch_urdf(const f64_in& origin_xyz, const f64_in& origin_rpy,
                                                  const f64_in& axis, const i8_in& joint_type, const f64_in& q,
                                                  py::object base, py::object tool) {
    // args refers to the parameters themselves, so the recheck below inspects the very arrays that
    // were validated.
    const urdf::chain_arrays args{origin_xyz, origin_rpy, axis, joint_type, q};
    const urdf::chain c = urdf::validate_chain_inputs(urdf::take_chain(args));
    // Read only after every chain check, so a bad chain is reported before anything about base and
    // before any __array__ runs.
    const qn::Transform base_t = qn::read_transform(base, "base", true);
    if (!base.is_none()) urdf::require_unchanged(args);
    const qn::optional_transform t = qn::read_optional_transform(tool, "tool", true);
    if (t.given) urdf::require_unchanged(args);
    // One row-major 4x4 transform per sample, 16 doubles each.
    auto result = qn::new_array<double>({c.n_samples, 4, 4});
    double* out = qn::mutable_data(result);
    // The path is built only after every callback, so it reflects the rechecked arrays; this
    // vector outlives the parallel loop below.
    const std::vector<urdf::path_joint> path = urdf::prepare_path(c);
    const urdf::path_view pv{path.data(), c.m, c.n};
    {
        // Everything the rows touch, namely c, pv, base_t, t and out, was made before this point
        // and outlives the block.
        qn::release_gil nogil;
        // The second argument grows with the work per row: m here, m times n in the dynamics
        // functions.
        qn::parallel_rows(
            c.n_samples, c.m, [&c] { return urdf::walk_scratch(0, c.n); },
            [&](urdf::walk_scratch& s, ssize begin, ssize end) noexcept {
                for (ssize r = begin; r < end; ++r) {
                    // Only the final transform is wanted, so frames is null; origins and axes are
                    // scratch the walk fills regardless.
                    urdf::chain_state(pv, c.q + r * c.n, base_t, t.get(), out + 16 * r, nullptr, s.origins, s.axes);
                }
            });
    }
    return result;
}

py::array_t<double> chain_positions_batch_urdf(const f64_in& origin_xyz, const f64_in& origin_rpy, const f64_in& axis,
                                               const i8_in& joint_type, const f64_in& q, py::object base,
                                               py::object tool) {
    const urdf::chain_arrays args{origin_xyz, origin_rpy, axis, joint_type, q};
    const urdf::chain c = urdf::validate_chain_inputs(urdf::take_chain(args));
    const qn::Transform base_t = qn::read_transform(base, "base", true);
    if (!base.is_none()) urdf::require_unchanged(args);
    const qn::optional_transform t = qn::read_optional_transform(tool, "tool", true);
    if (t.given) urdf::require_unchanged(args);
    // One point per path joint plus one, and one more with a tool: m = 6 with a tool gives 8
    // points per sample.
    const ssize n_points = c.m + 1 + (t.given ? 1 : 0);
    auto result = qn::new_array<double>({c.n_samples, n_points, 3});
    double* out = qn::mutable_data(result);
    const std::vector<urdf::path_joint> path = urdf::prepare_path(c);
    const urdf::path_view pv{path.data(), c.m, c.n};
    {
        qn::release_gil nogil;
        // Each chunk's scratch is sized for n_points frames, which chain_state fills for every
        // row.
        qn::parallel_rows(
            c.n_samples, c.m, [&c, n_points] { return urdf::walk_scratch(n_points, c.n); },
            [&](urdf::walk_scratch& s, ssize begin, ssize end) noexcept {
                const double* frames = s.frames;
                for (ssize r = begin; r < end; ++r) {
                    urdf::chain_state(pv, c.q + r * c.n, base_t, t.get(), nullptr, s.frames, s.origins, s.axes);
                    double* points = out + 3 * n_points * r;
                    for (ssize i = 0; i < n_points; ++i) {
                        // Each frame is a row-major 4x4, so its translation sits at offsets 3, 7
                        // and 11.
                        points[3 * i] = frames[16 * i + 3];
                        points[3 * i + 1] = frames[16 * i + 7];
                        points[3 * i + 2] = frames[16 * i + 11];
                    }
                }
            });
    }
    return result;
}

py::array_t<double> geometric_jacobian_batch_urdf(const f64_in& origin_xyz, const f64_in& origin_rpy,
                                                  const f64_in& axis, const i8_in& joint_type, const f64_in& q,
                                                  py::object base, py::object tool) {
    const urdf::chain_arrays args{origin_xyz, origin_rpy, axis, joint_type, q};
    const urdf::chain c = urdf::validate_chain_inputs(urdf::take_chain(args));
    const qn::Transform base_t = qn::read_transform(base, "base", true);
    if (!base.is_none()) urdf::require_unchanged(args);
    const qn::optional_transform t = qn::read_optional_transform(tool, "tool", true);
    if (t.given) urdf::require_unchanged(args);
    const ssize n = c.n;
    auto result = qn::new_array<double>({c.n_samples, 6, n});
    double* out = qn::mutable_data(result);
    const std::vector<urdf::path_joint> path = urdf::prepare_path(c);
    const urdf::path_view pv{path.data(), c.m, c.n};
    // Indexed by Jacobian column i in 0..n-1; a column counts as revolute only when its code
    // equals revolute_joint, and any other code is handled as prismatic.
    const std::vector<std::int8_t> active_codes = urdf::active_codes(path);
    // No moving joint: the result holds nothing, however many rows q has.
    if (n > 0) {
        qn::release_gil nogil;
        qn::parallel_rows(
            c.n_samples, c.m, [n] { return urdf::walk_scratch(0, n); },
            [&](urdf::walk_scratch& s, ssize begin, ssize end) noexcept {
                // One buffer per chunk, on that thread's stack, reused for each of its rows.
                double final_transform[16];
                for (ssize r = begin; r < end; ++r) {
                    urdf::chain_state(pv, c.q + r * n, base_t, t.get(), final_transform, nullptr, s.origins, s.axes);
                    // p is the end point, the translation of the final transform, which every
                    // column is built against.
                    const double p[3] = {final_transform[3], final_transform[7], final_transform[11]};
                    // Each sample's Jacobian is 6 by n, row-major, starting at out + 6 * n * r.
                    double* J = out + 6 * n * r;
                    for (ssize i = 0; i < n; ++i) {
                        // Column i uses the origin and axis the walk stored for the i-th moving
                        // joint.
                        qn::dh::jacobian_column(J, n, i, s.origins + 3 * i, s.axes + 3 * i, p,
                                                active_codes[static_cast<std::size_t>(i)] == urdf::revolute_joint);
                    }
                }
            });
    }
    return result;
}

py::tuple spatial_dynamics_batch_urdf(const f64_in& origin_xyz, const f64_in& origin_rpy, const f64_in& axis,
                                      const i8_in& joint_type, const f64_in& masses, const f64_in& center_of_mass,
                                      const f64_in& inertias, const f64_in& q, const f64_in& qd, const f64_in& gravity,
                                      double epsilon, flag_in compute_coriolis, py::object base) {
    const urdf::chain_arrays chain_args{origin_xyz, origin_rpy, axis, joint_type, q};
    // qdd is null: spatial dynamics needs no accelerations.
    const urdf::dynamics_arrays link_args{masses, center_of_mass, inertias, qd, nullptr, gravity};
    urdf::chain_views chain_v;
    urdf::dynamics_views link_v;
    urdf::take_dynamics(chain_args, link_args, chain_v, link_v);
    const urdf::chain c = urdf::validate_chain_inputs(chain_v);
    const urdf::link_masses lm = urdf::validate_dynamics_inputs(c, link_v);
    // The negated comparison also rejects NaN; epsilon is checked before base is read, so a bad
    // epsilon is reported without running base's __array__.
    if (!(epsilon > 0.0) || !std::isfinite(epsilon)) qn::invalid("epsilon must be a positive finite value");
    const qn::Transform base_t = qn::read_transform(base, "base", true);
    if (!base.is_none()) urdf::require_unchanged(chain_args, link_args);
    const ssize n = c.n;
    // All three outputs are made even when compute_coriolis is false; the rows then zero-fill C.
    auto mass = qn::new_array<double>({c.n_samples, n, n});
    auto force = qn::new_array<double>({c.n_samples, n});
    auto coriolis = qn::new_array<double>({c.n_samples, n});
    double* M = qn::mutable_data(mass);
    double* G = qn::mutable_data(force);
    double* C = qn::mutable_data(coriolis);
    const std::vector<urdf::path_joint> path = urdf::prepare_path(c);
    const std::vector<std::int8_t> codes = urdf::active_codes(path);
    // model holds pointers into path, codes and lm, all locals that outlive the parallel loop.
    const urdf::mass_model model{{path.data(), c.m, n}, lm, codes.data(), base_t};
    // No moving joint: M, G and C hold nothing, however many rows q has.
    if (n > 0) {
        qn::release_gil nogil;
        qn::parallel_rows(
            c.n_samples, qn::saturated_product(c.m, std::max<ssize>(n, 1)),
            [&model, compute_coriolis] { return urdf::lanes::mass_scratch(model.path, compute_coriolis); },
            [&](urdf::lanes::mass_scratch& s, ssize begin, ssize end) noexcept {
                // s.buffers() is passed by value on each call, so the kernel sees the buffers
                // through its own parameter.
                spatial_dynamics_rows(model, c.q, epsilon, compute_coriolis, s.buffers(), M, G, C, begin, end);
            });
    }
    return py::make_tuple(mass, force, coriolis);
}

py::array_t<double> inverse_dynamics_batch_urdf(const f64_in& origin_xyz, const f64_in& origin_rpy, const f64_in& axis,
                                                const i8_in& joint_type, const f64_in& masses,
                                                const f64_in& center_of_mass, const f64_in& inertias, const f64_in& q,
                                                const f64_in& qd, const f64_in& qdd, const f64_in& gravity,
                                                py::object base) {
    const urdf::chain_arrays chain_args{origin_xyz, origin_rpy, axis, joint_type, q};
    // Inverse dynamics passes qdd, so it is taken and rechecked with the other arrays.
    const urdf::dynamics_arrays link_args{masses, center_of_mass, inertias, qd, &qdd, gravity};
    urdf::chain_views chain_v;
    urdf::dynamics_views link_v;
    urdf::take_dynamics(chain_args, link_args, chain_v, link_v);
    const urdf::chain c = urdf::validate_chain_inputs(chain_v);
    const urdf::link_masses lm = urdf::validate_dynamics_inputs(c, link_v);
    // qdd is checked here, after the shared checks, since validate_dynamics_inputs serves both
    // dynamics functions and does not check it.
    const qn::view<double>& qdd_v = link_v.qdd;
    if (!qn::has_shape(qdd_v, {c.n_samples, c.n})) qn::invalid("qdd must have the same shape as q");
    qn::require_finite(qdd_v.data, qdd_v.size, "qdd");
    const qn::Transform base_t = qn::read_transform(base, "base", true);
    if (!base.is_none()) urdf::require_unchanged(chain_args, link_args);
    const ssize n = c.n;
    auto result = qn::new_array<double>({c.n_samples, n});
    double* out = qn::mutable_data(result);
    const std::vector<urdf::path_joint> path = urdf::prepare_path(c);
    const urdf::path_view pv{path.data(), c.m, c.n};
    // No moving joint: tau holds nothing, however many rows q has.
    if (n > 0) {
        qn::release_gil nogil;
        qn::parallel_rows(
            c.n_samples, qn::saturated_product(c.m, std::max<ssize>(n, 1)),
            [&pv] { return urdf::lanes::newton_euler_scratch(pv.m, pv.n); },
            [&](urdf::lanes::newton_euler_scratch& s, ssize begin, ssize end) noexcept {
                // qdd_v.data is read with the same n-wide row layout as q and qd.
                inverse_dynamics_rows(pv, lm, c.q, qdd_v.data, base_t, s, out, begin, end);
            });
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_urdfchain, m) {
    // Done once at import, before any binding that makes arrays is defined.
    qn::look_up_numpy_api();
    m.doc() = "Accelerated kinematics and dynamics of general serial chains given in URDF form (joint origins, axes "
              "and kinds) over many configurations.";
// The four chain parameters shared by every binding, in the order each function declares them.
#define QN_URDF_CHAIN "origin_xyz"_a, "origin_rpy"_a, "axis"_a, "joint_type"_a
    m.def("forward_kinematics_batch_urdf", &forward_kinematics_batch_urdf, QN_URDF_CHAIN, "q"_a,
          "base"_a = py::none(), "tool"_a = py::none());
    m.def("chain_positions_batch_urdf", &chain_positions_batch_urdf, QN_URDF_CHAIN, "q"_a, "base"_a = py::none(),
          "tool"_a = py::none());
    m.def("geometric_jacobian_batch_urdf", &geometric_jacobian_batch_urdf, QN_URDF_CHAIN, "q"_a,
          "base"_a = py::none(), "tool"_a = py::none());
    m.def("spatial_dynamics_batch_urdf", &spatial_dynamics_batch_urdf, QN_URDF_CHAIN, "masses"_a,
          "center_of_mass"_a, "inertias"_a, "q"_a, "qd"_a, "gravity"_a, "epsilon"_a = 1e-6,
          "compute_coriolis"_a = false, "base"_a = py::none());
    m.def("inverse_dynamics_batch_urdf", &inverse_dynamics_batch_urdf, QN_URDF_CHAIN, "masses"_a,
          "center_of_mass"_a, "inertias"_a, "q"_a, "qd"_a, "qdd"_a, "gravity"_a, "base"_a = py::none());
#undef QN_URDF_CHAIN
}
