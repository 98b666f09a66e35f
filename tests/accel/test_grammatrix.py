import math

import numpy as np
import pytest

from quillnest.accel import _grammatrix as gm

# ---------------------------------------------------------------------------
# Oracles: the formulas written plainly with broadcasting.


def oracle_rbf(X, Y, gamma, xn=None, yn=None):
    xn = (X * X).sum(1) if xn is None else xn
    yn = (Y * Y).sum(1) if yn is None else yn
    v = xn[:, None] + yn[None, :] - 2.0 * (X @ Y.T)
    return np.exp(-gamma * np.where(v < 0, 0.0, v))


def oracle_laplacian(X, Y, gamma):
    return np.exp(-gamma * np.abs(X[:, None, :] - Y[None, :, :]).sum(-1))


def floored(den):
    return np.where(den < 1e-12, 1e-12, den)


def oracle_chi2(X, Y, gamma):
    x, y = X[:, None, :], Y[None, :, :]
    return np.exp(-0.5 * gamma * ((x - y) ** 2 / floored(x + y)).sum(-1))


def oracle_additive_chi2(X, Y):
    x, y = X[:, None, :], Y[None, :, :]
    return (2 * x * y / floored(x + y)).sum(-1)


def oracle_hellinger(X, Y):
    return (np.sqrt(X[:, None, :]) * np.sqrt(Y[None, :, :])).sum(-1)


def call(name, X, Y, gamma=0.7):
    fn = getattr(gm, name)
    if name == "rbf_kernel_fast":
        return fn(X, Y, (X * X).sum(1), (Y * Y).sum(1), gamma)
    if name in ("additive_chi2_kernel", "hellinger_kernel"):
        return fn(X, Y)
    return fn(X, Y, gamma)


ORACLES = {
    "rbf_kernel": lambda X, Y: oracle_rbf(X, Y, 0.7),
    "rbf_kernel_fast": lambda X, Y: oracle_rbf(X, Y, 0.7),
    "laplacian_kernel": lambda X, Y: oracle_laplacian(X, Y, 0.7),
    "chi2_kernel": lambda X, Y: oracle_chi2(X, Y, 0.7),
    "additive_chi2_kernel": oracle_additive_chi2,
    "hellinger_kernel": oracle_hellinger,
}
NAMES = list(ORACLES)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


# Shapes cross the 4-row and 8-column tiles and the column blocks (d = 1 packs
# 16384 columns per block, d = 3000 packs 8; past 8192 features rows are
# spread once).
SHAPES = [(1, 1, 1), (3, 5, 2), (4, 8, 3), (9, 17, 5), (13, 7, 40), (2, 70000, 1), (5, 40, 3000), (6, 9, 9000)]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
@pytest.mark.parametrize("name", NAMES)
def test_against_the_formulas(rng, name, shape):
    n, m, d = shape
    X, Y = rng.random((n, d)), rng.random((m, d))
    if name in ("chi2_kernel", "additive_chi2_kernel", "hellinger_kernel"):
        X[rng.random(X.shape) < 0.3] = 0.0  # zero features, some on both sides
        Y[rng.random(Y.shape) < 0.3] = 0.0
    K = call(name, X, Y)
    assert K.shape == (n, m) and K.dtype == np.float64 and K.flags.c_contiguous
    np.testing.assert_allclose(K, ORACLES[name](X, Y), rtol=1e-12, atol=1e-12)


def scalar_cell(name, x, y, gamma):
    """One cell in plain Python floats, each sum in feature order from 0.0: the
    exact bits that the kernel must give, exp being the platform's."""
    s = 0.0
    for a, b in zip(x, y):
        den = a + b
        den = 1e-12 if den < 1e-12 else den
        s += {"rbf": a * b, "laplacian": abs(a - b), "chi2": (a - b) * (a - b) / den,
              "additive": (a + a) * b / den, "hellinger": math.sqrt(a) * math.sqrt(b)}[name]
    if name == "rbf":
        xn = yn = 0.0
        for a, b in zip(x, y):
            xn, yn = xn + a * a, yn + b * b
        v = (xn + yn) - 2.0 * s
        return math.exp(-(gamma * (0.0 if v < 0 else v)))
    if name == "laplacian":
        return math.exp(-(gamma * s))
    if name == "chi2":
        return math.exp(s * (gamma * -0.5))
    return s


