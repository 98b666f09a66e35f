import heapq
import math
import threading
import time
from collections import deque

import numpy as np
import pytest

from conftest import run_child
from quillnest.graphs import _csrwalk as cw

sparse = pytest.importorskip("scipy.sparse")
csgraph = pytest.importorskip("scipy.sparse.csgraph")


# ---------------------------------------------------------------------------
# Graphs and plain oracles.


def csr(n, edges, weights=None):
    """CSR arrays of `edges` (u, v) in the given order (storage order kept per row)."""
    counts = np.zeros(n + 1, dtype=np.int64)
    for u, _ in edges:
        counts[u + 1] += 1
    indptr = np.cumsum(counts)
    slots = indptr[:-1].copy()
    indices = np.empty(len(edges), dtype=np.int64)
    w = np.empty(len(edges))
    for k, (u, v) in enumerate(edges):
        indices[slots[u]] = v
        if weights is not None:
            w[slots[u]] = weights[k]
        slots[u] += 1
    return (indptr, indices, w) if weights is not None else (indptr, indices)


def random_graph(n, m, seed, dag=False, weighted=False):
    rng = np.random.default_rng(seed)
    u = rng.integers(0, n, m)
    v = rng.integers(0, n, m)
    if dag:
        keep = u != v
        u, v = np.minimum(u, v)[keep], np.maximum(u, v)[keep]
        relabel = rng.permutation(n)  # a DAG whose order is not simply 0..n-1
        u, v = relabel[u], relabel[v]
    edges = list(zip(u.tolist(), v.tolist()))
    if weighted:
        w = rng.choice([0.0, 0.5, 1.0, 1.5, 2.0], size=len(edges))  # many ties
        return csr(n, edges, w)
    return csr(n, edges)


def rows(indptr, indices):
    return [indices[indptr[u]:indptr[u + 1]].tolist() for u in range(len(indptr) - 1)]


def bfs_oracle(indptr, indices, start):
    adj = rows(indptr, indices)
    seen, order, queue = {start}, [], deque([start])
    while queue:
        u = queue.popleft()
        order.append(u)
        for v in adj[u]:
            if v not in seen:
                seen.add(v)
                queue.append(v)
    return order


def union_find_oracle(indptr, indices):
    """Union by rank (source's root wins ties); labels are the final roots."""
    n = len(indptr) - 1
    parent, rank = list(range(n)), [0] * n

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for u, targets in enumerate(rows(indptr, indices)):
        for v in targets:
            ru, rv = find(u), find(v)
            if ru == rv:
                continue
            if rank[ru] < rank[rv]:
                parent[ru] = rv
            else:
                parent[rv] = ru
                if rank[ru] == rank[rv]:
                    rank[ru] += 1
    return [find(i) for i in range(n)]


def dijkstra_oracle(indptr, indices, weights, start, goal=-1):
    """Textbook lazy-deletion Dijkstra; heapq orders (distance, node) pairs."""
    n = len(indptr) - 1
    dist, pred = [math.inf] * n, [-1] * n
    dist[start] = 0.0
    heap = [(0.0, start)]
    while heap:
        d, u = heapq.heappop(heap)
        if d > dist[u]:
            continue
        if u == goal:
            break
        for e in range(indptr[u], indptr[u + 1]):
            v, nd = int(indices[e]), d + float(weights[e])
            if dist[v] > nd:
                dist[v], pred[v] = nd, u
                heapq.heappush(heap, (nd, v))
    return np.array(dist), np.array(pred)


def kosaraju_oracle(indptr, indices):
    """Kosaraju's two passes step by step: pass 1 depth first with a stack of
    (node, next edge position) pairs, recording each edge reversed as it is
    examined; pass 2 labels along the reversed edges from the last finished node."""
    indptr, indices = [int(x) for x in indptr], [int(x) for x in indices]
    n = len(indptr) - 1
    reverse = [[] for _ in range(n)]
    visited = [False] * n
    component = [-1] * n
    finish = []
    for i in range(n):
        if visited[i]:
            continue
        visited[i] = True
        stack = [[i, indptr[i]]]
        while stack:
            u, p = stack[-1]
            if p == indptr[u + 1]:
                finish.append(u)
                stack.pop()
                continue
            stack[-1][1] = p + 1
            v = indices[p]
            reverse[v].append(u)
            if not visited[v]:
                visited[v] = True
                stack.append([v, indptr[v]])
    c = 0
    while finish:
        u = finish.pop()
        if component[u] != -1:
            continue
        component[u] = c
        stack = [u]
        while stack:
            x = stack.pop()
            for y in reverse[x]:
                if component[y] == -1:
                    component[y] = c
                    stack.append(y)
        c += 1
    return component


