"""_pairmatrix: distance matrices between the rows of X and Y, checked against
SciPy's cdist, against NumPy written out here, and against a plain per-cell loop
in feature order (the blocked kernel must give every cell the same bits)."""
import math
import traceback

import numpy as np
import pytest

from quillnest.accel import _pairmatrix as pm

cdist = pytest.importorskip("scipy.spatial.distance").cdist

MODULE = "quillnest.accel._pairmatrix"
FUNCTIONS = ["pairwise_squared_euclidean", "pairwise_distances", "pairwise_manhattan_distances",
             "pairwise_cosine_distances", "pairwise_hamming_distances", "pairwise_jaccard_distances",
             "pairwise_mahalanobis_distances"]


def samples(n, m, d, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, d)), rng.normal(size=(m, d))


def spd(d, seed=0):
    root = np.random.default_rng(seed).normal(size=(d, d))
    return root @ root.T + np.eye(d)


def call(name, X, Y, VI=None):
    fn = getattr(pm, name)
    return fn(X, Y, VI) if name == "pairwise_mahalanobis_distances" else fn(X, Y)


# ---------------------------------------------------------------------------
# Plain per-cell oracles: Python floats in feature order, one rounding per step.

def cell(name, x, y, VI=None):
    d = len(x)
    if name in ("pairwise_squared_euclidean", "pairwise_distances"):
        acc = 0.0
        for a, b in zip(x, y):
            acc += (a - b) * (a - b)
        return acc if name == "pairwise_squared_euclidean" else math.sqrt(acc)
    if name == "pairwise_manhattan_distances":
        acc = 0.0
        for a, b in zip(x, y):
            acc += abs(a - b)
        return acc
    if name == "pairwise_cosine_distances":
        dot = xx = yy = 0.0
        for a, b in zip(x, y):
            dot += a * b
            xx += a * a
            yy += b * b
        return 1.0 - dot / np.fmax(math.sqrt(xx) * math.sqrt(yy), 1e-12)
    if name == "pairwise_hamming_distances":
        return sum(1.0 for a, b in zip(x, y) if a != b) / d if d else math.nan
    if name == "pairwise_jaccard_distances":
        inter = sum(1.0 for a, b in zip(x, y) if a != 0 and b != 0)
        uni = sum(1.0 for a, b in zip(x, y) if a != 0 or b != 0)
        return (uni - inter) / np.fmax(uni, 1e-12)
    diff = [a - b for a, b in zip(x, y)]
    q = 0.0
    for l in range(d):
        t = 0.0
        for k in range(d):
            t += VI[l][k] * diff[k]
        q += diff[l] * t
    return math.sqrt(q) if q >= 0 else (math.inf if q == -math.inf else math.nan)


def per_cell(name, X, Y, VI=None):
    Xl, Yl = X.tolist(), Y.tolist()
    V = None if VI is None else VI.tolist()
    return np.array([[cell(name, x, y, V) for y in Yl] for x in Xl]).reshape(len(Xl), len(Yl))


def same_bits(got, want):
    assert got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------------------
# Values.

def test_functions_in_order():
    assert pm.__doc__ == "Accelerated pairwise distance routines."
    assert [name for name in vars(pm) if name in FUNCTIONS] == FUNCTIONS
    assert all(getattr(pm, name).__defaults__ is None and getattr(pm, name).__doc__ is None for name in FUNCTIONS)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("n,m,d", [(1, 1, 1), (3, 5, 2), (7, 9, 3), (9, 17, 13), (4, 8, 64)])
def test_every_cell_has_the_plain_loops_bits(name, n, m, d):
    # block edges: rows of X in fours, rows of Y in eights, with tails of every size
    X, Y = samples(n, m, d, seed=n + m + d)
    VI = spd(d, seed=d)
    same_bits(call(name, X, Y, VI), per_cell(name, X, Y, VI))


CDIST = [
    ("pairwise_squared_euclidean", "sqeuclidean", 4),
    ("pairwise_distances", "euclidean", 4),
    ("pairwise_manhattan_distances", "cityblock", 0),
    ("pairwise_cosine_distances", "cosine", None),
    ("pairwise_hamming_distances", "hamming", 0),
]


