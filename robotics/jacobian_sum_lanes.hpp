// The Jacobian-sum dynamics of DH chains (jacobian_sum.hpp) for four
// configurations side by side. Lane l of every value goes through exactly the
// operations of the one-row kernel, in the same order and without fused
// multiply-add, so each row's results keep their bits; the rows only share the
// instructions. Sines and cosines stay the platform's scalar calls, one per lane.
//
// Everything here is always inlined: the row loops that use it are compiled
// once per instruction set, and a helper left out of line would be built for
// the baseline only (and the vector calling convention would then apply).
#pragma once

#include "common/parallel_rows.hpp"
#include "robotics/jacobian_sum.hpp"

#include <cstring>
#include <new>
#include <vector>

// Vectors are passed only between inlined helpers.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qn::dyn::lanes {

constexpr int L = 4;
typedef double vec __attribute__((vector_size(32)));

#define QN_LANE inline __attribute__((always_inline))

// x in every lane (not 0 + x, which would turn -0 into +0).
QN_LANE vec splat(double x) { return vec{x, x, x, x}; }

// Value i of the rows behind each lane.
QN_LANE vec gather(const double* const* rows, ssize i) {
    vec v;
    for (int l = 0; l < L; ++l) v[l] = rows[l][i];
    return v;
}

QN_LANE void sin_cos(const vec& x, vec& s, vec& c) {
    for (int l = 0; l < L; ++l) {
        double sl, cl;
        dh::sin_cos(x[l], sl, cl);
        s[l] = sl;
        c[l] = cl;
    }
}

// A fixed-length, zero-filled array of `count` values aligned for the vector
// loads (std::vector does not honour the vectors' alignment here), in cache
// lines of its own (common/parallel_rows.hpp): chunks' scratch made one after
// another on the calling thread shares no line between two workers.
template <class T>
class aligned_array {
    static_assert(alignof(T) <= line_block::line, "a cache line aligns every lane type");

public:
    explicit aligned_array(ssize count = 0)
        : count_(count > 0 ? count : 0),
          block_(static_cast<std::size_t>(checked_mul(count_, static_cast<ssize>(sizeof(T))))) {}
    aligned_array(const aligned_array& other) : aligned_array(other.count_) { *this = other; }
    // Moved when per-chunk scratch is gathered before the workers start.
    aligned_array(aligned_array&& other) noexcept : count_(other.count_), block_(std::move(other.block_)) {
        other.count_ = 0;
    }
    aligned_array& operator=(const aligned_array& other) {
        if (this != &other) {
            for (ssize e = 0; e < count_ && e < other.count_; ++e) data()[e] = other.data()[e];
        }
        return *this;
    }
    T* data() { return static_cast<T*>(block_.data); }
    const T* data() const { return static_cast<const T*>(block_.data); }
    T& operator[](std::size_t e) { return data()[e]; }
    const T& operator[](std::size_t e) const { return data()[e]; }

private:
    ssize count_;
    line_block block_;
};

using lane_array = aligned_array<vec>;
inline lane_array zeroed_lanes(ssize count) { return lane_array(count); }

// The joint-dependent entries of one link transform: sine and cosine of the
// angle about z, and the offset along z.
struct joint_lanes {
    vec st, ct, delta;
};

// Joint i at the values v, as link_rows forms them.
QN_LANE joint_lanes joint_at(const dh::chain& c, ssize i, const vec& v) {
    joint_lanes j;
    if (c.joint_type[i] == 0) {
        const vec angle = splat(c.theta[i]);
        sin_cos(angle, j.st, j.ct);
        j.delta = c.d[i] + (v + c.offset[i]);
    } else {
        sin_cos(c.theta[i] + (v + c.offset[i]), j.st, j.ct);
        j.delta = splat(c.d[i]);
    }
    return j;
}

