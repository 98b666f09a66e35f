import inspect
import math
import traceback

import numpy as np
import pytest

from quillnest.utils import _labeltally as lt

MOD = "quillnest.utils._labeltally"
count = lt.confusion_matrix_counts


def oracle(y_true, y_pred, labels):
    """Positions by a Python dict over the label elements, counts by np.add.at."""
    yt, yp, lbls = np.asarray(y_true), np.asarray(y_pred), np.asarray(labels)
    position = {}
    for i in range(len(lbls)):
        position[lbls[i]] = i
    rows = [position[yt[i]] for i in range(len(yt))]
    cols = [position[yp[i]] for i in range(len(yp))]
    cm = np.zeros((len(lbls), len(lbls)), dtype=np.int64)
    np.add.at(cm, (np.array(rows, dtype=np.intp), np.array(cols, dtype=np.intp)), 1)
    return cm


def assert_counts(y_true, y_pred, labels):
    got = count(y_true, y_pred, labels)
    want = oracle(y_true, y_pred, labels)
    assert got.dtype == np.int64 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def missing_key(call):
    with pytest.raises(KeyError) as info:
        call()
    exc = info.value
    assert exc.__cause__ is None and exc.__suppress_context__ is True
    assert len(exc.args) == 1
    assert traceback.extract_tb(exc.__traceback__)[-1].name == f"{MOD}.confusion_matrix_counts"
    return exc.args[0]


def test_function_object():
    assert count.__name__ == "confusion_matrix_counts" and count.__module__ == MOD
    assert count.__doc__ is None
    assert list(inspect.signature(count).parameters) == ["y_true", "y_pred", "labels"]
    assert lt.__doc__ and "metrics" in lt.__doc__
    assert lt.np is np


# ---------------------------------------------------------------- counts against np.add.at

INT_TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


@pytest.mark.parametrize("dtype", INT_TYPES + [np.float64, np.float32, str, object])
@pytest.mark.parametrize("seed", range(2))
def test_random_labels_in_caller_order(dtype, seed):
    rng = np.random.default_rng(seed)
    labels = rng.permutation(np.arange(3, 3 + 7 * 9, 9))      # a caller order that is not sorted
    y_true = rng.choice(labels, size=500)
    y_pred = rng.choice(labels, size=500)
    assert_counts(y_true.astype(dtype), y_pred.astype(dtype), labels.astype(dtype))


@pytest.mark.parametrize("dtype", [np.int16, np.int64, np.uint32, object])
def test_many_labels_with_repeats_and_a_wide_span(dtype):
    rng = np.random.default_rng(11)
    labels = rng.integers(-30000, 30000, size=150)
    labels[::10] = labels[1::10]                                # repeats
    y_true, y_pred = rng.choice(labels, size=3000), rng.choice(labels, size=3000)
    if dtype is np.uint32:
        labels, y_true, y_pred = labels + 30000, y_true + 30000, y_pred + 30000
    assert_counts(y_true.astype(dtype), y_pred.astype(dtype), labels.astype(dtype))
    spread = labels.astype(np.int64) * 10**12                   # a span too wide for a table
    assert_counts(y_true.astype(np.int64) * 10**12, y_pred.astype(np.int64) * 10**12, spread)


@pytest.mark.parametrize("y_dtype,label_dtype", [(np.int8, np.uint64), (np.uint64, np.int16), (np.int64, np.float64),
                                                 (np.float32, np.int64), (np.int32, object), (bool, np.int64)])
def test_mixed_element_types_match_by_value(y_dtype, label_dtype):
    rng = np.random.default_rng(5)
    y_true = rng.integers(0, 2, size=200).astype(y_dtype)
    y_pred = rng.integers(0, 2, size=200).astype(y_dtype)
    assert_counts(y_true, y_pred, np.array([1, 0], dtype=label_dtype))


def test_wide_and_extreme_integer_labels():
    i64, u64 = np.iinfo(np.int64), np.iinfo(np.uint64)
    labels = np.array([i64.max, i64.min, 0, -1, 10**12], dtype=np.int64)
    y = np.array([i64.min, 0, i64.max, -1, 10**12, i64.min], dtype=np.int64)
    assert_counts(y, y[::-1], labels)
    assert_counts(y[::2], y[1::2], labels)                       # strided views
    big = np.array([u64.max, 0, 2**63], dtype=np.uint64)
    assert_counts(big, big[::-1], big)
    assert_counts(np.array([2**63, 5], dtype=np.uint64), np.array([5, 5], dtype=np.int8),
                  np.array([5, 2**63, 7], dtype=np.uint64))
    # -1 and 2**64 - 1 are different values, though they share their bits
    element = missing_key(lambda: count(np.array([-1], dtype=np.int64), np.array([-1]), big))
    assert type(element) is np.int64 and element == -1
    # 2**63 and 4 hash alike in Python and still differ
    assert missing_key(lambda: count(np.array([4]), np.array([4]), np.array([2**63], dtype=np.uint64))) == 4


def test_edge_cases_of_the_label_list():
    np.testing.assert_array_equal(count([0, 1, 2], [0, 2, 2], [2, 0, 1]), [[1, 0, 0], [0, 1, 0], [1, 0, 0]])
    # a repeated label keeps its last position; the earlier row and column stay zero
    np.testing.assert_array_equal(count([1, 2, 1], [2, 1, 1], [1, 2, 1]), [[0, 0, 0], [0, 0, 1], [0, 1, 1]])
    assert_counts(["b", "a", "b"], ["a", "a", "b"], ["b", "a", "b"])
    for labels in ([], np.array([], dtype=np.int64)):
        empty = count([], [], labels)
        assert empty.dtype == np.int64 and empty.shape == (0, 0)
    np.testing.assert_array_equal(count(np.array([], dtype=np.int64), [], [4, 5, 6]), np.zeros((3, 3)))
    np.testing.assert_array_equal(count([1.0], [1], [1]), [[1]])
    assert count([1.0], [1], [1]).dtype == np.int64


