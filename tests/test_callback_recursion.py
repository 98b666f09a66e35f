"""Deep recursion through Python code that a module calls: a caller's function,
a module attribute looked up at run time, an `rng`, a replaced `np`, a label's
__hash__ or __eq__, an argument's __float__, __int__, __index__, __bool__ or
__array__, an ndarray subclass's __array_ufunc__, and a cycle with no Python
frame in it (interpreter-level modules), and an argument's own conversion
(batch modules). Each ends in RecursionError, in the main thread and in a
threading.Thread with the default stack size, with the arguments unchanged and
the next call right; the process lives on (every case runs in a child process,
so a crash is a failing test)."""
import json
import textwrap

import pytest

from conftest import SANITIZED, run_child
from frame_modules import TESTS, cases_of_kind, short_name

# Shared by every child: a route defines recurse() (the call that recurses
# without end), ARGS (arrays it must leave as they were) and next_call_ok()
# (a plain call afterwards, checked against an oracle written here).
CHILD = r'''
import functools, json, sys, threading
import numpy as np
from quillnest.control import _horizonsim as hs
from quillnest.math_tools import _rollingwindow as rw
from quillnest.estimation import _weightdraw as wd
from quillnest.utils import _labeltally as lt

def rollout_ok():
    got = hs.rollout_dynamics(lambda x, u: x + u, np.zeros(1), np.ones((3, 1)))
    return np.array_equal(got, [[0.0], [1.0], [2.0], [3.0]])

def jacobian_ok():
    M, N = np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([[0.5], [-1.0]])
    A, B = hs.finite_difference_jacobian(lambda x, u: M @ x + N @ u, np.array([0.3, -0.2]), np.array([1.5]))
    return np.allclose(A, M, atol=1e-8) and np.allclose(B, N, atol=1e-8)

def cost_ok():
    # 1 + 2 * 3**2 + 10 * 2**2 with the state rows 1 and 2 and the one input 3
    return hs.quadratic_trajectory_cost([[1.0], [2.0]], [[3.0]], [[1.0]], [[2.0]], [[10.0]]) == 59.0

def acf(x, lag):
    d = x - x.mean()
    return float(np.dot(d[:len(x) - lag], d[lag:]) / np.dot(d, d))

SERIES = np.array([1.0, 3.0, 2.0, 5.0, 4.0])

def acf_ok():
    return np.allclose(rw.autocorrelation_function_1d(SERIES, 2), [acf(SERIES, k) for k in range(3)], rtol=1e-12)

def resample_ok():
    class Half:
        def random(self):
            return 0.5
    w = np.array([0.25, 0.25, 0.5])
    expected = np.searchsorted(np.cumsum(w), (0.5 + np.arange(3)) / 3)
    return np.array_equal(wd.systematic_resample(w, Half()), expected)

def counts_ok():
    yt, yp = np.array(["a", "b", "b", "a"], dtype=object), np.array(["a", "b", "a", "a"], dtype=object)
    expected = np.zeros((2, 2), dtype=np.int64)
    for t, p in zip(yt, yp):
        expected["ab".index(t), "ab".index(p)] += 1
    return np.array_equal(lt.confusion_matrix_counts(yt, yp, np.array(["a", "b"], dtype=object)), expected)

def run(route):
    saved = [np.array(a, copy=True) for a in route["ARGS"]]
    try:
        route["recurse"]()
        raised = None
    except RecursionError:
        raised = "RecursionError"
    except BaseException as e:
        raised = f"{type(e).__name__}: {str(e)[:300]}"
    finally:
        route.get("restore", lambda: None)()
    unchanged = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(route["ARGS"], saved))
    return {"raised": raised, "unchanged": bool(unchanged), "next": bool(route["next_call_ok"]())}

def in_main_and_thread(make_route):
    out = {"main": run(make_route())}
    box = []
    t = threading.Thread(target=lambda: box.append(run(make_route())))
    t.start()
    t.join()
    out["thread"] = box[0] if box else "the thread died"
    print(json.dumps(out))
'''

