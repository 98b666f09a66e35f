import os

import numpy as np

from quillnest.robotics import _urdfchain

N_SAMPLES = 10_000
GRAVITY = np.array([0.0, 0.0, -9.81])


def arm():
    """A 7-joint arm with Panda-like joint origins (all revolute) and plausible link masses."""
    xyz = np.array([[0, 0, 0.333], [0, 0, 0], [0, -0.316, 0], [0.0825, 0, 0], [-0.0825, 0.384, 0], [0, 0, 0],
                    [0.088, 0, 0]], float)
    h = np.pi / 2
    rpy = np.array([[0, 0, 0], [-h, 0, 0], [h, 0, 0], [h, 0, 0], [-h, 0, 0], [h, 0, 0], [h, 0, 0]], float)
    chain = dict(origin_xyz=xyz, origin_rpy=rpy, axis=np.tile([0.0, 0.0, 1.0], (7, 1)),
                 joint_type=np.ones(7, np.int8))
    rng = np.random.default_rng(0)
    A = rng.normal(size=(7, 3, 3))
    masses = dict(masses=rng.uniform(0.5, 4.0, 7), center_of_mass=rng.uniform(-0.05, 0.05, (7, 3)),
                  inertias=A @ A.transpose(0, 2, 1) * 0.01 + 0.01 * np.eye(3))
    return chain, masses


def rpy_matrices(rpy):
    r, p, y = rpy.T
    cr, sr, cp, sp, cy, sy = np.cos(r), np.sin(r), np.cos(p), np.sin(p), np.cos(y), np.sin(y)
    return np.stack([np.stack([cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr], -1),
                     np.stack([sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr], -1),
                     np.stack([-sp, cp * sr, cp * cr], -1)], -2)


def rotations(k, v):
    """Rodrigues' rotations about the unit axis k by the angles v, one per sample."""
    c, s = np.cos(v), np.sin(v)
    w = 1 - c
    x, y, z = k
    return np.stack([np.stack([c + x * x * w, x * y * w - z * s, x * z * w + y * s], -1),
                     np.stack([x * y * w + z * s, c + y * y * w, y * z * w - x * s], -1),
                     np.stack([x * z * w - y * s, y * z * w + x * s, c + z * z * w], -1)], -2)


def numpy_fk(chain, q):
    """The joint-origin walk vectorised over samples (revolute joints only)."""
    S = len(q)
    R_o = rpy_matrices(chain["origin_rpy"])
    R = np.broadcast_to(np.eye(3), (S, 3, 3))
    p = np.zeros((S, 3))
    for j in range(len(R_o)):
        p = p + R @ chain["origin_xyz"][j]
        k = chain["axis"][j] / np.linalg.norm(chain["axis"][j])
        R = R @ R_o[j] @ rotations(k, q[:, j])
    T = np.zeros((S, 4, 4))
    T[:, :3, :3], T[:, :3, 3], T[:, 3, 3] = R, p, 1.0
    return T


def numpy_rnea(chain, masses, q, qd, qdd, gravity):
    """Recursive Newton-Euler vectorised over samples (revolute joints only), world-frame quantities."""
    S, n = q.shape
    R_o = rpy_matrices(chain["origin_rpy"])
    R = np.broadcast_to(np.eye(3), (S, 3, 3))
    p = np.zeros((S, 3))
    w, alpha, a = np.zeros((S, 3)), np.zeros((S, 3)), np.broadcast_to(-gravity, (S, 3))
    origins, axes, F, N = [], [], [], []
    for j in range(n):
        p_new = p + R @ chain["origin_xyz"][j]
        R = R @ R_o[j]
        z = R @ (chain["axis"][j] / np.linalg.norm(chain["axis"][j]))
        R = R @ rotations(chain["axis"][j] / np.linalg.norm(chain["axis"][j]), q[:, j])
        r = p_new - p
        a = a + np.cross(alpha, r) + np.cross(w, np.cross(w, r))
        zq = qd[:, j, None] * z
        alpha = alpha + qdd[:, j, None] * z + np.cross(w, zq)
        w = w + zq
        c = R @ masses["center_of_mass"][j]
        f = masses["masses"][j] * (a + np.cross(alpha, c) + np.cross(w, np.cross(w, c)))
        Iw = R @ masses["inertias"][j] @ R.transpose(0, 2, 1)
        moment = np.cross(c, f) + (Iw @ alpha[..., None])[..., 0] + np.cross(w, (Iw @ w[..., None])[..., 0])
        origins.append(p_new)
        axes.append(z)
        F.append(f)
        N.append(moment)
        p = p_new
    tau = np.empty((S, n))
    f_child, n_child = np.zeros((S, 3)), np.zeros((S, 3))
    for j in range(n - 1, -1, -1):
        f_tot, n_tot = F[j] + f_child, N[j] + n_child
        tau[:, j] = np.einsum("si,si->s", n_tot, axes[j])
        if j > 0:
            f_child, n_child = f_tot, n_tot + np.cross(origins[j] - origins[j - 1], f_tot)
    return tau


