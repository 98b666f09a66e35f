// quillnest.robotics._sweptgap: signed clearance of chains of points (each point
// and each segment thickened by a link radius) against spheres, axis-aligned
// boxes and capsules, over a batch of chains.
#include "common/batch.hpp"
#include "common/parallel_rows.hpp"
#include "robotics/clearance.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using namespace qn::clearance;

// ---------------------------------------------------------------------------
// Checks, in the order every function runs them.

struct inputs {
    // Holds raw pointers to the points buffer and to the data of `obstacles` below. A copied
    // `inputs` would therefore keep pointing at the original's obstacles. Returning `in` by value
    // is elided or moved, and a moved vector keeps its buffer, so the pointer stays valid.
    scene sc;
    ssize n_samples;
    std::vector<obstacle> obstacles;
    // Per-row work estimate: obstacles times (points plus segments), for example 3 obstacles and 4
    // points give 3 * (2 * 4 - 1) = 21. With 0 points it is 3 * -1 = -3.
    ssize cost_per_row;
};

// Checks ranks and extents before any element is read; check_obstacles_and_pack indexes
// `types.data` and reads `points.extent(2)`, so it must run after this.
void check_shapes(const qn::view<double>& points, const qn::view<std::int8_t>& types,
                  const qn::view<std::int8_t>& dims, const qn::view<double>& params, std::int64_t box_samples) {
    // Points are 1-, 2- or 3-dimensional; any other last extent is rejected.
    if (points.ndim != 3 || points.extent(2) < 1 || points.extent(2) > 3) {
        qn::invalid("points must have shape (n_samples, n_points, 1..3)");
    }
    if (types.ndim != 1 || dims.ndim != 1 || types.length() != dims.length()) {
        qn::invalid("obstacle types and dimensions must be matching 1D arrays");
    }
    // Rejects six or fewer columns, so at least seven are required; wider rows pass here and the
    // column count is handed to pack_obstacles.
    if (params.ndim != 2 || params.extent(0) != types.length() || params.extent(1) <= 6) {
        qn::invalid("obstacle parameters must have shape (n_obstacles, 7)");
    }
    if (box_samples < 2) qn::invalid("box_samples must be at least 2");
}

// Runs the per-obstacle checks, then the finiteness check over every coordinate, and only then
// packs the obstacles and builds the scene.
inputs check_obstacles_and_pack(const qn::view<double>& points, const qn::view<std::int8_t>& types,
                                const qn::view<std::int8_t>& dims, const qn::view<double>& params,
                                std::int64_t box_samples) {
    const ssize dim = points.extent(2);
    const ssize n_obstacles = types.length();
    for (ssize j = 0; j < n_obstacles; ++j) {
        // The unsigned cast turns negative codes into large values (-1 becomes 255), so one
        // comparison rejects both negatives and codes above 2.
        if (static_cast<std::uint8_t>(types.data[j]) > 2) qn::invalid("obstacle type must be 0, 1, or 2");
        // An obstacle's dimension count lies between 1 and the points' dimension; with 2D points,
        // an obstacle of dimension 3 is rejected.
        if (dims.data[j] < 1 || dims.data[j] > dim) qn::invalid("obstacle dimensions must fit inside points");
    }
    // A chain holding NaN would compare as clear of everything.
    qn::require_finite(points.data, points.size, "points");

    inputs in;
    in.n_samples = points.extent(0);
    in.obstacles = pack_obstacles(types.data, dims.data, params.data, n_obstacles, params.extent(1));
    in.sc = scene{points.data, points.extent(1), dim, in.obstacles.data(), n_obstacles, box_samples};
    // One evaluation per element and obstacle; negative (no points) runs serially.
    in.cost_per_row = qn::saturated_product(n_obstacles, 2 * in.sc.n_points - 1);
    return in;
}

// Zero is accepted; NaN, infinities and negatives are rejected.
void check_link_radius(double link_radius) {
    if (!std::isfinite(link_radius) || link_radius < 0.0) {
        qn::invalid("link_radius must be a non-negative finite value");
    }
}

// The taken arrays, which outlive the scene's raw pointers for the whole call.
struct views {
    qn::view<double> points;
    qn::view<std::int8_t> types, dims;
    qn::view<double> params;
};

// The four scene arrays, taken in parameter order (a braced list runs in order).
views take_scene(const f64_in& points, const i8_in& types, const i8_in& dims, const f64_in& params) {
    return {qn::take(points, "points"), qn::take(types, "obstacle_types"), qn::take(dims, "obstacle_dims"),
            qn::take(params, "obstacle_params")};
}