# Each route: a function make() returning the route's names; the last line of
# the child runs it in both settings.
ROUTES = {
    "rollout_dynamics func": """
        def make():
            x0, U = np.zeros(2), np.ones((3, 2))
            def f(x, u):
                return hs.rollout_dynamics(f, x0, U, 0.1)[-1]
            return dict(recurse=lambda: hs.rollout_dynamics(f, x0, U, 0.1), ARGS=[x0, U], next_call_ok=rollout_ok)
    """,
    "rollout_dynamics func with extra args": """
        def make():
            x0, U = np.zeros(2), np.ones((3, 2))
            def f(x, u, a, b):
                return hs.rollout_dynamics(f, x0, U, None, (a, b))[-1]
            return dict(recurse=lambda: hs.rollout_dynamics(f, x0, U, None, [1.0, 2.0]), ARGS=[x0, U],
                        next_call_ok=rollout_ok)
    """,
    "finite_difference_jacobian func": """
        def make():
            x, u = np.array([0.5, -1.0]), np.array([2.0])
            def f(xs, us):
                hs.finite_difference_jacobian(f, x, u)
                return xs
            return dict(recurse=lambda: hs.finite_difference_jacobian(f, x, u), ARGS=[x, u],
                        next_call_ok=jacobian_ok)
    """,
    "finite_difference_jacobian eps __float__": """
        def make():
            x, u = np.array([0.5, -1.0]), np.array([2.0])
            class Eps:
                def __float__(self):
                    hs.finite_difference_jacobian(lambda a, b: a, x, u, Eps())
                    return 1e-5
            return dict(recurse=lambda: hs.finite_difference_jacobian(lambda a, b: a, x, u, Eps()), ARGS=[x, u],
                        next_call_ok=jacobian_ok)
    """,
    "finite_difference_jacobian ndarray subclass __array_ufunc__": """
        def make():
            u = np.array([2.0])
            class Traced(np.ndarray):
                def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
                    hs.finite_difference_jacobian(lambda a, b: a, x, u)
                    return NotImplemented
            x = np.array([0.5, -1.0]).view(Traced)
            return dict(recurse=lambda: hs.finite_difference_jacobian(lambda a, b: a, x, u), ARGS=[x, u],
                        next_call_ok=jacobian_ok)
    """,
    "finite_difference_jacobian unaligned x (held buffer)": """
        def make():
            raw = np.zeros(8 * 2 + 1, dtype=np.uint8)
            x = raw[1:].view(np.float64)
            x[:] = [0.5, -1.0]
            assert not x.flags.aligned
            u = np.array([2.0])
            def f(xs, us):
                hs.finite_difference_jacobian(f, x, u)
                return xs
            return dict(recurse=lambda: hs.finite_difference_jacobian(f, x, u), ARGS=[x, u],
                        next_call_ok=jacobian_ok)
    """,
    "quadratic_trajectory_cost X __array__": """
        def make():
            U = np.ones((1, 1))
            class States:
                def __array__(self, dtype=None, copy=None):
                    hs.quadratic_trajectory_cost(States(), U, np.eye(1), np.eye(1), np.eye(1))
                    return np.zeros((2, 1))
            return dict(recurse=lambda: hs.quadratic_trajectory_cost(States(), U, np.eye(1), np.eye(1), np.eye(1)),
                        ARGS=[U], next_call_ok=cost_ok)
    """,
    "rollout_dynamics x0 __array__": """
        def make():
            U = np.ones((2, 1))
            class State:
                def __array__(self, dtype=None, copy=None):
                    hs.rollout_dynamics(lambda x, u: x, State(), U)
                    return np.zeros(1)
            return dict(recurse=lambda: hs.rollout_dynamics(lambda x, u: x, State(), U), ARGS=[U],
                        next_call_ok=rollout_ok)
    """,
    "autocorrelation_function_1d module attribute": """
        def make():
            x = SERIES.copy()
            original = rw.autocorrelation_1d
            def replaced(xs, lag, demean=True):
                return rw.autocorrelation_function_1d(x, 3)[0]
            rw.autocorrelation_1d = replaced
            def restore():
                rw.autocorrelation_1d = original
            return dict(recurse=lambda: rw.autocorrelation_function_1d(x, 3), ARGS=[x], restore=restore,
                        next_call_ok=acf_ok)
    """,
    "autocorrelation_function_1d cycle without a Python frame": """
        def make():
            x = SERIES.copy()
            original = rw.autocorrelation_1d
            # autocorrelation_1d(x, 0, demean=...) is autocorrelation_function_1d(x, 0, demean=...), and so on
            rw.autocorrelation_1d = functools.partial(rw.autocorrelation_function_1d)
            def restore():
                rw.autocorrelation_1d = original
            return dict(recurse=lambda: rw.autocorrelation_function_1d(x, 0), ARGS=[x], restore=restore,
                        next_call_ok=acf_ok)
    """,
    "autocorrelation_1d demean __bool__": """
        def make():
            x = SERIES.copy()
            class Demean:
                def __bool__(self):
                    rw.autocorrelation_1d(x, 1, Demean())
                    return True
            return dict(recurse=lambda: rw.autocorrelation_1d(x, 1, Demean()), ARGS=[x],
                        next_call_ok=lambda: np.isclose(rw.autocorrelation_1d(SERIES, 1), acf(SERIES, 1), rtol=1e-12))
    """,
    "rolling_mean_1d window __int__": """
        def make():
            x = SERIES.copy()
            class Window:
                def __int__(self):
                    rw.rolling_mean_1d(x, Window())
                    return 2
            return dict(recurse=lambda: rw.rolling_mean_1d(x, Window()), ARGS=[x],
                        next_call_ok=lambda: np.allclose(rw.rolling_mean_1d(SERIES, 2),
                                                         np.convolve(SERIES, [0.5, 0.5], "valid"), rtol=1e-15))
    """,
    "systematic_resample rng.random": """
        def make():
            w = np.array([0.25, 0.25, 0.5])   # sums to 1: normalising leaves it as it is
            class Rng:
                def random(self):
                    wd.systematic_resample(w, Rng())
                    return 0.5
            return dict(recurse=lambda: wd.systematic_resample(w, Rng()), ARGS=[w], next_call_ok=resample_ok)
    """,
    "confusion_matrix_counts label __hash__": """
        def make():
            class Label:
                def __hash__(self):
                    lt.confusion_matrix_counts([Label()], [Label()], [Label()])
                    return 1
            return dict(recurse=lambda: lt.confusion_matrix_counts([Label()], [Label()], [Label()]), ARGS=[],
                        next_call_ok=counts_ok)
    """,
    "batch _dhchain array-like __array__": """
        from quillnest.robotics import _dhchain as dh
        def make():
            z, types, q = np.zeros(1), np.ones(1, dtype=np.int8), np.zeros((1, 1))
            class Lengths:
                def __array__(self, dtype=None, copy=None):
                    dh.forward_kinematics_batch_dh(Lengths(), z, z, z, types, z, q)
                    return np.ones(1)
            def next_call_ok():
                # one revolute link of length 2 at angle 0: a translation by 2 along x
                expected = np.eye(4)
                expected[0, 3] = 2.0
                return np.allclose(dh.forward_kinematics_batch_dh(2 * np.ones(1), z, z, z, types, z, q), [expected])
            return dict(recurse=lambda: dh.forward_kinematics_batch_dh(Lengths(), z, z, z, types, z, q),
                        ARGS=[z, types, q], next_call_ok=next_call_ok)
    """,
    "batch _csrwalk start __index__": """
        from quillnest.graphs import _csrwalk as cw
        def make():
            indptr, indices = np.array([0, 1, 2, 2]), np.array([1, 2])   # 0 -> 1 -> 2
            class Start:
                def __index__(self):
                    cw.bfs_order(indptr, indices, Start())
                    return 0
            return dict(recurse=lambda: cw.bfs_order(indptr, indices, Start()), ARGS=[indptr, indices],
                        next_call_ok=lambda: list(cw.bfs_order(indptr, indices, 0)) == [0, 1, 2])
    """,
    "confusion_matrix_counts label __eq__": """
        def make():
            class Label:
                def __hash__(self):
                    return 1
                def __eq__(self, other):
                    lt.confusion_matrix_counts([Label()], [Label()], [Label(), Label()])
                    return False
            labels = np.array([Label(), Label()], dtype=object)
            return dict(recurse=lambda: lt.confusion_matrix_counts([Label()], [Label()], labels), ARGS=[],
                        next_call_ok=counts_ok)
    """,
}


