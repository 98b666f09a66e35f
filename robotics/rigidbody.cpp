// quillnest.robotics._rigidbody: mass matrices, gravity, inverse-dynamics and
// Coriolis forces of one DH chain with link masses, over a batch of configurations.
#include "common/batch.hpp"
#include "common/clones.hpp"
#include "common/parallel_rows.hpp"
#include "robotics/dh_chain.hpp"
#include "robotics/jacobian_sum.hpp"
#include "robotics/jacobian_sum_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace {

namespace lanes = qn::dyn::lanes;

// Each chunk's scratch, made on the calling thread before its rows run: the row
// loops below allocate nothing and throw nothing (common/clones.hpp), so a
// failure to allocate is a MemoryError before any worker starts.

// The walk, and M (n x n), G and tau (n each) of one row group, where needed.
struct mass_scratch {
    lanes::workspace walk;
    lanes::lane_array mass, force, tau;
};

mass_scratch make_mass_scratch(const qn::dh::chain& links, bool mass, bool force, bool tau) {
    const ssize n = links.n_joints;
    return {lanes::workspace(links), lanes::zeroed_lanes(mass ? qn::checked_mul(n, n) : 0),
            lanes::zeroed_lanes(force ? n : 0), lanes::zeroed_lanes(tau ? n : 0)};
}

// The walks at q and with one joint moved, the differences of M, and h of one row group.
struct coriolis_rows_scratch {
    lanes::workspace at, moved;
    lanes::coriolis_scratch differences;
    lanes::lane_array forces;
};

coriolis_rows_scratch make_coriolis_scratch(const qn::dh::chain& links) {
    const ssize n = links.n_joints;
    return {lanes::workspace(links), lanes::workspace(links), lanes::coriolis_scratch(n), lanes::zeroed_lanes(n)};
}

// The row loops, four rows to a vector: each is built for AVX2 and for the
// baseline, with every helper inlined into both.

// M (n x n per row) into mass_out and / or G into force_out, rows [begin, end),
// in scratch from make_mass_scratch holding M where mass_out is given and G
// where force_out is.
QN_ROW_KERNEL QN_FLATTEN void mass_gravity_rows(const qn::dyn::dh_model& model, const double* q,
                                                const double* gravity, double* mass_out, double* force_out,
                                                mass_scratch& s, ssize begin, ssize end) noexcept {
    const ssize n = model.links.n_joints;
    // Rows of a chain without joints hold no values, and their count is not
    // bounded by any allocation: walking them could take forever.
    if (n == 0) return;
    lanes::vec* const M = mass_out ? s.mass.data() : nullptr;
    lanes::vec* const G = force_out ? s.force.data() : nullptr;
    for (ssize r = begin; r < end; r += lanes::L) {
        const lanes::row_group g{r, std::min<ssize>(lanes::L, end - r)};
        const double* rows[lanes::L];
        g.rows_of(q, n, rows);
        lanes::mass_and_gravity(model, rows, gravity, M, G, s.walk);
        if (mass_out) lanes::scatter(M, n * n, g, mass_out);
        if (force_out) lanes::scatter(G, n, g, force_out);
    }
}

// tau = M(q) qdd + G(q) for rows [begin, end); no velocity terms. Scratch from
// make_mass_scratch(links, true, true, true).
QN_ROW_KERNEL QN_FLATTEN void inverse_dynamics_rows(const qn::dyn::dh_model& model, const double* q,
                                                    const double* qdd, const double* gravity, double* tau,
                                                    mass_scratch& s, ssize begin, ssize end) noexcept {
    const ssize n = model.links.n_joints;
    if (n == 0) return;
    lanes::vec* const M = s.mass.data();
    lanes::vec* const G = s.force.data();
    lanes::vec* const out = s.tau.data();
    for (ssize r = begin; r < end; r += lanes::L) {
        const lanes::row_group g{r, std::min<ssize>(lanes::L, end - r)};
        const double* rows[lanes::L];
        const double* acc_rows[lanes::L];
        g.rows_of(q, n, rows);
        g.rows_of(qdd, n, acc_rows);
        lanes::mass_and_gravity(model, rows, gravity, M, G, s.walk);
        for (ssize i = 0; i < n; ++i) {
            lanes::vec sum = G[i];
            const lanes::vec* row = M + i * n;
            for (ssize j = 0; j < n; ++j) sum = sum + row[j] * lanes::gather(acc_rows, j);
            out[i] = sum;
        }
        lanes::scatter(out, n, g, tau);
    }
}

