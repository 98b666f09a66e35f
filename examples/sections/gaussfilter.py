import numpy as np

from tour import section, show


def tour():
    from quillnest.estimation import _gaussfilter

    section("_gaussfilter: a constant-velocity target tracked from noisy positions",
            "20 predict and update steps of 0.1 s; true speed 2.0, positions measured with noise of 0.2")
    dt = 0.1
    F = np.array([[1.0, dt], [0.0, 1.0]])
    Q = 1e-3 * np.eye(2)
    H = np.array([[1.0, 0.0]])
    R = np.array([[0.05]])
    x, P = np.zeros(2), np.eye(2)
    rng = np.random.default_rng(1)
    for k in range(1, 21):
        x, P = _gaussfilter.kalman_predict(x, P, F, Q)
        z = [2.0 * k * dt + rng.normal(scale=0.2)]  # true speed 2.0
        x, P = _gaussfilter.kalman_update(x, P, z, H, R)
    show("state after 20 steps (position, speed); the true position is 4.0:", x)
    show("covariance diagonal (variances of position and speed):", np.diag(P))
