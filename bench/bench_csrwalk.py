import numpy as np

from quillnest.graphs import _csrwalk

N_NODES, N_EDGES = 1_000_000, 10_000_000
AP_NODES, AP_EDGES = 2_000, 20_000
TOPO_NODES, TOPO_EDGES = 100_000, 500_000


def random_matrix(n, m, seed):
    """A random directed graph as a SciPy CSR matrix: int32 indices, float64 weights in [0.1, 1)."""
    from scipy import sparse

    rng = np.random.default_rng(seed)
    u, v, w = rng.integers(0, n, m), rng.integers(0, n, m), rng.uniform(0.1, 1.0, m)
    g = sparse.csr_matrix((w, (u, v)), shape=(n, n))
    g.sort_indices()
    assert g.indices.dtype == np.int32 and g.data.dtype == np.float64
    return g


def ours(g):
    """The same graph in our native types (int64 graph arrays), converted once, outside the timing."""
    return g.indptr.astype(np.int64), g.indices.astype(np.int64), g.data.copy()


def run(table):
    try:
        from scipy.sparse import csgraph
    except ImportError:
        table.note("SciPy not installed: _csrwalk comparisons skipped")
        return
    table.note(f"random graph: {N_NODES} nodes, {N_EDGES} edges; SciPy gets int32 indices, we get int64")
    g = random_matrix(N_NODES, N_EDGES, 0)
    indptr, indices, w = ours(g)
    s = 0

    assert np.array_equal(_csrwalk.bfs_order(indptr, indices, s),
                          csgraph.breadth_first_order(g, s, directed=True, return_predecessors=False))
    table.case("_csrwalk.bfs_order", lambda: _csrwalk.bfs_order(indptr, indices, s),
               lambda: csgraph.breadth_first_order(g, s, directed=True, return_predecessors=False),
               "csgraph.breadth_first_order", target=1.2)
    table.case("_csrwalk.connected_components (weak)", lambda: _csrwalk.connected_components(indptr, indices),
               lambda: csgraph.connected_components(g, directed=True, connection="weak"),
               "csgraph.connected_components weak", target=1.2)
    dist, _ = _csrwalk.dijkstra_weighted(indptr, indices, w, s, -1)
    assert np.allclose(dist, csgraph.dijkstra(g, indices=s), rtol=1e-12)
    table.case("_csrwalk.dijkstra_weighted (goal = -1)", lambda: _csrwalk.dijkstra_weighted(indptr, indices, w, s, -1),
               lambda: csgraph.dijkstra(g, indices=s, return_predecessors=True),
               "csgraph.dijkstra with predecessors", target=1.2)
    ours_scc = _csrwalk.strongly_connected_components(indptr, indices)
    count, peer_scc = csgraph.connected_components(g, directed=True, connection="strong")
    pairs = np.unique(ours_scc * count + peer_scc)  # one pair per component when the partitions agree
    assert ours_scc.max() + 1 == count == len(pairs)
    table.case("_csrwalk.strongly_connected_components",
               lambda: _csrwalk.strongly_connected_components(indptr, indices),
               lambda: csgraph.connected_components(g, directed=True, connection="strong"),
               "csgraph.connected_components strong", target=1.2)
    del g, indptr, indices, w

    small = random_matrix(AP_NODES, AP_EDGES, 1)
    sp, si, sw = ours(small)
    assert np.allclose(_csrwalk.all_pairs_dijkstra(sp, si, sw), csgraph.dijkstra(small), rtol=1e-12)
    table.case(f"_csrwalk.all_pairs_dijkstra {AP_NODES} nodes, {AP_EDGES} edges",
               lambda: _csrwalk.all_pairs_dijkstra(sp, si, sw), lambda: csgraph.dijkstra(small),
               "csgraph.dijkstra all pairs", target=1.0)

    try:
        import networkx as nx
    except ImportError:
        table.note("NetworkX not installed: topological_order not compared")
        return
    rng = np.random.default_rng(2)
    u, v = rng.integers(0, TOPO_NODES, TOPO_EDGES), rng.integers(0, TOPO_NODES, TOPO_EDGES)
    keep = u != v
    relabel = rng.permutation(TOPO_NODES)
    src, dst = relabel[np.minimum(u, v)[keep]], relabel[np.maximum(u, v)[keep]]
    order = np.argsort(src, kind="stable")
    src, dst = src[order], dst[order]
    tp = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=TOPO_NODES))]).astype(np.int64)
    ti = dst.astype(np.int64)
    dag = nx.DiGraph()
    dag.add_nodes_from(range(TOPO_NODES))
    dag.add_edges_from(zip(src.tolist(), dst.tolist()))
    assert _csrwalk.topological_order(tp, ti).tolist() == list(nx.lexicographical_topological_sort(dag))
    table.case(f"_csrwalk.topological_order DAG {TOPO_NODES} nodes, {len(ti)} edges",
               lambda: _csrwalk.topological_order(tp, ti), lambda: list(nx.lexicographical_topological_sort(dag)),
               "networkx lexicographical_topological_sort")
