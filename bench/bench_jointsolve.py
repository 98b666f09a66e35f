import numpy as np

from quillnest.robotics import _dhchain, _jointsolve

N_TARGETS, N_ITER = 10_000, 10


def puma_like():
    a = np.array([0.0, 0.4318, 0.0203, 0.0, 0.0, 0.0])
    alpha = np.array([np.pi / 2, 0.0, -np.pi / 2, np.pi / 2, -np.pi / 2, 0.0])
    d = np.array([0.6718, 0.0, 0.15005, 0.4318, 0.0, 0.0])
    return a, alpha, d, np.zeros(6), np.ones(6, dtype=np.int8), np.zeros(6)


def numpy_ik(a, alpha, d, theta, joint_type, offset, targets, tool, n_iter, damping=1e-4):
    """The same damped-least-squares loop, one target after the other, warm started,
    with a fixed number of iterations per target."""
    n = len(a)
    ca, sa = np.cos(alpha), np.sin(alpha)
    revolute = joint_type != 0
    out = np.empty((len(targets), n))
    q = np.zeros(n)
    for k, goal in enumerate(targets):
        for _ in range(n_iter):
            s = q + offset
            th = np.where(revolute, theta + s, theta)
            dd = np.where(revolute, d, d + s)
            ct, st = np.cos(th), np.sin(th)
            T = np.eye(4)
            origins, axes = np.empty((n, 3)), np.empty((n, 3))
            for i in range(n):
                origins[i], axes[i] = T[:3, 3], T[:3, 2]
                A = np.array([[ct[i], -st[i] * ca[i], st[i] * sa[i], a[i] * ct[i]],
                              [st[i], ct[i] * ca[i], -ct[i] * sa[i], a[i] * st[i]],
                              [0.0, sa[i], ca[i], dd[i]], [0.0, 0.0, 0.0, 1.0]])
                T = T @ A
            T = T @ tool
            p = T[:3, 3]
            e = goal - p
            J = np.where(revolute[:, None], np.cross(axes, p - origins), axes).T
            y = np.linalg.solve(J @ J.T + damping**2 * np.eye(3), e)
            q = q + J.T @ y
        out[k] = q
    return out


def run(table):
    chain = puma_like()
    tool = np.eye(4)
    tool[:3, 3] = [0.0, 0.0, 0.1]
    t = np.linspace(0.0, 1.0, N_TARGETS)[:, None]
    path = np.array([0.1, 0.3, -0.2, 0.4, 0.6, -0.3]) + t * np.array([1.2, -0.5, 0.7, -0.8, 0.5, 1.0])
    targets = _dhchain.forward_kinematics_batch_dh(*chain, path, tool=tool)[:, :3, 3].copy()

    def ours():
        # tol < 0: every target runs exactly N_ITER iterations, as the peer does.
        return _jointsolve.inverse_kinematics_position_batch_dh(*chain, targets, tool=tool, max_iter=N_ITER, tol=-1.0)

    head = slice(0, 200)
    assert np.allclose(ours()[head], numpy_ik(*chain, targets[head], tool, N_ITER), atol=1e-8)
    reached = _dhchain.forward_kinematics_batch_dh(*chain, ours(), tool=tool)[:, :3, 3]
    table.note(f"largest position error after {N_ITER} iterations: {np.abs(reached - targets).max():.1e}")
    table.case(f"_jointsolve IK {N_TARGETS} targets x {N_ITER} iter, 6 joints", ours,
               lambda: numpy_ik(*chain, targets, tool, N_ITER), "NumPy DLS loop per target", target=30)
