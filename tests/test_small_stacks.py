"""Small stacks: no frame of ours is larger than the stack the stack test keeps
free. A plain call of every module works in a 64 KiB and a 128 KiB thread; and
a recursion through _rollingwindow's module attribute, deeper at each try, with
a plain call of every module at its bottom, ends in RecursionError, never in a
signal, in 128 KiB and 256 KiB threads and in a main thread under a 256 KiB
stack limit, every bottom call and the next one right against an oracle."""
import json

import pytest

from conftest import run_child
from frame_modules import declared_kinds
from test_callback_recursion import outcome

# One plain call per module (the bottom of the recursion) and the check of its
# result against an oracle written here: name -> (call, check).
CASES = r'''
import json, sys, threading
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from quillnest.accel import (_gatedcell, _grammatrix, _pairmatrix, _patchpool, _pointindex, _ridgefilter, _seqpatch,
                             _splitsearch, _waveform)
from quillnest.control import _horizonsim
from quillnest.estimation import _gaussfilter, _weightdraw
from quillnest.graphs import _csrwalk
from quillnest.math_tools import _rollingwindow
from quillnest.robotics import (_armchain, _dhchain, _jointsolve, _pathsample, _rigidbody, _sweptgap, _timewarp,
                                _urdfchain)
from quillnest.utils import _labeltally, _pairmeasure, _similarity

rng = np.random.default_rng(0)
X, Y = rng.normal(size=(5, 3)), rng.normal(size=(4, 3))

def close(got, want, tol=1e-10):
    return np.shape(got) == np.shape(want) and np.allclose(got, want, rtol=tol, atol=tol)

def all_close(got, want):
    return len(got) == len(want) and all(close(g, w) for g, w in zip(got, want))

def difference_equation(b, a, x):
    y = np.zeros(len(x))
    for n in range(len(x)):
        acc = sum(b[k] * x[n - k] for k in range(len(b)) if n >= k)
        acc -= sum(a[k] * y[n - k] for k in range(1, len(a)) if n >= k)
        y[n] = acc / a[0]
    return y

def quintic_samples(q, durations, S):
    rows, t0 = [], 0.0
    for i, T in enumerate(durations):
        for k in range(0 if i == 0 else 1, S):
            u = k / (S - 1)
            s, ds, dds = 10 * u**3 - 15 * u**4 + 6 * u**5, (30 * u**2 - 60 * u**3 + 30 * u**4) / T, \
                (60 * u - 180 * u**2 + 120 * u**3) / T**2
            step = q[i + 1] - q[i]
            rows.append((t0 + u * T, q[i] + s * step, ds * step, dds * step))
        t0 += T
    return [np.array(column) for column in zip(*rows)]

def dh_link(a, alpha, d, theta):
    c, s, ca, sa = np.cos(theta), np.sin(theta), np.cos(alpha), np.sin(alpha)
    rz = np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
    tz, tx = np.eye(4), np.eye(4)
    tz[2, 3], tx[0, 3] = d, a
    rx = np.array([[1, 0, 0, 0], [0, ca, -sa, 0], [0, sa, ca, 0], [0, 0, 0, 1]])
    return rz @ tz @ tx @ rx

def rotation_about_z(angle):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])

T_rigid = np.eye(4)
T_rigid[:3, :3], T_rigid[:3, 3] = rotation_about_z(0.4), [0.1, -0.2, 0.3]

SERIES = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0])
b_coef, a_coef = np.array([0.2, 0.3, 0.2]), np.array([1.0, -0.4, 0.1])
signal = rng.normal(size=30)

q_way, seg_durations = np.cumsum(rng.uniform(-1, 1, size=(4, 3)), axis=0), np.array([0.5, 1.0, 2.0])

M_lin, N_lin = np.array([[1.0, 2.0], [3.0, 4.0]]), np.array([[0.5], [-1.0]])

seq = rng.normal(size=(2, 7, 3))
pool_in = rng.normal(size=(2, 6, 8, 3))
rnn_args = dict(X=rng.normal(size=(2, 3, 4)), W_xh=rng.normal(size=(4, 5)), W_hh=rng.normal(size=(5, 5)),
                b=rng.normal(size=5))
root = rng.normal(size=(3, 3))
VI = root @ root.T + np.eye(3)
kf = dict(x=np.array([1.0, 2.0]), P=np.array([[2.0, 0.3], [0.3, 1.0]]), z=np.array([1.5]), H=np.array([[1.0, 0.5]]),
          R=np.array([[0.5]]))
labels_y = np.arange(500) % 4

chain = dict(a=rng.normal(size=3), alpha=rng.normal(size=3), d=rng.normal(size=3), theta=rng.normal(size=3),
             joint_type=np.ones(3, dtype=np.int8), offset=rng.normal(size=3))
chain_q = rng.normal(size=(4, 3))
arm_angles = np.array([0.3, 1.1, -0.8])  # one revolute link of length 0.7 at these angles
mass, com_r, inertia = 1.5, 0.4, np.diag([0.02, 0.03, 0.05])

def rnn_oracle(X, W_xh, W_hh, b):
    h, out = np.zeros((X.shape[0], W_hh.shape[0])), []
    for t in range(X.shape[1]):
        h = np.tanh(X[:, t] @ W_xh + h @ W_hh + b)
        out.append(h)
    return np.stack(out, axis=1)

def kalman_oracle(x, P, z, H, R):
    K = P @ H.T @ np.linalg.inv(H @ P @ H.T + R)
    return x + K @ (z - H @ x), (np.eye(len(x)) - K @ H) @ P

def patches_1d(X, k, s, p):
    padded = np.pad(X, ((0, 0), (p, p), (0, 0)))
    starts = range(0, padded.shape[1] - k + 1, s)
    return np.array([padded[n, t:t + k].ravel() for n in range(X.shape[0]) for t in starts]), len(starts)

def pooled(X, k):
    N, H, W, C = X.shape
    w = X.reshape(N, H // k, k, W // k, k, C).transpose(0, 1, 3, 5, 2, 4).reshape(N, H // k, W // k, C, k * k)
    return w.max(axis=-1), w.argmax(axis=-1)

def nearest(P, Q, k):
    D = ((Q[:, None, :] - P[None, :, :]) ** 2).sum(-1)
    order = np.argsort(D, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(D, order, axis=1)

def chain_frames(q_row):
    T = np.eye(4)
    for i in range(3):
        T = T @ dh_link(chain["a"][i], chain["alpha"][i], chain["d"][i], chain["theta"][i] + q_row[i] + chain["offset"][i])
    return T

one_link = dict(a=np.array([0.7]), alpha=np.zeros(1), d=np.zeros(1), theta=np.zeros(1),
                joint_type=np.ones(1, dtype=np.int8), offset=np.zeros(1))

CASES = {
    "_armchain": (lambda: _armchain.invert_transform(T_rigid), lambda r: close(r, np.linalg.inv(T_rigid))),
    "_pathsample": (lambda: _pathsample.sample_joint_trajectory_segments(q_way, seg_durations, 6, "quintic"),
                    lambda r: all_close(r, quintic_samples(q_way, seg_durations, 6))),
    "_horizonsim": (lambda: _horizonsim.finite_difference_jacobian(lambda x, u: M_lin @ x + N_lin @ u,
                                                                   np.array([0.3, -0.2]), np.array([1.5])),
                    lambda r: close(r[0], M_lin, 1e-8) and close(r[1], N_lin, 1e-8)),
    "_patchpool": (lambda: _patchpool.maxpool_forward(pool_in, 2, 2),
                   lambda r: len(r) == 2 and all(np.array_equal(g, w) for g, w in zip(r, pooled(pool_in, 2)))),
    "_seqpatch": (lambda: _seqpatch.im2col1d(seq, 3, 2, 1),
                  lambda r: close(r[0], patches_1d(seq, 3, 2, 1)[0], 0) and r[1] == patches_1d(seq, 3, 2, 1)[1]),
    "_gatedcell": (lambda: _gatedcell.simple_rnn_forward(**rnn_args), lambda r: close(r, rnn_oracle(**rnn_args))),
    "_splitsearch": (lambda: _splitsearch._best_split_classifier(np.arange(4.0)[:, None], np.array([0, 0, 1, 1]), 1),
                     lambda r: tuple(r) == (0, 1.5, 0.0)),
    "_labeltally": (lambda: _labeltally.confusion_matrix_counts(labels_y, labels_y, np.arange(4)),
                    lambda r: np.array_equal(r, np.diag(np.bincount(labels_y)))),
    "_pairmeasure": (lambda: _pairmeasure.mahalanobis_distance(X[0], Y[0], VI),
                     lambda r: close(r, np.sqrt((X[0] - Y[0]) @ VI @ (X[0] - Y[0])))),
    "_pairmatrix": (lambda: _pairmatrix.pairwise_distances(X, Y),
                    lambda r: close(r, np.sqrt(((X[:, None] - Y[None]) ** 2).sum(-1)))),
    "_similarity": (lambda: _similarity.linear_kernel(X, Y), lambda r: close(r, X @ Y.T)),
    "_ridgefilter": (lambda: _ridgefilter.iir_filter_1d(signal, b_coef, a_coef),
                     lambda r: close(r, difference_equation(b_coef, a_coef, signal))),
    "_rollingwindow": (lambda: _rollingwindow.rolling_mean_1d(SERIES, 3),
                       lambda r: close(r, np.convolve(SERIES, np.ones(3) / 3, "valid"))),
    "_gaussfilter": (lambda: _gaussfilter.kalman_update(**kf),
                     lambda r: all_close(r, kalman_oracle(**kf))),
    "_weightdraw": (lambda: _weightdraw.normalize_weights(np.array([1.0, 2.0, 5.0])),
                    lambda r: close(r, [0.125, 0.25, 0.625])),
    "_dhchain": (lambda: _dhchain.forward_kinematics_batch_dh(**chain, q=chain_q),
                 lambda r: close(r, np.array([chain_frames(q) for q in chain_q]))),
    "_jointsolve": (lambda: _jointsolve.inverse_kinematics_position_batch_dh(
                        **one_link, targets=np.array([[0.7 * np.cos(0.9), 0.7 * np.sin(0.9), 0.0]]),
                        seeds=np.array([0.6])),
                    lambda r: close(r, [[0.9]], 1e-6)),
    # one revolute link: M = m L^2 + I_zz with its centre of mass at the link's end
    "_rigidbody": (lambda: _rigidbody.mass_matrix_batch_dh(**one_link, masses=np.array([mass]),
                                                          center_of_mass=np.zeros((1, 3)), inertias=inertia[None],
                                                          q=arm_angles[:, None]),
                   lambda r: close(r, np.full((3, 1, 1), mass * 0.7**2 + inertia[2, 2]))),
    # one revolute joint about z, gravity along -y: M = m r^2 + I_zz, G = g m r cos(q), no Coriolis forces
    "_urdfchain": (lambda: _urdfchain.spatial_dynamics_batch_urdf(
                       np.zeros((1, 3)), np.zeros((1, 3)), np.array([[0.0, 0.0, 1.0]]), np.ones(1, dtype=np.int8),
                       np.array([mass]), np.array([[com_r, 0.0, 0.0]]), inertia[None], arm_angles[:, None],
                       np.ones((3, 1)), np.array([0.0, -9.81, 0.0]), 1e-6, True),
                   lambda r: close(r[0], np.full((3, 1, 1), mass * com_r**2 + inertia[2, 2]))
                   and close(r[1], 9.81 * mass * com_r * np.cos(arm_angles)[:, None]) and close(r[2], 0 * r[1], 1e-6)),
    # chains along x from 0 to 2 at y = 0, -1, -2 and a sphere of radius 0.5 at (1, 1, 0): 0.5 - y
    "_sweptgap": (lambda: _sweptgap.chain_clearance_batch(
                      np.array([[[0.0, y, 0.0], [2.0, y, 0.0]] for y in (0.0, -1.0, -2.0)]), np.zeros(1, np.int8),
                      np.full(1, 3, np.int8), np.array([[1.0, 1.0, 0.0, 0.5, 0.0, 0.0, 0.0]])),
                  lambda r: close(r, [0.5, 1.5, 2.5])),
    "_timewarp": (lambda: _timewarp.sample_joint_trajectory_segments(q_way, seg_durations, 6, "quintic"),
                  lambda r: all_close(r, quintic_samples(q_way, seg_durations, 6))),
    "_grammatrix": (lambda: _grammatrix.rbf_kernel(X, Y, 0.5),
                    lambda r: close(r, np.exp(-0.5 * ((X[:, None] - Y[None]) ** 2).sum(-1)))),
    "_pointindex": (lambda: _pointindex.PointIndex(X).query(Y, 3),
                    lambda r: np.array_equal(r[0], nearest(X, Y, 3)[0]) and close(r[1], nearest(X, Y, 3)[1])),
    "_waveform": (lambda: _waveform.iir_filter_1d(signal, b_coef, a_coef),
                  lambda r: close(r, difference_equation(b_coef, a_coef, signal))),
    # 0 -> 1, 0 -> 2, 1 -> 3, 2 -> 3
    "_csrwalk": (lambda: _csrwalk.bfs_order(np.array([0, 2, 3, 4, 4]), np.array([1, 2, 3, 3]), 0),
                 lambda r: list(r) == [0, 1, 2, 3]),
}
'''

