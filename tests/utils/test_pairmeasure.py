"""_pairmeasure: distances between two vectors, checked against SciPy's
spatial.distance where the semantics agree and against NumPy written out here
where they do not (zero vectors, Jaccard truth patterns, NaN handling)."""
import math
import traceback

import numpy as np
import pytest

from quillnest.utils import _pairmeasure as pm

distance = pytest.importorskip("scipy.spatial.distance")

MODULE = "quillnest.utils._pairmeasure"
FUNCTIONS = ["euclidean_distance", "manhattan_distance", "minkowski_distance", "chebyshev_distance",
             "cosine_distance", "hamming_distance", "jaccard_distance", "mahalanobis_distance",
             "canberra_distance", "bray_curtis_distance"]
nan, inf = math.nan, math.inf


def ulp_close(got, want, ulps=4):
    assert isinstance(got, float)
    assert abs(got - want) <= ulps * np.spacing(abs(want)), (got, want)


def random_pair(shape_a, shape_b=None, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=shape_a), rng.normal(size=shape_b or shape_a)


# ---------------------------------------------------------------------------
# Module objects.

def test_functions_in_order_with_defaults():
    assert pm.__doc__ == "Fast routines for the hot paths of scalar and vector distance computations."
    assert [name for name in vars(pm) if name in FUNCTIONS] == FUNCTIONS
    defaults = {name: getattr(pm, name).__defaults__ for name in FUNCTIONS}
    assert defaults.pop("minkowski_distance") == (2.0,)
    assert defaults.pop("mahalanobis_distance") == (None,)
    assert set(defaults.values()) == {None}
    assert all(getattr(pm, name).__doc__ is None for name in FUNCTIONS)


# ---------------------------------------------------------------------------
# Values against SciPy.

SCIPY = [
    # ours, SciPy's, exact (no sum of products and no reordered sum)
    ("euclidean_distance", distance.euclidean, False),
    ("manhattan_distance", distance.cityblock, False),
    ("chebyshev_distance", distance.chebyshev, True),
    ("canberra_distance", distance.canberra, False),
    ("bray_curtis_distance", distance.braycurtis, False),
    ("cosine_distance", distance.cosine, False),
    ("hamming_distance", distance.hamming, True),
]


@pytest.mark.parametrize("name,oracle,exact", SCIPY, ids=[s[0] for s in SCIPY])
@pytest.mark.parametrize("n,seed", [(1, 0), (3, 1), (64, 2), (1000, 3)])
def test_matches_scipy(name, oracle, exact, n, seed):
    a, b = random_pair(n, seed=seed)
    if name == "bray_curtis_distance":
        a, b = np.abs(a), np.abs(b)  # SciPy's Bray-Curtis is meant for non-negative data
    got, want = getattr(pm, name)(a, b), oracle(a, b)
    if exact:
        assert got == want
    elif name == "cosine_distance":
        assert abs(got - want) <= 1e-15 * 4
    else:
        ulp_close(got, want, ulps=2 * n)  # SciPy sums pairwise; the order differs, not the terms


@pytest.mark.parametrize("p", [0.5, 1.0, 1.5, 2.0, 3.0, 7.0])
def test_minkowski_matches_scipy_for_finite_p(p):
    a, b = random_pair(50, seed=4)
    ulp_close(pm.minkowski_distance(a, b, p), distance.minkowski(a, b, p), ulps=64)
    ulp_close(pm.minkowski_distance(a, b, p=p), distance.minkowski(a, b, p), ulps=64)


def test_default_p_is_two_through_pow():
    a, b = random_pair(10, seed=5)
    acc = 0.0
    for x, y in zip(a.tolist(), b.tolist()):
        acc += math.pow(abs(x - y), 2.0)
    assert pm.minkowski_distance(a, b) == math.pow(acc, 0.5)


def test_mahalanobis_matches_scipy_with_VI():
    rng = np.random.default_rng(6)
    for d in (1, 2, 5, 20):
        root = rng.normal(size=(d, d))
        VI = root @ root.T + np.eye(d)
        a, b = rng.normal(size=d), rng.normal(size=d)
        ulp_close(pm.mahalanobis_distance(a, b, VI), distance.mahalanobis(a, b, VI), ulps=8 * d)
        # VI is used as given, through its strides
        ulp_close(pm.mahalanobis_distance(a, b, np.asfortranarray(VI)), distance.mahalanobis(a, b, VI), ulps=8 * d)


