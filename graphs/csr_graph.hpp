// Traversals, components and shortest paths of a directed graph in compressed
// sparse row form. Free of Python: raw pointers and counts only, so every kernel
// runs with the interpreter lock released. No recursion anywhere: depth-first
// walks keep their own stacks, so a path of millions of nodes needs no call stack.
#pragma once

#include "common/pages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace qn::graph {

using qn::scattered_scratch;
using node = std::int64_t;

// A validated graph, borrowed for one call: the edges leaving u are
// u -> indices[e] for e in [indptr[u], indptr[u + 1]). The arrays are the
// caller's and are read without the interpreter lock, so another thread may
// rewrite them after they were checked. A kernel reads each bound once and
// checks it where it is used (row_edges), and reads targets either from a
// private copy checked as it was made or, checked where they are used, from
// indices: a rewritten value may make the answer wrong, as the race is, but
// never names memory outside the arrays.
struct CsrView {
    const std::int64_t* indptr;
    const std::int64_t* indices;
    std::int64_t n;
    std::int64_t nnz;
};

// Working storage of `count` elements, left uninitialised; a byte size that
// cannot exist is refused as an allocation failure before anything is asked of
// the allocator.
template <class T>
std::unique_ptr<T[]> scratch(std::int64_t count) {
    static_assert(std::is_trivially_default_constructible_v<T>);
    constexpr std::int64_t limit = std::numeric_limits<std::ptrdiff_t>::max() / static_cast<std::int64_t>(sizeof(T));
    if (count < 0 || count > limit) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[static_cast<std::size_t>(count == 0 ? 1 : count)]);
}

template <class T>
void fill(T* data, std::int64_t count, T value) {
    for (std::int64_t i = 0; i < count; ++i) data[i] = value;
}

inline void prefetch(const void* p) { __builtin_prefetch(p, 0, 1); }

// Prefetches base[i] for an i nobody checked: the address is formed in unsigned
// arithmetic, which cannot overflow, and a prefetch never faults.
template <class T>
inline void prefetch_at(const T* base, std::int64_t i) {
    prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) +
                                           static_cast<std::uintptr_t>(i) * sizeof(T)));
}

// Whether v is a node id of a graph of n nodes.
inline bool is_node(std::int64_t v, std::int64_t n) {
    return static_cast<std::uint64_t>(v) < static_cast<std::uint64_t>(n);
}

// The edge positions [begin, end) of row u (a node id), each bound read once.
// Loops compare them unsigned and pass over a row that ends past nnz, so a
// negative or too large begin lies above the end and no position outside
// indices is named. Passed over by a branch: clamping the end instead makes
// every row wait on a conditional move, which slows a breadth-first walk by
// a tenth.
struct edge_range {
    std::uint64_t begin, end;
};

inline edge_range row_edges(const std::int64_t* indptr, node u) {
    return {static_cast<std::uint64_t>(indptr[u]), static_cast<std::uint64_t>(indptr[u + 1])};
}

// ---------------------------------------------------------------------------
// Breadth first. Nodes are marked when queued, so each enters the queue once;
// the queue is the visit list itself.

// Whether a target a walk read may index per-node storage. The walks read
// either the caller's indices, each target checked here as it is read, or a
// private copy narrowed to 32 bits, whose every value was checked as the copy
// was made (nobody else can write it).
inline bool usable_target(std::int64_t v, std::int64_t n) { return is_node(v, n); }
inline bool usable_target(std::int32_t, std::int64_t) { return true; }

// Continues a breadth-first walk whose queue holds [0, tail) in `queue`;
// `reached(v)` is true for a node already queued and `reach(u, v)` marks v,
// reached over the edge u -> v. `targets` holds the edge targets (see
// usable_target). Returns the final length of the queue.
template <class Target, class Reached, class Reach>
std::int64_t breadth_first(const CsrView& g, const Target* targets, node* queue, std::int64_t tail, Reached reached,
                           Reach reach) {
    const std::int64_t* indptr = g.indptr;
    const std::int64_t n = g.n;  // locals: the stores below could alias g
    const std::uint64_t limit = static_cast<std::uint64_t>(g.nnz);
    // The rows of queued nodes lie anywhere in memory: their bounds are fetched
    // a few places ahead, and their first edges a little later.
    constexpr std::int64_t bounds_ahead = 16, edges_ahead = 8;
    for (std::int64_t head = 0; head < tail; ++head) {
        if (head + bounds_ahead < tail) prefetch(indptr + queue[head + bounds_ahead]);
        if (head + edges_ahead < tail) prefetch_at(targets, indptr[queue[head + edges_ahead]]);
        const node u = queue[head];
        const edge_range edges = row_edges(indptr, u);
        if (edges.end > limit) continue;
        for (std::uint64_t e = edges.begin; e < edges.end; ++e) {
            const Target target = targets[e];
            if (!usable_target(target, n)) continue;
            const node v = target;
            if (!reached(v)) {
                reach(u, v);
                queue[tail++] = v;
            }
        }
    }
    return tail;
}

