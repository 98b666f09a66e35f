import inspect
import math
import traceback

import numpy as np
import pytest

from quillnest.robotics import _pathsample as ps

MOD = "quillnest.robotics._pathsample"


# ---------------------------------------------------------------- oracles

def blend(kind, u, T):
    """Closed-form blend factors s, ds/dt, d2s/dt2 at normalised time u."""
    u = np.asarray(u, dtype=float)
    if kind == "cubic":
        return 3 * u**2 - 2 * u**3, (6 * u - 6 * u**2) / T, (6 - 12 * u) / T**2
    return (10 * u**3 - 15 * u**4 + 6 * u**5, (30 * u**2 - 60 * u**3 + 30 * u**4) / T,
            (60 * u - 180 * u**2 + 120 * u**3) / T**2)


def segments_oracle(q, durations, S, kind):
    """Rows of a multi-segment trajectory written out segment by segment."""
    times, pos, vel, acc = [], [], [], []
    start = 0.0
    for i, T in enumerate(durations):
        delta = q[i + 1] - q[i]
        for k in range(0 if i == 0 else 1, S):
            u = k / (S - 1) if S > 1 else 0.0
            s, ds, dds = blend(kind, u, T)
            times.append(start + u * T)
            pos.append(q[i] + s * delta)
            vel.append(ds * delta)
            acc.append(dds * delta)
        start += T
    nj = q.shape[1]
    return (np.array(times), np.array(pos).reshape(-1, nj), np.array(vel).reshape(-1, nj),
            np.array(acc).reshape(-1, nj))


def free_rows(n, fixed_start, fixed_goal):
    return np.arange(1 if fixed_start else 0, n - 1 if fixed_goal else n)


def smooth_dense(ref, lam, fixed_start, fixed_goal):
    """Minimiser from the optimality conditions: (I + lam*L)[free, free] x = r - lam*L[free, fixed] r."""
    n = ref.shape[0]
    D = np.diff(np.eye(n), axis=0)
    L = D.T @ D
    free = free_rows(n, fixed_start, fixed_goal)
    fixed = np.setdiff1d(np.arange(n), free)
    A = np.eye(len(free)) + lam * L[np.ix_(free, free)]
    b = ref[free] - lam * L[np.ix_(free, fixed)] @ ref[fixed]
    out = ref.copy()
    out[free] = np.linalg.solve(A, b)
    return out


def smooth_banded(ref, lam, fixed_start, fixed_goal):
    """The same tridiagonal system solved by LAPACK's banded solver."""
    from scipy.linalg import solve_banded
    n = ref.shape[0]
    free = free_rows(n, fixed_start, fixed_goal)
    m = len(free)
    ab = np.zeros((3, m))
    ab[0, 1:] = -lam
    ab[1] = 1 + lam * np.where((free == 0) | (free == n - 1), 1.0, 2.0)
    ab[2, :-1] = -lam
    b = ref[free].copy()
    if fixed_start:
        b[0] += lam * ref[0]
    if fixed_goal:
        b[-1] += lam * ref[-1]
    out = ref.copy()
    out[free] = solve_banded((1, 1), ab, b)
    return out


def blend_fma(T, t, cubic):
    """Blend factors with the fixed evaluation order: each power built left to right, fused where written."""
    fma = math.fma
    tau = t / T
    tau = 0.0 if tau < 0.0 else 1.0 if tau > 1.0 else tau
    if cubic:
        return (fma(3 * tau, tau, -((tau * (tau + tau)) * tau)), fma(tau, 6.0, -((6 * tau) * tau)) / T,
                fma(tau, -12.0, 6.0) / (T * T))
    return (fma((((6 * tau) * tau) * tau) * tau, tau, fma((10 * tau) * tau, tau, (((-15 * tau) * tau) * tau) * tau)),
            fma(((30 * tau) * tau) * tau, tau, fma(30 * tau, tau, -(((60 * tau) * tau) * tau))) / T,
            fma((120 * tau) * tau, tau, fma(tau, 60.0, (-180 * tau) * tau)) / (T * T))


def segments_exact(q, durations, S, cubic):
    """Segment rows as NumPy row operations, blend factors and times as written."""
    N, nj = q.shape
    K = S + (N - 2) * (S - 1)
    t_out, pos, vel, acc = np.empty(K), np.empty((K, nj)), np.empty((K, nj)), np.empty((K, nj))
    u_all, start, row = np.linspace(0.0, 1.0, S).tolist(), 0.0, 0
    for i, T in enumerate(np.asarray(durations, dtype=float).tolist()):
        if T <= 0:
            raise ValueError("durations must be positive")
        delta = q[i + 1] - q[i]
        for u in u_all[0 if i == 0 else 1:]:
            s, ds, dds = blend_fma(T, T * u, cubic)
            t_out[row] = math.fma(u, T, start)
            pos[row] = q[i] + s * delta
            vel[row] = ds * delta
            acc[row] = dds * delta
            row += 1
        start = start + T
    return t_out, pos, vel, acc


