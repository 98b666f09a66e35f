"""A daemon thread may still be inside a call when the main thread's script
ends. CPython 3.13 ends such a thread when it asks for the interpreter lock
while the interpreter finalizes (pthread_exit); the process must still end as
the main thread ends it: its exit status, nothing on stderr, no hang.

In a batch row the daemon thread calls one function over and over, each call
a few milliseconds of numeric work with the lock released, and a large global
makes finalization outlast a call: the thread asks for the lock back while the
interpreter finalizes. In an interpreter-level row the thread runs Python code
inside a call (the caller's function, an argument's __float__, the __del__ of
an object whose last reference the call drops) that never returns. Every row runs its child four times at once, two scripts returning and
two ending with sys.exit(3)."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZED

ENDINGS = [("", 0), ("sys.exit(3)", 3)] * 2
CHILD_TIMEOUT = 300 if SANITIZED else 120

# What every child does after its own setup: `call` runs in a daemon thread,
# and the main thread ends once the thread has started.
DAEMON_LOOP = """
junk = [[i] for i in range(300_000)]  # finalization lasts longer than a call
started = threading.Event()

def repeat():
    started.set()
    while True:
        call()

threading.Thread(target=repeat, daemon=True).start()
started.wait()
"""

# Per batch module: inputs enlarged so that a call takes milliseconds, then the
# call of each function that releases the lock.
BATCH_SETUP = {
    "graphs._csrwalk": """
rng = np.random.default_rng(0)
n = 200_000
indptr = np.arange(0, 4 * n + 1, 4, dtype=np.int64)
indices = rng.integers(0, n, size=4 * n, dtype=np.int64)
weights = rng.random(4 * n)
mid_indptr, mid_indices = indptr[:50_001], indices[:200_000] % 50_000
small_indptr, small_indices = indptr[:301], indices[:1_200] % 300
# Edges only to later nodes: a DAG.
dag_indptr = np.append(np.arange(0, 4 * (n - 1) + 1, 4, dtype=np.int64), 4 * (n - 1))
dag_indices = np.minimum(np.repeat(np.arange(1, n, dtype=np.int64), 4) + rng.integers(0, 8, 4 * (n - 1)), n - 1)
""",
    "robotics._dhchain": """
rng = np.random.default_rng(0)
chain = dict(a=rng.normal(size=6), alpha=rng.normal(size=6), d=rng.normal(size=6), theta=rng.normal(size=6),
             joint_type=np.array([1, 0, 1, 1, 1, 1], dtype=np.int8), offset=rng.normal(size=6),
             q=rng.normal(size=(40_000, 6)))
""",
    "robotics._rigidbody": """
rng = np.random.default_rng(0)
S, N = 8_000, 6
body = dict(a=rng.normal(size=N), alpha=rng.normal(size=N), d=rng.normal(size=N), theta=rng.normal(size=N),
            joint_type=np.array([1, 0, 1, 1, 1, 1], dtype=np.int8), offset=rng.normal(size=N),
            masses=rng.uniform(1, 2, N), center_of_mass=rng.normal(size=(N, 3)),
            inertias=np.tile(np.eye(3) * 0.1, (N, 1, 1)), q=rng.normal(size=(S, N)))
gravity = np.array([0.0, 0.0, -9.81])
qd = rng.normal(size=(S, N))
""",
    "robotics._urdfchain": """
rng = np.random.default_rng(0)
M = 7  # six moving joints and a fixed one
chain = dict(origin_xyz=rng.normal(size=(M, 3)), origin_rpy=rng.normal(size=(M, 3)), axis=rng.normal(size=(M, 3)),
             joint_type=np.array([1, 0, 2, 1, 1, 1, 1], dtype=np.int8))
body = dict(masses=rng.uniform(0.5, 2, size=M), center_of_mass=rng.normal(size=(M, 3)) * 0.1,
            inertias=np.tile(np.eye(3) * 0.1, (M, 1, 1)))
q = rng.normal(size=(20_000, 6))
gravity = np.array([0.0, 0.0, -9.81])
""",
    "robotics._sweptgap": """
