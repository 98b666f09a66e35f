import itertools
import math
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

from conftest import SANITIZED
from numpy.lib.stride_tricks import sliding_window_view

from quillnest.accel import _waveform as wf
from signal_oracles import difference_equation, ridge_oracle

INT64_MAX = 2**63 - 1


# ---------------------------------------------------------------- oracles

def frames_oracle(x, L, H, pad_end):
    """Frames as strided windows of the signal, zero-padded at the end when asked."""
    n = len(x)
    if n < L and not pad_end:
        return np.zeros((0, L))
    if pad_end:
        n_frames = 1 if n < L else -(-(n - L) // H) + 1
        x = np.concatenate([x, np.zeros((n_frames - 1) * H + L - n)]) if (n_frames - 1) * H + L > n else x
    return sliding_window_view(x, L)[::H].copy()


def path_value(score, path, smoothness):
    steps = np.diff(path).astype(float)
    return score[path, np.arange(score.shape[1])].sum() - smoothness * (steps**2).sum()


def cusum_oracle(x, baseline, mean, pos, neg, index, threshold, drift, window, cooldown_left, cooldown):
    points, baseline = [], list(baseline)
    for v in x:
        number, index = index, index + 1
        if math.isnan(mean):
            baseline.append(v)
            if len(baseline) >= window:
                mean = sum(baseline, 0.0) / len(baseline)
            continue
        d = v - mean
        up, down = (d + pos) - drift, (d + neg) + drift
        pos = 0.0 if math.isnan(up) else max(up, 0.0)
        neg = 0.0 if math.isnan(down) else min(down, 0.0)
        if cooldown_left > 0:
            cooldown_left -= 1
            continue
        if pos >= threshold or -neg >= threshold:
            points.append(number)
            pos = neg = 0.0
            cooldown_left = cooldown
    return points, baseline, mean, pos, neg, index, cooldown_left


def fresh(x, threshold=4.0, drift=0.5, window=5, cooldown=2):
    return (x, np.empty(0), math.nan, 0.0, 0.0, 0, threshold, drift, window, 0, cooldown)


def same_state(got, want):
    points, baseline, mean, pos, neg, index, cooldown_left = got
    assert points.dtype == np.int64 and baseline.dtype == np.float64
    assert points.tolist() == list(want[0])
    np.testing.assert_array_equal(baseline, np.asarray(want[1], dtype=float))
    for g, w in zip((mean, pos, neg), want[2:5]):
        assert type(g) is float and (g == w or (math.isnan(g) and math.isnan(w)))
    assert type(index) is int and index == want[5]
    assert type(cooldown_left) is int and cooldown_left == want[6]


# ---------------------------------------------------------------- module

def test_module_is_positional_only():
    assert wf.__doc__ and "signal" in wf.__doc__ and "\n" not in wf.__doc__
    x = np.arange(8.0)
    for call in (lambda: wf.frame_signal(x=x, frame_length=2, hop_length=1, pad_end=False),
                 lambda: wf.iir_filter_1d(x, b=[1.0], a=[1.0]),
                 lambda: wf.ridge_path(np.ones((2, 2)), 1.0, max_jump=1),
                 lambda: wf.ridge_path(np.ones((2, 2)), 1.0),
                 lambda: wf.online_cusum(*fresh(x)[:-1])):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


def test_registration_order_and_signature_only_docstrings():
    names = ["frame_signal", "iir_filter_1d", "online_cusum", "ridge_path"]
    assert [k for k in vars(wf) if not k.startswith("__")] == names
    for name, count in zip(names, (4, 3, 11, 3)):
        doc = getattr(wf, name).__doc__
        assert doc.startswith(name + "(arg0: ") and doc.endswith("\n") and doc.count("\n") == 1
        assert f"arg{count - 1}: " in doc and f"arg{count}: " not in doc


@pytest.mark.parametrize("call", [
    lambda: wf.frame_signal(np.arange(4.0), 4.0, 1, False),
    lambda: wf.frame_signal(np.arange(4.0), 2**31, 1, False),
    lambda: wf.ridge_path(np.ones((2, 2)), 1.0, 0.5),
    lambda: wf.online_cusum(np.ones(3), np.empty(0), 0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 1, 0, 0),
    lambda: wf.online_cusum(np.ones(3), np.empty(0), 0.0, 0.0, 0.0, 2**63, 1.0, 0.0, 1, 0, 0),
    lambda: wf.frame_signal(np.arange(4.0), 2, 1, "yes"),
])
def test_binding_rejects_conversions(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# ---------------------------------------------------------------- checks before the work

# A bad value at every place that the finiteness scan treats apart: the first
# and last of a block of 2048 values, the edges of its 8 lanes, and the tail
# after the last whole block (n = 2 * 2048 + 13).
SCAN_LENGTH = 2 * 2048 + 13
BAD_PLACES = [0, 7, 8, 2047, 2048, 4095, 4096, SCAN_LENGTH - 1]

ARRAY_CHECKS = [
    pytest.param(lambda v: wf.frame_signal(v, 4, 3, False), "x", id="frame_signal-x"),
    pytest.param(lambda v: wf.iir_filter_1d(v, [1.0], [1.0]), "x", id="iir_filter_1d-x"),
    pytest.param(lambda v: wf.iir_filter_1d(np.ones(3), v, [1.0]), "b", id="iir_filter_1d-b"),
    pytest.param(lambda v: wf.iir_filter_1d(np.ones(3), [1.0], v), "a", id="iir_filter_1d-a"),
    pytest.param(lambda v: wf.online_cusum(v, np.empty(0), math.nan, 0.0, 0.0, 0, 1.0, 0.0, 2, 0, 0), "x",
                 id="online_cusum-x"),
    pytest.param(lambda v: wf.online_cusum(np.ones(3), v, math.nan, 0.0, 0.0, 0, 1.0, 0.0, 2, 0, 0), "baseline",
                 id="online_cusum-baseline"),
    pytest.param(lambda v: wf.ridge_path(v.reshape(7, -1), 0.5, -1), "score", id="ridge_path-score"),
]


@pytest.mark.parametrize("call,name", ARRAY_CHECKS)
def test_every_array_check_finds_a_bad_value_anywhere(call, name):
    clean = np.random.default_rng(8).normal(size=SCAN_LENGTH)
    call(clean)
    for place, bad in itertools.product(BAD_PLACES, (np.nan, np.inf, -np.inf)):
        values = clean.copy()
        values[place] = bad
        with pytest.raises(ValueError) as info:
            call(values)
        assert str(info.value) == f"{name} must contain only finite values", (place, bad)


# Failing calls whose check has to scan a long array: the bad value is the last
# one. Each result would take 32 MB or more (256 MB for frames of 8 with a hop of 1).
LONG = 4_000_000


@pytest.fixture(scope="module")
def long_inputs():
    rng = np.random.default_rng(11)
    x = rng.normal(size=LONG)
    bad = x.copy()
    bad[-1] = np.nan
    score = rng.normal(size=(2000, 2000))
    score[-1, -1] = np.inf
    return dict(x=x, bad=bad, score=score)


LONG_FAILURES = [
    pytest.param(lambda v: wf.frame_signal(v["bad"], 8, 1, False), "x", id="frame_signal"),
    pytest.param(lambda v: wf.frame_signal(v["bad"], 8, 1, True), "x", id="frame_signal-pad_end"),
    pytest.param(lambda v: wf.frame_signal(v["bad"], 0, 1, False), "x", id="frame_signal-bad-length-too"),
    pytest.param(lambda v: wf.frame_signal(v["bad"], LONG + 1, 1, False), "x", id="frame_signal-shorter-than-a-frame"),
    pytest.param(lambda v: wf.iir_filter_1d(v["bad"], [0.5, 0.5], [1.0, -0.5]), "x", id="iir_filter_1d"),
    pytest.param(lambda v: wf.iir_filter_1d(v["bad"], [0.5], [0.0]), "x", id="iir_filter_1d-bad-a0-too"),
    pytest.param(lambda v: wf.online_cusum(v["bad"], np.empty(0), 0.0, 0.0, 0.0, 0, 1.0, 0.0, 2, 0, 0), "x",
                 id="online_cusum"),
    pytest.param(lambda v: wf.online_cusum(v["x"], v["bad"], math.nan, 0.0, 0.0, 0, 1.0, 0.0, 2, 0, 0), "baseline",
                 id="online_cusum-baseline"),
    pytest.param(lambda v: wf.ridge_path(v["score"], 0.5, -1), "score", id="ridge_path"),
]


@pytest.mark.parametrize("call,name", LONG_FAILURES)
def test_a_failed_check_allocates_no_result(long_inputs, call, name):
    # NumPy reports its array memory to tracemalloc: a result allocated and
    # dropped before the error would leave its size in the peak.
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as info:
            call(long_inputs)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(info.value) == f"{name} must contain only finite values"
    assert peak < 2**20


@pytest.mark.parametrize("call,name", LONG_FAILURES)
def test_a_failed_check_holds_the_lock_throughout(long_inputs, call, name):
    # A second thread counts as fast as it can. With a long switch interval it
    # can take the lock from this thread only after waiting that long, far more
    # than a check takes; so it counts during the call only if the call
    # releases the lock. Three tries, in case this thread is descheduled.
    state = {"count": 0, "stop": False}

    def spin():
        while not state["stop"]:
            state["count"] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.1)
    spinner = threading.Thread(target=spin)
    spinner.start()
    counted = []
    try:
        for _ in range(3):
            seen = state["count"]
            while state["count"] == seen:
                time.sleep(0.001)  # until the spinner has run; the lock comes back within an interval
            before = state["count"]
            try:
                call(long_inputs)
            except ValueError as error:
                counted.append(state["count"] - before)
                message = str(error)
            else:
                raise AssertionError("no error")
            if counted[-1] == 0:
                break
    finally:
        state["stop"] = True
        spinner.join()
        sys.setswitchinterval(interval)
    assert message == f"{name} must contain only finite values"
    assert counted[-1] == 0, counted


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocations fail under an address-space limit")
def test_a_huge_frame_of_a_bad_signal_is_never_allocated(child):
    # Frames of 1 GiB and 16 GiB of a 3-sample signal that holds NaN. The limit
    # leaves room for the first only, in case a change lets either through.
    proc = child("""
        import resource, tracemalloc
        import numpy as np
        from quillnest.accel import _waveform as wf
        x = np.array([np.nan] * 3)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 2 * 2**30, hard))
        tracemalloc.start()
        for frame_length in (2**27, 2**31 - 1):
            tracemalloc.reset_peak()
            try:
                wf.frame_signal(x, frame_length, 1, True)
            except ValueError as error:
                assert str(error) == "x must contain only finite values", error
            else:
                raise SystemExit("no error")
            peak = tracemalloc.get_traced_memory()[1]
            assert peak < 2**20, (frame_length, peak)
        print("OK")
    """)
    assert proc.returncode == 0 and "OK" in proc.stdout, proc.stderr


# ---------------------------------------------------------------- frame_signal

@pytest.mark.parametrize("n,L,H", [(11, 4, 3), (10, 4, 3), (3, 4, 2), (5, 1, 10), (16, 4, 4), (9, 9, 1), (7, 2, 5),
                                   (100, 7, 3), (1, 1, 1)])
@pytest.mark.parametrize("pad_end", [False, True])
def test_frames_match_sliding_windows(n, L, H, pad_end):
    x = np.random.default_rng(n * 31 + L).normal(size=n)
    got = wf.frame_signal(x, L, H, pad_end)
    want = frames_oracle(x, L, H, pad_end)
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def test_frame_examples():
    x = np.arange(1.0, 12.0)  # n = 11
    assert wf.frame_signal(x, 4, 3, False)[:, 0].tolist() == [1.0, 4.0, 7.0]
    assert wf.frame_signal(x, 4, 3, True)[-1].tolist() == [10.0, 11.0, 0.0, 0.0]
    assert wf.frame_signal(x[:3], 4, 1, False).shape == (0, 4)
    assert wf.frame_signal(x[:3], 4, 1, True).tolist() == [[1.0, 2.0, 3.0, 0.0]]
    assert wf.frame_signal(x[:5], 1, 10, True).tolist() == [[1.0], [0.0]]
    # list input and truth-valued pad_end
    assert wf.frame_signal([1, 2, 3], 2, 1, None).tolist() == [[1.0, 2.0], [2.0, 3.0]]
    assert wf.frame_signal([1, 2, 3], 2, 2, 1).tolist() == [[1.0, 2.0], [3.0, 0.0]]


def test_frame_offsets_in_64_bits():
    # The second frame starts at 2**31 - 1: past the signal, all zeros.
    got = wf.frame_signal(np.arange(1.0, 6.0), 3, 2**31 - 1, True)
    assert got.tolist() == [[1.0, 2.0, 3.0], [0.0, 0.0, 0.0]]
    got = wf.frame_signal(np.arange(1.0, 6.0), 1, 2**31 - 1, True)
    assert got.tolist() == [[1.0], [0.0]]
    assert wf.frame_signal(np.arange(1.0, 6.0), 2, 2**31 - 1, False).tolist() == [[1.0, 2.0]]


@pytest.mark.parametrize("args,message", [
    ((np.empty(0), 0, 1, False), "x must be a non-empty 1D array"),
    ((None, 2, 1, False), "x must be a non-empty 1D array"),
    ((np.ones((2, 2)), 2, 1, False), "x must be a non-empty 1D array"),
    ((np.array([1.0, np.inf]), 0, 1, False), "x must contain only finite values"),
    ((np.ones(4), 0, 1, False), "frame_length and hop_length must be at least 1"),
    ((np.ones(4), 2, -1, True), "frame_length and hop_length must be at least 1"),
])
def test_frame_errors(args, message):
    with pytest.raises(ValueError) as info:
        wf.frame_signal(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("n,L,H,pad_end", [(20, 3, 5, False), (20, 3, 5, True), (20, 4, 4, False), (21, 4, 4, False),
                                           (3, 5, 1, False), (3, 5, 1, True), (40, 7, 2, True), (6, 1, 10, True)])
def test_frame_rejects_a_non_finite_sample_anywhere(n, L, H, pad_end):
    # in a frame, between frames (H > L), after the last whole frame, or in a signal shorter than a frame
    x = np.random.default_rng(n).normal(size=n)
    for i in range(n):
        y = x.copy()
        y[i] = (np.nan, np.inf, -np.inf)[i % 3]
        with pytest.raises(ValueError, match="^x must contain only finite values$"):
            wf.frame_signal(y, L, H, pad_end)
        with pytest.raises(ValueError, match="^x must contain only finite values$"):
            wf.frame_signal(y, 0, H, pad_end)


# ---------------------------------------------------------------- iir_filter_1d

@pytest.mark.parametrize("n,nb,na", [(1, 1, 1), (5, 3, 7), (40, 5, 5), (600, 5, 5), (700, 3, 12), (300, 12, 2),
                                     (513, 1, 9), (257, 4, 1)])
def test_filter_matches_the_difference_equation(n, nb, na):
    rng = np.random.default_rng(n + 100 * nb + 10000 * na)
    x = rng.normal(size=n)
    b = rng.normal(size=nb)
    a = np.concatenate([[1.0], 0.3 * rng.normal(size=na - 1) / na])
    got = wf.iir_filter_1d(x, b, a)
    np.testing.assert_allclose(got, difference_equation(x, b, a), rtol=1e-12, atol=1e-13)


def test_filter_matches_lfilter_when_a0_is_one():
    signal = pytest.importorskip("scipy.signal")
    rng = np.random.default_rng(5)
    x = rng.normal(size=20000)
    for order, cutoff in ((2, 0.3), (4, 0.1), (6, 0.45)):
        b, a = signal.butter(order, cutoff)
        np.testing.assert_allclose(wf.iir_filter_1d(x, b, a), signal.lfilter(b, a, x), rtol=1e-12, atol=1e-12)


def test_filter_examples():
    x = np.random.default_rng(2).normal(size=50)
    np.testing.assert_array_equal(wf.iir_filter_1d(x, [1.0], [1.0]), x)
    # no division by a[0]
    np.testing.assert_array_equal(wf.iir_filter_1d(x, [1.0], [2.0]), x)
    b, a = [0.5, 0.25], [4.0, -0.5, 0.1]
    np.testing.assert_array_equal(wf.iir_filter_1d(x, b, a), wf.iir_filter_1d(x, b, [1.0, -0.5, 0.1]))
    assert wf.iir_filter_1d([1.0, 0.0, 0.0], [0.0, 1.0], [1.0, -0.5]).tolist() == [0.0, 1.0, 0.5]
    # an unstable filter overflows: not an error, the values are what the recurrence gives
    y = wf.iir_filter_1d(np.ones(2000), [1.0], [1.0, -3.0])
    assert np.isinf(y[-1]) and np.all(np.isfinite(y[:600]))


@pytest.mark.parametrize("args,message", [
    ((np.empty(0), [1.0], [1.0]), "x must be a non-empty 1D array"),
    ((np.ones((2, 2)), [1.0], [1.0]), "x must be a non-empty 1D array"),
    ((np.array([1.0, np.nan]), np.ones((2, 2)), [0.0]), "x must contain only finite values"),
    ((np.array([1.0, np.nan]), [1.0], [1.0]), "x must contain only finite values"),
    ((np.array([1.0, -np.inf, 2.0]), [0.0], [1.0]), "x must contain only finite values"),
    ((np.ones(3), [], [1.0]), "b must be a non-empty 1D array"),
    ((np.ones(3), [1.0, np.nan], np.ones((1, 1))), "b must contain only finite values"),
    ((np.ones(3), [1.0], np.ones((2, 1))), "a must be a non-empty 1D array"),
    ((np.ones(3), [1.0], [1.0, np.inf]), "a must contain only finite values"),
    ((np.ones(3), [1.0], [-0.0, 1.0]), "a[0] must be non-zero"),
    ((np.ones(3), [1.0], [0.0]), "a[0] must be non-zero"),
])
def test_filter_errors_in_order(args, message):
    with pytest.raises(ValueError) as info:
        wf.iir_filter_1d(*args)
    assert str(info.value) == message


def test_filter_finds_a_non_finite_sample_anywhere():
    x = np.random.default_rng(3).normal(size=5000)
    for i in (0, 3, 255, 256, 4999):
        for bad in (np.nan, np.inf, -np.inf):
            y = x.copy()
            y[i] = bad
            for b, a in (([0.0], [1.0]), ([1.0, 2.0], [1.0, 0.5, 0.25]), (np.ones(12), np.ones(11))):
                with pytest.raises(ValueError, match="^x must contain only finite values$"):
                    wf.iir_filter_1d(y, b, a)


# ---------------------------------------------------------------- ridge_path

@pytest.mark.parametrize("F,T", [(1, 1), (1, 6), (5, 1), (4, 7), (9, 12), (17, 9)])
@pytest.mark.parametrize("max_jump", [-1, 0, 1, 2, 3, 100])
def test_ridge_matches_the_dynamic_programme(F, T, max_jump):
    rng = np.random.default_rng(F * 100 + T)
    score = rng.normal(size=(F, T))
    for smoothness in (0.0, 0.3, 2.0):
        got = wf.ridge_path(score, smoothness, max_jump)
        assert got.dtype == np.int64 and got.shape == (T,)
        np.testing.assert_array_equal(got, ridge_oracle(score, smoothness, max_jump))


@pytest.mark.parametrize("max_jump", [-1, 0, 1])
def test_ridge_is_the_best_path(max_jump):
    rng = np.random.default_rng(7)
    F, T, smoothness = 3, 5, 0.4
    for _ in range(5):
        score = rng.normal(size=(F, T))
        paths = [p for p in itertools.product(range(F), repeat=T)
                 if max_jump < 0 or all(abs(p[i + 1] - p[i]) <= max_jump for i in range(T - 1))]
        best = max(path_value(score, np.array(p), smoothness) for p in paths)
        got = wf.ridge_path(score, smoothness, max_jump)
        assert path_value(score, got, smoothness) == pytest.approx(best, abs=1e-12)


def test_ridge_ties_go_to_the_lowest_row():
    # two predecessors of equal candidate value, and two end rows of equal total
    score = np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [1.0, 0.0, 2.0]])
    assert wf.ridge_path(score, 0.0, -1).tolist() == [0, 0, 0]
    assert wf.ridge_path(np.array([[1.0], [3.0], [3.0]]), 1.0, -1).tolist() == [1]
    assert wf.ridge_path(np.ones((1, 4)), 5.0, 0).tolist() == [0, 0, 0, 0]
    # max_jump 0: the first row with the greatest row sum
    score = np.array([[0.0, 5.0, 0.0], [2.0, 2.0, 2.0], [1.0, 1.0, 4.0], [0.0, 6.0, 0.0]])
    assert wf.ridge_path(score, 0.0, 0).tolist() == [1, 1, 1]