@pytest.mark.parametrize("name,metric,ulps", CDIST, ids=[c[1] for c in CDIST])
def test_matches_cdist(name, metric, ulps):
    X, Y = samples(37, 45, 20, seed=1)
    if metric == "hamming":
        X, Y = np.round(X), np.round(Y)
    got, want = call(name, X, Y), cdist(X, Y, metric)
    if ulps is None:
        np.testing.assert_allclose(got, want, rtol=0, atol=4e-16 * 20)
    elif ulps == 0:
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_array_max_ulp(got, want, maxulp=ulps)


def test_mahalanobis_matches_cdist():
    X, Y = samples(21, 10, 6, seed=2)
    VI = spd(6, seed=3)
    np.testing.assert_allclose(pm.pairwise_mahalanobis_distances(X, Y, VI), cdist(X, Y, "mahalanobis", VI=VI),
                               rtol=1e-13)
    # the identity gives the Euclidean distances
    np.testing.assert_allclose(pm.pairwise_mahalanobis_distances(X, Y, np.eye(6)), pm.pairwise_distances(X, Y),
                               rtol=1e-15)


def test_jaccard_of_nonzero_patterns():
    rng = np.random.default_rng(4)
    X = rng.integers(-1, 2, size=(12, 9)).astype(float)
    Y = rng.integers(-1, 2, size=(7, 9)).astype(float)
    X[0, :3], Y[0, :3] = np.nan, -0.0
    X[1], Y[1] = 0.0, -0.0
    xs, ys = (X != 0)[:, None, :], (Y != 0)[None, :, :]
    uni = np.sum(xs | ys, axis=2)
    want = (uni - np.sum(xs & ys, axis=2)) / np.fmax(uni, 1e-12)
    same_bits(pm.pairwise_jaccard_distances(X, Y), want)
    assert pm.pairwise_jaccard_distances(X, Y)[1, 1] == 0.0  # two rows without a nonzero


def test_hamming_compares_by_ieee():
    X = np.array([[np.nan, 0.0, -0.0, 1.0]])
    Y = np.array([[np.nan, -0.0, 0.0, 1.0]])
    assert pm.pairwise_hamming_distances(X, Y)[0, 0] == 0.25


def test_cosine_zero_rows_are_one():
    X = np.array([[0.0, 0.0], [1.0, 2.0]])
    Y = np.array([[3.0, -1.0], [0.0, 0.0], [0.0, 0.0]])
    got = pm.pairwise_cosine_distances(X, Y)
    assert np.all(got[0] == 1.0) and np.all(got[:, 1:] == 1.0)
    assert math.isnan(pm.pairwise_cosine_distances(np.array([[np.nan, 1.0]]), Y)[0, 0])


def test_mahalanobis_negative_forms_are_nan():
    got = pm.pairwise_mahalanobis_distances(np.array([[1.0, 0.0]]), np.zeros((2, 2)), np.array([[-1.0, 0], [0, 1]]))
    assert np.isnan(got).all()
    # root() is pow(q, 0.5): a form of -inf gives +inf, not NaN
    got = pm.pairwise_mahalanobis_distances(np.array([[np.inf]]), np.zeros((3, 1)), np.array([[-1.0]]))
    assert got.tolist() == [[math.inf] * 3]


def test_mahalanobis_with_the_identity_is_euclidean():
    X, Y = samples(13, 10, 7, seed=4)
    same_bits(pm.pairwise_mahalanobis_distances(X, Y, np.eye(7)), pm.pairwise_distances(X, Y))


@pytest.mark.parametrize("name,want", [
    ("pairwise_squared_euclidean", 0.0), ("pairwise_distances", 0.0), ("pairwise_manhattan_distances", 0.0),
    ("pairwise_cosine_distances", 1.0), ("pairwise_hamming_distances", math.nan),
    ("pairwise_jaccard_distances", 0.0), ("pairwise_mahalanobis_distances", 0.0),
])
def test_no_features(name, want):
    got = call(name, np.empty((3, 0)), np.empty((2, 0)), np.empty((0, 0)))
    assert got.shape == (3, 2)
    np.testing.assert_array_equal(got, np.full((3, 2), want))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_no_rows(name):
    X, Y = samples(3, 2, 4)
    VI = np.eye(4)
    assert call(name, X[:0], Y, VI).shape == (0, 2)
    assert call(name, X, Y[:0], VI).shape == (3, 0)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_any_layout_gives_the_same_bits(name):
    X, Y = samples(11, 9, 5, seed=5)
    VI = spd(5, seed=6)
    want = call(name, X, Y, VI)
    # an unaligned copy of Y
    raw = np.zeros(Y.size * 8 + 1, dtype=np.uint8)
    unaligned = raw[1:].view(np.float64).reshape(Y.shape)
    unaligned[...] = Y
    read_only = X.copy()
    read_only.flags.writeable = False
    layouts = [
        (np.asfortranarray(X), np.asfortranarray(Y), np.asfortranarray(VI)),
        (np.ascontiguousarray(X.T).T, Y[::-1][::-1], VI.T.copy().T),
        (np.repeat(X, 2, axis=1)[:, ::2], unaligned, VI),
        (read_only, Y, VI),
    ]
    for Xl, Yl, VIl in layouts:
        same_bits(call(name, Xl, Yl, VIl), want)
    same_bits(call(name, X[::-1], Y, VI), want[::-1])


