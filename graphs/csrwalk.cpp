// quillnest.graphs._csrwalk: breadth-first orders and hop distances, weak and
// strong components, topological order and Dijkstra shortest paths of directed
// graphs in compressed sparse row form.
#include "common/batch.hpp"
#include "graphs/csr_graph.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

using qn::graph::csr_fault;
using qn::graph::CsrView;
using qn::graph::node;
using qn::graph::scratch;

namespace {


constexpr ssize scan_block = 2048;

// Some value smaller than the one before it.
QN_ROW_KERNEL bool has_descent(const std::int64_t* values, ssize count) noexcept {
    for (ssize begin = 1; begin < count; begin += scan_block) {
        const ssize end = std::min(count, begin + scan_block);
        unsigned bad = 0;
        for (ssize k = begin; k < end; ++k) bad |= static_cast<unsigned>(values[k] < values[k - 1]);
        if (bad) return true;
    }
    return false;
}

// Some value outside [0, n).
QN_ROW_KERNEL bool has_outside(const std::int64_t* values, ssize count, ssize n) noexcept {
    const std::uint64_t limit = static_cast<std::uint64_t>(n);
    for (ssize begin = 0; begin < count; begin += scan_block) {
        const ssize end = std::min(count, begin + scan_block);
        unsigned bad = 0;
        for (ssize k = begin; k < end; ++k) bad |= static_cast<unsigned>(static_cast<std::uint64_t>(values[k]) >= limit);
        if (bad) return true;
    }
    return false;
}

// has_outside, each value also narrowed into `copy` as it is read: when none
// is outside, `copy` holds them all.
QN_ROW_KERNEL bool copy_outside(const std::int64_t* __restrict values, ssize count, ssize n,
                                std::int32_t* __restrict copy) noexcept {
    const std::uint64_t limit = static_cast<std::uint64_t>(n);
    for (ssize begin = 0; begin < count; begin += scan_block) {
        const ssize end = std::min(count, begin + scan_block);
        unsigned bad = 0;
        for (ssize k = begin; k < end; ++k) {
            const std::int64_t value = values[k];
            bad |= static_cast<unsigned>(static_cast<std::uint64_t>(value) >= limit);
            copy[k] = static_cast<std::int32_t>(value);
        }
        if (bad) return true;
    }
    return false;
}

// Some weight NaN, infinite or negative (-0.0 passes).
QN_ROW_KERNEL bool has_bad_weight(const double* values, ssize count) noexcept {
    for (ssize begin = 0; begin < count; begin += scan_block) {
        const ssize end = std::min(count, begin + scan_block);
        unsigned bad = 0;
        for (ssize k = begin; k < end; ++k)
            bad |= static_cast<unsigned>(!(values[k] >= 0.0)) | static_cast<unsigned>(!(values[k] <= DBL_MAX));
        if (bad) return true;
    }
    return false;
}

// The validation's messages; a copy checked later reports its faults with them.
[[noreturn]] void refuse(csr_fault fault) {
    switch (fault) {
        case csr_fault::bounds: qn::invalid("indptr must start at zero and end at len(indices)");
        case csr_fault::descent: qn::invalid("indptr must be non-decreasing and non-negative");
        default: qn::invalid("indices contain a node outside the graph");
    }
}

using ids = qn::view<std::int64_t>;

// The checks of indptr, in order; indices is checked after them.
CsrView validate_rows(const ids& indptr, const ids& indices) {
    if (indptr.ndim != 1 || indptr.length() == 0) qn::invalid("indptr must be a non-empty 1D array");
    if (indices.ndim != 1) qn::invalid("indices must be a 1D array");
    const std::int64_t* bounds = indptr.data;
    const ssize rows = indptr.length();
    const ssize nnz = indices.length();
    if (bounds[0] != 0 || bounds[rows - 1] != nnz) refuse(csr_fault::bounds);
    if (has_descent(bounds, rows)) refuse(csr_fault::descent);
    return CsrView{bounds, indices.data, rows - 1, nnz};
}

CsrView validate_csr(const ids& indptr, const ids& indices) {
    const CsrView g = validate_rows(indptr, indices);
    if (has_outside(g.indices, g.nnz, g.n)) refuse(csr_fault::outside);
    return g;
}

// A validated graph and the targets its walks read: while node ids fit 32
// bits, a copy of indices that the check of indices narrows as it reads them.
// A walk then reads values that were checked and that nobody can rewrite once
// the lock is released, in half the bytes, which costs less than checking
// every target it reads. Otherwise it reads the caller's indices and checks
// each target again. `huge_pages` is NumPy's answer, asked before any array
// was taken (asking runs Python code).
class walk_graph {
public:
    walk_graph(const ids& indptr, const ids& indices, bool huge_pages) : graph(validate_rows(indptr, indices)) {
        if (graph.n > std::numeric_limits<std::int32_t>::max()) {
            if (has_outside(graph.indices, graph.nnz, graph.n)) refuse(csr_fault::outside);
            return;
        }
        narrowed_ = std::make_unique<qn::scattered_scratch<std::int32_t>>(graph.nnz, huge_pages);
        if (copy_outside(graph.indices, graph.nnz, graph.n, narrowed_->get())) refuse(csr_fault::outside);
    }

