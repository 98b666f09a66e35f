import os

import numpy as np

from harness import best_time, panda_dh
from quillnest.robotics import _dhchain

N_SAMPLES, N_JOINTS = 100_000, 7


def panda_like():
    return tuple(panda_dh().values())


def numpy_links(a, alpha, d, theta, joint_type, offset, q, i):
    """The (n, 4, 4) link transforms of joint i for every sample."""
    n = q.shape[0]
    s = q[:, i] + offset[i]
    th = theta[i] + s if joint_type[i] != 0 else np.full(n, theta[i])
    dd = np.full(n, d[i]) if joint_type[i] != 0 else d[i] + s
    ct, st = np.cos(th), np.sin(th)
    ca, sa = np.cos(alpha[i]), np.sin(alpha[i])
    A = np.zeros((n, 4, 4))
    A[:, 0, 0], A[:, 0, 1], A[:, 0, 2], A[:, 0, 3] = ct, -st * ca, st * sa, a[i] * ct
    A[:, 1, 0], A[:, 1, 1], A[:, 1, 2], A[:, 1, 3] = st, ct * ca, -ct * sa, a[i] * st
    A[:, 2, 1], A[:, 2, 2], A[:, 2, 3] = sa, ca, dd
    A[:, 3, 3] = 1.0
    return A


def numpy_fk(a, alpha, d, theta, joint_type, offset, q):
    """The same chain product, vectorised over samples with batched 4x4 products."""
    chain = (a, alpha, d, theta, joint_type, offset)
    T = np.broadcast_to(np.eye(4), (q.shape[0], 4, 4)).copy()
    for i in range(len(a)):
        T = T @ numpy_links(*chain, q, i)
    return T


def numpy_jacobian(a, alpha, d, theta, joint_type, offset, q):
    chain = (a, alpha, d, theta, joint_type, offset)
    n, nj = q.shape
    T = np.broadcast_to(np.eye(4), (n, 4, 4)).copy()
    origins, axes = [], []
    for i in range(nj):
        origins.append(T[:, :3, 3].copy())
        axes.append(T[:, :3, 2].copy())
        T = T @ numpy_links(*chain, q, i)
    p = T[:, :3, 3]
    J = np.empty((n, 6, nj))
    for i in range(nj):
        J[:, :3, i] = np.cross(axes[i], p - origins[i])
        J[:, 3:, i] = axes[i]
    return J


def run(table):
    chain = panda_like()
    q = np.random.default_rng(1).uniform(-2, 2, size=(N_SAMPLES, N_JOINTS))
    assert np.allclose(_dhchain.forward_kinematics_batch_dh(*chain, q), numpy_fk(*chain, q))
    assert np.allclose(_dhchain.geometric_jacobian_batch_dh(*chain, q), numpy_jacobian(*chain, q))
    table.case(f"_dhchain.forward_kinematics_batch_dh {N_SAMPLES}x{N_JOINTS}",
               lambda: _dhchain.forward_kinematics_batch_dh(*chain, q), lambda: numpy_fk(*chain, q),
               "NumPy batched 4x4", target=10)
    table.case(f"_dhchain.geometric_jacobian_batch_dh {N_SAMPLES}x{N_JOINTS}",
               lambda: _dhchain.geometric_jacobian_batch_dh(*chain, q), lambda: numpy_jacobian(*chain, q),
               "NumPy batched 4x4", target=10)
    table.case(f"_dhchain.chain_positions_batch_dh {N_SAMPLES}x{N_JOINTS}",
               lambda: _dhchain.chain_positions_batch_dh(*chain, q), lambda: numpy_fk(*chain, q),
               "NumPy batched 4x4 (end only)")
    # Threaded against serial on the same build: the serial time is the same call
    # pinned to one core (threads inherit the caller's affinity).
    cores = os.sched_getaffinity(0)

    def one_core():
        os.sched_setaffinity(0, {min(cores)})
        try:
            _dhchain.forward_kinematics_batch_dh(*chain, q)
        finally:
            os.sched_setaffinity(0, cores)

    table.case(f"_dhchain FK threaded ({len(cores)} cores) vs one core",
               lambda: _dhchain.forward_kinematics_batch_dh(*chain, q), one_core, "same call on one core",
               target=1.6)

    # One sample: the call is nearly all argument handling, which the frame
    # keeps under a microsecond (seven converted arrays, two objects).
    q1 = q[:1].copy()
    one = lambda: _dhchain.forward_kinematics_batch_dh(*chain, q1)  # noqa: E731
    table.case(f"_dhchain.forward_kinematics_batch_dh 1x{N_JOINTS}", one, lambda: numpy_fk(*chain, q1),
               "NumPy batched 4x4", target=10)
    per_call = best_time(one, repeat=9)
    table.note(f"one-sample forward_kinematics_batch_dh: {per_call * 1e9:.0f} ns per call"
               f" ({'under' if per_call < 1e-6 else 'OVER'} the 1 us budget)")
