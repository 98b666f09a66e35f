// A k-d tree with one node per point and exact k-nearest-neighbour search in
// squared Euclidean distance. Free of Python: points are a row-major float64
// block read through a raw pointer; every position is formed in 64 bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace qn::kd {

using index_t = std::int32_t;
using ssize = std::int64_t;

struct Node {
    index_t point = 0;
    index_t axis = 0;
    double split = 0.0;
    std::unique_ptr<Node> left;   // coordinates at or below the split
    std::unique_ptr<Node> right;  // coordinates at or above the split

    // Left subtree, right subtree, then this node.
    ~Node() {
        left.reset();
        right.reset();
    }
};

// Builds the subtree of the `count` points listed in `range`, which it reorders.
// The median on the cycling axis is selected, not sorted: both sides only need
// to lie at or below / at or above the split, and the search never depends on
// how equal coordinates were arranged.
inline std::unique_ptr<Node> build(const double* points, ssize d, index_t* range, ssize count, ssize depth) {
    if (count == 0) return nullptr;
    auto node = std::make_unique<Node>();
    if (count == 1) {
        node->point = range[0];
        return node;
    }
    const ssize axis = depth % d;
    const ssize mid = count / 2;
    std::nth_element(range, range + mid, range + count, [points, d, axis](index_t a, index_t b) {
        return points[static_cast<ssize>(a) * d + axis] < points[static_cast<ssize>(b) * d + axis];
    });
    node->point = range[mid];
    node->axis = static_cast<index_t>(axis);
    node->split = points[static_cast<ssize>(range[mid]) * d + axis];
    node->left = build(points, d, range, mid, depth + 1);
    node->right = build(points, d, range + mid + 1, count - mid - 1, depth + 1);
    return node;
}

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

    void visit(const Node* node, double bound) {
        heap_.offer({distance(points_ + static_cast<ssize>(node->point) * d_), node->point});
        const Node* left = node->left.get();
        const Node* right = node->right.get();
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

// The k nearest points of each of the m query rows, rows in order on the calling
// thread; row i's neighbours go to indices/distances [i*k, (i+1)*k).
template <int D>
void query_rows(const Node* root, const double* points, ssize d, const double* queries, ssize m, ssize k,
                index_t* indices, double* distances) {
    Candidates heap(k);
    std::vector<double> offset(static_cast<std::size_t>(d));
    Search<D> search(points, d, heap, offset.data());
    for (ssize i = 0; i < m; ++i) {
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