def child_code(body, call):
    return CHILD + textwrap.dedent(body) + call


def outcome(proc):
    assert proc.returncode == 0, f"child died (exit {proc.returncode})\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("route", list(ROUTES))
def test_route_raises_recursion_error(route):
    result = outcome(run_child(child_code(ROUTES[route], "in_main_and_thread(make)\n")))
    expected = {"raised": "RecursionError", "unchanged": True, "next": True}
    assert result == {"main": expected, "thread": expected}


# A raised recursion limit no longer stops the nesting before the stack ends:
# the stack test does, in the main thread and in threads of any stack size.
LIMIT_RAISED = """
    sys.setrecursionlimit(10**6)
    stack_size = {stack_size}
    if stack_size:
        threading.stack_size(stack_size)
"""


@pytest.mark.parametrize("stack_size", [0, 256 * 1024, 1024 * 1024])
@pytest.mark.parametrize("route", ["rollout_dynamics func", "autocorrelation_function_1d cycle without a Python frame",
                                   "confusion_matrix_counts label __hash__", "batch _dhchain array-like __array__",
                                   "batch _csrwalk start __index__"])
def test_raised_recursion_limit(route, stack_size):
    code = child_code(ROUTES[route], textwrap.dedent(LIMIT_RAISED.format(stack_size=stack_size))
                      + "in_main_and_thread(make)\n")
    result = outcome(run_child(code))
    expected = {"raised": "RecursionError", "unchanged": True, "next": True}
    assert result == {"main": expected, "thread": expected}


