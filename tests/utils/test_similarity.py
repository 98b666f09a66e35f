"""_similarity: linear, cosine, polynomial and sigmoid kernel matrices, checked
against NumPy's own product and arithmetic written out here, scikit-learn where
installed, and a plain per-pair loop for the cosine kernel."""
import math
import traceback

import numpy as np
import pytest

from quillnest.utils import _similarity as sim

MODULE = "quillnest.utils._similarity"
FUNCTIONS = ["linear_kernel", "cosine_kernel", "poly_kernel", "sigmoid_kernel"]


def samples(n, m, d, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)), rng.normal(size=(m, d))


def cosine_pairs(X, Y):
    """One pass per pair in feature order, as plain floats."""
    out = np.empty((len(X), len(Y)))
    for i, x in enumerate(X.tolist()):
        for j, y in enumerate(Y.tolist()):
            dot = xx = yy = 0.0
            for a, b in zip(x, y):
                dot += a * b
                xx += a * a
                yy += b * b
            out[i, j] = dot / np.fmax(math.sqrt(xx) * math.sqrt(yy), 1e-12)
    return out


def test_functions_in_order():
    assert sim.__doc__ == "Support routines for the hot paths of kernel computations."
    assert [name for name in vars(sim) if name in FUNCTIONS] == FUNCTIONS
    assert all(getattr(sim, name).__defaults__ is None and getattr(sim, name).__doc__ is None for name in FUNCTIONS)


@pytest.mark.parametrize("gamma,coef0,degree", [(0.5, 1.0, 3), (2.0, -1.0, 2), (1.0, 0.0, 1), (0.1, 2.0, -2)])
def test_numpy_kernels_are_numpys_arithmetic(gamma, coef0, degree):
    X, Y = samples(6, 4, 5)
    K = X @ Y.T
    np.testing.assert_array_equal(sim.linear_kernel(X, Y), K)
    np.testing.assert_array_equal(sim.poly_kernel(X, Y, gamma, coef0, degree), (gamma * K + coef0) ** degree)
    np.testing.assert_array_equal(sim.sigmoid_kernel(X, Y, gamma, coef0), np.tanh(gamma * K + coef0))


def test_matches_scikit_learn():
    pairwise = pytest.importorskip("sklearn.metrics.pairwise")
    X, Y = samples(9, 7, 4, seed=1)
    np.testing.assert_allclose(sim.linear_kernel(X, Y), pairwise.linear_kernel(X, Y), rtol=1e-14)
    np.testing.assert_allclose(sim.poly_kernel(X, Y, 0.3, 1.0, 3), pairwise.polynomial_kernel(X, Y, 3, 0.3, 1.0),
                               rtol=1e-13)
    np.testing.assert_allclose(sim.sigmoid_kernel(X, Y, 0.3, 0.5), pairwise.sigmoid_kernel(X, Y, 0.3, 0.5),
                               rtol=1e-14)
    np.testing.assert_allclose(sim.cosine_kernel(X, Y), pairwise.cosine_similarity(X, Y), rtol=0, atol=4e-16)


@pytest.mark.parametrize("n,m,d", [(1, 1, 1), (5, 9, 3), (9, 17, 13), (4, 16, 64)])
def test_cosine_kernel_cells_have_the_plain_loops_bits(n, m, d):
    X, Y = samples(n, m, d, seed=n * m + d)
    np.testing.assert_array_equal(sim.cosine_kernel(X, Y), cosine_pairs(X, Y))


def test_cosine_kernel_edge_rows():
    X = np.array([[0.0, 0.0], [1.0, 2.0], [-1.0, -2.0], [np.nan, 1.0]])
    got = sim.cosine_kernel(X, X[:3])
    assert np.all(got[0] == 0.0) and np.all(got[:3, 0] == 0.0)    # a zero row gives 0.0, not NaN
    assert got[1, 1] == pytest.approx(1.0, abs=1e-15) and got[1, 2] == pytest.approx(-1.0, abs=1e-15)
    assert np.isnan(got[3]).all()


@pytest.mark.parametrize("layout", [
    lambda A: np.asfortranarray(A), lambda A: A[::-1][::-1].copy()[:, ::1], lambda A: np.repeat(A, 2, axis=0)[::2],
    lambda A: A.T.copy().T,
])
def test_cosine_kernel_reads_any_layout(layout):
    X, Y = samples(7, 6, 5, seed=2)
    want = sim.cosine_kernel(X, Y)
    np.testing.assert_array_equal(sim.cosine_kernel(layout(X), layout(Y)), want)
    np.testing.assert_array_equal(sim.cosine_kernel(X[::-1], Y), want[::-1])


def test_integer_and_boolean_inputs_convert():
    X = np.array([[1, 0, 2], [0, 3, 1]])
    Y = np.array([[True, False, True]])
    for name in ("linear_kernel", "cosine_kernel"):
        np.testing.assert_array_equal(getattr(sim, name)(X, Y), getattr(sim, name)(X.astype(float), Y.astype(float)))
    np.testing.assert_array_equal(sim.poly_kernel(X.tolist(), Y, 1.0, 0.0, 2), sim.poly_kernel(X, Y, 1.0, 0.0, 2))


