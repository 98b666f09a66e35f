import numpy as np

from quillnest.control import _horizonsim

STEPS, COST_STEPS = 10_000, 100_000

# A lightly damped 4-state linear system with two inputs (discrete and continuous forms).
A_D = np.array([[1.0, 0.01, 0.0, 0.0], [-0.02, 0.999, 0.01, 0.0], [0.0, 0.0, 1.0, 0.01], [0.0, 0.01, -0.03, 0.998]])
B_D = np.array([[0.0, 0.0], [0.01, 0.0], [0.0, 0.0], [0.0, 0.01]])
A_C = (A_D - np.eye(4)) / 0.01
B_C = B_D / 0.01


# Cheap callbacks: two small products and a sum (ndarray.dot is the lightest spelling).
def step(x, u):
    return A_D.dot(x) + B_D.dot(u)


def derivative(x, u):
    return A_C.dot(x) + B_C.dot(u)


def python_rollout(func, x0, U, dt=None):
    """The same loop written in Python with NumPy."""
    x = np.asarray(x0, dtype=float).reshape(-1)
    U = np.asarray(U, dtype=float)
    states = [x.copy()]
    for t in range(U.shape[0]):
        u = np.asarray(U[t], dtype=float).reshape(-1)
        r = np.asarray(func(x, u), dtype=float).reshape(-1)
        x = r if dt is None else x + dt * r
        states.append(x.copy())
    return np.asarray(states)


def einsum_cost(X, U, Q, R, Qf, x_ref, u_ref):
    dX, dU = X - x_ref, U - u_ref
    T = U.shape[0]
    return float(np.einsum("ti,ij,tj->", dX[:T], Q, dX[:T]) + np.einsum("ti,ij,tj->", dU, R, dU)
                 + dX[T] @ Qf @ dX[T])


def python_cost(X, U, Q, R, Qf, x_ref, u_ref):
    """The same per-step sum written in Python with NumPy."""
    cost = 0.0
    for t in range(U.shape[0]):
        dx, du = X[t] - x_ref[t], U[t] - u_ref[t]
        cost += float((dx @ Q) @ dx + (du @ R) @ du)
    dx = X[U.shape[0]] - x_ref[U.shape[0]]
    return cost + float((dx @ Qf) @ dx)


def run(table):
    rng = np.random.default_rng(7)
    x0, U = rng.normal(size=4), rng.normal(size=(STEPS, 2))
    assert np.array_equal(_horizonsim.rollout_dynamics(step, x0, U), python_rollout(step, x0, U))
    assert np.array_equal(_horizonsim.rollout_dynamics(derivative, x0, U, 0.01),
                          python_rollout(derivative, x0, U, 0.01))
    table.case(f"_horizonsim.rollout_dynamics {STEPS} steps, 4 states (discrete)",
               lambda: _horizonsim.rollout_dynamics(step, x0, U), lambda: python_rollout(step, x0, U),
               "Python loop + NumPy", target=1.5)
    table.case(f"_horizonsim.rollout_dynamics {STEPS} steps, 4 states (Euler)",
               lambda: _horizonsim.rollout_dynamics(derivative, x0, U, 0.01),
               lambda: python_rollout(derivative, x0, U, 0.01), "Python loop + NumPy", target=1.5)

    X, Uc = rng.normal(size=(COST_STEPS + 1, 4)), rng.normal(size=(COST_STEPS, 2))
    Q, R, Qf = np.diag([1.0, 0.5, 2.0, 0.1]), np.diag([0.1, 0.2]), 10 * np.eye(4)
    xr, ur = rng.normal(size=X.shape), rng.normal(size=Uc.shape)
    args = (X, Uc, Q, R, Qf, xr, ur)
    assert np.isclose(_horizonsim.quadratic_trajectory_cost(*args), einsum_cost(*args), rtol=1e-12)
    table.case(f"_horizonsim.quadratic_trajectory_cost {COST_STEPS} steps, 4 states",
               lambda: _horizonsim.quadratic_trajectory_cost(*args), lambda: einsum_cost(*args), "numpy.einsum")
    # The per-step NumPy sequence that the result matches to rounding.
    short = (X[:10_001], Uc[:10_000], Q, R, Qf, xr[:10_001], ur[:10_000])
    assert np.isclose(_horizonsim.quadratic_trajectory_cost(*short), python_cost(*short), rtol=1e-12)
    table.case("_horizonsim.quadratic_trajectory_cost 10000 steps, 4 states",
               lambda: _horizonsim.quadratic_trajectory_cost(*short), lambda: python_cost(*short),
               "Python loop + NumPy")

    Fx, Fu = rng.normal(size=4), rng.normal(size=2)
    table.case("_horizonsim.finite_difference_jacobian 4 states, 2 inputs",
               lambda: _horizonsim.finite_difference_jacobian(step, Fx, Fu),
               lambda: _python_jacobian(step, Fx, Fu), "Python loop + NumPy")


def _python_jacobian(func, x, u, eps=1e-5):
    o = np.asarray(func(x, u), dtype=float).reshape(-1).size
    A, B = np.empty((o, x.size)), np.empty((o, u.size))
    dx, du, h = np.zeros(x.size), np.zeros(u.size), eps + eps
    for i in range(x.size):
        dx[:] = 0.0
        dx[i] = eps
        A[:, i] = (np.asarray(func(x + dx, u), dtype=float).reshape(-1)
                   - np.asarray(func(x - dx, u), dtype=float).reshape(-1)) / h
    for j in range(u.size):
        du[:] = 0.0
        du[j] = eps
        B[:, j] = (np.asarray(func(x, u + du), dtype=float).reshape(-1)
                   - np.asarray(func(x, u - du), dtype=float).reshape(-1)) / h
    return A, B