# The start of a sweep script: the case's module, and equality of results
# (NaN equal to NaN; an instance of the module's class by its type: its
# queries test it).
SWEEP_HEAD = r'''
import importlib, json, sys, threading
import numpy as np
sys.path.insert(0, {tests!r})
case = importlib.import_module("sweep.{case}")
module = importlib.import_module(case.MODULE)

def same(a, b):
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if type(a).__module__ == module.__name__:
        return type(a) is type(b)
    return type(a) is type(b) and (a == b or a != a and b != b)
'''

# The end of a sweep script: sweep() in the main thread, then in a new thread.
IN_BOTH_THREADS = r'''
out = {{"main": sweep()}}
box = []
t = threading.Thread(target=lambda: box.append(sweep()))
t.start()
t.join()
out["thread"] = box[0] if box else "the thread died"
print(json.dumps(out))
'''

# Every interpreter-level function with `np` replaced by an object whose
# attribute lookup calls the same function again with the same arguments.
NP_SWEEP = SWEEP_HEAD + r'''
def copies(args):
    return {{k: np.array(v, copy=True) if isinstance(v, np.ndarray) else v for k, v in args.items()}}

def sweep():
    report = {{}}
    for name, factory in case.FUNCTIONS.items():
        fn = getattr(module, name)
        expected = fn(**factory())
        args = factory()
        saved = copies(args)

        class Recursing:
            def __getattr__(self, attr):
                fn(**args)
                return getattr(np, attr)

        module.np = Recursing()
        try:
            fn(**args)
            raised = None          # this call reads no attribute of np
        except RecursionError:
            raised = "RecursionError"
        except BaseException as e:
            raised = f"{{type(e).__name__}}: {{str(e)[:300]}}"
        finally:
            module.np = np
        unchanged = all(same(saved[k], args[k]) for k in args)
        report[name] = [raised, unchanged, same(expected, fn(**factory()))]
    return report

''' + IN_BOTH_THREADS

INTERPRETER = cases_of_kind("interpreter")


@pytest.mark.parametrize("case", INTERPRETER, ids=[short_name(c) for c in INTERPRETER])
def test_replaced_np_that_recurses(case):
    result = outcome(run_child(NP_SWEEP.format(tests=str(TESTS), case=case.__name__.rpartition(".")[2])))
    assert result["main"] == result["thread"]
    for name, (raised, unchanged, next_ok) in result["main"].items():
        assert raised in (None, "RecursionError"), name
        assert unchanged and next_ok, name
    # the module reads np in at least one function
    assert any(raised == "RecursionError" for raised, _, _ in result["main"].values())


