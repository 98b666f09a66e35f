import numpy as np

MODULE = "quillnest.robotics._jointsolve"


def solve():
    """A 3-joint arm (one prismatic joint) whose targets are reachable from near
    the seed, so that even max_iter = 2**31 - 1 ends after a few iterations."""
    from quillnest.robotics import _dhchain

    chain = dict(
        a=np.array([0.4, 0.3, 0.2]), alpha=np.array([np.pi / 2, 0.0, -np.pi / 3]), d=np.array([0.3, 0.0, 0.1]),
        theta=np.zeros(3), joint_type=np.array([1, 1, 0], dtype=np.int8), offset=np.array([0.0, 0.2, 0.1]),
    )
    tool = np.eye(4)
    tool[:3, 3] = [0.0, 0.05, 0.1]
    seed = np.array([0.3, -0.4, 0.2])
    q = seed + np.linspace(0.0, 0.15, 5)[:, None]
    targets = _dhchain.forward_kinematics_batch_dh(**chain, q=q, tool=tool)[:, :3, 3].copy()
    return dict(
        **chain, targets=targets, seeds=seed, base=np.eye(4), tool=tool,
        joint_limits=np.array([[-3.0, 3.0], [-3.0, 3.0], [-1.0, 1.0]]), max_iter=100, tol=1e-6, damping=1e-4,
        step_size=1.0, warm_start=True,
    )


FUNCTIONS = {"inverse_kinematics_position_batch_dh": solve}
