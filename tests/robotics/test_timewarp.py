import math
import os

import numpy as np
import pytest

from quillnest.robotics import _timewarp as tw

# ---------------------------------------------------------------------------
# Oracles: the blends as closed-form polynomials and their time derivatives.


def blend(kind, u, T):
    """(s, ds, dds, jerk) of the blend at normalised time u for duration T."""
    u = np.asarray(u, dtype=float)
    if kind == "cubic":
        return 3 * u**2 - 2 * u**3, (6 * u - 6 * u**2) / T, (6 - 12 * u) / T**2, None
    return (10 * u**3 - 15 * u**4 + 6 * u**5, (30 * u**2 - 60 * u**3 + 30 * u**4) / T,
            (60 * u - 180 * u**2 + 120 * u**3) / T**2, (60 - 360 * u + 360 * u**2) / T**3)


def oracle_samples(q, durations, S, kind):
    """Rows of the sampled trajectory, built segment by segment."""
    q = np.asarray(q, dtype=float)
    u = np.arange(S) / (S - 1) if S > 1 else np.zeros(1)
    starts = np.concatenate([[0.0], np.cumsum(durations)])
    rows = {"time": [], "position": [], "velocity": [], "acceleration": [], "jerk": []}
    for i, T in enumerate(durations):
        uu = u if i == 0 else u[1:]
        if i > 0 and S == 1:
            continue
        s, ds, dds, jk = blend(kind, uu, T)
        delta = q[i + 1] - q[i]
        rows["time"].append(uu * T + starts[i])
        rows["position"].append(q[i] + s[:, None] * delta)
        rows["velocity"].append(ds[:, None] * delta)
        rows["acceleration"].append(dds[:, None] * delta)
        if jk is not None:
            rows["jerk"].append(jk[:, None] * delta)
    return {k: np.concatenate(v) for k, v in rows.items() if v}


def fma_samples(q, durations, S, kind):
    """The rows evaluated term by term with fused multiply-adds, in plain Python."""
    fma = math.fma
    n = len(q[0])
    out = {"time": [], "position": [], "velocity": [], "acceleration": [], "jerk": []}
    t = 0.0
    for i, T in enumerate(durations):
        for k in range(0 if i == 0 else 1, S):
            u = k / (S - 1) if S > 1 else 0.0
            u2 = u * u
            u3 = u * u2
            u4 = u * u3
            u5 = u * u4
            if kind == "quintic":
                s = fma(u5, 6.0, fma(u3, 10.0, u4 * -15.0))
                ds = fma(u4, 30.0, fma(u2, 30.0, u3 * -60.0)) / T
                dds = fma(u3, 120.0, fma(u, 60.0, u2 * -180.0)) / (T * T)
                jk = fma(u2, 360.0, fma(u, -360.0, 60.0)) / (T * (T * T))
            else:
                s = fma(u2, 3.0, u3 * -2.0)
                ds = fma(u, 6.0, u2 * -6.0) / T
                dds = fma(u, -12.0, 6.0) / (T * T)
                jk = 0.0
            d = [q[i + 1][j] - q[i][j] for j in range(n)]
            out["time"].append(fma(u, T, t))
            out["position"].append([fma(s, d[j], q[i][j]) for j in range(n)])
            out["velocity"].append([ds * d[j] for j in range(n)])
            out["acceleration"].append([dds * d[j] for j in range(n)])
            out["jerk"].append([jk * d[j] for j in range(n)])
        t += T
    return {k: np.array(v) for k, v in out.items()}


def oracle_durations(path, vmax, amax=None, jmax=None, minimum=1e-3):
    d = np.abs(np.diff(np.asarray(path, dtype=float), axis=0))
    candidates = [1.875 * d / vmax]
    if amax is not None:
        candidates.append(np.sqrt(5.773502691896258 * d / amax))
    if jmax is not None:
        candidates.append(np.cbrt(60 * d / jmax))
    return np.maximum(np.max(np.stack(candidates), axis=(0, 2)), minimum)