def test_ridge_window_in_64_bits():
    score = np.random.default_rng(9).normal(size=(6, 8))
    unrestricted = wf.ridge_path(score, 0.1, -1)
    np.testing.assert_array_equal(wf.ridge_path(score, 0.1, 2**31 - 1), unrestricted)
    np.testing.assert_array_equal(wf.ridge_path(score, 0.1, 5), unrestricted)


@pytest.mark.parametrize("args,message", [
    ((np.ones(3), 1.0, -1), "score must be a non-empty 2D array"),
    ((np.empty((0, 3)), 1.0, -1), "score must be a non-empty 2D array"),
    ((np.empty((3, 0)), 1.0, -1), "score must be a non-empty 2D array"),
    ((np.array([[1.0, np.nan]]), -1.0, -5), "score must contain only finite values"),
    ((np.ones((2, 2)), -1e-300, -5), "smoothness must be non-negative and finite"),
    ((np.ones((2, 2)), np.inf, -1), "smoothness must be non-negative and finite"),
    ((np.ones((2, 2)), np.nan, -1), "smoothness must be non-negative and finite"),
    ((np.ones((2, 2)), 0.0, -2), "max_jump must be non-negative or -1"),
])
def test_ridge_errors_in_order(args, message):
    with pytest.raises(ValueError) as info:
        wf.ridge_path(*args)
    assert str(info.value) == message


