"""Another Python thread may resize an array a batch call took while the call
runs with the interpreter lock released. The racing thread holds the only
other reference (the array reached the call through an object's __array__, and
the racer pops it from the list that kept it), which is just what NumPy's
reference check lets through unless the call holds the array itself. So the
resize must be refused, and the call must return what a plain call returns.
Each function runs in its own child process, its inputs large enough that the
call outlasts the racer's wake-up; under the sanitizer build a read of freed
memory aborts the child, and fails the row too."""
import pytest

from conftest import run_child
from frame_modules import TESTS

CASES = r'''
import numpy as np
from quillnest.accel import _grammatrix, _pointindex, _waveform
from quillnest.graphs import _csrwalk
from quillnest.robotics import _dhchain, _jointsolve, _rigidbody, _sweptgap, _timewarp, _urdfchain

def rng(seed):
    return np.random.default_rng(seed)

def dh_links():
    r = rng(1)
    return dict(a=r.normal(size=6), alpha=r.normal(size=6), d=r.normal(size=6), theta=r.normal(size=6),
                joint_type=np.array([1, 1, 0, 1, 1, 1], dtype=np.int8), offset=r.normal(size=6))

def dh(fn, rows):
    return lambda: (fn, dict(dh_links(), q=rng(2).normal(size=(rows, 6))), "q")

def solve():
    links = dh_links()
    q = rng(3).normal(size=(6000, 6))
    targets = _dhchain.forward_kinematics_batch_dh(**links, q=q)[:, :3, 3] + 0.01
    args = dict(links, targets=targets, seeds=None, base=None, tool=None, joint_limits=None, max_iter=200)
    return _jointsolve.inverse_kinematics_position_batch_dh, args, "targets"

def body(fn, rows, *extra):
    def factory():
        r = rng(4)
        args = dict(dh_links(), masses=r.uniform(1.0, 2.0, 6), center_of_mass=r.normal(size=(6, 3)) * 0.1,
                    inertias=np.tile(np.diag([0.02, 0.03, 0.05]), (6, 1, 1)), q=r.normal(size=(rows, 6)))
        for name in extra:
            args[name] = np.array([0.0, 0.0, -9.81]) if name == "gravity" else r.normal(size=(rows, 6))
        return fn, args, "q"
    return factory

def urdf_chain():
    r = rng(5)
    return dict(origin_xyz=r.normal(size=(7, 3)), origin_rpy=r.normal(size=(7, 3)), axis=r.normal(size=(7, 3)),
                joint_type=np.array([1, 1, 0, 2, 1, 1, 1], dtype=np.int8))

def urdf_masses():
    r = rng(6)
    return dict(masses=r.uniform(0.5, 2.0, 7), center_of_mass=r.normal(size=(7, 3)) * 0.1,
                inertias=np.tile(np.diag([0.1, 0.2, 0.3]), (7, 1, 1)))

def urdf(fn, rows, *extra):
    def factory():
        r = rng(7)
        args = dict(urdf_chain(), **(urdf_masses() if extra else {}), q=r.normal(size=(rows, 6)))
        for name in extra:
            args[name] = np.array([0.0, 0.0, -9.81]) if name == "gravity" else r.normal(size=(rows, 6))
        return fn, args, "q"
    return factory

def scene(fn, rows, **extra):
    def factory():
        r = rng(8)
        params = np.zeros((3, 8))
        params[0, :4] = [0.0, 0.0, 0.0, 3.0]
        params[1, :6] = [2.0, 2.0, 2.0, 2.5, 2.5, 2.5]
        params[2, :7] = [0.5, 0.0, 0.0, 0.5, 1.0, 0.0, 0.2]
        args = dict(points=r.uniform(-1, 1, size=(rows, 8, 3)), obstacle_types=np.array([0, 1, 2], dtype=np.int8),
                    obstacle_dims=np.array([3, 3, 2], dtype=np.int8), obstacle_params=params, link_radius=0.0,
                    box_samples=25, **extra)
        return fn, args, "points"
    return factory

def retime():
    path = np.cumsum(rng(9).uniform(-1, 1, size=(10000, 6)), axis=0)
    args = dict(path=path, velocity_limits=np.full(6, 1.5), acceleration_limits=None, jerk_limits=None,
                num_samples_per_segment=50)
    return _timewarp.retime_quintic_path, args, "path"

def peaks():
    return _timewarp.trajectory_peaks_batch, dict(values=rng(10).normal(size=(400000, 6, 4))), "values"

def sample():
    q = np.cumsum(rng(11).uniform(-1, 1, size=(10000, 6)), axis=0)
    return (_timewarp.sample_joint_trajectory_segments,
            dict(q_waypoints=q, durations=np.full(9999, 0.5), num_samples_per_segment=50), "q_waypoints")

def gram(fn, with_gamma=True, norms=False):
    def factory():
        r = rng(12)
        X, Y = r.random((2000, 32)), r.random((1500, 32))
        args = dict(X=X, Y=Y)
        if norms:
            args.update(xn2=(X ** 2).sum(1), yn2=(Y ** 2).sum(1))
        if with_gamma:
            args["gamma"] = 0.5
        return fn, args, "X"
    return factory

def query():
    index = _pointindex.PointIndex(rng(13).normal(size=(5000, 3)))
    return index.query, dict(Q=rng(14).normal(size=(20000, 3)), k=8), "Q"

def query_kept():
    # The points a PointIndex keeps, raced while a query runs: a new index each
    # call, built on the array the racer resizes.
    X = rng(13).normal(size=(5000, 3))
    args = dict(X=X, Q=rng(14).normal(size=(20000, 3)), k=8)
    return (lambda X, Q, k: _pointindex.PointIndex(X).query(Q, k)), args, "X"

def waveform(name):
    def factory():
        x = rng(15).normal(size=2_000_000)
        if name == "frame_signal":
            return _waveform.frame_signal, dict(x=x, frame_length=64, hop_length=16, pad_end=False), "x"
        if name == "iir_filter_1d":
            return _waveform.iir_filter_1d, dict(x=x, b=np.array([0.2, 0.3, 0.2]), a=np.array([1.0, -0.4, 0.1])), "x"
        return _waveform.ridge_path, dict(score=rng(16).normal(size=(3000, 400)), smoothness=0.5, max_jump=3), "score"
    return factory

def graph(name, nodes=300_000):
    def factory():
        r = rng(17)
        n = nodes if name != "all_pairs_dijkstra" else 400
        n = n // 3 if name == "dijkstra_weighted" else n
        indptr = np.arange(0, 4 * n + 1, 4, dtype=np.int64)
        if name == "topological_order":  # edges to higher ids only: a DAG
            src = np.repeat(np.arange(n), 4)
            indices = np.minimum(src + 1 + r.integers(0, 50, size=4 * n), n - 1)
            indices[src == n - 1] = n - 1
            indptr = np.append(np.arange(0, 4 * (n - 1) + 1, 4), 4 * (n - 1)).astype(np.int64)
            indices = indices[: 4 * (n - 1)].astype(np.int64)
        else:
            indices = r.integers(0, n, size=4 * n, dtype=np.int64)
        args = dict(indptr=indptr, indices=indices)
        if name in ("dijkstra_weighted", "all_pairs_dijkstra"):
            args["weights"] = r.uniform(0.5, 2.0, size=len(indices))
        if name in ("bfs_order", "dijkstra_weighted"):
            args["start"] = 0
        if name == "dijkstra_weighted":
            args["goal"] = -1
        if name == "multi_source_bfs_distances":
            args["starts"] = np.array([0, 5, 9], dtype=np.int64)
        return getattr(_csrwalk, name), args, "indices"
    return factory

FACTORIES = {
    "_dhchain.forward_kinematics_batch_dh": dh(_dhchain.forward_kinematics_batch_dh, 100_000),
    "_dhchain.geometric_jacobian_batch_dh": dh(_dhchain.geometric_jacobian_batch_dh, 200_000),
    "_dhchain.chain_positions_batch_dh": dh(_dhchain.chain_positions_batch_dh, 300_000),
    "_jointsolve.inverse_kinematics_position_batch_dh": solve,
    "_rigidbody.mass_matrix_batch_dh": body(_rigidbody.mass_matrix_batch_dh, 100_000),
    "_rigidbody.gravity_forces_batch_dh": body(_rigidbody.gravity_forces_batch_dh, 150_000, "gravity"),
    "_rigidbody.inverse_dynamics_batch_dh": body(_rigidbody.inverse_dynamics_batch_dh, 100_000, "qdd", "gravity"),
    "_rigidbody.coriolis_forces_batch_dh": body(_rigidbody.coriolis_forces_batch_dh, 20_000, "qd"),
    "_rigidbody.mass_and_gravity_batch_dh": body(_rigidbody.mass_and_gravity_batch_dh, 100_000, "gravity"),
    "_urdfchain.forward_kinematics_batch_urdf": urdf(_urdfchain.forward_kinematics_batch_urdf, 200_000),
    "_urdfchain.chain_positions_batch_urdf": urdf(_urdfchain.chain_positions_batch_urdf, 200_000),
    "_urdfchain.geometric_jacobian_batch_urdf": urdf(_urdfchain.geometric_jacobian_batch_urdf, 200_000),
    "_urdfchain.spatial_dynamics_batch_urdf": urdf(_urdfchain.spatial_dynamics_batch_urdf, 60_000, "qd", "gravity"),
    "_urdfchain.inverse_dynamics_batch_urdf":
        urdf(_urdfchain.inverse_dynamics_batch_urdf, 50_000, "qd", "qdd", "gravity"),
    "_sweptgap.chain_clearance_batch": scene(_sweptgap.chain_clearance_batch, 40_000),
    "_sweptgap.chain_collision_free_batch": scene(_sweptgap.chain_collision_free_batch, 150_000),
    "_sweptgap.chain_collision_summary_batch": scene(_sweptgap.chain_collision_summary_batch, 40_000),
    "_sweptgap.chain_collision_details_batch": scene(_sweptgap.chain_collision_details_batch, 40_000, max_hits=4),
    "_timewarp.retime_quintic_path": retime,
    "_timewarp.trajectory_peaks_batch": peaks,
    "_timewarp.sample_joint_trajectory_segments": sample,
    "_grammatrix.rbf_kernel": gram(_grammatrix.rbf_kernel),
    "_grammatrix.rbf_kernel_fast": gram(_grammatrix.rbf_kernel_fast, norms=True),
    "_grammatrix.laplacian_kernel": gram(_grammatrix.laplacian_kernel),
    "_grammatrix.chi2_kernel": gram(_grammatrix.chi2_kernel),
    "_grammatrix.additive_chi2_kernel": gram(_grammatrix.additive_chi2_kernel, with_gamma=False),
    "_grammatrix.hellinger_kernel": gram(_grammatrix.hellinger_kernel, with_gamma=False),
    "_pointindex.PointIndex.query": query,
    "_pointindex.PointIndex.query(kept points)": query_kept,
    "_waveform.frame_signal": waveform("frame_signal"),
    "_waveform.iir_filter_1d": waveform("iir_filter_1d"),
    "_waveform.ridge_path": waveform("ridge_path"),
    **{f"_csrwalk.{name}": graph(name) for name in (
        "bfs_order", "connected_components", "topological_order", "dijkstra_weighted", "all_pairs_dijkstra",
        "multi_source_bfs_distances", "strongly_connected_components")},
}
'''

