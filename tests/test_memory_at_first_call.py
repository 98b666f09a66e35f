"""Memory that runs out where a call begins: a thread's first call into a module
(the stack's probe), and the conversion of a batch argument. Each row runs in a
child process: the call made while allocations fail ends in MemoryError or its
plain result, never in another error or the end of the process, and the next
call, memory back, is right against an oracle written here.

The C heap is used up under an address-space limit at what the process uses:
blocks of every size class, largest first, until malloc refuses each. A batch
module's first call in a thread sets up pybind11's per-thread storage, and a
thread's first C++ exception the C++ runtime's, neither of which can fail
without ending the process; the batch rows make a plain and a refused call
first, so that what meets the empty heap is the module's own first stack test
in that thread (an argument NumPy converts runs it)."""
import json

import pytest

from conftest import SANITIZED, run_child

PRELUDE = r'''
import ctypes, functools, json, os, resource, sys, threading
import numpy as np
from quillnest.accel import _grammatrix, _pointindex
from quillnest.estimation import _weightdraw
from quillnest.math_tools import _rollingwindow
from quillnest.robotics import _dhchain, _rigidbody

MB = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
AS = resource.RLIMIT_AS
UNLIMITED = resource.getrlimit(AS)

def in_use():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * PAGE

# posix_memalign answers 0 or ENOMEM, ints the interpreter keeps, and a ctypes
# call without argtypes converts its ints in place: the loop allocates nothing
# of its own while it takes the heap.
libc = ctypes.CDLL(None)
block = ctypes.c_void_p()
block_ref = ctypes.byref(block)
memalign = libc.posix_memalign
SIZES = [1 << k for k in range(30, 10, -1)] + list(range(1032, 8, -16))

def use_up_heap(leave_one=False):
    resource.setrlimit(AS, (in_use(), UNLIMITED[1]))
    for size in SIZES:
        while memalign(block_ref, 16, size) == 0:
            pass
    if leave_one:
        libc.free(block)  # the last block taken, of 24 bytes

def headroom(mb):
    return lambda: resource.setrlimit(AS, (in_use() + mb * MB, UNLIMITED[1]))

def no_limit():
    pass

def outcome(call, check, limit):
    got = err = None
    limit()
    try:
        got = call()
    except BaseException as e:
        err = e
    finally:
        resource.setrlimit(AS, UNLIMITED)
    if err is None:
        return "plain result" if check(got) else "another result"
    return "MemoryError" if isinstance(err, MemoryError) else f"{type(err).__name__}: {str(err)[:200]}"

def never(result):
    return False

def refused(call, error=ValueError):
    try:
        call()
    except error:
        return
    raise AssertionError("the call was not refused")

rng = np.random.default_rng(0)

SERIES = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0])

def rolling_ok(r):
    return np.allclose(r, np.convolve(SERIES, np.ones(3) / 3, "valid"), rtol=1e-12, atol=0)

def acf_ok():
    d = SERIES - SERIES.mean()
    want = [np.dot(d[:len(d) - k], d[k:]) / np.dot(d, d) for k in range(3)]
    return np.allclose(_rollingwindow.autocorrelation_function_1d(SERIES, 2), want, rtol=1e-12)

X, Y = rng.normal(size=(5, 3)), rng.normal(size=(4, 3))

def rbf(X, Y, gamma):
    X = np.asarray(X, dtype=np.float64)
    return np.exp(-gamma * ((X[:, None, :] - Y[None, :, :]) ** 2).sum(-1))

def rbf_ok(K, X=X, Y=Y):
    return np.allclose(K, rbf(X, Y, 0.5), rtol=1e-12, atol=0)

def warm_batch():
    _grammatrix.rbf_kernel(X, Y, 0.5)
    refused(lambda: _grammatrix.rbf_kernel(X, Y[:, :2], 0.5))

def dh_link(a, alpha, d, theta):
    c, s, ca, sa = np.cos(theta), np.sin(theta), np.cos(alpha), np.sin(alpha)
    return np.array([[c, -s * ca, s * sa, a * c], [s, c * ca, -c * sa, a * s], [0.0, sa, ca, d],
                     [0.0, 0.0, 0.0, 1.0]])

CHAIN = dict(a=np.array([0.4, 0.3]), alpha=np.array([0.5, -0.2]), d=np.array([0.1, 0.2]), theta=np.array([0.3, 0.1]),
             joint_type=np.ones(2, dtype=np.int8), offset=np.array([0.0, 0.05]))

def frames(q):
    T = np.eye(4)
    for i in range(2):
        T = T @ dh_link(CHAIN["a"][i], CHAIN["alpha"][i], CHAIN["d"][i], CHAIN["theta"][i] + q[i] + CHAIN["offset"][i])
    return T

# One revolute link of length 0.7, its mass at its end: M = m L^2 + I_zz at every angle.
MASS, INERTIA = 1.5, np.diag([0.02, 0.03, 0.05])
ONE_LINK = dict(a=np.array([0.7]), alpha=np.zeros(1), d=np.zeros(1), theta=np.zeros(1),
                joint_type=np.ones(1, dtype=np.int8), offset=np.zeros(1), masses=np.array([MASS]),
                center_of_mass=np.zeros((1, 3)), inertias=INERTIA[None])

def mass_ok(M, rows):
    return M.shape == (rows, 1, 1) and np.allclose(M, MASS * 0.7 ** 2 + INERTIA[2, 2], rtol=1e-12, atol=0)

def nearest(P, Q, k):
    D = ((Q[:, None, :] - P[None, :, :]) ** 2).sum(-1)
    order = np.argsort(D, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(D, order, axis=1)

class Raising:
    """A scalar or array-like whose conversion raises the given error."""
    def __init__(self, error):
        self.error = error
    def __float__(self):
        raise self.error
    def __index__(self):
        raise self.error
    def __array__(self, dtype=None, copy=None):
        raise self.error
'''

