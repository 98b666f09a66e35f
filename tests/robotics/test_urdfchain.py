import os
import pathlib

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

from quillnest.robotics import _dhchain, _urdfchain as U

FIXED, REVOLUTE, PRISMATIC = 0, 1, 2
G_DOWN = np.array([0.0, 0.0, -9.81])


# --------------------------------------------------------------------------
# Chains and a plain oracle


def random_chain(codes, seed=0):
    rng = np.random.default_rng(seed)
    m = len(codes)
    return dict(
        origin_xyz=rng.uniform(-0.4, 0.4, size=(m, 3)),
        origin_rpy=rng.uniform(-np.pi, np.pi, size=(m, 3)),
        axis=rng.normal(size=(m, 3)) * rng.uniform(0.2, 3.0, size=(m, 1)),
        joint_type=np.array(codes, dtype=np.int8),
    )


def random_masses(m, seed=1):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(m, 3, 3))
    return dict(
        masses=rng.uniform(0.3, 2.0, size=m),
        center_of_mass=rng.uniform(-0.1, 0.1, size=(m, 3)),
        inertias=A @ A.transpose(0, 2, 1) * 0.05 + 0.01 * np.eye(3),
    )


def homogeneous(R, t):
    T = np.eye(4)
    T[:3, :3], T[:3, 3] = R, t
    return T


def oracle_frames(chain, q_row, base=None, tool=None):
    """Frames 0..m (+ tool) written out plainly with SciPy rotations."""
    T = np.eye(4) if base is None else np.asarray(base, float)
    frames, origins, axes = [T], [], []
    col = 0
    for j, code in enumerate(chain["joint_type"]):
        R = Rotation.from_euler("xyz", chain["origin_rpy"][j]).as_matrix()  # Rz(yaw) Ry(pitch) Rx(roll)
        T = T @ homogeneous(R, chain["origin_xyz"][j])
        if code != FIXED:
            k = chain["axis"][j] / np.linalg.norm(chain["axis"][j])
            origins.append(T[:3, 3].copy())
            axes.append(T[:3, :3] @ k)
            v = q_row[col]
            col += 1
            if code == REVOLUTE:
                T = T @ homogeneous(Rotation.from_rotvec(v * k).as_matrix(), np.zeros(3))
            else:
                T = T @ homogeneous(np.eye(3), v * k)
        frames.append(T)
    if tool is not None:
        frames.append(T @ np.asarray(tool, float))
    return frames, origins, axes


def oracle_jacobian(chain, q_row, base=None, tool=None):
    frames, origins, axes = oracle_frames(chain, q_row, base, tool)
    p = frames[-1][:3, 3]
    codes = [c for c in chain["joint_type"] if c != FIXED]
    J = np.zeros((6, len(codes)))
    for i, code in enumerate(codes):
        if code == REVOLUTE:
            J[:3, i], J[3:, i] = np.cross(axes[i], p - origins[i]), axes[i]
        else:
            J[:3, i] = axes[i]
    return J


def random_base(seed=5):
    rng = np.random.default_rng(seed)
    return homogeneous(Rotation.random(random_state=seed).as_matrix(), rng.normal(size=3))


CODES = [REVOLUTE, FIXED, PRISMATIC, REVOLUTE, REVOLUTE, FIXED, PRISMATIC, REVOLUTE, FIXED]


# --------------------------------------------------------------------------
# Kinematics


@pytest.mark.parametrize("with_base", [False, True])
@pytest.mark.parametrize("with_tool", [False, True])
def test_kinematics_match_plain_oracle(with_base, with_tool):
    chain = random_chain(CODES, seed=3)
    n = sum(c != FIXED for c in CODES)
    q = np.random.default_rng(4).uniform(-2, 2, size=(6, n))
    base = random_base() if with_base else None
    tool = homogeneous(Rotation.random(random_state=9).as_matrix(), [0.1, -0.2, 0.3]) if with_tool else None
    T = U.forward_kinematics_batch_urdf(**chain, q=q, base=base, tool=tool)
    P = U.chain_positions_batch_urdf(**chain, q=q, base=base, tool=tool)
    J = U.geometric_jacobian_batch_urdf(**chain, q=q, base=base, tool=tool)
    assert T.shape == (6, 4, 4) and P.shape == (6, len(CODES) + 1 + with_tool, 3) and J.shape == (6, 6, n)
    for s in range(len(q)):
        frames, _, _ = oracle_frames(chain, q[s], base, tool)
        np.testing.assert_allclose(T[s], frames[-1], atol=1e-12)
        np.testing.assert_allclose(P[s], [F[:3, 3] for F in frames], atol=1e-12)
        np.testing.assert_allclose(J[s], oracle_jacobian(chain, q[s], base, tool), atol=1e-12)


def dh_as_urdf(a, alpha, d, theta, joint_type, offset):
    """Each DH joint as a moving joint about z after Rz(theta), then a fixed joint Tz(d) Tx(a) Rx(alpha)."""
    xyz, rpy, axis, codes = [], [], [], []
    for i in range(len(a)):
        xyz += [[0, 0, 0], [a[i], 0, d[i]]]
        rpy += [[0, 0, theta[i]], [alpha[i], 0, 0]]
        axis += [[0, 0, 1], [0, 0, 0]]
        codes += [PRISMATIC if joint_type[i] == 0 else REVOLUTE, FIXED]
    return dict(origin_xyz=np.array(xyz, float), origin_rpy=np.array(rpy, float), axis=np.array(axis, float),
                joint_type=np.array(codes, np.int8))