// C(q, qd) qd for rows [begin, end) by central differences of M with step
// epsilon, in scratch from make_coriolis_scratch(links).
QN_ROW_KERNEL QN_FLATTEN void coriolis_rows(const qn::dyn::dh_model& model, const double* q, const double* qd,
                                            double epsilon, double* h, coriolis_rows_scratch& s, ssize begin,
                                            ssize end) noexcept {
    const ssize n = model.links.n_joints;
    if (n == 0) return;
    lanes::vec* const out = s.forces.data();
    for (ssize r = begin; r < end; r += lanes::L) {
        const lanes::row_group g{r, std::min<ssize>(lanes::L, end - r)};
        const double* q_rows[lanes::L];
        const double* qd_rows[lanes::L];
        g.rows_of(q, n, q_rows);
        g.rows_of(qd, n, qd_rows);
        lanes::coriolis(model, q_rows, qd_rows, epsilon, s.at, s.moved, s.differences, out);
        lanes::scatter(out, n, g, h);
    }
}

// Outputs are held as resolved; the functions return them as plain arrays.
using out_array = qn::held_output<double>;
using result_array = py::array_t<double, py::array::c_style>;

// The chain, its link masses and the configurations, as converted (and held) by
// the binding layer.
struct body_args {
    const f64_in &a, &alpha, &d, &theta;
    const i8_in& joint_type;
    const f64_in &offset, &masses, &center_of_mass, &inertias, &q;
};

// Their views, taken once every argument has converted; the body reads only these.
struct body_views {
    qn::view<double> a, alpha, d, theta;
    qn::view<std::int8_t> joint_type;
    qn::view<double> offset, masses, center_of_mass, inertias, q;
};

body_views take_body(const body_args& in) {
    return {qn::take(in.a, "a"),
            qn::take(in.alpha, "alpha"),
            qn::take(in.d, "d"),
            qn::take(in.theta, "theta"),
            qn::take(in.joint_type, "joint_type"),
            qn::take(in.offset, "offset"),
            qn::take(in.masses, "masses"),
            qn::take(in.center_of_mass, "center_of_mass"),
            qn::take(in.inertias, "inertias"),
            qn::take(in.q, "q")};
}

using named_array = std::pair<const f64_in*, const char*>;

// After Python code the body ran (a transform's or an output's __array__): the
// chain arrays and the function's own arrays are still as they were taken.
void require_unchanged(const body_args& in, std::initializer_list<named_array> own = {}) {
    qn::require_unchanged(in.a, "a");
    qn::require_unchanged(in.alpha, "alpha");
    qn::require_unchanged(in.d, "d");
    qn::require_unchanged(in.theta, "theta");
    qn::require_unchanged(in.joint_type, "joint_type");
    qn::require_unchanged(in.offset, "offset");
    qn::require_unchanged(in.masses, "masses");
    qn::require_unchanged(in.center_of_mass, "center_of_mass");
    qn::require_unchanged(in.inertias, "inertias");
    qn::require_unchanged(in.q, "q");
    for (const named_array& array : own) qn::require_unchanged(*array.first, array.second);
}

struct batch {
    qn::dyn::dh_model model;
    const double* q;
    ssize n_samples;
    ssize n_joints;
};

