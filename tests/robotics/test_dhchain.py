import numpy as np
import pytest

from conftest import SANITIZED
from quillnest.robotics import _dhchain as dh

FUNCS = [dh.forward_kinematics_batch_dh, dh.geometric_jacobian_batch_dh, dh.chain_positions_batch_dh]


def link(a, alpha, d, theta):
    ct, st, ca, sa = np.cos(theta), np.sin(theta), np.cos(alpha), np.sin(alpha)
    rz = np.array([[ct, -st, 0, 0], [st, ct, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
    tz = np.eye(4); tz[2, 3] = d
    tx = np.eye(4); tx[0, 3] = a
    rx = np.array([[1, 0, 0, 0], [0, ca, -sa, 0], [0, sa, ca, 0], [0, 0, 0, 1]])
    return rz @ tz @ tx @ rx


def oracle_frames(chain, qrow, base=None, tool=None):
    """Frames 0..n (plain matrix products), then the end transform."""
    T = np.eye(4) if base is None else np.asarray(base, float)
    frames = [T]
    for i in range(len(chain["a"])):
        s = qrow[i] + chain["offset"][i]
        prismatic = chain["joint_type"][i] == 0
        th = chain["theta"][i] + (0 if prismatic else s)
        d = chain["d"][i] + (s if prismatic else 0)
        T = T @ link(chain["a"][i], chain["alpha"][i], d, th)
        frames.append(T)
    end = T if tool is None else T @ np.asarray(tool, float)
    return frames, end


def oracle_jacobian(chain, qrow, base=None, tool=None):
    frames, end = oracle_frames(chain, qrow, base, tool)
    p = end[:3, 3]
    cols = []
    for i in range(len(chain["a"])):
        o, z = frames[i][:3, 3], frames[i][:3, 2]
        if chain["joint_type"][i] == 0:
            cols.append(np.r_[z, 0, 0, 0])
        else:
            cols.append(np.r_[np.cross(z, p - o), z])
    return np.array(cols).T.reshape(6, len(chain["a"]))


def random_chain(rng, n):
    return dict(a=rng.normal(size=n), alpha=rng.uniform(-np.pi, np.pi, n), d=rng.normal(size=n),
                theta=rng.normal(size=n), joint_type=rng.choice(np.array([0, 1, 2, -1], np.int8), n),
                offset=rng.normal(size=n))


def random_transform(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    T = np.eye(4); T[:3, :3] = q; T[:3, 3] = rng.normal(size=3)
    return T


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.mark.parametrize("with_base,with_tool", [(False, False), (True, False), (False, True), (True, True)])
def test_against_plain_matrix_products(rng, with_base, with_tool):
    chain = random_chain(rng, 6)
    q = rng.normal(size=(9, 6))
    base = random_transform(rng) if with_base else None
    tool = random_transform(rng) if with_tool else None
    fk = dh.forward_kinematics_batch_dh(**chain, q=q, base=base, tool=tool)
    jac = dh.geometric_jacobian_batch_dh(**chain, q=q, base=base, tool=tool)
    pos = dh.chain_positions_batch_dh(**chain, q=q, base=base, tool=tool)
    assert fk.shape == (9, 4, 4) and jac.shape == (9, 6, 6) and pos.shape == (9, 7 + with_tool, 3)
    for s in range(9):
        frames, end = oracle_frames(chain, q[s], base, tool)
        np.testing.assert_allclose(fk[s], end, atol=1e-12)
        np.testing.assert_allclose(jac[s], oracle_jacobian(chain, q[s], base, tool), atol=1e-12)
        points = [F[:3, 3] for F in frames] + ([end[:3, 3]] if with_tool else [])
        np.testing.assert_allclose(pos[s], np.array(points), atol=1e-12)


def test_jacobian_matches_finite_difference_of_position(rng):
    chain = random_chain(rng, 5)
    q = rng.normal(size=(1, 5))
    jac = dh.geometric_jacobian_batch_dh(**chain, q=q)[0]
    h = 1e-6
    for i in range(5):
        qp, qm = q.copy(), q.copy()
        qp[0, i] += h; qm[0, i] -= h
        dp = (dh.forward_kinematics_batch_dh(**chain, q=qp)[0, :3, 3]
              - dh.forward_kinematics_batch_dh(**chain, q=qm)[0, :3, 3]) / (2 * h)
        np.testing.assert_allclose(jac[:3, i], dp, atol=1e-7)


def test_one_joint_columns():
    one = dict(a=[1.0], alpha=[0.0], d=[0.0], theta=[0.0], offset=[0.0], q=np.zeros((1, 1)))
    np.testing.assert_array_equal(dh.geometric_jacobian_batch_dh(joint_type=[1], **one)[0, :, 0], [0, 1, 0, 0, 0, 1])
    np.testing.assert_array_equal(dh.geometric_jacobian_batch_dh(joint_type=[0], **one)[0, :, 0], [0, 0, 1, 0, 0, 0])


def test_joint_type_codes_and_truncation():
    base = dict(a=[0.0, 0.0], alpha=[0.0, 0.0], d=[0.0, 0.0], theta=[0.0, 0.0], offset=[0.0, 0.0])
    q = np.array([[0.5, 0.25]])
    for code in (1, 2, -1, 127):  # every non-zero code is revolute: no translation
        T = dh.forward_kinematics_batch_dh(**base, joint_type=[code, code], q=q)[0]
        np.testing.assert_allclose(T[:3, 3], 0, atol=0)
    # 0.9 truncates to 0: the first joint is prismatic and slides 0.5 along z
    T = dh.forward_kinematics_batch_dh(**base, joint_type=[0.9, 1.0], q=q)[0]
    np.testing.assert_allclose(T[:3, 3], [0, 0, 0.5])


def test_empty_batches_and_chains(rng):
    chain = random_chain(rng, 3)
    assert dh.forward_kinematics_batch_dh(**chain, q=np.zeros((0, 3))).shape == (0, 4, 4)
    assert dh.geometric_jacobian_batch_dh(**chain, q=np.zeros((0, 3))).shape == (0, 6, 3)
    assert dh.chain_positions_batch_dh(**chain, q=np.zeros((0, 3)), tool=np.eye(4)).shape == (0, 5, 3)
    empty = {k: np.zeros(0) for k in ("a", "alpha", "d", "theta", "offset")}
    base, tool = random_transform(rng), random_transform(rng)
    q = np.zeros((5, 0))
    np.testing.assert_allclose(dh.forward_kinematics_batch_dh(**empty, joint_type=[], q=q, base=base, tool=tool),
                               np.broadcast_to(base @ tool, (5, 4, 4)), atol=1e-15)
    assert dh.geometric_jacobian_batch_dh(**empty, joint_type=[], q=q).shape == (5, 6, 0)
    pos = dh.chain_positions_batch_dh(**empty, joint_type=[], q=q, base=base, tool=tool)
    np.testing.assert_allclose(pos, np.broadcast_to([base[:3, 3], (base @ tool)[:3, 3]], (5, 2, 3)), atol=1e-15)


def test_chain_positions_writes_exactly_its_points(rng):
    # Every entry of every sample is a real point: none left from a scratch row.
    chain = random_chain(rng, 4)
    q = rng.normal(size=(50, 4))
    pos = dh.chain_positions_batch_dh(**chain, q=q)
    assert pos.shape == (50, 5, 3)
    fk = dh.forward_kinematics_batch_dh(**chain, q=q)
    np.testing.assert_array_equal(pos[:, -1], fk[:, :3, 3])
    np.testing.assert_array_equal(pos[:, 0], 0.0)


def test_identity_tool_adds_a_point_only(rng):
    chain = random_chain(rng, 3)
    q = rng.normal(size=(4, 3))
    np.testing.assert_allclose(dh.forward_kinematics_batch_dh(**chain, q=q, tool=np.eye(4)),
                               dh.forward_kinematics_batch_dh(**chain, q=q))
    pos = dh.chain_positions_batch_dh(**chain, q=q, tool=np.eye(4))
    np.testing.assert_array_equal(pos[:, -1], pos[:, -2])


def test_base_bottom_row_is_carried(rng):
    chain = random_chain(rng, 3)
    q = rng.normal(size=(2, 3))
    base = np.eye(4); base[3] = [0.5, 0.25, 0.125, 2.0]
    T = dh.forward_kinematics_batch_dh(**chain, q=q, base=base)
    plain = dh.forward_kinematics_batch_dh(**chain, q=q)
    np.testing.assert_allclose(T[:, :3], plain[:, :3])
    np.testing.assert_allclose(T[:, 3], plain @ base[3] @ np.eye(4) if False else np.einsum("k,skc->sc", base[3], plain))


def test_base_rotation_rotates_jacobian_and_translation_does_not(rng):
    chain = random_chain(rng, 4)
    q = rng.normal(size=(3, 4))
    J = dh.geometric_jacobian_batch_dh(**chain, q=q)
    shift = np.eye(4); shift[:3, 3] = [1.0, -2.0, 3.0]
    np.testing.assert_allclose(dh.geometric_jacobian_batch_dh(**chain, q=q, base=shift), J, atol=1e-12)
    R = random_transform(rng); R[:3, 3] = 0
    JR = dh.geometric_jacobian_batch_dh(**chain, q=q, base=R)
    np.testing.assert_allclose(JR[:, :3], np.einsum("rk,skc->src", R[:3, :3], J[:, :3]), atol=1e-12)
    np.testing.assert_allclose(JR[:, 3:], np.einsum("rk,skc->src", R[:3, :3], J[:, 3:]), atol=1e-12)


def test_threaded_batch_equals_rows_one_at_a_time(rng):
    chain = random_chain(rng, 6)
    q = rng.normal(size=(10000, 6))
    for f in FUNCS:
        whole = f(**chain, q=q, tool=random_transform(np.random.default_rng(1)))
        rows = np.concatenate([f(**chain, q=q[i:i + 1], tool=random_transform(np.random.default_rng(1)))
                               for i in range(0, 10000, 997)])
        np.testing.assert_array_equal(whole[::997], rows)


@pytest.mark.parametrize("convert", [
    lambda x: x.tolist(), lambda x: x.astype(np.float32).astype(np.float64).astype(np.float32),
    np.asfortranarray,
    pytest.param(lambda x: x.astype(np.complex128),
                 marks=pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")),
])
def test_array_likes_are_converted(rng, convert):
    chain = random_chain(rng, 3)
    q = np.round(rng.normal(size=(4, 3)), 2).astype(np.float32).astype(np.float64)
    expected = dh.forward_kinematics_batch_dh(**chain, q=q)
    np.testing.assert_array_equal(dh.forward_kinematics_batch_dh(**chain, q=convert(q)), expected)


def test_integer_arrays_and_nested_list_base(rng):
    chain = random_chain(rng, 2)
    q = np.array([[1, 2], [0, -1]])
    np.testing.assert_array_equal(dh.forward_kinematics_batch_dh(**chain, q=q, base=np.eye(4, dtype=int).tolist()),
                                  dh.forward_kinematics_batch_dh(**chain, q=q.astype(float)))


def test_nonfinite_values_pass_through(rng):
    chain = random_chain(rng, 3)
    q = rng.normal(size=(2, 3)); q[1, 0] = np.nan
    T = dh.forward_kinematics_batch_dh(**chain, q=q)
    assert np.isfinite(T[0]).all() and np.isnan(T[1]).any()
    base = np.eye(4); base[0, 0] = np.inf
    assert not np.isfinite(dh.forward_kinematics_batch_dh(**chain, q=q[:1], base=base)).all()


GOOD = dict(a=np.zeros(2), alpha=np.zeros(2), d=np.zeros(2), theta=np.zeros(2), joint_type=np.ones(2, np.int8),
            offset=np.zeros(2), q=np.zeros((3, 2)))


@pytest.mark.parametrize("change,message", [
    (dict(a=None), "a must be a 1D array"),
    (dict(a=np.zeros((2, 1))), "a must be a 1D array"),
    (dict(alpha=1.0), "alpha must be a 1D array"),
    (dict(d=np.zeros((1, 2))), "d must be a 1D array"),
    (dict(theta=np.zeros(())), "theta must be a 1D array"),
    (dict(joint_type=np.ones((2, 1))), "joint_type must be a 1D array"),
    (dict(offset=np.zeros((2, 2))), "offset must be a 1D array"),
    (dict(a=None, offset=None), "a must be a 1D array"),
    (dict(theta=np.zeros(3)), "DH parameter arrays must have the same length"),
    (dict(a=np.zeros(1), q=np.zeros(2)), "DH parameter arrays must have the same length"),
    (dict(q=np.zeros(2)), r"q must have shape \(n_samples, n_joints\)"),
    (dict(q=np.zeros((3, 3))), r"q must have shape \(n_samples, n_joints\)"),
    (dict(q=np.zeros((1, 3, 2))), r"q must have shape \(n_samples, n_joints\)"),
    (dict(q=np.zeros(2), base="x"), r"q must have shape \(n_samples, n_joints\)"),
    (dict(base="not a number"), "base must be array-like"),
    (dict(base=np.eye(4).ravel()), r"base must have shape \(4, 4\)"),
    (dict(base=np.zeros((1, 4, 4))), r"base must have shape \(4, 4\)"),
    (dict(base=np.eye(3), tool="x"), r"base must have shape \(4, 4\)"),
    (dict(tool="x"), "tool must be array-like"),
    (dict(tool=np.eye(3)), r"tool must have shape \(4, 4\)"),
])
@pytest.mark.parametrize("f", FUNCS)
def test_checks_in_order(f, change, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        f(**{**GOOD, **change})


@pytest.mark.parametrize("f", FUNCS)
def test_unconvertible_arguments_raise_type_error(f):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f(**{**GOOD, "joint_type": None})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f(**{**GOOD, "joint_type": ["x", "y"]})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f(**GOOD, bogus=1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        f(*GOOD.values(), None, None, None)


@pytest.mark.parametrize("f", FUNCS)
def test_result_size_overflow_is_refused_before_allocation(f):
    # A chain without joints makes q empty however many samples it claims; the
    # result's size no longer fits in 64 bits and must be refused, not wrapped.
    empty = {k: np.zeros(0) for k in ("a", "alpha", "d", "theta", "offset")}
    with pytest.raises((MemoryError, ValueError)):  # ours, or NumPy's own "array is too big"
        f(**empty, joint_type=[], q=np.empty((2 ** 59, 0)), tool=np.eye(4))


def test_jointless_jacobian_of_many_samples_is_empty_at_once():
    empty = {k: np.zeros(0) for k in ("a", "alpha", "d", "theta", "offset")}
    assert dh.geometric_jacobian_batch_dh(**empty, joint_type=[], q=np.empty((2 ** 40, 0))).shape == (2 ** 40, 6, 0)


def test_module_surface():
    assert dh.__doc__ and "C++" not in dh.__doc__
    assert [n for n in dir(dh) if not n.startswith("_")] == sorted(
        ["forward_kinematics_batch_dh", "geometric_jacobian_batch_dh", "chain_positions_batch_dh"])
    assert dh.forward_kinematics_batch_dh.__doc__.startswith("forward_kinematics_batch_dh(a: ")


# The hook a transform's conversion runs: the same bytes of an earlier array read
# as int8, eight times as many, the growth moved to the first axis so that every
# extent checked still matches.
GROWS_IN_PLACE = """
import warnings
import numpy as np
warnings.simplefilter("ignore")

def grow(v):
    v.dtype = np.uint8 if v.dtype == np.int8 else np.int8
    if v.ndim > 1 and v.itemsize == 1 and v.shape[-1] % 8 == 0:
        v.resize((8 * v.shape[0],) + v.shape[1:-1] + (v.shape[-1] // 8,))

class Grows:
    def __init__(self, value, victim):
        self.value, self.victim = value, victim
    def __array__(self, dtype=None, copy=None):
        grow(self.victim)
        return np.asarray(self.value, dtype=dtype)

def outcome(call):
    try:
        call()
        return "returned"
    except Exception as error:
        return f"{type(error).__name__}: {error}"
"""


def test_an_array_changed_by_a_transforms_conversion_is_refused(child):
    proc = child(GROWS_IN_PLACE + """
from quillnest.robotics import _dhchain as dh
rng = np.random.default_rng(3)
def args():
    return dict(a=rng.normal(size=4), alpha=rng.normal(size=4), d=rng.normal(size=4), theta=rng.normal(size=4),
                joint_type=np.array([1, 0, 1, 1], np.int8), offset=rng.normal(size=4), q=rng.normal(size=(5, 4)),
                base=np.eye(4), tool=np.eye(4))
for f in (dh.forward_kinematics_batch_dh, dh.geometric_jacobian_batch_dh, dh.chain_positions_batch_dh):
    for hook, victim in (("base", "q"), ("base", "a"), ("tool", "joint_type"), ("tool", "offset")):
        given = args()
        given[hook] = Grows(given[hook], given[victim])
        print(outcome(lambda: f(**given)))
    plain = args()
    print(np.array_equal(f(**plain), f(**{k: v.copy() for k, v in plain.items()})))
""")
    assert proc.returncode == 0, proc.stderr
    expected = [f"RuntimeError: {v} was changed during the call" for v in ("q", "a", "joint_type", "offset")]
    assert proc.stdout.splitlines() == (expected + ["True"]) * 3


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's own allocations fail under an address-space limit")
def test_long_chain_jacobian_under_an_address_space_limit(child):
    # 20000 joints: each chunk's frames take megabytes. Limits a megabyte apart,
    # from what the process holds up to room for every worker: each call returns
    # the plain Jacobian or raises MemoryError, or RuntimeError for a thread that
    # would not start; lifted, the same call gives the plain Jacobian.
    proc = child("""
        import os, resource
        import numpy as np
        from quillnest.robotics import _dhchain as dh
        rng = np.random.default_rng(5)
        n = 20_000
        chain = dict(a=rng.normal(size=n) * 0.01, alpha=rng.normal(size=n), d=rng.normal(size=n) * 0.01,
                     theta=rng.normal(size=n), joint_type=(np.arange(n) % 3 != 1).astype(np.int8),
                     offset=rng.normal(size=n))
        q = rng.normal(size=(8, n))
        plain = dh.geometric_jacobian_batch_dh(**chain, q=q)
        def used():
            return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        seen = set()
        for extra in range(0, 100):
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    resource.setrlimit(resource.RLIMIT_AS, (used() + extra * 2**20, resource.RLIM_INFINITY))
                    try:
                        got = dh.geometric_jacobian_batch_dh(**chain, q=q)
                    except MemoryError:
                        code, got = 10, None
                    except RuntimeError as error:
                        code, got = (11 if str(error) == "could not start a worker thread" else 3), None
                    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                    if got is not None and not np.array_equal(got, plain):
                        code = 4
                    got = None
                    if not np.array_equal(dh.geometric_jacobian_batch_dh(**chain, q=q), plain):
                        code = 5
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            seen.add(os.waitstatus_to_exitcode(status))
        print(*sorted(seen))
    """)
    assert proc.returncode == 0, proc.stderr
    seen = [int(code) for code in proc.stdout.split()]
    assert set(seen) <= {0, 10, 11} and 0 in seen, seen
