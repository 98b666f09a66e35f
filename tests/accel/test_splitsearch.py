import inspect
import math
import traceback

import numpy as np
import pytest

from quillnest.accel import _splitsearch as ss

MOD = "quillnest.accel._splitsearch"
NONE3 = (None, None, None)
I64 = np.iinfo(np.int64)


# ---------------------------------------------------------------- oracles

def gini(counts, size):
    g = 1.0
    for c in counts:
        p = c / size
        g -= p * p
    return g


def variance(s, s2, size):
    mean = s / size
    return s2 / size - mean * mean


def brute_force(X, y, min_leaf, impurity):
    """Every threshold between two neighbouring distinct values of every feature,
    each side's statistics recounted from scratch; the first lowest score wins."""
    n, m = X.shape
    best = NONE3
    best_score = 1e308
    for j in range(m):
        values = np.unique(X[:, j])
        for a, b in zip(values[:-1], values[1:]):
            left = X[:, j] <= a
            left_n, right_n = float(left.sum()), float(n - left.sum())
            if left_n < min_leaf or right_n < min_leaf:
                continue
            score = (left_n / n) * impurity(y[:n][left], left_n) + (right_n / n) * impurity(y[:n][~left], right_n)
            if score < best_score:
                best_score = score
                best = (j, (float(a) + float(b)) * 0.5, score)
    return best


def class_impurity(classes):
    def impurity(labels, size):
        return gini([float(np.sum(labels == c)) for c in classes], size)
    return impurity


def target_impurity(targets, size):
    return variance(float(np.sum(targets)), float(np.sum(targets * targets)), size)


def classifier_oracle(X, y, min_leaf):
    n = X.shape[0]
    classes = np.unique(y)
    if n < 2 * min_leaf or len(classes) < 2 or gini([np.sum(y[:n] == c) for c in classes], float(n)) < 1e-15:
        return NONE3
    return brute_force(X, y, min_leaf, class_impurity(classes))


def regressor_oracle(X, y, min_leaf):
    n = X.shape[0]
    if n < 2 * min_leaf or target_impurity(y[:n], float(n)) < 1e-15:
        return NONE3
    return brute_force(X, y, min_leaf, target_impurity)


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def assert_result(got, want):
    assert len(got) == 3
    assert all(same(g, w) for g, w in zip(got, want)), (got, want)
    if got[0] is not None:
        assert type(got[0]) is int and type(got[1]) is float and type(got[2]) is float


def traceback_names(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


# ---------------------------------------------------------------- module and functions

CLASSIFIER_DOC = ("Find best (feature, threshold) for a classification node (Gini impurity).\n\n"
                  "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n    ")
REGRESSOR_DOC = ("Find best (feature, threshold) for a regression node (MSE reduction).\n\n"
                 "    Returns (best_feat, best_thr, best_score) or (None, None, None).\n    ")


@pytest.mark.parametrize("name,doc", [("_best_split_classifier", CLASSIFIER_DOC),
                                      ("_best_split_regressor", REGRESSOR_DOC)])
def test_function_objects(name, doc):
    fn = getattr(ss, name)
    assert fn.__name__ == fn.__qualname__ == name and fn.__module__ == MOD
    assert fn.__doc__ == doc
    assert list(inspect.signature(fn).parameters) == ["X", "y", "min_samples_leaf"]
    assert not fn.__defaults__
    assert "split" in ss.__doc__ and "argsort" in ss.__doc__
    assert [k for k, v in vars(ss).items() if callable(v) and k != "np"] == [
        "_best_split_classifier", "_best_split_regressor"]
    assert ss.np is np


# ---------------------------------------------------------------- against the brute-force search

def small_grid_data(seed, n, m, n_classes, labels_from=0, label_step=1):
    """Coarse feature values (many ties), duplicated columns (feature ties)."""
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 6, size=(n, m)).astype(np.float64) * 0.5
    X[:, m - 1] = X[:, 0]
    y = labels_from + label_step * rng.integers(0, n_classes, size=n)
    return X, y.astype(np.int64)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("min_leaf", [-3, 0, 1, 4, 15])