// The checks shared by all five functions, in their fixed order.
batch validate_inputs(const body_views& in) {
    const auto &a = in.a, &alpha = in.alpha, &d = in.d, &theta = in.theta, &offset = in.offset, &masses = in.masses;
    const auto& joint_type = in.joint_type;
    const auto &com = in.center_of_mass, &inertias = in.inertias, &q = in.q;
    const bool vectors = a.ndim == 1 && alpha.ndim == 1 && d.ndim == 1 && theta.ndim == 1 && joint_type.ndim == 1 &&
                         offset.ndim == 1 && masses.ndim == 1;
    const ssize n = vectors ? a.length() : 0;
    if (!vectors || alpha.length() != n || d.length() != n || theta.length() != n || joint_type.length() != n ||
        offset.length() != n || masses.length() != n) {
        qn::invalid("DH and mass arrays must be 1D with the same length");
    }
    if (!qn::has_shape(com, {n, 3})) qn::invalid("center_of_mass must have shape (n_joints, 3)");
    if (!qn::has_shape(inertias, {n, 3, 3})) qn::invalid("inertias must have shape (n_joints, 3, 3)");
    if (q.ndim != 2 || q.extent(1) != n || q.extent(0) < 1) qn::invalid("q must have shape (n_samples, n_joints)");
    qn::require_finite(a.data, n, "a");
    qn::require_finite(alpha.data, n, "alpha");
    qn::require_finite(d.data, n, "d");
    qn::require_finite(theta.data, n, "theta");
    qn::require_finite(offset.data, n, "offset");
    qn::require_finite(masses.data, n, "masses");
    qn::require_finite(com.data, com.size, "center_of_mass");
    qn::require_finite(inertias.data, inertias.size, "inertias");
    qn::require_finite(q.data, q.size, "q");
    const qn::dh::chain links{a.data, alpha.data, d.data, theta.data, joint_type.data, offset.data, n};
    return batch{qn::dyn::dh_model{links, masses.data, com.data, inertias.data, qn::Transform::identity()}, q.data,
                 q.extent(0), n};
}

// A (3,) gravity vector with finite values; copied, so that no output can alias it.
struct gravity_vector {
    double g[3];
};

void require_gravity_shape(const qn::view<double>& gravity) {
    if (!qn::has_shape(gravity, {3})) qn::invalid("gravity must have shape (3,)");
}

gravity_vector read_gravity(const qn::view<double>& gravity) {
    qn::require_finite(gravity.data, 3, "gravity");
    return {{gravity.data[0], gravity.data[1], gravity.data[2]}};
}

// A second motion array (qdd, qd) must match q's extents exactly.
void require_same_shape(const qn::view<double>& x, const batch& in, const char* message) {
    if (!qn::has_shape(x, {in.n_samples, in.n_joints})) qn::invalid(message);
}

// Re-points the chain and q at private copies where they overlap an output.
void guard_inputs(batch& in, const body_views& body, qn::input_snapshots& snap) {
    qn::dh::chain& c = in.model.links;
    c.a = snap.stable(body.a);
    c.alpha = snap.stable(body.alpha);
    c.d = snap.stable(body.d);
    c.theta = snap.stable(body.theta);
    c.joint_type = snap.stable(body.joint_type);
    c.offset = snap.stable(body.offset);
    in.model.masses = snap.stable(body.masses);
    in.model.center_of_mass = snap.stable(body.center_of_mass);
    in.model.inertias = snap.stable(body.inertias);
    in.q = snap.stable(body.q);
}

// Each body takes its arrays first, checks them, then reads the base and resolves
// its outputs (both may run Python code, after which every array taken is checked
// again), and runs its rows without the lock.

result_array mass_matrix_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                                  const i8_in& joint_type, const f64_in& offset, const f64_in& masses,
                                  const f64_in& center_of_mass, const f64_in& inertias, const f64_in& q,
                                  py::object base, py::object output) {
    const body_args args{a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q};
    const body_views body = take_body(args);
    batch in = validate_inputs(body);
    in.model.base = qn::read_transform(base, "base", true);
    require_unchanged(args);
    const ssize S = in.n_samples, n = in.n_joints;
    out_array M = qn::output_array(output, {S, n, n}, "output");
    require_unchanged(args);
    qn::input_snapshots snap({&M});
    guard_inputs(in, body, snap);
    double* mass_out = qn::mutable_data(M);
    {
        qn::release_gil nogil;
        qn::parallel_rows(
            S, qn::saturated_product(n, n), [&in] { return make_mass_scratch(in.model.links, true, false, false); },
            [&](mass_scratch& s, ssize begin, ssize end) noexcept {
                mass_gravity_rows(in.model, in.q, nullptr, mass_out, nullptr, s, begin, end);
            });
    }
    return M;
}