// The caller's outputs, resolved one after another. Each must share no memory
// with the inputs nor with the outputs before it; and its conversion may run
// Python code (its __array__) that changes an array already taken in place, so
// the inputs and the outputs before it are checked again after it.
class checked_outputs {
public:
    // Seeds the disjointness check with the spans of the four inputs, then records each input's
    // layout so that every later output conversion can re-check it.
    checked_outputs(const f64_in& points, const i8_in& types, const i8_in& dims, const f64_in& params,
                    const views& v)
        : disjoint_({qn::span_of(v.points), qn::span_of(v.types), qn::span_of(v.dims), qn::span_of(v.params)}) {
        keep(points, "points");
        keep(types, "obstacle_types");
        keep(dims, "obstacle_dims");
        keep(params, "obstacle_params");
    }

    template <class T>
    qn::held_output<T> details(py::handle out, const std::vector<ssize>& shape, const char* name) {
        auto resolved = disjoint_.details<T>(out, shape, name);
        if (!out.is_none()) {  // None is allocated, running no Python code
            for (const taken& t : taken_) {
                // A recorded layout no longer matching its array means a conversion altered an
                // already-taken array; the array is reported by name.
                if (!t.layout.holds(t.array.ptr())) qn::changed_during_call(t.name);
            }
        }
        keep(resolved, name);
        return resolved;
    }

private:
    // Each array is held by the function's own variables; this is the record
    // to compare against.
    struct taken {
        // A non-owning handle; the caller's own variables keep the array alive.
        py::handle array;
        // Snapshot taken when the array was recorded, compared later by `holds`.
        qn::array_layout layout;
        const char* name;
    };

    template <class T, int Flags, int Required>
    void keep(const qn::held_array<T, Flags, Required>& a, const char* name) {
        // The held array converts to the handle stored in the record.
        taken_.push_back({a, a.layout(), name});
    }

    // Holds the spans of the inputs and of the outputs resolved so far, so that each new output is
    // checked against all of them.
    qn::disjoint_outputs disjoint_;
    std::vector<taken> taken_;
};

// ---------------------------------------------------------------------------
// The four functions.

py::array_t<double> chain_clearance_batch(const f64_in& points, const i8_in& obstacle_types, const i8_in& obstacle_dims,
                                          const f64_in& obstacle_params, double link_radius, std::int64_t box_samples) {
    // Every function runs the same order: take the arrays, check shapes, check scalars, then check
    // the obstacles and pack.
    const views v = take_scene(points, obstacle_types, obstacle_dims, obstacle_params);
    check_shapes(v.points, v.types, v.dims, v.params, box_samples);
    check_link_radius(link_radius);
    const inputs in = check_obstacles_and_pack(v.points, v.types, v.dims, v.params, box_samples);
    auto result = qn::new_array<double>({in.n_samples});
    double* out = qn::mutable_data(result);
    {
        // The GIL is released, so the row lambda touches only raw buffers; it is noexcept, so
        // nothing can propagate out of a worker.
        qn::release_gil nogil;
        const auto scan_rows = [&](qn::no_scratch&, ssize begin, ssize end) noexcept {
            for (ssize s = begin; s < end; ++s) {
                clearance_query q;
                scan_row(in.sc, s, q);
                // Clearance is the query's best minus link_radius, for example best 0.5 with
                // radius 0.2 gives 0.3; a negative value means the thickened chain overlaps. When
                // no obstacle improves the best value, it stays inf.
                out[s] = q.best == inf ? inf : q.best - link_radius;
            }
        };
        // Each row writes only `out[s]`, so workers handling different [begin, end) ranges never
        // write the same element.
        qn::parallel_rows(in.n_samples, in.cost_per_row, qn::without_scratch, scan_rows);
    }
    return result;
}

