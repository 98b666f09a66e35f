import inspect
import math
import traceback

import numpy as np
import pytest

from quillnest.accel import _ridgefilter as rf
from quillnest.accel import _waveform as wf
from signal_oracles import difference_equation, ridge_oracle

MOD = "quillnest.accel._ridgefilter"


def test_module_and_functions():
    assert rf.__doc__ and "ridge" in rf.__doc__ and "\n" not in rf.__doc__
    assert rf.np is np
    for name, params, defaults in (("iir_filter_1d", ["x", "b", "a"], None),
                                   ("ridge_path", ["score", "smoothness", "max_jump"], (-1,))):
        fn = getattr(rf, name)
        assert fn.__name__ == fn.__qualname__ == name and fn.__module__ == MOD
        assert fn.__doc__ is None
        assert fn.__defaults__ == defaults
        assert list(inspect.signature(fn).parameters) == params


# ---------------------------------------------------------------- iir_filter_1d

@pytest.mark.parametrize("n,nb,na", [(0, 2, 2), (1, 1, 1), (6, 3, 8), (300, 5, 5), (700, 4, 13), (50, 0, 3),
                                     (50, 2, 0), (520, 6, 1)])
def test_filter_matches_the_difference_equation(n, nb, na):
    rng = np.random.default_rng(n + 100 * nb + 10000 * na)
    x, b = rng.normal(size=n), rng.normal(size=nb)
    a = np.concatenate([[7.0], 0.3 * rng.normal(size=na - 1) / na]) if na else np.empty(0)
    got = rf.iir_filter_1d(x, b, a)
    assert got.dtype == np.float64 and got.shape == (n,)
    np.testing.assert_allclose(got, difference_equation(x, b, a), rtol=1e-12, atol=1e-13)


def test_filter_reads_views_in_place_and_equals_waveform():
    rng = np.random.default_rng(1)
    base = rng.normal(size=(3, 4000))
    x = base[1, ::-3]                                  # reversed, strided
    b = np.array([0.2, 0.3, 0.1, 0.05, 0.01, 0.4])[::2]
    a = np.array([[1.0, 0.0], [-0.5, 0.0], [0.2, 0.0], [-0.01, 0.0]])[:, 0]
    np.testing.assert_array_equal(rf.iir_filter_1d(x, b, a), wf.iir_filter_1d(np.ascontiguousarray(x), b, a))
    unaligned = np.frombuffer(b"\0" + x.tobytes(), dtype=np.float64, offset=1)
    np.testing.assert_array_equal(rf.iir_filter_1d(x=unaligned, b=b, a=a), rf.iir_filter_1d(x, b, a))
    ro = x.copy()
    ro.flags.writeable = False
    np.testing.assert_array_equal(rf.iir_filter_1d(ro, b, a), rf.iir_filter_1d(x, b, a))


def test_filter_without_checks():
    x = np.array([1.0, 2.0, 3.0])
    A = np.array
    assert rf.iir_filter_1d(x, np.empty(0), A([1.0, 0.5])).tolist() == [0.0, 0.0, 0.0]
    # a[0] is never read
    assert rf.iir_filter_1d(x, A([1.0]), A([0.0, 0.5])).tolist() == [1.0, 1.5, 2.25]
    assert rf.iir_filter_1d(x, A([2.0]), A([np.nan])).tolist() == [2.0, 4.0, 6.0]
    y = rf.iir_filter_1d(A([1.0, np.nan, 1.0]), A([1.0]), A([1.0]))
    assert y[0] == 1.0 and np.isnan(y[1]) and y[2] == 1.0