result_array gravity_forces_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                                     const i8_in& joint_type, const f64_in& offset, const f64_in& masses,
                                     const f64_in& center_of_mass, const f64_in& inertias, const f64_in& q,
                                     const f64_in& gravity_in, py::object base, py::object output) {
    const body_args args{a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q};
    const body_views body = take_body(args);
    const qn::view<double> gravity = qn::take(gravity_in, "gravity");
    batch in = validate_inputs(body);
    require_gravity_shape(gravity);
    const gravity_vector g = read_gravity(gravity);
    in.model.base = qn::read_transform(base, "base", true);
    require_unchanged(args, {{&gravity_in, "gravity"}});
    const ssize S = in.n_samples, n = in.n_joints;
    out_array G = qn::output_array(output, {S, n}, "output");
    require_unchanged(args, {{&gravity_in, "gravity"}});
    qn::input_snapshots snap({&G});
    guard_inputs(in, body, snap);
    double* force_out = qn::mutable_data(G);
    {
        qn::release_gil nogil;
        qn::parallel_rows(
            S, qn::saturated_product(n, n), [&in] { return make_mass_scratch(in.model.links, false, true, false); },
            [&](mass_scratch& s, ssize begin, ssize end) noexcept {
                mass_gravity_rows(in.model, in.q, g.g, nullptr, force_out, s, begin, end);
            });
    }
    return G;
}

result_array inverse_dynamics_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                                       const i8_in& joint_type, const f64_in& offset, const f64_in& masses,
                                       const f64_in& center_of_mass, const f64_in& inertias, const f64_in& q,
                                       const f64_in& qdd_in, const f64_in& gravity_in, py::object base,
                                       py::object output) {
    const body_args args{a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q};
    const body_views body = take_body(args);
    const qn::view<double> qdd = qn::take(qdd_in, "qdd"), gravity = qn::take(gravity_in, "gravity");
    batch in = validate_inputs(body);
    require_same_shape(qdd, in, "qdd must have the same shape as q");
    require_gravity_shape(gravity);
    qn::require_finite(qdd.data, qdd.size, "qdd");
    const gravity_vector g = read_gravity(gravity);
    in.model.base = qn::read_transform(base, "base", true);
    require_unchanged(args, {{&qdd_in, "qdd"}, {&gravity_in, "gravity"}});
    const ssize S = in.n_samples, n = in.n_joints;
    out_array tau = qn::output_array(output, {S, n}, "output");
    require_unchanged(args, {{&qdd_in, "qdd"}, {&gravity_in, "gravity"}});
    qn::input_snapshots snap({&tau});
    guard_inputs(in, body, snap);
    const double* acc = snap.stable(qdd);
    double* tau_out = qn::mutable_data(tau);
    {
        qn::release_gil nogil;
        qn::parallel_rows(
            S, qn::saturated_product(n, n), [&in] { return make_mass_scratch(in.model.links, true, true, true); },
            [&](mass_scratch& s, ssize begin, ssize end) noexcept {
                inverse_dynamics_rows(in.model, in.q, acc, g.g, tau_out, s, begin, end);
            });
    }
    return tau;
}

result_array coriolis_forces_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                                      const i8_in& joint_type, const f64_in& offset, const f64_in& masses,
                                      const f64_in& center_of_mass, const f64_in& inertias, const f64_in& q,
                                      const f64_in& qd_in, py::object base, double epsilon, py::object output) {
    const body_args args{a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q};
    const body_views body = take_body(args);
    const qn::view<double> qd = qn::take(qd_in, "qd");
    batch in = validate_inputs(body);
    require_same_shape(qd, in, "qd must have the same shape as q");
    if (!(epsilon > 0.0) || !std::isfinite(epsilon)) qn::invalid("epsilon must be a positive finite value");
    qn::require_finite(qd.data, qd.size, "qd");
    in.model.base = qn::read_transform(base, "base", true);
    require_unchanged(args, {{&qd_in, "qd"}});
    const ssize S = in.n_samples, n = in.n_joints;
    out_array C = qn::output_array(output, {S, n}, "output");
    require_unchanged(args, {{&qd_in, "qd"}});
    qn::input_snapshots snap({&C});
    guard_inputs(in, body, snap);
    const double* vel = snap.stable(qd);
    double* coriolis_out = qn::mutable_data(C);
    {
        qn::release_gil nogil;
        qn::parallel_rows(
            S, qn::saturated_product(qn::saturated_product(n, n), n),
            [&in] { return make_coriolis_scratch(in.model.links); },
            [&](coriolis_rows_scratch& s, ssize begin, ssize end) noexcept {
                coriolis_rows(in.model, in.q, vel, epsilon, coriolis_out, s, begin, end);
            });
    }
    return C;
}