@pytest.mark.parametrize("name,function", [("rbf", "rbf_kernel"), ("rbf", "rbf_kernel_fast"),
                                           ("laplacian", "laplacian_kernel"), ("chi2", "chi2_kernel"),
                                           ("additive", "additive_chi2_kernel"), ("hellinger", "hellinger_kernel")])
def test_bits_of_the_per_cell_order(rng, name, function):
    X, Y = rng.random((9, 5)) * 4, rng.random((19, 5)) * 4
    X[X < 1] = 0.0
    Y[Y < 1] = 0.0
    if function == "rbf_kernel_fast":  # norms in feature order, as rbf_kernel takes them
        norms = [[sum_in_order(r * r) for r in M] for M in (X, Y)]
        K = gm.rbf_kernel_fast(X, Y, np.array(norms[0]), np.array(norms[1]), 0.3)
    else:
        K = call(function, X, Y, 0.3)
    expected = np.array([[scalar_cell(name, x.tolist(), y.tolist(), 0.3) for y in Y] for x in X])
    assert np.array_equal(K, expected)


def sum_in_order(values):
    s = 0.0
    for v in values.tolist():
        s += v
    return s


def test_against_scikit_learn(rng):
    pairwise = pytest.importorskip("sklearn.metrics.pairwise")
    X, Y = rng.random((23, 6)) * 3, rng.random((31, 6)) * 3
    X[:, 2] = 0.0  # chi-squared features with x + y = 0 on some pairs
    Y[::2, 2] = 0.0
    np.testing.assert_allclose(gm.rbf_kernel(X, Y, 0.4), pairwise.rbf_kernel(X, Y, gamma=0.4), rtol=1e-12)
    np.testing.assert_allclose(gm.laplacian_kernel(X, Y, 0.4), pairwise.laplacian_kernel(X, Y, gamma=0.4),
                               rtol=1e-12)
    np.testing.assert_allclose(gm.chi2_kernel(X, Y, 0.4), pairwise.chi2_kernel(X, Y, gamma=0.2), rtol=1e-12)
    # scikit-learn's additive kernel is -sum (x - y)^2 / (x + y), skipping zero
    # denominators; ours is sum 2xy / (x + y), whose zero-denominator terms are 0.
    theirs = pairwise.additive_chi2_kernel(X, Y)
    expected = (X.sum(1)[:, None] + Y.sum(1)[None, :] + theirs) / 2
    np.testing.assert_allclose(gm.additive_chi2_kernel(X, Y), expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(gm.hellinger_kernel(X, Y), np.sqrt(X) @ np.sqrt(Y).T, rtol=1e-12)


# ---------------------------------------------------------------------------
# Threads: a matrix past 2^20 cells runs on workers; every row must have the
# bits of the same row computed alone (1 row never threads).


@pytest.mark.parametrize("name", NAMES)
def test_threaded_matrix_equals_rows_computed_alone(rng, name):
    X, Y = rng.random((1030, 5)), rng.random((1024, 5))
    K = call(name, X, Y)
    for i in range(1030):
        row = call(name, X[i:i + 1], Y)
        assert np.array_equal(K[i], row[0]), i
    np.testing.assert_allclose(K, ORACLES[name](X, Y), rtol=1e-12, atol=1e-12)


def test_calls_from_several_python_threads(rng):
    from concurrent.futures import ThreadPoolExecutor

    X, Y = rng.random((600, 4)), rng.random((2000, 4))
    expected = gm.laplacian_kernel(X, Y, 0.3)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: gm.laplacian_kernel(X, Y, 0.3), range(8)))
    assert all(np.array_equal(r, expected) for r in results)


# ---------------------------------------------------------------------------
# Values the arithmetic must keep.