def fold_ends(ref, lam, fixed_start, fixed_goal):
    """The fixed ends moved to the right-hand side, as NumPy row operations."""
    rhs = ref[free_rows(ref.shape[0], fixed_start, fixed_goal)].copy()
    if fixed_start:
        rhs[0] = rhs[0] + lam * ref[0]
    if fixed_goal:
        rhs[-1] = rhs[-1] + lam * ref[-1]


def fp_report(fn, **errstate):
    """Warnings issued (in order) and the error raised by fn under a NumPy error state."""
    import warnings
    with warnings.catch_warnings(record=True) as seen, np.errstate(**errstate):
        warnings.simplefilter("always")
        try:
            fn()
            error = None
        except (FloatingPointError, ValueError) as exc:
            error = (type(exc), str(exc))
    return [(w.category, str(w.message)) for w in seen], error


def thomas_fma(ref, lam, fixed_start, fixed_goal):
    """The tridiagonal solve step by step: row updates unfused, sweeps fused as written."""
    fma = math.fma
    n = ref.shape[0]
    free = free_rows(n, fixed_start, fixed_goal)
    m = len(free)
    rhs = ref[free].copy()
    if fixed_start:
        rhs[0] = rhs[0] + lam * ref[0]
    if fixed_goal:
        rhs[-1] = rhs[-1] + lam * ref[-1]
    main = [fma(lam, 1.0 if k in (0, n - 1) else 2.0, 1.0) for k in free]
    x = [list(r) for r in rhs]
    cp = [-lam / main[0]] + [0.0] * (m - 1)
    x[0] = [v / main[0] for v in x[0]]
    for i in range(1, m):
        den = fma(lam, cp[i - 1], main[i])
        cp[i] = -lam / den
        x[i] = [fma(lam, a, b) / den for a, b in zip(x[i - 1], x[i])]
    for i in range(m - 2, -1, -1):
        x[i] = [fma(-cp[i], a, b) for a, b in zip(x[i + 1], x[i])]
    out = ref.copy()
    out[free] = np.array(x).reshape(m, ref.shape[1])
    return out


def traceback_names(exc):
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)]


# ---------------------------------------------------------------- the module and its functions

def test_module_and_function_objects():
    # Names, signatures and import behaviour shared by every module: tests/test_interpreter_frame.py.
    assert ps.__doc__ == "Accelerated routines for the hot paths of trajectory generation."
    for name, params, defaults, doc in (
        ("sample_joint_trajectory", ["q0", "qf", "duration", "num_samples", "kind"], (100, "quintic"),
         "Sample a joint trajectory at evenly spaced times."),
        ("sample_joint_trajectory_segments", ["q_waypoints", "durations", "num_samples_per_segment", "kind"],
         (100, "quintic"), "Sample a piecewise joint trajectory across multiple segments."),
        ("smooth_joint_path", ["reference_waypoints", "smoothness", "fixed_start", "fixed_goal"], (1.0, True, True),
         "Smooth a joint-space path with a tridiagonal solver."),
    ):
        fn = getattr(ps, name)
        assert fn.__doc__ == doc
        assert fn.__defaults__ == defaults
        assert list(inspect.signature(fn).parameters) == params
    assert [k for k in vars(ps) if type(vars(ps)[k]).__name__ == "quillnest_function"] == [
        "sample_joint_trajectory", "sample_joint_trajectory_segments", "smooth_joint_path"]
    assert not hasattr(ps, "_time_scaling")