def scipy_matrix(indptr, indices, data=None):
    n = len(indptr) - 1
    data = np.ones(len(indices)) if data is None else data
    return sparse.csr_matrix((data, indices, indptr), shape=(n, n))


def same_partition(a, b):
    """Labels a and b induce the same partition of the nodes."""
    a, b = np.asarray(a), np.asarray(b)
    pairs = set(zip(a.tolist(), b.tolist()))
    return len(pairs) == len(set(a.tolist())) == len(set(b.tolist()))


GRAPHS = [(1, 0, 0), (5, 3, 1), (40, 60, 2), (200, 150, 3), (200, 800, 4), (1000, 3000, 5)]


# ---------------------------------------------------------------------------
# Traversals and components against oracles.


@pytest.mark.parametrize("n,m,seed", GRAPHS)
def test_bfs_matches_oracle_and_scipy(n, m, seed):
    indptr, indices = random_graph(n, m, seed)
    for start in {0, n // 2, n - 1}:
        got = cw.bfs_order(indptr, indices, start)
        assert got.dtype == np.int64 and got.flags.c_contiguous
        assert got.tolist() == bfs_oracle(indptr, indices, start)
    # SciPy visits sorted adjacency without duplicates the same way.
    g = scipy_matrix(indptr, indices)
    g.sum_duplicates()
    g.sort_indices()
    sorted_ptr, sorted_idx = g.indptr.astype(np.int64), g.indices.astype(np.int64)
    ref = csgraph.breadth_first_order(g, 0, directed=True, return_predecessors=False)
    assert cw.bfs_order(sorted_ptr, sorted_idx, 0).tolist() == ref.tolist()


@pytest.mark.parametrize("n,m,seed", GRAPHS)
def test_multi_source_distances_match_scipy(n, m, seed):
    indptr, indices = random_graph(n, m, seed)
    rng = np.random.default_rng(seed)
    starts = rng.integers(0, n, 3)
    got = cw.multi_source_bfs_distances(indptr, indices, np.concatenate([starts, starts[:1]]))
    hops = csgraph.shortest_path(scipy_matrix(indptr, indices), unweighted=True, directed=True, indices=starts)
    ref = hops.min(axis=0)
    assert got.tolist() == np.where(np.isinf(ref), -1, ref).astype(np.int64).tolist()


@pytest.mark.parametrize("n,m,seed", GRAPHS)
def test_weak_components(n, m, seed):
    indptr, indices = random_graph(n, m, seed)
    got = cw.connected_components(indptr, indices)
    assert got.tolist() == union_find_oracle(indptr, indices)
    _, ref = csgraph.connected_components(scipy_matrix(indptr, indices), directed=True, connection="weak")
    assert same_partition(got, ref)


@pytest.mark.parametrize("n,edges,labels", [
    (3, [(1, 0)], [1, 1, 2]),
    (3, [(0, 1)], [0, 0, 2]),
    (3, [(2, 1), (1, 0)], [1, 1, 1]),
    (4, [(0, 1), (2, 3), (3, 1)], [2, 2, 2, 2]),  # rows in node order: 3 -> 1 joins two rank-1 roots
])
def test_weak_component_labels_are_final_roots(n, edges, labels):
    assert cw.connected_components(*csr(n, edges)).tolist() == labels


@pytest.mark.parametrize("n,m,seed", GRAPHS + [(300, 2000, 6)])
def test_strong_components(n, m, seed):
    indptr, indices = random_graph(n, m, seed)
    got = cw.strongly_connected_components(indptr, indices)
    assert got.tolist() == kosaraju_oracle(indptr, indices)
    _, ref = csgraph.connected_components(scipy_matrix(indptr, indices), directed=True, connection="strong")
    assert same_partition(got, ref)
    # Numbered in a topological order of the condensed graph.
    src = np.repeat(np.arange(n), np.diff(indptr))
    assert np.all(got[src] <= got[indices])


@pytest.mark.parametrize("edges,expected", [
    ([(0, 1), (1, 2)], [0, 1, 2]),
    ([(2, 1), (1, 0)], [2, 1, 0]),
    ([(0, 1), (1, 2), (2, 0)], [0, 0, 0]),
])
def test_strong_component_numbering(edges, expected):
    assert cw.strongly_connected_components(*csr(3, edges)).tolist() == expected


def shuffled_graph(n, m, seed, loops=0, repeats=0):
    """Random edges with `loops` self-loops and `repeats` second copies of drawn edges, stored in random order."""
    rng = np.random.default_rng(seed)
    u, v = rng.integers(0, n, m), rng.integers(0, n, m)
    looped = rng.integers(0, n, loops)
    again = rng.integers(0, m, repeats)
    u = np.concatenate([u, looped, u[again]])
    v = np.concatenate([v, looped, v[again]])
    order = rng.permutation(len(u))
    return csr(n, list(zip(u[order].tolist(), v[order].tolist())))


def planted_graph(sizes, inner, between, seed):
    """Blocks of the given sizes with `inner` random edges per node inside each block and `between`
    edges joining random nodes of the whole graph; node ids shuffled, so blocks are not id ranges."""
    rng = np.random.default_rng(seed)
    relabel = rng.permutation(sum(sizes))
    edges, first = [], 0
    for size in sizes:
        k = size * inner
        edges += zip((first + rng.integers(0, size, k)).tolist(), (first + rng.integers(0, size, k)).tolist())
        first += size
    edges += zip(rng.integers(0, first, between).tolist(), rng.integers(0, first, between).tolist())
    rng.shuffle(edges)
    return csr(first, [(int(relabel[a]), int(relabel[b])) for a, b in edges])


STRONG_GRAPHS = {
    "sparse, many singletons": lambda: shuffled_graph(300, 200, 11, loops=30, repeats=30),
    "near one edge per node": lambda: shuffled_graph(2000, 2000, 12, loops=100, repeats=200),
    "giant component forming": lambda: shuffled_graph(4000, 6000, 13, loops=100, repeats=300),
    "giant component": lambda: shuffled_graph(3000, 12000, 14, loops=60, repeats=600),
    "larger, deep walks": lambda: shuffled_graph(20000, 40000, 20, loops=500, repeats=2000),
    "dense": lambda: shuffled_graph(40, 1200, 15, loops=20, repeats=400),
    "denser": lambda: shuffled_graph(150, 9000, 16, loops=50, repeats=3000),
    "mostly isolated nodes": lambda: shuffled_graph(600, 80, 17, loops=40, repeats=20),
    "planted blocks": lambda: planted_graph([1, 5, 40, 3, 200, 2, 17, 600, 1, 9], 2, 500, 18),
    "planted blocks, few links": lambda: planted_graph([30] * 40 + [1] * 50, 3, 60, 19),
}


@pytest.mark.parametrize("name", STRONG_GRAPHS)
def test_strong_components_follow_both_passes(name):
    indptr, indices = STRONG_GRAPHS[name]()
    n = len(indptr) - 1
    got = cw.strongly_connected_components(indptr, indices)
    assert got.dtype == np.int64 and got.shape == (n,) and got.flags.c_contiguous and got.flags.owndata
    assert got.tolist() == kosaraju_oracle(indptr, indices)
    _, ref = csgraph.connected_components(scipy_matrix(indptr, indices), directed=True, connection="strong")
    assert same_partition(got, ref)


def test_strong_component_graphs_have_loops_and_repeated_edges():
    """The table above is meant to hold self-loops and repeated edges, not merely allow them."""
    for name, make in STRONG_GRAPHS.items():
        indptr, indices = make()
        src = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr))
        pairs = src * (len(indptr) - 1) + indices
        assert np.any(src == indices) and len(np.unique(pairs)) < len(pairs), name


