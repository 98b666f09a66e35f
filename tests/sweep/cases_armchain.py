import numpy as np

MODULE = "quillnest.robotics._armchain"

# Interpreter-level functions read typed arrays in place: a huge zero-stride view
# would be walked element by element for hours, without any fault to find.
SKIP = {"huge view"}


def chain(n=3, batch=False):
    rng = np.random.default_rng(0)
    return dict(
        a=rng.normal(size=n), alpha=rng.normal(size=n), d=rng.normal(size=n), theta=rng.normal(size=n),
        joint_type=np.array([1, 0, 1][:n] + [1] * max(0, n - 3), dtype=np.int8), offset=rng.normal(size=n),
        q=rng.normal(size=(5, n)) if batch else rng.normal(size=n), base=np.eye(4), tool=np.eye(4),
    )


def transform():
    T = np.eye(4)
    T[:3, 3] = (0.1, -0.2, 0.3)
    return T


FUNCTIONS = {
    "quaternion_to_matrix": lambda: dict(q=np.array([0.9, 0.1, -0.3, 0.2])),
    "matrix_to_quaternion": lambda: dict(R=np.eye(3)),
    "matrix_to_euler": lambda: dict(R=np.eye(3)),
    "invert_transform": lambda: dict(T=transform()),
    "transform_points": lambda: dict(T=transform(), points=np.ones((4, 3))),
    "forward_kinematics_dh": lambda: dict(chain(), return_frames=True),
    "forward_kinematics_batch_dh": lambda: chain(batch=True),
    "geometric_jacobian_dh": chain,
    "geometric_jacobian_batch_dh": lambda: chain(batch=True),
}