@pytest.mark.parametrize("call,exc,message", [
    (lambda: ps.smooth_joint_path(), TypeError,
     "smooth_joint_path() takes at least 1 positional argument (0 given)"),
    (lambda: ps.smooth_joint_path(np.zeros((3, 1)), 1.0, True, True, 5), TypeError,
     "smooth_joint_path() takes at most 4 positional arguments (5 given)"),
    (lambda: ps.smooth_joint_path(np.zeros((3, 1)), smooth=1.0), TypeError,
     "smooth_joint_path() got an unexpected keyword argument 'smooth'"),
    (lambda: ps.smooth_joint_path(np.zeros((3, 1)), reference_waypoints=1), TypeError,
     "smooth_joint_path() got multiple values for keyword argument 'reference_waypoints'"),
    (lambda: ps.sample_joint_trajectory([0.0], [1.0]), TypeError,
     "sample_joint_trajectory() takes at least 3 positional arguments (2 given)"),
    (lambda: ps.sample_joint_trajectory(q0=[0.0], duration=1.0), TypeError,
     "sample_joint_trajectory() takes at least 3 positional arguments (1 given)"),
    (lambda: ps.sample_joint_trajectory([0.0], [1.0], 1.0, 2**31), OverflowError,
     "value too large to convert to int"),
    (lambda: ps.sample_joint_trajectory([0.0], [1.0], 1.0, "5"), TypeError, "an integer is required"),
    (lambda: ps.sample_joint_trajectory([0.0], [1.0], "x"), TypeError, None),
    (lambda: ps.smooth_joint_path(np.zeros((3, 1)), "a"), TypeError, None),
    (lambda: ps.smooth_joint_path(np.zeros(3)), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda: ps.sample_joint_trajectory_segments(np.zeros(3), [1.0, 1.0]), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (lambda: ps.sample_joint_trajectory_segments(np.zeros((2, 2, 1)), [1.0]), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 3)"),
])
def test_frame_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_keywords_and_integer_truncation():
    a = ps.sample_joint_trajectory(q0=[0.0, 1.0], qf=[2.0, 3.0], duration=1.5, num_samples=7.9, kind="cubic")
    b = ps.sample_joint_trajectory([0.0, 1.0], [2.0, 3.0], 1.5, 7, "cubic")
    assert a[0].shape == (7,)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_flag_truth_values():
    ref = np.array([[0.0], [3.0], [0.0]])
    np.testing.assert_allclose(ps.smooth_joint_path(ref, 1.0, None, []), [[0.75], [1.5], [0.75]], rtol=1e-15)

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        ps.smooth_joint_path(ref, 1.0, Bad())


def test_np_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.delattr(ps, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        ps.smooth_joint_path(np.zeros((3, 1)))


class NumpyRecorder:
    """Stands in for the module's `np` and records which NumPy functions are called."""
    TRACKED = {"asarray", "linspace", "empty", "empty_like", "zeros", "eye", "array", "copy"}

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name not in self.TRACKED:
            return attr

        def recorded(*args, **kwargs):
            self.calls.append(name)
            return attr(*args, **kwargs)
        return recorded


@pytest.mark.parametrize("call,calls,message", [
    (lambda: ps.sample_joint_trajectory([0.0, 1.0], [1.0, 2.0], 1.0, 4),
     ["asarray", "asarray", "linspace", "empty", "empty_like", "empty_like"], None),
    # the arrays of the body exist before the shape check fails
    (lambda: ps.sample_joint_trajectory(0.0, [1.0, 2.0, 3.0], 1.0, 4),
     ["asarray", "asarray", "linspace", "empty", "empty_like", "empty_like"], "q0 and qf must have the same shape"),
    (lambda: ps.sample_joint_trajectory([0.0], [1.0], 1.0, 0),
     ["asarray", "asarray", "linspace", "empty", "empty_like", "empty_like"], "num_samples must be at least 1"),
    (lambda: ps.sample_joint_trajectory_segments(np.zeros((3, 2)), [1.0, 1.0], 4),
     ["asarray", "asarray", "empty", "empty", "empty_like", "empty_like", "linspace"], None),
    (lambda: ps.sample_joint_trajectory_segments(np.zeros((3, 2)), [1.0, 1.0], 4, "linear"),
     ["asarray", "asarray"], "kind must be 'cubic' or 'quintic'"),
    (lambda: ps.smooth_joint_path(np.zeros((5, 2))), ["asarray", "empty", "empty", "empty", "empty"], None),
    (lambda: ps.smooth_joint_path(np.zeros((3, 2))), ["asarray", "empty", "empty", "empty"], None),
    (lambda: ps.smooth_joint_path(np.zeros((3, 2)), 0.0), ["asarray"], None),
    (lambda: ps.smooth_joint_path(np.zeros((3, 2)), -1.0), ["asarray"], "smoothness must be non-negative"),
])
def test_numpy_calls_in_order(monkeypatch, call, calls, message):
    recorder = NumpyRecorder()
    monkeypatch.setattr(ps, "np", recorder)
    if message is None:
        call()
    else:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    assert recorder.calls == calls


# ---------------------------------------------------------------- sample_joint_trajectory

@pytest.mark.parametrize("kind", ["cubic", "quintic"])
@pytest.mark.parametrize("num_samples", [1, 2, 3, 7, 100])
def test_point_to_point_closed_form(kind, num_samples):
    rng = np.random.default_rng(num_samples)
    q0, qf, T = rng.normal(size=4), rng.normal(size=4), 1.7
    times, pos, vel, acc = ps.sample_joint_trajectory(q0, qf, T, num_samples, kind)
    expected_t = np.linspace(0.0, T, num_samples)
    np.testing.assert_array_equal(times, expected_t)
    u = np.clip(expected_t / T, 0, 1)[:, None]
    s, ds, dds = blend(kind, u, T)
    for got, want in ((pos, q0 + s * (qf - q0)), (vel, ds * (qf - q0)), (acc, dds * (qf - q0))):
        assert got.shape == (num_samples, 4) and got.dtype == np.float64 and got.flags.c_contiguous
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-13)
    assert pos[0].tolist() == q0.tolist()
    if num_samples > 1:
        np.testing.assert_allclose(pos[-1], qf, rtol=0, atol=1e-15)


def test_point_to_point_example_values():
    times, pos, vel, acc = ps.sample_joint_trajectory(np.array([0.0, 0.0]), [1, 2], 2.0, 3)
    assert times.tolist() == [0.0, 1.0, 2.0]
    assert pos.tolist() == [[0, 0], [0.5, 1], [1, 2]]
    assert vel.tolist() == [[0, 0], [0.9375, 1.875], [0, 0]]
    _, pos1, vel1, acc1 = ps.sample_joint_trajectory([1.0, 2.0], [2.0, 4.0], 0.5, 1, "cubic")
    assert pos1.tolist() == [[1.0, 2.0]] and vel1.tolist() == [[0.0, 0.0]]
    np.testing.assert_allclose(acc1, [[6 / 0.25, 12 / 0.25]], rtol=1e-15)
    assert ps.sample_joint_trajectory([1.0], [2.0], 0.5, 1)[3].tolist() == [[0.0]]


def test_point_to_point_shapes_and_inputs_left_alone():
    q0 = np.arange(6.0).reshape(2, 3)
    qf = q0[::-1].copy()
    keep = q0.copy(), qf.copy()
    times, pos, vel, acc = ps.sample_joint_trajectory(q0, qf, 1.0, 5)
    assert pos.shape == vel.shape == acc.shape == (5, 6)
    np.testing.assert_array_equal(pos[-1], qf.reshape(-1))
    np.testing.assert_array_equal(q0, keep[0])
    np.testing.assert_array_equal(qf, keep[1])
    # integer inputs convert; a strided view is read through its strides
    wide = np.arange(12.0)[::3]
    np.testing.assert_array_equal(ps.sample_joint_trajectory(wide, wide + 1, 1.0, 2)[1][-1], wide + 1)
    np.testing.assert_array_equal(ps.sample_joint_trajectory([1, 2], [3, 4], 1.0, 2)[1][-1], [3.0, 4.0])


def test_point_to_point_nan_duration_is_not_an_error():
    times, pos, vel, acc = ps.sample_joint_trajectory([0.0], [1.0], float("nan"), 4)
    for a in (times, pos, vel, acc):
        assert np.isnan(a).all()


@pytest.mark.parametrize("args,exc,message", [
    (([0.0, 0.0], [1.0, 1.0, 1.0], 1.0), ValueError, "operands could not be broadcast"),
    ((0.0, [1.0, 2.0, 3.0], 1.0), ValueError, "q0 and qf must have the same shape"),
    (([1.0, 2.0, 3.0], [5.0], 1.0), ValueError, "q0 and qf must have the same shape"),
    (([0.0], [1.0], 1.0, 0), ValueError, "num_samples must be at least 1"),
    (([0.0], [1.0], 0.0, 0), ValueError, "num_samples must be at least 1"),
    (([0.0], [1.0], 1.0, -1), ValueError, "Number of samples, -1, must be non-negative."),
    (([0.0], [1.0], 1.0, 3, "Quintic"), ValueError, "kind must be 'cubic' or 'quintic'"),
    (([0.0], [1.0], 1.0, 3, b"cubic"), ValueError, "kind must be 'cubic' or 'quintic'"),
    (([0.0], [1.0], 1.0, 3, None), ValueError, "kind must be 'cubic' or 'quintic'"),
    (([0.0], [1.0], 0.0, 5), ValueError, "duration must be positive"),
    (([0.0], [1.0], -2.0, 1), ValueError, "duration must be positive"),
    ((["a"], [1.0], 1.0), ValueError, "could not convert string to float"),
])
def test_point_to_point_errors(args, exc, message):
    with pytest.raises(exc) as info:
        ps.sample_joint_trajectory(*args)
    assert message in str(info.value)
    names = traceback_names(info.value)
    if message == "duration must be positive":
        assert names[-2:] == [(f"{MOD}.sample_joint_trajectory", "quillnest/robotics/_pathsample"),
                              (f"{MOD}._time_scaling", "quillnest/robotics/_pathsample")]
    else:
        assert (f"{MOD}.sample_joint_trajectory", "quillnest/robotics/_pathsample") in names
        assert f"{MOD}._time_scaling" not in [n for n, _ in names]


def test_kind_comparison_error_passes_through():
    class Weird:
        def __eq__(self, other):
            raise KeyError("compared")

    with pytest.raises(KeyError):
        ps.sample_joint_trajectory([0.0], [1.0], 1.0, 3, Weird())

    class Cubic(str):
        pass

    a = ps.sample_joint_trajectory([0.0], [1.0], 1.0, 5, Cubic("cubic"))
    b = ps.sample_joint_trajectory([0.0], [1.0], 1.0, 5, "cubic")
    np.testing.assert_array_equal(a[3], b[3])


# ---------------------------------------------------------------- sample_joint_trajectory_segments

@pytest.mark.parametrize("kind", ["cubic", "quintic"])
@pytest.mark.parametrize("n_points,S", [(2, 1), (2, 2), (3, 5), (6, 17), (4, 100)])
def test_segments_closed_form(kind, n_points, S):
    rng = np.random.default_rng(n_points * 100 + S)
    q = rng.normal(size=(n_points, 3))
    durations = rng.uniform(0.2, 2.0, size=n_points - 1)
    got = ps.sample_joint_trajectory_segments(q, durations, S, kind)
    want = segments_oracle(q, durations, S, kind)
    K = S + (n_points - 2) * (S - 1)
    assert got[0].shape == (K,) and all(a.shape == (K, 3) for a in got[1:])
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.flags.c_contiguous
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-12)


