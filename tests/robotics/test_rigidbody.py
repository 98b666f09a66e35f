import numpy as np
import pytest

from conftest import SANITIZED
from quillnest.robotics import _rigidbody as rb

GRAVITY = np.array([0.0, 0.0, -9.81])


# ---------------------------------------------------------------------------
# Chains and an oracle written plainly: DH forward kinematics with NumPy, and
# Jacobians taken by central differences of the link poses.

def random_chain(n, seed, prismatic=(), base=None):
    rng = np.random.default_rng(seed)
    joint_type = np.ones(n, dtype=np.int8)
    joint_type[list(prismatic)] = 0
    inertias = np.empty((n, 3, 3))
    for k in range(n):
        A = rng.normal(size=(3, 3))
        inertias[k] = A @ A.T * 0.05 + np.eye(3) * 0.01
    return dict(
        a=rng.uniform(-0.5, 0.5, n), alpha=rng.uniform(-np.pi, np.pi, n), d=rng.uniform(-0.5, 0.5, n),
        theta=rng.uniform(-np.pi, np.pi, n), joint_type=joint_type, offset=rng.uniform(-0.3, 0.3, n),
        masses=rng.uniform(0.5, 3.0, n), center_of_mass=rng.uniform(-0.2, 0.2, (n, 3)), inertias=inertias,
    )


def random_base(seed):
    rng = np.random.default_rng(seed)
    Q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    B = np.eye(4)
    B[:3, :3] = Q * np.sign(np.linalg.det(Q))
    B[:3, 3] = rng.normal(size=3)
    return B


def link_frames(chain, q, base=None):
    """Frames after each joint, for one configuration."""
    T = np.eye(4) if base is None else np.asarray(base, dtype=float).copy()
    frames = []
    for i in range(len(chain["a"])):
        s = q[i] + chain["offset"][i]
        th, dd = chain["theta"][i], chain["d"][i]
        if chain["joint_type"][i] == 0:
            dd = dd + s
        else:
            th = th + s
        ct, st = np.cos(th), np.sin(th)
        ca, sa = np.cos(chain["alpha"][i]), np.sin(chain["alpha"][i])
        A = np.array([[ct, -st * ca, st * sa, chain["a"][i] * ct],
                      [st, ct * ca, -ct * sa, chain["a"][i] * st],
                      [0, sa, ca, dd], [0, 0, 0, 1.0]])
        T = T @ A
        frames.append(T)
    return frames


def oracle_mass_matrix(chain, q, base=None, h=1e-6):
    """M = sum_k m_k Jv_k^T Jv_k + Jw_k^T Iw_k Jw_k with Jacobians by central differences."""
    n = len(q)
    frames = link_frames(chain, q, base)
    M = np.zeros((n, n))
    plus = [link_frames(chain, q + h * np.eye(n)[i], base) for i in range(n)]
    minus = [link_frames(chain, q - h * np.eye(n)[i], base) for i in range(n)]
    for k in range(n):
        R = frames[k][:3, :3]
        com = chain["center_of_mass"][k]
        Jv = np.empty((3, n))
        Jw = np.empty((3, n))
        for i in range(n):
            Tp, Tm = plus[i][k], minus[i][k]
            Jv[:, i] = ((Tp[:3, :3] @ com + Tp[:3, 3]) - (Tm[:3, :3] @ com + Tm[:3, 3])) / (2 * h)
            W = (Tp[:3, :3] - Tm[:3, :3]) / (2 * h) @ R.T
            Jw[:, i] = [W[2, 1], W[0, 2], W[1, 0]]
        Iw = R @ chain["inertias"][k] @ R.T
        M += chain["masses"][k] * Jv.T @ Jv + Jw.T @ Iw @ Jw
    return M


def potential(chain, q, gravity, base=None):
    frames = link_frames(chain, q, base)
    return -sum(m * gravity @ (T[:3, :3] @ c + T[:3, 3])
                for m, c, T in zip(chain["masses"], chain["center_of_mass"], frames))


def oracle_gravity(chain, q, gravity, base=None, h=1e-6):
    """G = dV/dq, V the potential energy of the links in the gravity field."""
    n = len(q)
    return np.array([(potential(chain, q + h * e, gravity, base) - potential(chain, q - h * e, gravity, base)) / (2 * h)
                     for e in np.eye(n)])


# ---------------------------------------------------------------------------
# Closed forms of a planar two-link arm.

L1, L2, M1, M2, IZ1, IZ2 = 1.0, 0.5, 2.0, 1.5, 0.1, 0.05


def planar_arm():
    z = np.zeros(2)
    inertias = np.zeros((2, 3, 3))
    inertias[0, 2, 2], inertias[1, 2, 2] = IZ1, IZ2
    return dict(a=np.array([L1, L2]), alpha=z, d=z, theta=z, joint_type=np.ones(2, dtype=np.int8), offset=z,
                masses=np.array([M1, M2]), center_of_mass=np.array([[-L1 / 2, 0, 0], [-L2 / 2, 0, 0]]),
                inertias=inertias)


