// Signed clearance of chains of points against spheres, axis-aligned boxes
// and capsules: the primitives of one point or segment against one obstacle,
// the packed obstacles and their bounds, and the row scan that feeds a query.
// Raw pointers only.
#pragma once

#include "common/checked_size.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qn::clearance {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

enum obstacle_type : std::int8_t { sphere = 0, box = 1, capsule = 2 };
enum element_kind : std::int8_t { kind_none = 0, kind_point = 1, kind_segment = 2 };

// Squared lengths and the capsule denominator at or below this count as zero.
constexpr double capsule_eps = 1e-12;

// The pass-over compares a bound with element values computed along other
// roundings (bounds c - r, sampled box points, closest points). Shrinking the
// bound by this share of the coordinates' magnitude keeps it below every
// computed value, so passing over never changes a result.
constexpr double bound_slack = 1e-12;

// ---------------------------------------------------------------------------
// Order-independent max/min: NaN from either side wins, and +0 > -0.

inline double larger(double a, double b) {
    if (a != a || b != b) return nan;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

inline double smaller(double a, double b) {
    if (a != a || b != b) return nan;
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}

// Above 1 becomes 1; below 0, and NaN, becomes 0.
inline double clamp01(double x) {
    if (x > 1.0) x = 1.0;
    if (!(x >= 0.0)) x = 0.0;
    return x;
}

// ---------------------------------------------------------------------------
// Signed clearance of one point or one segment against one obstacle, in the
// obstacle's first M coordinates. Positive outside, negative inside.

template <int M>
inline double norm_of(const double* x) {
    double s = 0.0;
    for (int k = 0; k < M; ++k) s += x[k] * x[k];
    return std::sqrt(s);
}

template <int M>
inline double dot(const double* x, const double* y) {
    double s = 0.0;
    for (int k = 0; k < M; ++k) s += x[k] * y[k];
    return s;
}

// Faces count as inside, where the value is -0.0.
template <int M>
inline double point_box(const double* p, const double* lo, const double* hi) {
    bool inside = true;
    for (int k = 0; k < M; ++k) inside = inside && lo[k] <= p[k] && p[k] <= hi[k];
    if (inside) {
        double nearest = inf;
        for (int k = 0; k < M; ++k) nearest = smaller(nearest, smaller(p[k] - lo[k], hi[k] - p[k]));
        return -nearest;
    }
    double sum = 0.0;
    for (int k = 0; k < M; ++k) {
        double e = larger(lo[k] - p[k], p[k] - hi[k]);
        if (e < 0.0) e = 0.0;
        sum += e * e;
    }
    return std::sqrt(sum);
}

template <int Type, int M>
inline double point_clearance(const double* p, const double* row) {
    if constexpr (Type == sphere) {
        double d[M];
        for (int k = 0; k < M; ++k) d[k] = p[k] - row[k];
        return norm_of<M>(d) - row[3];
    } else if constexpr (Type == box) {
        return point_box<M>(p, row, row + 3);
    } else {
        const double* a = row;
        const double* b = row + 3;
        double v[M], w[M];
        for (int k = 0; k < M; ++k) {
            v[k] = b[k] - a[k];
            w[k] = p[k] - a[k];
        }
        const double L = dot<M>(v, v);
        if (L == 0.0) return norm_of<M>(w) - row[6];
        const double t = clamp01(dot<M>(w, v) / L);
        double r[M];
        for (int k = 0; k < M; ++k) r[k] = w[k] - t * v[k];
        return norm_of<M>(r) - row[6];
    }
}

template <int M>
inline double segment_sphere(const double* p0, const double* p1, const double* row) {
    double u[M], d[M];
    for (int k = 0; k < M; ++k) {
        u[k] = p1[k] - p0[k];
        d[k] = row[k] - p0[k];
    }
    const double A = dot<M>(u, u);
    if (A == 0.0) return norm_of<M>(d) - row[3];
    const double t = clamp01(dot<M>(d, u) / A);
    double r[M];
    for (int k = 0; k < M; ++k) r[k] = d[k] - t * u[k];
    return norm_of<M>(r) - row[3];
}

// Closest points of the segment p0 + s u and the axis a + t v, s, t in [0, 1].
template <int M>
inline double segment_capsule(const double* p0, const double* p1, const double* row) {
    const double* a = row;
    const double* b = row + 3;
    double u[M], v[M], w[M];
    for (int k = 0; k < M; ++k) {
        u[k] = p1[k] - p0[k];
        v[k] = b[k] - a[k];
        w[k] = p0[k] - a[k];
    }
    const double A = dot<M>(u, u), E = dot<M>(v, v), F = dot<M>(v, w);
    double s = 0.0, t = 0.0;
    if (A <= capsule_eps && E <= capsule_eps) {
        s = 0.0;
        t = 0.0;
    } else if (A <= capsule_eps) {
        s = 0.0;
        t = clamp01(F / E);
    } else {
        const double C = dot<M>(u, w);
        if (E <= capsule_eps) {
            t = 0.0;
            s = clamp01(-C / A);
        } else {
            const double B = dot<M>(u, v);
            const double den = A * E - B * B;
            s = den > capsule_eps ? clamp01((B * F - C * E) / den) : 0.0;
            const double tn = (B * s + F) / E;
            if (tn < 0.0) {
                t = 0.0;
                s = clamp01(-C / A);
            } else if (tn > 1.0) {
                t = 1.0;
                s = clamp01((B - C) / A);
            } else {
                t = tn;
            }
        }
    }
    double r[M];
    for (int k = 0; k < M; ++k) r[k] = w[k] + s * u[k] - t * v[k];
    return norm_of<M>(r) - row[6];
}

// Smallest point value over `samples` evenly spaced points, both ends included;
// NaN samples are passed over and +inf is returned when every sample is NaN.
template <int M>
inline double segment_box(const double* p0, const double* p1, const double* row, ssize samples) {
    double u[M];
    for (int k = 0; k < M; ++k) u[k] = p1[k] - p0[k];
    const double last = static_cast<double>(samples - 1);
    double best = inf;
    for (ssize i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / last;
        double q[M];
        for (int k = 0; k < M; ++k) q[k] = p0[k] + t * u[k];
        const double value = point_box<M>(q, row, row + 3);
        if (value < best) best = value;
    }
    return best;
}

template <int Type, int M>
inline double segment_clearance(const double* p0, const double* p1, const double* row, ssize samples) {
    if constexpr (Type == sphere) return segment_sphere<M>(p0, p1, row);
    else if constexpr (Type == box) return segment_box<M>(p0, p1, row, samples);
    else return segment_capsule<M>(p0, p1, row);
}

// Axis-aligned bounds of every obstacle, slots 3j..3j+2; slots past an
// obstacle's dimension count stay 0.0.
inline void packed_obstacle_bounds(const std::int8_t* types, const std::int8_t* dims, const double* params,
                                   ssize n_obstacles, ssize stride, std::vector<double>& lower,
                                   std::vector<double>& upper) {
    lower.resize(static_cast<std::size_t>(3 * n_obstacles), 0.0);
    upper.resize(static_cast<std::size_t>(3 * n_obstacles), 0.0);
    for (ssize j = 0; j < n_obstacles; ++j) {
        const double* row = params + j * stride;
        for (int k = 0; k < dims[j]; ++k) {
            double lo = 0.0, hi = 0.0;
            if (types[j] == sphere) {
                lo = row[k] - row[3];
                hi = row[k] + row[3];
            } else if (types[j] == box) {
                lo = row[k];
                hi = row[k + 3];
            } else {
                lo = smaller(row[k], row[k + 3]) - row[6];
                hi = larger(row[k], row[k + 3]) + row[6];
            }
            lower[static_cast<std::size_t>(3 * j + k)] = lo;
            upper[static_cast<std::size_t>(3 * j + k)] = hi;
        }
    }
}

// ---------------------------------------------------------------------------
// The per-row scan shared by the four queries.

struct obstacle {
    double row[7];
    double lower[3], upper[3];
    double scale;        // magnitude of its bounds and radius, for the slack
    std::int8_t type;
    int dims;
    bool can_pass_over;  // finite parameters and a radius that is not negative
};

struct scene {
    const double* points;
    ssize n_points, dim;
    const obstacle* obstacles;
    ssize n_obstacles;
    ssize box_samples;
};

// Only an obstacle whose bounds provably contain it may be passed over: a
// negative radius shrinks the bounds below the obstacle, and non-finite
// parameters make the bounds meaningless.
inline std::vector<obstacle> pack_obstacles(const std::int8_t* types, const std::int8_t* dims, const double* params,
                                            ssize n_obstacles, ssize stride) {
    std::vector<double> lower, upper;
    packed_obstacle_bounds(types, dims, params, n_obstacles, stride, lower, upper);
    std::vector<obstacle> out(static_cast<std::size_t>(n_obstacles));
    for (ssize j = 0; j < n_obstacles; ++j) {
        obstacle& o = out[static_cast<std::size_t>(j)];
        const double* row = params + j * stride;
        for (int c = 0; c < 7; ++c) o.row[c] = row[c];
        o.type = types[j];
        o.dims = dims[j];
        bool usable = true;
        double scale = 0.0;
        for (int k = 0; k < 3; ++k) {
            o.lower[k] = lower[static_cast<std::size_t>(3 * j + k)];
            o.upper[k] = upper[static_cast<std::size_t>(3 * j + k)];
        }
        for (int k = 0; k < o.dims; ++k) {
            usable = usable && std::isfinite(o.lower[k]) && std::isfinite(o.upper[k]);
            if (o.type == box) usable = usable && std::isfinite(row[k]) && std::isfinite(row[k + 3]);
            else if (o.type == capsule) usable = usable && std::isfinite(row[k]) && std::isfinite(row[k + 3]);
            else usable = usable && std::isfinite(row[k]);
            scale = larger(scale, larger(std::fabs(o.lower[k]), std::fabs(o.upper[k])));
        }
        if (o.type != box) {
            const double radius = o.type == sphere ? row[3] : row[6];
            usable = usable && std::isfinite(radius) && radius >= 0.0;
            scale += std::fabs(radius);
        }
        o.can_pass_over = usable && std::isfinite(scale);
        o.scale = usable ? scale : 0.0;
    }
    return out;
}

struct chain_box {
    double lower[3], upper[3];
    double scale;
};

inline chain_box bounds_of(const double* pts, ssize n_points, ssize dim) {
    chain_box c{};
    for (ssize k = 0; k < dim; ++k) c.lower[k] = c.upper[k] = pts[k];
    for (ssize i = 1; i < n_points; ++i) {
        const double* p = pts + i * dim;
        for (ssize k = 0; k < dim; ++k) {
            if (p[k] < c.lower[k]) c.lower[k] = p[k];
            if (p[k] > c.upper[k]) c.upper[k] = p[k];
        }
    }
    c.scale = 0.0;
    for (ssize k = 0; k < dim; ++k) c.scale = larger(c.scale, larger(std::fabs(c.lower[k]), std::fabs(c.upper[k])));
    return c;
}

// Lower bound of every element value (before the link radius) of an obstacle
// whose elements lie in [lo, hi]; NaN when there is no usable bound.
template <int M>
inline double gap_bound(const double* lo, const double* hi, const obstacle& o, double chain_scale) {
    double sum = 0.0;
    for (int k = 0; k < M; ++k) {
        double g = 0.0;
        if (hi[k] < o.lower[k]) g = o.lower[k] - hi[k];
        else if (o.upper[k] < lo[k]) g = lo[k] - o.upper[k];
        sum += g * g;
    }
    // Below the normal range, squares of element distances lose digits beyond
    // any relative slack; such a bound says nothing, nor does an overflowed one.
    if (!(sum >= std::numeric_limits<double>::min())) return nan;
    const double g = std::sqrt(sum) - bound_slack * (chain_scale + o.scale);
    return g < inf ? g : nan;
}

// Scans one obstacle's points then segments; returns true when the query stops the row.
template <int Type, int M, class Query>
inline bool scan_obstacle(const scene& sc, const double* pts, const obstacle& o, ssize j, double chain_scale,
                          Query& query) {
    const ssize dim = sc.dim;
    for (ssize i = 0; i < sc.n_points; ++i) {
        if (query.visit(kind_point, i, j, point_clearance<Type, M>(pts + i * dim, o.row))) return true;
    }
    for (ssize i = 0; i + 1 < sc.n_points; ++i) {
        const double* p0 = pts + i * dim;
        const double* p1 = p0 + dim;
        if constexpr (Type == box) {
            // A box segment costs box_samples point values: pass it over like an
            // obstacle when its own bounds cannot reach the box.
            if (o.can_pass_over) {
                double lo[M], hi[M];
                for (int k = 0; k < M; ++k) {
                    lo[k] = smaller(p0[k], p1[k]);
                    hi[k] = larger(p0[k], p1[k]);
                }
                if (query.passes_over(gap_bound<M>(lo, hi, o, chain_scale))) continue;
            }
        }
        if (query.visit(kind_segment, i, j, segment_clearance<Type, M>(p0, p1, o.row, sc.box_samples))) return true;
    }
    return false;
}

template <int Type, class Query>
inline bool scan_obstacle_m(const scene& sc, const double* pts, const obstacle& o, ssize j, double chain_scale,
                            Query& query) {
    switch (o.dims) {
        case 1: return scan_obstacle<Type, 1>(sc, pts, o, j, chain_scale, query);
        case 2: return scan_obstacle<Type, 2>(sc, pts, o, j, chain_scale, query);
        default: return scan_obstacle<Type, 3>(sc, pts, o, j, chain_scale, query);
    }
}

inline double obstacle_gap(const chain_box& c, const obstacle& o) {
    switch (o.dims) {
        case 1: return gap_bound<1>(c.lower, c.upper, o, c.scale);
        case 2: return gap_bound<2>(c.lower, c.upper, o, c.scale);
        default: return gap_bound<3>(c.lower, c.upper, o, c.scale);
    }
}

// Obstacles in index order; for each, points then segments. A row with no
// points evaluates nothing and reads nothing.
template <class Query>
inline void scan_row(const scene& sc, ssize s, Query& query) {
    if (sc.n_points == 0) return;
    const double* pts = sc.points + s * sc.n_points * sc.dim;
    const chain_box c = bounds_of(pts, sc.n_points, sc.dim);
    for (ssize j = 0; j < sc.n_obstacles; ++j) {
        const obstacle& o = sc.obstacles[j];
        if (o.can_pass_over && query.passes_over(obstacle_gap(c, o))) continue;
        bool stop = false;
        switch (o.type) {
            case sphere: stop = scan_obstacle_m<sphere>(sc, pts, o, j, c.scale, query); break;
            case box: stop = scan_obstacle_m<box>(sc, pts, o, j, c.scale, query); break;
            default: stop = scan_obstacle_m<capsule>(sc, pts, o, j, c.scale, query); break;
        }
        if (stop) return;
    }
}

// The four queries: what each keeps from the scan and when a lower bound g of
// the raw clearances lets it pass an obstacle or element over. A NaN bound never
// passes anything over.

struct clearance_query {
    double best = inf;  // raw clearance
    bool passes_over(double g) const { return g > 0.0 && g >= best; }
    bool visit(std::int8_t, ssize, ssize, double raw) {
        if (raw < best) best = raw;
        return false;
    }
};

struct free_query {
    double clearance, link_radius;
    bool free = true;
    bool passes_over(double g) const { return g - link_radius > clearance; }
    bool visit(std::int8_t, ssize, ssize, double raw) {
        if (raw - link_radius < clearance) {
            free = false;
            return true;
        }
        return false;
    }
};

struct summary_query {
    double link_radius;
    double best = inf;  // element value
    std::int8_t kind = kind_none;
    std::int64_t index = -1, obstacle_index = -1;
    bool passes_over(double g) const {
        const double value = g - link_radius;
        return value > 0.0 && value >= best;
    }
    bool visit(std::int8_t k, ssize i, ssize j, double raw) {
        record(k, i, j, raw - link_radius);
        return false;
    }
    void record(std::int8_t k, ssize i, ssize j, double value) {
        if (value < best) {
            best = value;
            kind = k;
            index = i;
            obstacle_index = j;
        }
    }
};

struct hit_slots {
    std::int8_t* kind;
    std::int64_t* index;
    std::int64_t* obstacle_index;
    double* clearance;
    ssize capacity;
};

struct details_query : summary_query {
    hit_slots slots;
    std::int64_t count = 0;
    bool truncated = false;
    details_query(double radius, const hit_slots& row_slots) : summary_query{radius}, slots(row_slots) {
        for (ssize h = 0; h < slots.capacity; ++h) {
            slots.kind[h] = kind_none;
            slots.index[h] = -1;
            slots.obstacle_index[h] = -1;
            slots.clearance[h] = inf;
        }
    }
    bool visit(std::int8_t k, ssize i, ssize j, double raw) {
        const double value = raw - link_radius;
        record(k, i, j, value);
        if (value <= 0.0) {
            if (count < slots.capacity) {
                slots.kind[count] = k;
                slots.index[count] = i;
                slots.obstacle_index[count] = j;
                slots.clearance[count] = value;
            } else {
                truncated = true;
            }
            ++count;
        }
        return false;
    }
};

}  // namespace qn::clearance