py::tuple mass_and_gravity_batch_dh(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                                    const i8_in& joint_type, const f64_in& offset, const f64_in& masses,
                                    const f64_in& center_of_mass, const f64_in& inertias, const f64_in& q,
                                    const f64_in& gravity_in, py::object base, py::object matrix_output,
                                    py::object force_output) {
    const body_args args{a, alpha, d, theta, joint_type, offset, masses, center_of_mass, inertias, q};
    const body_views body = take_body(args);
    const qn::view<double> gravity = qn::take(gravity_in, "gravity");
    batch in = validate_inputs(body);
    require_gravity_shape(gravity);
    const gravity_vector g = read_gravity(gravity);
    in.model.base = qn::read_transform(base, "base", true);
    require_unchanged(args, {{&gravity_in, "gravity"}});
    const ssize S = in.n_samples, n = in.n_joints;
    out_array M = qn::output_array(matrix_output, {S, n, n}, "matrix_output");
    require_unchanged(args, {{&gravity_in, "gravity"}});
    out_array G = qn::output_array(force_output, {S, n}, "force_output");
    require_unchanged(args, {{&gravity_in, "gravity"}});
    qn::require_unchanged(M, "matrix_output");
    // Two results in one memory cannot both be right.
    qn::require_disjoint(G, {&M}, "force_output");
    qn::input_snapshots snap({&M, &G});
    guard_inputs(in, body, snap);
    double* mass_out = qn::mutable_data(M);
    double* force_out = qn::mutable_data(G);
    {
        qn::release_gil nogil;
        qn::parallel_rows(
            S, qn::saturated_product(n, n), [&in] { return make_mass_scratch(in.model.links, true, true, false); },
            [&](mass_scratch& s, ssize begin, ssize end) noexcept {
                mass_gravity_rows(in.model, in.q, g.g, mass_out, force_out, s, begin, end);
            });
    }
    return py::make_tuple(M, G);
}

}  // namespace

PYBIND11_MODULE(_rigidbody, m) {
    qn::look_up_numpy_api();
    m.doc() = "Accelerated batched rigid-body dynamics of serial Denavit-Hartenberg chains: mass matrices, gravity, "
              "inverse-dynamics and Coriolis forces over many configurations.";
#define QN_BODY_ARGS "a"_a, "alpha"_a, "d"_a, "theta"_a, "joint_type"_a, "offset"_a, "masses"_a, \
                     "center_of_mass"_a, "inertias"_a, "q"_a
    m.def("mass_matrix_batch_dh", &mass_matrix_batch_dh, QN_BODY_ARGS, "base"_a = py::none(),
          "output"_a = py::none());
    m.def("gravity_forces_batch_dh", &gravity_forces_batch_dh, QN_BODY_ARGS, "gravity"_a, "base"_a = py::none(),
          "output"_a = py::none());
    m.def("inverse_dynamics_batch_dh", &inverse_dynamics_batch_dh, QN_BODY_ARGS, "qdd"_a, "gravity"_a,
          "base"_a = py::none(), "output"_a = py::none());
    m.def("coriolis_forces_batch_dh", &coriolis_forces_batch_dh, QN_BODY_ARGS, "qd"_a, "base"_a = py::none(),
          "epsilon"_a = 1e-6, "output"_a = py::none());
    m.def("mass_and_gravity_batch_dh", &mass_and_gravity_batch_dh, QN_BODY_ARGS, "gravity"_a, "base"_a = py::none(),
          "matrix_output"_a = py::none(), "force_output"_a = py::none());
#undef QN_BODY_ARGS
}