def planar_closed_form(q1, q2, qd1, qd2, g):
    c1, c2 = L1 / 2, L2 / 2
    M = np.array([[M1 * c1**2 + IZ1 + M2 * (L1**2 + c2**2 + 2 * L1 * c2 * np.cos(q2)) + IZ2,
                   M2 * (c2**2 + L1 * c2 * np.cos(q2)) + IZ2],
                  [0.0, M2 * c2**2 + IZ2]])
    M[1, 0] = M[0, 1]
    G = np.array([(M1 * c1 + M2 * L1) * g * np.cos(q1) + M2 * c2 * g * np.cos(q1 + q2),
                  M2 * c2 * g * np.cos(q1 + q2)])
    h = M2 * L1 * c2 * np.sin(q2)
    C = np.array([-h * (2 * qd1 * qd2 + qd2**2), h * qd1**2])
    return M, G, C


PLANAR_Q = np.array([[0.0, 0.0], [0.3, 0.7], [np.pi / 2, -np.pi / 3], [-2.0, 2.5]])


def test_planar_arm_against_closed_form():
    arm = planar_arm()
    qd = np.array([[1.0, 2.0], [0.5, -1.0], [-3.0, 0.2], [0.0, 1.5]])
    gravity = np.array([0.0, -9.81, 0.0])
    M = rb.mass_matrix_batch_dh(**arm, q=PLANAR_Q)
    G = rb.gravity_forces_batch_dh(**arm, q=PLANAR_Q, gravity=gravity)
    C = rb.coriolis_forces_batch_dh(**arm, q=PLANAR_Q, qd=qd)
    for s, (q1, q2) in enumerate(PLANAR_Q):
        M_ref, G_ref, C_ref = planar_closed_form(q1, q2, qd[s, 0], qd[s, 1], 9.81)
        np.testing.assert_allclose(M[s], M_ref, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(G[s], G_ref, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(C[s], C_ref, rtol=1e-6, atol=1e-7)


# ---------------------------------------------------------------------------
# Random chains against the NumPy oracle.

CHAINS = [
    pytest.param(4, (), None, id="revolute"),
    pytest.param(5, (1, 3), None, id="mixed"),
    pytest.param(6, (0,), 7, id="prismatic-first-with-base"),
    pytest.param(3, (0, 1, 2), 8, id="all-prismatic-with-base"),
]


@pytest.mark.parametrize("n,prismatic,base_seed", CHAINS)
def test_random_chains_against_oracle(n, prismatic, base_seed):
    chain = random_chain(n, seed=n, prismatic=prismatic)
    base = None if base_seed is None else random_base(base_seed)
    q = np.random.default_rng(1).uniform(-2, 2, (6, n))
    gravity = np.array([0.3, -1.2, -9.81])
    M = rb.mass_matrix_batch_dh(**chain, q=q, base=base)
    G = rb.gravity_forces_batch_dh(**chain, q=q, gravity=gravity, base=base)
    M2, G2 = rb.mass_and_gravity_batch_dh(**chain, q=q, gravity=gravity, base=base)
    np.testing.assert_array_equal(M2, M)
    np.testing.assert_array_equal(G2, G)
    for s in range(len(q)):
        np.testing.assert_allclose(M[s], oracle_mass_matrix(chain, q[s], base), rtol=1e-6, atol=1e-7)
        np.testing.assert_allclose(G[s], oracle_gravity(chain, q[s], gravity, base), rtol=1e-6, atol=1e-6)
        # Exactly symmetric, positive definite.
        np.testing.assert_array_equal(M[s], M[s].T)
        assert np.linalg.eigvalsh(M[s]).min() > 0


def test_inverse_dynamics_is_mass_times_acceleration_plus_gravity():
    chain = random_chain(6, seed=3, prismatic=(2,))
    rng = np.random.default_rng(4)
    q, qdd = rng.uniform(-2, 2, (50, 6)), rng.normal(size=(50, 6))
    M, G = rb.mass_and_gravity_batch_dh(**chain, q=q, gravity=GRAVITY)
    tau = rb.inverse_dynamics_batch_dh(**chain, q=q, qdd=qdd, gravity=GRAVITY)
    np.testing.assert_allclose(tau, np.einsum("sij,sj->si", M, qdd) + G, rtol=1e-12, atol=1e-12)
    # Zero accelerations: exactly the gravity forces.
    np.testing.assert_array_equal(rb.inverse_dynamics_batch_dh(**chain, q=q, qdd=np.zeros_like(q), gravity=GRAVITY), G)


def coriolis_by_differences(chain, q, qd, h=1e-5):
    """C(q, qd) qd = dM/dt qd - 1/2 d(qd^T M qd)/dq, both by central differences of M."""
    n = len(q)
    mass = lambda x: rb.mass_matrix_batch_dh(**chain, q=x[None])[0]  # noqa: E731
    Mdot = (mass(q + h * qd) - mass(q - h * qd)) / (2 * h)
    grad = np.array([qd @ (mass(q + h * e) - mass(q - h * e)) @ qd / (2 * h) for e in np.eye(n)])
    return Mdot @ qd - 0.5 * grad


@pytest.mark.parametrize("prismatic", [(), (1, 4)])
def test_coriolis_against_central_difference(prismatic):
    chain = random_chain(5, seed=11, prismatic=prismatic)
    rng = np.random.default_rng(12)
    q, qd = rng.uniform(-2, 2, (5, 5)), rng.normal(size=(5, 5))
    C = rb.coriolis_forces_batch_dh(**chain, q=q, qd=qd)
    for s in range(len(q)):
        np.testing.assert_allclose(C[s], coriolis_by_differences(chain, q[s], qd[s]), rtol=1e-5, atol=1e-6)
    assert not rb.coriolis_forces_batch_dh(**chain, q=q, qd=np.zeros_like(q)).any()


def test_base_bottom_row_changes_nothing_and_rotating_base_and_gravity_together_keeps_forces():
    chain = random_chain(5, seed=5, prismatic=(2,))
    q = np.random.default_rng(6).uniform(-2, 2, (4, 5))
    base = random_base(9)
    odd = base.copy()
    odd[3] = [0.5, -2.0, 3.0, 7.0]
    for fn, extra in [(rb.mass_matrix_batch_dh, {}), (rb.gravity_forces_batch_dh, {"gravity": GRAVITY}),
                      (rb.coriolis_forces_batch_dh, {"qd": q[::-1].copy()})]:
        np.testing.assert_array_equal(fn(**chain, q=q, base=base, **extra), fn(**chain, q=q, base=odd, **extra))
    # Gravity seen from the chain's base is what counts.
    G_world = rb.gravity_forces_batch_dh(**chain, q=q, gravity=base[:3, :3] @ GRAVITY, base=base)
    np.testing.assert_allclose(G_world, rb.gravity_forces_batch_dh(**chain, q=q, gravity=GRAVITY), atol=1e-12)


def test_single_joint_forms():
    # One revolute joint: m |z x (p - o)|^2 + z^T I z; one prismatic joint: m, and -m (z . g).
    rev = dict(a=[0.7], alpha=[0.4], d=[0.1], theta=[0.2], joint_type=np.array([1], np.int8), offset=[0.0],
               masses=[2.0], center_of_mass=[[0.1, 0.2, 0.3]], inertias=np.diag([0.1, 0.2, 0.3])[None])
    q = np.array([[0.3], [1.2]])
    M = rb.mass_matrix_batch_dh(**rev, q=q)
    for s in range(2):
        T = link_frames({k: np.asarray(v) for k, v in rev.items()}, q[s])[0]
        p = T[:3, :3] @ [0.1, 0.2, 0.3] + T[:3, 3]
        Iw = T[:3, :3] @ np.diag([0.1, 0.2, 0.3]) @ T[:3, :3].T
        assert M[s, 0, 0] == pytest.approx(2.0 * np.sum(np.cross([0, 0, 1], p) ** 2) + Iw[2, 2], rel=1e-14)
    assert np.all(np.abs(rb.coriolis_forces_batch_dh(**rev, q=q, qd=[[3.0], [-2.0]])) < 1e-6)
    pri = dict(rev, joint_type=np.array([0], np.int8))
    base = random_base(2)
    M = rb.mass_matrix_batch_dh(**pri, q=q, base=base)
    G = rb.gravity_forces_batch_dh(**pri, q=q, gravity=GRAVITY, base=base)
    np.testing.assert_allclose(M[:, 0, 0], 2.0, rtol=1e-14)
    np.testing.assert_allclose(G[:, 0], -2.0 * base[:3, 2] @ GRAVITY, rtol=1e-14)


@pytest.mark.parametrize("code", [1, 2, -1, 127])
def test_every_nonzero_code_is_revolute(code):
    chain = random_chain(3, seed=1)
    q = np.random.default_rng(0).uniform(-1, 1, (3, 3))
    other = dict(chain, joint_type=np.full(3, code, dtype=np.int8))
    np.testing.assert_array_equal(rb.mass_matrix_batch_dh(**other, q=q), rb.mass_matrix_batch_dh(**chain, q=q))


def test_chain_without_joints():
    empty = dict(a=[], alpha=[], d=[], theta=[], joint_type=np.empty(0, np.int8), offset=[], masses=[],
                 center_of_mass=np.empty((0, 3)), inertias=np.empty((0, 3, 3)))
    q = np.empty((5, 0))
    assert rb.mass_matrix_batch_dh(**empty, q=q).shape == (5, 0, 0)
    assert rb.gravity_forces_batch_dh(**empty, q=q, gravity=GRAVITY).shape == (5, 0)
    assert rb.inverse_dynamics_batch_dh(**empty, q=q, qdd=q, gravity=GRAVITY).shape == (5, 0)
    assert rb.coriolis_forces_batch_dh(**empty, q=q, qd=q).shape == (5, 0)
    M, G = rb.mass_and_gravity_batch_dh(**empty, q=q, gravity=GRAVITY)
    assert M.shape == (5, 0, 0) and G.shape == (5, 0)


# ---------------------------------------------------------------------------
# Threads: a threaded batch equals row-by-row calls bit for bit.

def all_five(chain, q, qd, base):
    return [
        rb.mass_matrix_batch_dh(**chain, q=q, base=base),
        rb.gravity_forces_batch_dh(**chain, q=q, gravity=GRAVITY, base=base),
        rb.inverse_dynamics_batch_dh(**chain, q=q, qdd=qd, gravity=GRAVITY, base=base),
        rb.coriolis_forces_batch_dh(**chain, q=q, qd=qd, base=base),
        *rb.mass_and_gravity_batch_dh(**chain, q=q, gravity=GRAVITY, base=base),
    ]


def test_threaded_batch_equals_row_by_row_calls():
    chain = random_chain(7, seed=21, prismatic=(3,))
    rng = np.random.default_rng(22)
    q, qd = rng.uniform(-2, 2, (301, 7)), rng.normal(size=(301, 7))  # 301 * 49 > 4096: threaded
    base = random_base(3)
    batch = all_five(chain, q, qd, base)
    rows = [all_five(chain, q[s:s + 1], qd[s:s + 1], base) for s in range(len(q))]
    for f, result in enumerate(batch):
        np.testing.assert_array_equal(result, np.concatenate([r[f] for r in rows]))


# ---------------------------------------------------------------------------
# Pinocchio, built from the same DH parameters.

def pinocchio_model(chain, gravity, base):
    pin = pytest.importorskip("pinocchio")

    def se3(T):
        return pin.SE3(np.ascontiguousarray(T[:3, :3]), np.ascontiguousarray(T[:3, 3]))

    model = pin.Model()
    model.gravity.linear = np.asarray(gravity, dtype=float)
    placement, parent = se3(base), 0
    for i in range(len(chain["a"])):
        revolute = chain["joint_type"][i] != 0
        joint = pin.JointModelRZ() if revolute else pin.JointModelPZ()
        jid = model.addJoint(parent, joint, placement, f"joint{i}")
        # The joint moves about or along z; what follows it in the DH product is fixed.
        th = chain["theta"][i] + (chain["offset"][i] if revolute else 0.0)
        dd = chain["d"][i] + (0.0 if revolute else chain["offset"][i])
        static = link_frames(dict(a=[chain["a"][i]], alpha=[chain["alpha"][i]], d=[dd], theta=[th],
                                  joint_type=np.array([1], np.int8), offset=[0.0]), [0.0])[0]
        body = pin.Inertia(chain["masses"][i], chain["center_of_mass"][i], chain["inertias"][i])
        model.appendBodyToJoint(jid, body, se3(static))
        placement, parent = se3(static), jid
    return pin, model


def panda_chain(prismatic=()):
    rng = np.random.default_rng(31)
    chain = random_chain(7, seed=31, prismatic=prismatic)
    chain.update(a=np.array([0, 0, 0, 0.0825, -0.0825, 0, 0.088]),
                 alpha=np.array([0, -np.pi / 2, np.pi / 2, np.pi / 2, -np.pi / 2, np.pi / 2, np.pi / 2]),
                 d=np.array([0.333, 0, 0.316, 0, 0.384, 0, 0]), theta=rng.uniform(-0.2, 0.2, 7))
    return chain


@pytest.mark.parametrize("prismatic", [(), (2,)], ids=["revolute", "one-prismatic"])
def test_against_pinocchio(prismatic):
    chain = panda_chain(prismatic)
    base = random_base(5)
    gravity = np.array([0.0, 0.0, -9.81])
    pin, model = pinocchio_model(chain, gravity, base)
    data = model.createData()
    rng = np.random.default_rng(32)
    q, qd = rng.uniform(-2, 2, (20, 7)), rng.normal(size=(20, 7))
    M = rb.mass_matrix_batch_dh(**chain, q=q, base=base)
    G = rb.gravity_forces_batch_dh(**chain, q=q, gravity=gravity, base=base)
    C = rb.coriolis_forces_batch_dh(**chain, q=q, qd=qd, base=base)
    for s in range(len(q)):
        Mp = np.triu(pin.crba(model, data, q[s]).copy())
        Mp = Mp + np.triu(Mp, 1).T
        np.testing.assert_allclose(M[s], Mp, rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(G[s], pin.computeGeneralizedGravity(model, data, q[s]), rtol=1e-10, atol=1e-10)
        Cp = pin.computeCoriolisMatrix(model, data, q[s], qd[s]) @ qd[s]
        np.testing.assert_allclose(C[s], Cp, rtol=1e-6, atol=1e-6)


# ---------------------------------------------------------------------------
# Checks: every message, in order.

def good_args(fn_name, n=3, samples=4):
    chain = random_chain(n, seed=2)
    q = np.random.default_rng(3).uniform(-1, 1, (samples, n))
    extra = {
        "mass_matrix_batch_dh": {},
        "gravity_forces_batch_dh": {"gravity": GRAVITY.copy()},
        "inverse_dynamics_batch_dh": {"qdd": q.copy(), "gravity": GRAVITY.copy()},
        "coriolis_forces_batch_dh": {"qd": q.copy()},
        "mass_and_gravity_batch_dh": {"gravity": GRAVITY.copy()},
    }[fn_name]
    return dict(chain, q=q, **extra)


FUNCTIONS = ["mass_matrix_batch_dh", "gravity_forces_batch_dh", "inverse_dynamics_batch_dh",
             "coriolis_forces_batch_dh", "mass_and_gravity_batch_dh"]
NAN_ROW = np.array([[0.0, np.nan, 0.0]])

SHARED_ERRORS = [
    ({"a": np.zeros((3, 1))}, "DH and mass arrays must be 1D with the same length"),
    ({"alpha": np.zeros(2)}, "DH and mass arrays must be 1D with the same length"),
    ({"joint_type": np.ones(4, np.int8)}, "DH and mass arrays must be 1D with the same length"),
    ({"masses": np.ones(2)}, "DH and mass arrays must be 1D with the same length"),
    ({"masses": 1.0}, "DH and mass arrays must be 1D with the same length"),
    ({"center_of_mass": np.zeros((3, 2))}, "center_of_mass must have shape (n_joints, 3)"),
    ({"center_of_mass": np.zeros(9)}, "center_of_mass must have shape (n_joints, 3)"),
    ({"inertias": np.zeros((3, 9))}, "inertias must have shape (n_joints, 3, 3)"),
    ({"inertias": np.zeros((2, 3, 3))}, "inertias must have shape (n_joints, 3, 3)"),
    ({"q": np.zeros(3)}, "q must have shape (n_samples, n_joints)"),
    ({"q": np.zeros((0, 3))}, "q must have shape (n_samples, n_joints)"),
    ({"q": np.zeros((4, 2))}, "q must have shape (n_samples, n_joints)"),
    # Shapes before values: a NaN theta with a bad q is reported as q.
    ({"theta": [0.0, np.nan, 0.0], "q": np.zeros(3)}, "q must have shape (n_samples, n_joints)"),
    *[({name: [0.0, 0.0, np.inf]}, f"{name} must contain only finite values")
      for name in ("a", "alpha", "d", "theta", "offset", "masses")],
    ({"a": [np.nan] * 3, "masses": [np.nan] * 3}, "a must contain only finite values"),
    ({"center_of_mass": np.full((3, 3), np.nan)}, "center_of_mass must contain only finite values"),
    ({"inertias": np.full((3, 3, 3), -np.inf)}, "inertias must contain only finite values"),
    ({"q": np.full((4, 3), np.nan)}, "q must contain only finite values"),
    ({"base": "x"}, "base must be array-like"),
    ({"base": np.eye(4).ravel()}, "base must have shape (4, 4)"),
    ({"base": np.eye(4)[None]}, "base must have shape (4, 4)"),
    ({"base": np.diag([1.0, 1.0, np.inf, 1.0])}, "base must contain only finite values"),
]


@pytest.mark.parametrize("fn_name", FUNCTIONS)
@pytest.mark.parametrize("change,message", SHARED_ERRORS)
def test_shared_checks(fn_name, change, message):
    args = dict(good_args(fn_name), **change)
    with pytest.raises(ValueError) as info:
        getattr(rb, fn_name)(**args)
    assert str(info.value) == message


OWN_ERRORS = [
    ("gravity_forces_batch_dh", {"gravity": np.zeros((1, 3))}, "gravity must have shape (3,)"),
    ("gravity_forces_batch_dh", {"gravity": [0.0, np.nan, 0.0]}, "gravity must contain only finite values"),
    ("gravity_forces_batch_dh", {"gravity": [0.0, np.nan, 0.0], "base": "x"}, "gravity must contain only finite values"),
    ("mass_and_gravity_batch_dh", {"gravity": np.zeros(4)}, "gravity must have shape (3,)"),
    ("mass_and_gravity_batch_dh", {"gravity": [np.inf, 0, 0]}, "gravity must contain only finite values"),
    ("inverse_dynamics_batch_dh", {"qdd": np.zeros((3, 3))}, "qdd must have the same shape as q"),
    ("inverse_dynamics_batch_dh", {"qdd": np.zeros((4, 3, 1)), "gravity": np.zeros(2)},
     "qdd must have the same shape as q"),
    ("inverse_dynamics_batch_dh", {"gravity": np.zeros(2)}, "gravity must have shape (3,)"),
    ("inverse_dynamics_batch_dh", {"gravity": np.zeros(2), "qdd": np.full((4, 3), np.nan)},
     "gravity must have shape (3,)"),
    ("inverse_dynamics_batch_dh", {"qdd": np.full((4, 3), np.nan), "gravity": [np.nan] * 3},
     "qdd must contain only finite values"),
    ("inverse_dynamics_batch_dh", {"gravity": [np.nan] * 3}, "gravity must contain only finite values"),
    ("coriolis_forces_batch_dh", {"qd": np.zeros((4, 2)), "epsilon": 0.0}, "qd must have the same shape as q"),
    *[("coriolis_forces_batch_dh", {"epsilon": eps, "qd": np.full((4, 3), np.nan)},
       "epsilon must be a positive finite value")
      for eps in (0.0, -0.0, -1e-6, np.inf, np.nan)],
    ("coriolis_forces_batch_dh", {"qd": np.full((4, 3), np.inf)}, "qd must contain only finite values"),
    ("coriolis_forces_batch_dh", {"qd": np.full((4, 3), np.inf), "base": "x"}, "qd must contain only finite values"),
    ("mass_matrix_batch_dh", {"base": "x", "output": np.zeros(2, complex)}, "base must be array-like"),
]


@pytest.mark.parametrize("fn_name,change,message", OWN_ERRORS)
def test_function_checks(fn_name, change, message):
    args = dict(good_args(fn_name), **change)
    with pytest.raises(ValueError) as info:
        getattr(rb, fn_name)(**args)
    assert str(info.value) == message


def test_subnormal_epsilon_is_accepted():
    rb.coriolis_forces_batch_dh(**good_args("coriolis_forces_batch_dh"), epsilon=5e-324)


def test_unconvertible_arguments_raise_type_error():
    with pytest.raises(TypeError):
        rb.mass_matrix_batch_dh(**dict(good_args("mass_matrix_batch_dh"), joint_type=None))
    with pytest.raises(TypeError):
        rb.coriolis_forces_batch_dh(**good_args("coriolis_forces_batch_dh"), epsilon="small")


# ---------------------------------------------------------------------------
# Caller-provided outputs.

OUTPUTS = [  # function, output keyword, expected shape given (S, n)
    ("mass_matrix_batch_dh", "output", lambda S, n: (S, n, n)),
    ("gravity_forces_batch_dh", "output", lambda S, n: (S, n)),
    ("inverse_dynamics_batch_dh", "output", lambda S, n: (S, n)),
    ("coriolis_forces_batch_dh", "output", lambda S, n: (S, n)),
    ("mass_and_gravity_batch_dh", "matrix_output", lambda S, n: (S, n, n)),
    ("mass_and_gravity_batch_dh", "force_output", lambda S, n: (S, n)),
]


def pick(result, fn_name, key):
    if fn_name == "mass_and_gravity_batch_dh":
        return result[0] if key == "matrix_output" else result[1]
    return result


@pytest.mark.parametrize("fn_name,key,shape", OUTPUTS)
def test_output_filled_in_place_or_converted(fn_name, key, shape):
    args = good_args(fn_name)
    fn = getattr(rb, fn_name)
    expected = pick(fn(**args), fn_name, key)
    S, n = args["q"].shape
    # C-contiguous float64: filled in place and returned itself.
    out = np.full(shape(S, n), 123.0)
    got = pick(fn(**args, **{key: out}), fn_name, key)
    assert got is out
    np.testing.assert_array_equal(out, expected)
    # Safe casts, Fortran order and the other byte order: a new array; the caller's is untouched.
    for other in (np.zeros(shape(S, n), np.float32), np.zeros(shape(S, n), np.int32),
                  np.asfortranarray(np.zeros(shape(S, n))), np.zeros(shape(S, n), ">f8")):
        before = other.copy()
        got = pick(fn(**args, **{key: other}), fn_name, key)
        assert got is not other and got.dtype == np.float64 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(other, before)


@pytest.mark.parametrize("fn_name,key,shape", OUTPUTS)
def test_output_refused(fn_name, key, shape):
    args = good_args(fn_name)
    fn = getattr(rb, fn_name)
    S, n = args["q"].shape
    read_only = np.zeros(shape(S, n))
    read_only.flags.writeable = False
    cases = [
        (np.zeros(shape(S, n), complex), f"{key} must be a contiguous float64 NumPy array"),
        ("text", f"{key} must be a contiguous float64 NumPy array"),
        (np.zeros(shape(S, n) + (1,)), f"{key} has the wrong number of dimensions"),
        (np.zeros(shape(S, n)[:-1]), f"{key} has the wrong number of dimensions"),
        (np.zeros((S + 1,) + shape(S, n)[1:]), f"{key} has the wrong shape"),
        (np.zeros(shape(S, n)[:-1] + (n + 1,)), f"{key} has the wrong shape"),
        (read_only, None),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError) as info:
            fn(**args, **{key: bad})
        if message is not None:
            assert str(info.value) == message
    assert not read_only.any()


def test_force_output_checked_after_a_valid_matrix_output():
    args = good_args("mass_and_gravity_batch_dh")
    M = np.zeros((4, 3, 3))
    with pytest.raises(ValueError, match="^force_output has the wrong shape$"):
        rb.mass_and_gravity_batch_dh(**args, matrix_output=M, force_output=np.zeros((4, 4)))
    assert not M.any()


# ---------------------------------------------------------------------------
# Outputs that share memory with inputs: computed from the values passed in.

def test_output_that_is_an_input_gives_the_same_result():
    chain = random_chain(4, seed=41, prismatic=(1,))
    rng = np.random.default_rng(42)
    q, qd = rng.uniform(-2, 2, (300, 4)), rng.normal(size=(300, 4))  # threaded
    tau_ref = rb.inverse_dynamics_batch_dh(**chain, q=q, qdd=qd, gravity=GRAVITY)
    C_ref = rb.coriolis_forces_batch_dh(**chain, q=q, qd=qd)
    G_ref = rb.gravity_forces_batch_dh(**chain, q=q, gravity=GRAVITY)

    qdd = qd.copy()
    assert rb.inverse_dynamics_batch_dh(**chain, q=q, qdd=qdd, gravity=GRAVITY, output=qdd) is qdd
    np.testing.assert_array_equal(qdd, tau_ref)
    q2 = q.copy()
    np.testing.assert_array_equal(rb.inverse_dynamics_batch_dh(**chain, q=q2, qdd=qd, gravity=GRAVITY, output=q2),
                                  tau_ref)
    v = qd.copy()
    np.testing.assert_array_equal(rb.coriolis_forces_batch_dh(**chain, q=q, qd=v, output=v), C_ref)
    q3 = q.copy()
    np.testing.assert_array_equal(rb.gravity_forces_batch_dh(**chain, q=q3, gravity=GRAVITY, output=q3), G_ref)


def test_output_overlapping_an_input_shifted_by_rows():
    chain = random_chain(4, seed=43)
    rng = np.random.default_rng(44)
    q = rng.uniform(-2, 2, (300, 4))
    G_ref = rb.gravity_forces_batch_dh(**chain, q=q, gravity=GRAVITY)
    M_ref = rb.mass_matrix_batch_dh(**chain, q=q[:75])
    # q lives in rows 1.. of a buffer whose rows 0..-1 are the output.
    buf = np.vstack([np.zeros((1, 4)), q])
    out = buf[:-1]
    assert rb.gravity_forces_batch_dh(**chain, q=buf[1:], gravity=GRAVITY, output=out) is out
    np.testing.assert_array_equal(out, G_ref)
    # Chain parameters inside the output: the masses are the first entries of M.
    store = np.zeros((75, 4, 4))
    store.reshape(-1)[:4] = chain["masses"]
    qs = q[:75].copy()
    rb.mass_matrix_batch_dh(**dict(chain, masses=store.reshape(-1)[:4]), q=qs, output=store)
    np.testing.assert_array_equal(store, M_ref)


def test_overlapping_matrix_and_force_outputs_are_refused():
    args = good_args("mass_and_gravity_batch_dh")
    M = np.zeros((4, 3, 3))
    with pytest.raises(ValueError, match="^force_output must not overlap an input or another output$"):
        rb.mass_and_gravity_batch_dh(**args, matrix_output=M, force_output=M.reshape(-1)[6:18].reshape(4, 3))
    # A strided view is converted to a new array, so it shares nothing and is accepted.
    M2, G2 = rb.mass_and_gravity_batch_dh(**args, matrix_output=M, force_output=M[:, 0, :])
    assert M2 is M and not np.shares_memory(G2, M)


def test_chain_without_joints_and_vast_row_count_returns_at_once(child):
    # The results hold no values however many rows there are; no row may be walked.
    result = child("""
        import numpy as np
        from quillnest.robotics import _rigidbody as rb
        empty = dict(a=[], alpha=[], d=[], theta=[], joint_type=np.empty(0, np.int8), offset=[], masses=[],
                     center_of_mass=np.empty((0, 3)), inertias=np.empty((0, 3, 3)))
        q = np.empty((2**59, 0))
        g = [0.0, 0.0, -9.81]
        shapes = [rb.mass_matrix_batch_dh(**empty, q=q).shape,
                  rb.gravity_forces_batch_dh(**empty, q=q, gravity=g).shape,
                  rb.inverse_dynamics_batch_dh(**empty, q=q, qdd=q, gravity=g).shape,
                  rb.coriolis_forces_batch_dh(**empty, q=q, qd=q).shape,
                  *[r.shape for r in rb.mass_and_gravity_batch_dh(**empty, q=q, gravity=g)]]
        print(shapes)
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    S = 2**59
    assert result.stdout.strip() == str([(S, 0, 0), (S, 0), (S, 0), (S, 0), (S, 0, 0), (S, 0)])


def test_unsymmetric_inertia_counts_by_its_symmetric_part():
    chain = random_chain(5, seed=51, prismatic=(2,))
    rng = np.random.default_rng(52)
    skewed = dict(chain, inertias=chain["inertias"] + rng.normal(size=(5, 3, 3)))
    symmetric = dict(chain, inertias=(skewed["inertias"] + skewed["inertias"].transpose(0, 2, 1)) / 2)
    q, qd = rng.uniform(-2, 2, (4, 5)), rng.normal(size=(4, 5))
    M = rb.mass_matrix_batch_dh(**skewed, q=q)
    for s in range(len(q)):
        np.testing.assert_array_equal(M[s], M[s].T)
        np.testing.assert_allclose(M[s], oracle_mass_matrix(symmetric, q[s]), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(rb.coriolis_forces_batch_dh(**skewed, q=q, qd=qd),
                               rb.coriolis_forces_batch_dh(**symmetric, q=q, qd=qd), rtol=1e-7, atol=1e-8)


@pytest.mark.parametrize("S", [1, 3, 5, 8, 4099])
def test_each_row_is_computed_as_if_alone(S):
    # Rows share vector registers and threads; no row may depend on its neighbours,
    # nor on where in a group of rows (or in the short last group) it falls.
    chain = random_chain(6, 11, prismatic=(2,))
    rng = np.random.default_rng(S)
    q, qd, qdd = (rng.uniform(-2, 2, size=(S, 6)) for _ in range(3))
    gravity, base = np.array([0.3, -0.2, -9.8]), random_base(4)
    batch = [rb.mass_matrix_batch_dh(**chain, q=q, base=base),
             rb.gravity_forces_batch_dh(**chain, q=q, gravity=gravity, base=base),
             rb.inverse_dynamics_batch_dh(**chain, q=q, qdd=qdd, gravity=gravity, base=base),
             rb.coriolis_forces_batch_dh(**chain, q=q, qd=qd, base=base)]
    for s in sorted({0, S // 2, S - 1}):
        row = slice(s, s + 1)
        alone = [rb.mass_matrix_batch_dh(**chain, q=q[row], base=base),
                 rb.gravity_forces_batch_dh(**chain, q=q[row], gravity=gravity, base=base),
                 rb.inverse_dynamics_batch_dh(**chain, q=q[row], qdd=qdd[row], gravity=gravity, base=base),
                 rb.coriolis_forces_batch_dh(**chain, q=q[row], qd=qd[row], base=base)]
        for whole, single in zip(batch, alone):
            assert whole[s].tobytes() == single[0].tobytes()



# ---------------------------------------------------------------------------
# Memory: the row loops' scratch grows as n^2 per chunk while q and the forces
# grow as n, so a long chain can need far more scratch than its arguments and
# result take. That scratch is made before any row runs: MemoryError, and the
# process goes on.

@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocations fail under an address-space limit")
@pytest.mark.parametrize("fn_name", ["inverse_dynamics_batch_dh", "coriolis_forces_batch_dh"])
@pytest.mark.parametrize("S", [1, 8], ids=["one-chunk", "chunks"])
def test_scratch_beyond_memory_is_memory_error(child, fn_name, S):
    proc = child(f"""
        import resource
        import numpy as np
        from quillnest.robotics import _rigidbody as rb

        def chain(n):
            rng = np.random.default_rng(n)
            return dict(a=rng.uniform(-0.5, 0.5, n), alpha=rng.uniform(-3, 3, n), d=rng.uniform(-0.5, 0.5, n),
                        theta=rng.uniform(-3, 3, n), joint_type=np.ones(n, np.int8), offset=np.zeros(n),
                        masses=np.ones(n), center_of_mass=np.zeros((n, 3)), inertias=np.tile(np.eye(3), (n, 1, 1)))

        def call(n):
            q = np.full(({S}, n), 0.25)
            extra = dict(qdd=q, gravity=[0.0, 0.0, -9.81]) if {fn_name!r} == "inverse_dynamics_batch_dh" else dict(qd=q)
            return rb.{fn_name}(**chain(n), q=q, **extra)

        small = call(5)
        # 20000 joints: 12.8 GB of n x n vectors per chunk; arguments and result about 5 MB.
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 2**30, hard))
        try:
            call(20000)
        except MemoryError:
            pass
        else:
            raise SystemExit("no MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert call(5).tobytes() == small.tobytes()
        print("OK")
    """)
    assert proc.returncode == 0 and "OK" in proc.stdout, proc.stderr


# ---------------------------------------------------------------------------
# Python code run in the middle of a call (a later argument's conversion, the
# base's or an output's __array__) sets an array taken earlier to int8, the same
# bytes read as eight times as many elements, with the growth moved to the first
# axis so every extent check would still pass: refused, never read.

MIDCALL = [  # function, the array changed, the argument whose conversion changes it
    ("mass_matrix_batch_dh", "q", "base"),
    ("mass_matrix_batch_dh", "inertias", "output"),
    ("gravity_forces_batch_dh", "gravity", "base"),
    ("inverse_dynamics_batch_dh", "qdd", "output"),
    ("coriolis_forces_batch_dh", "center_of_mass", "epsilon"),
    ("coriolis_forces_batch_dh", "qd", "base"),
    ("mass_and_gravity_batch_dh", "joint_type", "matrix_output"),
    ("mass_and_gravity_batch_dh", "matrix_output", "force_output"),
]

# The arguments after q, with the outputs' shapes given (S, n).
LATER_ARGUMENTS = {
    "mass_matrix_batch_dh": {"base": None, "output": "S, n, n"},
    "gravity_forces_batch_dh": {"gravity": None, "base": None, "output": "S, n"},
    "inverse_dynamics_batch_dh": {"qdd": None, "gravity": None, "base": None, "output": "S, n"},
    "coriolis_forces_batch_dh": {"qd": None, "base": None, "epsilon": None, "output": "S, n"},
    "mass_and_gravity_batch_dh": {"gravity": None, "base": None, "matrix_output": "S, n, n", "force_output": "S, n"},
}


@pytest.mark.parametrize("fn_name,victim,hook", MIDCALL)
def test_array_changed_in_the_middle_of_a_call_is_refused(child, fn_name, victim, hook):
    later = ", ".join(f"{k}=np.zeros(({shape}))" if shape else f"{k}={k}"
                      for k, shape in LATER_ARGUMENTS[fn_name].items())
    proc = child(f"""
        import warnings
        import numpy as np
        from quillnest.robotics import _rigidbody as rb
        warnings.simplefilter("ignore")  # setting .dtype is deprecated
        S, n = 300, 6
        rng = np.random.default_rng(0)
        qdd, qd, gravity, base, epsilon = np.ones((S, n)), np.ones((S, n)), np.array([0, 0, -9.81]), np.eye(4), 1e-6
        args = dict(a=rng.normal(size=n), alpha=rng.normal(size=n), d=rng.normal(size=n), theta=rng.normal(size=n),
                    joint_type=np.ones(n, np.int8), offset=rng.normal(size=n), masses=np.ones(n),
                    center_of_mass=rng.normal(size=(n, 3)), inertias=np.tile(np.eye(3), (n, 1, 1)),
                    q=rng.normal(size=(S, n)), {later})
        victim = args[{victim!r}]

        def change():
            if victim.dtype == np.int8:
                victim.dtype = np.uint8
                return
            victim.dtype = np.int8
            if victim.ndim > 1:  # the same bytes: (S, 8n) -> (8S, n)
                victim.resize((victim.shape[0] * 8,) + victim.shape[1:-1] + (victim.shape[-1] // 8,), refcheck=False)

        class Hook:
            def __init__(self, value):
                self.value = value
            def __array__(self, dtype=None, copy=None):
                change()
                return np.asarray(self.value, dtype=dtype)
            def __float__(self):
                change()
                return self.value

        args[{hook!r}] = Hook(args[{hook!r}])
        try:
            rb.{fn_name}(**args)
        except RuntimeError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"{victim} was changed during the call"
