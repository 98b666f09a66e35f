import numpy as np
import pytest

from quillnest.robotics import _dhchain, _jointsolve
from test_dhchain import GROWS_IN_PLACE

ik = _jointsolve.inverse_kinematics_position_batch_dh
PARAMS = ["a", "alpha", "d", "theta", "joint_type", "offset", "targets", "seeds", "base", "tool", "joint_limits",
          "max_iter", "tol", "damping", "step_size", "warm_start"]


def planar(lengths=(1.0, 1.0)):
    n = len(lengths)
    z = np.zeros(n)
    return dict(a=np.array(lengths, float), alpha=z, d=z, theta=z, joint_type=np.ones(n, np.int8), offset=z)


def six_joint():
    """A PUMA-like arm: six revolute joints, spherical wrist."""
    return dict(
        a=np.array([0.0, 0.4318, 0.0203, 0.0, 0.0, 0.0]),
        alpha=np.array([np.pi / 2, 0.0, -np.pi / 2, np.pi / 2, -np.pi / 2, 0.0]),
        d=np.array([0.6718, 0.0, 0.15005, 0.4318, 0.0, 0.0]),
        theta=np.zeros(6),
        joint_type=np.ones(6, np.int8),
        offset=np.array([0.0, 0.1, 0.0, 0.0, -0.2, 0.0]),
    )


def mixed():
    """Revolute, prismatic, revolute, revolute: exercises the prismatic column."""
    return dict(
        a=np.array([0.3, 0.0, 0.5, 0.2]),
        alpha=np.array([np.pi / 2, -np.pi / 2, 0.3, 0.0]),
        d=np.array([0.2, 0.1, 0.0, 0.1]),
        theta=np.array([0.0, 0.4, 0.0, -0.2]),
        joint_type=np.array([1, 0, 1, 2], np.int8),
        offset=np.array([0.05, 0.2, -0.1, 0.0]),
    )


def tool_and_base():
    rng = np.random.default_rng(5)
    rot, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    base = np.eye(4)
    base[:3, :3], base[:3, 3] = rot, [0.1, -0.2, 0.3]
    base[3] = [0.7, -2.0, 5.0, 3.0]  # a bottom row that must never matter
    tool = np.eye(4)
    tool[:3, 3] = [0.05, 0.02, 0.12]
    return base, tool


def fk_points(chain, q, base=None, tool=None):
    return _dhchain.forward_kinematics_batch_dh(**chain, q=np.atleast_2d(q), base=base, tool=tool)[:, :3, 3]


def reference(chain, targets, seeds=None, base=None, tool=None, joint_limits=None, max_iter=100, tol=1e-6,
              damping=1e-4, step_size=1.0, warm_start=True):
    """The damped-least-squares loop written plainly with 4x4 products."""
    a, alpha, d, theta, jt, off = (chain[k] for k in ("a", "alpha", "d", "theta", "joint_type", "offset"))
    n = len(a)
    base = np.eye(4) if base is None else np.asarray(base, float)
    limits = None if joint_limits is None else np.asarray(joint_limits, float)
    default = np.zeros(n) if limits is None else (limits[:, 0] + limits[:, 1]) * 0.5
    seeds = None if seeds is None else np.asarray(seeds, float)
    out = []
    for k, goal in enumerate(np.asarray(targets, float)):
        if seeds is not None and seeds.ndim == 2:
            q = seeds[k].copy()
        elif k > 0 and warm_start:
            q = out[-1].copy()
        else:
            q = (default if seeds is None else seeds).copy()
        for _ in range(max(max_iter, 0)):
            T = base.copy()
            origins, axes = [], []
            for i in range(n):
                origins.append(T[:3, 3].copy())
                axes.append(T[:3, 2].copy())
                s = q[i] + off[i]
                th, dd = (theta[i] + s, d[i]) if jt[i] != 0 else (theta[i], d[i] + s)
                ct, st, ca, sa = np.cos(th), np.sin(th), np.cos(alpha[i]), np.sin(alpha[i])
                T = T @ np.array([[ct, -st * ca, st * sa, a[i] * ct], [st, ct * ca, -ct * sa, a[i] * st],
                                  [0, sa, ca, dd], [0, 0, 0, 1]])
            if tool is not None:
                T = T @ tool
            p = T[:3, 3]
            e = goal - p
            if np.linalg.norm(e) <= tol:
                break
            J = np.array([np.cross(axes[i], p - origins[i]) if jt[i] != 0 else axes[i] for i in range(n)]).T
            y = np.linalg.solve(J @ J.T + damping**2 * np.eye(3), e)
            q = q + step_size * (J.T @ y)
            if limits is not None:
                q = np.maximum(np.minimum(q, limits[:, 1]), limits[:, 0])
        out.append(q)
    return np.array(out).reshape(len(out), n)