# A thread's first call with the C heap used up, the same in the main thread and a new one.
FIRST_INTERPRETER_LEVEL_CALL = '''
def row():
    call = lambda: _rollingwindow.rolling_mean_1d(SERIES, 3)
    return {"outcome": outcome(call, rolling_ok, use_up_heap), "next": rolling_ok(call())}
'''
FIRST_BATCH_CALL = '''
def row():
    warm_batch()
    rows = X.tolist()
    call = lambda: _grammatrix.rbf_kernel(rows, Y, 0.5)
    return {"outcome": outcome(call, rbf_ok, use_up_heap), "next": rbf_ok(call())}
'''

# Each row defines row() -> {"outcome": ..., "next": bool, ...}; WHERE says where it runs.
ROWS = {
    "interpreter-level first call, main thread, C heap used up": ("main", FIRST_INTERPRETER_LEVEL_CALL),
    "interpreter-level first call, new thread, C heap used up": ("thread", FIRST_INTERPRETER_LEVEL_CALL),
    "batch first stack test, main thread, C heap used up": ("main", FIRST_BATCH_CALL),
    "batch first stack test, new thread, C heap used up": ("thread", FIRST_BATCH_CALL),
    # A refused call of another module first (the C++ runtime's storage in place),
    # then all of the heap but one 24-byte block: the probe fails, and must not
    # leave the thread untested for the cycle with no Python frame in it.
    "failed probe, then a recursion with no Python frame, 256 KiB thread": ("thread of 256 KiB", '''
def row():
    refused(lambda: _weightdraw.normalize_weights(np.array([])))
    call = lambda: _rollingwindow.rolling_mean_1d(SERIES, 3)
    first = outcome(call, rolling_ok, lambda: use_up_heap(leave_one=True))
    original = _rollingwindow.autocorrelation_1d
    _rollingwindow.autocorrelation_1d = functools.partial(_rollingwindow.autocorrelation_function_1d)
    try:
        _rollingwindow.autocorrelation_function_1d(SERIES, 0)
        deep = "returned"
    except RecursionError:
        deep = "RecursionError"
    except BaseException as e:
        deep = f"{type(e).__name__}: {str(e)[:200]}"
    finally:
        _rollingwindow.autocorrelation_1d = original
    return {"outcome": first, "recursion": deep, "next": acf_ok() and rolling_ok(call())}
'''),
    "batch array whose float64 copy does not fit": ("main", '''
def row():
    X32, Y1 = rng.random((1_000_000, 4), dtype=np.float32), rng.random((1, 4))
    ok = lambda K: K.shape == (len(X32), 1) and np.allclose(
        K[:, 0], np.exp(-0.5 * ((X32.astype(np.float64) - Y1) ** 2).sum(1)), rtol=1e-12, atol=0)
    call = lambda: _grammatrix.rbf_kernel(X32, Y1, 0.5)
    return {"outcome": outcome(call, ok, headroom(16)), "next": ok(call())}
'''),
    "batch array broadcast past any memory": ("main", '''
def row():
    q_all = np.broadcast_to(np.zeros(2), (2 ** 31, 2))
    q = rng.normal(size=(3, 2))
    fk = lambda q: _dhchain.forward_kinematics_batch_dh(**CHAIN, q=q)
    ok = lambda T: np.allclose(T, [frames(row) for row in q], rtol=1e-12, atol=1e-15)
    return {"outcome": outcome(lambda: fk(q_all), never, headroom(64)), "next": ok(fk(q))}
'''),
    "batch float32 output whose float64 copy does not fit": ("main", '''
def row():
    rows = 4_000_000
    q, out32 = rng.normal(size=(rows, 1)), np.zeros((rows, 1, 1), dtype=np.float32)
    call = lambda: _rigidbody.mass_matrix_batch_dh(**ONE_LINK, q=q, output=out32)
    ok = lambda M: mass_ok(M, rows)
    return {"outcome": outcome(call, ok, headroom(16)), "next": ok(call())}
'''),
    "batch scalar whose __float__ raises MemoryError": ("main", '''
def row():
    call = lambda gamma: _grammatrix.rbf_kernel(X, Y, gamma)
    return {"outcome": outcome(lambda: call(Raising(MemoryError())), never, no_limit), "next": rbf_ok(call(0.5))}
'''),
    "batch scalar whose __index__ raises MemoryError": ("main", '''
def row():
    P, Q = rng.normal(size=(20, 3)), rng.normal(size=(6, 3))
    index = _pointindex.PointIndex(P)
    def ok(found):
        order, d2 = nearest(P, Q, 3)
        return np.array_equal(found[0], order) and np.allclose(found[1], d2, rtol=1e-12, atol=1e-15)
    return {"outcome": outcome(lambda: index.query(Q, Raising(MemoryError())), never, no_limit),
            "next": ok(index.query(Q, 3))}
'''),
    "batch array-like whose __array__ raises MemoryError": ("main", '''
def row():
    call = lambda X: _grammatrix.rbf_kernel(X, Y, 0.5)
    return {"outcome": outcome(lambda: call(Raising(MemoryError())), never, no_limit), "next": rbf_ok(call(X))}
'''),
}

