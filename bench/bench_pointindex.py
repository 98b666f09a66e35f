import numpy as np

from quillnest.accel._pointindex import PointIndex

K = 10


def brute_force(X, Q, k, chunk=256):
    """k nearest by squared distance from one matrix product per chunk of queries."""
    x2 = np.einsum("ij,ij->i", X, X)
    out = np.empty((len(Q), k), dtype=np.intp)
    for s in range(0, len(Q), chunk):
        q = Q[s:s + chunk]
        D = np.einsum("ij,ij->i", q, q)[:, None] - 2.0 * (q @ X.T) + x2[None, :]
        part = np.argpartition(D, k - 1, axis=1)[:, :k]
        out[s:s + chunk] = np.take_along_axis(part, np.argsort(np.take_along_axis(D, part, 1), 1), 1)
    return out


def run(table):
    try:
        from scipy.spatial import cKDTree
    except ImportError:
        table.note("scipy not installed: PointIndex cases skipped")
        return
    rng = np.random.default_rng(0)

    X = rng.uniform(size=(1_000_000, 3))
    Q = rng.uniform(size=(100_000, 3))
    index, tree = PointIndex(X), cKDTree(X)
    ours_d = index.query(Q[:2000], K)[1]
    assert np.allclose(ours_d, tree.query(Q[:2000], K, workers=1)[0] ** 2)
    table.case("_pointindex build 1e6 x 3", lambda: PointIndex(X), lambda: cKDTree(X), "cKDTree build", target=1)
    table.case("_pointindex query 1e5 x 3, k=10 (1e6 points)", lambda: index.query(Q, K),
               lambda: tree.query(Q, K, workers=1), "cKDTree.query workers=1", target=1.2)

    X16 = rng.uniform(size=(100_000, 16))
    Q16 = rng.uniform(size=(10_000, 16))
    index16, tree16 = PointIndex(X16), cKDTree(X16)
    assert np.array_equal(index16.query(Q16[:200], K)[0], brute_force(X16, Q16[:200], K))
    table.case("_pointindex query 1e4 x 16, k=10 (1e5 points)", lambda: index16.query(Q16, K),
               lambda: tree16.query(Q16, K, workers=1), "cKDTree.query workers=1")
    table.case("_pointindex query 1e4 x 16, k=10 (1e5 points)", lambda: index16.query(Q16, K),
               lambda: brute_force(X16, Q16, K), "NumPy brute force (BLAS threads)")

    same = np.zeros((1_000_000, 3))
    table.case("_pointindex build 1e6 identical points", lambda: PointIndex(same), lambda: cKDTree(same),
               "cKDTree build")
    axis = np.arange(100.0)
    grid = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), -1).reshape(-1, 3)
    table.case("_pointindex build 1e6 sorted grid points", lambda: PointIndex(grid), lambda: cKDTree(grid),
               "cKDTree build")