def test_chain_built_from_dh_matches_dhchain():
    rng = np.random.default_rng(7)
    n = 6
    dh = dict(a=rng.normal(size=n), alpha=rng.normal(size=n), d=rng.normal(size=n), theta=rng.normal(size=n),
              joint_type=np.array([1, 0, 1, 1, 0, 1], np.int8), offset=rng.normal(size=n))
    q = rng.uniform(-2, 2, size=(50, n))
    base, tool = random_base(), homogeneous(Rotation.random(random_state=2).as_matrix(), [0, 0, 0.2])
    chain = dh_as_urdf(**dh)
    qu = q + dh["offset"]
    np.testing.assert_allclose(U.forward_kinematics_batch_urdf(**chain, q=qu, base=base, tool=tool),
                               _dhchain.forward_kinematics_batch_dh(**dh, q=q, base=base, tool=tool), atol=1e-12)
    np.testing.assert_allclose(U.geometric_jacobian_batch_urdf(**chain, q=qu, base=base, tool=tool),
                               _dhchain.geometric_jacobian_batch_dh(**dh, q=q, base=base, tool=tool), atol=1e-12)
    # Frame i of the DH chain is the frame after the i-th fixed joint here.
    P = U.chain_positions_batch_urdf(**chain, q=qu, base=base, tool=tool)
    Pdh = _dhchain.chain_positions_batch_dh(**dh, q=q, base=base, tool=tool)
    np.testing.assert_allclose(P[:, list(range(0, 2 * n + 1, 2)) + [2 * n + 1]], Pdh, atol=1e-12)


def test_axis_length_and_motion():
    # A prismatic joint of axis (0, 0, 2) and value 1 moves its frame by 1.
    chain = dict(origin_xyz=np.zeros((1, 3)), origin_rpy=np.zeros((1, 3)), axis=[[0, 0, 2.0]],
                 joint_type=np.array([PRISMATIC], np.int8))
    np.testing.assert_array_equal(U.chain_positions_batch_urdf(**chain, q=[[1.0]])[0], [[0, 0, 0], [0, 0, 1]])
    # Scaling every axis by a positive factor changes nothing beyond rounding.
    chain = random_chain(CODES, seed=11)
    q = np.random.default_rng(1).normal(size=(4, 6))
    scaled = dict(chain, axis=chain["axis"] * np.linspace(1e-3, 1e3, len(CODES))[:, None])
    for fn in (U.forward_kinematics_batch_urdf, U.geometric_jacobian_batch_urdf, U.chain_positions_batch_urdf):
        np.testing.assert_allclose(fn(**scaled, q=q), fn(**chain, q=q), atol=1e-12)
    # Values of zero leave every origin transform as it is.
    zero = U.forward_kinematics_batch_urdf(**chain, q=np.zeros((1, 6)))[0]
    fixed = dict(chain, joint_type=np.zeros(len(CODES), np.int8))
    np.testing.assert_allclose(zero, U.forward_kinematics_batch_urdf(**fixed, q=np.zeros((1, 0)))[0], atol=1e-14)


def plain_product(A, B):
    """4x4 product with every term summed, so inf * 0 gives NaN as in any plain matrix product."""
    return np.array([[sum(float(A[r][u]) * float(B[u][c]) for u in range(4)) for c in range(4)] for r in range(4)])


@pytest.mark.parametrize("code,axis,n", [(FIXED, [0, 0, 0], 0), (REVOLUTE, [0, 0, 1.0], 1), (PRISMATIC, [1.0, 0, 0], 1)])
def test_overflowed_frame_goes_through_every_joint_product(code, axis, n):
    # The origin overflows the frame's translation; the joint's own product (identity
    # for a fixed joint, or a moving joint at 0) then spreads inf * 0 as NaN.
    base = np.eye(4)
    base[0, 3] = 1e308
    chain = dict(origin_xyz=[[1e308, 0, 0]], origin_rpy=np.zeros((1, 3)), axis=[axis],
                 joint_type=np.array([code], np.int8))
    O = np.eye(4)
    O[0, 3] = 1e308
    expected = plain_product(plain_product(base, O), np.eye(4))
    q = np.zeros((1, n))
    np.testing.assert_array_equal(U.forward_kinematics_batch_urdf(**chain, q=q, base=base)[0], expected)
    P = U.chain_positions_batch_urdf(**chain, q=q, base=base)[0]
    np.testing.assert_array_equal(P[1], expected[:3, 3])


def test_empty_and_fixed_only_chains():
    empty = dict(origin_xyz=np.zeros((0, 3)), origin_rpy=np.zeros((0, 3)), axis=np.zeros((0, 3)),
                 joint_type=np.zeros(0, np.int8))
    base, tool = random_base(), random_base(6)
    q = np.zeros((3, 0))
    np.testing.assert_allclose(U.forward_kinematics_batch_urdf(**empty, q=q, base=base, tool=tool),
                               np.broadcast_to(base @ tool, (3, 4, 4)), atol=1e-14)
    assert U.chain_positions_batch_urdf(**empty, q=q, tool=tool).shape == (3, 2, 3)
    assert U.geometric_jacobian_batch_urdf(**empty, q=q).shape == (3, 6, 0)
    chain = dict(random_chain([FIXED] * 4), axis=np.zeros((4, 3)))  # fixed axes are never used
    P = U.chain_positions_batch_urdf(**chain, q=q)
    frames, _, _ = oracle_frames(chain, [])
    np.testing.assert_allclose(P[1], [F[:3, 3] for F in frames], atol=1e-14)
    assert U.geometric_jacobian_batch_urdf(**chain, q=q).shape == (3, 6, 0)
    M, G, C = U.spatial_dynamics_batch_urdf(**chain, **random_masses(4), q=q, qd=q, gravity=G_DOWN,
                                           compute_coriolis=True)
    assert M.shape == (3, 0, 0) and G.shape == (3, 0) and C.shape == (3, 0)
    assert U.inverse_dynamics_batch_urdf(**chain, **random_masses(4), q=q, qd=q, qdd=q, gravity=G_DOWN).shape == (3, 0)


