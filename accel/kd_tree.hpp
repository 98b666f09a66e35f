// A k-d tree with one node per point and exact k-nearest-neighbour search in
// squared Euclidean distance. Free of Python: points are a row-major float64
// block read through a raw pointer; every position is formed in 64 bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qn::kd {

using index_t = std::int32_t;
using ssize = std::int64_t;

struct Node {
    index_t point = 0;
    index_t axis = 0;
    double split = 0.0;
    const Node* left = nullptr;   // coordinates at or below the split
    const Node* right = nullptr;  // coordinates at or above the split
};

// The tree owns its nodes in one block, in pre-order from the root, so that a
// search descending to the near side reads consecutive memory.
class Tree {
public:
    // Builds over the n rows of `points` (n >= 1); `order` lists 0 .. n-1 and is
    // reordered.
    Tree(const double* points, ssize n, ssize d, index_t* order)
        : nodes_(std::make_unique<Node[]>(static_cast<std::size_t>(n))), points_(points), d_(d) {
        build(order, n, 0);
    }

    const Node* root() const { return nodes_.get(); }

private:
    // The median on the cycling axis is selected, not sorted: both sides only
    // need to lie at or below / at or above the split, and the search never
    // depends on how equal coordinates were arranged.
    const Node* build(index_t* range, ssize count, ssize depth) {
        if (count == 0) return nullptr;
        Node* node = &nodes_[static_cast<std::size_t>(used_++)];
        if (count == 1) {
            node->point = range[0];
            return node;
        }
        const ssize axis = depth % d_;
        const ssize mid = count / 2;
        const double* coordinate = points_ + axis;
        const ssize d = d_;
        std::nth_element(range, range + mid, range + count, [coordinate, d](index_t a, index_t b) {
            return coordinate[static_cast<ssize>(a) * d] < coordinate[static_cast<ssize>(b) * d];
        });
        node->point = range[mid];
        node->axis = static_cast<index_t>(axis);
        node->split = coordinate[static_cast<ssize>(range[mid]) * d];
        node->left = build(range, mid, depth + 1);
        node->right = build(range + mid + 1, count - mid - 1, depth + 1);
        return node;
    }

    std::unique_ptr<Node[]> nodes_;
    const double* points_;
    ssize d_;
    ssize used_ = 0;
};

// A candidate neighbour: squared distance and row.
struct Candidate {
    double distance;
    index_t index;
};

// Smaller distance first, equal distances by row. A NaN distance (only possible
// when the kept points were overwritten with NaN after construction) sorts after
// every number, so the order stays total and the heap well defined.
inline bool before(const Candidate& a, const Candidate& b) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    const bool a_nan = std::isnan(a.distance), b_nan = std::isnan(b.distance);
    if (a_nan != b_nan) return b_nan;
    return a.index < b.index;
}

// Max-heap of at most k candidates under `before`; the top is the worst kept.
class Candidates {
public:
    explicit Candidates(ssize k) : items_(static_cast<std::size_t>(k)), k_(k) {}

    void clear() { size_ = 0; }
    bool full() const { return size_ == k_; }
    double worst() const { return items_[0].distance; }

    void offer(const Candidate& c) {
        if (size_ < k_) {
            sift_up(c);
        } else if (before(c, items_[0])) {
            sift_down(c);
        }
    }

    // Ascending order, written straight into one result row.
    void write_sorted(index_t* indices, double* distances) {
        std::sort_heap(items_.begin(), items_.begin() + size_, before);
        for (ssize c = 0; c < size_; ++c) {
            indices[c] = items_[c].index;
            distances[c] = items_[c].distance;
        }
    }

private:
    void sift_up(const Candidate& c) {
        ssize hole = size_++;
        while (hole > 0) {
            const ssize parent = (hole - 1) / 2;
            if (!before(items_[parent], c)) break;
            items_[hole] = items_[parent];
            hole = parent;
        }
        items_[hole] = c;
    }