# ---------------------------------------------------------------------------
# Convergence, checked by forward kinematics of the answer.


def test_two_link_planar_reaches_target():
    chain = planar()
    q = ik(**chain, targets=[[1.0, 1.0, 0.0]], seeds=[0.0, 0.5])
    assert np.linalg.norm(fk_points(chain, q)[0] - [1, 1, 0]) <= 1e-6
    assert np.allclose(q[0], [0.0, np.pi / 2], atol=1e-6)


@pytest.mark.parametrize("frames", [False, True], ids=["plain", "base+tool"])
def test_six_joint_arm_reaches_reachable_targets(frames):
    chain = six_joint()
    base, tool = tool_and_base() if frames else (None, None)
    rng = np.random.default_rng(2)
    q_true = rng.uniform(-1.2, 1.2, size=(40, 6))
    targets = fk_points(chain, q_true, base, tool)
    seeds = q_true + rng.normal(scale=0.25, size=q_true.shape)
    q = ik(**chain, targets=targets, seeds=seeds, base=base, tool=tool, warm_start=False)
    reached = np.linalg.norm(fk_points(chain, q, base, tool) - targets, axis=1)
    assert np.all(reached <= 1e-6)


def test_warm_start_follows_a_path():
    chain = six_joint()
    path = np.linspace([0.1, 0.2, -0.3, 0.4, 0.5, -0.6], [0.9, -0.4, 0.5, -0.3, 1.0, 0.4], 50)
    targets = fk_points(chain, path)
    q = ik(**chain, targets=targets, seeds=path[0] + 0.05)
    assert np.all(np.linalg.norm(fk_points(chain, q) - targets, axis=1) <= 1e-6)
    # Warm starting keeps the arm on the path's branch; the wrist joints do not
    # move the wrist centre and stay at the seed.
    assert np.allclose(q[:, :3], path[:, :3], atol=1e-4)
    assert np.array_equal(q[:, 3:], np.broadcast_to(path[0, 3:] + 0.05, (50, 3)))


# ---------------------------------------------------------------------------
# The iteration itself, against the plain loop.


@pytest.mark.parametrize("case", [
    dict(chain=six_joint, max_iter=1),
    dict(chain=six_joint, max_iter=4, damping=0.3, step_size=0.5),
    dict(chain=mixed, max_iter=6, frames=True),
    dict(chain=mixed, max_iter=6, limits=True, frames=True),
    dict(chain=six_joint, max_iter=30, limits=True, warm_start=False),
], ids=["one step", "damped half steps", "prismatic+tool", "limits", "limits cold"])
def test_iterates_match_plain_loop(case):
    chain = case["chain"]()
    n = len(chain["a"])
    rng = np.random.default_rng(7)
    targets = rng.uniform(-0.3, 0.3, size=(5, 3)) + [0.2, 0.1, 0.4]
    base, tool = tool_and_base() if case.get("frames") else (None, None)
    limits = np.column_stack([np.full(n, -0.8), np.full(n, 1.1)]) if case.get("limits") else None
    kw = dict(seeds=rng.uniform(-0.5, 0.5, n), base=base, tool=tool, joint_limits=limits, max_iter=case["max_iter"],
              tol=-1.0, damping=case.get("damping", 0.1), step_size=case.get("step_size", 1.0),
              warm_start=case.get("warm_start", True))
    ours = ik(**chain, targets=targets, **kw)
    assert np.allclose(ours, reference(chain, targets, **kw), rtol=1e-9, atol=1e-9)


def test_unreachable_target_is_not_an_error():
    chain = planar()
    targets = np.array([[5.0, 0.3, 0.0], [0.5, 0.5, 0.0]])
    kw = dict(seeds=[0.2, 0.3], max_iter=100, damping=0.5, step_size=0.3, warm_start=False)
    q = ik(**chain, targets=targets, **kw)
    assert np.allclose(q, reference(chain, targets, **kw), atol=1e-9)
    assert np.allclose(q[0], [np.arctan2(0.3, 5.0), 0.0], atol=1e-3)  # stretched out towards it
    assert np.linalg.norm(fk_points(chain, q[1]) - targets[1]) <= 1e-4


