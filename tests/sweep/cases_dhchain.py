import numpy as np

MODULE = "quillnest.robotics._dhchain"


def chain(n=3, samples=5):
    rng = np.random.default_rng(0)
    return dict(
        a=rng.normal(size=n), alpha=rng.normal(size=n), d=rng.normal(size=n), theta=rng.normal(size=n),
        joint_type=np.array([1, 0, 1][:n] + [1] * max(0, n - 3), dtype=np.int8), offset=rng.normal(size=n),
        q=rng.normal(size=(samples, n)), base=np.eye(4), tool=np.eye(4),
    )


FUNCTIONS = {
    "forward_kinematics_batch_dh": chain,
    "geometric_jacobian_batch_dh": chain,
    "chain_positions_batch_dh": chain,
}