# ---------------------------------------------------------------- missing labels

@pytest.mark.parametrize("y_true,y_pred,labels,element,side", [
    ([3, 1], [1, 1], [], 3, 0),                                # empty labels
    ([1, 9], [8, 1], [1], 8, 1),                               # the first failing sample, y_pred of sample 0
    ([1, 9], [1, 8], [1], 9, 0),                               # both unknown at a sample: y_true's element
    (["x"], [1], [1], "x", 0),
    ([1.5], [1.5], np.array([1, 2], dtype=np.int64), 1.5, 0),
    (np.array([1, 2], dtype=np.uint8), np.array([3, 1], dtype=np.int16), [1, 2], 3, 1),
])
def test_missing_label_raises_key_error_with_the_element(y_true, y_pred, labels, element, side):
    got = missing_key(lambda: count(y_true, y_pred, labels))
    assert got == element
    assert type(got) is type(np.asarray((y_true, y_pred)[side])[0])   # the element as indexing gives it


def test_key_error_carries_a_tuple_element_whole():
    y = np.empty(2, dtype=object)
    y[0], y[1] = 1, (1, 2)
    assert missing_key(lambda: count(y, [1, 1], [1])) == (1, 2)


def test_nan_never_matches_except_the_same_object_in_an_object_array():
    for y in ([np.nan], np.array([np.nan], dtype=np.float32)):
        assert math.isnan(missing_key(lambda: count(y, [1.0], [1.0, np.nan])))
    nan = float("nan")
    y = np.array([nan, 1.0], dtype=object)
    labels = np.array([1.0, nan], dtype=object)
    np.testing.assert_array_equal(count(y, y, labels), [[1, 0], [0, 1]])
    assert math.isnan(missing_key(lambda: count(np.array([float("nan")], dtype=object), y[:1], labels)))


def test_key_error_from_an_elements_equality_becomes_the_missing_label():
    class Touchy:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            raise KeyError("inner")

    y = np.empty(1, dtype=object)
    y[0] = Touchy()
    assert missing_key(lambda: count(y, [1], [1])) is y[0]
    y[0] = Touchy()
    Touchy.__eq__ = lambda self, other: 1 / 0
    with pytest.raises(ZeroDivisionError):
        count(y, [1], [1])


# ---------------------------------------------------------------- checks in order

@pytest.mark.parametrize("args,exc,message", [
    ((5, [1], [1]), ValueError, "y_true and y_pred must be 1D arrays"),
    (([1], np.zeros((1, 1)), [1]), ValueError, "y_true and y_pred must be 1D arrays"),
    (([1, 2], [[1], [2]], [1]), ValueError, "y_true and y_pred must be 1D arrays"),   # same total size
    ((np.zeros((2, 2)), [1], 7), ValueError, "y_true and y_pred must be 1D arrays"),  # before the labels' rank
    (([1], [1], 7), ValueError, "labels must have at least one dimension"),
    (([1], [1], None), ValueError, "labels must have at least one dimension"),
    (([1], [1, 1], [1]), ValueError, "y_true and y_pred must have the same length"),
    (([1], [1], [[1, 2]]), TypeError, "unhashable type: 'numpy.ndarray'"),            # 2-d labels
    (([1], [1, 1], [[1, 2]]), TypeError, "unhashable type: 'numpy.ndarray'"),         # before the length check
    (([1], [1, 1], np.array([None, [1]], dtype=object)), TypeError, "unhashable type: 'list'"),
    (([[1]], [1], [1]), ValueError, "y_true and y_pred must be 1D arrays"),
])
def test_checks_and_messages(args, exc, message):
    with pytest.raises(exc) as info:
        count(*args)
    assert str(info.value) == message
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"{MOD}.confusion_matrix_counts"


def test_inputs_unchanged_and_result_new():
    y_true, y_pred, labels = np.array([2, 0, 2]), np.array([0, 0, 2]), np.array([0, 2])
    copies = [a.copy() for a in (y_true, y_pred, labels)]
    cm = count(y_true, y_pred, labels)
    for a, b in zip((y_true, y_pred, labels), copies):
        np.testing.assert_array_equal(a, b)
    assert not any(np.shares_memory(cm, a) for a in (y_true, y_pred, labels))


class NumpyRecorder:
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


def test_numpy_calls_and_a_replaced_np(monkeypatch):
    recorder = NumpyRecorder()
    monkeypatch.setattr(lt, "np", recorder)
    count([1], [1], [1])
    assert recorder.calls == ["asarray", "asarray", "asarray", "zeros"]
    monkeypatch.setattr(lt, "np", NumpyRecorder(zeros=lambda shape, dtype: np.zeros((1, 1), dtype)))
    with pytest.raises(ValueError, match="unexpected shape"):
        count([1, 2], [1, 2], [1, 2])
    monkeypatch.setattr(lt, "np", NumpyRecorder(asarray=lambda a: list(a)))
    with pytest.raises(TypeError, match="Cannot convert list to numpy.ndarray"):
        count([1], [1], [1])
