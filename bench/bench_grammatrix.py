import contextlib
import os

import numpy as np

from quillnest.accel import _grammatrix

N, M, D = 5_000, 5_000, 16
CORES = 2
GAMMA = 0.1


@contextlib.contextmanager
def two_cores():
    """Both sides on the same two cores: our workers follow the affinity mask,
    the peer's BLAS pool is limited to two threads."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(sorted(saved)[:CORES]))
    limits = contextlib.nullcontext()
    try:
        import threadpoolctl

        limits = threadpoolctl.threadpool_limits(CORES)
    except ImportError:
        pass
    try:
        with limits:
            yield len(os.sched_getaffinity(0))
    finally:
        os.sched_setaffinity(0, saved)


def run(table):
    rng = np.random.default_rng(5)
    X = rng.random((N, D))
    Y = rng.random((M, D))
    shape = f"{N}x{M}x{D}"
    try:
        from sklearn.metrics import pairwise
    except ImportError:
        pairwise = None
        table.note("scikit-learn not installed: RBF, Laplacian and chi-squared peers skipped")
    with two_cores() as cores:
        if cores < CORES:
            table.note(f"only {cores} core available: ratios are single-core")
        if pairwise is not None:
            assert np.allclose(_grammatrix.rbf_kernel(X, Y, GAMMA), pairwise.rbf_kernel(X, Y, gamma=GAMMA))
            assert np.allclose(_grammatrix.laplacian_kernel(X, Y, GAMMA), pairwise.laplacian_kernel(X, Y, gamma=GAMMA))
            assert np.allclose(_grammatrix.chi2_kernel(X, Y, GAMMA), pairwise.chi2_kernel(X, Y, gamma=GAMMA / 2))
            table.case(f"_grammatrix.rbf_kernel {shape} ({cores} cores)",
                       lambda: _grammatrix.rbf_kernel(X, Y, GAMMA),
                       lambda: pairwise.rbf_kernel(X, Y, gamma=GAMMA), "sklearn rbf_kernel", target=1.5)
            table.case(f"_grammatrix.laplacian_kernel {shape} ({cores} cores)",
                       lambda: _grammatrix.laplacian_kernel(X, Y, GAMMA),
                       lambda: pairwise.laplacian_kernel(X, Y, gamma=GAMMA), "sklearn laplacian_kernel", target=1.5)
            table.case(f"_grammatrix.chi2_kernel {shape} ({cores} cores)",
                       lambda: _grammatrix.chi2_kernel(X, Y, GAMMA),
                       lambda: pairwise.chi2_kernel(X, Y, gamma=GAMMA / 2), "sklearn chi2_kernel at gamma/2")
        assert np.allclose(_grammatrix.hellinger_kernel(X, Y), np.sqrt(X) @ np.sqrt(Y).T)
        table.case(f"_grammatrix.hellinger_kernel {shape} ({cores} cores)",
                   lambda: _grammatrix.hellinger_kernel(X, Y),
                   lambda: np.sqrt(X) @ np.sqrt(Y).T, "NumPy sqrt(X) @ sqrt(Y).T")