@pytest.mark.parametrize("n_classes", [2, 5])
def test_classifier_matches_brute_force_bit_for_bit(seed, min_leaf, n_classes):
    # Class counts are exact, so a brute-force recount with the same Gini order gives the same bits.
    X, y = small_grid_data(seed, 40, 4, n_classes)
    assert_result(ss._best_split_classifier(X, y, min_leaf), classifier_oracle(X, y, min_leaf))


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("min_leaf", [0, 1, 5])
def test_regressor_matches_brute_force_on_integer_targets(seed, min_leaf):
    # Integer targets make every sum exact in any order, so the scores agree bit for bit.
    rng = np.random.default_rng(seed + 10)
    X, _ = small_grid_data(seed, 50, 4, 2)
    y = rng.integers(-20, 21, size=50).astype(np.float64)
    assert_result(ss._best_split_regressor(X, y, min_leaf), regressor_oracle(X, y, min_leaf))


@pytest.mark.parametrize("seed", range(3))
def test_regressor_on_real_targets_finds_a_best_candidate(seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(60, 3))
    y = np.sin(3 * X[:, 1]) + 0.1 * rng.normal(size=60)
    feat, thr, score = ss._best_split_regressor(X, y, 2)
    want = regressor_oracle(X, y, 2)
    assert score == pytest.approx(want[2], rel=1e-12, abs=1e-14)
    # the chosen split itself scores the minimum in the oracle's arithmetic
    left = X[:, feat] <= thr
    mine = (left.sum() / 60) * target_impurity(y[left], left.sum()) + \
        ((~left).sum() / 60) * target_impurity(y[~left], (~left).sum())
    assert mine == pytest.approx(want[2], rel=1e-12, abs=1e-14)


def test_float32_exact_data_against_scikit_learn():
    tree = pytest.importorskip("sklearn.tree")
    rng = np.random.default_rng(3)
    n = 300
    X = rng.integers(-400, 400, size=(n, 5)).astype(np.float64) / 8.0   # float32-exact, gaps 0.125
    y_cls = (X[:, 2] + rng.normal(scale=20, size=n) > 0).astype(np.int64) + (X[:, 4] > 20)
    y_reg = np.round(np.tanh(X[:, 1] / 20) * 64 + rng.normal(scale=4, size=n)) / 64
    for min_leaf in (1, 7):
        for model, fn, y in ((tree.DecisionTreeClassifier, ss._best_split_classifier, y_cls),
                             (tree.DecisionTreeRegressor, ss._best_split_regressor, y_reg)):
            fitted = model(max_depth=1, min_samples_leaf=min_leaf, random_state=0).fit(X.astype(np.float32), y).tree_
            sizes, impurity = fitted.n_node_samples, fitted.impurity
            children = (sizes[1] * impurity[1] + sizes[2] * impurity[2]) / n
            assert fn(X, y, min_leaf)[2] == pytest.approx(children, rel=1e-9, abs=1e-12)


# ---------------------------------------------------------------- tie rules and candidates

def test_no_threshold_between_equal_values():
    X = np.array([[1.0], [1.0], [2.0], [2.0]])
    assert_result(ss._best_split_classifier(X, np.array([0, 1, 0, 1]), 1), (0, 1.5, 0.5))
    assert_result(ss._best_split_regressor(X, np.array([0.0, 0.0, 1.0, 1.0]), 1), (0, 1.5, 0.0))


def test_ties_keep_lowest_feature_then_lowest_threshold():
    col = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    y = np.array([0, 0, 1, 1, 0, 0])     # thresholds 1.5 and 3.5 score the same
    X = np.column_stack([col * 0 + 7.0, col, col])
    assert_result(ss._best_split_classifier(X, y, 1), (1, 1.5, (4 / 6) * gini([2, 2], 4.0)))
    assert_result(ss._best_split_regressor(X, y.astype(float), 1), (1, 1.5, (4 / 6) * variance(2.0, 2.0, 4.0)))


