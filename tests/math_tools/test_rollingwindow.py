"""Rolling means, autocorrelation, smoothing and offline CUSUM against plain NumPy and loops."""
import numpy as np
import pytest

from quillnest.math_tools import _rollingwindow as rw

MODULE = "quillnest.math_tools._rollingwindow"


def running_mean_oracle(x, w):
    out, running = [], 0.0
    for v in x[:w]:
        running += v
    out.append(running / w)
    for i in range(1, len(x) - w + 1):
        running = running + (x[i + w - 1] - x[i - 1])
        out.append(running / w)
    return np.array(out)


def acf_oracle(x, lag, demean=True):
    v = np.array(x, dtype=np.float64)
    n = len(v)
    if lag == 0:
        return 1.0
    if lag >= n:
        return 0.0
    if demean:
        v = v - sum(v.tolist()) / n
    denom = sum((v * v).tolist())
    if denom == 0.0:
        return 0.0
    return sum((v[: n - lag] * v[lag:]).tolist()) / denom


def cusum_oracle(x, threshold, drift, direction):
    mean = sum(x.tolist()) / len(x)
    pos = neg = 0.0
    cps = []
    for i, v in enumerate(x):
        u = v - mean
        if direction in (1, None):
            pos = max(pos + (u - drift), 0.0) if not np.isnan(pos + (u - drift)) else pos + (u - drift)
        if direction in (2, None):
            s = neg + (u + drift)
            neg = s if (np.isnan(s) or s <= 0) else 0.0
        hit = (direction in (1, None) and pos > threshold) or (direction in (2, None) and -neg > threshold)
        if hit:
            cps.append(i)
            pos = neg = 0.0
    return cps


@pytest.fixture
def series():
    rng = np.random.default_rng(3)
    return np.concatenate([rng.normal(0, 1, 300), rng.normal(3, 1, 300), rng.normal(-1, 2, 300)])


@pytest.mark.parametrize("window", [1, 2, 7, 100, 900])
def test_rolling_mean_is_the_running_sum(series, window):
    got = rw.rolling_mean_1d(series, window)
    np.testing.assert_array_equal(got, running_mean_oracle(series, window))
    # and close to the windows summed afresh
    np.testing.assert_allclose(got, np.lib.stride_tricks.sliding_window_view(series, window).mean(axis=1),
                               rtol=1e-9, atol=1e-12)


def test_rolling_mean_agrees_with_bottleneck(series):
    # bottleneck runs a running sum too but scales by 1/window, so the last bit may differ
    bn = pytest.importorskip("bottleneck")
    for w in (1, 5, 64):
        np.testing.assert_allclose(rw.rolling_mean_1d(series, w), bn.move_mean(series, w)[w - 1:], rtol=1e-12,
                                   atol=1e-14)


def test_rolling_mean_closed_cases():
    np.testing.assert_array_equal(rw.rolling_mean_1d(np.array([3.0, 1, 4, 1, 5]), 2), [2.0, 2.5, 2.5, 3.0])
    # the update 1.0 - 1e16 rounds to -1e16: rounding carries forward by design
    np.testing.assert_array_equal(rw.rolling_mean_1d(np.array([1e16, 1.0]), 1), [1e16, 0.0])
    x = np.array([1.0, np.nan, 2.0, 3.0])
    assert np.isnan(rw.rolling_mean_1d(x, 1)[1:]).all()


def test_strided_and_read_only_inputs_are_read_in_place(series):
    base = np.repeat(series, 2)
    view = base[::2]
    view.flags.writeable = False
    np.testing.assert_array_equal(rw.rolling_mean_1d(view, 5), running_mean_oracle(series, 5))
    np.testing.assert_array_equal(rw.exponential_smoothing_1d(series[::-1], 0.25),
                                  rw.exponential_smoothing_1d(series[::-1].copy(), 0.25))
    before = series.copy()
    rw.autocorrelation_1d(series, 3)
    np.testing.assert_array_equal(series, before)


