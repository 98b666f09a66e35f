import numpy as np

from tour import section, show


def tour():
    from quillnest.robotics import _pathsample

    section("_pathsample: smoothing a noisy two-joint path, then sampling it",
            "9 waypoints of (sin(pi s), s) with noise of 0.05; one row per waypoint, one column per joint")
    rng = np.random.default_rng(4)
    s = np.linspace(0.0, 1.0, 9)
    reference = np.column_stack([np.sin(np.pi * s), s]) + rng.normal(scale=0.05, size=(9, 2))
    smoothed = _pathsample.smooth_joint_path(reference, smoothness=2.0)
    show("noisy reference:\n", reference)
    show("smoothed with smoothness 2 (first and last rows held where they were):\n", smoothed)
    print(f"largest step between waypoints before / after: {np.abs(np.diff(reference, axis=0)).max():.4f} / "
          f"{np.abs(np.diff(smoothed, axis=0)).max():.4f}")
    t, pos, vel, acc = _pathsample.sample_joint_trajectory_segments(smoothed, np.full(8, 0.25), 5, "quintic")
    show(f"quintic segments of 0.25 s through the smoothed path: {len(t)} samples over {t[-1]:.2f} s; "
         "peak joint speeds:", np.abs(vel).max(axis=0))
    t, pos, vel, acc = _pathsample.sample_joint_trajectory([0.0, 0.0], [1.0, 2.0], 2.0, 3)
    show("from (0, 0) to (1, 2) in 2 s, 3 samples; the middle one: position", pos[1], "velocity", vel[1])
