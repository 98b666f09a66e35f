import numpy as np

MODULE = "quillnest.robotics._urdfchain"

CODES = [1, 0, 2, 1]  # revolute, fixed, prismatic, revolute: three columns of q


def chain(samples=5):
    rng = np.random.default_rng(0)
    m = len(CODES)
    return dict(origin_xyz=rng.normal(size=(m, 3)), origin_rpy=rng.normal(size=(m, 3)),
                axis=rng.normal(size=(m, 3)), joint_type=np.array(CODES, dtype=np.int8))


def masses():
    rng = np.random.default_rng(1)
    m = len(CODES)
    return dict(masses=rng.uniform(0.5, 2, size=m), center_of_mass=rng.normal(size=(m, 3)) * 0.1,
                inertias=np.broadcast_to(np.eye(3) * 0.1, (m, 3, 3)).copy())


def kinematics():
    q = np.random.default_rng(2).normal(size=(5, 3))
    return dict(chain(), q=q, base=np.eye(4), tool=np.eye(4))


def spatial():
    q = np.random.default_rng(3).normal(size=(5, 3))
    return dict(chain(), **masses(), q=q, qd=q.copy(), gravity=np.array([0, 0, -9.81]), epsilon=1e-6,
                compute_coriolis=True, base=np.eye(4))


def inverse():
    q = np.random.default_rng(4).normal(size=(5, 3))
    return dict(chain(), **masses(), q=q, qd=q.copy(), qdd=q.copy(), gravity=np.array([0, 0, -9.81]),
                base=np.eye(4))


FUNCTIONS = {
    "forward_kinematics_batch_urdf": kinematics,
    "chain_positions_batch_urdf": kinematics,
    "geometric_jacobian_batch_urdf": kinematics,
    "spatial_dynamics_batch_urdf": spatial,
    "inverse_dynamics_batch_urdf": inverse,
}