@pytest.mark.parametrize("lag", [0, 1, 2, 17, 899, 900, 5000])
@pytest.mark.parametrize("demean", [True, False])
def test_autocorrelation_matches_the_biased_estimator(series, lag, demean):
    got = rw.autocorrelation_1d(series, lag, demean=demean)
    assert type(got) is float
    assert got == pytest.approx(acf_oracle(series, lag, demean), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("x,lag,demean,expected", [
    ([1, 2, 3], 1, True, 0.0), ([1, 2, 3], 2, True, -0.5), ([1, 1], 1, False, 0.5),
    ([0, 0, 0], 0, True, 1.0), ([5, 5, 5], 1, True, 0.0), ([1, 2], 2, True, 0.0),
])
def test_autocorrelation_closed_cases(x, lag, demean, expected):
    assert rw.autocorrelation_1d(np.array(x, dtype=np.float64), lag, demean) == expected


def test_acf_calls_the_module_attribute_at_every_lag(series):
    got = rw.autocorrelation_function_1d(series, 5, demean=False)
    np.testing.assert_array_equal(got, [rw.autocorrelation_1d(series, i, demean=False) for i in range(6)])
    calls = []
    original = rw.autocorrelation_1d

    def recording(x, lag, **kw):
        calls.append((x, lag, kw))
        return lag * 0.5

    rw.autocorrelation_1d = recording
    try:
        got = rw.autocorrelation_function_1d(series, 3, demean=0)
    finally:
        rw.autocorrelation_1d = original
    np.testing.assert_array_equal(got, [0.0, 0.5, 1.0, 1.5])
    assert [c[1] for c in calls] == [0, 1, 2, 3]
    assert all(c[0] is series and c[2] == {"demean": False} and type(c[2]["demean"]) is bool for c in calls)


def test_acf_error_inside_carries_both_entries():
    with pytest.raises(ValueError) as info:
        rw.autocorrelation_function_1d(np.empty(0), 2)
    assert str(info.value) == "x must be a non-empty 1D array"
    names = [entry.name for entry in info.traceback]
    assert names[-2:] == [f"{MODULE}.autocorrelation_function_1d", f"{MODULE}.autocorrelation_1d"]
    original = rw.autocorrelation_1d
    rw.autocorrelation_1d = lambda x, lag, demean: "not a number"
    try:
        with pytest.raises(TypeError):
            rw.autocorrelation_function_1d(np.ones(3), 1)
    finally:
        rw.autocorrelation_1d = original
    del rw.autocorrelation_1d
    try:
        with pytest.raises(NameError, match="name 'autocorrelation_1d' is not defined"):
            rw.autocorrelation_function_1d(np.ones(3), 1)
    finally:
        rw.autocorrelation_1d = original


def test_acf_edges():
    np.testing.assert_array_equal(rw.autocorrelation_function_1d(np.ones(3), 0), [1.0])
    np.testing.assert_array_equal(rw.autocorrelation_function_1d(np.array([1.0, 2.0]), 4)[2:], [0.0, 0.0, 0.0])


@pytest.mark.parametrize("alpha", [1.0, 0.5, 0.05, 1e-300])
def test_exponential_smoothing(series, alpha):
    out = [series[0]]
    for v in series[1:]:
        out.append(alpha * v + (1 - alpha) * out[-1])
    np.testing.assert_array_equal(rw.exponential_smoothing_1d(series, alpha), out)


def test_exponential_smoothing_equals_pandas(series):
    pd = pytest.importorskip("pandas")
    np.testing.assert_allclose(rw.exponential_smoothing_1d(series, 0.2),
                               pd.Series(series).ewm(alpha=0.2, adjust=False).mean().to_numpy(), rtol=1e-13)


@pytest.mark.parametrize("threshold,drift,direction", [(6.0, 0.0, 3), (6.0, 0.0, 1), (6.0, 0.0, 2), (3.0, 0.5, 0),
                                                         (10.0, 0.2, 1), (2.0, 1.0, 2), (np.nan, 0.0, 3),
                                                         (np.inf, 0.0, 1)])
def test_cusum_against_a_plain_loop(series, threshold, drift, direction):
    d = direction if direction in (1, 2) else None
    got = rw.cusum_change_points_1d(series, threshold, drift, direction)
    assert got == cusum_oracle(series, threshold, drift, d)
    assert all(type(i) is int for i in got)


@pytest.mark.parametrize("x,threshold,drift,direction,expected", [
    ([0, 0, 0, 10, 10, 10], 6, 0, 3, [1, 4]), ([0, 0, 0, 10, 10, 10], 6, 0, 1, [4]),
    ([0, 0, 0, 10, 10, 10], 6, 0, 2, [1]), ([2, 2, 2, 2], 1, 0.5, 1, []), ([2, 2, 2, 2], 1, 0.5, 3, []),
    ([0, 2], 1, 0, 1, []),  # the statistic reaches the threshold exactly: strict comparison
    ([0, 2], 0.5, 0, 1, [1]),
])
def test_cusum_closed_cases(x, threshold, drift, direction, expected):
    assert rw.cusum_change_points_1d(np.array(x, dtype=np.float64), threshold, drift, direction) == expected


@pytest.mark.parametrize("call,message", [
    (lambda: rw.rolling_mean_1d(np.empty(0), 0), "x must be a non-empty 1D array"),
    (lambda: rw.rolling_mean_1d(np.ones(5), 0), "window must be at least 1"),
    (lambda: rw.rolling_mean_1d(np.ones(5), 6), "window cannot exceed the series length"),
    (lambda: rw.autocorrelation_1d(np.empty(0), -1), "x must be a non-empty 1D array"),
    (lambda: rw.autocorrelation_1d(np.ones(3), -1), "lag must be non-negative"),
    (lambda: rw.autocorrelation_function_1d(np.empty(0), -1), "max_lag must be non-negative"),
    (lambda: rw.exponential_smoothing_1d(np.empty(0), 0.5), "x must be a non-empty 1D array"),
    (lambda: rw.exponential_smoothing_1d(np.ones(2), 0.0), "alpha must be in (0, 1]"),
    (lambda: rw.exponential_smoothing_1d(np.ones(2), 1.5), "alpha must be in (0, 1]"),
    (lambda: rw.exponential_smoothing_1d(np.ones(2), float("nan")), "alpha must be in (0, 1]"),
    (lambda: rw.cusum_change_points_1d(np.empty(0), 0, 0, 1), "x must be a non-empty 1D array"),
    (lambda: rw.cusum_change_points_1d(np.ones(2), 0, 0, 1), "threshold must be positive"),
    (lambda: rw.cusum_change_points_1d(np.ones(2), -1, 0, 1), "threshold must be positive"),
])
def test_messages_in_order(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
    assert info.traceback[-1].name.startswith(MODULE + ".")


def test_frame_errors_come_first():
    with pytest.raises(TypeError, match="Argument 'x' has incorrect type"):
        rw.rolling_mean_1d([1.0, 2.0], 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"):
        rw.rolling_mean_1d(np.ones(3, dtype=np.int64), 1)
    # numbers are converted before x is examined
    with pytest.raises(OverflowError):
        rw.rolling_mean_1d([1.0], 2**31)


def test_huge_max_lag_never_wraps():
    # 2**31 entries: NumPy either refuses the allocation or the call would run; never a wrapped size
    import subprocess
    import sys
    code = ("import numpy as np\nfrom quillnest.math_tools import _rollingwindow as rw\n"
            "calls = []\nrw.autocorrelation_1d = lambda x, lag, demean: calls.append(lag) or "
            "(_ for _ in ()).throw(KeyboardInterrupt) if lag == 3 else 0.0\n"
            "try:\n    rw.autocorrelation_function_1d(np.ones(2), 2**31 - 1)\n"
            "except (MemoryError, KeyboardInterrupt) as e:\n    print(type(e).__name__, calls)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() in ("MemoryError []", "KeyboardInterrupt [3]")


def test_module_surface(child):
    assert rw.__doc__
    # the order of definition, seen in a fresh import (other tests rebind autocorrelation_1d)
    out = child("from quillnest.math_tools import _rollingwindow as rw\n"
                "print([k for k, v in vars(rw).items() if callable(v) and k != 'np'])")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(["rolling_mean_1d", "autocorrelation_1d", "autocorrelation_function_1d",
                                      "exponential_smoothing_1d", "cusum_change_points_1d"])
    assert rw.autocorrelation_1d.__defaults__ == (True,)
    assert rw.autocorrelation_function_1d.__defaults__ == (True,)
    assert all(getattr(rw, f).__doc__ is None for f in ("rolling_mean_1d", "autocorrelation_1d",
                                                        "autocorrelation_function_1d", "exponential_smoothing_1d",
                                                        "cusum_change_points_1d"))