def test_ridge_accepts_negative_zero_smoothness():
    score = np.random.default_rng(4).normal(size=(4, 5))
    np.testing.assert_array_equal(wf.ridge_path(score, -0.0, 1), ridge_oracle(score, 0.0, 1))


# ---------------------------------------------------------------- online_cusum

def test_cusum_baseline_then_detection():
    x = np.array([1.0, 2.0, 3.0, 10.0, 10.0, 10.0, 10.0])
    got = wf.online_cusum(x, np.empty(0), math.nan, 0.0, 0.0, 0, 5.0, 0.5, 3, 0, 1)
    # mean 2.0 fixed at sample 2, which is not tested; 3 crosses (7.5), 4 cools down, 5 crosses again
    same_state(got, ([3, 5], [1.0, 2.0, 3.0], 2.0, 7.5, 0.0, 7, 0))
    same_state(got, cusum_oracle(x, [], math.nan, 0.0, 0.0, 0, 5.0, 0.5, 3, 0, 1))
    first = wf.online_cusum(x[:2], np.empty(0), math.nan, 0.0, 0.0, 0, 5.0, 0.5, 3, 0, 1)
    same_state(first, ([], [1.0, 2.0], math.nan, 0.0, 0.0, 2, 0))


@pytest.mark.parametrize("x,drift,want", [
    ([1.0], 0.0, ([0], 0.0, 0.0)),       # reaches the threshold exactly: >=, not >
    ([-1.0], 0.0, ([0], 0.0, 0.0)),      # a downward change
    ([0.5], 0.5, ([], 0.0, 0.0)),        # drift with opposite signs
    ([0.9], 0.0, ([], 0.9, 0.0)),
])
def test_cusum_threshold_and_drift(x, drift, want):
    points, _, _, pos, neg, _, _ = wf.online_cusum(np.array(x), np.empty(0), 0.0, 0.0, 0.0, 0, 1.0, drift, 1, 0, 0)
    assert (points.tolist(), pos, neg) == want