# ---------------------------------------------------------------------------
# Start vectors.


def test_warm_start_equals_one_call_per_target_seeded_with_previous_answer():
    chain = six_joint()
    targets = np.random.default_rng(3).uniform(-0.5, 0.5, size=(6, 3)) + [0.3, 0.2, 0.6]
    kw = dict(max_iter=7, damping=0.05)
    batch = ik(**chain, targets=targets, seeds=np.full(6, 0.2), **kw)
    seed = np.full(6, 0.2)
    for k in range(len(targets)):
        row = ik(**chain, targets=targets[k:k + 1], seeds=seed, **kw)[0]
        assert np.array_equal(batch[k], row)
        seed = row


def test_cold_start_and_per_target_seeds_solve_each_target_alone():
    chain = six_joint()
    rng = np.random.default_rng(4)
    targets = rng.uniform(-0.5, 0.5, size=(5, 3)) + [0.3, 0.2, 0.6]
    seeds = rng.uniform(-1, 1, size=(5, 6))
    kw = dict(max_iter=5, damping=0.05, warm_start=False)
    single = ik(**chain, targets=targets, seeds=seeds[0], **kw)
    per_target = ik(**chain, targets=targets, seeds=seeds, **kw)
    for k in range(5):
        assert np.array_equal(single[k], ik(**chain, targets=targets[k:k + 1], seeds=seeds[0], **kw)[0])
        assert np.array_equal(per_target[k], ik(**chain, targets=targets[k:k + 1], seeds=seeds[k], **kw)[0])


LIMITS = np.array([[-1.0, 0.5], [0.2, 2.0]])


@pytest.mark.parametrize("max_iter", [0, -3])
@pytest.mark.parametrize("seeds,limits,warm,expected", [
    (None, None, True, [[0.0, 0.0]] * 3),
    (None, LIMITS, True, [[-0.25, (0.2 + 2.0) * 0.5]] * 3),
    ([0.3, -0.7], None, True, [[0.3, -0.7]] * 3),
    ([0.3, -0.7], LIMITS, False, [[0.3, -0.7]] * 3),  # a start outside the limits is not clamped
    ([[1, 2], [3, 4], [5, 6]], None, False, [[1, 2], [3, 4], [5, 6]]),
], ids=["zeros", "midpoints", "single", "single cold", "per target"])
def test_no_iterations_return_the_start_vectors(max_iter, seeds, limits, warm, expected):
    q = ik(**planar(), targets=np.ones((3, 3)), seeds=seeds, joint_limits=limits, max_iter=max_iter, warm_start=warm)
    assert np.array_equal(q, expected)


def test_target_already_reached_returns_start_even_outside_limits():
    chain = planar()
    start = np.array([0.9, 2.5])
    target = fk_points(chain, start)
    q = ik(**chain, targets=target, seeds=start, joint_limits=LIMITS)
    assert np.array_equal(q[0], start)


@pytest.mark.parametrize("chain_fn", [six_joint, mixed])
def test_end_point_is_the_forward_kinematics_translation_exactly(chain_fn):
    # With tol 0 a start is returned unchanged only when the solver's end point
    # equals the chain product's translation bit for bit.
    chain = chain_fn()
    base, tool = tool_and_base()
    starts = np.random.default_rng(9).uniform(-2, 2, size=(8, len(chain["a"])))
    targets = fk_points(chain, starts, base, tool)
    q = ik(**chain, targets=targets, seeds=starts, base=base, tool=tool, tol=0.0, warm_start=False)
    assert np.array_equal(q, starts)


# ---------------------------------------------------------------------------
# Limits and degenerate systems.


def test_limits_are_respected():
    chain = six_joint()
    n = 6
    limits = np.column_stack([np.full(n, -0.3), np.full(n, 0.4)])
    targets = np.random.default_rng(6).uniform(-1, 1, size=(30, 3))
    q = ik(**chain, targets=targets, joint_limits=limits, max_iter=50, warm_start=False)
    assert np.all(q >= -0.3) and np.all(q <= 0.4)


