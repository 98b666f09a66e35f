import numpy as np

MODULE = "quillnest.robotics._timewarp"


def retime():
    rng = np.random.default_rng(0)
    return dict(
        path=np.cumsum(rng.uniform(-1, 1, size=(5, 3)), axis=0), velocity_limits=np.array([1.0, 2.0, 1.5]),
        acceleration_limits=np.array([2.0, 3.0, 2.5]), jerk_limits=np.array([10.0, 20.0, 15.0]),
        num_samples_per_segment=11, minimum_duration=0.01,
    )


def peaks():
    values = np.random.default_rng(1).normal(size=(20, 3, 4))
    return dict(values=values, output=np.empty((4, 3)))


def sample():
    rng = np.random.default_rng(2)
    K = 4 * 9 + 1
    return dict(
        q_waypoints=np.cumsum(rng.uniform(-1, 1, size=(5, 3)), axis=0), durations=np.array([0.5, 1.0, 0.7, 2.0]),
        num_samples_per_segment=10, kind="cubic", time=np.empty(K), position=np.empty((K, 3)),
        velocity=np.empty((K, 3)), acceleration=np.empty((K, 3)),
    )


FUNCTIONS = {
    "retime_quintic_path": retime,
    "trajectory_peaks_batch": peaks,
    "sample_joint_trajectory_segments": sample,
}