rng = np.random.default_rng(0)
params = np.zeros((3, 8))
params[0, :4] = [0.0, 0.0, 0.0, 3.0]
params[1, :6] = [0.5, 0.5, 0.5, 1.5, 1.5, 1.5]
params[2, :7] = [0.5, 0.0, 0.0, 0.5, 1.0, 0.0, 0.2]
scene = dict(points=rng.uniform(-1, 1, size=(20_000, 8, 3)), obstacle_types=np.array([0, 1, 2], dtype=np.int8),
             obstacle_dims=np.array([3, 3, 2], dtype=np.int8), obstacle_params=params, link_radius=0.05,
             box_samples=25)
""",
    "robotics._timewarp": """
rng = np.random.default_rng(0)
path = np.cumsum(rng.uniform(-1, 1, size=(20_000, 3)), axis=0)
limits = dict(velocity_limits=np.array([1.0, 2.0, 1.5]), acceleration_limits=np.array([2.0, 3.0, 2.5]),
              jerk_limits=np.array([10.0, 20.0, 15.0]))
values = rng.normal(size=(200_000, 3, 4))
durations = rng.uniform(0.5, 2.0, size=len(path) - 1)
""",
    "accel._waveform": """
rng = np.random.default_rng(0)
x = rng.normal(size=2_000_000)
score = rng.normal(size=(64, 20_000))
""",
    "accel._pointindex": """
rng = np.random.default_rng(0)
index = m.PointIndex(rng.normal(size=(20_000, 3)))
queries = rng.normal(size=(4_000, 3))
""",
    "accel._grammatrix": """
rng = np.random.default_rng(0)
X, Y = rng.random((800, 16)), rng.random((800, 16))
xn2, yn2 = (X ** 2).sum(1), (Y ** 2).sum(1)
""",
    "robotics._jointsolve": """
from quillnest.robotics import _dhchain
chain = dict(a=np.array([0.4, 0.3, 0.2]), alpha=np.array([np.pi / 2, 0.0, -np.pi / 3]), d=np.array([0.3, 0.0, 0.1]),
             theta=np.zeros(3), joint_type=np.array([1, 1, 0], dtype=np.int8), offset=np.array([0.0, 0.2, 0.1]))