def test_min_samples_leaf_off_and_on():
    X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0]])
    y = np.array([1, 0, 0, 0, 0])
    assert ss._best_split_classifier(X, y, 0)[:2] == (0, 0.5)
    assert ss._best_split_classifier(X, y, -7)[:2] == (0, 0.5)
    assert ss._best_split_classifier(X, y, 2)[:2] == (0, 1.5)


def test_nan_in_a_column_gives_a_nan_threshold_that_can_win():
    X = np.array([[0.0], [1.0], [np.nan], [np.nan]])
    y = np.array([0, 0, 1, 1])
    assert_result(ss._best_split_classifier(X, y, 1), (0, math.nan, 0.0))
    assert_result(ss._best_split_regressor(X, y.astype(float), 1), (0, math.nan, 0.0))


@pytest.mark.parametrize("a,b", [(1e308, 1.5e308), (-1.7e308, -1e308), (-1.7e308, 1.7e308), (8e307, 9e307)])
def test_threshold_between_huge_values_stays_between_them(a, b):
    X = np.array([[a], [b]])
    feat, thr, score = ss._best_split_classifier(X, np.array([0, 1]), 1)
    assert math.isfinite(thr) and a <= thr <= b and score == 0.0
    if math.isfinite(a + b):
        assert thr == (a + b) * 0.5


# ---------------------------------------------------------------- nodes that are not split

@pytest.mark.parametrize("fn", [ss._best_split_classifier, ss._best_split_regressor])
def test_early_return_reads_nothing_of_y(fn):
    X = np.zeros((5, 2))
    y = np.zeros(1, dtype=np.int64 if fn is ss._best_split_classifier else np.float64)
    y.flags.writeable = False             # neither its view nor its length is examined
    assert fn(X, y, 3) == NONE3
    # 2 * min_samples_leaf is formed in 64 bits: the largest int32 still returns early
    assert fn(X, y, 2**31 - 1) == NONE3


@pytest.mark.parametrize("X,y,min_leaf", [
    (np.arange(3.0)[:, None], np.array([4, 4, 4, 4]), 1),       # one class
    (np.zeros((0, 2)), np.array([], dtype=np.int64), 0),        # no class at all
    (np.arange(3.0)[:, None], np.array([3, 3, 3, 9]), 1),       # the node's own labels are pure
])
def test_classifier_pure_or_single_class_nodes(X, y, min_leaf):
    assert ss._best_split_classifier(X, y, min_leaf) == NONE3


def test_regressor_constant_and_nonfinite_targets():
    X = np.arange(5.0)[:, None]
    assert ss._best_split_regressor(X, np.zeros(5), 1) == NONE3
    # the base variance of a constant that is not exact in binary is a rounding residue above 1e-15
    assert ss._best_split_regressor(X, np.full(5, 7.77), 1)[0] == 0
    for bad in (np.nan, np.inf):
        y = np.arange(5.0)
        y[2] = bad
        assert ss._best_split_regressor(X, y, 1) == NONE3


@pytest.mark.parametrize("fn,y", [(ss._best_split_classifier, np.array([0, 1, 0])),
                                  (ss._best_split_regressor, np.array([0.0, 1.0, 0.0]))])
def test_no_features_or_single_sample(fn, y):
    assert fn(np.zeros((3, 0)), y, 1) == NONE3
    assert fn(np.zeros((1, 3)), y, 0) == NONE3
    assert fn(np.zeros((0, 3)), y, 0) == NONE3


# ---------------------------------------------------------------- labels

@pytest.mark.parametrize("low,high", [(0, 99_999), (0, 100_000), (-100_000, -1), (-5, 7), (I64.min, I64.max),
                                      (I64.min, 0), (I64.max - 1, I64.max), (0, I64.max), (I64.min, I64.min + 99_999)])
