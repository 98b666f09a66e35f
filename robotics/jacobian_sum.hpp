// Jacobian-sum dynamics: the joint-space mass matrix M(q) and gravity forces G(q)
// summed link by link from each link's centre-of-mass Jacobian, one row at a
// time; the row loops run four rows at once (jacobian_sum_lanes.hpp), lane by
// lane as here, and add the Coriolis forces C(q, qd) qd.
//
// The first part knows nothing about how a chain is described: it takes the
// recorded link frames, the joint origins and axes of the Jacobian columns and
// their kinds. The second part describes a DH chain with link masses.
// Nothing here touches a Python object; the only failure is std::bad_alloc.
#pragma once

#include "common/batch.hpp"
#include "robotics/dh_chain.hpp"

#include <cstdint>
#include <new>
#include <vector>

namespace qn::dyn {

// A zero-filled buffer of `count` values; a count whose byte size overflows
// is refused as an allocation failure.
inline std::vector<double> zeroed(ssize count) {
    checked_mul(count, static_cast<ssize>(sizeof(double)));
    if (static_cast<std::size_t>(count) > std::vector<double>().max_size()) throw std::bad_alloc();
    return std::vector<double>(static_cast<std::size_t>(count), 0.0);
}

// Kinds of the Jacobian columns: column i is prismatic when code[i] equals
// prismatic_code, revolute otherwise (a DH chain: joint_type with code 0).
struct column_kinds {
    const std::int8_t* code;
    std::int8_t prismatic_code;
    bool revolute(ssize i) const { return code[i] != prismatic_code; }
};

// Mass properties of one link, in the axes of the link's own frame.
struct link_mass {
    double mass;
    const double* center_of_mass;  // 3 values
    const double* inertia;         // 3x3 about the centre of mass, row-major
};

// Zero-filled scratch of one chain evaluation; sized once and reused for every
// row of a chunk.
struct workspace {
    std::vector<double> frames;    // 16 per link frame
    std::vector<double> origins;   // 3 per column
    std::vector<double> axes;      // 3 per column
    std::vector<double> columns;   // linear Jacobian columns of the current link, 3 per column
    std::vector<double> weighted;  // Iw z_c per revolute column, 3 per column (9 reserved)

    workspace(ssize n_frames, ssize n_columns)
        : frames(zeroed(checked_mul(n_frames, 16))),
          origins(zeroed(checked_mul(n_columns, 3))),
          axes(origins),
          columns(origins),
          weighted(zeroed(checked_mul(n_columns, 9))) {}
};

// Adds one link's contribution over the columns [0, n_active) that move it:
//   M += m Jv^T Jv + Jw^T Iw Jw   (M has leading dimension ld; may be null;
//                                  both triangles, with Iw's symmetric part)
//   G -= m Jv^T g                 (only when both G and gravity are given)
// `frame` is the link's frame (top three rows read), `origins` / `axes` the
// joint origin and unit axis of each column in the same reference frame.
inline void add_link(const double* frame, const link_mass& link, ssize n_active, const double* origins,
                     const double* axes, const column_kinds& kinds, const double* gravity, double* M, ssize ld,
                     double* G, workspace& ws) {
    if (n_active < 1) return;
    const double* com = link.center_of_mass;
    double p[3];
    for (int r = 0; r < 3; ++r) {
        p[r] = frame[4 * r + 3] + frame[4 * r] * com[0] + frame[4 * r + 1] * com[1] + frame[4 * r + 2] * com[2];
    }
    double* Jv = ws.columns.data();
    for (ssize i = 0; i < n_active; ++i) {
        const double* z = axes + 3 * i;
        double* J = Jv + 3 * i;
        if (kinds.revolute(i)) {
            const double* o = origins + 3 * i;
            const double d0 = p[0] - o[0], d1 = p[1] - o[1], d2 = p[2] - o[2];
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
            const double* J = Jv + 3 * i;
            G[i] = G[i] - m * (J[0] * gravity[0] + J[1] * gravity[1] + J[2] * gravity[2]);
        }
    }
    if (!M) return;

    // Inertia in the reference frame, Iw = (R I) R^T, reduced to its symmetric
    // part: only that part reaches M once M is symmetrised, and it lets each
    // (l, c) pair be formed once for both triangles.
    const double* I = link.inertia;
    double RI[9], Iw[9];
    for (int r = 0; r < 3; ++r) {
        const double r0 = frame[4 * r], r1 = frame[4 * r + 1], r2 = frame[4 * r + 2];
        for (int v = 0; v < 3; ++v) RI[3 * r + v] = r0 * I[v] + r1 * I[3 + v] + r2 * I[6 + v];
    }
    for (int r = 0; r < 3; ++r) {
        for (int t = 0; t < 3; ++t) {
            Iw[3 * r + t] = RI[3 * r] * frame[4 * t] + RI[3 * r + 1] * frame[4 * t + 1] + RI[3 * r + 2] * frame[4 * t + 2];
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int t = r + 1; t < 3; ++t) {
            const double x = (Iw[3 * r + t] + Iw[3 * t + r]) * 0.5;
            Iw[3 * r + t] = x;
            Iw[3 * t + r] = x;
        }
    }
    // Iw z_c per revolute column.
    double* W = ws.weighted.data();
    for (ssize c = 0; c < n_active; ++c) {
        if (!kinds.revolute(c)) continue;
        const double* z = axes + 3 * c;
        double* w = W + 3 * c;
        for (int r = 0; r < 3; ++r) w[r] = Iw[3 * r] * z[0] + Iw[3 * r + 1] * z[1] + Iw[3 * r + 2] * z[2];
    }
    for (ssize l = 0; l < n_active; ++l) {
        const double* Jl = Jv + 3 * l;
        const double* zl = axes + 3 * l;
        const bool rl = kinds.revolute(l);
        for (ssize c = l; c < n_active; ++c) {
            const double* Jc = Jv + 3 * c;
            double term = m * (Jl[0] * Jc[0] + Jl[1] * Jc[1] + Jl[2] * Jc[2]);
            if (rl && kinds.revolute(c)) {
                const double* w = W + 3 * c;
                term = term + (zl[0] * w[0] + zl[1] * w[1] + zl[2] * w[2]);
            }
            M[l * ld + c] += term;
            if (c != l) M[c * ld + l] += term;
        }
    }
}

// Makes M exactly symmetric, also when an inertia tensor is not.
inline void symmetrise(double* M, ssize n) {
    for (ssize r = 0; r < n; ++r) {
        for (ssize c = r + 1; c < n; ++c) {
            const double x = (M[r * n + c] + M[c * n + r]) * 0.5;
            M[r * n + c] = x;
            M[c * n + r] = x;
        }
    }
}

// ---------------------------------------------------------------------------
// DH chains: every joint is both a link and a column; link k's frame is the DH
// frame after joint k, column i uses the frame before joint i.

struct dh_model {
    dh::chain links;
    const double* masses;          // n
    const double* center_of_mass;  // n x 3
    const double* inertias;        // n x 3 x 3
    Transform base;
};

}  // namespace qn::dyn