@pytest.mark.parametrize("n,edges,expected", [
    (1, [], [0]),
    (5, [], [4, 3, 2, 1, 0]),  # each isolated node finishes before the next one starts
    (1, [(0, 0), (0, 0)], [0]),
    (4, [(2, 2)], [3, 2, 1, 0]),
    (6, [(1, 3), (3, 1), (4, 4)], [4, 3, 2, 3, 1, 0]),
    (4, [(0, 1), (1, 0), (2, 3), (3, 2), (2, 0)], [1, 1, 0, 0]),
    # 0's later edge leads into {1, 2}, closed before 0 finishes: it must not pull 0 in.
    (3, [(0, 1), (1, 2), (2, 1), (0, 2)], [0, 1, 1]),
    (4, [(0, 1), (1, 2), (2, 0), (1, 3), (3, 1)], [0, 0, 0, 0]),
])
def test_strong_component_small_graphs(n, edges, expected):
    assert kosaraju_oracle(*csr(n, edges)) == expected
    assert cw.strongly_connected_components(*csr(n, edges)).tolist() == expected


def test_strong_components_let_python_run_during_the_walk():
    rng = np.random.default_rng(6)
    n, m = 500_000, 3_000_000
    indptr = np.concatenate([[0], np.cumsum(np.bincount(rng.integers(0, n, m), minlength=n))])
    indices = rng.integers(0, n, m)
    serial = cw.strongly_connected_components(indptr, indices)
    stamps, stop = [], threading.Event()

    def python_work():
        k = 0
        while not stop.is_set():
            k += 1
            if k % 200 == 0:
                stamps.append(time.perf_counter())

    ticker = threading.Thread(target=python_work)
    ticker.start()
    try:
        t0 = time.perf_counter()
        got = cw.strongly_connected_components(indptr, indices)
        t1 = time.perf_counter()
    finally:
        stop.set()
        ticker.join()
    np.testing.assert_array_equal(got, serial)
    quarter = (t1 - t0) / 4
    assert any(t0 + quarter < s < t1 - quarter for s in stamps), (t1 - t0, len(stamps))