def test_label_values_do_not_change_the_split(low, high):
    # the table, the binary search and the whole int64 range give the same class indices
    X, y01 = small_grid_data(7, 30, 3, 2)
    want = ss._best_split_classifier(X, y01, 1)
    assert want[0] is not None
    y = np.where(y01 == 0, low, high).astype(np.int64)
    assert_result(ss._best_split_classifier(X, y, 1), want)
    three = np.where(y01 == 0, low, high)
    three[::7] = low + 1
    assert_result(ss._best_split_classifier(X, three, 1), classifier_oracle(X, three, 1))


def test_labels_beyond_n_join_the_classes_without_changing_scores():
    X, y = small_grid_data(8, 20, 3, 3)
    longer = np.concatenate([y, [99, 12345678]])
    assert_result(ss._best_split_classifier(X, longer, 1), ss._best_split_classifier(X, y, 1))
    # a second class that occurs only beyond n still lets a pure node through C1, then base_gini stops it
    assert ss._best_split_classifier(X, np.concatenate([np.zeros(20, np.int64), [1]]), 1) == NONE3
    assert_result(ss._best_split_regressor(X, np.concatenate([y, [1e300]]).astype(float), 1),
                  ss._best_split_regressor(X, y.astype(float), 1))


def test_strided_views_are_read_in_place():
    X, y = small_grid_data(9, 30, 4, 3)
    big = np.zeros((60, 12))
    big[::2, ::3] = X
    ybig = np.zeros(90, dtype=np.int64)
    ybig[::3] = y
    assert_result(ss._best_split_classifier(big[::2, ::3], ybig[::3], 1), ss._best_split_classifier(X, y, 1))
    assert_result(ss._best_split_regressor(np.asfortranarray(X), y[::-1].astype(float)[::-1], 2),
                  ss._best_split_regressor(X, y.astype(float), 2))


# ---------------------------------------------------------------- errors

def ro(a):
    a = a.copy()
    a.flags.writeable = False
    return a


X4 = np.arange(8.0).reshape(4, 2)
Y4 = np.array([0, 1, 0, 1])
F4 = Y4.astype(np.float64)


