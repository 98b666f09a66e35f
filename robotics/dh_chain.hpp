// Denavit-Hartenberg chains as the batch modules read them: the checks of a
// chain and a batch of configurations, and the walk of one configuration.
#pragma once

#include "common/batch.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace qn::dh {

inline void sin_cos(double x, double& s, double& c) {
#if defined(__GLIBC__)
    ::sincos(x, &s, &c);
#else
    s = std::sin(x);
    c = std::cos(x);
#endif
}

// The six chain arrays plus the configurations, as converted (and held) by the
// binding layer.
struct chain_args {
    const f64_in &a, &alpha, &d, &theta;
    const i8_in& joint_type;
    const f64_in &offset, &q;
};

// Raw pointers to one chain; the kernels take nothing else.
struct chain {
    const double* a;
    const double* alpha;
    const double* d;
    const double* theta;
    const std::int8_t* joint_type;
    const double* offset;
    ssize n_joints;
    // Optional sine and cosine of each alpha, taken once per call; the same
    // values a per-link evaluation gives, so results do not change.
    const double* sin_alpha = nullptr;
    const double* cos_alpha = nullptr;
};

// Fills `table` (2 n values: sines, then cosines) and points the chain at it.
inline void tabulate_alpha(chain& c, std::vector<double>& table) {
    table.assign(static_cast<std::size_t>(2 * c.n_joints), 0.0);
    for (ssize i = 0; i < c.n_joints; ++i) {
        sin_cos(c.alpha[i], table[static_cast<std::size_t>(i)], table[static_cast<std::size_t>(c.n_joints + i)]);
    }
    c.sin_alpha = table.data();
    c.cos_alpha = table.data() + c.n_joints;
}

struct batch {
    chain links;
    const double* q;
    ssize n_samples;
};

// Checks the chain and the batch in the fixed order; every ndim is tested before
// any extent is read.
inline batch validate_inputs(const chain_args& in) {
    const auto a = take(in.a, "a"), alpha = take(in.alpha, "alpha"), d = take(in.d, "d"),
               theta = take(in.theta, "theta");
    const auto joint_type = take(in.joint_type, "joint_type");
    const auto offset = take(in.offset, "offset"), q = take(in.q, "q");
    require_vector(a, "a");
    require_vector(alpha, "alpha");
    require_vector(d, "d");
    require_vector(theta, "theta");
    require_vector(joint_type, "joint_type");
    require_vector(offset, "offset");
    const ssize n = alpha.length();
    if (a.length() != n || d.length() != n || theta.length() != n || joint_type.length() != n ||
        offset.length() != n) {
        invalid("DH parameter arrays must have the same length");
    }
    if (q.ndim != 2 || q.extent(1) != n) invalid("q must have shape (n_samples, n_joints)");
    return batch{chain{a.data, alpha.data, d.data, theta.data, joint_type.data, offset.data, n}, q.data, q.extent(0)};
}

// The six chain arrays as taken, in parameter order.
struct chain_views {
    view<double> a, alpha, d, theta;
    view<std::int8_t> joint_type;
    view<double> offset;
};

inline chain_views take_chain(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                              const i8_in& joint_type, const f64_in& offset) {
    // A braced list runs in order: taken in parameter order.
    return {take(a, "a"), take(alpha, "alpha"), take(d, "d"), take(theta, "theta"), take(joint_type, "joint_type"),
            take(offset, "offset")};
}

// The chain alone, for modules that report every fault of its arrays, of shape or
// of length, with one message. All six are tested 1-D before any length is read
// (None converts to a 0-d array, which has no length).
inline chain check_chain(const chain_views& v, const char* message) {
    if (v.a.ndim != 1 || v.alpha.ndim != 1 || v.d.ndim != 1 || v.theta.ndim != 1 || v.joint_type.ndim != 1 ||
        v.offset.ndim != 1) {
        invalid(message);
    }
    const ssize n = v.a.length();
    if (v.alpha.length() != n || v.d.length() != n || v.theta.length() != n || v.joint_type.length() != n ||
        v.offset.length() != n) {
        invalid(message);
    }
    return chain{v.a.data, v.alpha.data, v.d.data, v.theta.data, v.joint_type.data, v.offset.data, n};
}

inline chain validate_chain(const f64_in& a_in, const f64_in& alpha_in, const f64_in& d_in, const f64_in& theta_in,
                            const i8_in& joint_type_in, const f64_in& offset_in, const char* message) {
    return check_chain(take_chain(a_in, alpha_in, d_in, theta_in, joint_type_in, offset_in), message);
}