# The recursion: autocorrelation_function_1d nested through its module attribute
# autocorrelation_1d one level deeper at each try, with a plain call at the
# bottom, until the stack test stops it (the recursion limit is raised so that
# nothing else does). Every bottom result is checked after the try, at the top.
TO_THE_EDGE = r'''
ORIGINAL = _rollingwindow.autocorrelation_1d

def nested(depth, bottom):
    kept, left = [], [depth]
    def replaced(x, lag, demean=True):
        if left[0]:
            left[0] -= 1
            _rollingwindow.autocorrelation_function_1d(x, 0)
        else:
            kept.append(bottom())
        return 0.0
    _rollingwindow.autocorrelation_1d = replaced
    try:
        _rollingwindow.autocorrelation_function_1d(SERIES, 0)
    finally:
        _rollingwindow.autocorrelation_1d = ORIGINAL
    return kept[0]

def to_the_edge(call, check):
    depth, wrong, raised = 0, [], None
    try:
        while depth < 100000:
            if not check(nested(depth, call)):
                wrong.append(depth)
            depth += 1
    except RecursionError:
        raised = "RecursionError"
    except BaseException as e:
        raised = f"{type(e).__name__}: {str(e)[:300]}"
    return {"raised": raised, "depth": depth, "wrong": wrong, "next": bool(check(call()))}

def sweep():
    sys.setrecursionlimit(10**6)
    report = {}
    for name, (call, check) in CASES.items():
        print(name, file=sys.stderr, flush=True)  # the last name printed is the case of a crash
        report[name] = to_the_edge(call, check)
    return report
'''

