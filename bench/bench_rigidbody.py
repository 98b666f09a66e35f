import os

import numpy as np

from harness import panda_dh
from quillnest.robotics import _rigidbody

N_SAMPLES, N_JOINTS = 10_000, 7
GRAVITY = np.array([0.0, 0.0, -9.81])


def panda_like():
    rng = np.random.default_rng(3)
    inertias = np.empty((N_JOINTS, 3, 3))
    for k in range(N_JOINTS):
        A = rng.normal(size=(3, 3))
        inertias[k] = A @ A.T * 0.02 + np.eye(3) * 0.01
    return dict(
        **panda_dh(),
        masses=rng.uniform(0.5, 4.0, N_JOINTS), center_of_mass=rng.uniform(-0.1, 0.1, (N_JOINTS, 3)),
        inertias=inertias,
    )


def numpy_frames(c, q):
    """Batched DH walk: joint origins and axes before each joint, link frames after it."""
    S = q.shape[0]
    T = np.broadcast_to(np.eye(4), (S, 4, 4)).copy()
    origins, axes, frames = [], [], []
    for i in range(q.shape[1]):
        origins.append(T[:, :3, 3].copy())
        axes.append(T[:, :3, 2].copy())
        s = q[:, i] + c["offset"][i]
        th = c["theta"][i] + s if c["joint_type"][i] != 0 else np.full(S, c["theta"][i])
        dd = np.full(S, c["d"][i]) if c["joint_type"][i] != 0 else c["d"][i] + s
        ct, st = np.cos(th), np.sin(th)
        ca, sa = np.cos(c["alpha"][i]), np.sin(c["alpha"][i])
        A = np.zeros((S, 4, 4))
        A[:, 0, 0], A[:, 0, 1], A[:, 0, 2], A[:, 0, 3] = ct, -st * ca, st * sa, c["a"][i] * ct
        A[:, 1, 0], A[:, 1, 1], A[:, 1, 2], A[:, 1, 3] = st, ct * ca, -ct * sa, c["a"][i] * st
        A[:, 2, 1], A[:, 2, 2], A[:, 2, 3] = sa, ca, dd
        A[:, 3, 3] = 1.0
        T = T @ A
        frames.append(T)
    return np.stack(origins, 1), np.stack(axes, 1), frames


def numpy_mass_gravity(c, q, want_mass=True, want_gravity=True):
    """The Jacobian-sum form vectorised over samples (revolute chains)."""
    S, n = q.shape
    o, z, frames = numpy_frames(c, q)
    M = np.zeros((S, n, n)) if want_mass else None
    G = np.zeros((S, n)) if want_gravity else None
    for k in range(n):
        R = frames[k][:, :3, :3]
        p = frames[k][:, :3, 3] + R @ c["center_of_mass"][k]
        Jv = np.cross(z[:, :k + 1], p[:, None, :] - o[:, :k + 1])  # (S, k+1, 3)
        if want_gravity:
            G[:, :k + 1] -= c["masses"][k] * (Jv @ GRAVITY)
        if want_mass:
            Iw = R @ c["inertias"][k] @ R.transpose(0, 2, 1)
            Jw = z[:, :k + 1]
            M[:, :k + 1, :k + 1] += c["masses"][k] * Jv @ Jv.transpose(0, 2, 1) + Jw @ Iw @ Jw.transpose(0, 2, 1)
    return M, G


def pinocchio_model(c):
    import pinocchio as pin

    model = pin.Model()
    model.gravity.linear = GRAVITY
    placement, parent = pin.SE3.Identity(), 0
    for i in range(N_JOINTS):
        th, al = c["theta"][i], c["alpha"][i]
        ct, st, ca, sa = np.cos(th), np.sin(th), np.cos(al), np.sin(al)
        R = np.array([[ct, -st * ca, st * sa], [st, ct * ca, -ct * sa], [0, sa, ca]])
        static = pin.SE3(R, np.array([c["a"][i] * ct, c["a"][i] * st, c["d"][i]]))
        jid = model.addJoint(parent, pin.JointModelRZ(), placement, f"joint{i}")
        model.appendBodyToJoint(jid, pin.Inertia(c["masses"][i], c["center_of_mass"][i], c["inertias"][i]), static)
        placement, parent = static, jid
    return pin, model