def test_sums_run_in_index_order():
    # Plain float arithmetic in index order: the same bits, not merely close ones.
    a, b = random_pair((3, 7), seed=7)
    xs, ys = a.reshape(-1).tolist(), b.reshape(-1).tolist()
    sq = dot = an = bn = man = can = num = den = 0.0
    for x, y in zip(xs, ys):
        sq += (x - y) * (x - y)
        dot += x * y
        an += x * x
        bn += y * y
        man += abs(x - y)
        can += abs(x - y) / max(abs(x) + abs(y), 1e-12)
        num += abs(x - y)
        den += abs(x + y)
    assert pm.euclidean_distance(a, b) == math.sqrt(sq)
    assert pm.mahalanobis_distance(a, b) == math.sqrt(sq)
    assert pm.manhattan_distance(a, b) == man
    assert pm.canberra_distance(a, b) == can
    assert pm.bray_curtis_distance(a, b) == num / max(den, 1e-12)
    assert pm.cosine_distance(a, b) == 1.0 - dot / max(math.sqrt(an) * math.sqrt(bn), 1e-12)


@pytest.mark.parametrize("a,b", [
    ([[1, 2], [3, 4]], [1, 2, 3, 5]),           # only the element counts must agree
    (np.arange(6.0).reshape(2, 3).T, [0.0, 3.0, 1.0, 4.0, 2.0, 6.0]),   # row-major order of a's own shape
    (np.array([True, False]), [1, 0.5]),        # any element type converts
])
def test_inputs_flatten_in_row_major_order(a, b):
    want = np.sqrt(np.sum((np.asarray(a, dtype=float).reshape(-1) - np.asarray(b, dtype=float)) ** 2))
    assert pm.euclidean_distance(a, b) == want


def test_scalars_are_one_element_vectors():
    assert pm.euclidean_distance(3, 5) == 2.0
    assert pm.manhattan_distance(3, [5]) == 2.0


# ---------------------------------------------------------------------------
# Edge values the formulas give.

@pytest.mark.parametrize("name,want", [
    ("euclidean_distance", 0.0), ("manhattan_distance", 0.0), ("minkowski_distance", 0.0),
    ("chebyshev_distance", 0.0), ("cosine_distance", 1.0), ("hamming_distance", nan), ("jaccard_distance", 0.0),
    ("mahalanobis_distance", 0.0), ("canberra_distance", 0.0), ("bray_curtis_distance", 0.0),
])
def test_empty_inputs(name, want):
    got = getattr(pm, name)([], np.empty((0, 3)))
    assert got == want or (math.isnan(want) and math.isnan(got))


def test_chebyshev_skips_nan_differences():
    assert pm.chebyshev_distance([nan, 1.0], [0.0, 3.0]) == 2.0
    assert pm.chebyshev_distance([nan], [0.0]) == 0.0
    assert math.isnan(pm.euclidean_distance([nan], [0.0]))


@pytest.mark.parametrize("a,b", [([1.0, -4.0, 2.5], [0.0, 3.0, 2.0]), ([1e308, -1e308], [-1e308, 1e308]),
                                 ([inf, 1.0], [0.0, 2.0]), ([nan, 1.0], [0.0, 9.0]), ([], [])])
def test_minkowski_infinite_p_is_the_chebyshev_limit(a, b):
    with np.errstate(over="ignore"):
        diff = np.abs(np.asarray(a, dtype=float) - np.asarray(b, dtype=float))
    want = float(np.max(diff)) if diff.size else 0.0  # np.max propagates NaN
    got = pm.minkowski_distance(a, b, inf)
    assert got == want or (math.isnan(want) and math.isnan(got))


def test_minkowski_nan_p_passes_to_pow():
    assert math.isnan(pm.minkowski_distance([1.0, 3.0], [0.0, 0.0], nan))


def test_cosine_of_zero_and_extreme_vectors():
    assert pm.cosine_distance([0.0, 0.0], [0.0, 0.0]) == 1.0
    assert pm.cosine_distance([0.0, 0.0], [3.0, 4.0]) == 1.0
    # one sum of squares overflows, the other underflows: the NaN denominator is floored
    assert pm.cosine_distance([1e200], [1e-200]) == 1.0 - 1e-200 * 1e200 / 1e-12
    assert pm.cosine_distance([1.0, 0.0], [-2.0, 0.0]) == 2.0