IN_THREAD = r'''
threading.stack_size({size})
box = []
t = threading.Thread(target=lambda: box.append(sweep()))
t.start()
t.join()
print(json.dumps(box[0] if box else "the thread died"))
'''

IN_MAIN_THREAD = r'''
print(json.dumps(sweep()))
'''


def under_stack_limit(code, kib):
    """Runs code in a fresh interpreter whose main thread has a stack of kib KiB."""
    return run_child(f"""
import os, resource, sys
resource.setrlimit(resource.RLIMIT_STACK, ({kib} * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))
os.execv(sys.executable, [sys.executable, "-c", {code!r}])
""")


SETTINGS = {
    "thread of 128 KiB": lambda code: run_child(code + IN_THREAD.format(size=128 * 1024)),
    "thread of 256 KiB": lambda code: run_child(code + IN_THREAD.format(size=256 * 1024)),
    "main thread under a 256 KiB limit": lambda code: under_stack_limit(code + IN_MAIN_THREAD, 256),
}


@pytest.mark.parametrize("setting", list(SETTINGS))
def test_recursion_with_a_plain_call_at_the_bottom_ends_in_recursion_error(setting):
    report = outcome(SETTINGS[setting](CASES + TO_THE_EDGE))
    assert isinstance(report, dict), report
    assert sorted(report) == sorted(declared_kinds()), "one case for every module"
    assert {name: r for name, r in report.items()
            if r != {"raised": "RecursionError", "depth": r["depth"], "wrong": [], "next": True}
            or r["depth"] < 1} == {}


# A plain call of every module in a small thread (the results checked in the
# main thread); the labeltally case is the call that overflowed a 64 KiB thread.
PLAIN = r'''
threading.stack_size({size})
results = {{}}
t = threading.Thread(target=lambda: results.update((name, call()) for name, (call, _) in CASES.items()))
t.start()
t.join()
print(json.dumps({{name: bool(check(results[name])) if name in results else "not run"
                  for name, (_, check) in CASES.items()}}))
'''


@pytest.mark.parametrize("kib", [64, 128])
def test_plain_calls_in_a_small_thread(kib):
    report = outcome(run_child(CASES + PLAIN.format(size=kib * 1024)))
    assert sorted(report) == sorted(declared_kinds())
    assert {name: ok for name, ok in report.items() if ok is not True} == {}