def test_results_without_columns_need_no_row_work(child):
    # A (10**15, 0) q is a valid zero-byte array: the results over moving joints hold
    # nothing, so there must be no walk over 10**15 rows.
    result = child("""
        import numpy as np
        from quillnest.robotics import _urdfchain as U
        chain = dict(origin_xyz=np.zeros((3, 3)), origin_rpy=np.zeros((3, 3)), axis=np.zeros((3, 3)),
                     joint_type=np.zeros(3, np.int8), masses=np.ones(3), center_of_mass=np.zeros((3, 3)),
                     inertias=np.zeros((3, 3, 3)))
        q = np.zeros((10**15, 0))
        kin = {k: chain[k] for k in ("origin_xyz", "origin_rpy", "axis", "joint_type")}
        print(U.geometric_jacobian_batch_urdf(**kin, q=q).shape)
        print([x.shape for x in U.spatial_dynamics_batch_urdf(**chain, q=q, qd=q, gravity=np.zeros(3),
                                                                compute_coriolis=True)])
        print(U.inverse_dynamics_batch_urdf(**chain, q=q, qd=q, qdd=q, gravity=np.zeros(3)).shape)
    """, timeout=120)
    S = 10**15
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == [str((S, 6, 0)), str([(S, 0, 0), (S, 0), (S, 0)]), str((S, 0))]


def test_base_and_tool_bottom_rows():
    chain = random_chain(CODES, seed=2)
    q = np.random.default_rng(0).normal(size=(2, 6))
    base = random_base()
    odd = base.copy()
    odd[3] = [0.5, -1.0, 2.0, 3.0]
    T, T_odd = (U.forward_kinematics_batch_urdf(**chain, q=q, base=b) for b in (base, odd))
    np.testing.assert_array_equal(T[:, :3], T_odd[:, :3])
    assert not np.allclose(T[:, 3], T_odd[:, 3])
    tool = np.eye(4)
    tool[3] = [0.1, 0.2, 0.3, 1.0]
    Tt = U.forward_kinematics_batch_urdf(**chain, q=q, tool=tool)
    np.testing.assert_allclose(Tt, U.forward_kinematics_batch_urdf(**chain, q=q) @ tool, atol=1e-14)
    masses = random_masses(len(CODES))
    # The dynamics read only the top three rows of the frames.
    for b in (base, odd):
        b_dyn = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, gravity=G_DOWN, base=b,
                                              compute_coriolis=True)
        b_tau = U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, qdd=q, gravity=G_DOWN, base=b)
        if b is base:
            ref_dyn, ref_tau = b_dyn, b_tau
    for x, y in zip(ref_dyn + (ref_tau,), b_dyn + (b_tau,)):
        np.testing.assert_array_equal(x, y)


# --------------------------------------------------------------------------
# Dynamics


def test_equations_of_motion_agree():
    """tau of the Newton-Euler pass = M qdd + C + G of the Jacobian-sum pass."""
    chain = random_chain(CODES, seed=21)
    masses = random_masses(len(CODES), seed=22)
    rng = np.random.default_rng(23)
    q, qd, qdd = (rng.uniform(-1.5, 1.5, size=(12, 6)) for _ in range(3))
    base = random_base()
    M, G, C = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=G_DOWN, compute_coriolis=True,
                                            base=base)
    tau = U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd, gravity=G_DOWN, base=base)
    np.testing.assert_array_equal(M, M.transpose(0, 2, 1))
    assert np.all(np.linalg.eigvalsh(M) > 0)
    np.testing.assert_allclose(tau, np.einsum("sij,sj->si", M, qdd) + C + G, rtol=1e-6, atol=1e-6)
    # Without velocities and accelerations tau is G; without gravity and velocities it is M qdd.
    zero = np.zeros_like(q)
    np.testing.assert_allclose(U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=zero, qdd=zero,
                                                             gravity=G_DOWN, base=base), G, atol=1e-10)
    np.testing.assert_allclose(U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=zero, qdd=qdd,
                                                             gravity=np.zeros(3), base=base),
                               np.einsum("sij,sj->si", M, qdd), atol=1e-10)
    _, _, C0 = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=zero, gravity=G_DOWN, compute_coriolis=True)
    _, _, C_off = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=G_DOWN)
    assert not C0.any() and not C_off.any()


def test_planar_two_link_closed_form():
    l1, lc1, lc2, m1, m2, I1, I2, g = 1.0, 0.4, 0.3, 2.0, 1.5, 0.2, 0.1, 9.81
    chain = dict(origin_xyz=[[0, 0, 0], [l1, 0, 0]], origin_rpy=np.zeros((2, 3)), axis=[[0, 0, 1], [0, 0, 1]],
                 joint_type=np.array([1, 1], np.int8))
    masses = dict(masses=[m1, m2], center_of_mass=[[lc1, 0, 0], [lc2, 0, 0]],
                  inertias=[np.diag([0.7, 0.9, I1]), np.diag([0.4, 0.6, I2])])
    rng = np.random.default_rng(0)
    q, qd, qdd = (rng.uniform(-2, 2, size=(5, 2)) for _ in range(3))
    gravity = np.array([0, -g, 0])
    M, G, C = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=gravity, compute_coriolis=True)
    tau = U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd, gravity=gravity)
    c2, s2 = np.cos(q[:, 1]), np.sin(q[:, 1])
    M11 = m1 * lc1**2 + I1 + m2 * (l1**2 + lc2**2 + 2 * l1 * lc2 * c2) + I2
    M12 = m2 * (lc2**2 + l1 * lc2 * c2) + I2
    M22 = np.full(5, m2 * lc2**2 + I2)
    h = m2 * l1 * lc2 * s2
    C_ref = np.stack([-h * (2 * qd[:, 0] * qd[:, 1] + qd[:, 1] ** 2), h * qd[:, 0] ** 2], axis=1)
    G_ref = np.stack([(m1 * lc1 + m2 * l1) * g * np.cos(q[:, 0]) + m2 * lc2 * g * np.cos(q.sum(1)),
                      m2 * lc2 * g * np.cos(q.sum(1))], axis=1)
    M_ref = np.stack([np.stack([M11, M12], 1), np.stack([M12, M22], 1)], 1)
    np.testing.assert_allclose(M, M_ref, atol=1e-12)
    np.testing.assert_allclose(G, G_ref, atol=1e-12)
    np.testing.assert_allclose(C, C_ref, atol=1e-7)
    np.testing.assert_allclose(tau, np.einsum("sij,sj->si", M_ref, qdd) + C_ref + G_ref, atol=1e-12)


