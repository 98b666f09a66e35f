import numpy as np

from quillnest.utils import _similarity


def run(table):
    try:
        from sklearn.metrics.pairwise import cosine_similarity
    except ImportError:
        table.note("scikit-learn not installed: _similarity comparisons skipped")
        return
    rng = np.random.default_rng(0)
    for n, m, d in [(20, 30, 64), (2000, 2000, 64)]:
        X, Y = rng.normal(size=(n, d)), rng.normal(size=(m, d))
        assert np.allclose(_similarity.cosine_kernel(X, Y), cosine_similarity(X, Y), rtol=0, atol=1e-14)
        table.case(f"_similarity.cosine_kernel {n}x{m}x{d}", lambda: _similarity.cosine_kernel(X, Y),
                   lambda: cosine_similarity(X, Y), "sklearn cosine_similarity")
    table.note("cosine_kernel sums each pair in feature order on one core; scikit-learn normalises the rows and "
               "calls BLAS GEMM, whose thread count and the machine's load decide the large case (on a single "
               "BLAS thread GEMM is the faster of the two there)")
