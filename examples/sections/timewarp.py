import numpy as np

from tour import section


def tour():
    from quillnest.robotics import _timewarp

    section("_timewarp: retiming a three-joint path under velocity, acceleration and jerk limits")
    path = np.array([[0.0, 0.0, 0.0], [0.8, -0.4, 0.2], [1.2, 0.3, -0.5], [0.5, 0.9, 0.0]])
    vmax, amax, jmax = np.array([1.0, 0.8, 1.2]), np.array([2.0, 1.5, 2.0]), np.array([10.0, 8.0, 10.0])
    time, pos, vel, acc, jerk, durations = _timewarp.retime_quintic_path(path, vmax, amax, jmax,
                                                                         num_samples_per_segment=201)
    print("segment durations:", durations, " total:", time[-1])
    peaks = _timewarp.trajectory_peaks_batch(np.stack([vel, acc, jerk], axis=-1))
    for name, peak, limit in zip(("velocity", "acceleration", "jerk"), peaks, (vmax, amax, jmax)):
        print(f"peak |{name}| per joint: {peak}  limits: {limit}")
    print("position at the waypoints:\n", pos[::200])

    section("_timewarp: the same path sampled with a cubic blend over fixed durations, into given arrays")
    K = 3 * 4 + 1
    outputs = dict(time=np.empty(K), position=np.empty((K, 3)), velocity=np.empty((K, 3)),
                   acceleration=np.empty((K, 3)))
    _timewarp.sample_joint_trajectory_segments(path, [1.0, 1.0, 1.5], 5, "cubic", **outputs)
    print("time:", outputs["time"])
    print("velocity of joint 0:", outputs["velocity"][:, 0])