    // walk(targets) with the targets to read.
    template <class Walk>
    auto with_targets(const Walk& walk) const {
        return narrowed_ ? walk(static_cast<const std::int32_t*>(narrowed_->get())) : walk(graph.indices);
    }

    const CsrView graph;

private:
    std::unique_ptr<qn::scattered_scratch<std::int32_t>> narrowed_;
};

const double* validate_weights(const qn::view<double>& weights, const CsrView& g) {
    if (weights.ndim != 1 || weights.length() != g.nnz) qn::invalid("weights must be a 1D array matching indices");
    if (has_bad_weight(weights.data, g.nnz)) qn::invalid("weights must be finite and non-negative");
    return weights.data;
}

template <class T>
py::array_t<T> array_from(const T* values, ssize count) {
    auto result = qn::new_array<T>({count});
    if (count > 0) std::memcpy(qn::mutable_data(result), values, static_cast<std::size_t>(count) * sizeof(T));
    return result;
}

// ---------------------------------------------------------------------------
// Each function asks NumPy about huge pages (which runs Python code that may
// change an argument) before it takes its arrays, then reads only their views.

py::array_t<std::int64_t> bfs_order(const i64_in& indptr_in, const i64_in& indices_in, std::int64_t start) {
    const bool huge_pages = qn::numpy_uses_huge_pages();
    const ids indptr = qn::take(indptr_in, "indptr"), indices = qn::take(indices_in, "indices");
    const walk_graph walk(indptr, indices, huge_pages);
    const CsrView& g = walk.graph;
    if (start < 0 || start >= g.n) qn::invalid("start must be a valid node id");
    auto order = scratch<node>(g.n);
    auto seen = scratch<std::uint8_t>(g.n);
    ssize reached = 0;
    {
        qn::release_gil nogil;
        qn::graph::fill<std::uint8_t>(seen.get(), g.n, 0);
        reached = walk.with_targets(
            [&](const auto* targets) { return qn::graph::bfs_order(g, targets, start, order.get(), seen.get()); });
    }
    return array_from(order.get(), reached);
}

// Union-find reads every edge once, in storage order: a copy would cost more
// than it saves, and the caller's targets are checked as they are read.
py::array_t<std::int64_t> connected_components(const i64_in& indptr_in, const i64_in& indices_in) {
    const ids indptr = qn::take(indptr_in, "indptr"), indices = qn::take(indices_in, "indices");
    const CsrView g = validate_csr(indptr, indices);
    auto labels = qn::new_array<std::int64_t>({g.n});
    auto rank = scratch<std::uint8_t>(g.n);
    std::int64_t* parent = qn::mutable_data(labels);  // the union-find forest settles into the labels
    {
        qn::release_gil nogil;
        qn::graph::weak_components(g, parent, rank.get());
    }
    return labels;
}

py::array_t<std::int64_t> topological_order(const i64_in& indptr_in, const i64_in& indices_in) {
    const bool huge_pages = qn::numpy_uses_huge_pages();
    const ids indptr = qn::take(indptr_in, "indptr"), indices = qn::take(indices_in, "indices");
    const walk_graph walk(indptr, indices, huge_pages);
    const CsrView& g = walk.graph;
    auto order = qn::new_array<std::int64_t>({g.n});
    auto in_degree = scratch<std::int64_t>(g.n);
    ssize placed = 0;
    {
        qn::release_gil nogil;
        placed = walk.with_targets([&](const auto* targets) {
            return qn::graph::topological_order(g, targets, qn::mutable_data(order), in_degree.get());
        });
    }
    if (placed < g.n) qn::invalid("graph contains a directed cycle");
    return order;
}

py::tuple dijkstra_weighted(const i64_in& indptr_in, const i64_in& indices_in, const f64_in& weights_in,
                            std::int64_t start, std::int64_t goal) {
    const bool huge_pages = qn::numpy_uses_huge_pages();
    const ids indptr = qn::take(indptr_in, "indptr"), indices = qn::take(indices_in, "indices");
    const qn::view<double> weights = qn::take(weights_in, "weights");
    const walk_graph walk(indptr, indices, huge_pages);
    const CsrView& g = walk.graph;
    const double* w = validate_weights(weights, g);
    if (start < 0 || start >= g.n) qn::invalid("start must be a valid node id");
    if (goal < -1 || goal >= g.n) qn::invalid("goal must be -1 or a valid node id");
    auto dist = scratch<double>(g.n);
    auto pred = scratch<node>(g.n);
    {
        qn::release_gil nogil;
        qn::graph::fill(dist.get(), g.n, std::numeric_limits<double>::infinity());
        qn::graph::fill<node>(pred.get(), g.n, -1);
        dist[start] = 0.0;
        walk.with_targets(
            [&](const auto* targets) { qn::graph::dijkstra(g, targets, w, start, goal, dist.get(), pred.get()); });
    }
    auto dist_array = array_from(dist.get(), g.n);
    auto pred_array = array_from(pred.get(), g.n);
    return py::make_tuple(dist_array, pred_array);
}

py::array_t<double> all_pairs_dijkstra(const i64_in& indptr_in, const i64_in& indices_in, const f64_in& weights_in) {
    const bool huge_pages = qn::numpy_uses_huge_pages();
    const ids indptr = qn::take(indptr_in, "indptr"), indices = qn::take(indices_in, "indices");
    const qn::view<double> weights = qn::take(weights_in, "weights");
    const walk_graph walk(indptr, indices, huge_pages);
    const CsrView& g = walk.graph;
    const double* w = validate_weights(weights, g);
    auto result = qn::new_array<double>({g.n, g.n});  // n * n * 8 bytes checked first
    double* out = qn::mutable_data(result);
    {
        qn::release_gil nogil;
        // Each source searches straight into its own row.
        walk.with_targets([&](const auto* targets) { qn::graph::all_pairs(g, targets, w, out); });
    }
    return result;
}

py::array_t<std::int64_t> multi_source_bfs_distances(const i64_in& indptr_in, const i64_in& indices_in,
                                                     const i64_in& starts_in) {
    const bool huge_pages = qn::numpy_uses_huge_pages();
    const ids indptr = qn::take(indptr_in, "indptr"), indices = qn::take(indices_in, "indices");
    const ids starts = qn::take(starts_in, "starts");
    const walk_graph walk(indptr, indices, huge_pages);
    const CsrView& g = walk.graph;
    if (starts.ndim != 1) qn::invalid("starts must be a 1D array");
    auto dist = scratch<node>(g.n);
    auto queue = scratch<node>(g.n);
    qn::graph::fill<node>(dist.get(), g.n, -1);
    const std::int64_t* seeds = starts.data;
    ssize seeded = 0;
    for (ssize k = 0; k < starts.length(); ++k) {
        const node s = seeds[k];
        if (s < 0 || s >= g.n) qn::invalid("starts contains an invalid node id");
        if (dist[s] == 0) continue;  // repeated start
        dist[s] = 0;
        queue[seeded++] = s;
    }
    {
        qn::release_gil nogil;
        walk.with_targets(
            [&](const auto* targets) { qn::graph::bfs_distances(g, targets, dist.get(), queue.get(), seeded); });
    }
    return array_from(dist.get(), g.n);
}

// Labels in Kosaraju's numbering: the component that closed last is 0.
template <class Id, class Pos>
py::array_t<std::int64_t> strong_components_with(const CsrView& g, bool huge_pages) {
    qn::graph::strong_storage<Id, Pos> storage(g, huge_pages);
    std::int64_t count = 0;
    csr_fault fault = csr_fault::none;
    {
        qn::release_gil nogil;
        fault = qn::graph::copy_rows(g, storage);
        if (fault == csr_fault::none) count = qn::graph::strong_components(g, storage);
        storage.release_walk();
    }
    if (fault != csr_fault::none) refuse(fault);
    auto labels = qn::new_array<std::int64_t>({g.n});
    std::int64_t* out = qn::mutable_data(labels);
    const auto* state = storage.state.get();
    const std::int64_t last_closing = g.n - count + 1;
    for (std::int64_t v = 0; v < g.n; ++v) out[v] = static_cast<std::int64_t>(state[v].link) - last_closing;
    return labels;
}

py::array_t<std::int64_t> strongly_connected_components(const i64_in& indptr_in, const i64_in& indices_in) {
    const bool huge_pages = qn::numpy_uses_huge_pages();
    const ids indptr = qn::take(indptr_in, "indptr"), indices = qn::take(indices_in, "indices");
    const CsrView g = validate_csr(indptr, indices);
    // Ranks and closing values reach n, edge positions nnz.
    if (g.n <= std::numeric_limits<std::int32_t>::max() && g.nnz <= std::numeric_limits<std::uint32_t>::max())
        return strong_components_with<std::int32_t, std::uint32_t>(g, huge_pages);
    return strong_components_with<std::int64_t, std::int64_t>(g, huge_pages);
}

}  // namespace

PYBIND11_MODULE(_csrwalk, m) {
    qn::look_up_numpy_api();
    m.doc() = "Kernels for the traversal and analysis of graphs in compressed sparse row (CSR) form.";
    m.def("bfs_order", &bfs_order, "indptr"_a, "indices"_a, "start"_a);
    m.def("connected_components", &connected_components, "indptr"_a, "indices"_a);
    m.def("topological_order", &topological_order, "indptr"_a, "indices"_a);
    m.def("dijkstra_weighted", &dijkstra_weighted, "indptr"_a, "indices"_a, "weights"_a, "start"_a, "goal"_a);
    m.def("all_pairs_dijkstra", &all_pairs_dijkstra);  // positional only
    m.def("multi_source_bfs_distances", &multi_source_bfs_distances, "indptr"_a, "indices"_a, "starts"_a);
    m.def("strongly_connected_components", &strongly_connected_components, "indptr"_a, "indices"_a);
}
