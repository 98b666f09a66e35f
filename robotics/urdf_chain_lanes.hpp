// Recursive Newton-Euler inverse dynamics, and the Jacobian-sum mass matrix,
// gravity and Coriolis forces, of a joint-origin chain (urdf_chain.hpp) for
// four configurations side by side: each lane does the
// one-row walk's operations in the same order, without fused multiply-add, so
// every row keeps its bits. Always inlined into the per-target row loops.
#pragma once

#include "robotics/jacobian_sum_lanes.hpp"
#include "robotics/urdf_chain.hpp"

namespace qn::urdf::lanes {

using qn::dyn::lanes::L;
using qn::dyn::lanes::vec;
using qn::dyn::lanes::lane_array;
using qn::dyn::lanes::splat;

#define QN_LANE inline __attribute__((always_inline))

// T <- T * B on the top three rows of T (12 values); B is 16 values, scalars
// shared by the lanes or one vector each. Every term is summed, zeros included.
template <class B>
QN_LANE void multiply_top(vec* T, const B* b) {
    for (int r = 0; r < 3; ++r) {
        const vec t0 = T[4 * r], t1 = T[4 * r + 1], t2 = T[4 * r + 2], t3 = T[4 * r + 3];
        for (int c = 0; c < 4; ++c) T[4 * r + c] = ((t0 * b[c] + t1 * b[4 + c]) + t2 * b[8 + c]) + t3 * b[12 + c];
    }
}

// joint_motion at the lanes' values v.
QN_LANE void joint_motion(const path_joint& p, const vec& v, vec* J) {
    const double x = p.motion_axis[0], y = p.motion_axis[1], z = p.motion_axis[2];
    const vec zero{}, one = splat(1.0);
    if (p.code == revolute_joint) {
        vec s, c;
        qn::dyn::lanes::sin_cos(v, s, c);
        const vec w = 1.0 - c;
        J[0] = c + x * x * w, J[1] = x * y * w - z * s, J[2] = x * z * w + y * s, J[3] = zero;
        J[4] = x * y * w + z * s, J[5] = c + y * y * w, J[6] = y * z * w - x * s, J[7] = zero;
        J[8] = x * z * w - y * s, J[9] = y * z * w + x * s, J[10] = c + z * z * w, J[11] = zero;
    } else {
        J[0] = one, J[1] = zero, J[2] = zero, J[3] = v * x;
        J[4] = zero, J[5] = one, J[6] = zero, J[7] = v * y;
        J[8] = zero, J[9] = zero, J[10] = one, J[11] = v * z;
    }
    J[12] = zero, J[13] = zero, J[14] = zero, J[15] = one;
}

// A moving joint's origin and world axis, from the frame T in which it sits.
QN_LANE void record_joint(const vec* T, const path_joint& p, vec* origin, vec* axis) {
    origin[0] = T[3], origin[1] = T[7], origin[2] = T[11];
    const double* k = p.unit_axis;
    for (int r = 0; r < 3; ++r) axis[r] = T[4 * r] * k[0] + T[4 * r + 1] * k[1] + T[4 * r + 2] * k[2];
}

// chain_state without a tool: the top rows of frames 0..m (12 each) and the
// joint origins and world axes of the moving joints.
QN_LANE void chain_state(const path_view& c, const double* const* rows, const Transform& base, vec* frames, vec* origins,
                         vec* axes) {
    vec T[12];
    for (int e = 0; e < 12; ++e) T[e] = splat(base.m[e]);
    for (int e = 0; e < 12; ++e) frames[e] = T[e];
    const Transform fixed_motion = Transform::identity();
    vec J[16];
    for (ssize j = 0; j < c.m; ++j) {
        const path_joint& p = c.joints[j];
        multiply_top(T, p.origin);
        if (p.code != fixed_joint) {
            const ssize i = p.active;
            record_joint(T, p, origins + 3 * i, axes + 3 * i);
            joint_motion(p, qn::dyn::lanes::gather(rows, i), J);
            multiply_top(T, static_cast<const vec*>(J));
        } else {
            multiply_top(T, static_cast<const double*>(fixed_motion.m));
        }
        for (int e = 0; e < 12; ++e) frames[12 * (j + 1) + e] = T[e];
    }
}

template <class A, class B>
QN_LANE void cross(const A* a, const B* b, vec* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

QN_LANE void world_inertia(const vec* F, const double* I, vec* Iw) {
    for (int r = 0; r < 3; ++r) {
        for (int t = 0; t < 3; ++t) {
            vec sum{};
            for (int u = 0; u < 3; ++u) {
                for (int v = 0; v < 3; ++v) sum += F[4 * r + u] * I[3 * u + v] * F[4 * t + v];
            }
            Iw[3 * r + t] = sum;
        }
    }
}

// Scratch of one chunk: frames (m + 1, top rows), origins and axes (n x 3),
// link forces and moments (m x 3), and the group's torques (n). Made by the
// calling thread, whose bad_alloc is a MemoryError; the rows allocate nothing.
struct newton_euler_scratch {
    lane_array frames, origins, axes, force, moment, tau;
    newton_euler_scratch(ssize m, ssize n)
        : frames(checked_mul(checked_add(m, 1), 12)),
          origins(checked_mul(std::max<ssize>(n, 1), 3)),
          axes(origins),
          force(checked_mul(std::max<ssize>(m, 1), 3)),
          moment(force),
          tau(std::max<ssize>(n, 1)) {}
};

// Recursive Newton-Euler for the rows of one group (gravity enters as a base
// acceleration of -g), into tau (n vectors).
QN_LANE void inverse_dynamics(const path_view& c, const link_masses& lm, const double* const* q_rows,
                              const double* const* qd_rows, const double* const* qdd_rows, const Transform& base,
                              newton_euler_scratch& s, vec* tau) {
    using qn::dyn::lanes::gather;
    for (ssize i = 0; i < c.n; ++i) tau[i] = vec{};
    vec* frames = s.frames.data();
    const vec* axes = s.axes.data();
    chain_state(c, q_rows, base, frames, s.origins.data(), s.axes.data());
    vec w_p[3] = {}, alpha_p[3] = {};
    vec a_p[3] = {splat(-lm.gravity[0]), splat(-lm.gravity[1]), splat(-lm.gravity[2])};
    for (ssize k = 0; k < c.m; ++k) {
        const vec* Fk = frames + 12 * k;
        const vec* Fk1 = frames + 12 * (k + 1);
        const vec r[3] = {Fk1[3] - Fk[3], Fk1[7] - Fk[7], Fk1[11] - Fk[11]};
        vec ar[3], wr[3], wwr[3];
        cross(alpha_p, r, ar);
        cross(w_p, r, wr);
        cross(w_p, wr, wwr);
        vec a[3], w[3], alpha[3];
        for (int e = 0; e < 3; ++e) {
            a[e] = a_p[e] + ar[e] + wwr[e];
            w[e] = w_p[e];
            alpha[e] = alpha_p[e];
        }
        const path_joint& p = c.joints[k];
        if (p.code != fixed_joint) {
            const vec* z = axes + 3 * p.active;
            const vec qd = gather(qd_rows, p.active), qdd = gather(qdd_rows, p.active);
            if (p.code == revolute_joint) {
                const vec zq[3] = {qd * z[0], qd * z[1], qd * z[2]};
                vec wz[3];
                cross(w_p, zq, wz);
                for (int e = 0; e < 3; ++e) {
                    alpha[e] = alpha_p[e] + qdd * z[e] + wz[e];
                    w[e] = w_p[e] + zq[e];
                }
            } else {
                vec wz[3];
                cross(w_p, z, wz);
                for (int e = 0; e < 3; ++e) a[e] = a[e] + qdd * z[e] + 2.0 * qd * wz[e];
            }
        }
        const double* com = lm.center_of_mass + 3 * k;
        vec cw[3];
        for (int e = 0; e < 3; ++e) cw[e] = Fk1[4 * e] * com[0] + Fk1[4 * e + 1] * com[1] + Fk1[4 * e + 2] * com[2];
        vec ac[3], wc[3], wwc[3];
        cross(alpha, cw, ac);
        cross(w, cw, wc);
        cross(w, wc, wwc);
        const double mass = lm.masses[k];
        vec* F = s.force.data() + 3 * k;
        for (int e = 0; e < 3; ++e) F[e] = mass * (a[e] + ac[e] + wwc[e]);
        vec Iw[9];
        world_inertia(Fk1, lm.inertias + 9 * k, Iw);
        vec Ia[3], Iww[3];
        for (int e = 0; e < 3; ++e) {
            Ia[e] = Iw[3 * e] * alpha[0] + Iw[3 * e + 1] * alpha[1] + Iw[3 * e + 2] * alpha[2];
            Iww[e] = Iw[3 * e] * w[0] + Iw[3 * e + 1] * w[1] + Iw[3 * e + 2] * w[2];
        }
        vec cF[3], wIw[3];
        cross(cw, F, cF);
        cross(w, Iww, wIw);
        vec* N = s.moment.data() + 3 * k;
        for (int e = 0; e < 3; ++e) N[e] = cF[e] + Ia[e] + wIw[e];
        for (int e = 0; e < 3; ++e) {
            w_p[e] = w[e];
            alpha_p[e] = alpha[e];
            a_p[e] = a[e];
        }
    }
    vec f_child[3] = {}, n_child[3] = {};
    for (ssize k = c.m - 1; k >= 0; --k) {
        const vec* F = s.force.data() + 3 * k;
        const vec* N = s.moment.data() + 3 * k;
        vec f_tot[3], n_tot[3];
        for (int e = 0; e < 3; ++e) {
            f_tot[e] = F[e] + f_child[e];
            n_tot[e] = N[e] + n_child[e];
        }
        const path_joint& p = c.joints[k];
        if (p.code != fixed_joint) {
            const vec* z = axes + 3 * p.active;
            const vec* v = p.code == revolute_joint ? n_tot : f_tot;
            tau[p.active] = v[0] * z[0] + v[1] * z[1] + v[2] * z[2];
        }
        if (k > 0) {
            const vec* Fk = frames + 12 * k;
            const vec* Fk1 = frames + 12 * (k + 1);
            const vec r[3] = {Fk1[3] - Fk[3], Fk1[7] - Fk[7], Fk1[11] - Fk[11]};
            vec rf[3];
            cross(r, f_tot, rf);
            for (int e = 0; e < 3; ++e) {
                f_child[e] = f_tot[e];
                n_child[e] = n_tot[e] + rf[e];
            }
        }
    }
}

// One buffer of a chunk's scratch as the rows address it. The buffers are
// separate allocations, reached in the rows through these pointers alone:
// restrict says so, and lets a value loaded from one stay in a register across
// a store to another, as it did when the rows allocated their own (the build
// does not assume strict aliasing). GCC heeds it only in a parameter passed
// by value: the row kernel takes its mass_buffers so.
struct lane_span {
    vec* __restrict p;
    QN_LANE vec* data() const { return p; }
    QN_LANE vec& operator[](std::size_t e) const { return p[e]; }
};

// The buffers of mass_scratch, as the mass rows use them.
struct mass_buffers {
    const ssize* path_index;
    lane_span frames, origins, axes, motions, moved_frames, moved_origins, moved_axes, columns, weighted;
    lane_span mass, force;
    lane_span prefix, plus, minus, derivative, rate, curvature, velocity, h;
};

// Scratch of the mass rows of one chunk. At q: the frames (top rows, m + 1),
// joint origins and axes, and each moving joint's motion (16 values), so that a
// central difference walks on from the joint it moves without recomputing the
// sines and cosines of the others. Then a walk with one joint moved, the
// add_link buffers, M and G, and for the Coriolis differences the links before
// the moved joint summed once (prefix), M+, M-, dM_i, Mdot, qd^T dM_j qd, qd, h.
// Made by the calling thread, like newton_euler_scratch.
struct mass_scratch {
    std::vector<ssize> path_index;  // path joint of each moving joint
    lane_array frames, origins, axes, motions, moved_frames, moved_origins, moved_axes, columns, weighted;
    lane_array mass, force;
    lane_array prefix, plus, minus, derivative, rate, curvature, velocity, h;

    mass_scratch(const path_view& c, bool coriolis)
        : frames(checked_mul(checked_add(c.m, 1), 12)),
          origins(checked_mul(std::max<ssize>(c.n, 1), 3)),
          axes(origins),
          motions(checked_mul(std::max<ssize>(c.n, 1), 16)),
          moved_frames(coriolis ? checked_mul(checked_add(c.m, 1), 12) : 0),
          moved_origins(coriolis ? checked_mul(std::max<ssize>(c.n, 1), 3) : 0),
          moved_axes(moved_origins),
          columns(origins),
          weighted(origins),
          mass(checked_mul(c.n, c.n)),
          force(c.n),
          prefix(coriolis ? checked_mul(c.n, c.n) : 0),
          plus(prefix),
          minus(prefix),
          derivative(prefix),
          rate(prefix),
          curvature(coriolis ? c.n : 0),
          velocity(curvature),
          h(curvature) {
        for (ssize j = 0; j < c.m; ++j) {
            if (c.joints[j].code != fixed_joint) path_index.push_back(j);
        }
    }

    mass_buffers buffers() {
        return {path_index.data(),
                {frames.data()}, {origins.data()}, {axes.data()}, {motions.data()},
                {moved_frames.data()}, {moved_origins.data()}, {moved_axes.data()},
                {columns.data()}, {weighted.data()},
                {mass.data()}, {force.data()},
                {prefix.data()}, {plus.data()}, {minus.data()}, {derivative.data()}, {rate.data()},
                {curvature.data()}, {velocity.data()}, {h.data()}};
    }
};

// chain_state's walk over path joints first..m-1 from the top rows `start`,
// frame j + 1 into frames. Joint `first` moves by `moved` when given, every
// other moving joint by its motion at q.
QN_LANE void walk_from(const path_view& c, ssize first, const vec* start, const vec* moved, const vec* motions,
                       vec* frames, vec* origins, vec* axes) {
    vec T[12];
    for (int e = 0; e < 12; ++e) T[e] = start[e];
    const Transform fixed_motion = Transform::identity();
    for (ssize j = first; j < c.m; ++j) {
        const path_joint& p = c.joints[j];
        multiply_top(T, p.origin);
        if (p.code != fixed_joint) {
            const ssize i = p.active;
            record_joint(T, p, origins + 3 * i, axes + 3 * i);
            multiply_top(T, j == first && moved ? moved : motions + 16 * i);
        } else {
            multiply_top(T, static_cast<const double*>(fixed_motion.m));
        }
        for (int e = 0; e < 12; ++e) frames[12 * (j + 1) + e] = T[e];
    }
}

// add_link of links [first, last) into M and / or G; `columns` counts the
// moving joints before `first`.
QN_LANE void add_links(const mass_model& model, ssize first, ssize last, ssize columns, const vec* frames,
                       const vec* origins, const vec* axes, const double* gravity, vec* M, vec* G,
                       const mass_buffers& s) {
    const path_view& c = model.path;
    const dyn::column_kinds kinds{model.active_codes, static_cast<std::int8_t>(prismatic_joint)};
    for (ssize k = first; k < last; ++k) {
        if (c.joints[k].code != fixed_joint) ++columns;
        const dyn::link_mass link{model.links.masses[k], model.links.center_of_mass + 3 * k,
                                  model.links.inertias + 9 * k};
        dyn::lanes::add_link(frames + 12 * (k + 1), link, columns, origins, axes, kinds, gravity, M, c.n, G, s);
    }
}

// M and G at the rows of one group into s.mass and s.force: M and G zeroed,
// the walk, add_link of every link (link k at frame k + 1, with the moving
// joints at or before it as columns), M symmetrised. Leaves the walk at q in
// s for the Coriolis differences.
QN_LANE void mass_and_gravity(const mass_model& model, const double* const* q_rows, const double* gravity,
                              const mass_buffers& s) {
    const path_view& c = model.path;
    const ssize n = c.n;
    vec* M = s.mass.data();
    vec* G = s.force.data();
    for (ssize e = 0; e < n * n; ++e) M[e] = vec{};
    for (ssize e = 0; e < n; ++e) G[e] = vec{};
    for (ssize j = 0; j < c.m; ++j) {
        const path_joint& p = c.joints[j];
        if (p.code != fixed_joint) joint_motion(p, qn::dyn::lanes::gather(q_rows, p.active), s.motions.data() + 16 * p.active);
    }
    vec* frames = s.frames.data();
    for (int e = 0; e < 12; ++e) frames[e] = splat(model.base.m[e]);
    walk_from(c, 0, frames, nullptr, s.motions.data(), frames, s.origins.data(), s.axes.data());
    add_links(model, 0, c.m, 0, frames, s.origins.data(), s.axes.data(), gravity, M, G, s);
    if (n > 1) qn::dyn::lanes::symmetrise(M, n);
}

// M at the rows with moving joint i set to v: the links before its path joint
// are the prefix at q, the walk goes on from the frame before it.
QN_LANE void mass_moved(const mass_model& model, ssize i, const vec& v, const mass_buffers& s, vec* M) {
    const path_view& c = model.path;
    const ssize n = c.n;
    const ssize first = s.path_index[static_cast<std::size_t>(i)];
    vec J[16];
    joint_motion(c.joints[first], v, J);
    walk_from(c, first, s.frames.data() + 12 * first, J, s.motions.data(), s.moved_frames.data(),
              s.moved_origins.data(), s.moved_axes.data());
    for (ssize e = 0; e < n * n; ++e) M[e] = s.prefix[static_cast<std::size_t>(e)];
    add_links(model, first, c.m, i, s.moved_frames.data(), s.moved_origins.data(), s.moved_axes.data(), nullptr, M,
              nullptr, s);
    if (n > 1) qn::dyn::lanes::symmetrise(M, n);
}

// C(q, qd) qd of the rows of one group into s.h, after mass_and_gravity at
// the same rows: the central differences of M with step epsilon folded in
// one at a time as the DH rows do (jacobian_sum_lanes.hpp), every mass matrix
// summed in full, link by link, and symmetrised.
QN_LANE void coriolis(const mass_model& model, const double* const* q_rows, const double* const* qd_rows,
                      double epsilon, const mass_buffers& s) {
    using qn::dyn::lanes::gather;
    const path_view& c = model.path;
    const ssize n = c.n;
    const ssize nn = n * n;
    vec* prefix = s.prefix.data();
    vec* Mp = s.plus.data();
    vec* Mm = s.minus.data();
    vec* dMi = s.derivative.data();
    vec* rate = s.rate.data();
    vec* qd = s.velocity.data();
    for (ssize e = 0; e < nn; ++e) {
        prefix[e] = vec{};
        rate[e] = vec{};
    }
    for (ssize i = 0; i < n; ++i) {
        s.curvature[static_cast<std::size_t>(i)] = vec{};
        qd[i] = gather(qd_rows, i);
    }
    ssize summed = 0;  // links in the prefix
    ssize summed_columns = 0;
    for (ssize i = 0; i < n; ++i) {
        const ssize first = s.path_index[static_cast<std::size_t>(i)];
        add_links(model, summed, first, summed_columns, s.frames.data(), s.origins.data(), s.axes.data(), nullptr,
                  prefix, nullptr, s);
        summed = first;
        summed_columns = i;
        for (ssize e = 0; e < 3 * i; ++e) {
            s.moved_origins[static_cast<std::size_t>(e)] = s.origins[static_cast<std::size_t>(e)];
            s.moved_axes[static_cast<std::size_t>(e)] = s.axes[static_cast<std::size_t>(e)];
        }
        const vec qi = gather(q_rows, i);
        mass_moved(model, i, epsilon + qi, s, Mp);
        mass_moved(model, i, qi - epsilon, s, Mm);
        for (ssize e = 0; e < nn; ++e) dMi[e] = (Mp[e] - Mm[e]) / (epsilon + epsilon);
        s.curvature[static_cast<std::size_t>(i)] = qn::dyn::lanes::fold_difference(dMi, qd, qd[i], n, rate);
    }
    qn::dyn::lanes::coriolis_forces(rate, qd, s.curvature.data(), n, s.h.data());
}

#undef QN_LANE

}  // namespace qn::urdf::lanes
