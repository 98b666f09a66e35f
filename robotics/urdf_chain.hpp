// Serial chains given joint by joint (origin, axis, kind): the walk of one
// configuration and its Jacobian frames, the Jacobian-sum mass matrix and
// gravity, and recursive Newton-Euler inverse dynamics. Raw pointers only.
#pragma once

#include "robotics/dh_chain.hpp"
#include "robotics/jacobian_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qn::urdf {

// Joint codes, read as unsigned bytes: a negative int8 lands above 2 and is refused.
enum : unsigned char { fixed_joint = 0, revolute_joint = 1, prismatic_joint = 2 };

// One chain and its batch of configurations, as checked.
struct chain {
    const double* origin_xyz;
    const double* origin_rpy;
    const double* axis;
    const unsigned char* code;
    ssize m;  // joints on the path
    ssize n;  // moving joints, the columns of q
    const double* q;
    ssize n_samples;
};

// What the walk needs of one path joint. None of it depends on the joint value,
// so it is computed once per call, with the same arithmetic the walk would use.
struct path_joint {
    double origin[16];      // translation, then Rz(yaw) Ry(pitch) Rx(roll)
    double unit_axis[3];    // k = axis / |axis|, rotated into the world for the columns
    double motion_axis[3];  // k / |k|, used by the motion itself
    unsigned char code;
    ssize active;  // column of q, or -1 for a fixed joint
};

inline std::vector<path_joint> prepare_path(const chain& c) {
    std::vector<path_joint> path(static_cast<std::size_t>(c.m));
    ssize active = 0;
    for (ssize j = 0; j < c.m; ++j) {
        path_joint& p = path[static_cast<std::size_t>(j)];
        const double* t = c.origin_xyz + 3 * j;
        const double* rpy = c.origin_rpy + 3 * j;
        double sr, cr, sp, cp, sy, cy;
        dh::sin_cos(rpy[0], sr, cr);
        dh::sin_cos(rpy[1], sp, cp);
        dh::sin_cos(rpy[2], sy, cy);
        double* O = p.origin;
        O[0] = cy * cp, O[1] = cy * sp * sr - sy * cr, O[2] = cy * sp * cr + sy * sr, O[3] = t[0];
        O[4] = sy * cp, O[5] = sy * sp * sr + cy * cr, O[6] = sy * sp * cr - cy * sr, O[7] = t[1];
        O[8] = -sp, O[9] = cp * sr, O[10] = cp * cr, O[11] = t[2];
        O[12] = 0.0, O[13] = 0.0, O[14] = 0.0, O[15] = 1.0;
        p.code = c.code[j];
        p.active = -1;
        for (double& v : p.unit_axis) v = 0.0;
        for (double& v : p.motion_axis) v = 0.0;
        if (p.code == fixed_joint) continue;
        p.active = active++;
        const double* a = c.axis + 3 * j;
        const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (int r = 0; r < 3; ++r) p.unit_axis[r] = a[r] / na;
        const double* k = p.unit_axis;
        const double nk = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
        for (int r = 0; r < 3; ++r) p.motion_axis[r] = k[r] / nk;
    }
    return path;
}

inline std::vector<std::int8_t> active_codes(const std::vector<path_joint>& path) {
    std::vector<std::int8_t> codes;
    for (const path_joint& p : path) {
        if (p.code != fixed_joint) codes.push_back(static_cast<std::int8_t>(p.code));
    }
    return codes;
}

struct path_view {
    const path_joint* joints;
    ssize m, n;
};

// Motion of a moving joint at value v: Rodrigues' rotation or a slide along the axis.
inline void joint_motion(const path_joint& p, double v, double* J) {
    const double x = p.motion_axis[0], y = p.motion_axis[1], z = p.motion_axis[2];
    if (p.code == revolute_joint) {
        double s, c;
        dh::sin_cos(v, s, c);
        const double w = 1.0 - c;
        J[0] = c + x * x * w, J[1] = x * y * w - z * s, J[2] = x * z * w + y * s, J[3] = 0.0;
        J[4] = x * y * w + z * s, J[5] = c + y * y * w, J[6] = y * z * w - x * s, J[7] = 0.0;
        J[8] = x * z * w - y * s, J[9] = y * z * w + x * s, J[10] = c + z * z * w, J[11] = 0.0;
    } else {
        J[0] = 1.0, J[1] = 0.0, J[2] = 0.0, J[3] = v * x;
        J[4] = 0.0, J[5] = 1.0, J[6] = 0.0, J[7] = v * y;
        J[8] = 0.0, J[9] = 0.0, J[10] = 1.0, J[11] = v * z;
    }
    J[12] = 0.0, J[13] = 0.0, J[14] = 0.0, J[15] = 1.0;
}