seed = np.array([0.3, -0.4, 0.2])
targets = _dhchain.forward_kinematics_batch_dh(**chain, q=seed + np.linspace(0.0, 0.3, 40_000)[:, None])[:, :3, 3]
targets = targets.copy()  # as the call takes it: no conversion, which NumPy may run with the lock released
""",
}

BATCH_CALLS = {
    "graphs._csrwalk": {
        "bfs_order": "m.bfs_order(indptr, indices, 0)",
        "connected_components": "m.connected_components(indptr, indices)",
        "topological_order": "m.topological_order(dag_indptr, dag_indices)",
        "dijkstra_weighted": "m.dijkstra_weighted(mid_indptr, mid_indices, weights[:200_000], 0, -1)",
        "all_pairs_dijkstra": "m.all_pairs_dijkstra(small_indptr, small_indices, weights[:1_200])",
        "multi_source_bfs_distances": "m.multi_source_bfs_distances(indptr, indices, [0, 1, 2])",
        "strongly_connected_components": "m.strongly_connected_components(indptr, indices)",
    },
    "robotics._dhchain": {
        "forward_kinematics_batch_dh": "m.forward_kinematics_batch_dh(**chain)",
        "geometric_jacobian_batch_dh": "m.geometric_jacobian_batch_dh(**chain)",
        "chain_positions_batch_dh": "m.chain_positions_batch_dh(**chain)",
    },
    "robotics._rigidbody": {
        "mass_matrix_batch_dh": "m.mass_matrix_batch_dh(**body)",
        "gravity_forces_batch_dh": "m.gravity_forces_batch_dh(**body, gravity=gravity)",
        "inverse_dynamics_batch_dh": "m.inverse_dynamics_batch_dh(**body, qdd=qd, gravity=gravity)",
        "coriolis_forces_batch_dh": "m.coriolis_forces_batch_dh(**body, qd=qd, epsilon=1e-6)",
        "mass_and_gravity_batch_dh": "m.mass_and_gravity_batch_dh(**body, gravity=gravity)",
    },
    "robotics._urdfchain": {
        "forward_kinematics_batch_urdf": "m.forward_kinematics_batch_urdf(**chain, q=q)",
        "chain_positions_batch_urdf": "m.chain_positions_batch_urdf(**chain, q=q)",
        "geometric_jacobian_batch_urdf": "m.geometric_jacobian_batch_urdf(**chain, q=q)",
        "spatial_dynamics_batch_urdf":
            "m.spatial_dynamics_batch_urdf(**chain, **body, q=q, qd=q, gravity=gravity, compute_coriolis=True)",
        "inverse_dynamics_batch_urdf": "m.inverse_dynamics_batch_urdf(**chain, **body, q=q, qd=q, qdd=q, gravity=gravity)",
    },
    "robotics._sweptgap": {
        "chain_clearance_batch": "m.chain_clearance_batch(**scene)",
        "chain_collision_free_batch": "m.chain_collision_free_batch(**scene, clearance=0.1)",
        "chain_collision_summary_batch": "m.chain_collision_summary_batch(**scene)",
        "chain_collision_details_batch": "m.chain_collision_details_batch(**scene, max_hits=4)",
    },
    "robotics._timewarp": {
        "retime_quintic_path": "m.retime_quintic_path(path, **limits, num_samples_per_segment=11)",
        "trajectory_peaks_batch": "m.trajectory_peaks_batch(values)",
        "sample_joint_trajectory_segments": "m.sample_joint_trajectory_segments(path, durations, 10, 'cubic')",
    },
    "accel._waveform": {
        "frame_signal": "m.frame_signal(x, 64, 64, False)",
        "iir_filter_1d": "m.iir_filter_1d(x, np.array([0.2, 0.3, 0.2]), np.array([1.0, -0.4, 0.1]))",
        "ridge_path": "m.ridge_path(score, 0.5, 2)",
    },
    "accel._pointindex": {
        "PointIndex.query": "index.query(queries, 8)",
    },
    "accel._grammatrix": {
        "rbf_kernel": "m.rbf_kernel(X, Y, 0.5)",
        "rbf_kernel_fast": "m.rbf_kernel_fast(X, Y, xn2, yn2, 0.5)",
        "laplacian_kernel": "m.laplacian_kernel(X, Y, 0.5)",
        "chi2_kernel": "m.chi2_kernel(X, Y, 0.5)",
        "additive_chi2_kernel": "m.additive_chi2_kernel(X, Y)",
        "hellinger_kernel": "m.hellinger_kernel(X, Y)",
    },
    "robotics._jointsolve": {
        "inverse_kinematics_position_batch_dh":
            "m.inverse_kinematics_position_batch_dh(**chain, targets=targets, seeds=seed, max_iter=50)",
    },
}


def batch_child(module, call, first_call_in_thread=False, setup=""):
    package, name = module.split(".")
    return (f"import sys, threading\nimport numpy as np\nfrom quillnest.{package} import {name} as m\n"
            f"{BATCH_SETUP[module]}{setup}\ncall = lambda: {call}\n{'' if first_call_in_thread else 'call()'}\n"
            f"{DAEMON_LOOP}")


# Interpreter-level modules hold the lock throughout; here the thread is ended
# in Python code a call runs, which never returns.
SPINNING = """
import sys, threading
import numpy as np

def spin(*args, **kwargs):
    started.set()
    while True:
        pass

class Spinning:
    __float__ = random = __array__ = __bool__ = spin

# An array whose last reference runs Python code that never returns: a call
# that holds that reference runs it when it lets go.
class Spinner(np.ndarray):
    __del__ = spin

def last_held(shape):
    held = Spinner(shape)  # owns its memory: a view of it keeps it as its base
    held[...] = 0.0
    return held

class LastHeldByTheCall:
    def __init__(self, shape):
        self.shape = shape

    def __array__(self, dtype=None, copy=None):
        return last_held(self.shape)

def returns_last_held(*args):
    return last_held(2)
