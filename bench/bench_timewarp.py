import numpy as np

from quillnest.robotics import _timewarp

N_POINTS, N_JOINTS, SAMPLES = 50, 7, 1000


def path():
    rng = np.random.default_rng(3)
    return np.cumsum(rng.uniform(-0.5, 0.5, size=(N_POINTS, N_JOINTS)), axis=0)


def numpy_sample(q, durations, S, kind="quintic", jerk=False):
    """The same segment sampling, vectorised over all rows at once."""
    N = q.shape[0]
    u = np.arange(S) / (S - 1)
    seg = np.concatenate([np.zeros(1, dtype=np.intp), np.repeat(np.arange(N - 1), S - 1)])
    uu = np.concatenate([u[:1], np.tile(u[1:], N - 1)])
    T = durations[seg][:, None]
    starts = np.concatenate([[0.0], np.cumsum(durations)[:-1]])
    delta = np.diff(q, axis=0)[seg]
    # Per-row factors on (K, 1) columns, powers by multiplication; only the
    # final products are (K, n_joints).
    u1 = uu[:, None]
    u2 = u1 * u1
    u3 = u2 * u1
    if kind == "quintic":
        u4 = u3 * u1
        s = 10 * u3 - 15 * u4 + 6 * (u4 * u1)
        ds = (30 * u2 - 60 * u3 + 30 * u4) / T
        dds = (60 * u1 - 180 * u2 + 120 * u3) / (T * T)
    else:
        s = 3 * u2 - 2 * u3
        ds = (6 * u1 - 6 * u2) / T
        dds = (6 - 12 * u1) / (T * T)
    out = [uu * durations[seg] + starts[seg], q[seg] + s * delta, ds * delta, dds * delta]
    if jerk:
        out.append((60 - 360 * u1 + 360 * u2) / (T * T * T) * delta)
    return out


def numpy_retime(q, vmax, amax, jmax, S, minimum=1e-3):
    d = np.abs(np.diff(q, axis=0))
    T = np.max(np.stack([1.875 * d / vmax, np.sqrt(5.773502691896258 * d / amax), np.cbrt(60 * d / jmax)]),
               axis=(0, 2))
    T = np.maximum(T, minimum)
    return (*numpy_sample(q, T, S, jerk=True), T)


def run(table):
    q = path()
    durations = np.random.default_rng(4).uniform(0.5, 2.0, size=N_POINTS - 1)
    vmax, amax, jmax = np.full(N_JOINTS, 1.5), np.full(N_JOINTS, 3.0), np.full(N_JOINTS, 20.0)
    for ours, peer in zip(_timewarp.sample_joint_trajectory_segments(q, durations, SAMPLES),
                          numpy_sample(q, durations, SAMPLES)):
        assert np.allclose(ours, peer)
    for ours, peer in zip(_timewarp.retime_quintic_path(q, vmax, amax, jmax, SAMPLES),
                          numpy_retime(q, vmax, amax, jmax, SAMPLES)):
        assert np.allclose(ours, peer)
    label = f"{N_POINTS}x{N_JOINTS} @{SAMPLES}/seg"
    table.case(f"_timewarp.retime_quintic_path {label}",
               lambda: _timewarp.retime_quintic_path(q, vmax, amax, jmax, SAMPLES),
               lambda: numpy_retime(q, vmax, amax, jmax, SAMPLES), "NumPy vectorised polynomials", target=5)
    for kind in ("quintic", "cubic"):
        table.case(f"_timewarp.sample_joint_trajectory_segments {kind} {label}",
                   lambda: _timewarp.sample_joint_trajectory_segments(q, durations, SAMPLES, kind),
                   lambda: numpy_sample(q, durations, SAMPLES, kind), "NumPy vectorised polynomials", target=5)
    outs = [np.empty((N_POINTS - 1) * (SAMPLES - 1) + 1)] + [np.empty(((N_POINTS - 1) * (SAMPLES - 1) + 1, N_JOINTS))
                                                             for _ in range(3)]
    table.case(f"_timewarp.sample_joint_trajectory_segments into outputs {label}",
               lambda: _timewarp.sample_joint_trajectory_segments(q, durations, SAMPLES, "quintic", *outs),
               lambda: numpy_sample(q, durations, SAMPLES), "NumPy vectorised polynomials", target=5)
    values = np.stack(_timewarp.retime_quintic_path(q, vmax, amax, jmax, SAMPLES)[2:5], axis=-1)
    table.case(f"_timewarp.trajectory_peaks_batch {values.shape}",
               lambda: _timewarp.trajectory_peaks_batch(values), lambda: np.abs(values).max(axis=0).T,
               "np.abs(...).max(axis=0)")