def test_segments_layout_examples():
    t, pos, vel, acc = ps.sample_joint_trajectory_segments(np.array([[0.0], [1.0], [3.0]]), [1.0, 2.0], 3)
    assert t.tolist() == [0.0, 0.5, 1.0, 2.0, 3.0]
    assert pos[[0, 2, 4], 0].tolist() == [0.0, 1.0, 3.0]
    assert vel[[0, 2, 4], 0].tolist() == [0.0, 0.0, 0.0]
    # one sample per segment: a single row at the start, whatever N
    t, pos, vel, acc = ps.sample_joint_trajectory_segments(np.array([[1.0, 2.0], [3.0, 6.0], [0.0, 0.0]]),
                                                           [0.5, 1.0], 1, "cubic")
    assert t.tolist() == [0.0] and pos.tolist() == [[1.0, 2.0]] and vel.tolist() == [[0.0, 0.0]]
    np.testing.assert_allclose(acc, [[6 / 0.25 * 2, 6 / 0.25 * 4]], rtol=1e-15)


def test_segments_accepted_shapes():
    q = np.arange(6.0).reshape(3, 2)
    a = ps.sample_joint_trajectory_segments(q, np.array([[1.0], [2.0]]), 4)
    b = ps.sample_joint_trajectory_segments(q.tolist(), [1.0, 2.0], 4)
    c = ps.sample_joint_trajectory_segments(np.asfortranarray(q), (1, 2), 4)
    for x, y, z in zip(a, b, c):
        np.testing.assert_array_equal(x, y)
        np.testing.assert_array_equal(x, z)
    t, pos, _, _ = ps.sample_joint_trajectory_segments(np.array([[0.0], [2.0]]), 4.0, 3)
    assert t.tolist() == [0.0, 2.0, 4.0] and pos[:, 0].tolist() == [0.0, 1.0, 2.0]
    t, pos, vel, acc = ps.sample_joint_trajectory_segments(np.zeros((3, 0)), [1.0, 1.0], 4)
    assert t.shape == (7,) and pos.shape == vel.shape == acc.shape == (7, 0)