def test_cusum_cooldown_spacing():
    got = wf.online_cusum(np.full(12, 3.0), np.empty(0), 0.0, 0.0, 0.0, 100, 2.0, 0.0, 1, 0, 2)
    assert got[0].tolist() == [100, 103, 106, 109]
    # cooldown_left passed in: the first sample is not tested
    got = wf.online_cusum(np.array([5.0, 0.0]), np.empty(0), 0.0, 0.0, 0.0, 0, 1.0, 0.0, 1, 1, 0)
    same_state(got, ([1], [], 0.0, 0.0, 0.0, 2, 0))
    # in the baseline phase cooldown_left is left as it is
    got = wf.online_cusum(np.array([5.0]), np.empty(0), math.nan, 0.0, 0.0, 0, 1.0, 0.0, 3, 2, 0)
    assert got[6] == 2


def test_cusum_nan_statistic_becomes_zero():
    # d = -inf and pos = +inf: (d + pos) - drift is NaN, and the maximum with 0.0 is 0.0
    got = wf.online_cusum(np.array([1.0]), np.empty(0), math.inf, math.inf, 0.0, 0, 1.0, 0.0, 1, 1, 0)
    same_state(got, ([], [], math.inf, 0.0, -math.inf, 1, 0))
    got = wf.online_cusum(np.array([1.0]), np.empty(0), -math.inf, 0.0, -math.inf, 0, 1.0, 0.0, 1, 1, 0)
    same_state(got, ([], [], -math.inf, math.inf, 0.0, 1, 0))


