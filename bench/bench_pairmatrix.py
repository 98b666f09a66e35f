import numpy as np

from quillnest.accel import _pairmatrix

N, M, D = 2000, 2000, 64


def run(table):
    try:
        from scipy.spatial.distance import cdist
    except ImportError:
        table.note("SciPy not installed: _pairmatrix comparisons skipped")
        return
    rng = np.random.default_rng(0)
    X, Y = rng.normal(size=(N, D)), rng.normal(size=(M, D))
    # Both sides run on one core: the module starts no threads and cdist loops in C.
    for name, metric, exact in [("pairwise_distances", "euclidean", True),
                                ("pairwise_manhattan_distances", "cityblock", True),
                                ("pairwise_cosine_distances", "cosine", False)]:
        ours = getattr(_pairmatrix, name)
        got, want = ours(X, Y), cdist(X, Y, metric)
        assert np.array_equal(got, want) if exact else np.allclose(got, want, rtol=0, atol=1e-14)
        table.case(f"_pairmatrix.{name} {N}x{M}x{D}", lambda: ours(X, Y), lambda: cdist(X, Y, metric),
                   f"cdist {metric}", target=1.5)
    B = (rng.random((N, D)) < 0.3).astype(float)
    C = (rng.random((M, D)) < 0.3).astype(float)
    assert np.array_equal(_pairmatrix.pairwise_hamming_distances(B, C), cdist(B, C, "hamming"))
    table.case(f"_pairmatrix.pairwise_hamming_distances {N}x{M}x{D}",
               lambda: _pairmatrix.pairwise_hamming_distances(B, C), lambda: cdist(B, C, "hamming"), "cdist hamming")