// T <- T * A on the top three rows (12 values, row-major), A being joint i's
// link transform; every term of the full product is summed, zeros included.
QN_LANE void multiply_link(vec* T, const joint_lanes& j, double sa, double ca, double a) {
    const vec a00 = j.ct, a01 = -j.st * ca, a02 = j.st * sa, a03 = a * j.ct;
    const vec a10 = j.st, a11 = j.ct * ca, a12 = -j.ct * sa, a13 = a * j.st;
    for (int r = 0; r < 3; ++r) {
        const vec t0 = T[4 * r], t1 = T[4 * r + 1], t2 = T[4 * r + 2], t3 = T[4 * r + 3];
        T[4 * r] = ((t0 * a00 + t1 * a10) + t2 * 0.0) + t3 * 0.0;
        T[4 * r + 1] = ((t0 * a01 + t1 * a11) + t2 * sa) + t3 * 0.0;
        T[4 * r + 2] = ((t0 * a02 + t1 * a12) + t2 * ca) + t3 * 0.0;
        T[4 * r + 3] = ((t0 * a03 + t1 * a13) + t2 * j.delta) + t3 * 1.0;
    }
}

// Scratch of one chunk: link frames (12 values each, the top rows), joint
// origins and axes, the current link's Jacobian columns, Iw z per column, and
// the joints at the configurations (for the Coriolis differences). Making it may
// throw std::bad_alloc, so the caller makes it before the rows run; the row
// loops only use it.
struct workspace {
    ssize n;
    lane_array frames, origins, axes, columns, weighted;
    aligned_array<joint_lanes> joints;
    std::vector<double> sin_alpha, cos_alpha;

    explicit workspace(const dh::chain& c)
        : n(c.n_joints),
          frames(zeroed_lanes(checked_mul(c.n_joints, 12))),
          origins(zeroed_lanes(checked_mul(c.n_joints, 3))),
          axes(origins),
          columns(origins),
          weighted(origins),
          joints(c.n_joints),
          sin_alpha(static_cast<std::size_t>(c.n_joints), 0.0),
          cos_alpha(sin_alpha) {
        for (ssize i = 0; i < c.n_joints; ++i) {
            dh::sin_cos(c.alpha[i], sin_alpha[static_cast<std::size_t>(i)], cos_alpha[static_cast<std::size_t>(i)]);
        }
    }
};

// Walks joints first..n-1 from the frame `start` (top rows), recording the
// origin and z axis before each joint and the frame after it. Joint `first`
// takes `moved`, the later joints their entries in ws.joints.
QN_LANE void forward_pass_from(const dh::chain& c, ssize first, const vec* start, const joint_lanes& moved,
                               workspace& ws) {
    vec T[12];
    for (int e = 0; e < 12; ++e) T[e] = start[e];
    vec* frames = ws.frames.data();
    vec* origins = ws.origins.data();
    vec* axes = ws.axes.data();
    for (ssize i = first; i < c.n_joints; ++i) {
        origins[3 * i] = T[3], origins[3 * i + 1] = T[7], origins[3 * i + 2] = T[11];
        axes[3 * i] = T[2], axes[3 * i + 1] = T[6], axes[3 * i + 2] = T[10];
        const joint_lanes& j = i == first ? moved : ws.joints[static_cast<std::size_t>(i)];
        multiply_link(T, j, ws.sin_alpha[static_cast<std::size_t>(i)], ws.cos_alpha[static_cast<std::size_t>(i)],
                      c.a[i]);
        for (int e = 0; e < 12; ++e) frames[12 * i + e] = T[e];
    }
}

QN_LANE void base_lanes(const Transform& base, vec* B) {
    for (int e = 0; e < 12; ++e) B[e] = splat(base.m[e]);
}

// The whole walk at the rows' configurations; fills ws.joints first.
QN_LANE void forward_pass(const dh::chain& c, const double* const* rows, const Transform& base, workspace& ws) {
    if (c.n_joints == 0) return;
    for (ssize i = 0; i < c.n_joints; ++i) ws.joints[static_cast<std::size_t>(i)] = joint_at(c, i, gather(rows, i));
    vec B[12];
    base_lanes(base, B);
    forward_pass_from(c, 0, B, ws.joints[0], ws);
}

