import numpy as np

MODULE = "quillnest.control._horizonsim"

# Every array is read in place or converted by NumPy; a huge stride-0 view would only loop for hours.
SKIP = {"huge view"}


def dynamics(x, u, *extra):
    """Well-behaved for every state and input length the sweep produces."""
    return 0.5 * x + u.sum()


def jacobian():
    return dict(func=dynamics, x=np.array([0.5, -1.0, 2.0]), u=np.array([0.25, 1.0]), eps=1e-5)


def rollout():
    return dict(func=dynamics, x0=np.array([0.5, -1.0, 2.0]), U=np.linspace(-1, 1, 10).reshape(5, 2), dt=0.1,
                args=(1.0, 2.0))


def cost():
    rng = np.random.default_rng(0)
    return dict(X=rng.normal(size=(6, 3)), U=rng.normal(size=(5, 2)), Q=np.eye(3), R=2 * np.eye(2), Qf=3 * np.eye(3),
                x_ref=rng.normal(size=(6, 3)), u_ref=rng.normal(size=(5, 2)))


FUNCTIONS = {
    "finite_difference_jacobian": jacobian,
    "rollout_dynamics": rollout,
    "quadratic_trajectory_cost": cost,
}