"""

CAPI_CALLS = {
    "the caller's function (_horizonsim)": (
        "from quillnest.control import _horizonsim as m\n"
        "call = lambda: m.rollout_dynamics(spin, np.zeros(3), np.zeros((5, 2)), 0.1, ())"),
    "an argument's __float__ (_ridgefilter)": (
        "from quillnest.accel import _ridgefilter as m\n"
        "call = lambda: m.ridge_path(np.zeros((6, 9)), Spinning(), 2)"),
    "the rng's random() (_weightdraw)": (
        "from quillnest.estimation import _weightdraw as m\n"
        "call = lambda: m.systematic_resample(np.full(10, 0.1), Spinning())"),
    "the __del__ of what the caller's function returned (_horizonsim)": (
        "from quillnest.control import _horizonsim as m\n"
        "call = lambda: m.finite_difference_jacobian(returns_last_held, np.zeros(2), np.zeros(1))"),
    "the __del__ of a rollout's step (_horizonsim)": (
        "from quillnest.control import _horizonsim as m\n"
        "call = lambda: m.rollout_dynamics(returns_last_held, np.zeros(2), np.zeros((3, 1)), 0.1, ())"),
    "the __del__ of an argument's conversion (_pairmeasure)": (
        "from quillnest.utils import _pairmeasure as m\n"
        "call = lambda: m.euclidean_distance(LastHeldByTheCall((3,)), np.zeros(3))"),
}

# Batch modules run Python code too, holding the lock, before their numeric work.
BATCH_SPINS = {
    "an argument's __array__ (_dhchain)": (
        "from quillnest.robotics import _dhchain as m\n"
        "call = lambda: m.forward_kinematics_batch_dh(*[[0.0] * 3] * 4, [1] * 3, [0.0] * 3, Spinning())"),
    "a scalar's __float__ (_grammatrix)": (
        "from quillnest.accel import _grammatrix as m\n"
        "call = lambda: m.rbf_kernel([[0.0, 0.0]] * 4, [[0.0, 0.0]] * 3, Spinning())"),
    "an output's __array__ (_rigidbody)": (
        "from quillnest.robotics import _rigidbody as m\n"
        "call = lambda: m.mass_matrix_batch_dh(*[[0.0] * 3] * 4, [1] * 3, [0.0] * 3, [1.0] * 3, [[0.0] * 3] * 3,"
        " np.tile(np.eye(3), (3, 1, 1)).tolist(), [[0.0] * 3] * 2, output=Spinning())"),
    "a flag's __bool__ (_waveform)": (
        "from quillnest.accel import _waveform as m\n"
        "call = lambda: m.frame_signal([0.0] * 8, 4, 2, Spinning())"),
    "a flag's __bool__ (_jointsolve)": (
        "from quillnest.robotics import _jointsolve as m\n"
        "call = lambda: m.inverse_kinematics_position_batch_dh(*[[0.5] * 3] * 4, [1] * 3, [0.0] * 3, [[0.5] * 3],"
        " warm_start=Spinning())"),
    "the __del__ of a converted argument (_dhchain)": (
        "from quillnest.robotics import _dhchain as m\n"
        "call = lambda: m.forward_kinematics_batch_dh(*[[0.0] * 3] * 4, [1] * 3, [0.0] * 3, LastHeldByTheCall((2, 3)))"),
    "the __del__ of a converted transform (_dhchain)": (
        "from quillnest.robotics import _dhchain as m\n"
        "call = lambda: m.forward_kinematics_batch_dh(*[[0.0] * 3] * 4, [1] * 3, [0.0] * 3, [[0.0] * 3],"
        " base=LastHeldByTheCall((4, 4)))"),
    "NumPy's huge-page switch (_csrwalk)": (
        "from quillnest.graphs import _csrwalk as m\n"
        "import numpy._core.multiarray as multiarray\n"
        "multiarray._get_madvise_hugepage = spin\n"
        "call = lambda: m.bfs_order([0, 1, 1], [1], 0)"),
}

SPIN_THREAD = """
junk = [[i] for i in range(300_000)]
started = threading.Event()
threading.Thread(target=call, daemon=True).start()
started.wait()
"""

ROWS = [pytest.param(batch_child(module, call), id=f"{module}.{fn}")
        for module, calls in BATCH_CALLS.items() for fn, call in calls.items()]
# A module's first call in the process made by the thread.
ROWS += [pytest.param(batch_child("graphs._csrwalk", BATCH_CALLS["graphs._csrwalk"]["connected_components"],
                                  first_call_in_thread=True), id="a module's first call (_csrwalk)")]
ROWS += [pytest.param(SPINNING + setup + SPIN_THREAD, id=where)
         for where, setup in {**CAPI_CALLS, **BATCH_SPINS}.items()]
# A conversion NumPy runs without the lock (a large cast), called over and over;
# the chain's lists convert before it.
CAST_SETUP = """
links = [chain[k].tolist() for k in ("a", "alpha", "d", "theta", "joint_type", "offset")]
q32 = chain["q"].repeat(50, axis=0).astype(np.int32)
"""
ROWS += [pytest.param(batch_child("robotics._dhchain", "m.forward_kinematics_batch_dh(*links, q32)", setup=CAST_SETUP),
                      id="NumPy's cast of an argument (_dhchain)")]


def run_at_once(scripts):
    """Runs each script in its own interpreter, all at once; (returncode, stdout,
    stderr) of each, None for one still running at the timeout (then killed)."""
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=dict(os.environ)) for script in scripts]
    results = []
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=CHILD_TIMEOUT)
            results.append((proc.returncode, out, err))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            results.append(None)
    return results


@pytest.mark.parametrize("script", ROWS)
def test_daemon_thread_in_a_call_at_exit(script):
    results = run_at_once([script + ending for ending, _ in ENDINGS])
    expected = [(status, "") for _, status in ENDINGS]
    got = [r and (r[0], r[2]) for r in results]
    assert got == expected


def test_non_daemon_thread_finishes_its_call():
    """The interpreter waits for it, and its result is whole: a planar arm of
    three unit links ends at the sums of the cosines and sines of its angles."""
    script = textwrap.dedent("""
        import sys, threading
        import numpy as np
        from quillnest.robotics import _dhchain as m

        q = np.random.default_rng(0).uniform(-np.pi, np.pi, size=(1_000_000, 3))
        angles = np.cumsum(q, axis=1)

        def finish():
            frames = m.forward_kinematics_batch_dh(np.ones(3), np.zeros(3), np.zeros(3), np.zeros(3),
                                                   np.ones(3, dtype=np.int8), np.zeros(3), q)
            end = frames[:, :2, 3]
            print(np.allclose(end, np.stack([np.cos(angles).sum(1), np.sin(angles).sum(1)], axis=1), atol=1e-12))

        threading.Thread(target=finish).start()
    """)
    results = run_at_once([script + ending for ending, _ in ENDINGS[:2]])
    assert results == [(status, "True\n", "") for _, status in ENDINGS[:2]]


def test_call_made_while_finalizing_by_the_finalizing_thread():
    """The thread that finalizes takes the lock back as usual: a call from a
    __del__ run during finalization returns."""
    script = textwrap.dedent("""
        import os, sys
        import numpy as np
        from quillnest.robotics import _dhchain as m

        chain = dict(a=np.ones(3), alpha=np.zeros(3), d=np.zeros(3), theta=np.zeros(3),
                     joint_type=np.ones(3, dtype=np.int8), offset=np.zeros(3), q=np.zeros((10_000, 3)))

        class CallsAtTeardown:
            def __init__(self):
                self.fk, self.write, self.finalizing = m.forward_kinematics_batch_dh, os.write, sys.is_finalizing

            def __del__(self):
                x = self.fk(**chain)[:, 0, 3].tolist()  # three unit links along x; NumPy may no longer import
                self.write(1, b"%d %d %d" % (self.finalizing(), len(x), set(x) == {3.0}))

        keeper = CallsAtTeardown()
    """)
    results = run_at_once([script + ending for ending, _ in ENDINGS[:2]])
    assert results == [(status, "1 10000 1", "") for _, status in ENDINGS[:2]]