# Repeated recursion failures hold on to nothing: after a warm-up, two later
# windows of equal length add no traced memory and no reference to the
# arguments (a held buffer holds its exporter).
LEAKS = r'''
import gc, tracemalloc
route = make()
watched = route["ARGS"] + [a.base for a in route["ARGS"] if isinstance(a, np.ndarray) and a.base is not None]

def failing_round():
    try:
        route["recurse"]()
    except RecursionError:
        pass
    else:
        raise AssertionError("no RecursionError")

def sample():
    gc.collect()
    return tracemalloc.get_traced_memory()[0], [sys.getrefcount(a) for a in watched]

tracemalloc.start()
for _ in range(5):
    failing_round()
first = sample()
for _ in range({rounds}):
    failing_round()
second = sample()
for _ in range({rounds}):
    failing_round()
third = sample()
route.get("restore", lambda: None)()
print(json.dumps({{"growth": [second[0] - first[0], third[0] - second[0]], "refs": [first[1], second[1], third[1]]}}))
'''


@pytest.mark.parametrize("route", ["rollout_dynamics func", "finite_difference_jacobian unaligned x (held buffer)",
                                   "confusion_matrix_counts label __hash__", "systematic_resample rng.random",
                                   "autocorrelation_function_1d cycle without a Python frame"])
def test_repeated_recursion_failures_leak_nothing(route):
    # each round nests about a thousand calls: a leak of one small object per call
    # grows a window by well over the bound
    rounds = 4 if SANITIZED else 10
    result = outcome(run_child(child_code(ROUTES[route], LEAKS.format(rounds=rounds))))
    assert all(g < 32 * 1024 for g in result["growth"]), result
    assert result["refs"][0] == result["refs"][1] == result["refs"][2], result


# The batch modules call Python code only while converting their arguments: an
# array-like's __array__, a number's __index__ or __float__. Every such argument
# of every batch function, replaced by an object whose conversion calls the same
# function again, ends in RecursionError: linear in the depth (a declined
# conversion would be tried again at every level, 2**depth times in all).
BATCH_SWEEP = SWEEP_HEAD + r'''
def target(name):
    owner, _, method = name.partition(".")
    fn = getattr(module, owner)
    if method:
        fn = getattr(fn(*case.FUNCTIONS[owner]().values()), method)
    return fn

def recursing(value, again):
    """Stands for `value`; its conversion calls again() first."""
    if isinstance(value, np.ndarray):
        class Arg:
            def __array__(self, dtype=None, copy=None):
                again()
                return value
    elif isinstance(value, float):
        class Arg:
            def __float__(self):
                again()
                return value
    elif isinstance(value, int) and not isinstance(value, bool):
        class Arg:
            def __index__(self):
                again()
                return value
    else:
        return None
    return Arg()

def sweep():
    report = {{}}
    for name, factory in case.FUNCTIONS.items():
        fn = target(name)
        expected = fn(*factory().values())
        for k, key in enumerate(factory()):
            args = list(factory().values())
            original = args[k]
            saved = np.array(original, copy=True) if isinstance(original, np.ndarray) else None
            proxy = recursing(original, lambda: fn(*args))
            if proxy is None:
                continue
            args[k] = proxy
            try:
                fn(*args)
                raised = None
            except RecursionError:
                raised = "RecursionError"
            except BaseException as e:
                raised = f"{{type(e).__name__}}: {{str(e)[:300]}}"
            unchanged = saved is None or np.array_equal(saved, original, equal_nan=True)
            report[f"{{name}}({{key}})"] = [raised, bool(unchanged), same(expected, fn(*factory().values()))]
    return report

''' + IN_BOTH_THREADS

BATCH = cases_of_kind("batch")


@pytest.mark.parametrize("case", BATCH, ids=[short_name(c) for c in BATCH])
def test_batch_argument_conversion_that_recurses(case):
    proc = run_child(BATCH_SWEEP.format(tests=str(TESTS), case=case.__name__.rpartition(".")[2]), timeout=300)
    result = outcome(proc)
    assert result["main"] == result["thread"]
    assert result["main"], "no argument converts through Python code"
    assert {k: v for k, v in result["main"].items() if v != ["RecursionError", True, True]} == {}