py::array_t<bool> chain_collision_free_batch(const f64_in& points, const i8_in& obstacle_types,
                                             const i8_in& obstacle_dims, const f64_in& obstacle_params,
                                             double clearance, double link_radius, std::int64_t box_samples) {
    const views v = take_scene(points, obstacle_types, obstacle_dims, obstacle_params);
    check_shapes(v.points, v.types, v.dims, v.params, box_samples);
    // Both scalars are checked together; zero is allowed for each.
    if (!std::isfinite(clearance) || clearance < 0.0 || !std::isfinite(link_radius) || link_radius < 0.0) {
        qn::invalid("clearance and link_radius must be non-negative finite values");
    }
    const inputs in = check_obstacles_and_pack(v.points, v.types, v.dims, v.params, box_samples);
    auto result = qn::new_array<bool>({in.n_samples});
    bool* out = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        const auto scan_rows = [&](qn::no_scratch&, ssize begin, ssize end) noexcept {
            for (ssize s = begin; s < end; ++s) {
                // A fresh query per row, so no state carries over between samples.
                free_query q{clearance, link_radius};
                scan_row(in.sc, s, q);
                out[s] = q.free;
            }
        };
        qn::parallel_rows(in.n_samples, in.cost_per_row, qn::without_scratch, scan_rows);
    }
    return result;
}

py::tuple chain_collision_summary_batch(const f64_in& points, const i8_in& obstacle_types, const i8_in& obstacle_dims,
                                        const f64_in& obstacle_params, double link_radius, std::int64_t box_samples) {
    const views v = take_scene(points, obstacle_types, obstacle_dims, obstacle_params);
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
        const auto scan_rows = [&](qn::no_scratch&, ssize begin, ssize end) noexcept {
            for (ssize s = begin; s < end; ++s) {
                summary_query q{link_radius};
                scan_row(in.sc, s, q);
                min_out[s] = q.best;
                // A best of exactly 0.0 counts as a collision: touching is not free.
                collision_out[s] = q.best <= 0.0;
                kind_out[s] = q.kind;
                index_out[s] = q.index;
                obstacle_out[s] = q.obstacle_index;
            }
        };
        qn::parallel_rows(S, in.cost_per_row, qn::without_scratch, scan_rows);
    }
    // Tuple order: clearance, collision flag, closest kind, closest element index, closest
    // obstacle index.
    return py::make_tuple(minimum_clearance, collision, closest_kind, closest_index, closest_obstacle_index);
}