    // Replaces the top with c.
    void sift_down(const Candidate& c) {
        ssize hole = 0;
        for (;;) {
            ssize child = 2 * hole + 1;
            if (child >= size_) break;
            if (child + 1 < size_ && before(items_[child], items_[child + 1])) ++child;
            if (!before(c, items_[child])) break;
            items_[hole] = items_[child];
            hole = child;
        }
        items_[hole] = c;
    }

    std::vector<Candidate> items_;
    ssize k_;
    ssize size_ = 0;
};

// Search of one query row. D is the number of features when fixed at compile
// time, 0 when read from `d`. `offset[j]` holds q[j] minus the nearest boundary
// of the current cell on axis j (0 inside), so the sum of their squares, taken
// in feature order like every distance, bounds from below each distance that
// can be computed to a point of the cell: rounding is monotone, and each
// |q[j] - x[j]| of such a point is at least |offset[j]|. A subtree is skipped
// only when that bound is strictly greater than the worst kept candidate.
template <int D>
class Search {
public:
    Search(const double* points, ssize d, Candidates& heap, double* offset)
        : points_(points), d_(D > 0 ? D : d), heap_(heap), offset_(offset) {}

    void run(const Node* root, const double* q) {
        q_ = q;
        heap_.clear();
        std::fill(offset_, offset_ + d_, 0.0);
        visit(root, 0.0);
    }

private:
    double distance(const double* x) const {
        double sum = 0.0;
        if constexpr (D > 0) {
            for (int j = 0; j < D; ++j) {
                const double t = q_[j] - x[j];
                sum += t * t;
            }
        } else {
            // Partial sums only grow: once one exceeds the worst kept candidate the
            // point cannot enter, and the sum so far is returned in its place.
            const bool full = heap_.full();
            const double worst = full ? heap_.worst() : 0.0;
            ssize j = 0;
            for (; j + 4 <= d_; j += 4) {
                const double t0 = q_[j] - x[j], t1 = q_[j + 1] - x[j + 1];
                const double t2 = q_[j + 2] - x[j + 2], t3 = q_[j + 3] - x[j + 3];
                sum += t0 * t0;
                sum += t1 * t1;
                sum += t2 * t2;
                sum += t3 * t3;
                if (full && sum > worst) return sum;
            }
            for (; j < d_; ++j) {
                const double t = q_[j] - x[j];
                sum += t * t;
            }
        }
        return sum;
    }

    double cell_bound() const {
        double sum = 0.0;
        for (ssize j = 0; j < d_; ++j) sum += offset_[j] * offset_[j];
        return sum;
    }

    bool prunable(double bound) const { return heap_.full() && bound > heap_.worst(); }

    // Starts loading a child's point, which is read at a random place of the
    // point array, while this node's distance is computed.
    void prefetch(const Node* child) const {
        if (!child) return;
        const char* row = reinterpret_cast<const char*>(points_ + static_cast<ssize>(child->point) * d_);
        const ssize last = d_ * static_cast<ssize>(sizeof(double)) - 1;
        for (ssize b = 0; b < last; b += 64) __builtin_prefetch(row + b);
        __builtin_prefetch(row + last);  // a row that straddles one more cache line
    }

    void visit(const Node* node, double bound) {
        const Node* left = node->left;
        const Node* right = node->right;
        prefetch(left);
        prefetch(right);
        heap_.offer({distance(points_ + static_cast<ssize>(node->point) * d_), node->point});
        if (!left && !right) return;
        const double diff = q_[node->axis] - node->split;
        const Node* near = diff <= 0.0 ? left : right;
        const Node* far = diff <= 0.0 ? right : left;
        if (near && !prunable(bound)) visit(near, bound);
        if (!far) return;
        // diff squared alone is a bound too, and a cheaper first test.
        if (prunable(diff * diff)) return;
        double& off = offset_[node->axis];
        const double saved = off;
        off = diff;
        const double far_bound = cell_bound();
        if (!prunable(far_bound)) visit(far, far_bound);
        off = saved;
    }