@pytest.mark.parametrize("call,exc,message", [
    (lambda: rf.iir_filter_1d(np.ones(3, dtype=np.float32), [1.0], [1.0]), TypeError, None),
    (lambda: rf.iir_filter_1d(np.ones(3, dtype=np.float32), np.ones(1), np.ones(1)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (lambda: rf.iir_filter_1d(np.ones((2, 2)), np.ones(1), np.ones(1)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda: rf.iir_filter_1d(None, np.ones(1), np.ones(1)), TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: rf.iir_filter_1d(np.ones(1), np.ones(1)), TypeError,
     "iir_filter_1d() takes exactly 3 positional arguments (2 given)"),
    (lambda: rf.ridge_path(np.ones((2, 2))), TypeError,
     "ridge_path() takes at least 2 positional arguments (1 given)"),
    (lambda: rf.ridge_path(np.ones((2, 2)), 1.0, 2**31), OverflowError, "value too large to convert to int"),
    (lambda: rf.ridge_path(np.ones(2), 1.0), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda: rf.ridge_path(np.ones((2, 2)), "s"), TypeError, None),
])
def test_frame_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------- ridge_path

@pytest.mark.parametrize("F,T", [(1, 1), (1, 5), (6, 1), (5, 8), (12, 10)])
@pytest.mark.parametrize("max_jump", [-1, -5, 0, 1, 3, 2**31 - 1])
def test_ridge_matches_the_dynamic_programme(F, T, max_jump):
    score = np.random.default_rng(F * 10 + T).normal(size=(F, T))
    for smoothness in (0.0, 0.7, -0.4):
        got = rf.ridge_path(score, smoothness, max_jump)
        assert got.dtype == np.intp and got.shape == (T,)
        np.testing.assert_array_equal(got, ridge_oracle(score, smoothness, max_jump))


def test_ridge_keywords_views_and_twin():
    score = np.random.default_rng(3).normal(size=(9, 14))
    want = wf.ridge_path(score, 0.25, 2)
    np.testing.assert_array_equal(rf.ridge_path(score=score, smoothness=0.25, max_jump=2), want)
    np.testing.assert_array_equal(rf.ridge_path(np.asfortranarray(score), 0.25, 2), want)
    np.testing.assert_array_equal(rf.ridge_path(score.T.copy().T, 0.25, 2), want)
    np.testing.assert_array_equal(rf.ridge_path(score, 0.25), wf.ridge_path(score, 0.25, -1))
    np.testing.assert_array_equal(rf.ridge_path(score, 0.25, -5), rf.ridge_path(score, 0.25, -1))
    flipped = score[::-1, ::2]
    np.testing.assert_array_equal(rf.ridge_path(flipped, 0.25, 1), ridge_oracle(flipped.copy(), 0.25, 1))


def test_ridge_without_checks():
    score = np.random.default_rng(4).normal(size=(5, 6))
    # NaN smoothness: no candidate wins, every back pointer is the window's first row
    assert rf.ridge_path(score, np.nan).tolist() == [0] * 6
    assert rf.ridge_path(score, np.nan, 2).tolist() == [0] * 6
    with_nan = score.copy()
    with_nan[2, 3] = np.nan
    np.testing.assert_array_equal(rf.ridge_path(with_nan, 0.5, 1), ridge_oracle(with_nan, 0.5, 1))


def test_ridge_without_rows_or_columns():
    for shape in ((3, 0), (0, 0)):
        got = rf.ridge_path(np.empty(shape), 1.0)
        assert got.dtype == np.intp and got.shape == (0,)
    with pytest.raises(ValueError, match=r"^score must be a non-empty 2D array$"):
        rf.ridge_path(np.empty((0, 4)), 1.0)


def traceback_names(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


class ShrunkNumpy:
    """np with one constructor that returns an array of another shape."""

    def __init__(self, name):
        self.name = name
        self.calls = []

    def __getattr__(self, attr):
        real = getattr(np, attr)
        if not callable(real) or isinstance(real, type):
            return real

        def call(*args, **kwargs):
            self.calls.append(attr)
            out = real(*args, **kwargs)
            return out[:-1] if attr == self.name and len(self.calls) == self.target else out
        return call


@pytest.mark.parametrize("call,calls,target", [
    (lambda: rf.iir_filter_1d(np.ones(4), np.ones(2), np.ones(2)), ["zeros"], 1),
    (lambda: rf.ridge_path(np.ones((3, 4)), 1.0), ["full"], 1),
    (lambda: rf.ridge_path(np.ones((3, 4)), 1.0), ["full", "zeros"], 2),
    (lambda: rf.ridge_path(np.ones((3, 4)), 1.0), ["full", "zeros", "zeros"], 3),
])
def test_arrays_from_np_are_checked_before_writing(monkeypatch, call, calls, target):
    fake = ShrunkNumpy(calls[-1])
    fake.target = target
    monkeypatch.setattr(rf, "np", fake)
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == "np returned an array of an unexpected shape"
    assert fake.calls == calls
    assert traceback_names(info.value)[-1].startswith(MOD + ".")


def test_np_calls_of_a_whole_ridge(monkeypatch):
    fake = ShrunkNumpy(None)
    fake.target = 0
    monkeypatch.setattr(rf, "np", fake)
    rf.ridge_path(np.ones((3, 4)), 1.0)
    assert fake.calls == ["full", "zeros", "zeros"]
    fake.calls.clear()
    rf.ridge_path(np.ones((3, 0)), 1.0)
    assert fake.calls == ["full", "zeros", "zeros"]
    fake.calls.clear()
    with pytest.raises(ValueError):
        rf.ridge_path(np.ones((0, 3)), 1.0)
    assert fake.calls == []


class RecordingNumpy:
    """np that logs every attribute read and every call with its arguments;
    its `inf` is `inf_value`."""

    def __init__(self, inf_value=math.inf):
        self.log = []
        self.inf_value = inf_value

    def __getattr__(self, attr):
        self.log.append(attr)
        if attr == "inf":
            return self.inf_value
        real = getattr(np, attr)
        if not callable(real) or isinstance(real, type):
            return real

        def call(*args, **kwargs):
            self.log.append((attr, args, kwargs))
            return real(*args, **kwargs)
        return call


def test_np_reads_and_calls_in_order(monkeypatch):
    fake = RecordingNumpy()
    monkeypatch.setattr(rf, "np", fake)
    rf.iir_filter_1d(np.ones(3), np.ones(1), np.ones(1))
    assert fake.log == ["zeros", "float64", ("zeros", (3,), {"dtype": np.float64})]
    fake.log.clear()
    rf.ridge_path(np.ones((3, 4)), 1.0)
    # -np.inf is read for the fill and again to start every window (t >= 1).
    assert fake.log == ["full", "inf", "float64", ("full", ((3, 4), -math.inf), {"dtype": np.float64}),
                        "zeros", "intp", ("zeros", ((3, 4),), {"dtype": np.intp}),
                        "zeros", "intp", ("zeros", (4,), {"dtype": np.intp})] + ["inf"] * 9
    fake.log.clear()
    rf.ridge_path(np.ones((2, 1)), 1.0)
    assert fake.log.count("inf") == 1


@pytest.mark.parametrize("max_jump", [-1, 0, 1])
@pytest.mark.parametrize("as_module", [True, False])
def test_windows_start_from_the_value_of_minus_np_inf(monkeypatch, max_jump, as_module):
    import types
    score = np.random.default_rng(7).normal(size=(6, 9))
    for inf_value in (math.inf, 0.5, np.float64(1.5)):
        if as_module:
            fake = types.ModuleType("fake_numpy")
            fake.__dict__.update({k: getattr(np, k) for k in ("full", "zeros", "float64", "intp")})
            fake.inf = inf_value
        else:
            fake = RecordingNumpy(inf_value)
        monkeypatch.setattr(rf, "np", fake)
        want = ridge_oracle(score, 0.3, max_jump, start=-float(inf_value))
        np.testing.assert_array_equal(rf.ridge_path(score, 0.3, max_jump), want)


def test_a_failing_read_of_np_inf_ends_the_call(monkeypatch):
    class Failing(RecordingNumpy):
        def __getattr__(self, attr):
            if attr == "inf" and self.log.count("inf") == 3:
                raise AttributeError("no inf today")
            return super().__getattr__(attr)
    monkeypatch.setattr(rf, "np", Failing())
    with pytest.raises(AttributeError, match="no inf today") as info:
        rf.ridge_path(np.ones((3, 4)), 1.0)
    assert MOD + ".ridge_path" in traceback_names(info.value)