def test_fixed_payload_adds_to_moving_joints():
    """A payload after a fixed joint acts like the same mass rigidly added to the last moving link."""
    chain = random_chain([REVOLUTE, PRISMATIC, REVOLUTE, FIXED], seed=4)
    chain["origin_rpy"][3] = 0.0
    masses = random_masses(4, seed=8)
    merged = dict(origin_xyz=chain["origin_xyz"][:3], origin_rpy=chain["origin_rpy"][:3], axis=chain["axis"][:3],
                  joint_type=chain["joint_type"][:3])
    # Two point masses on link 2: its own and the payload's at the fixed joint's origin plus its com.
    merged_masses = {k: v[:3].copy() for k, v in masses.items()}
    m_a, m_b = masses["masses"][2], masses["masses"][3]
    c_a, c_b = masses["center_of_mass"][2], chain["origin_xyz"][3] + masses["center_of_mass"][3]
    c = (m_a * c_a + m_b * c_b) / (m_a + m_b)
    shift = lambda mass, r: mass * (r @ r * np.eye(3) - np.outer(r, r))  # noqa: E731
    merged_masses["masses"][2] = m_a + m_b
    merged_masses["center_of_mass"][2] = c
    merged_masses["inertias"][2] = (masses["inertias"][2] + shift(m_a, c_a - c) + masses["inertias"][3]
                                    + shift(m_b, c_b - c))
    q = np.random.default_rng(3).normal(size=(4, 3))
    a = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, gravity=G_DOWN, compute_coriolis=True)
    b = U.spatial_dynamics_batch_urdf(**merged, **merged_masses, q=q, qd=q, gravity=G_DOWN, compute_coriolis=True)
    for x, y in zip(a, b):
        np.testing.assert_allclose(x, y, atol=1e-7)
    np.testing.assert_allclose(U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, qdd=q, gravity=G_DOWN),
                               U.inverse_dynamics_batch_urdf(**merged, **merged_masses, q=q, qd=q, qdd=q,
                                                             gravity=G_DOWN), atol=1e-10)


def test_zero_masses_give_zero_forces():
    chain = random_chain(CODES)
    zero = dict(masses=np.zeros(9), center_of_mass=np.ones((9, 3)), inertias=np.zeros((9, 3, 3)))
    q = np.ones((2, 6))
    M, G, C = U.spatial_dynamics_batch_urdf(**chain, **zero, q=q, qd=q, gravity=G_DOWN, compute_coriolis=True)
    assert not M.any() and not G.any() and not C.any()
    assert not U.inverse_dynamics_batch_urdf(**chain, **zero, q=q, qd=q, qdd=q, gravity=G_DOWN).any()


# --------------------------------------------------------------------------
# Threads: a threaded batch equals its rows computed one at a time, bit for bit


def test_threaded_batch_equals_rows():
    chain = random_chain(CODES, seed=31)
    masses = random_masses(len(CODES))
    rng = np.random.default_rng(32)
    S = 700  # 700 rows x 9 path joints (x 6 for the dynamics) is well past the serial threshold
    q, qd, qdd = (rng.uniform(-2, 2, size=(S, 6)) for _ in range(3))
    tool = random_base(3)
    calls = {
        "fk": lambda q, qd, qdd: U.forward_kinematics_batch_urdf(**chain, q=q, tool=tool),
        "pos": lambda q, qd, qdd: U.chain_positions_batch_urdf(**chain, q=q, tool=tool),
        "jac": lambda q, qd, qdd: U.geometric_jacobian_batch_urdf(**chain, q=q, tool=tool),
        "dyn": lambda q, qd, qdd: np.concatenate([x.reshape(len(q), -1) for x in U.spatial_dynamics_batch_urdf(
            **chain, **masses, q=q, qd=qd, gravity=G_DOWN, compute_coriolis=True)], axis=1),
        "rnea": lambda q, qd, qdd: U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd,
                                                                 gravity=G_DOWN),
    }
    for name, fn in calls.items():
        rows = S if name != "dyn" else 120
        batch = fn(q[:rows], qd[:rows], qdd[:rows])
        one_by_one = np.concatenate([fn(q[s:s + 1], qd[s:s + 1], qdd[s:s + 1]) for s in range(rows)])
        assert np.array_equal(batch, one_by_one), name


# --------------------------------------------------------------------------
# Input checks, in order


def good_dynamics(**over):
    args = dict(random_chain(CODES), **random_masses(len(CODES)), q=np.zeros((2, 6)), qd=np.zeros((2, 6)),
                gravity=G_DOWN)
    args.update(over)
    return args


def with_nan(shape, at=-1):
    x = np.zeros(shape)
    x.reshape(-1)[at] = np.nan
    return x