@pytest.mark.parametrize("args,message", [
    ((np.zeros((1, 2)), []), "q_waypoints must contain at least two waypoints"),
    ((np.zeros((0, 2)), [1.0]), "q_waypoints must contain at least two waypoints"),
    ((np.zeros((3, 2)), [1.0]), "durations must have one entry per segment"),
    ((np.zeros((3, 2)), [1.0, 1.0, 1.0]), "durations must have one entry per segment"),
    ((np.zeros((3, 2)), [1.0, 1.0], 0), "num_samples_per_segment must be at least 1"),
    ((np.zeros((3, 2)), [1.0, 1.0], -5, "cubic"), "num_samples_per_segment must be at least 1"),
    ((np.zeros((3, 2)), [1.0, 1.0], 5, "CUBIC"), "kind must be 'cubic' or 'quintic'"),
    ((np.zeros((3, 2)), [1.0, 0.0], 5), "durations must be positive"),
    ((np.zeros((3, 2)), [-1.0, np.nan], 5), "durations must be positive"),
    ((np.zeros((3, 2)), ["x", 1.0], 5), "could not convert string to float"),
])
def test_segments_errors(args, message):
    with pytest.raises(ValueError) as info:
        ps.sample_joint_trajectory_segments(*args)
    assert message in str(info.value)
    names = [n for n, _ in traceback_names(info.value)]
    assert names[-1] == f"{MOD}.sample_joint_trajectory_segments"


def test_segments_nan_duration_is_not_an_error():
    t, pos, vel, acc = ps.sample_joint_trajectory_segments(np.array([[0.0], [1.0], [2.0]]), [1.0, np.nan], 3)
    assert t[:3].tolist() == [0.0, 0.5, 1.0] and np.isnan(t[3:]).all()
    assert not np.isnan(pos[:3]).any() and np.isnan(pos[3:]).all() and np.isnan(acc[3:]).all()


