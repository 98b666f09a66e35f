import numpy as np

MODULE = "quillnest.robotics._rigidbody"

S, N = 5, 3


def _head():
    rng = np.random.default_rng(0)
    return dict(
        a=rng.normal(size=N), alpha=rng.normal(size=N), d=rng.normal(size=N), theta=rng.normal(size=N),
        joint_type=np.array([1, 0, 1], dtype=np.int8), offset=rng.normal(size=N), masses=rng.uniform(1, 2, N),
        center_of_mass=rng.normal(size=(N, 3)), inertias=np.tile(np.eye(3) * 0.1, (N, 1, 1)),
        q=rng.normal(size=(S, N)),
    )


def mass_matrix():
    return dict(_head(), base=np.eye(4), output=np.zeros((S, N, N)))


def gravity_forces():
    return dict(_head(), gravity=np.array([0.0, 0.0, -9.81]), base=np.eye(4), output=np.zeros((S, N)))


def inverse_dynamics():
    h = _head()
    return dict(h, qdd=np.ones((S, N)), gravity=np.array([0.0, 0.0, -9.81]), base=np.eye(4),
                output=np.zeros((S, N)))


def coriolis_forces():
    return dict(_head(), qd=np.ones((S, N)), base=np.eye(4), epsilon=1e-6, output=np.zeros((S, N)))


def mass_and_gravity():
    return dict(_head(), gravity=np.array([0.0, 0.0, -9.81]), base=np.eye(4), matrix_output=np.zeros((S, N, N)),
                force_output=np.zeros((S, N)))


FUNCTIONS = {
    "mass_matrix_batch_dh": mass_matrix,
    "gravity_forces_batch_dh": gravity_forces,
    "inverse_dynamics_batch_dh": inverse_dynamics,
    "coriolis_forces_batch_dh": coriolis_forces,
    "mass_and_gravity_batch_dh": mass_and_gravity,
}