def test_hamming_compares_elements_as_python_objects():
    assert pm.hamming_distance(["x", "y"], ["x", "z"]) == 0.5
    assert pm.hamming_distance([nan], [nan]) == 1.0
    assert pm.hamming_distance([1, 2], [1.0, 2.0]) == 0.0
    assert pm.hamming_distance(np.array([1, "a"], dtype=object), np.array(["1", "a"], dtype=object)) == 0.5
    assert pm.hamming_distance([-0.0], [0.0]) == 0.0


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.int8, np.uint16, bool, object,
                                   ">f8", np.complex128])
def test_hamming_of_every_element_type_matches_numpy(dtype):
    rng = np.random.default_rng(8)
    a = rng.integers(0, 3, size=40).astype(dtype)
    b = rng.integers(0, 3, size=40).astype(dtype)
    if np.dtype(dtype).kind == "f":
        a[::7] = np.nan
    assert pm.hamming_distance(a, b) == np.mean(a != b)
    assert pm.hamming_distance(a[::-2], b[1::2]) == np.mean(a[::-2] != b[1::2])


def test_hamming_of_bools_compares_their_truth():
    # uint8 bytes viewed as bool: NumPy's scalars of the bytes 1 and 2 are both True
    a = np.array([2, 1, 0, 7, 0], dtype=np.uint8).view(bool)
    b = np.array([1, 1, 0, 0, 3], dtype=np.uint8).view(bool)
    want = sum(1.0 for x, y in zip(list(a), list(b)) if x != y) / len(a)
    assert want == 0.4
    assert pm.hamming_distance(a, b) == want


def test_hamming_passes_comparison_errors_through():
    class Touchy:
        def __ne__(self, other):
            raise ZeroDivisionError("no comparing")

    with pytest.raises(ZeroDivisionError, match="no comparing"):
        pm.hamming_distance(np.array([Touchy()], dtype=object), np.array([1], dtype=object))


def jaccard_oracle(a, b):
    x = np.asarray(a).astype(bool).reshape(-1)
    y = np.asarray(b).astype(bool).reshape(-1)
    uni = np.sum(x | y)
    return (uni - np.sum(x & y)) / max(uni, 1e-12)


@pytest.mark.parametrize("a,b", [
    ([1, 0, 2], [1, 1, 0]),
    ([0, 0], [0, 0]),
    ([nan, 0.0, -0.0], [0.0, 0.0, 1.0]),          # NaN is true, -0.0 false
    (np.array([[1, 0], [0, 3]]), [5, 0, 0, 0]),
    (np.array(["", "a", "b"], dtype=object), [0, 0, 1]),
])
def test_jaccard_uses_truth_patterns(a, b):
    assert pm.jaccard_distance(a, b) == jaccard_oracle(a, b)


def test_jaccard_matches_scipy_on_booleans():
    rng = np.random.default_rng(9)
    a, b = rng.random(50) < 0.4, rng.random(50) < 0.4
    assert pm.jaccard_distance(a, b) == distance.jaccard(a, b)


def test_canberra_and_bray_curtis_denominators():
    assert pm.canberra_distance([0, 1], [0, 3]) == 0.5
    assert pm.bray_curtis_distance([0], [0]) == 0.0
    assert pm.bray_curtis_distance([inf], [-inf]) == inf
    # the denominator sums abs(a + b), which cancels here
    assert pm.bray_curtis_distance([1.0, -1.0], [-1.0, 1.0]) == 4.0 / 1e-12


# ---------------------------------------------------------------------------
# Mahalanobis without VI, and its checks.

def test_mahalanobis_without_VI_is_euclidean_for_finite_differences():
    for shape in [(1,), (7,), (4, 5)]:
        a, b = random_pair(shape, seed=10)
        assert pm.mahalanobis_distance(a, b) == pm.euclidean_distance(a, b)
        assert pm.mahalanobis_distance(a, b, None) == pm.mahalanobis_distance(a, b, np.eye(a.size))
    assert pm.mahalanobis_distance([1e200, 0.0], [-1e200, 0.0]) == inf


@pytest.mark.parametrize("a,b", [([inf, 1.0], [0.0, 1.0]), ([0.0, 2.0, -inf], [0.0, 0.0, 0.0]), ([inf], [0.0]),
                                 ([nan, 1.0], [0.0, 0.0]), ([inf, nan], [0.0, 0.0])])
