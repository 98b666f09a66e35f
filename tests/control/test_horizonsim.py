import inspect
import pickle
import sys
import traceback
import warnings

import numpy as np
import pytest

from conftest import run_child

hs = pytest.importorskip("quillnest.control._horizonsim")

MODULE = "quillnest.control._horizonsim"


# ---------------------------------------------------------------- oracles

def flat(v):
    return np.asarray(v, dtype=float).reshape(-1)


def jacobian_oracle(f, x, u, eps=1e-5):
    """Central differences written plainly, column by column."""
    o = flat(f(x, u)).size
    A, B = np.empty((o, x.size)), np.empty((o, u.size))
    for i in range(x.size):
        d = np.zeros(x.size)
        d[i] = eps
        A[:, i] = (flat(f(x + d, u)) - flat(f(x - d, u))) / (eps + eps)
    for j in range(u.size):
        d = np.zeros(u.size)
        d[j] = eps
        B[:, j] = (flat(f(x, u + d)) - flat(f(x, u - d))) / (eps + eps)
    return A, B


def rollout_oracle(f, x0, U, dt=None, args=None):
    x = flat(x0)
    U = np.asarray(U, dtype=float)
    extra = () if args is None else tuple(args)
    states = [x.copy()]
    for t in range(U.shape[0]):
        r = flat(f(x, flat(U[t]), *extra))
        x = r if dt is None else x + float(dt) * r
        states.append(x.copy())
    return np.asarray(states)


def cost_oracle(X, U, Q, R, Qf, x_ref=None, u_ref=None):
    X, U = np.asarray(X, dtype=float), np.asarray(U, dtype=float)
    Q, R, Qf = (np.asarray(m, dtype=float) for m in (Q, R, Qf))
    cost = 0.0
    for t in range(U.shape[0]):
        dx = flat(X[t]) - (0.0 if x_ref is None else flat(np.asarray(x_ref, dtype=float)[t]))
        du = flat(U[t]) - (0.0 if u_ref is None else flat(np.asarray(u_ref, dtype=float)[t]))
        cost += float(sum(dx[i] * Q[i, j] * dx[j] for i in range(dx.size) for j in range(dx.size))
                      + sum(du[i] * R[i, j] * du[j] for i in range(du.size) for j in range(du.size)))
    T = U.shape[0]
    dx = flat(X[T]) - (0.0 if x_ref is None else flat(np.asarray(x_ref, dtype=float)[T]))
    return cost + float(dx @ Qf @ dx)


class Recorder:
    """A dynamics function that records what it receives (copies and the objects themselves)."""

    def __init__(self, f):
        self.f = f
        self.calls = []

    def __call__(self, *args):
        self.calls.append((args, [np.array(a, copy=True) for a in args[:2]]))
        return self.f(*args)


def traceback_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


# ---------------------------------------------------------------- module

def test_module_and_function_objects():
    # Names, signatures and import behaviour shared by every module: tests/test_interpreter_frame.py.
    assert hs.__doc__ == "Accelerated routines for the hot loops of control optimisation."
    assert [k for k in vars(hs) if type(vars(hs)[k]).__name__ == "quillnest_function"] == [
        "finite_difference_jacobian", "rollout_dynamics", "quadratic_trajectory_cost"]
    expected = {
        "finite_difference_jacobian": (["func", "x", "u", "eps"], (1e-5,)),
        "rollout_dynamics": (["func", "x0", "U", "dt", "args"], (None, None)),
        "quadratic_trajectory_cost": (["X", "U", "Q", "R", "Qf", "x_ref", "u_ref"], (None, None)),
    }
    docs = {
        "finite_difference_jacobian": "Finite-difference Jacobian for a Python dynamics callback.\n\n"
                                      "    Returns (A, B) where A = d f / d x and B = d f / d u.\n    ",
        "rollout_dynamics": "Roll out a discrete or Euler-discretized continuous system.",
        "quadratic_trajectory_cost": "Compute quadratic trajectory cost for a rollout.",
    }
    for name, (params, defaults) in expected.items():
        fn = getattr(hs, name)
        assert fn.__doc__ == docs[name]
        assert fn.__defaults__ == defaults
        assert list(inspect.signature(fn).parameters) == params


# ---------------------------------------------------------------- finite_difference_jacobian

def linear_system():
    # Binary fractions with few bits: every sum and quotient below is exact.
    M = np.array([[0.5, -1.25, 2.0], [0.125, 0.0, -0.75], [3.0, 0.25, 1.5], [-2.5, 1.0, 0.375]])
    N = np.array([[1.0, -0.5], [0.0, 2.25], [-1.75, 0.5], [0.625, -3.0]])
    return M, N, np.array([0.5, -1.0, 2.0]), np.array([0.25, -0.75])


@pytest.mark.parametrize("eps", [2.0**-10, -(2.0**-6), 0.25])
def test_jacobian_of_linear_system_is_exact(eps):
    M, N, x, u = linear_system()
    A, B = hs.finite_difference_jacobian(lambda x, u: M @ x + N @ u, x, u, eps)
    np.testing.assert_array_equal(A, M)
    np.testing.assert_array_equal(B, N)
    assert A.flags.c_contiguous and B.flags.c_contiguous
    assert A.dtype == B.dtype == np.float64


def pendulum(x, u):
    # Cart-free pendulum with damping and an input torque; smooth in every argument.
    th, om = x
    return np.array([om, -9.81 * np.sin(th) - 0.3 * om + 2.0 * u[0] * np.cos(th)])


def test_jacobian_of_pendulum_matches_central_differences_and_derivative():
    x, u = np.array([0.7, -0.4]), np.array([0.3])
    A, B = hs.finite_difference_jacobian(pendulum, x, u)
    A0, B0 = jacobian_oracle(pendulum, x, u)
    np.testing.assert_array_equal(A, A0)
    np.testing.assert_array_equal(B, B0)
    th = x[0]
    exact_A = np.array([[0.0, 1.0], [-9.81 * np.cos(th) - 2.0 * u[0] * np.sin(th), -0.3]])
    exact_B = np.array([[0.0], [2.0 * np.cos(th)]])
    np.testing.assert_allclose(A, exact_A, atol=1e-8)
    np.testing.assert_allclose(B, exact_B, atol=1e-8)


def test_jacobian_call_order_and_identity():
    x, u = np.array([1.0, 2.0, 3.0]), np.array([-1.0, 0.5])
    rec = Recorder(lambda x, u: np.concatenate([x, u]))
    hs.finite_difference_jacobian(rec, x, u, 0.5)
    assert len(rec.calls) == 1 + 2 * 3 + 2 * 2
    (nx, nu), _ = rec.calls[0]
    assert nx is x and nu is u
    expected = []
    for i in range(3):
        for sign in (1, -1):
            d = np.zeros(3)
            d[i] = 0.5
            expected.append(("x", x + sign * d, u))
    for j in range(2):
        for sign in (1, -1):
            d = np.zeros(2)
            d[j] = 0.5
            expected.append(("u", x, u + sign * d))
    for (objs, values), (which, ex, eu) in zip(rec.calls[1:], expected):
        cx, cu = objs
        if which == "x":
            assert cu is u and cx is not x and isinstance(cx, np.ndarray)
        else:
            assert cx is x and cu is not u and isinstance(cu, np.ndarray)
        np.testing.assert_array_equal(values[0], ex)
        np.testing.assert_array_equal(values[1], eu)