def test_a_broadcast_row_reads_one_row():
    X = np.broadcast_to(np.array([1.0, 2.0, 3.0]), (5, 3))
    Y = np.array([[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]])
    np.testing.assert_array_equal(pm.pairwise_squared_euclidean(X, Y), np.tile([0.0, 14.0], (5, 1)))


# ---------------------------------------------------------------------------
# Checks.

@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("width", [2, 4])
def test_Y_with_other_features_is_refused_before_anything_is_made(name, width, np_reads):
    made = np_reads(pm)
    with pytest.raises(ValueError) as info:
        call(name, np.ones((4, 3)), np.ones((5, width)), np.eye(3))
    assert str(info.value) == "X and Y must have the same number of features"
    assert made == []


@pytest.mark.parametrize("VI", [np.eye(4), np.ones((3, 4)), np.ones((4, 3)), np.eye(2)])
def test_mahalanobis_VI_shape_checked_after_the_scratch_arrays(VI, np_reads):
    made = np_reads(pm)
    for X in (np.ones((2, 3)), np.ones((0, 3))):
        made.clear()
        with pytest.raises(ValueError) as info:
            pm.pairwise_mahalanobis_distances(X, np.ones((5, 3)), VI)
        assert str(info.value) == "VI must be a square matrix matching the number of features"
        assert made.count("empty") == 3


@pytest.mark.parametrize("name", ["pairwise_distances", "pairwise_cosine_distances",
                                  "pairwise_mahalanobis_distances"])
def test_arrays_made_through_np_are_checked(name, monkeypatch):
    class Short:
        def __getattr__(self, attr):
            if attr == "empty":
                return lambda shape, dtype=None: np.zeros(tuple(1 for _ in np.atleast_1d(shape)))
            return getattr(np, attr)

    monkeypatch.setattr(pm, "np", Short())
    with pytest.raises(ValueError, match="np returned an array of an unexpected shape"):
        call(name, np.ones((40, 3)), np.ones((50, 3)), np.eye(3))


@pytest.mark.parametrize("args,error,message", [
    ((np.ones((2, 2), dtype=np.float32), np.ones((2, 2))), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    ((np.ones(2), np.ones((2, 2))), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ((np.ones((2, 2)), [[1.0, 2.0]]), TypeError,
     "Argument 'Y' has incorrect type (expected numpy.ndarray, got list)"),
    # every type test comes before the element checks
    ((np.ones((2, 2), dtype=np.float32), None), TypeError,
     "Argument 'Y' has incorrect type (expected numpy.ndarray, got NoneType)"),
])
def test_typed_array_checks(args, error, message):
    with pytest.raises(error) as info:
        pm.pairwise_manhattan_distances(*args)
    assert str(info.value) == message


def test_failures_name_the_function():
    with pytest.raises(ValueError) as info:
        pm.pairwise_jaccard_distances(np.ones((2, 3)), np.ones((2, 1)))
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == f"{MODULE}.pairwise_jaccard_distances"
    assert entry.filename == "quillnest/accel/_pairmatrix"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_very_many_features_fail_with_memory_error(name, child):
    # a zero-stride view of 2**58 features: its working panel cannot exist, which
    # must be MemoryError, not an abort of the process
    result = child(f"""
        import numpy as np
        from numpy.lib.stride_tricks import as_strided
        from quillnest.accel import _pairmatrix as pm
        X = as_strided(np.zeros(1), shape=(2, 2**58), strides=(0, 0))
        fn = pm.{name}
        try:
            fn(X, X, np.eye(1)) if fn.__name__ == "pairwise_mahalanobis_distances" else fn(X, X)
        except MemoryError:
            print("MemoryError")
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"
