"""Kalman steps against the same NumPy expressions in a Python function."""
import numpy as np


def numpy_predict(x, P, F, Q):
    x_mat = np.asarray(x, dtype=np.float64).reshape(-1, 1)
    P_mat = np.asarray(P, dtype=np.float64)
    F_mat = np.asarray(F, dtype=np.float64)
    Q_mat = np.asarray(Q, dtype=np.float64)
    x_pred = F_mat @ x_mat
    return x_pred.ravel(), ((F_mat @ P_mat) @ F_mat.T) + Q_mat


def numpy_update(x, P, z, H, R):
    x_mat = np.asarray(x, dtype=np.float64).reshape(-1, 1)
    P_mat = np.asarray(P, dtype=np.float64)
    z_mat = np.asarray(z, dtype=np.float64).reshape(-1, 1)
    H_mat = np.asarray(H, dtype=np.float64)
    R_mat = np.asarray(R, dtype=np.float64)
    y = z_mat - (H_mat @ x_mat)
    S = ((H_mat @ P_mat) @ H_mat.T) + R_mat
    PHt = P_mat @ H_mat.T
    K = np.linalg.solve(S, PHt.T).T
    x_post = x_mat + (K @ y)
    I = np.eye(P_mat.shape[0], dtype=np.float64)
    return x_post.ravel(), (I - (K @ H_mat)) @ P_mat


def run(table):
    from quillnest.estimation import _gaussfilter

    rng = np.random.default_rng(0)
    n, m, steps = 6, 3, 10_000
    F = np.eye(n) + 0.01 * rng.normal(size=(n, n))
    Q = 1e-3 * np.eye(n)
    H = rng.normal(size=(m, n))
    R = 0.1 * np.eye(m)
    zs = rng.normal(size=(steps, m))

    def filter_with(predict, update):
        def go():
            x, P = np.zeros(n), np.eye(n)
            for z in zs:
                x, P = predict(x, P, F, Q)
                x, P = update(x, P, z, H, R)
        return go

    table.case(f"kalman predict+update, {steps} steps, n={n} m={m}",
               filter_with(_gaussfilter.kalman_predict, _gaussfilter.kalman_update),
               filter_with(numpy_predict, numpy_update), "the same NumPy in Python", target=1.0)
    try:
        from filterpy.kalman import KalmanFilter
    except ImportError:
        table.note("filterpy not installed: its Kalman filter is not compared")
    else:
        def filterpy_run():
            kf = KalmanFilter(dim_x=n, dim_z=m)
            kf.F, kf.Q, kf.H, kf.R = F, Q, H, R
            for z in zs:
                kf.predict()
                kf.update(z)
        table.case("kalman predict+update vs filterpy", filter_with(_gaussfilter.kalman_predict,
                   _gaussfilter.kalman_update), filterpy_run, "filterpy")
