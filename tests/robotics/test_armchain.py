"""_armchain: rotation and transform conversions, forward kinematics and
geometric Jacobians of DH chains, checked against plain NumPy/SciPy oracles."""
import numpy as np
import pytest

from quillnest.robotics import _armchain as ac

Rotation = pytest.importorskip("scipy.spatial.transform").Rotation


# ---------------------------------------------------------------------------
# Oracles, written plainly.

def rot_x(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def rot_y(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rot_z(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def homogeneous(R=np.eye(3), t=(0, 0, 0)):
    T = np.eye(4)
    T[:3, :3] = R
    T[:3, 3] = t
    return T


def link(a, alpha, d, theta):
    """Rz(theta) Tz(d) Tx(a) Rx(alpha) as a product of elementary transforms."""
    return (homogeneous(rot_z(theta)) @ homogeneous(t=(0, 0, d)) @ homogeneous(t=(a, 0, 0))
            @ homogeneous(rot_x(alpha)))


def fk_frames(chain, q, base=None, tool=None):
    T = np.eye(4) if base is None else np.asarray(base, dtype=float)
    frames = [T]
    for i in range(len(chain["a"])):
        if chain["joint_type"][i] == 0:
            A = link(chain["a"][i], chain["alpha"][i], chain["d"][i] + q[i] + chain["offset"][i], chain["theta"][i])
        else:
            A = link(chain["a"][i], chain["alpha"][i], chain["d"][i], chain["theta"][i] + q[i] + chain["offset"][i])
        T = T @ A
        frames.append(T)
    if tool is not None:
        T = T @ np.asarray(tool, dtype=float)
        frames.append(T)
    return np.array(frames)


def jacobian(chain, q, base=None, tool=None):
    frames = fk_frames(chain, q, base, tool)
    p = frames[-1][:3, 3]
    n = len(chain["a"])
    J = np.zeros((6, n))
    for i in range(n):
        o, z = frames[i][:3, 3], frames[i][:3, 2]
        if chain["joint_type"][i] != 0:
            J[:3, i], J[3:, i] = np.cross(z, p - o), z
        else:
            J[:3, i] = z
    return J


def make_chain(n=5, seed=0, joint_type=None):
    rng = np.random.default_rng(seed)
    jt = np.array(joint_type if joint_type is not None else [1, 0, 2, -1, 1][:n] + [1] * max(0, n - 5), dtype=np.int8)
    return dict(a=rng.normal(size=n), alpha=rng.normal(size=n), d=rng.normal(size=n), theta=rng.normal(size=n),
                joint_type=jt, offset=rng.normal(size=n))


def random_rigid(seed):
    rng = np.random.default_rng(seed)
    return homogeneous(Rotation.random(random_state=seed).as_matrix(), rng.normal(size=3))


# ---------------------------------------------------------------------------
# Conversions.

def test_quaternion_to_matrix_matches_scipy_for_any_norm():
    rng = np.random.default_rng(1)
    for _ in range(50):
        q = rng.normal(size=4) * rng.uniform(0.01, 100)
        expected = Rotation.from_quat(np.roll(q, -1)).as_matrix()
        np.testing.assert_allclose(ac.quaternion_to_matrix(q), expected, atol=1e-12)


@pytest.mark.parametrize("q", [(1, 0, 0, 0), [2.0, 0, 0, 0], ((1, 0), (0, 0)), np.array([[3.0, 0, 0, 0]])])
def test_quaternion_to_matrix_flattens_and_normalises(q):
    R = ac.quaternion_to_matrix(q)
    assert R.dtype == np.float64 and R.shape == (3, 3) and R.flags.c_contiguous
    np.testing.assert_array_equal(R, np.eye(3))


@pytest.mark.parametrize("q,message", [
    ((0, 0, 0, 0), "Quaternion must be non-zero"),
    ((1e-200, 0, 0, 0), "Quaternion must be non-zero"),
    ((1, 0, 0), "Expected a 4-vector (w, x, y, z)"),
    ((1, 0, 0, 0, 0), "Expected a 4-vector (w, x, y, z)"),
    (1.0, "Expected a 4-vector (w, x, y, z)"),
])
def test_quaternion_to_matrix_rejects(q, message):
    with pytest.raises(ValueError) as info:
        ac.quaternion_to_matrix(q)
    assert str(info.value) == message


def test_quaternion_with_nan_passes_the_zero_test():
    assert np.isnan(ac.quaternion_to_matrix([np.nan, 0, 0, 0])).all()


def test_matrix_to_quaternion_round_trips():
    for seed in range(50):
        R = Rotation.random(random_state=seed).as_matrix()
        q = ac.matrix_to_quaternion(R)
        assert q.shape == (4,) and abs(np.linalg.norm(q) - 1) < 1e-12
        np.testing.assert_allclose(ac.quaternion_to_matrix(q), R, atol=1e-12)


@pytest.mark.parametrize("R,expected", [
    (np.eye(3), (1, 0, 0, 0)),
    (np.diag([1.0, -1, -1]), (0, 1, 0, 0)),            # second branch
    (np.diag([-1.0, -1, 1]), (0, 0, 0, 1)),            # last branch
    (np.array([[0.0, 1, 0], [1, 0, 0], [0, 0, -1]]), (0, np.sqrt(0.5), np.sqrt(0.5), 0)),  # tie skips branch two
    (np.diag([-1.0, 1, -1]), (0, 0, 1, 0)),            # third branch
])
def test_matrix_to_quaternion_branches(R, expected):
    np.testing.assert_allclose(ac.matrix_to_quaternion(R), expected, atol=1e-15)


def test_matrix_to_quaternion_trace_zero_takes_a_diagonal_branch():
    # Rotation by 2*pi/3 about (1, 1, 1): trace 0, R = cyclic permutation.
    R = np.array([[0.0, 0, 1], [1, 0, 0], [0, 1, 0]])
    q = ac.matrix_to_quaternion(R)
    np.testing.assert_allclose(ac.quaternion_to_matrix(q), R, atol=1e-12)
    # The trace branch would give w = 0.5 exactly with s = 2; the diagonal branch
    # (R22 is the last largest: ties fall through) gives z = 0.25 * s = 0.5.
    assert q[3] == 0.5


def test_matrix_to_euler_round_trips_and_gimbal():
    rng = np.random.default_rng(2)
    for _ in range(50):
        roll, pitch, yaw = rng.uniform(-np.pi, np.pi), rng.uniform(-1.5, 1.5), rng.uniform(-np.pi, np.pi)
        R = rot_z(yaw) @ rot_y(pitch) @ rot_x(roll)
        np.testing.assert_allclose(ac.matrix_to_euler(R), (roll, pitch, yaw), atol=1e-10)
    np.testing.assert_allclose(ac.matrix_to_euler(np.eye(3)), 0, atol=0)
    roll, pitch, yaw = ac.matrix_to_euler(rot_y(np.pi / 2) @ rot_x(0.3))
    assert yaw == 0.0 and pitch == pytest.approx(np.pi / 2)
    R = np.eye(3)
    R[2, 0] = 1 + 1e-15
    assert ac.matrix_to_euler(R)[1] == -np.pi / 2


@pytest.mark.parametrize("fn", [ac.matrix_to_quaternion, ac.matrix_to_euler])
@pytest.mark.parametrize("R,message", [
    (np.zeros(9), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.zeros((3, 4)), "Expected a 3x3 matrix"),
    (np.zeros((3, 3, 1)), "Buffer has wrong number of dimensions (expected 2, got 3)"),
])
def test_matrix_functions_reject(fn, R, message):
    with pytest.raises(ValueError) as info:
        fn(R)
    assert str(info.value) == message


def test_invert_transform_inverts_rigid_transforms_and_ignores_bottom_row():
    for seed in range(20):
        T = random_rigid(seed)
        np.testing.assert_allclose(T @ ac.invert_transform(T), np.eye(4), atol=1e-12)
        skewed = T.copy()
        skewed[3] = (5, -2, 7, 9)
        np.testing.assert_array_equal(ac.invert_transform(skewed), ac.invert_transform(T))
    inv = ac.invert_transform(T.tolist())
    assert inv.dtype == np.float64 and inv.flags.c_contiguous and inv[3].tolist() == [0, 0, 0, 1]


@pytest.mark.parametrize("T,message", [
    (np.zeros((4, 3)), "Expected a 4x4 transform"),
    (np.zeros(16), "Buffer has wrong number of dimensions (expected 2, got 1)"),
])
def test_invert_transform_rejects_through_as_transform(T, message):
    with pytest.raises(ValueError) as info:
        ac.invert_transform(T)
    assert str(info.value) == message
    names = [entry.name for entry in info.traceback]
    assert names[-2:] == ["quillnest.robotics._armchain.invert_transform", "quillnest.robotics._armchain._as_transform"]


@pytest.mark.parametrize("shape", [(3,), (0, 3), (7, 3), (2, 5, 3)])
def test_transform_points_keeps_the_shape(shape):
    T = random_rigid(3)
    pts = np.random.default_rng(4).normal(size=shape)
    out = ac.transform_points(T, pts)
    assert out.shape == shape and out.dtype == np.float64
    np.testing.assert_allclose(out, pts @ T[:3, :3].T + T[:3, 3], atol=1e-12)


@pytest.mark.parametrize("points", [np.zeros((4, 2)), 1.0, np.zeros(0)])
def test_transform_points_rejects_points(points):
    with pytest.raises(ValueError, match=r"^Points must have shape \(\.\.\., 3\)$"):
        ac.transform_points(np.eye(4), points)


def test_transform_points_reports_the_transform_first():
    with pytest.raises(ValueError, match="^Expected a 4x4 transform$"):
        ac.transform_points(np.eye(3), np.zeros((2, 2)))


def test_conversions_accept_views_and_leave_inputs_alone():
    T = np.asfortranarray(random_rigid(5))
    big = np.zeros((8, 8))
    big[::2, ::2] = T
    view = big[::2, ::2]
    view.flags.writeable = False
    before = view.copy()
    np.testing.assert_allclose(ac.invert_transform(view), np.linalg.inv(T), atol=1e-12)
    np.testing.assert_array_equal(view, before)
    q = np.array([0.0, 0, 0, 1.0, 9])[::-1][1:]  # reversed, non-contiguous
    np.testing.assert_allclose(ac.quaternion_to_matrix(q), ac.quaternion_to_matrix(q.copy()))


# ---------------------------------------------------------------------------
# Forward kinematics.

def test_forward_kinematics_matches_oracle_with_base_tool_and_frames():
    chain = make_chain()
    q = np.random.default_rng(6).normal(size=5)
    base, tool = random_rigid(7), random_rigid(8)
    expected = fk_frames(chain, q, base, tool)
    T, frames = ac.forward_kinematics_dh(**chain, q=q, base=base, tool=tool)
    assert frames.shape == (7, 4, 4) and T.shape == (4, 4)
    np.testing.assert_allclose(frames, expected, atol=1e-12)
    np.testing.assert_array_equal(frames[-1], T)
    np.testing.assert_array_equal(frames[0], base)
    T2, frames2 = ac.forward_kinematics_dh(*chain.values(), q)
    np.testing.assert_allclose(frames2, fk_frames(chain, q), atol=1e-12)
    assert frames2.shape == (6, 4, 4)


@pytest.mark.parametrize("flag", [False, 0, "", None])
def test_return_frames_false_returns_the_transform_alone(flag):
    chain = make_chain()
    q = np.ones(5)
    T = ac.forward_kinematics_dh(**chain, q=q, return_frames=flag)
    assert isinstance(T, np.ndarray) and T.shape == (4, 4)
    np.testing.assert_allclose(T, fk_frames(chain, q)[-1], atol=1e-12)


def test_return_frames_with_ambiguous_truth_raises_numpys_error():
    with pytest.raises(ValueError, match="ambiguous"):
        ac.forward_kinematics_dh(**make_chain(), q=np.ones(5), return_frames=np.ones(2))


@pytest.mark.parametrize("jt,kind", [(0, "prismatic"), (1, "revolute"), (2, "revolute"), (-1, "revolute")])
def test_joint_type_zero_alone_is_prismatic(jt, kind):
    chain = dict(a=np.zeros(1), alpha=np.zeros(1), d=np.zeros(1), theta=np.zeros(1),
                 joint_type=np.array([jt], dtype=np.int8), offset=np.zeros(1))
    T = ac.forward_kinematics_dh(**chain, q=np.array([0.5]), return_frames=False)
    if kind == "prismatic":
        np.testing.assert_allclose(T, homogeneous(t=(0, 0, 0.5)), atol=1e-15)
    else:
        np.testing.assert_allclose(T, homogeneous(rot_z(0.5)), atol=1e-15)


def test_offset_is_added_last():
    # (theta + q) + offset differs from theta + (q + offset) in the last bit here.
    chain = dict(a=np.ones(1), alpha=np.zeros(1), d=np.zeros(1), theta=np.array([1.0]),
                 joint_type=np.ones(1, dtype=np.int8), offset=np.array([1e-16]))
    q = np.array([1e-16])
    th = (1.0 + 1e-16) + 1e-16
    T = ac.forward_kinematics_dh(**chain, q=q, return_frames=False)
    assert T[0, 3] == np.cos(th) and T[1, 3] == np.sin(th)


@pytest.mark.parametrize("base", [None, np.eye(4).tolist(), np.eye(4, dtype=np.int64)])
def test_base_none_list_or_integers(base):
    chain = make_chain()
    q = np.ones(5)
    T = ac.forward_kinematics_dh(**chain, q=q, base=base, return_frames=False)
    np.testing.assert_allclose(T, fk_frames(chain, q)[-1], atol=1e-12)


def test_base_is_left_unchanged_and_not_returned():
    base = random_rigid(9)
    before = base.copy()
    T, frames = ac.forward_kinematics_dh(**make_chain(), q=np.ones(5), base=base)
    J = ac.geometric_jacobian_dh(**make_chain(), q=np.ones(5), base=base)
    ac.forward_kinematics_batch_dh(**make_chain(), q=np.ones((2, 5)), base=base)
    np.testing.assert_array_equal(base, before)
    assert T is not base and not np.shares_memory(T, base) and J.shape == (6, 5)


def test_base_bottom_row_is_carried_through_every_product():
    chain = make_chain()
    q = np.random.default_rng(10).normal(size=5)
    base = random_rigid(11)
    base[3] = (0.5, -1.0, 2.0, 3.0)
    T, frames = ac.forward_kinematics_dh(**chain, q=q, base=base)
    np.testing.assert_allclose(frames, fk_frames(chain, q, base), atol=1e-12)
    clean = base.copy()
    clean[3] = (0, 0, 0, 1)
    np.testing.assert_allclose(frames[:, :3], fk_frames(chain, q, clean)[:, :3], atol=1e-12)
    assert not np.allclose(T[3], (0, 0, 0, 1))
    batch = ac.forward_kinematics_batch_dh(**chain, q=q[None], base=base)
    np.testing.assert_allclose(batch[0], T, atol=1e-12)


@pytest.mark.parametrize("base,message", [
    (np.zeros(16), "Buffer has wrong number of dimensions (expected 2, got 1)"),
    (np.zeros((3, 3)), "Expected a 4x4 base transform"),
    (np.zeros((2, 2)), "Expected a 4x4 base transform"),
    (np.zeros((4, 5)), "Expected a 4x4 base transform"),
    (np.zeros((1, 1)), "Expected a 4x4 base transform"),
])
@pytest.mark.parametrize("fn", ["forward_kinematics_dh", "forward_kinematics_batch_dh", "geometric_jacobian_dh",
                                "geometric_jacobian_batch_dh"])
def test_base_is_checked_before_it_is_read(fn, base, message):
    q = np.ones(5) if not fn.endswith("batch_dh") else np.ones((0, 5))
    with pytest.raises(ValueError) as info:
        getattr(ac, fn)(**make_chain(), q=q, base=base)
    assert str(info.value) == message


def test_small_bases_never_read_past_their_end(child):
    """A (2, 2) base, or a chain array one entry short, ending right before an unreadable
    page is rejected, never read past its end."""
    proc = child("""
        import ctypes, mmap
        import numpy as np
        from quillnest.robotics import _armchain as ac
        page = mmap.PAGESIZE
        buf = mmap.mmap(-1, 2 * page)
        words = np.frombuffer(buf, dtype=np.float64)
        libc = ctypes.CDLL(None)
        assert libc.mprotect(ctypes.c_void_p(words.ctypes.data + page), ctypes.c_size_t(page), 0) == 0
        base = words[page // 8 - 4:page // 8].reshape(2, 2)
        chain = dict(a=np.ones(2), alpha=np.ones(2), d=np.ones(2), theta=np.ones(2),
                     joint_type=np.ones(2, dtype=np.int8), offset=np.ones(2))
        for fn, q in ((ac.forward_kinematics_dh, np.ones(2)), (ac.geometric_jacobian_dh, np.ones(2)),
                      (ac.forward_kinematics_batch_dh, np.ones((3, 2))),
                      (ac.geometric_jacobian_batch_dh, np.ones((3, 2)))):
            try:
                fn(**chain, q=q, base=base)
            except ValueError as e:
                assert str(e) == "Expected a 4x4 base transform", e
            else:
                raise AssertionError("accepted a (2, 2) base")
            # Chain arrays and q one entry short, ending at the same page end.
            for name in ("alpha", "d", "theta", "offset", "q"):
                args = dict(chain, q=q)
                short = words[page // 8 - 1:page // 8]
                args[name] = short if name != "q" or q.ndim == 1 else short.reshape(1, 1)
                try:
                    fn(**args)
                except ValueError:
                    pass
                else:
                    raise AssertionError(f"accepted a short {name}")
        print("OK")
    """)
    assert proc.returncode == 0 and "OK" in proc.stdout, proc.stderr


def test_empty_chain_gives_the_base_or_base_times_tool():
    empty = {k: v[:0] for k, v in make_chain().items()}
    base, tool = random_rigid(12), random_rigid(13)
    T, frames = ac.forward_kinematics_dh(**empty, q=np.zeros(0), base=base)
    assert frames.shape == (1, 4, 4)
    np.testing.assert_array_equal(T, base)
    T, frames = ac.forward_kinematics_dh(**empty, q=np.zeros(0), base=base, tool=tool)
    assert frames.shape == (2, 4, 4)
    np.testing.assert_allclose(T, base @ tool, atol=1e-12)
    assert ac.geometric_jacobian_dh(**empty, q=np.zeros(0), base=base, tool=tool).shape == (6, 0)
    assert ac.geometric_jacobian_batch_dh(**empty, q=np.zeros((3, 0))).shape == (3, 6, 0)
    with pytest.raises(ValueError, match="^Expected a 4x4 transform$"):
        ac.geometric_jacobian_dh(**empty, q=np.zeros(0), tool=np.eye(3))


def test_batch_rows_equal_single_calls():
    chain = make_chain(7, seed=14, joint_type=[1, 0, 1, 1, 0, 2, -1])
    q = np.random.default_rng(15).normal(size=(6, 7))
    base, tool = random_rigid(16), random_rigid(17)
    fk = ac.forward_kinematics_batch_dh(**chain, q=q, base=base, tool=tool)
    jac = ac.geometric_jacobian_batch_dh(**chain, q=q, base=base, tool=tool)
    assert fk.shape == (6, 4, 4) and jac.shape == (6, 6, 7)
    for s in range(6):
        np.testing.assert_array_equal(fk[s], ac.forward_kinematics_dh(**chain, q=q[s], base=base, tool=tool)[0])
        np.testing.assert_array_equal(jac[s], ac.geometric_jacobian_dh(**chain, q=q[s], base=base, tool=tool))
        np.testing.assert_allclose(fk[s], fk_frames(chain, q[s], base, tool)[-1], atol=1e-12)


def test_batch_with_no_samples_after_all_checks():
    chain = make_chain()
    assert ac.forward_kinematics_batch_dh(**chain, q=np.zeros((0, 5))).shape == (0, 4, 4)
    assert ac.geometric_jacobian_batch_dh(**chain, q=np.zeros((0, 5))).shape == (0, 6, 5)
    with pytest.raises(ValueError, match=r"^q must have shape \(n_samples, n_joints\)$"):
        ac.forward_kinematics_batch_dh(**chain, q=np.zeros((0, 4)))
    with pytest.raises(ValueError, match="^Expected a 4x4 transform$"):
        ac.geometric_jacobian_batch_dh(**chain, q=np.zeros((0, 5)), tool=np.eye(3))


def test_jointless_batch_jacobians_return_at_once(child):
    # 2**40 declared samples of a jointless chain: the result is empty, and nothing is walked.
    proc = child("""
        import numpy as np
        from quillnest.robotics import _armchain as ac
        e, jt, q = np.empty(0), np.empty(0, dtype=np.int8), np.empty((2**40, 0))
        J = ac.geometric_jacobian_batch_dh(e, e, e, e, jt, e, q, tool=np.eye(4))
        print(J.shape, J.dtype)
        wide = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**40, 1), strides=(0, 0))
        for kwargs in (dict(q=wide), dict(q=q, base=np.eye(3)), dict(q=q, tool=np.eye(3))):
            try:
                ac.geometric_jacobian_batch_dh(e, e, e, e, jt, e, **kwargs)
            except ValueError as exc:
                print(exc)
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["(1099511627776, 6, 0) float64", "q must have shape (n_samples, n_joints)",
                                        "Expected a 4x4 base transform", "Expected a 4x4 transform"]


@pytest.mark.parametrize("fn", [ac.forward_kinematics_batch_dh, ac.geometric_jacobian_batch_dh])
def test_batch_checks_base_then_tool_then_q(fn):
    chain = make_chain()
    with pytest.raises(ValueError, match="^Expected a 4x4 base transform$"):
        fn(**chain, q=np.zeros((2, 3)), base=np.eye(3), tool=np.eye(3))
    with pytest.raises(ValueError, match="^Expected a 4x4 transform$"):
        fn(**chain, q=np.zeros((2, 3)), tool=np.eye(3))
    with pytest.raises(ValueError, match=r"^q must have shape \(n_samples, n_joints\)$"):
        fn(**chain, q=np.zeros((2, 3)))
    with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions \(expected 2, got 1\)$"):
        fn(**chain, q=np.zeros(5), base=np.eye(3))


@pytest.mark.parametrize("fn", [ac.forward_kinematics_dh, ac.geometric_jacobian_dh])
def test_single_rejects_two_dimensional_q_first(fn):
    with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"):
        fn(**make_chain(), q=np.zeros((1, 5)), base=np.eye(3))


@pytest.mark.parametrize("fn,q", [
    (ac.forward_kinematics_dh, np.ones(5)), (ac.geometric_jacobian_dh, np.ones(5)),
    (ac.forward_kinematics_batch_dh, np.ones((2, 5))), (ac.geometric_jacobian_batch_dh, np.ones((2, 5))),
])
@pytest.mark.parametrize("name", ["alpha", "d", "theta", "joint_type", "offset"])
@pytest.mark.parametrize("change", ["shorter", "longer"])
def test_chain_arrays_of_unequal_length_are_rejected(fn, q, name, change):
    chain = make_chain()
    arr = chain[name]
    chain[name] = arr[:-1] if change == "shorter" else np.concatenate([arr, arr[:1]])
    with pytest.raises(ValueError, match="^DH parameter arrays must have the same length$"):
        fn(**chain, q=q)


@pytest.mark.parametrize("fn", [ac.forward_kinematics_dh, ac.geometric_jacobian_dh])
@pytest.mark.parametrize("length", [4, 6])
def test_single_q_of_another_length_is_rejected(fn, length):
    with pytest.raises(ValueError, match=r"^q must have shape \(n_joints,\)$"):
        fn(**make_chain(), q=np.ones(length))


def test_strided_chain_views_are_read_through_their_strides():
    chain = make_chain()
    spread = {k: np.repeat(v, 3)[::3] if k != "joint_type" else np.repeat(v, 2)[::2] for k, v in chain.items()}
    q = np.ones(10)[::2]
    reversed_chain = {k: v[::-1].copy()[::-1] for k, v in chain.items()}
    expected = ac.forward_kinematics_dh(**chain, q=np.ones(5))[1]
    np.testing.assert_array_equal(ac.forward_kinematics_dh(**spread, q=q)[1], expected)
    np.testing.assert_array_equal(ac.forward_kinematics_dh(**reversed_chain, q=np.ones(5))[1], expected)
    qb = np.asfortranarray(np.random.default_rng(18).normal(size=(4, 5)))
    np.testing.assert_array_equal(ac.geometric_jacobian_batch_dh(**chain, q=qb),
                                  ac.geometric_jacobian_batch_dh(**chain, q=np.ascontiguousarray(qb)))


# ---------------------------------------------------------------------------
# Geometric Jacobians.

def test_jacobian_matches_oracle():
    chain = make_chain(6, seed=19, joint_type=[1, 0, 1, 2, 0, -1])
    q = np.random.default_rng(20).normal(size=6)
    for base, tool in [(None, None), (random_rigid(21), None), (None, random_rigid(22)),
                       (random_rigid(23), random_rigid(24))]:
        J = ac.geometric_jacobian_dh(**chain, q=q, base=base, tool=tool)
        np.testing.assert_allclose(J, jacobian(chain, q, base, tool), atol=1e-12)


def test_jacobian_matches_finite_differences_of_fk():
    chain = make_chain(5, seed=25, joint_type=[1, 0, 1, 1, 0])
    q = np.random.default_rng(26).normal(size=5)
    J = ac.geometric_jacobian_dh(**chain, q=q)
    h = 1e-6
    for i in range(5):
        dq = np.zeros(5)
        dq[i] = h
        Tp = ac.forward_kinematics_dh(**chain, q=q + dq, return_frames=False)
        Tm = ac.forward_kinematics_dh(**chain, q=q - dq, return_frames=False)
        np.testing.assert_allclose(J[:3, i], (Tp[:3, 3] - Tm[:3, 3]) / (2 * h), atol=1e-6)


def test_first_joint_columns_without_base():
    chain = make_chain(3, seed=27, joint_type=[1, 1, 1])
    q = np.ones(3)
    J = ac.geometric_jacobian_dh(**chain, q=q)
    p = ac.forward_kinematics_dh(**chain, q=q, return_frames=False)[:3, 3]
    e = np.array([0.0, 0, 1])
    np.testing.assert_allclose(J[:, 0], np.concatenate([np.cross(e, p), e]), atol=1e-15)
    chain["joint_type"][0] = 0
    np.testing.assert_array_equal(ac.geometric_jacobian_dh(**chain, q=q)[:, 0], [0, 0, 1, 0, 0, 0])


def test_jacobian_frame_properties():
    chain = make_chain(5, seed=28, joint_type=[1, 0, 1, 0, 2])
    q = np.random.default_rng(29).normal(size=5)
    J = ac.geometric_jacobian_dh(**chain, q=q)
    assert (J[3:, [1, 3]] == 0).all()
    R = Rotation.random(random_state=30).as_matrix()
    np.testing.assert_allclose(ac.geometric_jacobian_dh(**chain, q=q, base=homogeneous(t=(1, -2, 3))), J, atol=1e-12)
    rotated = ac.geometric_jacobian_dh(**chain, q=q, base=homogeneous(R))
    np.testing.assert_allclose(rotated[:3], R @ J[:3], atol=1e-12)
    np.testing.assert_allclose(rotated[3:], R @ J[3:], atol=1e-12)
    skewed = homogeneous(R)
    skewed[3] = (3, 1, 4, 1)
    np.testing.assert_allclose(ac.geometric_jacobian_dh(**chain, q=q, base=skewed), rotated, atol=1e-12)
    tooled = ac.geometric_jacobian_dh(**chain, q=q, tool=random_rigid(31))
    np.testing.assert_array_equal(tooled[3:], J[3:])
    np.testing.assert_array_equal(tooled[:3, [1, 3]], J[:3, [1, 3]])
    assert not np.allclose(tooled[:3, [0, 2, 4]], J[:3, [0, 2, 4]])


def test_jacobian_against_pinocchio_free_formula_of_dhchain():
    """The batch module _dhchain computes the same columns with q + offset first."""
    from quillnest.robotics import _dhchain
    chain = make_chain(6, seed=32, joint_type=[1, 0, 1, 1, 0, 1])
    q = np.random.default_rng(33).normal(size=(5, 6))
    np.testing.assert_allclose(ac.geometric_jacobian_batch_dh(**chain, q=q),
                               _dhchain.geometric_jacobian_batch_dh(**chain, q=q), atol=1e-12)
    np.testing.assert_allclose(ac.forward_kinematics_batch_dh(**chain, q=q),
                               _dhchain.forward_kinematics_batch_dh(**chain, q=q), atol=1e-12)


def test_non_finite_values_propagate():
    chain = make_chain()
    q = np.ones(5)
    q[2] = np.nan
    T = ac.forward_kinematics_dh(**chain, q=q, return_frames=False)
    assert np.isnan(T[:3]).any()
    J = ac.geometric_jacobian_dh(**chain, q=q)
    assert np.isnan(J).any()


def test_arrays_from_a_replaced_np_are_checked_before_they_are_written(child):
    """`np` is the module's global, so a caller may replace it; arrays it returns
    with other extents are refused, never written past their end."""
    proc = child("""
        import numpy as np
        from quillnest.robotics import _armchain as ac

        class Small:
            def __getattr__(self, name):
                return getattr(np, name)

            def _small(self, shape, dtype=None):
                dims = (shape,) if isinstance(shape, int) else shape
                return np.zeros(tuple(1 for _ in dims), dtype=dtype)

            empty = zeros = _small

            def eye(self, n, dtype=None):
                return np.zeros((1, 1), dtype=dtype)

        base = np.eye(4)
        c = dict(a=np.ones(7), alpha=np.ones(7), d=np.ones(7), theta=np.ones(7),
                 joint_type=np.ones(7, dtype=np.int8), offset=np.ones(7))
        calls = [
            lambda: ac.quaternion_to_matrix([1.0, 0, 0, 0]),
            lambda: ac.invert_transform(base),
            lambda: ac.transform_points(base, np.ones((50, 3))),
            lambda: ac.forward_kinematics_dh(**c, q=np.ones(7), base=base),
            lambda: ac.forward_kinematics_dh(**c, q=np.ones(7), base=base, return_frames=False),
            lambda: ac.forward_kinematics_batch_dh(**c, q=np.ones((50, 7)), base=base),
            lambda: ac.geometric_jacobian_dh(**c, q=np.ones(7), base=base),
            lambda: ac.geometric_jacobian_batch_dh(**c, q=np.ones((50, 7)), base=base),
        ]
        ac.np = Small()
        for call in calls:
            try:
                call()
            except ValueError as e:
                assert str(e) == "np returned an array of an unexpected shape", e
            else:
                raise AssertionError("accepted arrays of the wrong extents")
        print("OK")
    """)
    assert proc.returncode == 0 and "OK" in proc.stdout, proc.stderr


class NumpyRecorder:
    """Stands in for the module's `np` and records the NumPy functions called."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name == "float64":
            return attr

        def recorded(*args, **kwargs):
            self.calls.append(name)
            return attr(*args, **kwargs)
        return recorded


CHAIN2 = dict(a=np.ones(2), alpha=np.ones(2), d=np.ones(2), theta=np.ones(2),
              joint_type=np.ones(2, dtype=np.int8), offset=np.ones(2))


@pytest.mark.parametrize("call,calls", [
    (lambda: ac.forward_kinematics_dh(**CHAIN2, q=np.ones(2), tool=np.eye(4)),
     ["eye", "empty", "empty", "asarray", "empty"]),
    (lambda: ac.forward_kinematics_dh(**CHAIN2, q=np.ones(2), base=np.eye(4), return_frames=False),
     ["asarray", "empty", "empty"]),
    (lambda: ac.forward_kinematics_batch_dh(**CHAIN2, q=np.ones((3, 2)), tool=np.eye(4)), ["eye", "empty", "asarray"]),
    (lambda: ac.geometric_jacobian_dh(**CHAIN2, q=np.ones(2), base=np.eye(4), tool=np.eye(4)),
     ["asarray", "empty", "empty", "zeros", "empty", "empty", "asarray"]),
    (lambda: ac.geometric_jacobian_batch_dh(**CHAIN2, q=np.ones((3, 2))), ["eye", "empty", "empty", "empty"]),
    (lambda: ac.quaternion_to_matrix([1, 0, 0, 0]), ["asarray", "empty"]),
    (lambda: ac.matrix_to_quaternion(np.eye(3)), ["asarray", "array"]),
    (lambda: ac.matrix_to_euler(np.eye(3)), ["asarray", "arcsin", "cos", "arctan2", "arctan2", "array"]),
    (lambda: ac.matrix_to_euler(rot_y(np.pi / 2)), ["asarray", "arcsin", "cos", "arctan2", "array"]),
    (lambda: ac.invert_transform(np.eye(4)), ["asarray", "eye"]),
    (lambda: ac.transform_points(np.eye(4), np.ones(3)), ["asarray", "asarray", "empty"]),
    # the working arrays exist before the base's shape test fails
    (lambda: ac.geometric_jacobian_dh(**CHAIN2, q=np.ones(2), base=np.eye(3)),
     ["asarray", "empty", "empty", "zeros", "empty", "empty"]),
])
def test_numpy_calls_in_order(monkeypatch, call, calls):
    recorder = NumpyRecorder()
    monkeypatch.setattr(ac, "np", recorder)
    try:
        call()
    except ValueError:
        pass
    assert recorder.calls == calls