// Walks one sample. Optional: the final transform (16 values) and the frames
// ((m + 1 + tool) x 16). Always: the joint origins and world axes of the moving
// joints (n x 3 each), taken after the origin and before the joint's own motion.
inline void chain_state(const path_view& c, const double* q_row, const Transform& base, const Transform* tool,
                        double* final_transform, double* frames, double* origins, double* axes) {
    double T[16];
    std::copy(base.m, base.m + 16, T);
    if (frames) std::copy(T, T + 16, frames);
    double J[16];
    const Transform fixed_motion = Transform::identity();
    for (ssize j = 0; j < c.m; ++j) {
        const path_joint& p = c.joints[j];
        dh::multiply_into(T, p.origin);
        if (p.code != fixed_joint) {
            const ssize i = p.active;
            double* o = origins + 3 * i;
            double* z = axes + 3 * i;
            o[0] = T[3], o[1] = T[7], o[2] = T[11];
            const double* k = p.unit_axis;
            for (int r = 0; r < 3; ++r) z[r] = T[4 * r] * k[0] + T[4 * r + 1] * k[1] + T[4 * r + 2] * k[2];
            joint_motion(p, q_row[i], J);
            dh::multiply_into(T, J);
        } else {
            // A fixed joint's motion is the identity, still multiplied in full:
            // an overflowed frame then spreads inf * 0 as any joint's product does.
            dh::multiply_into(T, fixed_motion.m);
        }
        if (frames) std::copy(T, T + 16, frames + 16 * (j + 1));
    }
    if (tool) {
        dh::multiply_into(T, tool->m);
        if (frames) std::copy(T, T + 16, frames + 16 * (c.m + 1));
    }
    if (final_transform) std::copy(T, T + 16, final_transform);
}

// Per-chunk buffers for the walk: frames, origins, axes (max(n, 1) x 3 each).
struct walk_scratch {
    std::vector<double> frames, origins, axes;
    walk_scratch(ssize n_frames, ssize n)
        : frames(static_cast<std::size_t>(16 * n_frames), 0.0),
          origins(static_cast<std::size_t>(3 * std::max<ssize>(n, 1)), 0.0),
          axes(origins) {}
};

struct link_masses {
    const double* masses;
    const double* center_of_mass;  // m x 3, in the axes of the link frame
    const double* inertias;        // m x 3 x 3, about the centre of mass, row-major
    const double* qd;
    const double* gravity;
};

// The Jacobian-sum kernel's view of this chain: every path joint carries a link
// (frame k + 1); link k moves with the active joints at or before it.
struct mass_model {
    path_view path;
    link_masses links;
    const std::int8_t* active_codes;  // n codes, 1 revolute or 2 prismatic
    Transform base;
};

inline void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Iw = R I R^T, R the rotation block of a row-major 4x4 frame.
inline void world_inertia(const double* F, const double* I, double* Iw) {
    for (int r = 0; r < 3; ++r) {
        for (int t = 0; t < 3; ++t) {
            double sum = 0.0;
            for (int u = 0; u < 3; ++u) {
                for (int v = 0; v < 3; ++v) sum += F[4 * r + u] * I[3 * u + v] * F[4 * t + v];
            }
            Iw[3 * r + t] = sum;
        }
    }
}

// Recursive Newton-Euler for one sample, with velocities; gravity enters as a
// base acceleration of -g.
struct newton_euler_scratch {
    walk_scratch walk;
    std::vector<double> force, moment;  // per link, 3 each
    explicit newton_euler_scratch(ssize m, ssize n)
        : walk(m + 1, n), force(static_cast<std::size_t>(3 * m), 0.0), moment(force) {}
};

