import numpy as np

from tour import section, show


def cart(x, u, mass):
    """A cart on a line: position and velocity, pushed by a force."""
    return np.array([x[1], u[0] / mass])


def tour():
    from quillnest.control import _horizonsim

    section("_horizonsim: a 2 kg cart pushed for 1 s, then braked for 1 s (Euler, dt = 0.25 s)",
            "the dynamics are a Python function; forces of +2 N then -2 N, one row per step")
    U = np.array([[2.0]] * 4 + [[-2.0]] * 4)
    X = _horizonsim.rollout_dynamics(cart, np.zeros(2), U, 0.25, (2.0,))
    show("states (position m, velocity m/s), the start included:\n", X)
    A, B = _horizonsim.finite_difference_jacobian(lambda x, u: cart(x, u, 2.0), X[-1], U[-1])
    print("linearisation at the last state, dx/dt = A x + B u, by finite differences:")
    show("A:\n", A)
    show("B:\n", B)
    cost = _horizonsim.quadratic_trajectory_cost(X, U, np.diag([1.0, 0.1]), np.array([[0.01]]), 10 * np.eye(2),
                                                 x_ref=np.tile([1.0, 0.0], (len(X), 1)))
    print(f"quadratic cost about the target position 1 m (Q = diag(1, 0.1), R = 0.01, final 10 I): {cost:.4f}")
