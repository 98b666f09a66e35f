import numpy as np

from tour import section, show


def small_graph():
    """Six nodes: a cycle 0 -> 1 -> 2 -> 0, a tail 2 -> 3 -> 4, and node 5 on its own."""
    indptr = np.array([0, 1, 2, 4, 5, 5, 5])
    indices = np.array([1, 2, 0, 3, 4])
    weights = np.array([1.0, 2.0, 0.5, 4.0, 1.5])
    return indptr, indices, weights


def tour():
    from quillnest.graphs import _csrwalk

    section("_csrwalk: a six-node directed graph in CSR form",
            "a cycle 0 -> 1 -> 2 -> 0, a tail 2 -> 3 -> 4 and node 5 alone; edge weights 1, 2, 0.5, 4, 1.5 "
            "in that order")
    indptr, indices, weights = small_graph()
    show("breadth-first order from 0:", _csrwalk.bfs_order(indptr, indices, 0))
    show("hops to the nearest of {0, 3}, -1 where neither leads:",
         _csrwalk.multi_source_bfs_distances(indptr, indices, [0, 3]))
    show("weak component of each node, labelled by one of its node ids:",
         _csrwalk.connected_components(indptr, indices))
    show("strong component of each node; an edge between two components goes to the higher number:",
         _csrwalk.strongly_connected_components(indptr, indices))
    try:
        _csrwalk.topological_order(indptr, indices)
    except ValueError as exc:
        print("topological order: ValueError:", exc)
    dag = indptr, np.array([1, 2, 5, 3, 4])  # 2 -> 5 instead of 2 -> 0 breaks the cycle
    show("topological order once 2 -> 0 becomes 2 -> 5:", _csrwalk.topological_order(*dag))
    dist, pred = _csrwalk.dijkstra_weighted(indptr, indices, weights, 0, -1)
    show("shortest distances from 0 (no goal; inf where no path leads):", dist)
    show("the node before each on its shortest path (-1 for the start and the unreachable):", pred)
    show("all-pairs distances, row from, column to:\n", _csrwalk.all_pairs_dijkstra(indptr, indices, weights))