@pytest.fixture
def path3():
    return np.array([[0.0, 1.0, -0.5], [0.4, -0.2, 0.3], [1.5, -0.2, 0.1], [0.9, 0.7, -1.2]])


NAMES = ("time", "position", "velocity", "acceleration")

# ---------------------------------------------------------------------------
# Blends and sampling.


@pytest.mark.parametrize("kind", ["cubic", "quintic"])
def test_samples_match_closed_form_blends(kind, path3):
    durations = np.array([0.7, 1.3, 2.1])
    got = tw.sample_joint_trajectory_segments(path3, durations, 41, kind)
    want = oracle_samples(path3, durations, 41, kind)
    for name, arr in zip(NAMES, got):
        assert arr.dtype == np.float64 and arr.flags.c_contiguous
        np.testing.assert_allclose(arr, want[name], rtol=1e-12, atol=1e-12, err_msg=name)


@pytest.mark.parametrize("n_joints", [1, 2, 3, 4, 5, 7, 8, 11])
@pytest.mark.parametrize("kind", ["cubic", "quintic"])
def test_samples_are_the_fused_term_by_term_evaluation(kind, n_joints):
    # Joint counts around the vector widths: whole vectors, pairs and singles.
    path = np.random.default_rng(n_joints).uniform(-2, 2, size=(4, n_joints))
    durations = [0.7, 1.3, 2.1]
    got = tw.sample_joint_trajectory_segments(path, durations, 13, kind)
    want = fma_samples(path.tolist(), durations, 13, kind)
    for name, arr in zip(NAMES, got):
        assert np.array_equal(arr, want[name]), name
    if kind == "quintic":
        *got, retimed = tw.retime_quintic_path(path, np.full(n_joints, 1.5), num_samples_per_segment=13)
        want = fma_samples(path.tolist(), retimed.tolist(), 13, kind)
        for name, arr in zip(NAMES + ("jerk",), got):
            assert np.array_equal(arr, want[name]), name


@pytest.mark.parametrize("kind,ds_mid,dds", [("cubic", 1.5, (6.0, 0.0, -6.0)), ("quintic", 1.875, (0.0, 0.0, 0.0))])
def test_blend_values_at_both_ends_and_middle(kind, ds_mid, dds):
    T, q0, q1 = 2.0, np.array([1.0, -1.0]), np.array([3.0, 0.5])
    time, pos, vel, acc = tw.sample_joint_trajectory_segments([q0, q1], [T], 3, kind)
    delta = q1 - q0
    np.testing.assert_allclose(time, [0.0, 1.0, 2.0])
    np.testing.assert_allclose(pos, [q0, q0 + 0.5 * delta, q1], rtol=0, atol=1e-15)
    np.testing.assert_allclose(vel, [0 * delta, ds_mid / T * delta, 0 * delta], atol=1e-15)
    np.testing.assert_allclose(acc, [c / T**2 * delta for c in dds], atol=1e-15)


def test_rows_join_segments_without_repeating_the_shared_sample():
    q = np.array([[0.0], [1.0], [3.0]])
    time, pos, vel, acc = tw.sample_joint_trajectory_segments(q, [2.0, 0.5], 5, "quintic")
    assert time.shape == (9,) and pos.shape == (9, 1)
    assert time[4] == 2.0 and pos[4, 0] == 1.0
    assert np.all(np.diff(time) > 0)
    np.testing.assert_allclose(time, [0, 0.5, 1, 1.5, 2, 2.125, 2.25, 2.375, 2.5])


@pytest.mark.parametrize("kind,acc0", [("quintic", 0.0), ("cubic", 6.0 / 0.25)])
def test_one_sample_per_segment_is_the_start_only(kind, acc0):
    q = np.array([[1.0, 2.0], [2.0, 0.0], [5.0, 5.0]])
    time, pos, vel, acc = tw.sample_joint_trajectory_segments(q, [0.5, 3.0], 1, kind)
    assert time.tolist() == [0.0]
    assert pos.tolist() == [[1.0, 2.0]]
    assert vel.tolist() == [[0.0, 0.0]]
    assert np.all(np.isfinite(acc))
    np.testing.assert_allclose(acc, [[acc0 * 1.0, acc0 * -2.0]])