def test_strong_components_of_million_node_graphs():
    """Closed-form labels of graphs deep enough to overflow any call stack."""
    proc = run_child("""
        import numpy as np
        from quillnest.graphs import _csrwalk as cw

        def rows(targets_of, n):
            # CSR from one target list per node, given as (source, target) arrays sorted by source.
            src, dst = targets_of
            indptr = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]).astype(np.int64)
            return indptr, dst.astype(np.int64)

        n = 10**6
        ids = np.arange(n)
        rng = np.random.default_rng(5)
        walk = rng.permutation(n)  # walk[i] -> walk[i + 1]
        order = np.argsort(walk[:-1], kind="stable")
        path = rows((walk[:-1][order], walk[1:][order]), n)
        got = cw.strongly_connected_components(*path)
        expected = np.empty(n, np.int64)
        expected[walk] = ids  # a path has one topological order
        assert (got == expected).all()

        ring = rows((np.sort(walk), np.roll(walk, -1)[np.argsort(walk)]), n)
        assert (cw.strongly_connected_components(*ring) == 0).all()

        lone = (np.zeros(n + 1, np.int64), np.zeros(0, np.int64))
        assert (cw.strongly_connected_components(*lone) == ids[::-1]).all()

        # A path 0 -> 1 -> ... with a forward shortcut from every node: the shortcuts
        # reach components that closed long before, and change nothing.
        ahead = np.minimum(ids + 2 + rng.integers(0, 1000, n), n - 1)
        src = np.repeat(ids[:-1], 2)
        dst = np.stack([ids[1:], ahead[:-1]], axis=1).ravel()
        assert (cw.strongly_connected_components(*rows((src, dst), n)) == ids).all()

        # Pairs {2k, 2k+1} joined 2k+1 -> 2k+2, the edge back inside the pair stored first or last.
        k = ids[: n // 2]
        for back_first in (True, False):
            src = np.concatenate([2 * k, 2 * k + 1, 2 * k[:-1] + 1])
            dst = np.concatenate([2 * k + 1, 2 * k, 2 * k[:-1] + 2])
            rank = np.concatenate([np.zeros(n // 2), np.zeros(n // 2) if back_first else np.ones(n // 2),
                                   np.ones(n // 2 - 1) if back_first else np.zeros(n // 2 - 1)])
            order = np.lexsort((rank, src))
            assert (cw.strongly_connected_components(*rows((src[order], dst[order]), n)) == ids // 2).all()
        # The same pairs joined the other way, 2k -> 2k-1: the last pair comes first.
        src = np.concatenate([2 * k, 2 * k + 1, 2 * k[1:]])
        dst = np.concatenate([2 * k + 1, 2 * k, 2 * k[1:] - 1])
        order = np.argsort(src, kind="stable")
        assert (cw.strongly_connected_components(*rows((src[order], dst[order]), n)) == n // 2 - 1 - ids // 2).all()
        print("million ok")
    """)
    assert proc.returncode == 0 and "million ok" in proc.stdout, proc.stderr[-3000:]