def test_empty_shapes_and_no_features():
    X, Y = samples(3, 2, 4)
    for name in ("linear_kernel", "cosine_kernel"):
        assert getattr(sim, name)(X[:0], Y).shape == (0, 2)
        assert getattr(sim, name)(X, Y[:0]).shape == (3, 0)
    Z3, Z2 = np.empty((3, 0)), np.empty((2, 0))
    np.testing.assert_array_equal(sim.linear_kernel(Z3, Z2), np.zeros((3, 2)))
    np.testing.assert_array_equal(sim.cosine_kernel(Z3, Z2), np.zeros((3, 2)))
    np.testing.assert_array_equal(sim.poly_kernel(Z3, Z2, 2.0, 3.0, 2), np.full((3, 2), 9.0))
    np.testing.assert_array_equal(sim.sigmoid_kernel(Z3, Z2, 2.0, 0.5), np.full((3, 2), np.tanh(0.5)))


def test_degree_is_an_int32():
    X, Y = samples(3, 2, 2)
    K = X @ Y.T
    np.testing.assert_array_equal(sim.poly_kernel(X, Y, 1.0, 1.0, 2.5), (K + 1.0) ** 2)
    nan_X = X.copy()
    nan_X[0, 0] = np.nan
    np.testing.assert_array_equal(sim.poly_kernel(nan_X, Y, 1.0, 1.0, 0), np.ones((3, 2)))
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        sim.poly_kernel(X, Y, 1.0, 1.0, 2**31)
    with pytest.raises(TypeError):
        sim.poly_kernel(X, Y, 1.0, 1.0, "2")


def test_scalar_conversions_come_before_the_arrays():
    with pytest.raises(TypeError):
        sim.sigmoid_kernel("not an array", None, "gamma", 0.0)


@pytest.mark.parametrize("name,extra", [("linear_kernel", ()), ("cosine_kernel", ()), ("poly_kernel", (1.0, 0.0, 2)),
                                        ("sigmoid_kernel", (1.0, 0.0))])
def test_one_dimensional_X_is_refused(name, extra):
    with pytest.raises(ValueError) as info:
        getattr(sim, name)(np.ones(3), np.ones((2, 3)), *extra)
    assert str(info.value) == "Buffer has wrong number of dimensions (expected 2, got 1)"


def test_product_of_two_vectors_is_no_array():
    with pytest.raises(TypeError, match="Cannot convert numpy.float64 to numpy.ndarray"):
        sim.poly_kernel(np.ones(3), np.ones(3), 1.0, 0.0, 2)


@pytest.mark.parametrize("width", [2, 5])
def test_cosine_kernel_refuses_Y_with_other_features(width, np_reads):
    made = np_reads(sim)
    with pytest.raises(ValueError) as info:
        sim.cosine_kernel(np.ones((4, 3)), np.ones((5, width)))
    assert str(info.value) == "X and Y must have the same number of features"
    assert "empty" not in made


def test_other_kernels_leave_feature_counts_to_numpy():
    with pytest.raises(ValueError, match="matmul"):
        sim.linear_kernel(np.ones((4, 3)), np.ones((5, 2)))


def test_cosine_kernel_result_is_checked(monkeypatch):
    class Short:
        def __getattr__(self, attr):
            if attr == "empty":
                return lambda shape, dtype=None: np.zeros((1, 1))
            return getattr(np, attr)

    monkeypatch.setattr(sim, "np", Short())
    with pytest.raises(ValueError, match="np returned an array of an unexpected shape"):
        sim.cosine_kernel(np.ones((40, 3)), np.ones((50, 3)))


def test_failures_name_the_function():
    with pytest.raises(ValueError) as info:
        sim.cosine_kernel([1.0], [[1.0]])
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == f"{MODULE}.cosine_kernel"
    assert entry.filename == "quillnest/utils/_similarity"


def test_np_is_called_in_the_expressions_order(monkeypatch):
    # np.tanh(gamma * K + coef0) looks np.tanh up before it forms the argument;
    # a subclass of K shows where the product is formed
    events = []

    class Traced(np.ndarray):
        def __rmul__(self, other):
            events.append("gamma * K")
            return np.multiply(other, self.view(np.ndarray))

    class Recorder:
        def __getattr__(self, attr):
            events.append(attr)
            if attr == "asarray":
                return lambda obj, dtype=None: np.asarray(obj, dtype=dtype).view(Traced)
            return getattr(np, attr)

    monkeypatch.setattr(sim, "np", Recorder())
    X, Y = samples(3, 2, 4)
    got = sim.sigmoid_kernel(X, Y, 0.5, 1.0)
    assert events == ["asarray", "float64", "asarray", "float64", "tanh", "gamma * K"]
    np.testing.assert_array_equal(got, np.tanh(0.5 * (X @ Y.T) + 1.0))
    events.clear()
    sim.poly_kernel(X, Y, 0.5, 1.0, 2)
    assert events == ["asarray", "float64", "asarray", "float64", "gamma * K"]


def test_cosine_kernel_with_very_many_features_fails_with_memory_error(child):
    # a zero-stride view of 2**58 features: the working panel cannot exist, which
    # must be MemoryError before any pass over the features, not an abort
    result = child("""
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        from quillnest.utils import _similarity as sim
        X = as_strided(np.zeros(1), shape=(2, 2**58), strides=(0, 0))
        try:
            sim.cosine_kernel(X, X)
        except MemoryError:
            print("MemoryError")
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"