def test_clamp_is_defined_for_nan_and_crossed_limits():
    chain = planar()
    nan_target = ik(**chain, targets=[[np.nan, 0.0, 0.0]], joint_limits=LIMITS, max_iter=3)
    assert np.array_equal(nan_target[0], LIMITS[:, 0])
    assert np.all(np.isnan(ik(**chain, targets=[[np.nan, 0.0, 0.0]], max_iter=3)))
    crossed = np.array([[0.5, -0.5], [1.0, 0.0]])  # lower above upper: every value becomes the lower bound
    q = ik(**chain, targets=[[0.3, 1.2, 0.0], [-1.5, 0.1, 0.0]], joint_limits=crossed, max_iter=2)
    assert np.array_equal(q, [crossed[:, 0]] * 2)


def test_without_damping_a_planar_arm_stops_at_its_start():
    chain = planar()
    target = [[0.5, 1.2, 0.3]]  # out of the plane: J J^T has rank 2
    assert np.array_equal(ik(**chain, targets=target, seeds=[0.1, 0.4], damping=0.0)[0], [0.1, 0.4])
    moved = ik(**chain, targets=target, seeds=[0.1, 0.4])[0]
    assert not np.array_equal(moved, [0.1, 0.4])


def test_chain_without_joints():
    z = np.zeros(0)
    q = ik(z, z, z, z, np.zeros(0, np.int8), z, np.ones((4, 3)))
    assert q.shape == (4, 0) and q.dtype == np.float64


# ---------------------------------------------------------------------------
# Registration and checks.


def test_registration_names_and_defaults():
    doc = ik.__doc__
    positions = [doc.index(f"{name}:") for name in PARAMS]
    assert positions == sorted(positions)
    for text in ("seeds: object = None", "joint_limits: object = None", "= 100", "= 1e-06", "= 0.0001",
                 "= 1.0", "warm_start: bool = True"):
        assert text in doc
    assert _jointsolve.__doc__


def chain_args(n=2):
    return [np.ones(n), np.zeros(n), np.zeros(n), np.zeros(n), np.ones(n, np.int8), np.zeros(n)]


SAME = "DH parameter arrays must have the same length"
TARGETS = "targets must have shape (n_targets, 3)"
PER_TARGET = "per-target joint_values require warm_start=False"
SEED_SHAPE = "joint_values must be a vector or a per-target matrix"
LIMIT_SHAPE = "joint_limits must have shape (n_joints, 2)"
GOOD_T = np.ones((3, 3))


def call_with(changes):
    args = dict(zip(PARAMS, chain_args() + [GOOD_T]))
    args.update(changes)
    return lambda: ik(**args)


@pytest.mark.parametrize("changes,message", [
    ({"a": None}, SAME),
    ({"joint_type": np.array(1, np.int8)}, SAME),
    ({"offset": np.zeros((2, 1))}, SAME),
    ({"theta": np.zeros(3)}, SAME),
    ({"a": np.zeros(3)}, SAME),
    ({"targets": np.zeros((0, 3))}, TARGETS),
    ({"targets": np.zeros((3, 2))}, TARGETS),
    ({"targets": np.zeros(3)}, TARGETS),
    ({"base": "x"}, "base must be array-like"),
    ({"base": np.eye(4).ravel()}, "base must have shape (4, 4)"),
    ({"tool": object()}, "tool must be array-like"),
    ({"tool": np.eye(3)}, "tool must have shape (4, 4)"),
    ({"seeds": ["a", "b"]}, "joint_values must be array-like"),
    ({"seeds": np.zeros((3, 2))}, PER_TARGET),
    ({"seeds": np.zeros((1, 2)), "targets": np.ones((1, 3))}, PER_TARGET),
    ({"seeds": np.zeros(3)}, SEED_SHAPE),
    ({"seeds": np.zeros((2, 2)), "warm_start": False}, SEED_SHAPE),
    ({"seeds": 0.5}, SEED_SHAPE),
    ({"joint_limits": "x"}, "joint_limits must be array-like"),
    ({"joint_limits": np.zeros((2, 3))}, LIMIT_SHAPE),
    ({"joint_limits": np.zeros(4)}, LIMIT_SHAPE),
    # Two faults: the earlier check speaks.
    ({"a": np.zeros(3), "targets": np.zeros((3, 2))}, SAME),
    ({"targets": np.zeros((3, 2)), "base": "x"}, TARGETS),
    ({"base": "x", "tool": "x"}, "base must be array-like"),
    ({"tool": np.eye(3), "seeds": np.zeros(5)}, "tool must have shape (4, 4)"),
    ({"seeds": np.zeros(5), "joint_limits": "x"}, SEED_SHAPE),
    ({"seeds": np.zeros((3, 2)), "joint_limits": "x"}, PER_TARGET),
], ids=lambda v: v if isinstance(v, str) else None)
def test_checks_and_their_order(changes, message):
    with pytest.raises(ValueError) as err:
        call_with(changes)()
    assert str(err.value) == message