@pytest.mark.parametrize("n,m,seed", [(1, 0, 0), (6, 8, 1), (50, 120, 2), (400, 2000, 3)])
def test_topological_order_is_lexicographically_smallest(n, m, seed):
    nx = pytest.importorskip("networkx")
    indptr, indices = random_graph(n, m, seed, dag=True)
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    src = np.repeat(np.arange(n), np.diff(indptr))
    g.add_edges_from(zip(src.tolist(), indices.tolist()))
    assert cw.topological_order(indptr, indices).tolist() == list(nx.lexicographical_topological_sort(g))


@pytest.mark.parametrize("n,edges", [
    (3, [(0, 1), (1, 2), (2, 0)]),
    (4, [(0, 1), (3, 3)]),  # a self-loop
    (5, [(0, 1), (1, 2), (3, 4), (4, 3)]),
])
def test_topological_order_reports_a_cycle(n, edges):
    with pytest.raises(ValueError, match=r"^graph contains a directed cycle$"):
        cw.topological_order(*csr(n, edges))


def test_small_cases():
    assert cw.bfs_order(*csr(3, [(0, 1), (0, 2), (1, 2)]), 0).tolist() == [0, 1, 2]
    assert cw.bfs_order(*csr(3, [(0, 1), (0, 2), (1, 2)]), 2).tolist() == [2]
    assert cw.multi_source_bfs_distances(*csr(3, [(0, 1), (1, 2)]), [2, 2, 0]).tolist() == [0, 1, 0]
    assert cw.topological_order(*csr(3, [(2, 0), (2, 1)])).tolist() == [2, 0, 1]
    assert cw.topological_order(*csr(4, [])).tolist() == [0, 1, 2, 3]


# ---------------------------------------------------------------------------
# Shortest paths.


@pytest.mark.parametrize("n,m,seed", GRAPHS)
def test_dijkstra_matches_oracle_and_scipy(n, m, seed):
    indptr, indices, w = random_graph(n, m, seed, weighted=True)
    for start in {0, n - 1}:
        dist, pred = cw.dijkstra_weighted(indptr, indices, w, start, -1)
        ref_dist, ref_pred = dijkstra_oracle(indptr, indices, w, start)
        assert dist.dtype == np.float64 and pred.dtype == np.int64
        np.testing.assert_array_equal(dist, ref_dist)
        np.testing.assert_array_equal(pred, ref_pred)
    # SciPy drops explicit zeros, so compare distances on positive weights.
    wp = w + 0.25
    dist, _ = cw.dijkstra_weighted(indptr, indices, wp, 0, -1)
    np.testing.assert_allclose(dist, csgraph.dijkstra(scipy_matrix(indptr, indices, wp), indices=0), rtol=1e-12)


@pytest.mark.parametrize("n,m,seed", [(30, 90, 7), (200, 800, 8)])
def test_dijkstra_goal_stop(n, m, seed):
    indptr, indices, w = random_graph(n, m, seed, weighted=True)
    full, _ = cw.dijkstra_weighted(indptr, indices, w, 0, -1)
    for goal in range(n):
        dist, pred = cw.dijkstra_weighted(indptr, indices, w, 0, goal)
        ref_dist, ref_pred = dijkstra_oracle(indptr, indices, w, 0, goal)
        np.testing.assert_array_equal(dist, ref_dist)
        np.testing.assert_array_equal(pred, ref_pred)
        assert dist[goal] == full[goal]