def pinocchio_model(pin, chain, masses):
    model = pin.Model()
    parent = 0
    R_o = rpy_matrices(chain["origin_rpy"])
    for j in range(len(R_o)):
        k = chain["axis"][j] / np.linalg.norm(chain["axis"][j])
        parent = model.addJoint(parent, pin.JointModelRevoluteUnaligned(*k), pin.SE3(R_o[j], chain["origin_xyz"][j]),
                                f"j{j}")
        model.appendBodyToJoint(parent, pin.Inertia(masses["masses"][j], masses["center_of_mass"][j],
                                                    masses["inertias"][j]), pin.SE3.Identity())
    model.gravity.linear = GRAVITY
    return model


def run(table):
    chain, masses = arm()
    rng = np.random.default_rng(1)
    q, qd, qdd = (rng.uniform(-2, 2, size=(N_SAMPLES, 7)) for _ in range(3))

    def fk():
        return _urdfchain.forward_kinematics_batch_urdf(**chain, q=q)

    def rnea():
        return _urdfchain.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd, gravity=GRAVITY)

    assert np.allclose(fk(), numpy_fk(chain, q))
    assert np.allclose(rnea(), numpy_rnea(chain, masses, q, qd, qdd, GRAVITY))
    case = f"{N_SAMPLES}x7"
    table.case(f"_urdfchain.forward_kinematics_batch_urdf {case}", fk, lambda: numpy_fk(chain, q),
               "NumPy vectorised walk")
    table.case(f"_urdfchain.inverse_dynamics_batch_urdf {case}", rnea,
               lambda: numpy_rnea(chain, masses, q, qd, qdd, GRAVITY), "NumPy vectorised RNEA")
    try:
        import pinocchio as pin
    except ImportError:
        table.note("pinocchio not importable: the Pinocchio comparisons are skipped")
        return
    model = pinocchio_model(pin, chain, masses)
    data = model.createData()

    def pin_fk():
        out = np.empty((N_SAMPLES, 4, 4))
        for s in range(N_SAMPLES):
            pin.forwardKinematics(model, data, q[s])
            out[s] = data.oMi[7].homogeneous
        return out

    def pin_rnea():
        out = np.empty((N_SAMPLES, 7))
        for s in range(N_SAMPLES):
            out[s] = pin.rnea(model, data, q[s], qd[s], qdd[s])
        return out

    assert np.allclose(fk(), pin_fk()) and np.allclose(rnea(), pin_rnea())
    table.case(f"_urdfchain.forward_kinematics_batch_urdf {case}", fk, pin_fk,
               "pinocchio.forwardKinematics, Python loop", target=2)
    table.case(f"_urdfchain.inverse_dynamics_batch_urdf {case}", rnea, pin_rnea, "pinocchio.rnea, Python loop",
               target=4)
    cores = len(os.sched_getaffinity(0))
    per_row = table.rows[-1][1] / N_SAMPLES * 1e6
    table.note(f"{per_row:.3f} us per row on {cores} cores ({per_row * cores:.3f} us of one core); limit 0.24 us "
               f"per row: ours/limit {per_row / 0.24:.1f}x ({per_row * cores / 0.24:.1f}x per core)")

    def dynamics():
        return _urdfchain.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=GRAVITY)

    def pin_dynamics():
        for s in range(N_SAMPLES):
            pin.crba(model, data, q[s])
            pin.computeGeneralizedGravity(model, data, q[s])

    table.case(f"_urdfchain.spatial_dynamics_batch_urdf {case} (M, G)", dynamics, pin_dynamics,
               "pinocchio crba + gravity, Python loop")

    def dynamics_coriolis():
        return _urdfchain.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=GRAVITY,
                                                      compute_coriolis=True)

    def pin_dynamics_coriolis():
        out = np.empty((N_SAMPLES, 7))
        for s in range(N_SAMPLES):
            pin.crba(model, data, q[s])
            pin.computeGeneralizedGravity(model, data, q[s])
            out[s] = pin.computeCoriolisMatrix(model, data, q[s], qd[s]) @ qd[s]
        return out

    assert np.allclose(dynamics_coriolis()[2], pin_dynamics_coriolis(), atol=1e-6)
    table.case(f"_urdfchain.spatial_dynamics_batch_urdf {case} (M, G, C)", dynamics_coriolis, pin_dynamics_coriolis,
               "pinocchio crba + gravity + Coriolis matrix, Python loop")