def test_cusum_finite_mean_with_baseline_given():
    base = np.array([1.0, 2.0])
    got = wf.online_cusum(np.array([0.0]), base, 1.5, 0.0, 0.0, 0, 1.0, 0.0, 5, 0, 0)
    assert got[1].tolist() == [1.0, 2.0] and got[1] is not base
    # a full baseline with a NaN mean fixes the mean at the first sample (over all of it)
    got = wf.online_cusum(np.array([9.0, 0.0]), np.array([1.0, 2.0, 3.0]), math.nan, 0.0, 0.0, 0, 10.0, 0.0, 2, 0, 0)
    same_state(got, ([], [1.0, 2.0, 3.0, 9.0], 3.75, 0.0, -3.75, 2, 0))


def stream(seed, n=3000):
    rng = np.random.default_rng(seed)
    levels = np.repeat(rng.normal(scale=3.0, size=n // 100 + 1), 100)[:n]
    return levels + rng.normal(size=n)


@pytest.mark.parametrize("seed,cuts", [(0, [1, 2, 3]), (1, [4, 500, 501, 1700]), (2, [1500]), (3, range(1, 3000, 37))])
def test_cusum_chunks_equal_the_whole_stream(seed, cuts):
    x = stream(seed)
    settings = (4.0, 0.5, 30, 0)
    whole = wf.online_cusum(x, np.empty(0), math.nan, 0.0, 0.0, 0, 4.0, 0.5, 30, 0, 5)
    same_state(whole, cusum_oracle(x, [], math.nan, 0.0, 0.0, 0, 4.0, 0.5, 30, 0, 5))
    assert len(whole[0]) > 5
    state = (np.empty(0), math.nan, 0.0, 0.0, 0)
    cooldown_left, points = 0, []
    bounds = [0, *cuts, len(x)]
    for lo, hi in zip(bounds, bounds[1:]):
        out = wf.online_cusum(x[lo:hi], *state, *settings[:3], cooldown_left, 5)
        points += out[0].tolist()
        state, cooldown_left = out[1:6], out[6]
    assert points == whole[0].tolist()
    same_state((whole[0], *state, cooldown_left), (whole[0].tolist(), *[v for v in whole[1:]]))


@pytest.mark.parametrize("change,message", [
    (dict(x=np.empty(0), baseline=np.ones((2, 2))), "x must be a non-empty 1D array"),
    (dict(x=np.array([np.nan]), baseline=np.ones((2, 2))), "x must contain only finite values"),
    (dict(baseline=np.ones((2, 2)), threshold=0.0), "baseline must be a 1D array"),
    (dict(baseline=np.array([np.nan]), mean=0.0, threshold=0.0), "baseline must contain only finite values"),
    (dict(threshold=0.0, drift=np.nan), "threshold must be positive and finite"),
    (dict(threshold=-0.0), "threshold must be positive and finite"),
    (dict(threshold=np.nan), "threshold must be positive and finite"),
    (dict(threshold=np.inf), "threshold must be positive and finite"),
    (dict(drift=np.inf, baseline_window=0), "drift must be finite"),
    (dict(baseline_window=0, cooldown=-1), "baseline_window must be at least 1"),
    (dict(cooldown_left=-1, sample_index=INT64_MAX), "cooldown values must be non-negative"),
    (dict(cooldown=-1), "cooldown values must be non-negative"),
    (dict(sample_index=INT64_MAX - 2), "sample_index is too large for this chunk"),
])
def test_cusum_errors_in_order(change, message):
    args = dict(x=np.ones(3), baseline=np.empty(0), mean=math.nan, pos=0.0, neg=0.0, sample_index=0, threshold=1.0,
                drift=0.0, baseline_window=2, cooldown_left=0, cooldown=0)
    args.update(change)
    with pytest.raises(ValueError) as info:
        wf.online_cusum(*args.values())
    assert str(info.value) == message


def test_cusum_sample_index_up_to_the_last_number():
    got = wf.online_cusum(np.ones(3), np.empty(0), 0.0, 0.0, 0.0, INT64_MAX - 3, 1.0, 0.0, 1, 0, 0)
    assert got[0].tolist() == [INT64_MAX - 3, INT64_MAX - 2, INT64_MAX - 1] and got[5] == INT64_MAX
    got = wf.online_cusum(np.ones(2), np.empty(0), 0.0, 0.0, 0.0, -5, 1.0, 0.0, 1, 0, 0)
    assert got[0].tolist() == [-5, -4] and got[5] == -3


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocations fail under an address-space limit")
def test_cusum_memory_error_leaves_the_state(child):
    # The baseline buffer cannot be had under the address-space limit: MemoryError,
    # the caller's state unchanged, and the same chunk is accepted once memory is back.
    proc = child("""
        import math, resource
        import numpy as np
        from quillnest.accel import _waveform as wf
        baseline = np.arange(4_000_000, dtype=float)
        keep = baseline.copy()
        x = np.ones(1000)
        args = (x, baseline, math.nan, 0.0, 0.0, 7, 1.0, 0.0, 10**9, 0, 0)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 16 * 2**20, hard))
        try:
            wf.online_cusum(*args)
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert np.array_equal(baseline, keep)
        out = wf.online_cusum(*args)
        assert out[1].shape == (4_001_000,) and np.array_equal(out[1][:4_000_000], keep)
        assert math.isnan(out[2]) and out[5] == 1007
        print("OK")
    """)
    assert proc.returncode == 0 and "OK" in proc.stdout, proc.stderr