def test_limits_given_joint_by_column_are_refused():
    chain = chain_args(3)
    with pytest.raises(ValueError, match=r"^joint_limits must have shape \(n_joints, 2\)$"):
        ik(*chain, GOOD_T, joint_limits=np.zeros((2, 3)))


@pytest.mark.parametrize("changes", [
    {"max_iter": 10.0}, {"max_iter": 2**31}, {"tol": "x"}, {"warm_start": "x"}, {"joint_type": None},
    {"bogus": 1},
])
def test_unconvertible_arguments_raise_type_error(changes):
    with pytest.raises(TypeError):
        call_with(changes)()


def test_flag_and_integer_conversions():
    base = call_with({"seeds": [0.1, 0.2], "warm_start": False, "max_iter": 3})()
    assert np.array_equal(call_with({"seeds": [0.1, 0.2], "warm_start": None, "max_iter": np.int32(3)})(), base)
    assert np.array_equal(call_with({"seeds": [0.1, 0.2], "warm_start": 0, "max_iter": 3})(), base)


def test_converted_inputs_give_the_same_answer():
    chain = six_joint()
    targets = np.asfortranarray(np.random.default_rng(8).uniform(-0.5, 0.5, size=(4, 3)) + [0.3, 0.2, 0.6])
    expected = ik(**chain, targets=np.ascontiguousarray(targets), max_iter=5)
    listed = {k: v.tolist() for k, v in chain.items()}
    assert np.array_equal(ik(**listed, targets=targets, max_iter=5), expected)
    assert np.array_equal(ik(**chain, targets=targets.tolist(), max_iter=5, seeds=np.zeros(6, np.float32)),
                          expected)


@pytest.mark.parametrize("changes", [
    {"damping": np.nan},
    {"theta": [np.nan, 0.0]},
    {"seeds": [np.nan, 0.5]},
    {"base": np.full((4, 4), np.nan)},
    {"tool": np.diag([1.0, 1.0, 1.0, np.nan])},
], ids=["damping", "theta", "seed", "base", "tool"])
def test_nan_in_the_system_spreads_to_the_answer(changes):
    # A NaN pivot is not a small pivot: the update goes through and carries the
    # NaN into every joint, instead of handing back the start as if solved.
    kw = {**planar(), "targets": [[1.0, 1.0, 0.0]], "seeds": [0.0, 0.5], "max_iter": 3, **changes}
    assert np.all(np.isnan(ik(**kw)))
    # The first clamp turns the NaN step into the lower bounds.
    assert np.array_equal(ik(**{**kw, "max_iter": 1}, joint_limits=LIMITS)[0], LIMITS[:, 0])


def test_an_array_changed_by_a_later_conversion_in_the_call_is_refused(child):
    # base, tool, seeds and joint_limits convert inside the call, after the arrays
    # before them were taken; seeds is itself taken before joint_limits converts.
    proc = child(GROWS_IN_PLACE + """
from quillnest.robotics import _jointsolve
rng = np.random.default_rng(4)
def args():
    return dict(a=rng.normal(size=4), alpha=rng.normal(size=4), d=rng.normal(size=4), theta=rng.normal(size=4),
                joint_type=np.array([1, 0, 1, 1], np.int8), offset=rng.normal(size=4),
                targets=rng.normal(size=(3, 3)), seeds=rng.normal(size=4), base=np.eye(4), tool=np.eye(4),
                joint_limits=np.tile([-3.0, 3.0], (4, 1)), max_iter=5)
for hook, victim in (("base", "targets"), ("tool", "theta"), ("seeds", "joint_type"), ("joint_limits", "seeds"),
                     ("joint_limits", "targets")):
    given = args()
    given[hook] = Grows(given[hook], given[victim])
    print(outcome(lambda: _jointsolve.inverse_kinematics_position_batch_dh(**given)))
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"RuntimeError: {v} was changed during the call"
                                        for v in ("targets", "theta", "joint_type", "seeds", "targets")]