def test_segments_agree_with_timewarp():
    tw = pytest.importorskip("quillnest.robotics._timewarp")
    rng = np.random.default_rng(7)
    for kind in ("cubic", "quintic"):
        for n_points, S in ((2, 1), (2, 2), (5, 33), (20, 100)):
            q = rng.normal(size=(n_points, 6))
            durations = rng.uniform(0.1, 3.0, size=n_points - 1)
            ours = ps.sample_joint_trajectory_segments(q, durations, S, kind)
            theirs = tw.sample_joint_trajectory_segments(q, durations, S, kind)
            for a, b in zip(ours, theirs):
                np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12)


def test_row_count_is_computed_in_64_bits(monkeypatch):
    # K = S + (N - 2)(S - 1) wraps a 32-bit int (and, last, 64 bits) here: NumPy must be
    # asked for the true K. The stand-in refuses every allocation, so nothing is made.
    from numpy.lib.stride_tricks import as_strided
    asked = []

    class RefusingNumpy:
        def __getattr__(self, name):
            if name != "empty":
                return getattr(np, name)

            def empty(shape, dtype=None):
                asked.append(shape)
                raise MemoryError("refused")
            return empty

    monkeypatch.setattr(ps, "np", RefusingNumpy())
    sizes = ((2**20, 2**12 + 1), (2**20, 2**31 - 1), (2**40, 2**31 - 1))
    for N, S in sizes:
        q = as_strided(np.zeros(1), shape=(N, 3), strides=(0, 0))
        d = as_strided(np.ones(1), shape=(N - 1,), strides=(0,))
        with pytest.raises(MemoryError, match="refused"):
            ps.sample_joint_trajectory_segments(q, d, S)
    assert asked == [S + (N - 2) * (S - 1) for N, S in sizes]


# ---------------------------------------------------------------- smooth_joint_path