@pytest.mark.parametrize("kind", ["cubic", "quintic"])
def test_two_samples_give_the_waypoints_at_rest(kind):
    q = np.array([[0.25, -1.0], [1.5, 2.0]])
    time, pos, vel, _ = tw.sample_joint_trajectory_segments(q, [1.5], 2, kind)
    assert time.tolist() == [0.0, 1.5]
    np.testing.assert_allclose(pos, q, rtol=0, atol=1e-15)
    assert not vel.any()


def test_derivatives_agree_with_differences_of_the_samples(path3):
    durations = np.array([0.7, 1.3, 2.1])
    time, pos, vel, acc = tw.sample_joint_trajectory_segments(path3, durations, 2001, "quintic")
    inner = np.ones(len(time), dtype=bool)
    inner[::2000] = False  # one-sided at the ends and the joins
    np.testing.assert_allclose(np.gradient(pos, time, axis=0)[inner], vel[inner], atol=2e-5)
    np.testing.assert_allclose(np.gradient(vel, time, axis=0)[inner], acc[inner], atol=2e-4)


def test_array_likes_are_converted(path3):
    durations = np.array([0.7, 1.3, 2.1])
    want = tw.sample_joint_trajectory_segments(path3, durations, 7)
    for q, d in ((path3.tolist(), durations.tolist()), (np.asfortranarray(path3), durations[::-1][::-1]),
                 (path3.astype(">f8"), durations.astype(np.longdouble))):
        for a, b in zip(tw.sample_joint_trajectory_segments(q, d, 7), want):
            assert np.array_equal(a, b)
    ints = tw.sample_joint_trajectory_segments(np.array([[0, 1], [2, -3]], dtype=np.int8), np.array([2]), 3)
    floats = tw.sample_joint_trajectory_segments([[0.0, 1.0], [2.0, -3.0]], [2.0], 3)
    for a, b in zip(ints, floats):
        assert np.array_equal(a, b)


# ---------------------------------------------------------------------------
# Retiming.


@pytest.mark.parametrize("limits,T", [
    (dict(), 1.875),
    (dict(acceleration_limits=[1.0]), math.sqrt(5.773502691896258)),
    (dict(acceleration_limits=[1.0], jerk_limits=[1.0]), math.cbrt(60.0)),
    (dict(jerk_limits=[1.0]), math.cbrt(60.0)),
    (dict(minimum_duration=5.0), 5.0),
])
def test_retimed_duration_of_each_limit(limits, T):
    *_, durations = tw.retime_quintic_path([[0.0], [1.0]], [1.0], **limits)
    assert durations.shape == (1,)
    assert durations[0] == pytest.approx(T, rel=1e-15)


def test_retimed_durations_take_the_binding_limit_of_every_joint():
    rng = np.random.default_rng(7)
    path = np.cumsum(rng.uniform(-1, 1, size=(12, 4)), axis=0)
    path[5] = path[4]  # a segment that does not move
    vmax, amax, jmax = rng.uniform(0.5, 2, 4), rng.uniform(0.5, 4, 4), rng.uniform(2, 30, 4)
    for a, j in ((None, None), (amax, None), (None, jmax), (amax, jmax)):
        *_, durations = tw.retime_quintic_path(path, vmax, a, j, 11, 0.05)
        np.testing.assert_allclose(durations, oracle_durations(path, vmax, a, j, 0.05), rtol=1e-14)
    assert durations[4] == 0.05