def test_dijkstra_tie_rule_and_small_cases():
    dist, pred = cw.dijkstra_weighted(*csr(4, [(0, 1), (0, 2), (1, 3), (2, 3)], [1.0] * 4), 0, -1)
    assert dist.tolist() == [0, 1, 1, 2] and pred.tolist() == [-1, 0, 0, 1]
    dist, pred = cw.dijkstra_weighted(*csr(3, [(0, 1), (0, 2), (2, 1)], [5.0, 1.0, 1.0]), 0, -1)
    assert dist.tolist() == [0, 2, 1] and pred.tolist() == [-1, 2, 0]
    dist, pred = cw.dijkstra_weighted(*csr(3, [(0, 1), (1, 2)], [1.0, 1.0]), 1, 1)
    assert dist.tolist() == [math.inf, 0, math.inf] and pred.tolist() == [-1, -1, -1]
    # A sum that overflows to infinity never improves a distance.
    dist, pred = cw.dijkstra_weighted(*csr(3, [(0, 1), (1, 2)], [1e308, 1e308]), 0, -1)
    assert dist.tolist() == [0, 1e308, math.inf] and pred.tolist() == [-1, 0, -1]
    # -0.0 is a valid weight and leaves no negative zero behind.
    dist, _ = cw.dijkstra_weighted(*csr(2, [(0, 1)], [-0.0]), 0, -1)
    assert math.copysign(1.0, dist[1]) == 1.0


@pytest.mark.parametrize("n,m,seed", [(1, 0, 0), (25, 60, 1), (120, 500, 2)])
def test_all_pairs(n, m, seed):
    indptr, indices, w = random_graph(n, m, seed, weighted=True)
    got = cw.all_pairs_dijkstra(indptr, indices, w)
    assert got.shape == (n, n) and got.dtype == np.float64 and got.flags.c_contiguous
    for s in range(n):
        np.testing.assert_array_equal(got[s], dijkstra_oracle(indptr, indices, w, s)[0])
    wp = w + 0.25
    np.testing.assert_allclose(cw.all_pairs_dijkstra(indptr, indices, wp),
                               csgraph.dijkstra(scipy_matrix(indptr, indices, wp)), rtol=1e-12)
    assert cw.all_pairs_dijkstra(*csr(2, [(0, 1)], [2.5])).tolist() == [[0, 2.5], [math.inf, 0]]


# ---------------------------------------------------------------------------
# Empty graphs, checks and their order.

EMPTY = (np.array([0]), np.array([], dtype=np.int64))


def test_graph_of_zero_nodes():
    for f in (cw.connected_components, cw.topological_order, cw.strongly_connected_components):
        r = f(*EMPTY)
        assert r.dtype == np.int64 and r.shape == (0,)
    assert cw.multi_source_bfs_distances(*EMPTY, []).shape == (0,)
    assert cw.all_pairs_dijkstra(*EMPTY, []).shape == (0, 0)
    with pytest.raises(ValueError, match=r"^start must be a valid node id$"):
        cw.bfs_order(*EMPTY, 0)
    with pytest.raises(ValueError, match=r"^start must be a valid node id$"):
        cw.dijkstra_weighted(*EMPTY, [], 0, -1)


def call_all(indptr, indices):
    """Every function on one graph, with otherwise good arguments."""
    w = np.ones(np.asarray(indices).size) if np.ndim(indices) == 1 else np.ones(1)
    return [lambda: cw.bfs_order(indptr, indices, 0), lambda: cw.connected_components(indptr, indices),
            lambda: cw.topological_order(indptr, indices), lambda: cw.dijkstra_weighted(indptr, indices, w, 0, -1),
            lambda: cw.all_pairs_dijkstra(indptr, indices, w),
            lambda: cw.multi_source_bfs_distances(indptr, indices, [0]),
            lambda: cw.strongly_connected_components(indptr, indices)]


@pytest.mark.parametrize("indptr,indices,message", [
    ([], [], "indptr must be a non-empty 1D array"),
    ([[0, 1]], [0], "indptr must be a non-empty 1D array"),
    (5, [0], "indptr must be a non-empty 1D array"),
    ([0, 1], [[0]], "indices must be a 1D array"),
    ([1, 2], [0, 0], "indptr must start at zero and end at len(indices)"),
    ([0, 1, 3], [0, 1], "indptr must start at zero and end at len(indices)"),
    ([0, 2, 1, 2], [0, 0], "indptr must be non-decreasing and non-negative"),
    ([0, -1, 2], [0, 0], "indptr must be non-decreasing and non-negative"),
    ([0, 1, 2], [0, 2], "indices contain a node outside the graph"),
    ([0, 1, 2], [-1, 0], "indices contain a node outside the graph"),
    ([0, 1, 2, 2, 3], [0, 1, 2 ** 62], "indices contain a node outside the graph"),
])
def test_graph_checks(indptr, indices, message):
    for f in call_all(indptr, indices):
        with pytest.raises(ValueError) as info:
            f()
        assert str(info.value) == message