def sequential_v(x, y):
    """(xn + yn) - 2 dot, each sum taken in feature order in float64, as the kernel rounds it."""
    xn = yn = dot = 0.0
    for a, b in zip(x.tolist(), y.tolist()):
        xn, yn, dot = xn + a * a, yn + b * b, dot + a * b
    return (xn + yn) - 2.0 * dot


def test_rbf_clamps_rounding_below_zero():
    # Rows with a large common offset: their distances cancel and round below zero.
    rng = np.random.default_rng(3)
    X = 1e8 + rng.random((12, 7))
    Y = np.r_[X[:6], 1e8 + rng.random((6, 7))]
    negative = np.array([[sequential_v(x, y) < 0 for y in Y] for x in X])
    assert negative.any()  # the case is exercised
    K = gm.rbf_kernel(X, Y, 5.0)
    assert np.all(K[negative] == 1.0) and K.max() <= 1.0
    xn, yn = (X * X).sum(1), (Y * Y).sum(1)
    assert gm.rbf_kernel_fast(X, Y, xn, yn, 5.0).max() <= 1.0


def test_negative_gamma_is_accepted(rng):
    X, Y = rng.random((3, 4)), rng.random((5, 4)) + 1.0
    for name in ("rbf_kernel", "laplacian_kernel", "chi2_kernel"):
        K = call(name, X, Y, -0.25)
        assert np.all(K > 1.0), name
        np.testing.assert_allclose(K, {"rbf_kernel": oracle_rbf, "laplacian_kernel": oracle_laplacian,
                                       "chi2_kernel": oracle_chi2}[name](X, Y, -0.25), rtol=1e-12)


def test_rbf_fast_uses_the_norms_as_given(rng):
    X, Y = rng.random((4, 3)), rng.random((6, 3))
    xn, yn = rng.random(4) * 10, rng.random(6) * 10  # not the true norms
    np.testing.assert_allclose(gm.rbf_kernel_fast(X, Y, xn, yn, 0.5), oracle_rbf(X, Y, 0.5, xn, yn), rtol=1e-12)


def test_zero_features_and_zero_gamma():
    X = np.array([[0.0, 1.0, 0.0], [-0.0, 0.0, 0.0]])
    Y = np.array([[0.0, 3.0, 0.0], [0.0, 0.0, 0.0]])
    np.testing.assert_allclose(gm.additive_chi2_kernel(X, Y), [[1.5, 0.0], [0.0, 0.0]], rtol=1e-15)
    np.testing.assert_allclose(gm.chi2_kernel(X, Y, 1.0), np.exp(-0.5 * np.array([[1.0, 1.0], [3.0, 0.0]])),
                               rtol=1e-15)
    assert np.all(gm.laplacian_kernel(np.array([[1e300, -1e300]]), np.array([[0.0, 5.0]]), 0.0) == 1.0)


def test_non_finite_inputs_stay_in_their_cells():
    X = np.array([[1.0, 2.0], [np.nan, 1.0], [np.inf, 1.0], [0.5, 0.5]])
    Y = np.array([[1.0, 2.0], [3.0, 0.0]])
    for name in NAMES:
        K = call(name, X, Y)
        assert np.all(np.isnan(K[1])), name
        assert np.all(np.isfinite(K[[0, 3]])), name
    assert np.all(np.isnan(gm.chi2_kernel(X, Y, 1.0)[2]))  # inf / inf
    assert np.all(gm.rbf_kernel(X, Y, 1.0)[2] != 1.0)


def test_arguments_are_force_cast_and_left_unchanged(rng):
    X = rng.integers(0, 5, size=(5, 3))
    Y = np.asfortranarray(rng.random((7, 3)).astype(np.float32))
    X_copy, Y_copy = X.copy(), Y.copy()
    expected = oracle_laplacian(X.astype(float), Y.astype(float), 2)
    np.testing.assert_allclose(gm.laplacian_kernel(X, Y, 2), expected, rtol=1e-12)
    np.testing.assert_allclose(gm.laplacian_kernel(X.tolist(), Y[::-1][::-1], 2), expected, rtol=1e-12)
    assert np.array_equal(X, X_copy) and np.array_equal(Y, Y_copy)


# ---------------------------------------------------------------------------
# Checks and their order.