// One link's Jacobian-sum terms (see jacobian_sum.hpp), lane by lane; M (n x n vectors) may be null,
// G needs gravity too. Of the scratch it uses only `columns` and `weighted`
// (3 vectors per column each), so any chain's workspace will do.
// The frame, origins, axes, M, G and that scratch never share memory. Their
// pointers come from scratch the caller made, where the compiler cannot see it,
// and without __restrict every store to M would reload the columns and axes.
template <class Scratch>
QN_LANE void add_link(const vec* __restrict frame, const link_mass& link, ssize n_active,
                      const vec* __restrict origins, const vec* __restrict axes, const column_kinds& kinds,
                      const double* gravity, vec* __restrict M, ssize ld, vec* __restrict G, Scratch& ws) {
    if (n_active < 1) return;
    const double* com = link.center_of_mass;
    vec p[3];
    for (int r = 0; r < 3; ++r) {
        p[r] = frame[4 * r + 3] + frame[4 * r] * com[0] + frame[4 * r + 1] * com[1] + frame[4 * r + 2] * com[2];
    }
    vec* Jv = ws.columns.data();
    for (ssize i = 0; i < n_active; ++i) {
        const vec* z = axes + 3 * i;
        vec* J = Jv + 3 * i;
        if (kinds.revolute(i)) {
            const vec* o = origins + 3 * i;
            const vec d0 = p[0] - o[0], d1 = p[1] - o[1], d2 = p[2] - o[2];
            J[0] = z[1] * d2 - z[2] * d1;
            J[1] = z[2] * d0 - z[0] * d2;
            J[2] = z[0] * d1 - z[1] * d0;
        } else {
            J[0] = z[0];
            J[1] = z[1];
            J[2] = z[2];
        }
    }
    const double m = link.mass;
    if (G && gravity) {
        for (ssize i = 0; i < n_active; ++i) {
            const vec* J = Jv + 3 * i;
            G[i] = G[i] - m * (J[0] * gravity[0] + J[1] * gravity[1] + J[2] * gravity[2]);
        }
    }
    if (!M) return;
    const double* I = link.inertia;
    vec RI[9], Iw[9];
    for (int r = 0; r < 3; ++r) {
        const vec r0 = frame[4 * r], r1 = frame[4 * r + 1], r2 = frame[4 * r + 2];
        for (int v = 0; v < 3; ++v) RI[3 * r + v] = r0 * I[v] + r1 * I[3 + v] + r2 * I[6 + v];
    }
    for (int r = 0; r < 3; ++r) {
        for (int t = 0; t < 3; ++t) {
            Iw[3 * r + t] = RI[3 * r] * frame[4 * t] + RI[3 * r + 1] * frame[4 * t + 1] + RI[3 * r + 2] * frame[4 * t + 2];
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int t = r + 1; t < 3; ++t) {
            const vec x = (Iw[3 * r + t] + Iw[3 * t + r]) * 0.5;
            Iw[3 * r + t] = x;
            Iw[3 * t + r] = x;
        }
    }
    vec* W = ws.weighted.data();
    for (ssize c = 0; c < n_active; ++c) {
        if (!kinds.revolute(c)) continue;
        const vec* z = axes + 3 * c;
        vec* w = W + 3 * c;
        for (int r = 0; r < 3; ++r) w[r] = Iw[3 * r] * z[0] + Iw[3 * r + 1] * z[1] + Iw[3 * r + 2] * z[2];
    }
    for (ssize l = 0; l < n_active; ++l) {
        const vec* Jl = Jv + 3 * l;
        const vec* zl = axes + 3 * l;
        const bool rl = kinds.revolute(l);
        for (ssize c = l; c < n_active; ++c) {
            const vec* Jc = Jv + 3 * c;
            vec term = m * (Jl[0] * Jc[0] + Jl[1] * Jc[1] + Jl[2] * Jc[2]);
            if (rl && kinds.revolute(c)) {
                const vec* w = W + 3 * c;
                term = term + (zl[0] * w[0] + zl[1] * w[1] + zl[2] * w[2]);
            }
            M[l * ld + c] += term;
            if (c != l) M[c * ld + l] += term;
        }
    }
}