KIN_ERRORS = [
    (dict(origin_xyz=np.zeros((9, 2))), "URDF chain arrays have invalid shapes"),
    (dict(origin_rpy=np.zeros(27)), "URDF chain arrays have invalid shapes"),
    (dict(axis=np.zeros((9, 3, 1))), "URDF chain arrays have invalid shapes"),
    (dict(joint_type=np.ones((9, 1), np.int8)), "URDF chain arrays have invalid shapes"),
    (dict(origin_xyz=None), "URDF chain arrays have invalid shapes"),
    (dict(axis=np.ones((8, 3))), "URDF chain arrays must have the same path length"),
    (dict(joint_type=np.ones(10, np.int8)), "URDF chain arrays must have the same path length"),
    (dict(joint_type=np.array([1, 0, 2, 1, 1, 0, 2, 3, 0], np.int8)), "URDF joint type codes must be 0, 1, or 2"),
    (dict(joint_type=np.array([1, 0, 2, 1, 1, 0, 2, -1, 0], np.int8)), "URDF joint type codes must be 0, 1, or 2"),
    # The code check comes before q's: 9 joints with a bad code and a q of the wrong width.
    (dict(joint_type=np.full(9, 7, np.int8), q=np.zeros((2, 1))), "URDF joint type codes must be 0, 1, or 2"),
    (dict(q=np.zeros((0, 6))), "q must have shape (n_samples, n_active_joints)"),
    (dict(q=np.zeros(6)), "q must have shape (n_samples, n_active_joints)"),
    (dict(q=np.zeros((2, 7))), "q must have shape (n_samples, n_active_joints)"),
    (dict(origin_xyz=with_nan((9, 3))), "origin_xyz must contain only finite values"),
    (dict(origin_rpy=with_nan((9, 3), 0), axis=with_nan((9, 3), 0)), "origin_rpy must contain only finite values"),
    (dict(axis=with_nan((9, 3), 3 * 8)), "axis must contain only finite values"),  # on a fixed joint
    (dict(q=np.full((2, 6), -np.inf), axis=np.zeros((9, 3))), "q must contain only finite values"),
    (dict(axis=np.zeros((9, 3))), "URDF joint axis must be a non-zero finite vector"),
    (dict(axis=np.full((9, 3), 1e200)), "URDF joint axis must be a non-zero finite vector"),
    (dict(base=np.full((4, 4), np.nan), tool="x"), "base must contain only finite values"),
    (dict(base="not a number"), "base must be array-like"),
    (dict(base=np.eye(4).reshape(16)), "base must have shape (4, 4)"),
    (dict(tool=np.eye(4)[None]), "tool must have shape (4, 4)"),
    (dict(tool=[[np.inf] * 4] * 4), "tool must contain only finite values"),
]


@pytest.mark.parametrize("fn", ["forward_kinematics_batch_urdf", "chain_positions_batch_urdf",
                                "geometric_jacobian_batch_urdf"])
@pytest.mark.parametrize("over,message", KIN_ERRORS)
def test_kinematics_errors(fn, over, message):
    args = dict(random_chain(CODES), q=np.zeros((2, 6)))
    args.update(over)
    with pytest.raises(ValueError) as e:
        getattr(U, fn)(**args)
    assert str(e.value) == message


DYN_ERRORS = [
    (dict(q=np.zeros((2, 5)), masses=np.zeros(3)), "q must have shape (n_samples, n_active_joints)"),
    (dict(axis=with_nan((9, 3)), masses=np.zeros(3)), "axis must contain only finite values"),
    (dict(masses=np.zeros(6)), "masses must have shape (n_path_joints,)"),  # one per moving joint
    (dict(masses=np.zeros((9, 1)), center_of_mass=np.zeros(3)), "masses must have shape (n_path_joints,)"),
    (dict(center_of_mass=np.zeros((9, 2)), inertias=0), "center_of_mass must have shape (n_path_joints, 3)"),
    (dict(inertias=np.zeros((9, 9)), qd=0), "inertias must have shape (n_path_joints, 3, 3)"),
    (dict(qd=np.zeros((3, 6)), gravity=0), "qd must have the same shape as q"),
    (dict(qd=np.zeros(6)), "qd must have the same shape as q"),
    (dict(gravity=np.zeros((3, 1)), masses=with_nan(9)), "gravity must have shape (3,)"),
    (dict(masses=with_nan(9), center_of_mass=with_nan((9, 3))), "masses must contain only finite values"),
    (dict(center_of_mass=with_nan((9, 3)), inertias=with_nan((9, 3, 3))),
     "center_of_mass must contain only finite values"),
    (dict(inertias=with_nan((9, 3, 3)), qd=with_nan((2, 6))), "inertias must contain only finite values"),
    (dict(qd=with_nan((2, 6)), gravity=[0, 0, np.inf]), "qd must contain only finite values"),
    (dict(gravity=[0, 0, np.inf], base=np.full((4, 4), np.nan)), "gravity must contain only finite values"),
    (dict(base=np.full((4, 4), np.nan)), "base must contain only finite values"),
]


@pytest.mark.parametrize("over,message", DYN_ERRORS)
def test_dynamics_errors(over, message):
    for call in (lambda a: U.spatial_dynamics_batch_urdf(**a),
                 lambda a: U.inverse_dynamics_batch_urdf(**a, qdd=np.zeros((2, 6)))):
        with pytest.raises(ValueError) as e:
            call(good_dynamics(**over))
        assert str(e.value) == message


@pytest.mark.parametrize("epsilon", [0.0, -0.0, -1e-6, np.inf, np.nan])
def test_epsilon_rejected_before_base(epsilon):
    with pytest.raises(ValueError, match="^epsilon must be a positive finite value$"):
        U.spatial_dynamics_batch_urdf(**good_dynamics(base="x"), epsilon=epsilon)