A, B = np.ones((2, 3)), np.ones((4, 3))
NAN = float("nan")


@pytest.mark.parametrize("name,args,message", [
    ("rbf_kernel", (np.ones(3), B, NAN), "gamma must be finite"),
    ("laplacian_kernel", (A, B, np.inf), "gamma must be finite"),
    ("chi2_kernel", (-A, B, -np.inf), "gamma must be finite"),
    ("rbf_kernel_fast", (A, B, np.ones(9), np.ones(9), NAN), "gamma must be finite"),
    ("rbf_kernel", (np.ones(3), B, 1.0), "X must be a 2D array"),
    ("rbf_kernel", (np.ones((2, 3, 1)), B, 1.0), "X must be a 2D array"),
    ("laplacian_kernel", (np.ones((0, 3)), np.ones(4), 1.0), "X must be non-empty"),
    ("laplacian_kernel", (np.ones((3, 0)), B, 1.0), "X must be non-empty"),
    ("additive_chi2_kernel", (A, np.ones((2, 0))), "Y must be non-empty"),
    ("hellinger_kernel", (A, 5.0), "Y must be a 2D array"),
    ("rbf_kernel", (np.ones((2, 3)), np.ones((2, 4)), 1.0), "X and Y must have the same number of features"),
    ("chi2_kernel", (-A, np.ones((2, 4)), 1.0), "X and Y must have the same number of features"),
    ("rbf_kernel_fast", (A, B, np.ones((2, 1)), np.ones(4), 1.0), "xn2 must match the number of samples"),
    ("rbf_kernel_fast", (A, B, np.ones(3), np.ones(4), 1.0), "xn2 must match the number of samples"),
    ("rbf_kernel_fast", (A, B, np.ones(2), np.ones(5), 1.0), "yn2 must match the number of samples"),
    ("rbf_kernel_fast", (A, B, np.ones(2), 1.0, 1.0), "yn2 must match the number of samples"),
    ("chi2_kernel", (A, np.r_[B[:3], [[1.0, -1e-300, 1.0]]], 1.0), "chi2_kernel expects non-negative inputs"),
    ("additive_chi2_kernel", (-A, -B), "additive_chi2_kernel expects non-negative inputs"),
    ("hellinger_kernel", (A, -np.inf * B), "hellinger_kernel expects non-negative inputs"),
])
def test_invalid_arguments(name, args, message):
    with pytest.raises(ValueError) as info:
        getattr(gm, name)(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["chi2_kernel", "additive_chi2_kernel", "hellinger_kernel"])
def test_negative_zero_and_nan_pass_the_sign_check(name):
    X = np.array([[-0.0, NAN]])
    K = call(name, X, np.array([[1.0, 1.0]]))
    assert K.shape == (1, 1) and np.isnan(K[0, 0])


@pytest.mark.parametrize("name", NAMES)
def test_positional_only(name):
    X = np.ones((2, 2))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(gm, name)(X, Y=X)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(gm, name)(X)


def test_gamma_conversion():
    X = np.ones((2, 2))
    np.testing.assert_array_equal(gm.rbf_kernel(X, X, 1), np.ones((2, 2)))  # an int converts
    with pytest.raises(TypeError):
        gm.rbf_kernel(X, X, "1.0")


def test_a_matrix_too_large_to_allocate_raises_memory_error(child):
    # 10^5 x 10^7 cells: 8 TB, refused before anything is written.
    proc = child("""
        import numpy as np
        from quillnest.accel import _grammatrix as gm
        X, Y = np.ones((100_000, 1)), np.ones((10_000_000, 1))
        for call in (lambda: gm.rbf_kernel(X, Y, 1.0), lambda: gm.hellinger_kernel(X, Y)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "MemoryError"]


def test_module_docstring_and_functions():
    assert gm.__doc__ and "kernel" in gm.__doc__
    assert [k for k in vars(gm) if not k.startswith("__")] == NAMES  # registration order
    for name in NAMES:
        doc = getattr(gm, name).__doc__  # the generated signature only, parameters unnamed
        assert doc.startswith(name + "(arg0: ") and doc.endswith("\n") and doc.count("\n") == 1
