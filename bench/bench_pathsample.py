import numpy as np
from scipy.linalg import solve_banded

from harness import best_time, fmt
from quillnest.robotics import _pathsample

N_POINTS, N_JOINTS = 100_000, 7


def banded_smooth(ref, lam, fixed_start=True, fixed_goal=True):
    """The smoothing system assembled in banded form and solved by LAPACK (gbsv)."""
    n = ref.shape[0]
    lo, hi = (1 if fixed_start else 0), (n - 1 if fixed_goal else n)
    m = hi - lo
    ab = np.empty((3, m))
    ab[0, :] = -lam
    ab[2, :] = -lam
    ab[1, :] = 1 + 2 * lam
    if lo == 0:
        ab[1, 0] = 1 + lam
    if hi == n:
        ab[1, -1] = 1 + lam
    b = ref[lo:hi].copy()
    if fixed_start:
        b[0] += lam * ref[0]
    if fixed_goal:
        b[-1] += lam * ref[-1]
    out = ref.copy()
    out[lo:hi] = solve_banded((1, 1), ab, b, overwrite_ab=True, overwrite_b=True, check_finite=False)
    return out


def numpy_point_to_point(q0, qf, duration, num_samples):
    """The quintic blend evaluated for all samples at once."""
    t = np.linspace(0.0, duration, num_samples)
    u = np.clip(t / duration, 0.0, 1.0)
    u2 = u * u
    u3 = u2 * u
    s = u3 * (10 - 15 * u + 6 * u2)
    ds = u2 * (30 - 60 * u + 30 * u2) / duration
    dds = u * (60 - 180 * u + 120 * u2) / (duration * duration)
    delta = qf - q0
    return t, q0 + s[:, None] * delta, ds[:, None] * delta, dds[:, None] * delta


def numpy_segments(q, durations, S):
    """Multi-segment quintic rows, vectorised over segments and samples."""
    u = np.linspace(0.0, 1.0, S)
    u2 = u * u
    s = u2 * u * (10 - 15 * u + 6 * u2)
    ds = u2 * (30 - 60 * u + 30 * u2)
    dds = u * (60 - 180 * u + 120 * u2)
    T = durations[:, None]
    delta = np.diff(q, axis=0)[:, None, :]
    starts = np.concatenate([[0.0], np.cumsum(durations)[:-1]])
    t = (starts[:, None] + u * T)
    pos = q[:-1, None, :] + s[None, :, None] * delta
    vel = (ds / T)[:, :, None] * delta
    acc = (dds / (T * T))[:, :, None] * delta
    keep = lambda a: np.concatenate([a[0], a[1:, 1:].reshape((-1,) + a.shape[2:])])  # noqa: E731
    return keep(t), keep(pos), keep(vel), keep(acc)


def run(table):
    rng = np.random.default_rng(0)
    ref = rng.normal(size=(N_POINTS, N_JOINTS)).cumsum(axis=0)
    for fs, fg in ((True, True), (False, False)):
        np.testing.assert_allclose(_pathsample.smooth_joint_path(ref, 4.0, fs, fg), banded_smooth(ref, 4.0, fs, fg),
                                   rtol=1e-9, atol=1e-9)
    table.case(f"_pathsample.smooth_joint_path {N_POINTS}x{N_JOINTS}",
               lambda: _pathsample.smooth_joint_path(ref, 4.0), lambda: banded_smooth(ref, 4.0),
               "scipy solve_banded", target=3)
    # This machine's limit: the result is a fresh copy of the reference, then one sweep
    # down and one up over it, each moving as many bytes as a copy.
    ours, copy = best_time(lambda: _pathsample.smooth_joint_path(ref, 4.0)), best_time(ref.copy)
    table.note(f"smooth_joint_path {fmt(ours).strip()} against a memory floor of {fmt(3 * copy).strip()} "
               f"(three passes as fast as ndarray.copy, {fmt(copy).strip()} each)")

    q0, qf = rng.normal(size=N_JOINTS), rng.normal(size=N_JOINTS)
    ours = _pathsample.sample_joint_trajectory(q0, qf, 2.0, N_POINTS)
    for a, b in zip(ours, numpy_point_to_point(q0, qf, 2.0, N_POINTS)):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-12)
    table.case(f"_pathsample.sample_joint_trajectory {N_POINTS}x{N_JOINTS}",
               lambda: _pathsample.sample_joint_trajectory(q0, qf, 2.0, N_POINTS),
               lambda: numpy_point_to_point(q0, qf, 2.0, N_POINTS), "vectorised NumPy")
    # The limit: three new (N, 7) arrays written once each.
    ours = best_time(lambda: _pathsample.sample_joint_trajectory(q0, qf, 2.0, N_POINTS))
    fill = best_time(lambda: np.empty((N_POINTS, N_JOINTS)).fill(1.0))
    table.note(f"sample_joint_trajectory {fmt(ours).strip()} against a floor of {fmt(3 * fill).strip()} "
               f"(three new arrays filled, {fmt(fill).strip()} each)")

    q = rng.normal(size=(1001, N_JOINTS))
    durations = rng.uniform(0.5, 2.0, size=1000)
    ours = _pathsample.sample_joint_trajectory_segments(q, durations, 101)
    for a, b in zip(ours, numpy_segments(q, durations, 101)):
        np.testing.assert_allclose(a, b, rtol=1e-11, atol=1e-11)
    table.case(f"_pathsample.sample_joint_trajectory_segments 1000x101x{N_JOINTS}",
               lambda: _pathsample.sample_joint_trajectory_segments(q, durations, 101),
               lambda: numpy_segments(q, durations, 101), "vectorised NumPy")
    ours = best_time(lambda: _pathsample.sample_joint_trajectory_segments(q, durations, 101))
    fill = best_time(lambda: np.empty((100_001, N_JOINTS)).fill(1.0))
    table.note(f"sample_joint_trajectory_segments {fmt(ours).strip()} against a floor of {fmt(3 * fill).strip()} "
               f"(three new arrays filled, {fmt(fill).strip()} each)")