def test_epsilon_subnormal_accepted_and_qdd_checks():
    U.spatial_dynamics_batch_urdf(**good_dynamics(), epsilon=5e-324)
    with pytest.raises(ValueError, match="^masses must contain only finite values$"):
        U.inverse_dynamics_batch_urdf(**good_dynamics(masses=with_nan(9)), qdd=np.zeros((3, 6)))
    with pytest.raises(ValueError, match=r"^qdd must have the same shape as q$"):
        U.inverse_dynamics_batch_urdf(**good_dynamics(base="x"), qdd=np.zeros((3, 6)))
    with pytest.raises(ValueError, match="^qdd must contain only finite values$"):
        U.inverse_dynamics_batch_urdf(**good_dynamics(base="x"), qdd=with_nan((2, 6)))
    with pytest.raises(ValueError, match="^base must be array-like$"):
        U.inverse_dynamics_batch_urdf(**good_dynamics(base="x"), qdd=np.zeros((2, 6)))


def test_positional_order_puts_masses_fifth():
    a = good_dynamics()
    # q right after joint_type: the eighth argument is then the (m, 3, 3) inertias.
    with pytest.raises(ValueError, match=r"^q must have shape \(n_samples, n_active_joints\)$"):
        U.spatial_dynamics_batch_urdf(a["origin_xyz"], a["origin_rpy"], a["axis"], a["joint_type"], a["q"],
                                      a["masses"], a["center_of_mass"], a["inertias"], a["qd"], a["gravity"])
    M, G, C = U.spatial_dynamics_batch_urdf(*a.values(), 1e-6, True, None)
    assert M.shape == (2, 6, 6)


def test_binding_conversions():
    chain = random_chain(CODES)
    q = np.random.default_rng(0).normal(size=(3, 6))
    ref = U.forward_kinematics_batch_urdf(**chain, q=q)
    floaty = dict(chain, joint_type=chain["joint_type"].astype(float) + 0.5, origin_xyz=chain["origin_xyz"].tolist())
    np.testing.assert_array_equal(U.forward_kinematics_batch_urdf(**floaty, q=np.asfortranarray(q)), ref)
    with pytest.raises(TypeError):
        U.forward_kinematics_batch_urdf(**dict(chain, joint_type=None), q=q)
    with pytest.raises(TypeError):
        U.spatial_dynamics_batch_urdf(**good_dynamics(), compute_coriolis="yes")
    _, _, C = U.spatial_dynamics_batch_urdf(**good_dynamics(qd=np.ones((2, 6))), compute_coriolis=None)
    assert not C.any()


# --------------------------------------------------------------------------
# Pinocchio as a peer, on a 7-joint arm with a fixed flange carrying a payload


def pinocchio_arm(pin, chain, masses, base):
    model = pin.Model()
    parent = 0
    for j, code in enumerate(chain["joint_type"]):
        O = homogeneous(Rotation.from_euler("xyz", chain["origin_rpy"][j]).as_matrix(), chain["origin_xyz"][j])
        if j == 0:
            O = base @ O
        inertia = pin.Inertia(masses["masses"][j], masses["center_of_mass"][j], masses["inertias"][j])
        if code == FIXED:  # the flange: its link rides on the last moving joint
            model.appendBodyToJoint(parent, inertia, pin.SE3(O[:3, :3], O[:3, 3]))
            continue
        k = chain["axis"][j] / np.linalg.norm(chain["axis"][j])
        jm = pin.JointModelRevoluteUnaligned(*k) if code == REVOLUTE else pin.JointModelPrismaticUnaligned(*k)
        parent = model.addJoint(parent, jm, pin.SE3(O[:3, :3], O[:3, 3]), f"j{j}")
        model.appendBodyToJoint(parent, inertia, pin.SE3.Identity())
    model.gravity.linear = G_DOWN
    return model


def test_against_pinocchio():
    pin = pytest.importorskip("pinocchio")
    codes = [REVOLUTE, REVOLUTE, PRISMATIC, REVOLUTE, REVOLUTE, REVOLUTE, REVOLUTE]
    chain = random_chain(codes, seed=41)
    masses = random_masses(len(codes), seed=42)
    base = random_base(43)
    model = pinocchio_arm(pin, chain, masses, base)
    data = model.createData()
    rng = np.random.default_rng(44)
    q, qd, qdd = (rng.uniform(-2, 2, size=(20, 7)) for _ in range(3))
    T = U.forward_kinematics_batch_urdf(**chain, q=q, base=base)
    J = U.geometric_jacobian_batch_urdf(**chain, q=q, base=base)
    M, G, C = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=G_DOWN, base=base,
                                            compute_coriolis=True)
    tau = U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd, gravity=G_DOWN, base=base)
    for s in range(len(q)):
        pin.forwardKinematics(model, data, q[s])
        np.testing.assert_allclose(T[s], data.oMi[7].homogeneous, atol=1e-12)
        pin.computeJointJacobians(model, data, q[s])
        np.testing.assert_allclose(J[s], pin.getJointJacobian(model, data, 7, pin.LOCAL_WORLD_ALIGNED), atol=1e-12)
        Mp = pin.crba(model, data, q[s])
        Mp = np.triu(Mp) + np.triu(Mp, 1).T
        np.testing.assert_allclose(M[s], Mp, atol=1e-11)
        np.testing.assert_allclose(G[s], pin.computeGeneralizedGravity(model, data, q[s]), atol=1e-11)
        np.testing.assert_allclose(tau[s], pin.rnea(model, data, q[s], qd[s], qdd[s]), atol=1e-10)
        np.testing.assert_allclose(C[s], pin.rnea(model, data, q[s], qd[s], np.zeros(7))
                                   - pin.computeGeneralizedGravity(model, data, q[s]), atol=1e-6)


