import numpy as np

from tour import section


def small_graph():
    """Six nodes: a cycle 0 -> 1 -> 2 -> 0, a tail 2 -> 3 -> 4, and node 5 on its own."""
    indptr = np.array([0, 1, 2, 4, 5, 5, 5])
    indices = np.array([1, 2, 0, 3, 4])
    weights = np.array([1.0, 2.0, 0.5, 4.0, 1.5])
    return indptr, indices, weights


def tour():
    from quillnest.graphs import _csrwalk

    section("_csrwalk: a six-node directed graph in CSR form")
    indptr, indices, weights = small_graph()
    print("breadth-first order from 0:", _csrwalk.bfs_order(indptr, indices, 0))
    print("hops to the nearest of {0, 3}:", _csrwalk.multi_source_bfs_distances(indptr, indices, [0, 3]))
    print("weak component labels:", _csrwalk.connected_components(indptr, indices))
    print("strong components (numbered upstream first):", _csrwalk.strongly_connected_components(indptr, indices))
    try:
        _csrwalk.topological_order(indptr, indices)
    except ValueError as exc:
        print("topological order:", exc)
    dag = indptr, np.array([1, 2, 5, 3, 4])  # 2 -> 5 instead of 2 -> 0 breaks the cycle
    print("topological order once 2 -> 0 becomes 2 -> 5:", _csrwalk.topological_order(*dag))
    dist, pred = _csrwalk.dijkstra_weighted(indptr, indices, weights, 0, -1)
    print("shortest distances from 0:", dist)
    print("predecessors:", pred)
    print("all-pairs distances:\n", _csrwalk.all_pairs_dijkstra(indptr, indices, weights))