// The nodes reached from `start` in visiting order, written to `order`
// (room for n); `seen` holds n cleared flags. Returns their number.
template <class Target>
std::int64_t bfs_order(const CsrView& g, const Target* targets, node start, node* order, std::uint8_t* seen) {
    seen[start] = 1;
    order[0] = start;
    return breadth_first(
        g, targets, order, 1, [seen](node v) { return seen[v] != 0; }, [seen](node, node v) { seen[v] = 1; });
}

// Hop distances from the seeded starts: `dist` holds 0 at the starts and -1
// elsewhere, `queue` the starts in [0, seeded).
template <class Target>
void bfs_distances(const CsrView& g, const Target* targets, node* dist, node* queue, std::int64_t seeded) {
    breadth_first(
        g, targets, queue, seeded, [dist](node v) { return dist[v] != -1; },
        [dist](node u, node v) { dist[v] = dist[u] + 1; });
}

// ---------------------------------------------------------------------------
// Weak components by union-find: union by rank, the source's root winning a
// tie, full path compression. Labels are the final roots.

inline node find_root(node* parent, node x) {
    node root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        const node next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

// `parent` (n values) becomes the labels. `rank` holds n bytes: a root of rank
// r has at least 2^r nodes, so a rank never exceeds 62. Reads the caller's
// indices, each target checked as it is read.
inline void weak_components(const CsrView& g, node* parent, std::uint8_t* rank) {
    const std::int64_t n = g.n;
    const std::int64_t* indptr = g.indptr;
    const std::int64_t* indices = g.indices;
    for (node i = 0; i < n; ++i) parent[i] = i;
    fill<std::uint8_t>(rank, n, 0);
    constexpr std::int64_t ahead = 16;  // targets are scattered: fetch their parents early
    const std::uint64_t limit = static_cast<std::uint64_t>(g.nnz);
    for (node u = 0; u < n; ++u) {
        const edge_range edges = row_edges(indptr, u);
        if (edges.begin >= edges.end || edges.end > limit) continue;
        // The root of u changes only through the unions below, which tell it.
        node ru = find_root(parent, u);
        for (std::uint64_t e = edges.begin; e < edges.end; ++e) {
            if (e + ahead < limit) prefetch_at(parent, indices[e + ahead]);
            const node v = indices[e];
            if (!is_node(v, n)) continue;
            const node rv = find_root(parent, v);
            if (ru == rv) continue;
            if (rank[ru] < rank[rv]) {
                parent[ru] = rv;
                ru = rv;
            } else {
                parent[rv] = ru;
                if (rank[ru] == rank[rv]) ++rank[ru];
            }
        }
    }
    for (node i = 0; i < n; ++i) parent[i] = find_root(parent, i);
}

// ---------------------------------------------------------------------------
// Binary min-heap on a growable array; `Less` orders the entries. A bottom-up
// pop lets the hole at the top sink along the smaller children to a leaf (a
// branch-free choice per level) and the last entry rise from there, which is
// rarely far: fewer mispredicted branches while the heap is in cache, but a
// walk to the leaves, which are misses, once it is not.

template <class T, class Less, bool BottomUp = false>
class min_heap {
public:
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    // Entry i in heap order: 0 is the top, 1 and 2 its children.
    const T& at(std::size_t i) const { return items_[i]; }
    void clear() { items_.clear(); }

    void push(const T& item) {
        items_.push_back(item);
        sift_up(items_.size() - 1, item);
    }

    T pop() {
        const T top = items_.front();
        const T last = items_.back();
        items_.pop_back();
        const std::size_t size = items_.size();
        if (size == 0) return top;
        T* h = items_.data();
        std::size_t hole = 0;
        if constexpr (BottomUp) {
            std::size_t child = 1;
            for (; child + 1 < size; child = 2 * hole + 1) {
                child += static_cast<std::size_t>(Less{}(h[child + 1], h[child]));
                h[hole] = h[child];
                hole = child;
            }
            if (child < size) {
                h[hole] = h[child];
                hole = child;
            }
            sift_up(hole, last);
        } else {
            for (;;) {
                std::size_t child = 2 * hole + 1;
                if (child >= size) break;
                if (child + 1 < size && Less{}(h[child + 1], h[child])) ++child;
                if (!Less{}(h[child], last)) break;
                h[hole] = h[child];
                hole = child;
            }
            h[hole] = last;
        }
        return top;
    }

private:
    void sift_up(std::size_t hole, const T& item) {
        T* h = items_.data();
        while (hole > 0) {
            const std::size_t up = (hole - 1) / 2;
            if (!Less{}(item, h[up])) break;
            h[hole] = h[up];
            hole = up;
        }
        h[hole] = item;
    }

    std::vector<T> items_;
};

struct node_less {
    bool operator()(node a, node b) const { return a < b; }
};

// ---------------------------------------------------------------------------
// Topological order (Kahn's method, smallest ready id first): the
// lexicographically smallest order. `in_degree` holds n values; returns the
// number of nodes written to `order`, fewer than n when a cycle remains.
// `targets` as for breadth_first.
template <class Target>
std::int64_t topological_order(const CsrView& g, const Target* targets, node* order, std::int64_t* in_degree) {
    const std::int64_t n = g.n, nnz = g.nnz;
    const std::int64_t* indptr = g.indptr;
    fill<std::int64_t>(in_degree, n, 0);
    for (std::int64_t e = 0; e < nnz; ++e) {
        const Target target = targets[e];
        if (usable_target(target, n)) ++in_degree[target];
    }
    min_heap<node, node_less> ready;
    for (node u = 0; u < n; ++u)
        if (in_degree[u] == 0) ready.push(u);
    std::int64_t count = 0;
    while (!ready.empty()) {
        const node u = ready.pop();
        order[count++] = u;
        const edge_range edges = row_edges(indptr, u);
        if (edges.end > static_cast<std::uint64_t>(nnz)) continue;
        for (std::uint64_t e = edges.begin; e < edges.end; ++e) {
            const Target target = targets[e];
            // Caller's targets rewritten in between may take a count below
            // zero, but it reaches zero once at most: no node is placed twice.
            if (usable_target(target, n) && --in_degree[target] == 0) ready.push(target);
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Dijkstra with lazy deletion: an improvement pushes a new entry and the old
// one is skipped when popped. Entries pop in (distance, id) order, so of two
// nodes at one distance the smaller id is settled first, and because only a
// strict improvement is recorded, a later equal offer never replaces the
// predecessor. Distances are never NaN and never -0.0 (0.0 + -0.0 is 0.0).

struct queue_entry {
    double dist;
    node id;
};

// The pair order. `BranchFree` evaluates both halves, so that a choice between
// two entries compiles without a branch: the better form while the heap is in
// cache, slower once its loads miss.
template <bool BranchFree>
struct entry_less {
    bool operator()(const queue_entry& a, const queue_entry& b) const {
        if constexpr (BranchFree)
            return (a.dist < b.dist) | ((a.dist == b.dist) & (a.id < b.id));
        else
            return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
    }
};

// Graphs beyond the caches fetch rows ahead and pop top-down; small ones pop
// bottom-up, choosing without branches.
template <bool Large>
using dijkstra_queue = min_heap<queue_entry, entry_less<!Large>, !Large>;

constexpr bool large_graph(const CsrView& g) { return g.n > (1 << 16); }

// `dist` holds n values, +inf except 0.0 at `start`; with `Pred`, `pred` holds
// n values of -1. Stops once `goal` is settled (-1: never). `targets` as for
// breadth_first.
template <bool Pred, bool Large, class Target>
void dijkstra_search(const CsrView& g, const Target* targets, const double* weights, node start, node goal,
                     double* dist, node* pred, dijkstra_queue<Large>& queue) {
    const std::int64_t* indptr = g.indptr;
    const std::int64_t n = g.n;
    const std::uint64_t limit = static_cast<std::uint64_t>(g.nnz);
    queue.clear();
    queue.push({0.0, start});
    while (!queue.empty()) {
        const queue_entry top = queue.pop();
        const node u = top.id;
        const double d = top.dist;
        if (d > dist[u]) continue;  // stale
        if (u == goal) break;
        // The next entries to pop have their rows anywhere in memory: fetch the
        // top's row now (its bounds were fetched one step earlier) and the
        // bounds of the entries behind it.
        if (Large && !queue.empty()) {
            const node next = queue.at(0).id;
            const std::int64_t first = indptr[next];
            prefetch_at(targets, first);
            prefetch_at(weights, first);
            const std::size_t behind = queue.size() < 3 ? queue.size() : 3;
            for (std::size_t k = 1; k < behind; ++k) prefetch(indptr + queue.at(k).id);
        }
        const edge_range edges = row_edges(indptr, u);
        if (edges.end > limit) continue;
        for (std::uint64_t e = edges.begin; e < edges.end; ++e) {
            // A weight rewritten below zero (or to NaN) counts as zero: with
            // negative weights a cycle would be improved on for ever. -0.0 turns
            // into 0.0, which leaves d + w as it was, since d is never -0.0.
            const double w = weights[e];
            const double nd = d + (w > 0.0 ? w : 0.0);
            const Target target = targets[e];
            if (!usable_target(target, n)) continue;
            const node v = target;
            if (dist[v] > nd) {
                dist[v] = nd;
                if constexpr (Pred) pred[v] = u;
                queue.push({nd, v});
            }
        }
    }
}

// One search from `start`; `dist` holds n values, +inf except 0.0 at `start`,
// `pred` n values of -1.
template <class Target>
void dijkstra(const CsrView& g, const Target* targets, const double* weights, node start, node goal, double* dist,
              node* pred) {
    if (large_graph(g)) {
        dijkstra_queue<true> queue;
        dijkstra_search<true, true>(g, targets, weights, start, goal, dist, pred, queue);
    } else {
        dijkstra_queue<false> queue;
        dijkstra_search<true, false>(g, targets, weights, start, goal, dist, pred, queue);
    }
}

// Row s of `out` (n x n) gets the distances from s; one queue serves every source.
template <bool Large, class Target>
void all_pairs_rows(const CsrView& g, const Target* targets, const double* weights, double* out) {
    dijkstra_queue<Large> queue;
    for (node s = 0; s < g.n; ++s) {
        double* row = out + s * g.n;
        fill(row, g.n, std::numeric_limits<double>::infinity());
        row[s] = 0.0;
        dijkstra_search<false, Large>(g, targets, weights, s, -1, row, nullptr, queue);
    }
}

template <class Target>
void all_pairs(const CsrView& g, const Target* targets, const double* weights, double* out) {
    if (large_graph(g))
        all_pairs_rows<true>(g, targets, weights, out);
    else
        all_pairs_rows<false>(g, targets, weights, out);
}

// ---------------------------------------------------------------------------
// Strongly connected components in one depth-first walk: Tarjan's low links,
// kept in one value per node as Pearce does. The walk is exactly the first
// pass of Kosaraju's method (roots 0 ... n-1 in order, edges in storage order,
// a node marked when its frame is pushed). A component closes when its first
// visited node finishes, which is the latest finish among its nodes; Kosaraju's
// second pass meets the components by falling latest finish, so its numbers
// are the closing order reversed, and neither reversed edges nor a second pass
// are needed.
//
// link is 0 while a node is unvisited; then its rank among the visited nodes
// whose component is still open, lowered to the smallest rank its edges
// reach; once its component closes, the component's closing value n, n-1, ...
// Closing values stay above every open rank, so an edge into a closed
// component never lowers a link.
//
// The walk is a chain of cache misses: a row, then the state of the node it
// leads to, then that node's row. The state holds the node's first edge
// position beside its link, so one miss brings both. `Id` and `Pos` are 32
// bits whenever node ids and edge positions fit, and rows are then read from
// a narrowed copy of `indices`, in half the lines.
template <class Id, class Pos>
struct node_state {
    Id link;
    Pos first_edge;  // indptr of the node; the state after it holds its end
};

template <class Id, class Pos>
struct strong_storage {
    static constexpr bool narrow = !std::is_same_v<Id, std::int64_t>;

    scattered_scratch<node_state<Id, Pos>> state;  // n + 1
    scattered_scratch<Id> targets;                 // nnz when narrow: indices as Id
    std::unique_ptr<Id[]> nodes;                   // n: walk frames from the front, finished open nodes from the back
    std::unique_ptr<Id[]> frame_rank;              // n: the rank of each frame's node when it was visited
    std::unique_ptr<Pos[]> frame_edge;             // n: the next edge position of each frame

    // `huge_pages`: NumPy's own policy for its large arrays, applied to these.
    strong_storage(const CsrView& g, bool huge_pages)
        : state(g.n + 1, huge_pages), targets(narrow ? g.nnz : 0, huge_pages),
          nodes(scratch<Id>(g.n)), frame_rank(scratch<Id>(g.n)), frame_edge(scratch<Pos>(g.n)) {}

    // All but the states, which hold the result.
    void release_walk() {
        targets.reset();
        nodes.reset();
        frame_rank.reset();
        frame_edge.reset();
    }
};

// What a check of the graph arrays found: bounds that do not start at zero
// and end at nnz, a descent among them, a target outside the graph.
enum class csr_fault { none, bounds, descent, outside };

// Copies the row bounds into the states and, when narrow, the targets, and
// checks the copies as the caller's arrays were checked: those may have been
// rewritten since, and the walk reads the copies only (and, when not narrow,
// the caller's targets, each checked as it is read).
template <class Id, class Pos>
csr_fault copy_rows(const CsrView& g, strong_storage<Id, Pos>& s) {
    const std::int64_t n = g.n;
    node_state<Id, Pos>* state = s.state.get();
    const std::int64_t first = g.indptr[0];
    state[0] = {0, static_cast<Pos>(first)};
    std::int64_t previous = first;
    unsigned descent = 0;
    for (std::int64_t v = 1; v <= n; ++v) {
        const std::int64_t bound = g.indptr[v];
        descent |= static_cast<unsigned>(bound < previous);
        previous = bound;
        state[v] = {0, static_cast<Pos>(bound)};
    }
    if (first != 0 || previous != g.nnz) return csr_fault::bounds;
    if (descent) return csr_fault::descent;
    if constexpr (strong_storage<Id, Pos>::narrow) {
        Id* narrowed = s.targets.get();
        unsigned outside = 0;
        for (std::int64_t e = 0; e < g.nnz; ++e) {
            const std::int64_t target = g.indices[e];
            outside |= static_cast<unsigned>(!is_node(target, n));
            narrowed[e] = static_cast<Id>(target);
        }
        if (outside) return csr_fault::outside;
    }
    return csr_fault::none;
}

// After copy_rows found nothing: leaves each node's closing value in
// s.state[v].link and returns the number of components.
template <class Id, class Pos>
std::int64_t strong_components(const CsrView& g, strong_storage<Id, Pos>& s) {
    constexpr bool narrow = strong_storage<Id, Pos>::narrow;
    const std::int64_t n = g.n;
    node_state<Id, Pos>* state = s.state.get();
    const Id* targets;
    if constexpr (narrow) {
        targets = s.targets.get();
    } else {
        targets = g.indices;
    }
    Id* frame_node = s.nodes.get();
    Id* open_end = s.nodes.get() + n;  // the open nodes are open_end[-open_count] ... open_end[-1]
    Id* frame_rank = s.frame_rank.get();
    Pos* frame_edge = s.frame_edge.get();
    // Frames resume in stack order: their rows and states are fetched this
    // many frames ahead.
    constexpr std::int64_t resume_ahead = 4;

    Id active = 0;                    // visited nodes whose component is still open
    Id closing = static_cast<Id>(n);  // the value of the next component to close
    std::int64_t open_count = 0;      // finished nodes whose component is still open
    for (std::int64_t root = 0; root < n; ++root) {
        if (state[root].link != 0) continue;
        std::int64_t top = 0;
        std::int64_t u = root;
        Pos p = state[root].first_edge;
        Id low = ++active;
        state[root].link = low;
        frame_node[0] = static_cast<Id>(root);
        frame_rank[0] = low;
        for (;;) {
            const Pos end = state[u + 1].first_edge;
            std::int64_t next = -1;
            while (p < end) {
                const std::int64_t w = targets[p++];
                if constexpr (!narrow) {
                    if (!is_node(w, n)) continue;
                }
                const Id reached = state[w].link;
                if (reached == 0) {
                    next = w;
                    break;
                }
                low = std::min(low, reached);
            }
            if (next >= 0) {
                frame_edge[top] = p;
                state[u].link = low;
                u = next;
                p = state[next].first_edge;
                low = ++active;
                state[next].link = low;
                ++top;
                frame_node[top] = static_cast<Id>(next);
                frame_rank[top] = low;
                continue;
            }
            const Id rank = frame_rank[top];
            if (low == rank) {
                // u was visited first in its component: the open nodes that
                // finished after its visit close with it.
                const std::int64_t open_before = static_cast<std::int64_t>(rank) - 1 - top;
                for (; open_count > open_before; --open_count) state[open_end[-open_count]].link = closing;
                state[u].link = closing;
                low = closing;  // lowers no parent
                --closing;
                active = rank - 1;
            } else {
                state[u].link = low;
                ++open_count;
                open_end[-open_count] = static_cast<Id>(u);
            }
            if (top == 0) break;
            --top;
            if (top >= resume_ahead) {
                prefetch(targets + frame_edge[top - resume_ahead]);
                prefetch(state + frame_node[top - resume_ahead]);
            }
            u = frame_node[top];
            p = frame_edge[top];
            low = std::min(state[u].link, low);
        }
    }
    return n - static_cast<std::int64_t>(closing);
}

}  // namespace qn::graph