QN_LANE void symmetrise(vec* M, ssize n) {
    for (ssize r = 0; r < n; ++r) {
        for (ssize c = r + 1; c < n; ++c) {
            const vec x = (M[r * n + c] + M[c * n + r]) * 0.5;
            M[r * n + c] = x;
            M[c * n + r] = x;
        }
    }
}

// M and / or G of the rows' configurations.
QN_LANE void mass_and_gravity(const dh_model& model, const double* const* rows, const double* gravity, vec* M, vec* G,
                              workspace& ws) {
    const ssize n = model.links.n_joints;
    if (M) {
        for (ssize e = 0; e < n * n; ++e) M[e] = vec{};
    }
    if (G) {
        for (ssize e = 0; e < n; ++e) G[e] = vec{};
    }
    if (n == 0) return;
    forward_pass(model.links, rows, model.base, ws);
    const column_kinds kinds{model.links.joint_type, 0};
    for (ssize k = 0; k < n; ++k) {
        const link_mass link{model.masses[k], model.center_of_mass + 3 * k, model.inertias + 9 * k};
        add_link(ws.frames.data() + 12 * k, link, k + 1, ws.origins.data(), ws.axes.data(), kinds, gravity, M, n, G,
                 ws);
    }
    if (M && n > 1) symmetrise(M, n);
}

// Groups of L rows from [begin, end): the pointers of each lane's row of x
// (width values per row); a short last group repeats its last row, whose
// extra lanes are computed and dropped.
struct row_group {
    ssize first, count;
    QN_LANE void rows_of(const double* x, ssize width, const double** rows) const {
        for (int l = 0; l < L; ++l) rows[l] = x + (first + (l < count ? l : count - 1)) * width;
    }
};

// Writes lane l of `count` vectors into row first + l of out (width values per row).
QN_LANE void scatter(const vec* v, ssize width, const row_group& g, double* out) {
    for (ssize l = 0; l < g.count; ++l) {
        double* row = out + (g.first + l) * width;
        for (ssize e = 0; e < width; ++e) row[e] = v[e][l];
    }
}

// Links first..n-1 at the rows with joint `first` moved to
// `moved`, the frames before it those of the walk `at`.
QN_LANE void mass_suffix(const dh_model& model, ssize first, const joint_lanes& moved, const workspace& at,
                         workspace& ws, vec* M) {
    const ssize n = model.links.n_joints;
    for (ssize e = 0; e < n * n; ++e) M[e] = vec{};
    for (ssize e = 0; e < 3 * first; ++e) {
        ws.origins[static_cast<std::size_t>(e)] = at.origins[static_cast<std::size_t>(e)];
        ws.axes[static_cast<std::size_t>(e)] = at.axes[static_cast<std::size_t>(e)];
    }
    vec B[12];
    if (first == 0) {
        base_lanes(model.base, B);
    } else {
        for (int e = 0; e < 12; ++e) B[e] = at.frames[static_cast<std::size_t>(12 * (first - 1) + e)];
    }
    forward_pass_from(model.links, first, B, moved, ws);
    const column_kinds kinds{model.links.joint_type, 0};
    for (ssize k = first; k < n; ++k) {
        const link_mass link{model.masses[k], model.center_of_mass + 3 * k, model.inertias + 9 * k};
        add_link(ws.frames.data() + 12 * k, link, k + 1, ws.origins.data(), ws.axes.data(), kinds, nullptr, M, n,
                 nullptr, ws);
    }
}