@pytest.mark.parametrize("n,m", [(0, 2), (3, 0), (0, 0)])
def test_jacobian_empty_state_or_input(n, m):
    rec = Recorder(lambda x, u: np.array([x.sum() + 2 * u.sum(), 1.0]))
    A, B = hs.finite_difference_jacobian(rec, np.ones(n), np.ones(m))
    assert A.shape == (2, n) and B.shape == (2, m)
    assert len(rec.calls) == 1 + 2 * n + 2 * m
    np.testing.assert_allclose(A, np.vstack([np.ones(n), np.zeros(n)]), atol=1e-9)
    np.testing.assert_allclose(B, np.vstack([2 * np.ones(m), np.zeros(m)]), atol=1e-9)


def test_jacobian_output_shapes_follow_the_flattened_output():
    x, u = np.array([0.5, 1.5]), np.array([2.0])
    A, B = hs.finite_difference_jacobian(lambda x, u: float(x[0] * x[1] + u[0]), x, u)
    assert A.shape == (1, 2) and B.shape == (1, 1)
    np.testing.assert_allclose(A, [[1.5, 0.5]], rtol=1e-8)

    def grid(x, u):
        return np.array([[x[0], x[1], u[0]], [2 * x[0], 3 * x[1], 4 * u[0]]])

    A, B = hs.finite_difference_jacobian(grid, x, u)
    assert A.shape == (6, 2) and B.shape == (6, 1)
    np.testing.assert_allclose(A, [[1, 0], [0, 1], [0, 0], [2, 0], [0, 3], [0, 0]], atol=1e-9)
    np.testing.assert_allclose(B[:, 0], [0, 0, 1, 0, 0, 4], atol=1e-9)


def test_jacobian_one_element_perturbed_outputs_fill_the_column():
    calls = []

    def f(x, u):
        calls.append(1)
        return np.zeros(3) if len(calls) == 1 else np.array([x.sum() + u.sum()])

    A, B = hs.finite_difference_jacobian(f, np.zeros(2), np.zeros(1), 0.5)
    np.testing.assert_array_equal(A, np.ones((3, 2)))
    np.testing.assert_array_equal(B, np.ones((3, 1)))


def test_jacobian_unbroadcastable_outputs_raise_numpys_error():
    calls = []

    def f(x, u):
        calls.append(1)
        return np.zeros(3 if len(calls) == 1 else 2)

    with pytest.raises(ValueError, match="could not broadcast input array from shape"):
        hs.finite_difference_jacobian(f, np.zeros(2), np.zeros(1))
    assert len(calls) == 3


def test_jacobian_accepts_views_and_read_only_arrays():
    base = np.arange(12.0).reshape(3, 4)
    ro = np.array([1.0, 2.0])
    ro.flags.writeable = False

    def f(x, u):
        return np.concatenate([x * x, u])

    for x, u in [(base[:, 1], ro), (base[0, ::-1], base[1, ::2]), (ro, base[2, ::-3])]:
        A, B = hs.finite_difference_jacobian(f, x, u)
        A0, B0 = jacobian_oracle(f, np.array(x), np.array(u))
        np.testing.assert_array_equal(A, A0)
        np.testing.assert_array_equal(B, B0)


class Sub(np.ndarray):
    pass


def test_jacobian_accepts_an_ndarray_subclass():
    x = np.array([1.0, 2.0]).view(Sub)
    A, B = hs.finite_difference_jacobian(lambda x, u: 3 * np.asarray(x), x, np.zeros(1), 0.5)
    np.testing.assert_array_equal(A, 3 * np.eye(2))


NEVER = object()


def never_called(*args):
    raise AssertionError("func must not be called")