def test_mahalanobis_without_VI_meets_infinities_as_the_identity_does(a, b):
    # the identity matrix written out: its zeros times an infinite difference are NaN
    diff = np.asarray(a) - np.asarray(b)
    identity = np.eye(len(a))
    with np.errstate(invalid="ignore"):
        tmp = [sum(identity[i, j] * diff[j] for j in range(len(a))) for i in range(len(a))]
        want = math.sqrt(sum(diff[i] * tmp[i] for i in range(len(a))))
    got = pm.mahalanobis_distance(a, b)
    assert got == want or (math.isnan(want) and math.isnan(got))


def test_mahalanobis_without_VI_makes_no_identity(np_reads):
    seen = np_reads(pm)
    assert pm.mahalanobis_distance([0.0, 3.0], [4.0, 0.0]) == 5.0
    assert "eye" not in seen and seen.count("empty") == 2


def test_mahalanobis_VI_is_used_as_given():
    assert math.isnan(pm.mahalanobis_distance([1.0], [0.0], [[-1.0]]))
    # not symmetrised: only diff . (VI diff) counts
    assert pm.mahalanobis_distance([1.0, 1.0], [0.0, 0.0], [[1.0, 3.0], [-3.0, 0.0]]) == 1.0


@pytest.mark.parametrize("a,b,VI,message", [
    ([1.0, 2.0], [1.0], [[1.0]], "a and b must have the same shape"),    # before VI is looked at
    ([1.0, 2.0], [1.0], "junk", "a and b must have the same shape"),
    ([1.0, 2.0], [0.0, 0.0], [1.0, 1.0], "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ([1.0, 2.0], [0.0, 0.0], np.ones((2, 3)), "VI must be a square matrix"),
    ([1.0, 2.0, 3.0], [0.0, 0.0, 0.0], np.ones((3, 2)), "VI must be a square matrix"),
    ([1.0, 2.0], [0.0, 0.0], np.eye(3), "VI must match the number of features"),
    ([], [], np.ones((1, 1)), "VI must match the number of features"),
])
def test_mahalanobis_rejects(a, b, VI, message):
    with pytest.raises(ValueError) as info:
        pm.mahalanobis_distance(a, b, VI)
    assert str(info.value) == message


def test_mahalanobis_scratch_arrays_are_checked(monkeypatch):
    class ShortEmpty:
        def __getattr__(self, name):
            if name == "empty":
                return lambda shape, dtype=None: np.zeros(1)
            return getattr(np, name)

    monkeypatch.setattr(pm, "np", ShortEmpty())
    with pytest.raises(ValueError, match="np returned an array of an unexpected shape"):
        pm.mahalanobis_distance(np.ones(50), np.zeros(50), np.eye(50))


# ---------------------------------------------------------------------------
# Checks of every function, in order.

@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("a,b", [([1.0, 2.0], [1.0]), ([], [1.0]), ([[1.0, 2.0]], 5.0)])
def test_counts_must_agree(name, a, b):
    with pytest.raises(ValueError) as info:
        getattr(pm, name)(a, b)
    assert str(info.value) == "a and b must have the same shape"


@pytest.mark.parametrize("p", [0.0, -0.0, -1.0, -inf])
def test_p_must_be_positive(p):
    with pytest.raises(ValueError) as info:
        pm.minkowski_distance([1.0], [2.0, 3.0], p)  # before the count check
    assert str(info.value) == "p must be positive"
    with pytest.raises(ValueError, match="could not convert string to float"):
        pm.minkowski_distance(["x"], [2.0], p)  # after both conversions


def test_p_conversion_errors_come_first():
    with pytest.raises(TypeError):
        pm.minkowski_distance(["x"], [1.0], "2")
    assert pm.minkowski_distance([0, 0], [3, 4], True) == 7.0


def test_a_is_converted_before_b():
    with pytest.raises(ValueError, match="could not convert string to float: 'first'"):
        pm.euclidean_distance(["first"], ["second"])


def test_failures_name_the_function():
    with pytest.raises(ValueError) as info:
        pm.bray_curtis_distance([1.0], [])
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == f"{MODULE}.bray_curtis_distance"
    assert entry.filename == "quillnest/utils/_pairmeasure"


def test_inputs_are_left_unchanged():
    a, b = random_pair(6, seed=11)
    a0, b0 = a.copy(), b.copy()
    for name in FUNCTIONS:
        getattr(pm, name)(a, b)
    np.testing.assert_array_equal(a, a0)
    np.testing.assert_array_equal(b, b0)