// C(q, qd) qd is the Christoffel combination of the central differences
// dM_i ~ dM/dq_i, formed without storing all of dM: since
//   h_j = sum_k sum_l ((dM_l[j][k] + dM_k[j][l]) - dM_j[k][l]) / 2 qd_k qd_l
//       = (Mdot qd)_j - 1/2 qd^T dM_j qd,   Mdot = sum_l qd_l dM_l,
// each dM_i is folded in as soon as it is known: n^2 scratch instead of n^3.

// Scratch of the Coriolis rows: M+, M-, dM_i, Mdot (n^2 each), qd^T dM_j qd and qd
// (n each). Made, like a workspace, before the rows run.
struct coriolis_scratch {
    lane_array plus, minus, derivative, rate, curvature, velocity;
    explicit coriolis_scratch(ssize n)
        : plus(zeroed_lanes(checked_mul(n, n))),
          minus(plus),
          derivative(plus),
          rate(plus),
          curvature(zeroed_lanes(n)),
          velocity(curvature) {}
};

// The central differences dM_i = (M(q + e_i eps) - M(q - e_i eps)) / 2eps folded
// into C(q, qd) qd = Mdot qd - (qd^T dM_j qd) / 2 as they come: one difference
// adds qd_i dM_i to Mdot (rate, n x n) and gives its curvature qd^T dM_i qd.
QN_LANE vec fold_difference(const vec* dMi, const vec* qd, vec qd_i, ssize n, vec* rate) {
    vec quad = vec{};
    for (ssize r = 0; r < n; ++r) {
        const vec* row = dMi + r * n;
        vec row_qd = vec{};
        for (ssize c = 0; c < n; ++c) {
            rate[r * n + c] += qd_i * row[c];
            row_qd += row[c] * qd[c];
        }
        quad += qd[r] * row_qd;
    }
    return quad;
}

// h = Mdot qd - curvature / 2, once every difference is folded in.
QN_LANE void coriolis_forces(const vec* rate, const vec* qd, const vec* curvature, ssize n, vec* h) {
    for (ssize j = 0; j < n; ++j) {
        vec sum = vec{};
        for (ssize k = 0; k < n; ++k) sum += rate[j * n + k] * qd[k];
        h[j] = sum - 0.5 * curvature[j];
    }
}

// The Coriolis forces of the rows of one group, into h (n vectors). The joints
// a difference does not move keep the sine and cosine of the walk at q.
QN_LANE void coriolis(const dh_model& model, const double* const* q_rows, const double* const* qd_rows,
                      double epsilon, workspace& at, workspace& moved, coriolis_scratch& cs, vec* h) {
    const ssize n = model.links.n_joints;
    const ssize nn = n * n;
    forward_pass(model.links, q_rows, model.base, at);
    moved.joints = at.joints;
    vec* Mp = cs.plus.data();
    vec* Mm = cs.minus.data();
    vec* dMi = cs.derivative.data();
    vec* rate = cs.rate.data();
    vec* qd = cs.velocity.data();
    for (ssize e = 0; e < nn; ++e) rate[e] = vec{};
    for (ssize i = 0; i < n; ++i) {
        cs.curvature[static_cast<std::size_t>(i)] = vec{};
        qd[i] = gather(qd_rows, i);
    }
    for (ssize i = 0; i < n; ++i) {
        const vec qi = gather(q_rows, i);
        mass_suffix(model, i, joint_at(model.links, i, epsilon + qi), at, moved, Mp);
        mass_suffix(model, i, joint_at(model.links, i, qi - epsilon), at, moved, Mm);
        for (ssize e = 0; e < nn; ++e) dMi[e] = (Mp[e] - Mm[e]) / (epsilon + epsilon);
        cs.curvature[static_cast<std::size_t>(i)] = fold_difference(dMi, qd, qd[i], n, rate);
    }
    coriolis_forces(rate, qd, cs.curvature.data(), n, h);
}

#undef QN_LANE

}  // namespace qn::dyn::lanes
