import numpy as np

from tour import section


def tour():
    from quillnest.robotics import _pathsample

    section("_pathsample: smoothing a noisy two-joint path, then sampling it")
    rng = np.random.default_rng(4)
    s = np.linspace(0.0, 1.0, 9)
    reference = np.column_stack([np.sin(np.pi * s), s]) + rng.normal(scale=0.05, size=(9, 2))
    smoothed = _pathsample.smooth_joint_path(reference, smoothness=2.0)
    print("reference (ends held fixed):\n", reference)
    print("smoothed:\n", smoothed)
    print("largest step before / after:", np.abs(np.diff(reference, axis=0)).max(),
          np.abs(np.diff(smoothed, axis=0)).max())
    t, pos, vel, acc = _pathsample.sample_joint_trajectory_segments(smoothed, np.full(8, 0.25), 5, "quintic")
    print(f"{len(t)} samples over {t[-1]:.2f} s; peak joint speeds:", np.abs(vel).max(axis=0))
    t, pos, vel, acc = _pathsample.sample_joint_trajectory([0.0, 0.0], [1.0, 2.0], 2.0, 3)
    print("point to point, middle sample: position", pos[1], "velocity", vel[1])
