import numpy as np

from tour import section, show


def tour():
    from quillnest.robotics import _timewarp

    section("_timewarp: retiming a three-joint path under velocity, acceleration and jerk limits",
            "four waypoints joined by quintic segments, each as short as the three limits allow")
    path = np.array([[0.0, 0.0, 0.0], [0.8, -0.4, 0.2], [1.2, 0.3, -0.5], [0.5, 0.9, 0.0]])
    vmax, amax, jmax = np.array([1.0, 0.8, 1.2]), np.array([2.0, 1.5, 2.0]), np.array([10.0, 8.0, 10.0])
    time, pos, vel, acc, jerk, durations = _timewarp.retime_quintic_path(path, vmax, amax, jmax,
                                                                         num_samples_per_segment=201)
    show("segment durations (s):", durations, f" total: {time[-1]:.4f} s")
    peaks = _timewarp.trajectory_peaks_batch(np.stack([vel, acc, jerk], axis=-1))
    for name, peak, limit in zip(("velocity", "acceleration", "jerk"), peaks, (vmax, amax, jmax)):
        show(f"peak |{name}| per joint:", peak, " limits:", limit)
    show("position at the waypoints (every 200th sample):\n", pos[::200])

    section("_timewarp: the same path sampled with a cubic blend over fixed durations, into given arrays",
            "segments of 1, 1 and 1.5 s, 5 samples each (a segment's last sample is the next one's first)")
    K = 3 * 4 + 1
    outputs = dict(time=np.empty(K), position=np.empty((K, 3)), velocity=np.empty((K, 3)),
                   acceleration=np.empty((K, 3)))
    _timewarp.sample_joint_trajectory_segments(path, [1.0, 1.0, 1.5], 5, "cubic", **outputs)
    show("time (s):", outputs["time"])
    show("velocity of joint 0, at rest at every waypoint:", outputs["velocity"][:, 0])