@pytest.mark.parametrize("call,exc,message", [
    (lambda: ss._best_split_classifier(X4, Y4), TypeError,
     "_best_split_classifier() takes exactly 3 positional arguments (2 given)"),
    (lambda: ss._best_split_regressor(X4, F4, 1, min_leaf=1), TypeError,
     "_best_split_regressor() got an unexpected keyword argument 'min_leaf'"),
    (lambda: ss._best_split_classifier(X4, Y4, 2**31), OverflowError, "value too large to convert to int"),
    (lambda: ss._best_split_classifier(X4.tolist(), None, 1), TypeError,
     "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: ss._best_split_classifier(X4, None, 1), TypeError,
     "Argument 'y' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: ss._best_split_classifier(X4.astype(np.float32), F4, 1), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (lambda: ss._best_split_classifier(X4, F4, 1), ValueError,
     "Buffer dtype mismatch, expected 'INT_t' but got 'double'"),
    (lambda: ss._best_split_regressor(X4, Y4, 1), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (lambda: ss._best_split_regressor(X4[0], F4, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda: ss._best_split_classifier(X4, Y4[None], 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda: ss._best_split_classifier(X4, Y4[:3], 1), ValueError,
     "y must have at least as many entries as X has rows"),
    (lambda: ss._best_split_regressor(X4, F4[:0], 0), ValueError,
     "y must have at least as many entries as X has rows"),
    # the writable views come before the length check
    (lambda: ss._best_split_classifier(ro(X4), Y4[:3], 1), ValueError, None),
    (lambda: ss._best_split_regressor(X4, ro(F4[:3]), 1), ValueError, None),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    else:
        assert "read-only" in str(info.value)


@pytest.mark.parametrize("name", ["_best_split_classifier", "_best_split_regressor"])
def test_read_only_inputs_fail_at_their_views_with_a_traceback_entry(name):
    fn = getattr(ss, name)
    y = Y4 if name == "_best_split_classifier" else F4
    for args in ((ro(X4), y), (X4, ro(y))):
        with pytest.raises(ValueError, match="read-only") as info:
            fn(*args, 1)
        assert traceback_names(info.value)[-1] == f"{MOD}.{name}"


class NumpyRecorder:
    """Stands in for the module's `np`: records calls, optionally replacing one function."""

    def __init__(self, **replace):
        self.calls = []
        self.replace = replace

    def __getattr__(self, name):
        attr = getattr(np, name)
        if not callable(attr) or isinstance(attr, type):
            return attr

        def recorded(*args, **kwargs):
            self.calls.append(name)
            return self.replace.get(name, attr)(*args, **kwargs)
        return recorded


@pytest.mark.parametrize("fn,y,calls", [
    (ss._best_split_classifier, np.array([0, 1, 0, 1]), ["unique", "full", "zeros", "zeros", "empty"] + ["argsort"] * 2),
    (ss._best_split_classifier, np.array([0, 10**6, 0, 1]), ["unique", "empty", "zeros", "zeros", "empty"] + ["argsort"] * 2),
    # a label span of 100000 still gets the table, 100001 does not
    (ss._best_split_classifier, np.array([0, 99_999, 0, 1]), ["unique", "full", "zeros", "zeros", "empty"] + ["argsort"] * 2),
    (ss._best_split_classifier, np.array([-1, 99_999, 0, 1]), ["unique", "empty", "zeros", "zeros", "empty"] + ["argsort"] * 2),
    (ss._best_split_classifier, np.array([3, 3, 3, 3]), ["unique"]),
    (ss._best_split_classifier, np.array([3, 3, 3, 3, 4]), ["unique", "full", "zeros"]),
    (ss._best_split_regressor, np.array([0.0, 1.0, 0.0, 1.0]), ["empty", "argsort", "argsort"]),
    (ss._best_split_classifier, np.array([0, 1, 0]), []),   # shorter y: refused before np.unique
])
def test_numpy_calls_in_order(monkeypatch, fn, y, calls):
    recorder = NumpyRecorder()
    monkeypatch.setattr(ss, "np", recorder)
    try:
        fn(X4, y, 1)
    except ValueError:
        pass
    assert recorder.calls == calls


def test_class_table_is_a_full_of_minus_one_over_the_label_span(monkeypatch):
    seen = []

    def full(*args, **kwargs):
        seen.append((args, kwargs))
        return np.full(*args, **kwargs)

    monkeypatch.setattr(ss, "np", NumpyRecorder(full=full))
    ss._best_split_classifier(X4, np.array([-3, 4, -3, 4]), 1)
    assert seen == [((8, -1), {"dtype": np.intp})]
    assert all(type(a) is int for a in seen[0][0])


@pytest.mark.parametrize("replace,message", [
    (dict(argsort=lambda a: np.full(len(a), len(a))), "np returned a sort order out of range"),
    (dict(argsort=lambda a: np.zeros(len(a) + 1, dtype=np.intp)), "np returned an array of an unexpected shape"),
    (dict(empty=lambda shape, dtype: np.empty(3, dtype)), "np returned an array of an unexpected shape"),
    (dict(zeros=lambda shape, dtype: np.zeros(1, dtype)), "np returned an array of an unexpected shape"),
    (dict(unique=lambda a: np.array([0, 5])), "np returned classes that miss a label of y"),
    (dict(unique=lambda a: np.array([1, 0])), "np returned classes that miss a label of y"),
    (dict(unique=lambda a: np.array([5, 0])), "negative dimensions are not allowed"),   # np.full's own
    (dict(unique=lambda a: np.array([1.0, 0.0])), "Buffer dtype mismatch, expected 'INT_t' but got 'double'"),
])
def test_a_replaced_np_is_never_trusted_to_index(monkeypatch, replace, message):
    monkeypatch.setattr(ss, "np", NumpyRecorder(**replace))
    with pytest.raises(ValueError) as info:
        ss._best_split_classifier(X4, Y4, 1)
    assert str(info.value) == message