CHILD = r'''
import threading
from result_equality import same

fn, args, raced = FACTORIES[{name!r}]()
names = list(args)
values = list(args.values())
at = names.index(raced)
plain = fn(*values)
original = values[at]

def resized_shape(grow):
    first, rest = original.shape[0], original.shape[1:]
    return ((first * 4 + 64) if grow else first // 2,) + rest

outcomes, failures = [], []
for trial in range({trials}):
    box = [original.copy()]
    shape = resized_shape(grow=trial % 2 == 0)
    taken = threading.Event()

    class Route:
        def __array__(self, dtype=None, copy=None):
            taken.set()
            return box[0]

    def racer():
        # Runs once the call has taken the array and let the lock go.
        taken.wait()
        try:
            box.pop().resize(shape, refcheck=True)
            outcomes.append("resized")
        except ValueError:
            outcomes.append("refused")

    thread = threading.Thread(target=racer)
    thread.start()
    call_values = list(values)
    call_values[at] = Route()
    try:
        result = fn(*call_values)
    except Exception as e:
        failures.append(f"trial {{trial}}: {{type(e).__name__}}: {{e}}")
    else:
        if not same(result, plain):
            failures.append(f"trial {{trial}}: a result other than the plain call's")
    finally:
        taken.set()
        thread.join()

# A resize after the call returned is the caller's own business; one during
# it is refused, and the racer must have met the call at least once.
if "refused" not in outcomes:
    failures.append(f"the racer never met the call: {{outcomes}}")
print("outcomes", outcomes)
for line in failures:
    print("FAIL", line)
'''


def _names():
    """The rows: every function the factories above cover (they are built in the child)."""
    namespace = {}
    exec(CASES, namespace)
    return list(namespace["FACTORIES"])


NAMES = _names()


@pytest.mark.parametrize("name", NAMES)
def test_input_resized_by_another_thread_during_the_call(name):
    code = f"import sys; sys.path.insert(0, {str(TESTS)!r})\n" + CASES + CHILD.format(name=name, trials=6)
    proc = run_child(code, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    failures = [line for line in proc.stdout.splitlines() if line.startswith("FAIL")]
    assert not failures, "\n".join(failures)
