import numpy as np

MODULE = "quillnest.robotics._pathsample"

# A huge zero-stride view is a valid input that these functions would read
# element by element for hours; it says nothing about robustness.
# A sample count of 2**31 - 1 makes np.linspace fill 16 GiB before the result's
# allocation is refused; the row-count overflow has its own test with a stand-in np.
SKIP = {"huge view", "max32"}


def point_to_point():
    return dict(q0=np.array([0.0, 0.5, -1.0]), qf=np.array([1.0, 2.0, 0.0]), duration=1.5, num_samples=9,
                kind="quintic")


def segments():
    q = np.random.default_rng(0).normal(size=(4, 3))
    return dict(q_waypoints=q, durations=np.array([0.5, 1.0, 2.0]), num_samples_per_segment=7, kind="cubic")


def smoothing():
    ref = np.random.default_rng(1).normal(size=(6, 3))
    return dict(reference_waypoints=ref, smoothness=2.0, fixed_start=True, fixed_goal=False)


FUNCTIONS = {
    "sample_joint_trajectory": point_to_point,
    "sample_joint_trajectory_segments": segments,
    "smooth_joint_path": smoothing,
}