def test_retimed_trajectory_is_the_quintic_sampling_of_its_durations(path3):
    vmax, amax, jmax = np.array([1.0, 0.5, 2.0]), np.array([2.0, 1.0, 3.0]), np.array([10.0, 5.0, 8.0])
    time, pos, vel, acc, jerk, durations = tw.retime_quintic_path(path3, vmax, amax, jmax, 9)
    want = fma_samples(path3.tolist(), durations.tolist(), 9, "quintic")
    for name, arr in zip(NAMES + ("jerk",), (time, pos, vel, acc, jerk)):
        assert arr.shape == want[name].shape and np.array_equal(arr, want[name]), name
    np.testing.assert_allclose(jerk, oracle_samples(path3, durations, 9, "quintic")["jerk"], rtol=1e-12, atol=1e-12)


def test_retimed_trajectory_respects_every_limit(path3):
    vmax, amax, jmax = np.array([1.0, 0.5, 2.0]), np.array([2.0, 1.0, 3.0]), np.array([10.0, 5.0, 8.0])
    time, pos, vel, acc, jerk, durations = tw.retime_quintic_path(path3, vmax, amax, jmax, 2001)
    values = np.stack([vel, acc, jerk], axis=-1)
    peaks = tw.trajectory_peaks_batch(values)
    assert np.array_equal(peaks, np.abs(values).max(axis=0).T)
    limits = np.stack([vmax, amax, jmax])
    assert np.all(peaks <= limits * (1 + 1e-12))
    # Each segment is as short as allowed: one joint meets one of its limits.
    for i, T in enumerate(durations):
        rows = slice(i * 2000, (i + 1) * 2000 + 1)
        seg_peaks = np.abs(values[rows]).max(axis=0).T
        assert np.max(seg_peaks / limits) == pytest.approx(1.0, abs=1e-5)


def test_equal_waypoints_rest_for_the_minimum_duration():
    path = np.array([[0.0, 1.0], [0.0, 1.0], [1.0, 1.0]])
    time, pos, vel, acc, jerk, durations = tw.retime_quintic_path(path, [1.0, 1.0], num_samples_per_segment=5,
                                                                  minimum_duration=0.25)
    assert durations.tolist() == [0.25, 1.875]
    assert time[4] == 0.25
    assert not vel[:5].any() and not acc[:5].any() and not jerk[:5].any()
    assert np.all(pos[:5] == path[0])


# ---------------------------------------------------------------------------
# Peaks.


def test_peaks_move_the_metric_axis_first():
    values = np.arange(24.0).reshape(3, 2, 4) - 11.5
    peaks = tw.trajectory_peaks_batch(values)
    assert peaks.shape == (4, 2)
    assert np.array_equal(peaks, np.abs(values).max(axis=0).T)
    assert not tw.trajectory_peaks_batch(np.zeros((2, 3, 1))).any()
    assert tw.trajectory_peaks_batch(-np.ones((1, 1, 1)) * 3)[0, 0] == 3.0


def test_peaks_output_in_place_converted_or_refused():
    values = np.random.default_rng(2).normal(size=(5, 3, 2))
    want = np.abs(values).max(axis=0).T
    out = np.full((2, 3), np.nan)
    assert tw.trajectory_peaks_batch(values, out) is out and np.array_equal(out, want)
    f32 = np.zeros((2, 3), dtype=np.float32)
    got = tw.trajectory_peaks_batch(values, output=f32)
    assert got is not f32 and got.dtype == np.float64 and np.array_equal(got, want) and not f32.any()
    with pytest.raises(ValueError, match=r"^output must be a contiguous float64 NumPy array$"):
        tw.trajectory_peaks_batch(values, np.zeros((2, 3), dtype=complex))
    for bad in (np.zeros((3, 2)), np.zeros(6), np.zeros((1, 2, 3))):
        with pytest.raises(ValueError, match=r"^output must have shape \(n_metrics, n_joints\)$"):
            tw.trajectory_peaks_batch(values, bad)
    ro = np.zeros((2, 3))
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        tw.trajectory_peaks_batch(values, ro)
    assert not ro.any()


def test_peaks_into_an_output_that_shares_memory_with_the_values():
    values = np.random.default_rng(3).normal(size=(4, 3, 2))
    want = np.abs(values).max(axis=0).T
    out = values.reshape(-1)[:6].reshape(2, 3)
    assert np.array_equal(tw.trajectory_peaks_batch(values, out), want)