@pytest.mark.parametrize("fixed_start,fixed_goal", [(True, True), (False, False), (True, False), (False, True)])
@pytest.mark.parametrize("n,lam", [(3, 1.0), (4, 0.3), (9, 5.0), (60, 25.0), (200, 0.01)])
def test_smoothing_solves_the_optimality_conditions(n, lam, fixed_start, fixed_goal):
    ref = np.random.default_rng(n).normal(size=(n, 4)).cumsum(axis=0)
    got = ps.smooth_joint_path(ref, lam, fixed_start, fixed_goal)
    assert got.shape == ref.shape and got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_allclose(got, smooth_dense(ref, lam, fixed_start, fixed_goal), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(got, smooth_banded(ref, lam, fixed_start, fixed_goal), rtol=1e-12, atol=1e-12)
    if fixed_start:
        assert got[0].tolist() == ref[0].tolist()
    if fixed_goal:
        assert got[-1].tolist() == ref[-1].tolist()
    if not fixed_start and not fixed_goal:
        np.testing.assert_allclose(got.sum(axis=0), ref.sum(axis=0), rtol=1e-12)


@pytest.mark.parametrize("ref,kwargs,want", [
    ([[0.0], [3.0], [0.0]], {}, [[0.0], [1.0], [0.0]]),
    ([[0.0], [3.0], [0.0]], dict(fixed_start=False, fixed_goal=False), [[0.75], [1.5], [0.75]]),
    ([[0.0], [3.0], [0.0], [0.0]], {}, [[0.0], [1.125], [0.375], [0.0]]),
])
def test_smoothing_small_examples(ref, kwargs, want):
    np.testing.assert_allclose(ps.smooth_joint_path(np.array(ref), **kwargs), want, rtol=1e-15, atol=1e-15)


@pytest.mark.parametrize("ref,lam,kwargs", [
    (np.array([[1.0, 2.0], [5.0, -1.0]]), 3.0, dict(fixed_start=False, fixed_goal=False)),
    (np.array([[1.0, 2.0], [5.0, -1.0], [0.0, 7.0]]), 0.0, {}),
    (np.array([[1.0, 2.0], [5.0, -1.0], [0.0, 7.0]]), -0.0, dict(fixed_start=False)),
])
def test_smoothing_that_returns_a_copy(ref, lam, kwargs):
    got = ps.smooth_joint_path(ref, lam, **kwargs)
    np.testing.assert_array_equal(got, ref)
    assert not np.shares_memory(got, ref)


def test_smoothing_joints_independent_and_input_untouched():
    ref = np.random.default_rng(3).normal(size=(30, 3))
    ref[:, 1] = 2.5
    keep = ref.copy()
    view = np.asfortranarray(ref)[::-1][::-1]
    got = ps.smooth_joint_path(view, 2.0, False, True)
    np.testing.assert_allclose(got[:, 1], 2.5, rtol=1e-14)
    np.testing.assert_array_equal(ref, keep)
    assert not np.shares_memory(got, view)
    np.testing.assert_allclose(got, smooth_dense(ref, 2.0, False, True), rtol=1e-10, atol=1e-10)
    # a view whose elements are not 8-byte aligned is read correctly
    unaligned = np.ndarray(ref.shape, dtype=np.float64, buffer=bytearray(ref.nbytes + 1), offset=1)
    unaligned[...] = ref
    np.testing.assert_array_equal(ps.smooth_joint_path(unaligned, 2.0, False, True), got)
    # integer reference; zero joints
    np.testing.assert_allclose(ps.smooth_joint_path(np.array([[0], [3], [0]])), [[0.0], [1.0], [0.0]], rtol=1e-15)
    assert ps.smooth_joint_path(np.zeros((5, 0))).shape == (5, 0)


@pytest.mark.parametrize("lam", [np.nan, np.inf])
def test_smoothing_non_finite_weight(lam):
    ref = np.arange(8.0).reshape(4, 2)
    with np.errstate(invalid="ignore"):  # inf * 0 moving the fixed start
        got = ps.smooth_joint_path(ref, lam)
    assert np.isnan(got[1:3]).all() and got[[0, 3]].tolist() == ref[[0, 3]].tolist()
    np.testing.assert_array_equal(ps.smooth_joint_path(ref[:2], lam), ref[:2])


@pytest.mark.parametrize("ref,lam,exc,message", [
    (np.zeros(4), 1.0, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.zeros((2, 2, 2)), 1.0, ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
    (np.zeros((1, 3)), 1.0, ValueError, "reference_waypoints must contain at least two waypoints"),
    (np.zeros((1, 3)), -1.0, ValueError, "reference_waypoints must contain at least two waypoints"),
    (np.zeros((3, 3)), -1.0, ValueError, "smoothness must be non-negative"),
    ([["a", "b"]], 1.0, ValueError, "could not convert string to float: 'a'"),
    (np.zeros((3, 3)), "x", TypeError, None),
])
def test_smoothing_errors(ref, lam, exc, message):
    with pytest.raises(exc) as info:
        ps.smooth_joint_path(ref, lam)
    if message is not None:
        assert str(info.value) == message
    assert traceback_names(info.value)[-1] == (f"{MOD}.smooth_joint_path", "quillnest/robotics/_pathsample")


# ---------------------------------------------------------------- evaluation order, bit for bit

@pytest.mark.parametrize("kind", ["cubic", "quintic"])
def test_evaluation_order_is_exact(kind):
    rng = np.random.default_rng(11)
    cubic = kind == "cubic"
    for trial in range(20):
        q0, qf = rng.normal(size=3) * 10.0 ** rng.uniform(-3, 3, size=3), rng.normal(size=3)
        T, num = float(rng.uniform(0.01, 9.0)), int(rng.integers(1, 30))
        times, pos, vel, acc = ps.sample_joint_trajectory(q0, qf, T, num, kind)
        delta = qf - q0
        for i, t in enumerate(times):
            s, ds, dds = blend_fma(T, float(t), cubic)
            assert pos[i].tolist() == [math.fma(s, d, a) for d, a in zip(delta, q0)]
            assert vel[i].tolist() == (ds * delta).tolist() and acc[i].tolist() == (dds * delta).tolist()

        N, S = int(rng.integers(2, 6)), int(rng.integers(1, 25))
        q = rng.normal(size=(N, 2)) * 10.0 ** rng.uniform(-3, 3, size=2)
        durations = rng.uniform(0.001, 7.0, size=N - 1)
        got = ps.sample_joint_trajectory_segments(q, durations, S, kind)
        for g, w in zip(got, segments_exact(q, durations, S, cubic)):
            assert g.tolist() == w.tolist()


@pytest.mark.parametrize("fixed_start,fixed_goal", [(True, True), (False, False), (True, False), (False, True)])
@pytest.mark.parametrize("n", [3, 4, 11])
def test_smoothing_evaluation_order_is_exact(n, fixed_start, fixed_goal):
    rng = np.random.default_rng(n)
    for lam in (0.37, 3.0, 1e3):
        ref = rng.normal(size=(n, 3)) * 10.0 ** rng.uniform(-3, 3, size=3)
        got = ps.smooth_joint_path(ref, lam, fixed_start, fixed_goal)
        assert got.tolist() == thomas_fma(ref, lam, fixed_start, fixed_goal).tolist()


# ---------------------------------------------------------------- NumPy's floating-point error state

@pytest.mark.parametrize("q,durations,S", [
    ([[0.0, 1.0], [np.inf, 2.0]], [1.0], 4),              # 0 * inf where the blend is flat
    ([[-1e308], [1e308], [0.0]], [1.0, 1.0], 3),          # the row difference overflows
    ([[0.0], [1e300], [0.0]], [1e-9, 1.0], 3),            # velocity and acceleration overflow
    ([[0.0], [np.inf], [0.0]], [1.0, 0.0], 3),            # reported before the bad duration
    ([[0.0], [1.0], [np.inf]], [1.0, -1.0], 3),           # the bad duration comes first
    ([[0.0, 1.0], [np.inf, 2.0]], [1.0], 1),
])
@pytest.mark.parametrize("errstate", [dict(all="warn"), dict(all="raise"), dict(all="ignore")])
def test_segment_rows_follow_numpy_error_state(q, durations, S, errstate):
    q = np.array(q)
    for cubic, kind in ((True, "cubic"), (False, "quintic")):
        got = fp_report(lambda: ps.sample_joint_trajectory_segments(q, durations, S, kind), **errstate)
        assert got == fp_report(lambda: segments_exact(q, durations, S, cubic), **errstate)
    if errstate["all"] == "ignore" and min(durations) > 0:
        with np.errstate(all="ignore"):
            for g, w in zip(ps.sample_joint_trajectory_segments(q, durations, S), segments_exact(q, durations, S, False)):
                np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("ref,lam,ends", [
    (np.arange(8.0).reshape(4, 2), np.inf, (True, True)),        # inf * 0
    (np.array([[1e10, 1.0], [0.0, 0.0], [0.0, 0.0]]), 1e300, (True, False)),
    (np.array([[1e308], [1e308], [1e308]]), 1.0, (True, True)),    # one free row, both ends add
    (np.array([[1.0], [2.0], [3.0], [1e308]]), 2.0, (False, True)),
])
@pytest.mark.parametrize("errstate", [dict(all="warn"), dict(all="raise")])
def test_smoothing_fold_follows_numpy_error_state(ref, lam, ends, errstate):
    got = fp_report(lambda: ps.smooth_joint_path(ref, lam, *ends), **errstate)
    want = fp_report(lambda: fold_ends(ref, lam, *ends), **errstate)
    assert got == want and got != ([], None)


def test_smoothing_fold_replay_gives_the_same_values():
    ref = np.array([[1e308, 0.0, 2.0], [3.0, -1.0, 0.0], [5.0, 1.0, 1.0], [0.0, 2.0, 1e308]])
    with np.errstate(all="ignore"):
        got = ps.smooth_joint_path(ref, 2.0)
        want = thomas_fma(ref, 2.0, True, True)
    assert np.isinf(got[1:3, [0, 2]]).all()
    assert got.tolist() == want.tolist()


class _Sub(np.ndarray):
    pass


class _SubclassNumpy:
    """A `np` whose asarray gives an ndarray subclass (its rows copied through its own methods)."""

    def __getattr__(self, name):
        if name == "asarray":
            return lambda *args, **kwargs: np.asarray(*args, **kwargs).view(_Sub)
        return getattr(np, name)


@pytest.mark.parametrize("n_joints", [4, 7, 9])
def test_wide_rows_and_strided_layouts_give_the_same_bits(monkeypatch, n_joints):
    # Rows of several joints run lanes at once where the joints sit next to each other,
    # one at a time otherwise: the same operations either way.
    rng = np.random.default_rng(n_joints)
    ref = rng.normal(size=(40, n_joints)) * 10.0 ** rng.uniform(-3, 3, size=n_joints)
    for ends in ((True, True), (False, False), (True, False)):
        want = thomas_fma(ref, 2.5, *ends).tolist()
        assert ps.smooth_joint_path(ref, 2.5, *ends).tolist() == want
        assert ps.smooth_joint_path(np.asfortranarray(ref), 2.5, *ends).tolist() == want
        with monkeypatch.context() as m:
            m.setattr(ps, "np", _SubclassNumpy())
            assert ps.smooth_joint_path(ref, 2.5, *ends).tolist() == want

    q = rng.normal(size=(6, n_joints)) * 10.0 ** rng.uniform(-3, 3, size=n_joints)
    durations = rng.uniform(0.1, 3.0, size=5)
    for cubic, kind in ((True, "cubic"), (False, "quintic")):
        want = [w.tolist() for w in segments_exact(q, durations, 13, cubic)]
        for layout in (q, np.asfortranarray(q), np.repeat(q, 2, axis=1)[:, ::2]):
            assert [g.tolist() for g in ps.sample_joint_trajectory_segments(layout, durations, 13, kind)] == want

        q0, qf = q[0], q[1]
        times, pos, vel, acc = ps.sample_joint_trajectory(q0, qf, 1.7, 33, kind)
        delta = qf - q0
        for i, t in enumerate(times):
            s, ds, dds = blend_fma(1.7, float(t), cubic)
            assert pos[i].tolist() == [math.fma(s, d, a) for d, a in zip(delta, q0)]
            assert vel[i].tolist() == (ds * delta).tolist() and acc[i].tolist() == (dds * delta).tolist()