@pytest.mark.parametrize("args,kwargs,exc,message", [
    ((never_called, [1.0], np.zeros(1)), {}, TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got list)"),
    ((never_called, None, np.zeros(1)), {}, TypeError,
     "Argument 'x' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ((never_called, np.zeros(1), None), {}, TypeError,
     "Argument 'u' has incorrect type (expected numpy.ndarray, got NoneType)"),
    ((never_called, np.zeros(2, np.float32), np.zeros(1)), {}, ValueError, "'DTYPE_t'"),
    ((never_called, np.zeros(2), np.zeros(1, np.complex128)), {}, ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'complex double'"),
    ((never_called, np.zeros(2), np.zeros(1, np.int64)), {}, ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    ((never_called, np.zeros((2, 2), np.float32), np.zeros(1)), {}, ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((never_called, np.zeros(()), np.zeros(1)), {}, ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 0)"),
    ((never_called, np.zeros(2, ">f8"), np.zeros(1)), {}, ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    ((never_called, [1.0], np.zeros(1), None), {}, TypeError, "must be real number, not NoneType"),
    ((never_called, np.zeros(1)), {}, TypeError,
     "finite_difference_jacobian() takes at least 3 positional arguments (2 given)"),
    ((never_called, np.zeros(1), np.zeros(1), 1.0, 2), {}, TypeError,
     "finite_difference_jacobian() takes at most 4 positional arguments (5 given)"),
    ((never_called, np.zeros(1), np.zeros(1)), {"x": np.zeros(1)}, TypeError,
     "finite_difference_jacobian() got multiple values for keyword argument 'x'"),
    ((never_called, np.zeros(1), np.zeros(1)), {"h": 1.0}, TypeError,
     "finite_difference_jacobian() got an unexpected keyword argument 'h'"),
])
def test_jacobian_argument_errors_come_before_any_call(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        hs.finite_difference_jacobian(*args, **kwargs)
    assert str(info.value) == message or message in str(info.value)
    assert f"{MODULE}.finite_difference_jacobian" in traceback_names(info.value)


def test_jacobian_by_keyword_and_eps_conversions():
    M, N, x, u = linear_system()
    f = lambda x, u: M @ x + N @ u  # noqa: E731

    class Half:
        def __float__(self):
            return 0.5

    for eps in (1, Half(), np.float32(0.25)):
        A, B = hs.finite_difference_jacobian(eps=eps, u=u, x=x, func=f)
        np.testing.assert_array_equal(A, M)
        np.testing.assert_array_equal(B, N)


def test_jacobian_zero_eps_gives_numpys_division_by_zero():
    with np.errstate(divide="ignore", invalid="ignore"):
        A, B = hs.finite_difference_jacobian(lambda x, u: np.concatenate([x, u]), np.ones(2), np.ones(1), 0.0)
    assert np.isnan(A).all() and np.isnan(B).all()
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        hs.finite_difference_jacobian(lambda x, u: np.concatenate([x, u]), np.ones(2), np.ones(1), 0.0)


def test_jacobian_reentrant_func():
    inner = lambda x, u: 2.0 * x + u  # noqa: E731

    def outer(x, u):
        A, _ = hs.finite_difference_jacobian(inner, x, u, 0.5)
        return A @ x

    A, B = hs.finite_difference_jacobian(outer, np.array([1.0, 2.0]), np.array([0.0]), 0.5)
    np.testing.assert_array_equal(A, 2.0 * np.eye(2))
    np.testing.assert_array_equal(B, np.zeros((2, 1)))


# ---------------------------------------------------------------- rollout_dynamics

def linear_step(x, u):
    A = np.array([[1.0, 0.1, 0.0, 0.0], [0.0, 1.0, 0.1, 0.0], [0.0, 0.0, 1.0, 0.1], [-0.2, -0.1, 0.0, 0.9]])
    return A @ x + np.array([0.0, 0.0, 0.05, 0.1]) * u[0]


@pytest.mark.parametrize("dt", [None, 0.05, 0.0, "0.25", np.float32(0.125)])
def test_rollout_matches_a_plain_loop(dt):
    rng = np.random.default_rng(3)
    x0, U = rng.normal(size=4), rng.normal(size=(25, 1))
    ours = hs.rollout_dynamics(linear_step, x0, U, dt)
    ref = rollout_oracle(linear_step, x0, U, dt)
    assert ours.shape == (26, 4) and ours.dtype == np.float64 and ours.flags.c_contiguous
    np.testing.assert_array_equal(ours, ref)


def test_rollout_closed_forms():
    U = np.array([[1.0, 2.0], [3.0, -1.0], [0.5, 0.5]])
    np.testing.assert_array_equal(hs.rollout_dynamics(lambda x, u: x + u, np.zeros(2), U),
                                  np.vstack([np.zeros(2), np.cumsum(U, axis=0)]))
    np.testing.assert_array_equal(hs.rollout_dynamics(lambda x, u: u, np.zeros(2), U, 0.5),
                                  np.vstack([np.zeros(2), np.cumsum(0.5 * U, axis=0)]))


def test_rollout_nonlinear_euler_against_a_plain_loop():
    def f(x, u, k, c):
        return np.array([x[1], -k * np.sin(x[0]) - c * x[1] + u[0]])

    U = np.sin(np.linspace(0, 3, 200))[:, None]
    ours = hs.rollout_dynamics(f, np.array([0.3, 0.0]), U, 0.01, (9.81, 0.2))
    np.testing.assert_array_equal(ours, rollout_oracle(f, [0.3, 0.0], U, 0.01, (9.81, 0.2)))


@pytest.mark.parametrize("args,extra", [
    (None, ()), ([], ()), ((), ()), ((1.5, "b"), (1.5, "b")), ([7, 8], (7, 8)), ("ab", ("a", "b")),
    (iter([3]), (3,)), (range(2), (0, 1)),
])
def test_rollout_extra_arguments(args, extra):
    seen = []

    def f(x, u, *rest):
        seen.append(rest)
        return x

    hs.rollout_dynamics(f, np.zeros(1), np.zeros((2, 1)), None, args)
    assert seen == [extra, extra]


def test_rollout_tuple_subclass_is_passed_as_plain_tuple():
    class Pair(tuple):
        pass

    seen = []
    hs.rollout_dynamics(lambda x, u, *r: seen.append(r) or x, np.zeros(1), np.zeros(1), args=Pair((1, 2)))
    assert seen == [(1, 2)] and type(seen[0]) is tuple


def test_rollout_what_func_receives():
    x0 = np.array([1.0, 2.0])
    U = np.arange(6.0).reshape(3, 2)
    got = []

    def f(x, u):
        got.append((x, u))
        out = x + u
        return out

    states = hs.rollout_dynamics(f, x0, U)
    assert len(got) == 3
    x, u = got[0]
    assert x.ndim == 1 and x.dtype == np.float64 and np.shares_memory(x, x0)
    for t, (_, u) in enumerate(got):
        assert u.shape == (2,) and np.shares_memory(u, U[t])
    # The recorded states are copies: changing what func received changes nothing.
    for x, _ in got:
        x[:] = -99.0
    np.testing.assert_array_equal(states, [[1, 2], [1, 3], [3, 6], [7, 11]])
    assert not np.shares_memory(states, x0)


def test_rollout_state_is_the_flattened_output_of_the_previous_step():
    got = []
    outputs = []

    def f(x, u):
        got.append(x)
        out = np.full((1, 3), x[0] + 1.0)
        outputs.append(out)
        return out

    hs.rollout_dynamics(f, np.zeros((3, 1)), np.zeros((3, 0)))
    assert [g.shape for g in got] == [(3,)] * 3
    assert np.shares_memory(got[1], outputs[0]) and np.shares_memory(got[2], outputs[1])


def test_rollout_one_dimensional_U_gives_one_element_inputs():
    got = []
    U = np.array([1.0, 2.0, 4.0])
    hs.rollout_dynamics(lambda x, u: got.append(u) or x + u, np.zeros(1), U)
    assert [g.shape for g in got] == [(1,)] * 3
    assert [g[0] for g in got] == [1.0, 2.0, 4.0]


@pytest.mark.parametrize("U", [np.zeros((0, 2)), np.zeros(0), []])
def test_rollout_without_steps(U):
    out = hs.rollout_dynamics(never_called, np.array([[1, 2], [3, 4]]), U)
    np.testing.assert_array_equal(out, [[1.0, 2.0, 3.0, 4.0]])
    assert out.dtype == np.float64


def test_rollout_accepts_array_likes_and_integer_state():
    out = hs.rollout_dynamics(lambda x, u: x * 2 + u, [1, 2], [[1, 1], [0, 0]])
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [[1, 2], [3, 5], [6, 10]])
    out = hs.rollout_dynamics(lambda x, u: list(x + 1), 5, [[0]] * 2)
    np.testing.assert_array_equal(out, [[5], [6], [7]])


@pytest.mark.parametrize("U", [3.0, None, np.float64(2.0), np.array(1.0)])
def test_rollout_zero_dimensional_U_is_refused_before_any_call(U):
    with pytest.raises(ValueError, match="U must have at least one dimension") as info:
        hs.rollout_dynamics(never_called, np.zeros(2), U)
    assert f"{MODULE}.rollout_dynamics" in traceback_names(info.value)


def test_rollout_failure_order_before_the_first_step():
    with pytest.raises(ValueError, match="could not convert"):
        hs.rollout_dynamics(never_called, ["a"], None)
    with pytest.raises(ValueError, match="U must have"):
        hs.rollout_dynamics(never_called, [1.0], None, "x", 3)
    with pytest.raises(TypeError, match="not iterable"):
        hs.rollout_dynamics(never_called, [1.0], np.zeros((0, 1)), "x", 3)
    with pytest.raises(ValueError, match="could not convert string to float"):
        hs.rollout_dynamics(never_called, [1.0], np.zeros((0, 1)), "x", None)
    with pytest.raises(TypeError):
        hs.rollout_dynamics(never_called, [1.0], np.zeros((5, 1)), object())


def test_rollout_ragged_states_raise_numpys_error_after_all_calls():
    calls = []

    def f(x, u):
        calls.append(1)
        return np.zeros(len(calls) + 1)

    with pytest.raises(ValueError, match="inhomogeneous"):
        hs.rollout_dynamics(f, np.zeros(2), np.zeros((4, 1)))
    assert len(calls) == 4


def test_rollout_euler_broadcasting():
    # A one-element derivative is added to every component; a state of one element grows.
    out = hs.rollout_dynamics(lambda x, u: 1.0, np.zeros(3), np.zeros((2, 1)), 0.5)
    np.testing.assert_array_equal(out, [[0, 0, 0], [0.5] * 3, [1.0] * 3])
    with pytest.raises(ValueError, match="inhomogeneous"):
        hs.rollout_dynamics(lambda x, u: np.ones(2), np.zeros(1), np.zeros((2, 1)), 0.5)
    with pytest.raises(ValueError, match="could not be broadcast"):
        hs.rollout_dynamics(lambda x, u: np.ones(2), np.zeros(3), np.zeros((2, 1)), 0.5)


def test_rollout_euler_overflow_is_reported_as_numpy_would():
    f = lambda x, u: np.full(2, 1e308)  # noqa: E731
    with np.errstate(over="raise"), pytest.raises(FloatingPointError, match="overflow"):
        hs.rollout_dynamics(f, np.full(2, 1e308), np.zeros((1, 1)), 1.0)
    with np.errstate(over="ignore"):
        out = hs.rollout_dynamics(f, np.full(2, 1e308), np.zeros((1, 1)), 1.0)
    assert np.isinf(out[1]).all()


@pytest.mark.parametrize("ret", [lambda x: x.view(Sub), lambda x: x.astype(">f8"), lambda x: x.astype(np.float32),
                                 lambda x: x.tolist(), lambda x: x[:, None], lambda x: np.array([x, x]).T[:, 0]])
def test_rollout_results_of_any_array_like_kind(ret):
    U = np.arange(8.0).reshape(4, 2)
    f = lambda x, u: ret(x + u)  # noqa: E731
    np.testing.assert_array_equal(hs.rollout_dynamics(f, np.zeros(2), U, None),
                                  rollout_oracle(f, np.zeros(2), U))
    np.testing.assert_array_equal(hs.rollout_dynamics(f, np.zeros(2), U, 0.25),
                                  rollout_oracle(f, np.zeros(2), U, 0.25))


def test_rollout_inputs_left_unchanged_and_strided_U():
    U = np.arange(24.0).reshape(6, 4)[::2, ::-2]
    x0 = np.array([1.0, 2.0])
    before = U.copy(), x0.copy()
    f = lambda x, u: 0.5 * x + u  # noqa: E731
    np.testing.assert_array_equal(hs.rollout_dynamics(f, x0, U), rollout_oracle(f, x0, U))
    np.testing.assert_array_equal(U, before[0])
    np.testing.assert_array_equal(x0, before[1])
    U3 = np.arange(24.0).reshape(3, 2, 4).transpose(0, 2, 1)
    g = lambda x, u: x + u.sum()  # noqa: E731
    np.testing.assert_array_equal(hs.rollout_dynamics(g, x0, U3, 0.5), rollout_oracle(g, x0, U3, 0.5))


# ---------------------------------------------------------------- quadratic_trajectory_cost

@pytest.mark.parametrize("kwargs,expected", [
    ({}, 59.0),
    ({"x_ref": [[1], [1]]}, 28.0),
    ({"x_ref": [[1], [1]], "u_ref": [[3]]}, 10.0),
    ({"X": [[1], [2], [100]]}, 59.0),
    ({"U": np.zeros((0, 1)), "X": [[3]]}, 90.0),
])
def test_cost_hand_values(kwargs, expected):
    args = dict(X=[[1], [2]], U=[[3]], Q=[[1]], R=[[2]], Qf=[[10]])
    args.update(kwargs)
    value = hs.quadratic_trajectory_cost(**args)
    assert type(value) is float and value == expected


def random_problem(T, n, m, seed=0):
    rng = np.random.default_rng(seed)
    Q, R, Qf = rng.normal(size=(n, n)), rng.normal(size=(m, m)), rng.normal(size=(n, n))
    return (rng.normal(size=(T + 1, n)), rng.normal(size=(T, m)), Q, R, Qf,
            rng.normal(size=(T + 1, n)), rng.normal(size=(T, m)))


@pytest.mark.parametrize("T,n,m", [(1, 1, 1), (30, 4, 2), (7, 6, 3), (5, 3, 0), (4, 0, 2)])
def test_cost_against_a_plain_loop(T, n, m):
    X, U, Q, R, Qf, xr, ur = random_problem(T, n, m)
    for refs in [(), (xr,), (xr, ur), (None, ur)]:
        ours = hs.quadratic_trajectory_cost(X, U, Q, R, Qf, *refs)
        assert ours == pytest.approx(cost_oracle(X, U, Q, R, Qf, *refs), rel=1e-12, abs=1e-12)


def test_cost_closed_form_on_a_long_horizon_and_views():
    X, U, Q, R, Qf, xr, ur = random_problem(500, 4, 2, seed=5)
    dX, dU = X - xr, U - ur
    closed = (np.einsum("ti,ij,tj->", dX[:-1], Q, dX[:-1]) + np.einsum("ti,ij,tj->", dU, R, dU)
              + dX[-1] @ Qf @ dX[-1])
    assert hs.quadratic_trajectory_cost(X, U, Q, R, Qf, xr, ur) == pytest.approx(closed, rel=1e-11)
    # Fortran order, reversed and strided views give the same value as their copies.
    Xv = np.asfortranarray(X)[::-1][::-1]
    Uv = np.repeat(U, 2, axis=0)[::2]
    assert hs.quadratic_trajectory_cost(Xv, Uv, Q.T.copy().T, R, Qf, xr, ur) == pytest.approx(closed, rel=1e-11)


def test_cost_one_dimensional_reference_broadcasts_per_row():
    X, U = np.array([[1.0, 2.0], [3.0, 5.0]]), np.array([[1.0]])
    Q, R, Qf = np.eye(2), np.eye(1), 2 * np.eye(2)
    value = hs.quadratic_trajectory_cost(X, U, Q, R, Qf, np.array([1.0, 3.0]))
    assert value == (0 + 1) + 1 + 2 * (0 + 4)


def test_cost_one_dimensional_arrays_and_integer_inputs():
    # One-dimensional X and U: each element is a one-element row.
    assert hs.quadratic_trajectory_cost([1, 2], [3], [[1]], [[2]], [[10]]) == 59.0
    assert type(hs.quadratic_trajectory_cost(np.array([[1]]), np.zeros((0, 1), int), [[1]], [[1]], [[2]])) is float


def test_cost_rows_missing_raise_numpys_index_error():
    with pytest.raises(IndexError):
        hs.quadratic_trajectory_cost([[1], [2]], [[3], [4]], [[1]], [[2]], [[10]])
    with pytest.raises(IndexError):
        hs.quadratic_trajectory_cost([[1], [2], [3]], [[3], [4]], [[1]], [[2]], [[10]], [[0], [0]])
    with pytest.raises(IndexError):
        hs.quadratic_trajectory_cost([[1], [2], [3]], [[3], [4]], [[1]], [[2]], [[10]], None, [[0]])


@pytest.mark.parametrize("bad", [
    dict(Q=[1.0, 2.0]), dict(Q=np.eye(3)), dict(R=np.eye(2)), dict(Qf="x"), dict(X=[[1, 2], [3]]),
    dict(x_ref=np.zeros((3, 3))),
])
def test_cost_numpy_errors_pass_through(bad):
    args = dict(X=np.ones((3, 2)), U=np.ones((2, 1)), Q=np.eye(2), R=np.eye(1), Qf=np.eye(2))
    args.update(bad)
    with pytest.raises((ValueError, TypeError)) as info:
        hs.quadratic_trajectory_cost(**args)
    assert f"{MODULE}.quadratic_trajectory_cost" in traceback_names(info.value)


@pytest.mark.parametrize("U", [3.0, None, np.array(2.0)])
def test_cost_zero_dimensional_U_is_refused(U):
    with pytest.raises(ValueError, match="U must have at least one dimension"):
        hs.quadratic_trajectory_cost([[1.0]], U, [[1.0]], [[1.0]], [[1.0]])


def test_cost_without_states_or_inputs_walks_no_rows():
    # Steps without states or inputs add +0.0 each: 2**40 declared rows are not walked, and
    # a missing row still fails with NumPy's own error, at the step that reads it.
    proc = run_child("""
        import numpy as np
        from quillnest.control import _horizonsim as hs
        big, z = 2**40, np.zeros((0, 0))
        for X, U, kw in [((big + 1, 0), (big, 0), {}), ((big, 0), (big, 0), {}),
                         ((big + 1, 0), (big, 0), dict(x_ref=np.empty((big + 1, 0)), u_ref=np.empty((3, 0))))]:
            try:
                print(repr(hs.quadratic_trajectory_cost(np.empty(X), np.empty(U), z, z, z, **kw)))
            except IndexError as exc:
                print(exc)
    """, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["0.0", "index 1099511627776 is out of bounds for axis 0 with size 1099511627776",
                                        "index 3 is out of bounds for axis 0 with size 3"]


@pytest.mark.parametrize("rows,refs", [((4, 4), {}), ((3, 4), {}), ((5, 4), dict(u_ref=2)), ((5, 4), dict(x_ref=1))])
def test_cost_without_states_or_inputs_is_the_plain_sequence(rows, refs):
    z = np.zeros((0, 0))
    args = [np.empty((rows[0], 0)), np.empty((rows[1], 0)), z, z, z]
    kwargs = {k: np.empty((v, 0)) for k, v in refs.items()}
    try:
        expected = cost_oracle(*args, **kwargs)
    except IndexError as exc:
        with pytest.raises(IndexError, match=f"^{exc}$"):
            hs.quadratic_trajectory_cost(*args, **kwargs)
    else:
        assert hs.quadratic_trajectory_cost(*args, **kwargs) == expected


def test_cost_non_finite_values_propagate_and_overflow_is_numpys():
    X = np.array([[np.nan], [1.0]])
    assert np.isnan(hs.quadratic_trajectory_cost(X, [[1.0]], [[1]], [[1]], [[1]]))
    big = np.array([[1e200], [1e200]])
    with np.errstate(over="ignore"):
        assert hs.quadratic_trajectory_cost(big, [[0.0]], [[1]], [[1]], [[1]]) == np.inf
    with np.errstate(over="raise"), pytest.raises(FloatingPointError):
        hs.quadratic_trajectory_cost(big, [[0.0]], [[1]], [[1]], [[1]])


def test_cost_argument_errors():
    with pytest.raises(TypeError, match=r"quadratic_trajectory_cost\(\) takes at least 5 positional arguments "
                                        r"\(4 given\)"):
        hs.quadratic_trajectory_cost(1, 2, 3, 4)
    with pytest.raises(TypeError, match=r"takes at most 7 positional arguments \(8 given\)"):
        hs.quadratic_trajectory_cost(*range(8))
    with pytest.raises(TypeError, match="unexpected keyword argument 'W'"):
        hs.quadratic_trajectory_cost([[1]], [[1]], [[1]], [[1]], [[1]], W=1)


# ---------------------------------------------------------------- the module global np

def test_missing_np_raises_name_error_where_numpy_is_first_needed(monkeypatch):
    monkeypatch.delattr(hs, "np")
    calls = []
    rec = lambda x, u: calls.append(1) or x  # noqa: E731
    for call in (lambda: hs.rollout_dynamics(rec, np.zeros(2), np.zeros((3, 1))),
                 lambda: hs.quadratic_trajectory_cost(np.eye(2), np.zeros((1, 1)), np.eye(2), np.eye(1), np.eye(2))):
        with pytest.raises(NameError, match="name 'np' is not defined"):
            call()
    assert calls == []
    with pytest.raises(NameError, match="name 'np' is not defined"):
        hs.finite_difference_jacobian(rec, np.zeros(2), np.zeros(1))
    assert calls == [1]


class CountingNumpy:
    """Stands in for the module global np: counts conversions and passes everything on."""

    def __init__(self):
        self.asarray_calls = 0

    def asarray(self, *args, **kwargs):
        self.asarray_calls += 1
        return np.asarray(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(np, name)


def test_a_replaced_np_is_called_for_every_conversion(monkeypatch):
    fake = CountingNumpy()
    monkeypatch.setattr(hs, "np", fake)
    x0, U = np.array([1.0, 2.0]), np.arange(6.0).reshape(3, 2)
    f = lambda x, u: 0.5 * x + u  # noqa: E731
    np.testing.assert_array_equal(hs.rollout_dynamics(f, x0, U), rollout_oracle(f, x0, U))
    assert fake.asarray_calls >= 1 + 1 + 2 * 3  # x0, U, then each row and each result
    fake.asarray_calls = 0
    X, Uc, Q, R, Qf, xr, ur = random_problem(3, 2, 1)
    assert hs.quadratic_trajectory_cost(X, Uc, Q, R, Qf, xr, ur) == pytest.approx(
        cost_oracle(X, Uc, Q, R, Qf, xr, ur), rel=1e-12)
    assert fake.asarray_calls >= 7 + 4 * 3 + 2
    fake.asarray_calls = 0
    M, N, x, u = linear_system()
    A, B = hs.finite_difference_jacobian(lambda x, u: M @ x + N @ u, x, u, 2.0**-10)
    np.testing.assert_array_equal(A, M)
    assert fake.asarray_calls == 1 + 2 * 3 + 2 * 2


# ---------------------------------------------------------------- callback exceptions and resources

class Boom(BaseException):
    pass


CALL_FORMS = {
    "jacobian": lambda f, x, u: hs.finite_difference_jacobian(f, x, u),
    "rollout": lambda f, x, u: hs.rollout_dynamics(f, x, u[None, :]),
    "euler": lambda f, x, u: hs.rollout_dynamics(f, x, u[None, :], 0.1, (1,)),
}


def raising_after(k, exc):
    """Raises `exc` (or a new instance of the class `exc`) once k calls have returned."""
    calls = []

    def f(x, u, *rest):
        calls.append(1)
        if len(calls) > k:
            raise exc() if isinstance(exc, type) else exc
        return x

    return f


@pytest.mark.parametrize("form", CALL_FORMS)
@pytest.mark.parametrize("k", [0, 1, 2])
@pytest.mark.parametrize("make", [lambda: KeyboardInterrupt("stop"), lambda: Boom(), lambda: SystemExit(3),
                                  lambda: ZeroDivisionError("z"), lambda: StopIteration(1)])
def test_callback_exception_is_the_same_object(form, k, make):
    if form != "jacobian" and k > 0:
        k = 0
    err = make()
    with pytest.raises(type(err)) as info:
        CALL_FORMS[form](raising_after(k, err), np.array([1.0, 2.0]), np.array([0.5]))
    assert info.value is err
    names = traceback_names(info.value)
    public = {"jacobian": "finite_difference_jacobian"}.get(form, "rollout_dynamics")
    assert f"{MODULE}.{public}" in names
    assert names.index(f"{MODULE}.{public}") < names.index("f")


def _fail_quietly(call):
    try:
        call()
    except BaseException:
        pass


@pytest.mark.parametrize("form", CALL_FORMS)
@pytest.mark.parametrize("k", [0, 1, 3, 4])
def test_nothing_is_held_after_a_failing_callback(form, k):
    x, u = np.array([1.0, 2.0]), np.array([0.5])
    f = raising_after(k, KeyboardInterrupt)
    counts = sys.getrefcount(x), sys.getrefcount(u), sys.getrefcount(f)
    for _ in range(50):
        _fail_quietly(lambda: CALL_FORMS[form](f, x, u))
    assert (sys.getrefcount(x), sys.getrefcount(u), sys.getrefcount(f)) == counts
    x.resize(5)
    u.resize(4)


def test_buffers_are_released_after_success_too():
    x, u = np.array([1.0, 2.0]), np.array([0.5])
    for _ in range(3):
        hs.finite_difference_jacobian(lambda x, u: x, x, u)
        hs.rollout_dynamics(lambda x, u: x, x, u[:, None])
        hs.quadratic_trajectory_cost(x[:, None], u[:, None], [[1]], [[1]], [[1]])
    x.resize(3)
    u.resize(3)


BAD_CALLBACKS = r'''
import numpy as np
from quillnest.control import _horizonsim as hs

ALLOWED = (ValueError, TypeError, IndexError, KeyError, AttributeError, ZeroDivisionError, RuntimeError)
bad = {
    "wrong shape": lambda x, u, *r: np.zeros((len(x) + 1, 2)),
    "empty": lambda x, u, *r: np.zeros(0),
    "none": lambda x, u, *r: None,
    "object": lambda x, u, *r: object(),
    "string": lambda x, u, *r: "abc",
    "ragged": lambda x, u, *r: [[1.0], [1.0, 2.0]],
    "complex": lambda x, u, *r: x + 1j,
    "dict": lambda x, u, *r: {"a": 1},
    "raises": lambda x, u, *r: 1 / 0,
    "mutates": lambda x, u, *r: (x.resize(0, refcheck=False) if x.flags.owndata else x) or x,
    "bad array": lambda x, u, *r: np.array([object(), 1]),
    "not callable": 3,
}
xs = [np.zeros(3), np.zeros(0), np.arange(4.0)[::-1]]
us = [np.zeros(2), np.zeros(0)]
for name, f in bad.items():
    for x in xs:
        for u in us:
            calls = [
                lambda: hs.finite_difference_jacobian(f, x, u),
                lambda: hs.rollout_dynamics(f, x, np.tile(u, (3, 1))),
                lambda: hs.rollout_dynamics(f, x, np.tile(u, (3, 1)), 0.1, (1, 2)),
                lambda: hs.rollout_dynamics(f, x, u),
            ]
            for c in calls:
                try:
                    c()
                except ALLOWED:
                    pass
print("BAD-CALLBACKS-OK")
'''


def test_misbehaving_callbacks_never_crash():
    proc = run_child(BAD_CALLBACKS)
    assert proc.returncode == 0 and "BAD-CALLBACKS-OK" in proc.stdout, proc.stderr[-3000:]


# ---------------------------------------------------------------- against the plain NumPy sequence
#
# The same algorithms written as plain Python over the module global np (looked up
# on the module at every use): results must agree bit for bit, the callback must
# receive the same kinds of arrays, and np must be used in the same way.

def NP():
    return hs.np


def seq_flat(v):
    return NP().asarray(v, dtype=float).reshape(-1)


def seq_jacobian(f, x, u, eps=1e-5):
    n, m = x.shape[0], u.shape[0]
    o = seq_flat(f(x, u)).shape[0]
    A = NP().empty((o, n), dtype=NP().float64)
    B = NP().empty((o, m), dtype=NP().float64)
    dx = NP().zeros(n, dtype=NP().float64)
    du = NP().zeros(m, dtype=NP().float64)
    h = eps + eps
    for i in range(n):
        dx[:] = 0.0
        dx[i] = eps
        y1 = seq_flat(f(x + dx, u))
        y2 = seq_flat(f(x - dx, u))
        A[:, i] = (y1 - y2) / h
    for j in range(m):
        du[:] = 0.0
        du[j] = eps
        y1 = seq_flat(f(x, u + du))
        y2 = seq_flat(f(x, u - du))
        B[:, j] = (y1 - y2) / h
    return A, B


def seq_rollout(f, x0, U, dt=None, args=None):
    x = seq_flat(x0)
    U_arr = NP().asarray(U, dtype=float)
    T = U_arr.shape[0]
    states = [x.copy()]
    extra = () if args is None else args if type(args) is tuple else tuple(args)
    dt_val = 0.0 if dt is None else float(dt)
    for t in range(T):
        u = seq_flat(U_arr[t])
        if dt is None:
            nxt = seq_flat(f(x, u, *extra))
        else:
            d = seq_flat(f(x, u, *extra))
            nxt = x + dt_val * d
        x = seq_flat(nxt)
        states.append(x.copy())
    return NP().asarray(states)


def seq_cost(X, U, Q, R, Qf, x_ref=None, u_ref=None):
    conv = lambda v: NP().asarray(v, dtype=float)  # noqa: E731
    X_arr, U_arr, Qm, Rm, Qfm = conv(X), conv(U), conv(Q), conv(R), conv(Qf)
    xr_arr = None if x_ref is None else conv(x_ref)
    ur_arr = None if u_ref is None else conv(u_ref)
    T = U_arr.shape[0]
    cost = 0.0
    for t in range(T):
        x, u = seq_flat(X_arr[t]), seq_flat(U_arr[t])
        xr = NP().zeros_like(x) if xr_arr is None else seq_flat(xr_arr[t])
        ur = NP().zeros_like(u) if ur_arr is None else seq_flat(ur_arr[t])
        dx, du = x - xr, u - ur
        cost = cost + float((dx @ Qm) @ dx + (du @ Rm) @ du)
    x = seq_flat(X_arr[T])
    xr = NP().zeros_like(x) if xr_arr is None else seq_flat(xr_arr[T])
    dx = x - xr
    return cost + float((dx @ Qfm) @ dx)


def describe_array(a, related):
    """What a callback can see of an array argument, short of its address."""
    base = a.base
    return (type(a), a.shape, a.strides, a.dtype, a.dtype is np.dtype(np.float64), a.dtype.metadata,
            a.flags.owndata, a.flags.writeable, a.flags.aligned, type(base), getattr(base, "shape", None),
            getattr(getattr(base, "flags", None), "owndata", None),
            tuple(a is r for r in related), tuple(np.shares_memory(a, r) for r in related), a.tobytes())


def run_observed(fn, f, *args):
    """Runs fn(observed f, *args): what f received, the result, warnings and the error."""
    seen, returned = [], []

    def observed(*a):
        related = [r for r in args if isinstance(r, np.ndarray)] + returned[-1:]
        seen.append(tuple(describe_array(v, related) if isinstance(v, np.ndarray) else ("object", v) for v in a))
        out = f(*a)
        returned.append(out)
        return out

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, error = fn(observed, *args), None
        except Exception as exc:  # noqa: BLE001 - compared below
            result, error = None, (type(exc), str(exc))
    return seen, result, [(w.category, str(w.message)) for w in caught], error


def same_bits(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_bits(p, q) for p, q in zip(a, b))
    if isinstance(a, float):
        return type(b) is float and np.float64(a).tobytes() == np.float64(b).tobytes()
    return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and a.flags.c_contiguous
            == b.flags.c_contiguous and a.tobytes() == b.tobytes())


def nan_with(payload):
    return np.array([0x7FF8000000000000 | payload], dtype=np.uint64).view(np.float64)[0]


ODD_F64 = [np.dtype(np.float64, metadata={"unit": "m"}), pickle.loads(pickle.dumps(np.dtype(np.float64)))]

ROLLOUTS = {
    "scalar result": (lambda x, u: 2.0 * float(x[0]) + 1.0, np.zeros(1), np.zeros((3, 1)), None),
    "numpy scalar result": (lambda x, u: np.float64(x[0] - 1.5), np.zeros(1), np.zeros((3, 1)), None),
    "scalar result, euler": (lambda x, u: 2.0, np.zeros(1), np.zeros((3, 1)), 0.5),
    "one-dimensional U": (lambda x, u: x + u, np.zeros(2), np.arange(3.0), None),
    "euler": (lambda x, u: x * u, np.ones(2), np.full((3, 2), 1.5), 0.25),
    "euler broadcast": (lambda x, u: u, np.ones(1), np.ones((3, 4)), 0.5),
    "returns its input": (lambda x, u: x, np.arange(3.0), np.zeros((2, 1)), None),
    "strided and transposed": (lambda x, u: np.outer(x, u).T, np.arange(6.0)[::2], np.ones((4, 2)).T, None),
    "metadata dtype": (lambda x, u: x + u[0], np.zeros(2, ODD_F64[0]), np.ones((3, 2), ODD_F64[0]), None),
    "unpickled dtype": (lambda x, u: x + u[0], np.zeros(2, ODD_F64[1]), np.ones((3, 2), ODD_F64[1]), 0.5),
    "result with metadata dtype": (lambda x, u: np.asarray(x + 1, ODD_F64[0]), np.zeros(2), np.ones((2, 1)), 0.5),
    "nan payloads": (lambda x, u: np.array([nan_with(2), nan_with(3), 1.0]),
                     np.array([nan_with(1), 1.0, nan_with(7)]), np.zeros((2, 1)), nan_with(5)),
    "nan result": (lambda x, u: np.array([np.inf, -np.inf]), np.array([np.inf, 1.0]), np.zeros((2, 1)), 1.0),
    "overflow": (lambda x, u: np.array([1e308]), np.array([1e308]), np.zeros((2, 1)), 10.0),
    "underflow": (lambda x, u: np.array([1e-300]), np.array([0.0]), np.zeros((1, 1)), 1e-20),
    "ragged": (lambda x, u: np.zeros(len(x) + 1), np.zeros(1), np.zeros((2, 1)), None),
    # the function leaves status flags of its own set; the steps raise none
    "flags left set": (lambda x, u: leave_flags_set() + x, np.ones(2), np.zeros((3, 1)), 0.5),
    "flags left set, step overflows": (lambda x, u: leave_flags_set() + 1e308, np.array([1e308]), np.zeros((2, 1)),
                                       1.5),
}


def leave_flags_set():
    """0.0, after NumPy arithmetic that raised underflow, overflow and invalid while ignored."""
    with np.errstate(all="ignore"):
        tiny, huge = np.array([1e-300]), np.array([1e308])
        _ = (tiny * tiny, huge * huge, huge * 0.0 * np.inf)
    return 0.0


@pytest.mark.parametrize("errstate", ["warn", "raise", "ignore"])
@pytest.mark.parametrize("case", ROLLOUTS)
def test_rollout_is_the_plain_numpy_sequence(case, errstate):
    f, x0, U, dt = ROLLOUTS[case]
    with np.errstate(all=errstate):
        ours = run_observed(lambda g, x0, U: hs.rollout_dynamics(g, x0, U, dt), f, x0, U)
        plain = run_observed(lambda g, x0, U: seq_rollout(g, x0, U, dt), f, x0, U)
    assert ours[0] == plain[0]
    assert ours[2:] == plain[2:]
    assert (ours[1] is None and plain[1] is None) or same_bits(ours[1], plain[1])


JACOBIANS = {
    "scalar": (lambda x, u: float(x @ x + u[0]), np.array([1.0, -2.0]), np.array([0.5])),
    "numpy scalar": (lambda x, u: np.sum(np.sin(x)) * u[0], np.array([1.0, -2.0]), np.array([0.5])),
    "grid": (lambda x, u: np.outer(x, u), np.arange(3.0), np.array([1.0, 2.0])),
    "metadata result": (lambda x, u: np.asarray(x * u[0], ODD_F64[0]), np.arange(3.0), np.array([2.0])),
    "nan": (lambda x, u: np.array([nan_with(4) if x[0] > 0 else nan_with(9), x[1]]), np.array([0.0, 1.0]),
            np.array([1.0])),
}


@pytest.mark.parametrize("eps", [1e-5, 0.0])
@pytest.mark.parametrize("case", JACOBIANS)
def test_jacobian_is_the_plain_numpy_sequence(case, eps):
    f, x, u = JACOBIANS[case]
    ours = run_observed(lambda g, x, u: hs.finite_difference_jacobian(g, x, u, eps), f, x, u)
    plain = run_observed(lambda g, x, u: seq_jacobian(g, x, u, eps), f, x, u)
    assert ours[0] == plain[0] and ours[2:] == plain[2:]
    assert same_bits(ours[1], plain[1])


@pytest.mark.parametrize("n,m", [(1, 3), (4, 2), (8, 5), (33, 7)])
@pytest.mark.parametrize("refs", ["none", "x", "both", "u"])
def test_cost_is_the_plain_numpy_sequence(n, m, refs):
    # Float64 matrices are summed in one pass in index order; NumPy's products may sum
    # in any order, so the two agree to rounding.
    X, U, Q, R, Qf, xr, ur = random_problem(6, n, m, seed=n * m)
    extra = {"none": (), "x": (xr,), "both": (xr, ur), "u": (None, ur)}[refs]
    for args in [(X, U, Q, R, Qf), (X, U.T.copy().T, Q.T, R, Qf[::-1, ::-1])]:
        assert hs.quadratic_trajectory_cost(*args, *extra) == pytest.approx(seq_cost(*args, *extra), rel=1e-12)


def test_cost_non_finite_terms_give_nan():
    X = np.array([[nan_with(3), 1.0], [1.0, nan_with(6)]])
    U = np.array([[np.inf]])
    # NaN terms give NaN; which payload survives the running double sum is the
    # compiler's choice of operand order (a sanitizer build differs), so only the
    # NaN-ness is compared there.
    for Q in (np.array([[nan_with(8), 1.0], [1.0, 2.0]]), np.eye(2)):
        with np.errstate(all="ignore"):
            ours, plain = hs.quadratic_trajectory_cost(X, U, Q, -np.eye(1), Q), seq_cost(X, U, Q, -np.eye(1), Q)
        assert type(ours) is float and np.isnan(ours) and np.isnan(plain)


class LoggingNumpy:
    """Stands in for np: logs every attribute taken and every call, and passes them on to NumPy."""

    def __init__(self, log):
        self.log = log

    def __getattr__(self, name):
        self.log.append(("get", name))
        value = getattr(np, name)
        if not callable(value) or isinstance(value, type):
            return value

        def logged(*args, **kwargs):
            self.log.append(("call", name, tuple(type(a).__name__ for a in args),
                             tuple(sorted((k, str(v)) for k, v in kwargs.items()))))
            return value(*args, **kwargs)

        return logged


def spy_logs(monkeypatch, ours, plain, where):
    logs = []
    for fn in (ours, plain):
        log = []
        with monkeypatch.context() as mp:
            if where == "module global":
                mp.setattr(hs, "np", LoggingNumpy(log))
            else:  # NumPy's own functions patched, as a profiler or a test double would
                for name in ("asarray", "zeros_like"):
                    original = getattr(np, name)
                    mp.setattr(np, name, lambda *a, _n=name, _f=original, **k: log.append(_n) or _f(*a, **k))
            logs.append((log, fn()))
    return logs


@pytest.mark.parametrize("where", ["module global", "patched numpy"])
def test_np_is_used_as_the_plain_sequence_uses_it(monkeypatch, where):
    f = lambda x, u, *r: 0.5 * x + u[0]  # noqa: E731
    x0, U = np.array([1.0, 2.0]), np.arange(6.0).reshape(3, 2)
    X, Uc, Q, R, Qf, xr, ur = random_problem(3, 2, 1)
    calls = [
        (lambda: hs.rollout_dynamics(f, x0, U), lambda: seq_rollout(f, x0, U)),
        (lambda: hs.rollout_dynamics(f, x0, U[:, 0], 0.5, [1]), lambda: seq_rollout(f, x0, U[:, 0], 0.5, [1])),
        (lambda: hs.rollout_dynamics(lambda x, u: 1.0, 3.0, [[1.0]]), lambda: seq_rollout(lambda x, u: 1.0, 3.0, [[1.0]])),
        (lambda: hs.finite_difference_jacobian(f, x0, U[0]), lambda: seq_jacobian(f, x0, U[0])),
        (lambda: hs.quadratic_trajectory_cost(X, Uc, Q, R, Qf), lambda: seq_cost(X, Uc, Q, R, Qf)),
        (lambda: hs.quadratic_trajectory_cost(X, Uc, Q, R, Qf, xr, ur), lambda: seq_cost(X, Uc, Q, R, Qf, xr, ur)),
        (lambda: hs.quadratic_trajectory_cost(X[:, 0], Uc[:, 0], Q[:1, :1], R, Qf[:1, :1], None, ur[:, 0]),
         lambda: seq_cost(X[:, 0], Uc[:, 0], Q[:1, :1], R, Qf[:1, :1], None, ur[:, 0])),
    ]
    for ours, plain in calls:
        (log_ours, got), (log_plain, want) = spy_logs(monkeypatch, ours, plain, where)
        assert log_ours == log_plain and log_ours
        assert same_bits(got, want)


@pytest.mark.parametrize("change", ["replace", "delete", "patch asarray"])
@pytest.mark.parametrize("form", ["rollout", "euler", "jacobian"])
def test_np_changed_by_the_callback_takes_effect_at_the_next_use(monkeypatch, change, form):
    results = []
    for impl in ("ours", "plain"):
        log, calls = [], []

        def f(x, u, *rest):
            calls.append(1)
            if len(calls) == 2:
                if change == "replace":
                    monkeypatch.setattr(hs, "np", LoggingNumpy(log))
                elif change == "delete":
                    monkeypatch.delattr(hs, "np")
                else:
                    monkeypatch.setattr(np, "asarray", lambda *a, **k: log.append("asarray") or asarray(*a, **k))
            return x * 0.5 + u[0]

        asarray = np.asarray
        x0, U = np.array([1.0, 2.0]), np.arange(8.0).reshape(4, 2)
        run = {
            "rollout": (hs.rollout_dynamics, seq_rollout, (f, x0, U)),
            "euler": (hs.rollout_dynamics, seq_rollout, (f, x0, U, 0.5)),
            "jacobian": (hs.finite_difference_jacobian, seq_jacobian, (f, x0, U[0])),
        }[form]
        with monkeypatch.context():
            try:
                out = (run[0] if impl == "ours" else run[1])(*run[2])
            except (NameError, AttributeError) as exc:
                out = type(exc).__name__
        monkeypatch.undo()
        results.append((log, len(calls), out if isinstance(out, str) else np.asarray(out, dtype=float).tobytes()))
    ours, plain = results
    if change == "delete":  # the module says NameError where a Python attribute lookup says AttributeError
        assert ours[:2] == plain[:2] and (ours[2], plain[2]) == ("NameError", "AttributeError")
    else:
        assert ours == plain