// After Python code the body runs once the arrays are taken (a transform's
// __array__, an optional argument's conversion): the chain arrays, and q, must
// still hold what their views were taken from.
inline void require_chain_unchanged(const f64_in& a, const f64_in& alpha, const f64_in& d, const f64_in& theta,
                                    const i8_in& joint_type, const f64_in& offset) {
    qn::require_unchanged(a, "a");
    qn::require_unchanged(alpha, "alpha");
    qn::require_unchanged(d, "d");
    qn::require_unchanged(theta, "theta");
    qn::require_unchanged(joint_type, "joint_type");
    qn::require_unchanged(offset, "offset");
}

inline void require_unchanged(const chain_args& in) {
    require_chain_unchanged(in.a, in.alpha, in.d, in.theta, in.joint_type, in.offset);
    qn::require_unchanged(in.q, "q");
}

// T <- T * B on the top `Rows` rows of T: every term is summed, zeros of B
// included, so a non-finite entry of T spreads as it would in a plain matrix
// product. Row r of the product depends on row r of T only. A row at a time;
// each lane sums its four terms in the scalar order, so the result is the same
// bit for bit on every instruction set.
typedef double quad __attribute__((vector_size(32)));

// The rows of T <- T * B with B's rows already in vectors; each lane sums its
// four terms in the scalar order.
template <int Rows>
inline void multiply_rows_by(double* T, const quad* b) {
    for (int r = 0; r < Rows; ++r) {
        const double t0 = T[4 * r], t1 = T[4 * r + 1], t2 = T[4 * r + 2], t3 = T[4 * r + 3];
        const quad row = t0 * b[0] + t1 * b[1] + t2 * b[2] + t3 * b[3];
        std::memcpy(T + 4 * r, &row, sizeof row);
    }
}

template <int Rows>
inline void multiply_rows_into(double* T, const double* B) {
    quad b[4];
    std::memcpy(b, B, sizeof b);
    multiply_rows_by<Rows>(T, b);
}

// T <- T * B, a full 4x4 product.
inline void multiply_into(double* T, const double* B) { multiply_rows_into<4>(T, B); }

// The angle about z of joint i at joint value `value`: theta, plus s = value +
// offset (formed first) for a revolute joint.
inline double joint_angle(const chain& c, ssize i, double value) {
    return c.joint_type[i] == 0 ? c.theta[i] : c.theta[i] + (value + c.offset[i]);
}

// The link transform of joint i as four row vectors, built in registers (a
// round trip through memory would stall the vector loads).
inline void link_rows(const chain& c, ssize i, double value, quad* A) {
    double st, ct, sa, ca;
    sin_cos(joint_angle(c, i, value), st, ct);
    const double delta = c.joint_type[i] == 0 ? c.d[i] + (value + c.offset[i]) : c.d[i];
    if (c.sin_alpha) {
        sa = c.sin_alpha[i];
        ca = c.cos_alpha[i];
    } else {
        sin_cos(c.alpha[i], sa, ca);
    }
    const double a = c.a[i];
    A[0] = quad{ct, -st * ca, st * sa, a * ct};
    A[1] = quad{st, ct * ca, -ct * sa, a * st};
    A[2] = quad{0.0, sa, ca, delta};
    A[3] = quad{0.0, 0.0, 0.0, 1.0};
}

// Link transform Rz(theta) Tz(d) Tx(a) Rx(alpha) of joint i at joint value
// `value`, as 16 values row-major.
inline void link_transform(const chain& c, ssize i, double value, double* A) {
    quad rows[4] = {};
    link_rows(c, i, value, rows);
    std::memcpy(A, rows, sizeof rows);
}

