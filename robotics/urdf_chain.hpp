// Serial chains given joint by joint (origin, axis, kind): the walk of one
// configuration and its Jacobian frames, the Jacobian-sum mass matrix and
// gravity, and recursive Newton-Euler inverse dynamics. Raw pointers only.
#pragma once

#include "common/parallel_rows.hpp"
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

// Reads the joint codes again, after Python code (a base's or a tool's
// __array__) may have rewritten them: each is read once into the path and
// checked there, and the moving joints must still be the columns of q, since
// every index the kernels form comes from this path. Holds the interpreter lock.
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
        if (p.code > prismatic_joint) invalid("URDF joint type codes must be 0, 1, or 2");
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
    if (active != c.n) invalid("q must have shape (n_samples, n_active_joints)");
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

// Per-chunk buffers for the walk: frames (n_frames x 16), origins and axes
// (max(n, 1) x 3 each). Made by the calling thread before the rows run
// (common/parallel_rows.hpp).
struct walk_scratch {
    chunk_buffer<double> storage;
    double* frames;
    double* origins;
    double* axes;

    walk_scratch(ssize n_frames, ssize n) {
        const ssize frame_values = checked_mul(n_frames, 16);
        const ssize column_values = checked_mul(std::max<ssize>(n, 1), 3);
        storage = chunk_buffer<double>(checked_add(frame_values, checked_mul(column_values, 2)));
        frames = storage.data();
        origins = frames + frame_values;
        axes = origins + column_values;
    }
    // Moving keeps the buffer and so the pointers into it.
    walk_scratch(walk_scratch&&) noexcept = default;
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


}  // namespace qn::urdf