# Conversion errors other than MemoryError still decline the argument (TypeError).
DECLINED = {
    "batch scalar whose __float__ raises ValueError": '''
def row():
    return {"outcome": outcome(lambda: _grammatrix.rbf_kernel(X, Y, Raising(ValueError("no"))), never, no_limit),
            "next": rbf_ok(_grammatrix.rbf_kernel(X, Y, 0.5))}
''',
    "batch array that NumPy refuses (ragged)": '''
def row():
    return {"outcome": outcome(lambda: _grammatrix.rbf_kernel([[1.0, 2.0, 3.0], [1.0]], Y, 0.5), never, no_limit),
            "next": rbf_ok(_grammatrix.rbf_kernel(X, Y, 0.5))}
''',
}

RUNNERS = {
    "main": "report = row()\n",
    "thread": "box = []\nt = threading.Thread(target=lambda: box.append(row()))\nt.start()\nt.join()\n"
              "report = box[0] if box else 'the thread died'\n",
    "thread of 256 KiB": "threading.stack_size(256 * 1024)\nbox = []\n"
                         "t = threading.Thread(target=lambda: box.append(row()))\nt.start()\nt.join()\n"
                         "report = box[0] if box else 'the thread died'\n",
}


def _run(code, where):
    result = run_child(PRELUDE + code + RUNNERS[where] + "print(json.dumps(report))\n", timeout=120)
    status = result.returncode
    how = f"signal {-status}" if status < 0 else f"exit status {status}"
    assert status == 0, f"{how}:\n{result.stderr[-1500:]}"
    return json.loads(result.stdout.splitlines()[-1])


def _uses_address_limit(code):
    return "use_up_heap" in code or "headroom(" in code


@pytest.mark.parametrize("name", list(ROWS))
def test_memory_running_out_at_the_start_of_a_call_ends_in_memory_error(name):
    where, code = ROWS[name]
    if SANITIZED and _uses_address_limit(code):
        pytest.skip("RLIMIT_AS cannot be used under AddressSanitizer: its shadow memory reserves terabytes of "
                    "address space")
    report = _run(code, where)
    assert isinstance(report, dict), report
    assert report["outcome"] in ("MemoryError", "plain result"), report
    assert report.get("recursion", "RecursionError") == "RecursionError", report
    assert report["next"] is True, report


@pytest.mark.parametrize("name", list(DECLINED))
def test_other_conversion_errors_still_decline_the_argument(name):
    report = _run(DECLINED[name], "main")
    assert report["outcome"].startswith("TypeError: rbf_kernel(): incompatible function arguments"), report
    assert report["next"] is True, report
