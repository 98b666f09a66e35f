import numpy as np

from tour import section


def tour():
    from quillnest.estimation import _gaussfilter

    section("_gaussfilter: a constant-velocity target tracked from noisy positions")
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
    print("state after 20 steps (position, speed):", x)
    print("covariance diagonal:", np.diag(P))