def test_checks_in_order():
    indptr, indices = csr(3, [(0, 1), (1, 2)])

    def message(f, *args):
        with pytest.raises(ValueError) as info:
            f(*args)
        return str(info.value)

    bad_w = "weights must be finite and non-negative"
    for w in ([1.0], np.ones((2, 1)), [1.0, 1.0, 1.0]):
        assert message(cw.dijkstra_weighted, indptr, indices, w, 0, -1) == "weights must be a 1D array matching indices"
        assert message(cw.all_pairs_dijkstra, indptr, indices, w) == "weights must be a 1D array matching indices"
    for bad in (-1e-300, math.nan, math.inf, -math.inf):
        assert message(cw.dijkstra_weighted, indptr, indices, [1.0, bad], 7, -5) == bad_w
        assert message(cw.all_pairs_dijkstra, indptr, indices, [bad, 1.0]) == bad_w
    assert message(cw.dijkstra_weighted, indptr, indices, [1.0, 1.0], 3, -2) == "start must be a valid node id"
    for goal in (-2, 3):
        assert message(cw.dijkstra_weighted, indptr, indices, [1.0, 1.0], 0, goal) == (
            "goal must be -1 or a valid node id")
    assert message(cw.dijkstra_weighted, [0, 1], [5], [math.nan], 9, 9) == "indices contain a node outside the graph"
    for start in (-1, 3):
        assert message(cw.bfs_order, indptr, indices, start) == "start must be a valid node id"
    assert message(cw.multi_source_bfs_distances, indptr, indices, [[0]]) == "starts must be a 1D array"
    for starts in ([0, 7], [3], [-1, 99]):
        assert message(cw.multi_source_bfs_distances, indptr, indices, starts) == "starts contains an invalid node id"


def test_registration_order_and_signature_only_docstrings():
    names = ["bfs_order", "connected_components", "topological_order", "dijkstra_weighted", "all_pairs_dijkstra",
             "multi_source_bfs_distances", "strongly_connected_components"]
    assert cw.__doc__ and "CSR" in cw.__doc__
    assert [k for k in vars(cw) if not k.startswith("__")] == names
    for name in names:
        doc = getattr(cw, name).__doc__
        first = "arg0" if name == "all_pairs_dijkstra" else "indptr"
        assert doc.startswith(f"{name}({first}: ") and doc.endswith("\n") and doc.count("\n") == 1


def test_argument_binding():
    indptr, indices = csr(3, [(0, 1), (1, 2)])
    assert cw.bfs_order(indptr=indptr.tolist(), indices=indices.astype(np.float32), start=1).tolist() == [1, 2]
    assert cw.dijkstra_weighted(indptr=indptr, indices=indices, weights=[1, 2], start=0, goal=-1)[0].tolist() == [0, 1, 3]
    with pytest.raises(TypeError):
        cw.all_pairs_dijkstra(indptr, indices, weights=[1.0, 1.0])
    with pytest.raises(TypeError):
        cw.bfs_order(indptr, indices, 0.0)
    with pytest.raises(TypeError):
        cw.dijkstra_weighted(indptr, indices, [1.0, 1.0], 0)
    # Inputs are left as they were.
    before = indptr.copy(), indices.copy()
    cw.strongly_connected_components(indptr, indices)
    cw.connected_components(indptr, indices)
    assert np.array_equal(before[0], indptr) and np.array_equal(before[1], indices)


# ---------------------------------------------------------------------------
# Long paths and cycles: no recursion, so no stack overflow; huge results refused.