// Walks R configurations in lockstep, each exactly as a walk of its own (the
// rows only interleave, which hides the latency of one row's chain of products
// behind the other's). Optional outputs per row: frame origins and z axes (given
// together, n_joints x 3 each) and chain points (n_joints + 1 values of 3, plus
// one more when a tool is given). Neither allocates nor fails.
template <int R>
inline void chain_transform_rows(const chain& c, const double* const* q_rows, const Transform& base,
                                 const Transform* tool, double* const* end_transforms,
                                 double* const* frame_origins = nullptr, double* const* frame_z_axes = nullptr,
                                 double* const* chain_points = nullptr) {
    double T[R][16];
    for (int r = 0; r < R; ++r) std::memcpy(T[r], base.m, sizeof base.m);
    quad A[R][4] = {};
    auto point = [](double* out, ssize k, const double* M) {
        out[3 * k] = M[3], out[3 * k + 1] = M[7], out[3 * k + 2] = M[11];
    };
    for (ssize i = 0; i < c.n_joints; ++i) {
        for (int r = 0; r < R; ++r) {
            if (frame_origins) {
                point(frame_origins[r], i, T[r]);
                double* z = frame_z_axes[r] + 3 * i;
                z[0] = T[r][2], z[1] = T[r][6], z[2] = T[r][10];
            }
            if (chain_points) point(chain_points[r], i, T[r]);
            link_rows(c, i, q_rows[r][i], A[r]);
        }
        for (int r = 0; r < R; ++r) multiply_rows_by<4>(T[r], A[r]);
    }
    const ssize n = c.n_joints;
    for (int r = 0; r < R; ++r) {
        if (chain_points) point(chain_points[r], n, T[r]);
        if (tool) {
            multiply_into(T[r], tool->m);
            if (chain_points) point(chain_points[r], n + 1, T[r]);
        }
        std::memcpy(end_transforms[r], T[r], sizeof T[r]);
    }
}

// Walks one configuration; the optional outputs as above.
inline void chain_transform(const chain& c, const double* q_row, const Transform& base, const Transform* tool,
                            double* end_transform, double* frame_origins = nullptr, double* frame_z_axes = nullptr,
                            double* chain_points = nullptr) {
    chain_transform_rows<1>(c, &q_row, base, tool, &end_transform, frame_origins ? &frame_origins : nullptr,
                            frame_z_axes ? &frame_z_axes : nullptr, chain_points ? &chain_points : nullptr);
}

// Position-only walk of one configuration: keeps the top three rows of the
// running transform (the bottom rows never reach them), records frame i's origin
// and z axis before joint i acts, and writes the end point p (the tool point when
// a tool is given). The sums are those of chain_transform, so p equals the
// translation of its end transform bit for bit.
inline void end_point_walk(const chain& c, const double* q_row, const Transform& base, const Transform* tool,
                           double* p, double* frame_origins, double* frame_z_axes) {
    double T[12];
    for (int k = 0; k < 12; ++k) T[k] = base.m[k];
    double A[16];
    for (ssize i = 0; i < c.n_joints; ++i) {
        frame_origins[3 * i] = T[3], frame_origins[3 * i + 1] = T[7], frame_origins[3 * i + 2] = T[11];
        frame_z_axes[3 * i] = T[2], frame_z_axes[3 * i + 1] = T[6], frame_z_axes[3 * i + 2] = T[10];
        link_transform(c, i, q_row[i], A);
        multiply_rows_into<3>(T, A);
    }
    if (tool) {
        const double* t = tool->m;
        for (int r = 0; r < 3; ++r) {
            p[r] = T[4 * r] * t[3] + T[4 * r + 1] * t[7] + T[4 * r + 2] * t[11] + T[4 * r + 3] * t[15];
        }
    } else {
        p[0] = T[3], p[1] = T[7], p[2] = T[11];
    }
}

// Column i of a 6 x n geometric Jacobian (row-major) for a joint acting about
// axis z through o, the end point being p.
inline void jacobian_column(double* J, ssize n, ssize i, const double* o, const double* z, const double* p,
                            bool revolute) {
    if (revolute) {
        const double dx = p[0] - o[0], dy = p[1] - o[1], dz = p[2] - o[2];
        J[0 * n + i] = z[1] * dz - dy * z[2];
        J[1 * n + i] = z[2] * dx - dz * z[0];
        J[2 * n + i] = z[0] * dy - dx * z[1];
        J[3 * n + i] = z[0];
        J[4 * n + i] = z[1];
        J[5 * n + i] = z[2];
    } else {
        J[0 * n + i] = z[0];
        J[1 * n + i] = z[1];
        J[2 * n + i] = z[2];
        J[3 * n + i] = 0.0;
        J[4 * n + i] = 0.0;
        J[5 * n + i] = 0.0;
    }
}

// Geometric Jacobian (6 x n_joints, row-major) from the recorded frames and the
// end point p: revolute z x (p - o) over z, prismatic z over zeros.
inline void jacobian_columns(const chain& c, const double* frame_origins, const double* frame_z_axes,
                             const double* p, double* J) {
    const ssize n = c.n_joints;
    for (ssize i = 0; i < n; ++i) {
        jacobian_column(J, n, i, frame_origins + 3 * i, frame_z_axes + 3 * i, p, c.joint_type[i] != 0);
    }
}

}  // namespace qn::dh
