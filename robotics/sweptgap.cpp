// quillnest.robotics._sweptgap: signed clearance of chains of points (each point
// and each segment thickened by a link radius) against spheres, axis-aligned
// boxes and capsules, over a batch of chains.
#include "common/batch.hpp"
#include "common/parallel_rows.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using qn::f64_in;
using qn::i8_in;
using qn::ssize;

namespace {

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
void packed_obstacle_bounds(const std::int8_t* types, const std::int8_t* dims, const double* params, ssize n_obstacles,
                            ssize stride, std::vector<double>& lower, std::vector<double>& upper) {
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
std::vector<obstacle> pack_obstacles(const std::int8_t* types, const std::int8_t* dims, const double* params,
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
void scan_row(const scene& sc, ssize s, Query& query) {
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

// ---------------------------------------------------------------------------
// Checks, in the order every function runs them.

struct inputs {
    scene sc;
    ssize n_samples;
    std::vector<obstacle> obstacles;
    ssize cost_per_row;
};

void check_shapes(const qn::view<double>& points, const qn::view<std::int8_t>& types,
                  const qn::view<std::int8_t>& dims, const qn::view<double>& params, std::int64_t box_samples) {
    if (points.ndim != 3 || points.extent(2) < 1 || points.extent(2) > 3) {
        qn::invalid("points must have shape (n_samples, n_points, 1..3)");
    }
    if (types.ndim != 1 || dims.ndim != 1 || types.length() != dims.length()) {
        qn::invalid("obstacle types and dimensions must be matching 1D arrays");
    }
    if (params.ndim != 2 || params.extent(0) != types.length() || params.extent(1) <= 6) {
        qn::invalid("obstacle parameters must have shape (n_obstacles, 7)");
    }
    if (box_samples < 2) qn::invalid("box_samples must be at least 2");
}

inputs check_obstacles_and_pack(const qn::view<double>& points, const qn::view<std::int8_t>& types,
                                const qn::view<std::int8_t>& dims, const qn::view<double>& params,
                                std::int64_t box_samples) {
    const ssize dim = points.extent(2);
    const ssize n_obstacles = types.length();
    for (ssize j = 0; j < n_obstacles; ++j) {
        if (static_cast<std::uint8_t>(types.data[j]) > 2) qn::invalid("obstacle type must be 0, 1, or 2");
        if (dims.data[j] < 1 || dims.data[j] > dim) qn::invalid("obstacle dimensions must fit inside points");
    }
    // A chain holding NaN would compare as clear of everything.
    qn::require_finite(points.data, points.size, "points");

    inputs in;
    in.n_samples = points.extent(0);
    in.obstacles = pack_obstacles(types.data, dims.data, params.data, n_obstacles, params.extent(1));
    in.sc = scene{points.data, points.extent(1), dim, in.obstacles.data(), n_obstacles, box_samples};
    // One evaluation per element and obstacle; negative (no points) runs serially.
    const ssize elements = 2 * in.sc.n_points - 1;
    ssize cost = 0;
    if (__builtin_mul_overflow(n_obstacles, elements, &cost)) cost = std::numeric_limits<ssize>::max();
    in.cost_per_row = cost;
    return in;
}

void check_link_radius(double link_radius) {
    if (!std::isfinite(link_radius) || link_radius < 0.0) {
        qn::invalid("link_radius must be a non-negative finite value");
    }
}

struct views {
    qn::view<double> points;
    qn::view<std::int8_t> types, dims;
    qn::view<double> params;
};

template <class T, int Flags>
T* out_data(py::array_t<T, Flags>& a) {
    return static_cast<T*>(a.mutable_data());
}

views views_of(const f64_in& points, const i8_in& types, const i8_in& dims, const f64_in& params) {
    return {qn::view_of(points), qn::view_of(types), qn::view_of(dims), qn::view_of(params)};
}

// ---------------------------------------------------------------------------
// The four functions.

py::array_t<double> chain_clearance_batch(f64_in points, i8_in obstacle_types, i8_in obstacle_dims,
                                          f64_in obstacle_params, double link_radius, std::int64_t box_samples) {
    const views v = views_of(points, obstacle_types, obstacle_dims, obstacle_params);
    check_shapes(v.points, v.types, v.dims, v.params, box_samples);
    check_link_radius(link_radius);
    const inputs in = check_obstacles_and_pack(v.points, v.types, v.dims, v.params, box_samples);
    auto result = qn::new_array<double>({in.n_samples});
    double* out = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        qn::parallel_rows(in.n_samples, in.cost_per_row, [&](ssize begin, ssize end) {
            for (ssize s = begin; s < end; ++s) {
                clearance_query q;
                scan_row(in.sc, s, q);
                out[s] = q.best == inf ? inf : q.best - link_radius;
            }
        });
    }
    return result;
}

py::array_t<bool> chain_collision_free_batch(f64_in points, i8_in obstacle_types, i8_in obstacle_dims,
                                             f64_in obstacle_params, double clearance, double link_radius,
                                             std::int64_t box_samples) {
    const views v = views_of(points, obstacle_types, obstacle_dims, obstacle_params);
    check_shapes(v.points, v.types, v.dims, v.params, box_samples);
    if (!std::isfinite(clearance) || clearance < 0.0 || !std::isfinite(link_radius) || link_radius < 0.0) {
        qn::invalid("clearance and link_radius must be non-negative finite values");
    }
    const inputs in = check_obstacles_and_pack(v.points, v.types, v.dims, v.params, box_samples);
    auto result = qn::new_array<bool>({in.n_samples});
    bool* out = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        qn::parallel_rows(in.n_samples, in.cost_per_row, [&](ssize begin, ssize end) {
            for (ssize s = begin; s < end; ++s) {
                free_query q{clearance, link_radius};
                scan_row(in.sc, s, q);
                out[s] = q.free;
            }
        });
    }
    return result;
}

py::tuple chain_collision_summary_batch(f64_in points, i8_in obstacle_types, i8_in obstacle_dims,
                                        f64_in obstacle_params, double link_radius, std::int64_t box_samples) {
    const views v = views_of(points, obstacle_types, obstacle_dims, obstacle_params);
    check_shapes(v.points, v.types, v.dims, v.params, box_samples);
    check_link_radius(link_radius);
    const inputs in = check_obstacles_and_pack(v.points, v.types, v.dims, v.params, box_samples);
    const ssize S = in.n_samples;
    auto minimum_clearance = qn::new_array<double>({S});
    auto collision = qn::new_array<bool>({S});
    auto closest_kind = qn::new_array<std::int8_t>({S});
    auto closest_index = qn::new_array<std::int64_t>({S});
    auto closest_obstacle_index = qn::new_array<std::int64_t>({S});
    double* min_out = qn::mutable_data(minimum_clearance);
    bool* collision_out = qn::mutable_data(collision);
    std::int8_t* kind_out = qn::mutable_data(closest_kind);
    std::int64_t* index_out = qn::mutable_data(closest_index);
    std::int64_t* obstacle_out = qn::mutable_data(closest_obstacle_index);
    {
        qn::release_gil nogil;
        qn::parallel_rows(S, in.cost_per_row, [&](ssize begin, ssize end) {
            for (ssize s = begin; s < end; ++s) {
                summary_query q{link_radius};
                scan_row(in.sc, s, q);
                min_out[s] = q.best;
                collision_out[s] = q.best <= 0.0;
                kind_out[s] = q.kind;
                index_out[s] = q.index;
                obstacle_out[s] = q.obstacle_index;
            }
        });
    }
    return py::make_tuple(minimum_clearance, collision, closest_kind, closest_index, closest_obstacle_index);
}

py::tuple chain_collision_details_batch(f64_in points, i8_in obstacle_types, i8_in obstacle_dims,
                                        f64_in obstacle_params, double link_radius, std::int64_t box_samples,
                                        std::int64_t max_hits, py::object minimum_clearance, py::object collision,
                                        py::object closest_kind, py::object closest_index,
                                        py::object closest_obstacle_index, py::object hit_count,
                                        py::object hit_truncated, py::object hit_kind, py::object hit_index,
                                        py::object hit_obstacle_index, py::object hit_clearance) {
    const views v = views_of(points, obstacle_types, obstacle_dims, obstacle_params);
    check_shapes(v.points, v.types, v.dims, v.params, box_samples);
    check_link_radius(link_radius);
    if (max_hits < 0) qn::invalid("max_hits must be non-negative");
    const inputs in = check_obstacles_and_pack(v.points, v.types, v.dims, v.params, box_samples);
    const ssize S = in.n_samples, H = max_hits;

    // Each output, once resolved, must share no memory with the inputs or with
    // the outputs before it: rows would otherwise overwrite what others read.
    std::vector<const py::array*> taken{&points, &obstacle_types, &obstacle_dims, &obstacle_params};
    auto resolve = [&](auto resolved, const char* name) {
        for (const py::array* other : taken) qn::require_disjoint(resolved, {other}, name);
        return resolved;
    };
    auto min_arr = resolve(qn::details_output<double>(minimum_clearance, {S}, "minimum_clearance"),
                           "minimum_clearance");
    taken.push_back(&min_arr);
    auto collision_arr = resolve(qn::details_output<bool>(collision, {S}, "collision"), "collision");
    taken.push_back(&collision_arr);
    auto kind_arr = resolve(qn::details_output<std::int8_t>(closest_kind, {S}, "closest_kind"), "closest_kind");
    taken.push_back(&kind_arr);
    auto index_arr = resolve(qn::details_output<std::int64_t>(closest_index, {S}, "closest_index"), "closest_index");
    taken.push_back(&index_arr);
    auto obstacle_arr = resolve(
        qn::details_output<std::int64_t>(closest_obstacle_index, {S}, "closest_obstacle_index"),
        "closest_obstacle_index");
    taken.push_back(&obstacle_arr);
    auto count_arr = resolve(qn::details_output<std::int64_t>(hit_count, {S}, "hit_count"), "hit_count");
    taken.push_back(&count_arr);
    auto truncated_arr = resolve(qn::details_output<bool>(hit_truncated, {S}, "hit_truncated"), "hit_truncated");
    taken.push_back(&truncated_arr);
    auto hit_kind_arr = resolve(qn::details_output<std::int8_t>(hit_kind, {S, H}, "hit_kind"), "hit_kind");
    taken.push_back(&hit_kind_arr);
    auto hit_index_arr = resolve(qn::details_output<std::int64_t>(hit_index, {S, H}, "hit_index"), "hit_index");
    taken.push_back(&hit_index_arr);
    auto hit_obstacle_arr = resolve(
        qn::details_output<std::int64_t>(hit_obstacle_index, {S, H}, "hit_obstacle_index"), "hit_obstacle_index");
    taken.push_back(&hit_obstacle_arr);
    auto hit_clearance_arr =
        resolve(qn::details_output<double>(hit_clearance, {S, H}, "hit_clearance"), "hit_clearance");

    double* min_out = out_data(min_arr);
    bool* collision_out = out_data(collision_arr);
    std::int8_t* kind_out = out_data(kind_arr);
    std::int64_t* index_out = out_data(index_arr);
    std::int64_t* obstacle_out = out_data(obstacle_arr);
    std::int64_t* count_out = out_data(count_arr);
    bool* truncated_out = out_data(truncated_arr);
    std::int8_t* hit_kind_out = out_data(hit_kind_arr);
    std::int64_t* hit_index_out = out_data(hit_index_arr);
    std::int64_t* hit_obstacle_out = out_data(hit_obstacle_arr);
    double* hit_clearance_out = out_data(hit_clearance_arr);
    {
        qn::release_gil nogil;
        qn::parallel_rows(S, in.cost_per_row, [&](ssize begin, ssize end) {
            for (ssize s = begin; s < end; ++s) {
                const hit_slots slots{hit_kind_out + s * H, hit_index_out + s * H, hit_obstacle_out + s * H,
                                      hit_clearance_out + s * H, H};
                details_query q(link_radius, slots);
                scan_row(in.sc, s, q);
                min_out[s] = q.best;
                collision_out[s] = q.count > 0;
                kind_out[s] = q.kind;
                index_out[s] = q.index;
                obstacle_out[s] = q.obstacle_index;
                count_out[s] = q.count;
                truncated_out[s] = q.truncated;
            }
        });
    }
    return py::make_tuple(min_arr, collision_arr, kind_arr, index_arr, obstacle_arr, count_arr, truncated_arr,
                          hit_kind_arr, hit_index_arr, hit_obstacle_arr, hit_clearance_arr);
}

}  // namespace

PYBIND11_MODULE(_sweptgap, m) {
    m.doc() = "Accelerated, batched collision clearance for robots: chains of points against spheres, boxes and "
              "capsules.";
#define QN_SCENE_ARGS "points"_a, "obstacle_types"_a, "obstacle_dims"_a, "obstacle_params"_a
    m.def("chain_clearance_batch", &chain_clearance_batch, QN_SCENE_ARGS, "link_radius"_a = 0.0,
          "box_samples"_a = 25);
    m.def("chain_collision_free_batch", &chain_collision_free_batch, QN_SCENE_ARGS, "clearance"_a = 0.0,
          "link_radius"_a = 0.0, "box_samples"_a = 25);
    m.def("chain_collision_summary_batch", &chain_collision_summary_batch, QN_SCENE_ARGS, "link_radius"_a = 0.0,
          "box_samples"_a = 25);
    m.def("chain_collision_details_batch", &chain_collision_details_batch, QN_SCENE_ARGS, "link_radius"_a = 0.0,
          "box_samples"_a = 25, "max_hits"_a = 0, "minimum_clearance"_a = py::none(), "collision"_a = py::none(),
          "closest_kind"_a = py::none(), "closest_index"_a = py::none(), "closest_obstacle_index"_a = py::none(),
          "hit_count"_a = py::none(), "hit_truncated"_a = py::none(), "hit_kind"_a = py::none(),
          "hit_index"_a = py::none(), "hit_obstacle_index"_a = py::none(), "hit_clearance"_a = py::none());
#undef QN_SCENE_ARGS
}