def test_deep_paths_and_cycles():
    proc = run_child("""
        import numpy as np
        from quillnest.graphs import _csrwalk as cw
        n = 10**6
        ptr = np.arange(n + 1, dtype=np.int64)
        forward = np.append(np.arange(1, n, dtype=np.int64), 0)  # cycle 0 -> 1 -> ... -> n-1 -> 0
        backward = np.append(n - 1, np.arange(0, n - 1, dtype=np.int64))  # cycle in the other direction
        ids = np.arange(n)
        for cyc, first in ((forward, 0), (backward, 0)):
            assert (cw.strongly_connected_components(ptr, cyc) == 0).all()
            assert (cw.connected_components(ptr, cyc) == cw.connected_components(ptr, cyc)[0]).all()
            assert len(cw.bfs_order(ptr, cyc, 0)) == n
            d, p = cw.dijkstra_weighted(ptr, cyc, np.ones(n), 0, -1)
            assert d.max() == n - 1
        # Paths: drop the closing edge.
        fptr = np.append(np.arange(n, dtype=np.int64), n - 1)
        fpath = forward[:-1]
        bptr = np.concatenate([[0], np.arange(n, dtype=np.int64)])
        bpath = backward[1:]
        assert (cw.strongly_connected_components(fptr, fpath) == ids).all()
        assert (cw.strongly_connected_components(bptr, bpath) == ids[::-1]).all()
        assert (cw.topological_order(fptr, fpath) == ids).all()
        assert (cw.topological_order(bptr, bpath) == ids[::-1]).all()
        assert (cw.multi_source_bfs_distances(fptr, fpath, [0]) == ids).all()
        assert (cw.multi_source_bfs_distances(bptr, bpath, [n - 1]) == ids[::-1]).all()
        print("deep ok")
    """)
    assert proc.returncode == 0 and "deep ok" in proc.stdout, proc.stderr[-3000:]


def test_all_pairs_result_too_large_is_memory_error():
    proc = run_child("""
        import numpy as np
        from quillnest.graphs import _csrwalk as cw
        try:  # 2e6 nodes: a 32 TB result
            cw.all_pairs_dijkstra(np.zeros(2 * 10**6 + 1, dtype=np.int64), np.zeros(0, dtype=np.int64), [])
        except MemoryError:
            print("memory error")
    """)
    assert proc.returncode == 0 and "memory error" in proc.stdout, proc.stderr[-3000:]


# ---------------------------------------------------------------------------
# Python code a call runs itself: NumPy's huge-page switch may have been replaced.


def test_replaced_huge_page_switch_that_changes_starts():
    """The replacement sets starts' dtype to int8 (eight times as many values in
    the same bytes) and grows it; the call raises or answers for the starts it
    was given, on a small graph and on one whose narrowed targets span enough
    bytes for huge pages."""
    proc = run_child("""
        import warnings
        import numpy as np
        import numpy._core.multiarray as multiarray
        from scipy import sparse
        from scipy.sparse import csgraph
        from quillnest.graphs import _csrwalk as cw

        warnings.simplefilter("ignore")  # setting .dtype is deprecated

        def hop_oracle(indptr, indices, starts):
            n = len(indptr) - 1
            g = sparse.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(n, n))
            hops = csgraph.shortest_path(g, unweighted=True, directed=True, indices=starts).min(axis=0)
            return np.where(np.isinf(hops), -1, hops).astype(np.int64)

        original = multiarray._get_madvise_hugepage
        calls = []
        rng = np.random.default_rng(11)
        for n, m in ((40, 90), (300_000, 1_100_000)):
            indptr = np.concatenate([[0], np.cumsum(np.bincount(rng.integers(0, n, m), minlength=n))])
            indices = rng.integers(0, n, m)
            given = [5, n - 3, 17]
            expected = hop_oracle(indptr, indices, given)
            for grow in (1, 4):
                starts = np.array(given, dtype=np.int64)

                def replaced():
                    calls.append(n)
                    starts.dtype = np.int8
                    starts.resize(starts.size * grow, refcheck=False)
                    return True

                multiarray._get_madvise_hugepage = replaced
                try:
                    got = cw.multi_source_bfs_distances(indptr, indices, starts)
                except RuntimeError as e:
                    assert str(e) == "starts was changed during the call", e
                else:
                    assert np.array_equal(got, expected), (n, grow)
                finally:
                    multiarray._get_madvise_hugepage = original
            plain = cw.multi_source_bfs_distances(indptr, indices, np.array(given))
            assert np.array_equal(plain, expected), n
        assert calls, "the switch was never asked"
        print("switch ok")
    """)
    assert proc.returncode == 0 and "switch ok" in proc.stdout, proc.stderr[-3000:]