# ---------------------------------------------------------------------------
# Caller-provided outputs of the sampling.


def test_sampling_outputs_in_place_converted_or_refused(path3):
    durations = [0.7, 1.3, 2.1]
    want = tw.sample_joint_trajectory_segments(path3, durations, 5)
    K = 13
    outs = dict(time=np.empty(K), position=np.empty((K, 3)), velocity=np.empty((K, 3)),
                acceleration=np.empty((K, 3)))
    got = tw.sample_joint_trajectory_segments(path3, durations, 5, **outs)
    for name, arr, w in zip(NAMES, got, want):
        assert arr is outs[name] and np.array_equal(arr, w)
    f32 = np.zeros((K, 3), dtype=np.float32)
    got = tw.sample_joint_trajectory_segments(path3, durations, 5, velocity=f32)
    assert got[2] is not f32 and np.array_equal(got[2], want[2]) and not f32.any()
    cases = [
        (dict(time=np.zeros(K, dtype=complex)), "time must be a contiguous float64 NumPy array"),
        (dict(position=np.zeros(K * 3)), "position has the wrong number of dimensions"),
        (dict(velocity=np.zeros((K, 4))), "velocity has the wrong shape"),
        (dict(acceleration=np.zeros((K + 1, 3))), "acceleration has the wrong shape"),
        (dict(time=np.zeros(K + 1)), "time has the wrong shape"),
        (dict(position=np.zeros((K, 4)), velocity=np.zeros(3)), "position has the wrong shape"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as info:
            tw.sample_joint_trajectory_segments(path3, durations, 5, **kwargs)
        assert str(info.value) == message
    ro = np.zeros((K, 3))
    ro.flags.writeable = False
    with pytest.raises(ValueError):
        tw.sample_joint_trajectory_segments(path3, durations, 5, acceleration=ro)


def test_a_failing_check_leaves_the_outputs_untouched(path3):
    outs = dict(time=np.full(13, 7.0), position=np.full((13, 3), 7.0))
    with pytest.raises(ValueError, match="^durations must be positive$"):
        tw.sample_joint_trajectory_segments(path3, [0.7, 1.3, 0.0], 5, **outs)
    with pytest.raises(ValueError, match="^velocity has the wrong shape$"):
        tw.sample_joint_trajectory_segments(path3, [0.7, 1.3, 1.0], 5, velocity=np.zeros((13, 2)), **outs)
    assert np.all(outs["time"] == 7.0) and np.all(outs["position"] == 7.0)


def test_outputs_that_share_memory_with_the_inputs(path3):
    durations = np.array([0.7, 1.3, 2.1])
    want = tw.sample_joint_trajectory_segments(path3.copy(), durations.copy(), 2)
    # Two samples per segment: one row per waypoint, so the waypoints can be
    # their own position output.
    q = path3.copy()
    got = tw.sample_joint_trajectory_segments(q, durations, 2, position=q)
    assert got[1] is q
    for a, b in zip(got, want):
        assert np.array_equal(a, b)
    buf = np.concatenate([durations, np.zeros(1)])
    d = buf[:3]
    got = tw.sample_joint_trajectory_segments(path3, d, 2, time=buf)
    assert np.array_equal(got[0], want[0])
    # One array for several outputs: filled, without harm.
    shared = np.empty((4, 3))
    tw.sample_joint_trajectory_segments(path3, durations, 2, position=shared, velocity=shared, acceleration=shared)
    assert np.all(np.isfinite(shared))


# ---------------------------------------------------------------------------
# The string kind.


@pytest.mark.parametrize("kind,ok", [
    ("cubic", True), (b"cubic", True), (bytearray(b"quintic"), True), ("quintic", True),
    ("Cubic", False), ("QUINTIC", False), ("cubic\0x", False), ("quintic\0", False), (b"cubic\0", False),
    ("cub", False), ("", False), ("cubic ", False),
])
def test_kind_is_compared_over_its_whole_length(kind, ok):
    q, d = [[0.0], [1.0]], [1.0]
    if ok:
        name = bytes(kind).decode() if not isinstance(kind, str) else kind
        for a, b in zip(tw.sample_joint_trajectory_segments(q, d, 5, kind),
                        tw.sample_joint_trajectory_segments(q, d, 5, name)):
            assert np.array_equal(a, b)
    else:
        with pytest.raises(ValueError, match=r"^kind must be 'cubic' or 'quintic'$"):
            tw.sample_joint_trajectory_segments(q, d, 5, kind)


def test_kind_defaults_to_quintic_and_must_be_a_string():
    q, d = [[0.0], [1.0]], [1.0]
    for a, b in zip(tw.sample_joint_trajectory_segments(q, d), tw.sample_joint_trajectory_segments(q, d, 100, "quintic")):
        assert np.array_equal(a, b)
    assert tw.sample_joint_trajectory_segments(q, d)[0].shape == (100,)
    assert tw.retime_quintic_path(q, [1.0])[0].shape == (101,)
    for bad in (3, None, ["cubic"]):
        with pytest.raises(TypeError):
            tw.sample_joint_trajectory_segments(q, d, 5, bad)


# ---------------------------------------------------------------------------
# Every check, its message and its order.

GOOD_PATH = [[0.0, 0.0], [1.0, 1.0], [2.0, 0.5]]

RETIME_ERRORS = [
    (dict(path=[0.0, 1.0]), "path must have shape (n_points, n_joints) with at least two points"),
    (dict(path=[[0.0, 1.0]]), "path must have shape (n_points, n_joints) with at least two points"),
    (dict(path=np.zeros((3, 0)), velocity_limits=np.zeros(0)),
     "path must have shape (n_points, n_joints) with at least two points"),
    (dict(path=np.zeros((3, 2, 1))), "path must have shape (n_points, n_joints) with at least two points"),
    (dict(path=[[0.0, np.nan]] * 1), "path must have shape (n_points, n_joints) with at least two points"),
    (dict(velocity_limits=[1.0]), "velocity_limits must have shape (n_joints,)"),
    (dict(velocity_limits=[[1.0, 1.0]]), "velocity_limits must have shape (n_joints,)"),
    (dict(velocity_limits=[1.0, -1.0], num_samples_per_segment=1),
     "num_samples_per_segment must be at least 2 and minimum_duration must be positive"),
    *[(dict(minimum_duration=m, path=[[np.nan, 0.0], [0.0, 0.0]]),
       "num_samples_per_segment must be at least 2 and minimum_duration must be positive")
      for m in (0.0, -1.0, np.nan, np.inf, -0.0)],
    (dict(path=[[0.0, np.inf], [0.0, 0.0]], velocity_limits=[np.nan, 0.0]), "path must contain only finite values"),
    (dict(velocity_limits=[np.nan, -1.0]), "velocity_limits must contain only finite values"),
    (dict(velocity_limits=[1.0, 0.0], acceleration_limits="x"), "velocity_limits must contain only positive values"),
    (dict(acceleration_limits="x", jerk_limits="y"), "acceleration_limits must be array-like"),
    (dict(acceleration_limits=[1.0]), "acceleration_limits must have shape (n_joints,)"),
    (dict(acceleration_limits=[[1.0, 1.0]]), "acceleration_limits must have shape (n_joints,)"),
    (dict(acceleration_limits=[1.0, np.inf]), "acceleration_limits must contain only finite values"),
    (dict(acceleration_limits=[1.0, 0.0], jerk_limits=[np.nan]), "acceleration_limits must contain only positive values"),
    (dict(jerk_limits="y"), "jerk_limits must be array-like"),
    (dict(jerk_limits=3.0), "jerk_limits must have shape (n_joints,)"),
    (dict(jerk_limits=[np.nan, 1.0]), "jerk_limits must contain only finite values"),
    (dict(jerk_limits=[1.0, -2.0]), "jerk_limits must contain only positive values"),
]


@pytest.mark.parametrize("kwargs,message", RETIME_ERRORS)
def test_retime_checks_in_order(kwargs, message):
    args = dict(path=GOOD_PATH, velocity_limits=[1.0, 2.0])
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        tw.retime_quintic_path(**args)
    assert str(info.value) == message


def test_retime_accepts_a_subnormal_minimum_and_rejects_non_integer_counts():
    *_, durations = tw.retime_quintic_path([[0.0], [0.0]], [1.0], minimum_duration=5e-324)
    assert durations[0] == 5e-324
    with pytest.raises(TypeError):
        tw.retime_quintic_path(GOOD_PATH, [1.0, 1.0], num_samples_per_segment=10.0)
    with pytest.raises(TypeError):
        tw.retime_quintic_path(GOOD_PATH, [1.0, 1.0], num_samples_per_segment=2**64)


SAMPLE_ERRORS = [
    (dict(q_waypoints=[0.0, 1.0]), "q_waypoints must have shape (n_waypoints, n_joints)"),
    (dict(q_waypoints=[[0.0, 1.0]], durations=[]), "q_waypoints must have shape (n_waypoints, n_joints)"),
    (dict(q_waypoints=np.zeros((3, 0))), "q_waypoints must have shape (n_waypoints, n_joints)"),
    (dict(durations=[1.0]), "durations must have one entry per segment"),
    (dict(durations=[[1.0, 1.0]]), "durations must have one entry per segment"),
    (dict(durations=[1.0, 1.0], num_samples_per_segment=0, kind="x"), "num_samples_per_segment must be at least 1"),
    (dict(num_samples_per_segment=-5), "num_samples_per_segment must be at least 1"),
    (dict(kind="linear", q_waypoints=[[np.nan]] * 3), "kind must be 'cubic' or 'quintic'"),
    (dict(q_waypoints=[[np.nan, 0.0]] * 3, durations=[np.nan, 1.0]), "q_waypoints must contain only finite values"),
    (dict(durations=[1.0, np.inf]), "durations must contain only finite values"),
    (dict(durations=[-1.0, np.nan]), "durations must contain only finite values"),
    (dict(durations=[1.0, 0.0], time=np.zeros(3, dtype=complex)), "durations must be positive"),
    (dict(durations=[-1.0, 1.0]), "durations must be positive"),
    (dict(time="x", position=np.zeros(3)), "time must be a contiguous float64 NumPy array"),
    (dict(position=np.zeros(3), velocity="x"), "position has the wrong number of dimensions"),
    (dict(velocity=np.zeros((9, 3)), acceleration="x"), "velocity has the wrong shape"),
    (dict(acceleration=np.zeros((9, 2), dtype=np.complex64)), "acceleration must be a contiguous float64 NumPy array"),
]


@pytest.mark.parametrize("kwargs,message", SAMPLE_ERRORS)
def test_sample_checks_in_order(kwargs, message):
    args = dict(q_waypoints=GOOD_PATH, durations=[1.0, 2.0], num_samples_per_segment=5, kind="cubic")
    args.update(kwargs)
    with pytest.raises(ValueError) as info:
        tw.sample_joint_trajectory_segments(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("values,message", [
    (np.zeros((2, 3)), "values must have shape (n_samples, n_joints, n_metrics)"),
    (np.zeros((0, 3, 1)), "values must have shape (n_samples, n_joints, n_metrics)"),
    (np.zeros((2, 0, 1)), "values must have shape (n_samples, n_joints, n_metrics)"),
    (np.zeros((2, 3, 0)), "values must have shape (n_samples, n_joints, n_metrics)"),
    (np.zeros((1, 1, 1, 1)), "values must have shape (n_samples, n_joints, n_metrics)"),
    (np.array([[[0.0, -np.inf]]]), "values must contain only finite values"),
])
def test_peaks_checks(values, message):
    with pytest.raises(ValueError) as info:
        tw.trajectory_peaks_batch(values, "not an array")
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Row counts that do not fit: refused before anything is allocated or written.


def test_row_counts_that_overflow_are_refused(child, monkeypatch):
    # One case fits in 64 bits and is refused by NumPy's allocator, which
    # AddressSanitizer would otherwise turn into an abort.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1")
    proc = child("""
        import numpy as np
        from quillnest.robotics import _timewarp as tw
        q4 = np.zeros((4, 2)); q2 = np.zeros((2, 7)); q3 = np.zeros((3, 1))
        cases = [
            lambda: tw.sample_joint_trajectory_segments(q4, np.ones(3), 2**62),          # (S-1)(N-1)
            lambda: tw.sample_joint_trajectory_segments(q3, np.ones(2), 2**63 - 1),      # (S-1)(N-1)
            lambda: tw.sample_joint_trajectory_segments(q3, np.ones(2), 2**62),          # K = 2**63 - 1 rows
            lambda: tw.sample_joint_trajectory_segments(q2, np.ones(1), 2**61),          # K * 8 bytes
            lambda: tw.sample_joint_trajectory_segments(q2, np.ones(1), 2**59),              # K * 7 * 8 bytes
            lambda: tw.retime_quintic_path(q4, np.ones(2), num_samples_per_segment=2**62),
            lambda: tw.retime_quintic_path(q2, np.ones(7), num_samples_per_segment=2**60),  # K * 7 * 8 bytes
        ]
        for i, case in enumerate(cases):
            try:
                case()
            except MemoryError:
                print("refused", i)
            except Exception as exc:
                print("other", i, type(exc).__name__, exc)
            else:
                print("accepted", i)
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[:-1] == [f"refused {i}" for i in range(7)], proc.stdout


# ---------------------------------------------------------------------------
# Outputs that share memory with one another, and large fresh results.


def test_outputs_sharing_memory_end_as_the_row_by_row_writes_leave_them(path3):
    """Each row writes its time, then position, velocity and acceleration
    joint by joint; where outputs overlap, the later write stays."""
    durations = [0.7, 1.3, 2.1]
    S, n = 400, 3
    K = (S - 1) * 3 + 1
    want = tw.sample_joint_trajectory_segments(path3, durations, S, "cubic")
    # time is the first K doubles of the position buffer
    buf = np.empty(K * n)
    expect = np.empty(K * n)
    t_view, p_view = expect[:K], expect.reshape(K, n)
    for row in range(K):
        t_view[row] = want[0][row]
        p_view[row] = want[1][row]
    got = tw.sample_joint_trajectory_segments(path3, durations, S, "cubic", time=buf[:K], position=buf.reshape(K, n))
    assert np.array_equal(buf, expect)
    assert np.array_equal(got[2], want[2]) and np.array_equal(got[3], want[3])


@pytest.mark.parametrize("hook", [
    lambda: True, lambda: False, lambda: object(),
    lambda: (_ for _ in ()).throw(RuntimeError("no")),
])
def test_large_fresh_results_whatever_numpy_says_about_huge_pages(hook, monkeypatch):
    multiarray = pytest.importorskip("numpy._core.multiarray")
    monkeypatch.setattr(multiarray, "_get_madvise_hugepage", hook, raising=False)
    q = np.array([[0.0] * 9, [1.0] * 9, [-2.0] * 9]) * np.arange(1, 10)
    durations = [0.5, 2.0]
    S = 20001  # K * n_joints well above one huge page of doubles
    got = tw.sample_joint_trajectory_segments(q, durations, S, "quintic")
    want = oracle_samples(q, durations, S, "quintic")
    for name, arr in zip(NAMES, got):
        np.testing.assert_allclose(arr, want[name], rtol=1e-12, atol=1e-12, err_msg=name)
    *samples, jerk, T = tw.retime_quintic_path(q, np.ones(9), num_samples_per_segment=S)
    want = oracle_samples(q, T, S, "quintic")
    for name, arr in zip(NAMES + ("jerk",), (*samples, jerk)):
        np.testing.assert_allclose(arr, want[name], rtol=1e-12, atol=1e-12, err_msg=name)