inline void inverse_dynamics_single(const path_view& c, const link_masses& lm, const double* q_row,
                                    const double* qd_row, const double* qdd_row, const Transform& base,
                                    newton_euler_scratch& s, double* tau) {
    for (ssize i = 0; i < c.n; ++i) tau[i] = 0.0;
    double* frames = s.walk.frames.data();
    const double* axes = s.walk.axes.data();
    chain_state(c, q_row, base, nullptr, nullptr, frames, s.walk.origins.data(), s.walk.axes.data());
    double w_p[3] = {0.0, 0.0, 0.0}, alpha_p[3] = {0.0, 0.0, 0.0};
    double a_p[3] = {-lm.gravity[0], -lm.gravity[1], -lm.gravity[2]};
    for (ssize k = 0; k < c.m; ++k) {
        const double* Fk = frames + 16 * k;
        const double* Fk1 = frames + 16 * (k + 1);
        const double r[3] = {Fk1[3] - Fk[3], Fk1[7] - Fk[7], Fk1[11] - Fk[11]};
        double ar[3], wr[3], wwr[3];
        cross(alpha_p, r, ar);
        cross(w_p, r, wr);
        cross(w_p, wr, wwr);
        double a[3], w[3], alpha[3];
        for (int e = 0; e < 3; ++e) {
            a[e] = a_p[e] + ar[e] + wwr[e];
            w[e] = w_p[e];
            alpha[e] = alpha_p[e];
        }
        const path_joint& p = c.joints[k];
        if (p.code != fixed_joint) {
            const double* z = axes + 3 * p.active;
            const double qd = qd_row[p.active], qdd = qdd_row[p.active];
            if (p.code == revolute_joint) {
                const double zq[3] = {qd * z[0], qd * z[1], qd * z[2]};
                double wz[3];
                cross(w_p, zq, wz);
                for (int e = 0; e < 3; ++e) {
                    alpha[e] = alpha_p[e] + qdd * z[e] + wz[e];
                    w[e] = w_p[e] + zq[e];
                }
            } else {
                double wz[3];
                cross(w_p, z, wz);
                for (int e = 0; e < 3; ++e) a[e] = a[e] + qdd * z[e] + 2.0 * qd * wz[e];
            }
        }
        const double* com = lm.center_of_mass + 3 * k;
        double cw[3];
        for (int e = 0; e < 3; ++e) cw[e] = Fk1[4 * e] * com[0] + Fk1[4 * e + 1] * com[1] + Fk1[4 * e + 2] * com[2];
        double ac[3], wc[3], wwc[3];
        cross(alpha, cw, ac);
        cross(w, cw, wc);
        cross(w, wc, wwc);
        const double mass = lm.masses[k];
        double* F = s.force.data() + 3 * k;
        for (int e = 0; e < 3; ++e) F[e] = mass * (a[e] + ac[e] + wwc[e]);
        double Iw[9];
        world_inertia(Fk1, lm.inertias + 9 * k, Iw);
        double Ia[3], Iww[3];
        for (int e = 0; e < 3; ++e) {
            Ia[e] = Iw[3 * e] * alpha[0] + Iw[3 * e + 1] * alpha[1] + Iw[3 * e + 2] * alpha[2];
            Iww[e] = Iw[3 * e] * w[0] + Iw[3 * e + 1] * w[1] + Iw[3 * e + 2] * w[2];
        }
        double cF[3], wIw[3];
        cross(cw, F, cF);
        cross(w, Iww, wIw);
        double* N = s.moment.data() + 3 * k;
        for (int e = 0; e < 3; ++e) N[e] = cF[e] + Ia[e] + wIw[e];
        for (int e = 0; e < 3; ++e) {
            w_p[e] = w[e];
            alpha_p[e] = alpha[e];
            a_p[e] = a[e];
        }
    }
    // Backward: what link k passes to its parent, moments taken about each link frame's origin.
    double f_child[3] = {0.0, 0.0, 0.0}, n_child[3] = {0.0, 0.0, 0.0};
    for (ssize k = c.m - 1; k >= 0; --k) {
        const double* F = s.force.data() + 3 * k;
        const double* N = s.moment.data() + 3 * k;
        double f_tot[3], n_tot[3];
        for (int e = 0; e < 3; ++e) {
            f_tot[e] = F[e] + f_child[e];
            n_tot[e] = N[e] + n_child[e];
        }
        const path_joint& p = c.joints[k];
        if (p.code != fixed_joint) {
            const double* z = axes + 3 * p.active;
            const double* v = p.code == revolute_joint ? n_tot : f_tot;
            tau[p.active] = v[0] * z[0] + v[1] * z[1] + v[2] * z[2];
        }
        if (k > 0) {
            const double* Fk = frames + 16 * k;
            const double* Fk1 = frames + 16 * (k + 1);
            const double r[3] = {Fk1[3] - Fk[3], Fk1[7] - Fk[7], Fk1[11] - Fk[11]};
            double rf[3];
            cross(r, f_tot, rf);
            for (int e = 0; e < 3; ++e) {
                f_child[e] = f_tot[e];
                n_child[e] = n_tot[e] + rf[e];
            }
        }
    }
}

}  // namespace qn::urdf