def test_against_pinocchio_with_fixed_flange():
    pin = pytest.importorskip("pinocchio")
    codes = [REVOLUTE, PRISMATIC, REVOLUTE, FIXED]
    chain = random_chain(codes, seed=51)
    masses = random_masses(len(codes), seed=52)
    base = random_base(53)
    model = pinocchio_arm(pin, chain, masses, base)
    data = model.createData()
    rng = np.random.default_rng(54)
    q, qd, qdd = (rng.uniform(-2, 2, size=(10, 3)) for _ in range(3))
    M, G, _ = U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, gravity=G_DOWN, base=base)
    tau = U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd, gravity=G_DOWN, base=base)
    for s in range(len(q)):
        Mp = pin.crba(model, data, q[s])
        np.testing.assert_allclose(M[s], np.triu(Mp) + np.triu(Mp, 1).T, atol=1e-11)
        np.testing.assert_allclose(G[s], pin.computeGeneralizedGravity(model, data, q[s]), atol=1e-11)
        np.testing.assert_allclose(tau[s], pin.rnea(model, data, q[s], qd[s], qdd[s]), atol=1e-10)


@pytest.mark.parametrize("S", [1, 3, 5, 4099])
def test_inverse_dynamics_rows_are_computed_as_if_alone(S):
    # Rows share vector registers and threads; a row's forces may not depend on
    # its neighbours or on its place in a group of rows.
    codes = [1, 0, 2, 1, 1, 0]
    chain, masses = random_chain(codes, seed=3), random_masses(len(codes), seed=4)
    rng = np.random.default_rng(S)
    q, qd, qdd = (rng.uniform(-2, 2, size=(S, 4)) for _ in range(3))
    gravity = np.array([0.1, 0.2, -9.8])
    whole = U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=qd, qdd=qdd, gravity=gravity)
    for s in sorted({0, S // 2, S - 1}):
        r = slice(s, s + 1)
        alone = U.inverse_dynamics_batch_urdf(**chain, **masses, q=q[r], qd=qd[r], qdd=qdd[r], gravity=gravity)
        assert whole[s].tobytes() == alone[0].tobytes()


@pytest.mark.parametrize("compute_coriolis", [False, True])
@pytest.mark.parametrize("S", [1, 3, 5, 9, 1031])
def test_spatial_dynamics_rows_are_computed_as_if_alone(S, compute_coriolis):
    # Four rows share a vector and the differences reuse the walk at q; every
    # row must still come out as it does on its own, signed zeros included.
    codes = [0, 1, 2, 0, 1, 1, 2, 0]
    chain, masses = random_chain(codes, seed=7), random_masses(len(codes), seed=8)
    rng = np.random.default_rng(S)
    q, qd = (rng.uniform(-2, 2, size=(S, 5)) for _ in range(2))
    q[rng.random(q.shape) < 0.2] = -0.0
    qd[rng.random(qd.shape) < 0.2] = -0.0
    args = dict(chain, **masses, gravity=np.array([-0.0, 0.3, -9.8]), epsilon=1e-5,
                compute_coriolis=compute_coriolis, base=random_base(9))
    whole = U.spatial_dynamics_batch_urdf(q=q, qd=qd, **args)
    for s in range(S):
        alone = U.spatial_dynamics_batch_urdf(q=q[s:s + 1], qd=qd[s:s + 1], **args)
        for w, a in zip(whole, alone):
            assert w[s].tobytes() == a[0].tobytes(), s
    if not compute_coriolis:
        assert not np.any(whole[2]) and not np.signbit(whole[2]).any()


# --------------------------------------------------------------------------
# Codes rewritten by Python code run during the call


@pytest.mark.parametrize("rewrite,message", [
    ("joint_type[:] = 1", "q must have shape (n_samples, n_active_joints)"),  # more moving joints than q's columns
    ("joint_type[:] = 0", "q must have shape (n_samples, n_active_joints)"),  # fewer
    ("joint_type[3] = 9", "URDF joint type codes must be 0, 1, or 2"),
], ids=["more-moving", "fewer-moving", "not-a-code"])
def test_codes_rewritten_while_base_converts(child, rewrite, message):
    # The base converts after the chain was checked; its __array__ rewrites the
    # caller's codes, which the path then reads again: every index the kernels
    # form comes from that path, so codes that no longer fit q are refused.
    # Afterwards the restored chain gives the plain oracle's frames.
    proc = child(f"""
        import sys
        import numpy as np
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from test_urdfchain import CODES, G_DOWN, oracle_frames, random_chain, random_masses
        from quillnest.robotics import _urdfchain as U

        chain, masses = random_chain(CODES, seed=3), random_masses(len(CODES))
        joint_type = chain["joint_type"]
        q = np.random.default_rng(4).uniform(-2, 2, size=(5, 6))

        class RewritingBase:
            def __array__(self, dtype=None, copy=None):
                {rewrite}
                return np.eye(4)

        calls = {{
            "forward": lambda base: U.forward_kinematics_batch_urdf(**chain, q=q, base=base),
            "positions": lambda base: U.chain_positions_batch_urdf(**chain, q=q, base=base),
            "jacobian": lambda base: U.geometric_jacobian_batch_urdf(**chain, q=q, base=base),
            "spatial": lambda base: U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, gravity=G_DOWN,
                                                                  compute_coriolis=True, base=base),
            "inverse": lambda base: U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, qdd=q,
                                                                  gravity=G_DOWN, base=base),
        }}
        for name, call in calls.items():
            joint_type[:] = CODES
            try:
                call(RewritingBase())
            except ValueError as e:
                assert str(e) == {message!r}, (name, e)
            else:
                raise AssertionError(name + " used the rewritten codes")
        joint_type[:] = CODES
        T = calls["forward"](None)
        for s in range(len(q)):
            np.testing.assert_allclose(T[s], oracle_frames(chain, q[s])[0][-1], atol=1e-12)
        print("codes ok")
    """, timeout=120)
    assert proc.returncode == 0 and "codes ok" in proc.stdout, (proc.returncode, proc.stderr[-3000:])


CHANGES = {
    "joint_type": "joint_type.dtype = np.uint8",  # the same code bytes, no longer int8
    "q": "q.dtype = np.int8; q.resize((8 * len(q), 6))",  # the same bytes as 8x the rows
    "qdd": "qdd.strides = (0, 0)",
    "gravity": "gravity.dtype = np.int8; gravity.resize((24,))",
}


# The tool is a parameter of the kinematics only, which take neither qdd nor gravity.
@pytest.mark.parametrize("carrier,victim", [("base", v) for v in CHANGES] + [("tool", "joint_type"), ("tool", "q")])
def test_arrays_changed_while_base_or_tool_converts(child, carrier, victim):
    change = CHANGES[victim]
    # The base and tool convert inside the call, after every array was taken
    # and checked; an array whose dtype or layout their __array__ changed is
    # refused by name, before the path reads the codes again.
    proc = child(f"""
        import sys, warnings
        import numpy as np
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        from test_urdfchain import CODES, G_DOWN, random_chain, random_masses
        from quillnest.robotics import _urdfchain as U
        warnings.simplefilter("ignore")

        class Changing:
            def __array__(self, dtype=None, copy=None):
                {change}
                return np.eye(4)

        calls = {{
            "forward": (U.forward_kinematics_batch_urdf, False),
            "positions": (U.chain_positions_batch_urdf, False),
            "jacobian": (U.geometric_jacobian_batch_urdf, False),
            "spatial": (U.spatial_dynamics_batch_urdf, True),
            "inverse": (U.inverse_dynamics_batch_urdf, True),
        }}
        tried = 0
        for name, (fn, dynamic) in calls.items():
            chain, masses = random_chain(CODES, seed=3), random_masses(len(CODES))
            joint_type = chain["joint_type"]
            q, qd, qdd = (np.random.default_rng(s).uniform(-2, 2, size=(5, 6)) for s in range(3))
            gravity = G_DOWN.copy()
            args = dict(chain, q=q)
            if dynamic:
                args.update(masses, qd=qd, gravity=gravity)
                if name == "inverse":
                    args["qdd"] = qdd
            elif {carrier!r} == "base":
                args["tool"] = np.eye(4)
            if {victim!r} not in args or ({carrier!r} == "tool" and dynamic):
                continue
            tried += 1
            try:
                fn(**args, **{{{carrier!r}: Changing()}})
            except RuntimeError as e:
                assert str(e) == "{victim} was changed during the call", (name, e)
            else:
                raise AssertionError(name + " read the changed array")
        assert tried > 0
        print("refused", tried)
    """, timeout=120)
    assert proc.returncode == 0 and "refused" in proc.stdout, (proc.returncode, proc.stderr[-3000:])


# Not under the sanitizers (conftest.SANITIZED; the children import this file
# without the tests folder on their path): their own allocations would fail.
@pytest.mark.skipif(os.environ.get("QUILLNEST_SANITIZED") == "1",
                    reason="the sanitizer's own allocations fail under an address-space limit")
@pytest.mark.parametrize("call,m,coriolis", [
    ("forward", 200_000, False), ("positions", 200_000, False), ("jacobian", 200_000, False),
    ("spatial", 600, False), ("spatial", 120, True), ("inverse", 100_000, False),
])
def test_long_chain_out_of_memory_is_a_memory_error(child, call, m, coriolis):
    # One row runs on the calling thread, in scratch sized by the chain (n^2
    # vectors for the mass matrices): under an address-space limit raised from
    # the process's size in steps of 2 MiB, each call raises MemoryError until
    # it returns the unlimited call's result, and the process lives on.
    proc = child(f"""
        import resource
        import numpy as np
        from quillnest.robotics import _urdfchain as U
        m = {m}
        rng = np.random.default_rng(0)
        chain = dict(origin_xyz=rng.uniform(-0.01, 0.01, (m, 3)), origin_rpy=rng.uniform(-0.1, 0.1, (m, 3)),
                     axis=rng.normal(size=(m, 3)), joint_type=np.ones(m, np.int8))
        masses = dict(masses=np.ones(m), center_of_mass=np.zeros((m, 3)),
                      inertias=np.broadcast_to(np.eye(3), (m, 3, 3)).copy())
        q = rng.uniform(-0.1, 0.1, (1, m))
        g = np.array([0.0, 0.0, -9.81])
        fn = {{
            "forward": lambda: U.forward_kinematics_batch_urdf(**chain, q=q),
            "positions": lambda: U.chain_positions_batch_urdf(**chain, q=q),
            "jacobian": lambda: U.geometric_jacobian_batch_urdf(**chain, q=q),
            "spatial": lambda: U.spatial_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, gravity=g,
                                                             compute_coriolis={coriolis}),
            "inverse": lambda: U.inverse_dynamics_batch_urdf(**chain, **masses, q=q, qd=q, qdd=q, gravity=g),
        }}[{call!r}]
        flat = lambda r: b"".join(x.tobytes() for x in (r if isinstance(r, tuple) else (r,)))
        expected = flat(fn())
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        refused = 0
        for step in range(200):
            used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + step * 2**21, hard))
            try:
                got = flat(fn())
            except MemoryError:
                refused += 1
                continue
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            assert got == expected
            break
        else:
            raise SystemExit("never returned")
        assert refused > 0 and flat(fn()) == expected
        print("refused", refused)
    """, timeout=300)
    assert proc.returncode == 0 and "refused" in proc.stdout, (proc.returncode, proc.stderr[-3000:])