// Outputs may be supplied by the caller or left as None to be allocated; the details functions of
// checked_outputs resolve them either way.
py::tuple chain_collision_details_batch(const f64_in& points, const i8_in& obstacle_types, const i8_in& obstacle_dims,
                                        const f64_in& obstacle_params, double link_radius, std::int64_t box_samples,
                                        std::int64_t max_hits, py::object minimum_clearance, py::object collision,
                                        py::object closest_kind, py::object closest_index,
                                        py::object closest_obstacle_index, py::object hit_count,
                                        py::object hit_truncated, py::object hit_kind, py::object hit_index,
                                        py::object hit_obstacle_index, py::object hit_clearance) {
    const views v = take_scene(points, obstacle_types, obstacle_dims, obstacle_params);
    check_shapes(v.points, v.types, v.dims, v.params, box_samples);
    check_link_radius(link_radius);
    // Zero is allowed; the hit arrays then have shape (S, 0) and only the counts and truncation
    // flags carry hit information.
    if (max_hits < 0) qn::invalid("max_hits must be non-negative");
    const inputs in = check_obstacles_and_pack(v.points, v.types, v.dims, v.params, box_samples);
    const ssize S = in.n_samples, H = max_hits;

    // Built only after every input check has passed, so a bad scene is rejected before any caller
    // output is converted.
    checked_outputs outputs(points, obstacle_types, obstacle_dims, obstacle_params, v);
    // Resolved strictly in this order; each one is checked against the inputs and against all
    // outputs before it.
    auto min_arr = outputs.details<double>(minimum_clearance, {S}, "minimum_clearance");
    auto collision_arr = outputs.details<bool>(collision, {S}, "collision");
    auto kind_arr = outputs.details<std::int8_t>(closest_kind, {S}, "closest_kind");
    auto index_arr = outputs.details<std::int64_t>(closest_index, {S}, "closest_index");
    auto obstacle_arr = outputs.details<std::int64_t>(closest_obstacle_index, {S}, "closest_obstacle_index");
    auto count_arr = outputs.details<std::int64_t>(hit_count, {S}, "hit_count");
    auto truncated_arr = outputs.details<bool>(hit_truncated, {S}, "hit_truncated");
    auto hit_kind_arr = outputs.details<std::int8_t>(hit_kind, {S, H}, "hit_kind");
    auto hit_index_arr = outputs.details<std::int64_t>(hit_index, {S, H}, "hit_index");
    auto hit_obstacle_arr = outputs.details<std::int64_t>(hit_obstacle_index, {S, H}, "hit_obstacle_index");
    auto hit_clearance_arr = outputs.details<double>(hit_clearance, {S, H}, "hit_clearance");

    double* min_out = qn::mutable_data(min_arr);
    bool* collision_out = qn::mutable_data(collision_arr);
    std::int8_t* kind_out = qn::mutable_data(kind_arr);
    std::int64_t* index_out = qn::mutable_data(index_arr);
    std::int64_t* obstacle_out = qn::mutable_data(obstacle_arr);
    std::int64_t* count_out = qn::mutable_data(count_arr);
    bool* truncated_out = qn::mutable_data(truncated_arr);
    std::int8_t* hit_kind_out = qn::mutable_data(hit_kind_arr);
    std::int64_t* hit_index_out = qn::mutable_data(hit_index_arr);
    std::int64_t* hit_obstacle_out = qn::mutable_data(hit_obstacle_arr);
    double* hit_clearance_out = qn::mutable_data(hit_clearance_arr);
    {
        qn::release_gil nogil;
        const auto scan_rows = [&](qn::no_scratch&, ssize begin, ssize end) noexcept {
            for (ssize s = begin; s < end; ++s) {
                // Row s owns an H-wide slice of each hit array, for example H = 4 and s = 2 give
                // elements 8 to 11, so rows never share slots.
                const hit_slots slots{hit_kind_out + s * H, hit_index_out + s * H, hit_obstacle_out + s * H,
                                      hit_clearance_out + s * H, H};
                details_query q(link_radius, slots);
                scan_row(in.sc, s, q);
                min_out[s] = q.best;
                // Collision here follows the number of hits the query recorded, not the sign of
                // the best clearance.
                collision_out[s] = q.count > 0;
                kind_out[s] = q.kind;
                index_out[s] = q.index;
                obstacle_out[s] = q.obstacle_index;
                count_out[s] = q.count;
                // Set by the query, which records at most H hits into its slots.
                truncated_out[s] = q.truncated;
            }
        };
        qn::parallel_rows(S, in.cost_per_row, qn::without_scratch, scan_rows);
    }
    // Returns the resolved arrays, which are the caller's own arrays wherever the caller supplied
    // them.
    return py::make_tuple(min_arr, collision_arr, kind_arr, index_arr, obstacle_arr, count_arr, truncated_arr,
                          hit_kind_arr, hit_index_arr, hit_obstacle_arr, hit_clearance_arr);
}

}  // namespace

// look_up_numpy_api runs before any function is registered.
PYBIND11_MODULE(_sweptgap, m) {
    qn::look_up_numpy_api();
    m.doc() = "Accelerated, batched collision clearance for robots: chains of points against spheres, boxes and "
              "capsules.";
// The four scene arguments shared by all four functions; the macro is undefined right after the
// definitions.
#define QN_SCENE_ARGS "points"_a, "obstacle_types"_a, "obstacle_dims"_a, "obstacle_params"_a
    // The default box_samples of 25 satisfies the minimum of 2 that check_shapes enforces.
    m.def("chain_clearance_batch", &chain_clearance_batch, QN_SCENE_ARGS, "link_radius"_a = 0.0,
          "box_samples"_a = 25);
    m.def("chain_collision_free_batch", &chain_collision_free_batch, QN_SCENE_ARGS, "clearance"_a = 0.0,
          "link_radius"_a = 0.0, "box_samples"_a = 25);
    m.def("chain_collision_summary_batch", &chain_collision_summary_batch, QN_SCENE_ARGS, "link_radius"_a = 0.0,
          "box_samples"_a = 25);
    // Every output defaults to None, so a call with only the scene arguments allocates all eleven
    // arrays.
    m.def("chain_collision_details_batch", &chain_collision_details_batch, QN_SCENE_ARGS, "link_radius"_a = 0.0,
          "box_samples"_a = 25, "max_hits"_a = 0, "minimum_clearance"_a = py::none(), "collision"_a = py::none(),
          "closest_kind"_a = py::none(), "closest_index"_a = py::none(), "closest_obstacle_index"_a = py::none(),
          "hit_count"_a = py::none(), "hit_truncated"_a = py::none(), "hit_kind"_a = py::none(),
          "hit_index"_a = py::none(), "hit_obstacle_index"_a = py::none(), "hit_clearance"_a = py::none());
#undef QN_SCENE_ARGS
}