def note_limit(table, limit_us):
    """Our time of the last case per row, against what this machine could do at best."""
    cores = len(os.sched_getaffinity(0))
    per_row = table.rows[-1][1] / N_SAMPLES * 1e6
    table.note(f"{per_row:.2f} us per row on {cores} cores ({per_row * cores:.2f} us of one core); "
               f"limit {limit_us} us per row: ours/limit {per_row / limit_us:.1f}x ({per_row * cores / limit_us:.1f}x per core)")


def run(table):
    c = panda_like()
    rng = np.random.default_rng(1)
    q = rng.uniform(-2, 2, size=(N_SAMPLES, N_JOINTS))
    qd = rng.normal(size=(N_SAMPLES, N_JOINTS))
    M = _rigidbody.mass_matrix_batch_dh(**c, q=q)
    G = _rigidbody.gravity_forces_batch_dh(**c, q=q, gravity=GRAVITY)
    M_np, G_np = numpy_mass_gravity(c, q)
    assert np.allclose(M, M_np) and np.allclose(G, G_np)
    out_M, out_G, out_C = np.empty_like(M), np.empty_like(G), np.empty_like(G)
    label = f"{N_SAMPLES}x{N_JOINTS}"

    try:
        pin, model = pinocchio_model(c)
    except ImportError:
        pin = None
        table.note("pinocchio not importable: its cases are skipped")
    if pin is not None:
        data = model.createData()

        def pin_mass():
            for row in q:
                pin.crba(model, data, row)

        def pin_gravity():
            for row in q:
                pin.computeGeneralizedGravity(model, data, row)

        def pin_coriolis():
            for row, v in zip(q, qd):
                pin.computeCoriolisMatrix(model, data, row, v) @ v

        Mp = np.triu(pin.crba(model, data, q[0]).copy())
        assert np.allclose(M[0], Mp + np.triu(Mp, 1).T)
        assert np.allclose(G[0], pin.computeGeneralizedGravity(model, data, q[0]))
        C0 = _rigidbody.coriolis_forces_batch_dh(**c, q=q[:1], qd=qd[:1])[0]
        assert np.allclose(C0, pin.computeCoriolisMatrix(model, data, q[0], qd[0]) @ qd[0], atol=1e-6)
        table.case(f"_rigidbody.mass_matrix_batch_dh {label}",
                   lambda: _rigidbody.mass_matrix_batch_dh(**c, q=q, output=out_M), pin_mass,
                   "pinocchio.crba, Python loop", target=5)
        table.case(f"_rigidbody.gravity_forces_batch_dh {label}",
                   lambda: _rigidbody.gravity_forces_batch_dh(**c, q=q, gravity=GRAVITY, output=out_G), pin_gravity,
                   "pinocchio.computeGeneralizedGravity, loop", target=2)
        table.case(f"_rigidbody.coriolis_forces_batch_dh {label}",
                   lambda: _rigidbody.coriolis_forces_batch_dh(**c, q=q, qd=qd, output=out_C), pin_coriolis,
                   "pinocchio computeCoriolisMatrix @ qd, loop", target=2.5)
        note_limit(table, 1.2)
    table.case(f"_rigidbody.mass_matrix_batch_dh {label}",
               lambda: _rigidbody.mass_matrix_batch_dh(**c, q=q, output=out_M),
               lambda: numpy_mass_gravity(c, q, want_gravity=False), "NumPy vectorised Jacobian sum")
    table.case(f"_rigidbody.gravity_forces_batch_dh {label}",
               lambda: _rigidbody.gravity_forces_batch_dh(**c, q=q, gravity=GRAVITY, output=out_G),
               lambda: numpy_mass_gravity(c, q, want_mass=False), "NumPy vectorised Jacobian sum")
    table.case(f"_rigidbody.mass_and_gravity_batch_dh {label}",
               lambda: _rigidbody.mass_and_gravity_batch_dh(**c, q=q, gravity=GRAVITY),
               lambda: numpy_mass_gravity(c, q), "NumPy vectorised Jacobian sum")
    cores = os.sched_getaffinity(0)
    table.note(f"{len(cores)} cores available to this run")