    const double* points_;
    const ssize d_;
    Candidates& heap_;
    double* offset_;
    const double* q_ = nullptr;
};

// Visiting order of the query rows: along a Z-order curve over their bounding
// box, so that consecutive searches walk the same part of the tree and of the
// points while those are still cached. Each row's result is its own, so the
// order never shows in the results.
inline std::vector<ssize> spatial_order(const double* queries, ssize m, ssize d) {
    const ssize dims = std::min<ssize>(d, 63);
    const int bits = static_cast<int>(std::min<ssize>(21, 63 / dims));
    const double cells = static_cast<double>((std::uint64_t{1} << bits) - 1);
    std::vector<double> lo(static_cast<std::size_t>(dims)), scale(static_cast<std::size_t>(dims));
    for (ssize j = 0; j < dims; ++j) {
        double a = queries[j], b = queries[j];
        for (ssize i = 1; i < m; ++i) {
            a = std::min(a, queries[i * d + j]);
            b = std::max(b, queries[i * d + j]);
        }
        // Halves keep the span finite for coordinates near the largest doubles.
        const double half_span = b / 2 - a / 2;
        lo[static_cast<std::size_t>(j)] = a;
        scale[static_cast<std::size_t>(j)] = half_span > 0 ? cells / 2 / half_span : 0.0;
    }
    std::vector<std::pair<std::uint64_t, ssize>> keyed(static_cast<std::size_t>(m));
    for (ssize i = 0; i < m; ++i) {
        std::uint64_t key = 0;
        for (ssize j = 0; j < dims; ++j) {
            double cell = (queries[i * d + j] - lo[static_cast<std::size_t>(j)]) * scale[static_cast<std::size_t>(j)];
            if (!(cell >= 0.0)) cell = 0.0;  // also an overflowed difference times 0
            if (cell > cells) cell = cells;
            const std::uint64_t c = static_cast<std::uint64_t>(cell);
            for (int b = 0; b < bits; ++b) key |= ((c >> b) & 1u) << (b * dims + j);
        }
        keyed[static_cast<std::size_t>(i)] = {key, i};
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<ssize> order(static_cast<std::size_t>(m));
    for (ssize i = 0; i < m; ++i) order[static_cast<std::size_t>(i)] = keyed[static_cast<std::size_t>(i)].second;
    return order;
}

// The k nearest points of each of the m query rows, on the calling thread; row
// i's neighbours go to indices/distances [i*k, (i+1)*k).
template <int D>
void query_rows(const Node* root, const double* points, ssize d, const double* queries, ssize m, ssize k,
                index_t* indices, double* distances) {
    Candidates heap(k);
    std::vector<double> offset(static_cast<std::size_t>(d));
    Search<D> search(points, d, heap, offset.data());
    constexpr ssize few_rows = 32;
    if (m < few_rows) {
        for (ssize i = 0; i < m; ++i) {
            search.run(root, queries + i * d);
            heap.write_sorted(indices + i * k, distances + i * k);
        }
        return;
    }
    for (ssize i : spatial_order(queries, m, d)) {
        search.run(root, queries + i * d);
        heap.write_sorted(indices + i * k, distances + i * k);
    }
}

inline void query(const Node* root, const double* points, ssize d, const double* queries, ssize m, ssize k,
                  index_t* indices, double* distances) {
    switch (d) {
        case 1: return query_rows<1>(root, points, d, queries, m, k, indices, distances);
        case 2: return query_rows<2>(root, points, d, queries, m, k, indices, distances);
        case 3: return query_rows<3>(root, points, d, queries, m, k, indices, distances);
        case 4: return query_rows<4>(root, points, d, queries, m, k, indices, distances);
        default: return query_rows<0>(root, points, d, queries, m, k, indices, distances);
    }
}

}  // namespace qn::kd
