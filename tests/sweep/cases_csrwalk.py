import numpy as np

MODULE = "quillnest.graphs._csrwalk"


def graph():
    # 0 -> 1, 0 -> 2, 1 -> 2, 2 -> 0, 3 -> 3
    return dict(indptr=np.array([0, 2, 3, 4, 5], dtype=np.int64), indices=np.array([1, 2, 2, 0, 3], dtype=np.int64))


def dag():
    return dict(indptr=np.array([0, 2, 3, 3, 3], dtype=np.int64), indices=np.array([1, 2, 2], dtype=np.int64))


def weighted(**extra):
    def factory():
        g = graph()
        g["weights"] = np.array([1.0, 4.0, 2.0, 0.5, 0.0])
        g.update(extra)
        return g
    return factory


FUNCTIONS = {
    "bfs_order": lambda: dict(graph(), start=0),
    "connected_components": graph,
    "topological_order": dag,
    "dijkstra_weighted": weighted(start=0, goal=2),
    "all_pairs_dijkstra": weighted(),
    "multi_source_bfs_distances": lambda: dict(graph(), starts=np.array([0, 3], dtype=np.int64)),
    "strongly_connected_components": graph,
}
