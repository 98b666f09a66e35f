"""Running out of memory ends in MemoryError (or RuntimeError: could not start a
worker thread), never in a signal or another exit status. Every function that
starts worker threads or runs a kernel built for several instruction sets is
called in a child process under address-space limits (RLIMIT_AS) rising 1 MB
at a time from what the process uses until the call succeeds twice, and then
under limits found to the page around the last allocation and around each
worker's 8 MB stack, so that the failure lands on each allocation in turn: each
limited call raises one of those two errors or returns the plain call's result
bit for bit, and once the limit is lifted the same call gives the plain result
again (threaded, against a plain result made serially)."""
import json
import pathlib

import pytest

from conftest import SANITIZED, run_child
from frame_modules import case_files, short_name

# Modules whose functions spread rows over worker threads (qn::parallel_rows).
THREADED = {"_dhchain", "_rigidbody", "_urdfchain", "_sweptgap", "_grammatrix"}

# "module.function" -> a factory returning (callable, positional arguments,
# what of the result is compared). Inputs are big enough to thread (at least
# 4096 row-costs for chains and clearance, 2**20 cells for kernel matrices) or
# for the results and scratch to take several MB, and small enough to be fast.
CASES = r'''
import numpy as np
from quillnest.accel import _grammatrix, _pairmatrix, _patchpool, _pointindex, _ridgefilter, _waveform
from quillnest.graphs import _csrwalk
from quillnest.robotics import _dhchain, _jointsolve, _pathsample, _rigidbody, _sweptgap, _timewarp, _urdfchain
from quillnest.utils import _similarity

def as_is(result):
    return result

def rng(seed):
    return np.random.default_rng(seed)

# Six DH joints, one prismatic.
def dh_links():
    r = rng(1)
    return (r.normal(size=6), r.normal(size=6), r.normal(size=6), r.normal(size=6),
            np.array([1, 1, 0, 1, 1, 1], dtype=np.int8), r.normal(size=6))

def dh_chain(fn):
    return lambda: (fn, dh_links() + (rng(2).normal(size=(3000, 6)),), as_is)

def rigid_body(fn, *extra):
    def factory():
        r = rng(3)
        body = dh_links() + (r.uniform(1.0, 2.0, 6), r.normal(size=(6, 3)) * 0.1,
                             np.tile(np.diag([0.02, 0.03, 0.05]), (6, 1, 1)), r.normal(size=(2000, 6)))
        return fn, body + tuple(make(r) for make in extra), as_is
    return factory

joint_rows = lambda r: r.normal(size=(2000, 6))
gravity = lambda r: np.array([0.0, 0.0, -9.81])

# Seven URDF joints, one fixed: six columns of q.
def urdf_chain():
    r = rng(4)
    return (r.normal(size=(7, 3)), r.normal(size=(7, 3)), r.normal(size=(7, 3)),
            np.array([1, 1, 0, 2, 1, 1, 1], dtype=np.int8))

def urdf_masses():
    r = rng(5)
    return (r.uniform(0.5, 2.0, 7), r.normal(size=(7, 3)) * 0.1, np.tile(np.diag([0.1, 0.2, 0.3]), (7, 1, 1)))

def urdf_kinematics(fn):
    return lambda: (fn, urdf_chain() + (rng(6).normal(size=(3000, 6)),), as_is)

def urdf_spatial():
    q = rng(7).normal(size=(2000, 6))
    return (_urdfchain.spatial_dynamics_batch_urdf,
            urdf_chain() + urdf_masses() + (q, q[::-1].copy(), np.array([0.0, 0.0, -9.81]), 1e-6, True), as_is)

def urdf_inverse():
    q = rng(8).normal(size=(2000, 6))
    return (_urdfchain.inverse_dynamics_batch_urdf,
            urdf_chain() + urdf_masses() + (q, q[::-1].copy(), q * 0.5, np.array([0.0, 0.0, -9.81])), as_is)

# 2,000 chains of 8 points against a sphere, a box and a capsule: 45 per row.
def scene():
    r = rng(9)
    params = np.zeros((3, 8))
    params[0, :4] = [0.0, 0.0, 0.0, 0.8]
    params[1, :6] = [0.5, 0.5, 0.5, 1.5, 1.5, 1.5]
    params[2, :7] = [-1.0, 0.0, 0.0, -1.0, 1.0, 0.0, 0.2]
    return (r.uniform(-2, 2, size=(2000, 8, 3)), np.array([0, 1, 2], dtype=np.int8),
            np.array([3, 3, 3], dtype=np.int8), params)

def swept(fn, *extra):
    return lambda: (fn, scene() + extra, as_is)

# 1,100 x 1,000 cells: past 2**20, so four workers share them.
def gram(fn, gamma=True, norms=False):
    def factory():
        r = rng(10)
        X, Y = r.random((1100, 4)), r.random((1000, 4))
        args = (X, Y)
        if norms:
            args += ((X ** 2).sum(1), (Y ** 2).sum(1))
        return fn, args + ((0.5,) if gamma else ()), as_is
    return factory

def pairs(fn, with_vi=False):
    def factory():
        r = rng(11)
        args = (r.normal(size=(1000, 4)), r.normal(size=(900, 4)))
        if with_vi:
            root = r.normal(size=(4, 4))
            args += (root @ root.T + np.eye(4),)
        return fn, args, as_is
    return factory

def im2col():
    return _patchpool.im2col, (rng(12).normal(size=(4, 48, 48, 8)), 3, 3, 1, 1), as_is

def col2im():
    return _patchpool.col2im, (rng(13).normal(size=(8 * 48 * 48, 32)), (8, 96, 96, 8), 2, 2, 2, 0), as_is

def maxpool_forward():
    return _patchpool.maxpool_forward, (rng(14).normal(size=(8, 96, 96, 8)), 2, 2), as_is

def maxpool_backward():
    r = rng(15)
    return (_patchpool.maxpool_backward, (r.normal(size=(8, 48, 48, 8)), r.integers(0, 4, size=(8, 48, 48, 8)),
                                          (8, 96, 96, 8), 2, 2), as_is)

def filtering(fn):
    return lambda: (fn, (rng(16).normal(size=1_000_000), np.array([0.2, 0.3, 0.2]), np.array([1.0, -0.4, 0.1])),
                    as_is)

def ridge(fn):
    return lambda: (fn, (rng(17).normal(size=(300, 2000)), 0.5, 3), as_is)

def point_to_point(fn):
    return lambda: (fn, (np.linspace(-1.0, 1.0, 6), np.linspace(2.0, 0.5, 6), 1.5, 50_000, "quintic"), as_is)

def segments(fn):
    r = rng(18)
    return lambda: (fn, (np.cumsum(r.uniform(-1, 1, size=(11, 6)), axis=0), r.uniform(0.5, 2.0, 10), 5000, "cubic"),
                    as_is)

def smoothing():
    return _pathsample.smooth_joint_path, (rng(19).normal(size=(50_000, 6)), 2.0, True, False), as_is

def framing():
    return _waveform.frame_signal, (rng(20).normal(size=400_000), 64, 32, False), as_is

def cusum():
    return (_waveform.online_cusum, (rng(21).normal(size=1_000_000), np.array([0.1, -0.2]), float("nan"), 0.0, 0.0,
                                     5, 2.0, 0.25, 4, 1, 3), as_is)

# 100,000 nodes, five edges each; the DAG's edges only go to higher numbers.
def csr(dag=False, n=100_000, per_node=5):
    r = rng(22)
    heads = r.integers(0, n, size=(n, per_node))
    if dag:
        heads = np.minimum(np.arange(n)[:, None] + 1 + heads % 50, n - 1)
        heads[-1] = n - 1
        heads = heads[:-1]
        indptr = np.concatenate([np.arange(0, n * per_node - per_node + 1, per_node), [n * per_node - per_node]])
        return indptr.astype(np.int64), heads.ravel().astype(np.int64)
    return np.arange(0, n * per_node + 1, per_node, dtype=np.int64), heads.ravel().astype(np.int64)

def graph(fn, *extra, dag=False):
    return lambda: (fn, csr(dag) + extra, as_is)

def dijkstra():
    indptr, indices = csr()
    return _csrwalk.dijkstra_weighted, (indptr, indices, rng(23).uniform(0.1, 2.0, indices.size), 0, 77_777), as_is

def all_pairs():
    indptr, indices = csr(n=800, per_node=4)
    return _csrwalk.all_pairs_dijkstra, (indptr, indices, rng(24).uniform(0.1, 2.0, indices.size)), as_is

def retime():
    r = rng(25)
    return (_timewarp.retime_quintic_path, (np.cumsum(r.uniform(-1, 1, size=(500, 6)), axis=0), np.full(6, 1.5),
                                            np.full(6, 3.0), np.full(6, 20.0), 101, 0.01), as_is)

# Many joints and metrics: the peaks and the result take a few MB.
def peaks():
    return _timewarp.trajectory_peaks_batch, (rng(26).normal(size=(4, 500, 600)),), as_is

def index_build():
    Q = rng(28).normal(size=(1000, 3))
    return _pointindex.PointIndex, (rng(27).normal(size=(100_000, 3)),), lambda index: index.query(Q, 4)

def index_query():
    index = _pointindex.PointIndex(rng(29).normal(size=(20_000, 3)))
    return index.query, (rng(30).normal(size=(30_000, 3)), 8), as_is

def inverse_kinematics():
    links = (np.array([0.4, 0.3, 0.2]), np.array([np.pi / 2, 0.0, -np.pi / 3]), np.array([0.3, 0.0, 0.1]),
             np.zeros(3), np.array([1, 1, 0], dtype=np.int8), np.array([0.0, 0.2, 0.1]))
    seed = np.array([0.3, -0.4, 0.2])
    q = seed + np.cumsum(rng(31).normal(scale=0.01, size=(40_000, 3)), axis=0) * np.array([1.0, 1.0, 0.1])
    targets = _dhchain.forward_kinematics_batch_dh(*links, q)[:, :3, 3].copy()
    return (_jointsolve.inverse_kinematics_position_batch_dh,
            links + (targets, seed, None, None, np.array([[-3.0, 3.0], [-3.0, 3.0], [-1.0, 1.0]]), 50, 1e-9, 1e-4, 1.0,
                     True), as_is)

CASES = {
    "_dhchain.forward_kinematics_batch_dh": dh_chain(_dhchain.forward_kinematics_batch_dh),
    "_dhchain.geometric_jacobian_batch_dh": dh_chain(_dhchain.geometric_jacobian_batch_dh),
    "_dhchain.chain_positions_batch_dh": dh_chain(_dhchain.chain_positions_batch_dh),
    "_rigidbody.mass_matrix_batch_dh": rigid_body(_rigidbody.mass_matrix_batch_dh),
    "_rigidbody.gravity_forces_batch_dh": rigid_body(_rigidbody.gravity_forces_batch_dh, gravity),
    "_rigidbody.inverse_dynamics_batch_dh": rigid_body(_rigidbody.inverse_dynamics_batch_dh, joint_rows, gravity),
    "_rigidbody.coriolis_forces_batch_dh": rigid_body(_rigidbody.coriolis_forces_batch_dh, joint_rows),
    "_rigidbody.mass_and_gravity_batch_dh": rigid_body(_rigidbody.mass_and_gravity_batch_dh, gravity),
    "_urdfchain.forward_kinematics_batch_urdf": urdf_kinematics(_urdfchain.forward_kinematics_batch_urdf),
    "_urdfchain.chain_positions_batch_urdf": urdf_kinematics(_urdfchain.chain_positions_batch_urdf),
    "_urdfchain.geometric_jacobian_batch_urdf": urdf_kinematics(_urdfchain.geometric_jacobian_batch_urdf),
    "_urdfchain.spatial_dynamics_batch_urdf": urdf_spatial,
    "_urdfchain.inverse_dynamics_batch_urdf": urdf_inverse,
    "_sweptgap.chain_clearance_batch": swept(_sweptgap.chain_clearance_batch, 0.05, 25),
    "_sweptgap.chain_collision_free_batch": swept(_sweptgap.chain_collision_free_batch, 0.1, 0.05, 25),
    "_sweptgap.chain_collision_summary_batch": swept(_sweptgap.chain_collision_summary_batch, 0.05, 25),
    "_sweptgap.chain_collision_details_batch": swept(_sweptgap.chain_collision_details_batch, 0.05, 25, 4),
    "_grammatrix.rbf_kernel": gram(_grammatrix.rbf_kernel),
    "_grammatrix.rbf_kernel_fast": gram(_grammatrix.rbf_kernel_fast, norms=True),
    "_grammatrix.laplacian_kernel": gram(_grammatrix.laplacian_kernel),
    "_grammatrix.chi2_kernel": gram(_grammatrix.chi2_kernel),
    "_grammatrix.additive_chi2_kernel": gram(_grammatrix.additive_chi2_kernel, gamma=False),
    "_grammatrix.hellinger_kernel": gram(_grammatrix.hellinger_kernel, gamma=False),
    "_pairmatrix.pairwise_squared_euclidean": pairs(_pairmatrix.pairwise_squared_euclidean),
    "_pairmatrix.pairwise_distances": pairs(_pairmatrix.pairwise_distances),
    "_pairmatrix.pairwise_manhattan_distances": pairs(_pairmatrix.pairwise_manhattan_distances),
    "_pairmatrix.pairwise_cosine_distances": pairs(_pairmatrix.pairwise_cosine_distances),
    "_pairmatrix.pairwise_hamming_distances": pairs(_pairmatrix.pairwise_hamming_distances),
    "_pairmatrix.pairwise_jaccard_distances": pairs(_pairmatrix.pairwise_jaccard_distances),
    "_pairmatrix.pairwise_mahalanobis_distances": pairs(_pairmatrix.pairwise_mahalanobis_distances, with_vi=True),
    "_similarity.cosine_kernel": pairs(_similarity.cosine_kernel),
    "_patchpool.im2col": im2col,
    "_patchpool.col2im": col2im,
    "_patchpool.maxpool_forward": maxpool_forward,
    "_patchpool.maxpool_backward": maxpool_backward,
    "_ridgefilter.iir_filter_1d": filtering(_ridgefilter.iir_filter_1d),
    "_ridgefilter.ridge_path": ridge(_ridgefilter.ridge_path),
    "_pathsample.sample_joint_trajectory": point_to_point(_pathsample.sample_joint_trajectory),
    "_pathsample.sample_joint_trajectory_segments": segments(_pathsample.sample_joint_trajectory_segments),
    "_pathsample.smooth_joint_path": smoothing,
    "_waveform.frame_signal": framing,
    "_waveform.iir_filter_1d": filtering(_waveform.iir_filter_1d),
    "_waveform.online_cusum": cusum,
    "_waveform.ridge_path": ridge(_waveform.ridge_path),
    "_csrwalk.bfs_order": graph(_csrwalk.bfs_order, 0),
    "_csrwalk.connected_components": graph(_csrwalk.connected_components),
    "_csrwalk.topological_order": graph(_csrwalk.topological_order, dag=True),
    "_csrwalk.dijkstra_weighted": dijkstra,
    "_csrwalk.all_pairs_dijkstra": all_pairs,
    "_csrwalk.multi_source_bfs_distances": graph(_csrwalk.multi_source_bfs_distances, np.array([0, 500, 99_999])),
    "_csrwalk.strongly_connected_components": graph(_csrwalk.strongly_connected_components),
    "_timewarp.retime_quintic_path": retime,
    "_timewarp.trajectory_peaks_batch": peaks,
    "_timewarp.sample_joint_trajectory_segments": segments(_timewarp.sample_joint_trajectory_segments),
    "_pointindex.PointIndex": index_build,
    "_pointindex.PointIndex.query": index_query,
    "_jointsolve.inverse_kinematics_position_batch_dh": inverse_kinematics,
}
'''

# The series in the child, every call judged alike:
# 1. limits rising 1 MB at a time from what the process uses, until two calls
#    in a row succeed (or CAP MB is passed);
# 2. the least limit that succeeds, found to the page between the last failure
#    and the first success, so that the last allocation fails on its own;
# 3. threaded functions: 1 MB steps put every worker's stack boundary at the
#    same offset within the MB, so they would meet a worker's own first
#    allocations at every boundary or at none. The limit at which the calling
#    thread's allocations just fit is found to the page, and from there, for
#    the j-th stack, limits leaving nothing up to 256 KiB once it is mapped.
# Between lowering and lifting the limit nothing runs but the call: the limit's
# tuple is made before, the outcome judged after. The main thread's stack is
# grown first (each level of deeper() passes through C), since a stack that
# must grow past the limit ends in SIGSEGV.
SERIES = r"""
import json, os, resource, sys, warnings
warnings.simplefilter("ignore")
sys.path.insert(0, TESTS)

KIB, MB = 1 << 10, 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
THREAD_START = "could not start a worker thread"

def in_use():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * PAGE

from result_equality import same

def deeper(n):
    return list(map(deeper, [n - 1]))[0] if n else 0

# The inputs and the plain result are made on one processor, so serially: a
# worker's first allocation makes it a malloc arena that reserves 64 MB, which
# later workers would reuse and a failed allocation of the calling thread would
# borrow, and the limits would then meet neither.
processors = os.sched_getaffinity(0)
os.sched_setaffinity(0, {min(processors)})
fn, args, seen = CASES[NAME]()
plain = seen(fn(*args))
os.sched_setaffinity(0, processors)
deeper(900)

setrlimit, AS = resource.setrlimit, resource.RLIMIT_AS
unlimited = resource.getrlimit(AS)
steps = []

def attempt(headroom):
    os.write(2, b"headroom %d KiB\n" % (headroom // KIB))
    lowered = (in_use() + headroom, unlimited[1])
    got = err = None
    setrlimit(AS, lowered)
    try:
        got = fn(*args)
    except BaseException as e:
        err = e
    finally:
        setrlimit(AS, unlimited)
    if err is None:
        outcome = "plain result" if same(seen(got), plain) else "another result"
    elif isinstance(err, MemoryError):
        outcome = "MemoryError"
    elif type(err) is RuntimeError and str(err) == THREAD_START:
        outcome = "RuntimeError: " + THREAD_START
    else:
        outcome = f"{type(err).__name__}: {err}"
    steps.append([headroom // KIB, outcome])
    return outcome

def least(lo, hi, reached):
    # The least page-rounded headroom in (lo, hi] for which reached(outcome) holds, given it holds at hi.
    while hi - lo > PAGE:
        mid = (lo + hi) // 2 // PAGE * PAGE
        if reached(attempt(mid)):
            hi = mid
        else:
            lo = mid
    return hi

coarse, successes = [], 0
while successes < 2 and len(coarse) <= CAP:
    coarse.append(attempt(len(coarse) * MB))
    successes = successes + 1 if coarse[-1] == "plain result" else 0
first_success = len(coarse) - 2
if successes == 2 and first_success > 0:
    least((first_success - 1) * MB, first_success * MB, lambda outcome: outcome == "plain result")

if THREADED and len(processors) > 1 and successes == 2:
    # glibc's default thread stack: the stack limit (2 MB without one), rounded to pages, and a guard page.
    limit = resource.getrlimit(resource.RLIMIT_STACK)[0]
    stack = -(-(limit if limit != resource.RLIM_INFINITY else 2 * MB) // PAGE) * PAGE + PAGE
    k = next(i for i, outcome in enumerate(coarse) if outcome != "MemoryError")
    calling = least((k - 1) * MB, k * MB, lambda outcome: outcome != "MemoryError") if k else 0
    for j in range(1, min(len(processors), 8) + 1):
        outcomes = [attempt(calling + j * stack + spare * KIB) for spare in (0, 4, 16, 64, 256)]
        if outcomes[0] == "plain result":  # every worker's stack fitted already
            break

print(json.dumps({"coarse": coarse, "steps": steps, "again": same(seen(fn(*args)), plain),
                  "processors": len(processors)}))
"""

# Each call must find fresh address space for all it takes: worker stacks are
# unmapped at each join (no cache of 40 MB kept between calls), and every block
# of 128 KiB or more is mapped and unmapped on its own (no threshold raised by
# a first large free, no top of heap kept). One BLAS thread keeps the child small.
ENVIRONMENT = {
    "GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0:glibc.malloc.mmap_threshold=131072"
                      ":glibc.malloc.trim_threshold=131072",
    "OPENBLAS_NUM_THREADS": "1",
}

# Past eight 8 MB worker stacks, results and scratch with room to spare.
CAP_MB = 160

ALLOWED = {"MemoryError", "RuntimeError: could not start a worker thread", "plain result"}


def _names():
    scope = {}
    exec(CASES, scope)
    return list(scope["CASES"])


NAMES = _names()


def _series(name):
    code = (CASES + f"NAME = {name!r}\nCAP = {CAP_MB}\nTHREADED = {name.split('.')[0] in THREADED}\n"
            f"TESTS = {str(pathlib.Path(__file__).parent)!r}\n" + SERIES)
    return run_child(f"""
import os, sys
os.environ.update({ENVIRONMENT!r})
os.execv(sys.executable, [sys.executable, "-c", {code!r}])
""")


def _crash_report(status, stderr):
    how = f"signal {-status}" if status < 0 else f"exit status {status}"
    lines = stderr.splitlines()
    reached = [line for line in lines if line.startswith("headroom ")]
    said = "\n".join(line for line in lines if not line.startswith("headroom "))
    return f"{how} at {reached[-1] if reached else 'set-up'}:\n{said[-1500:]}"


@pytest.mark.skipif(SANITIZED, reason="RLIMIT_AS cannot be used under AddressSanitizer: its shadow memory reserves "
                                      "terabytes of address space")
@pytest.mark.parametrize("name", NAMES)
def test_running_out_of_memory_ends_in_memory_error(name):
    result = _series(name)
    status = result.returncode
    assert status == 0, _crash_report(status, result.stderr)
    report = json.loads(result.stdout.splitlines()[-1])
    assert [s for s in report["steps"] if s[1] not in ALLOWED] == []
    # The 1 MB series starts below what the call needs and ends past it.
    coarse = report["coarse"]
    assert coarse[0] != "plain result", coarse[:3]
    assert coarse[-2:] == ["plain result"] * 2, f"no success within {CAP_MB} MB: {coarse[-3:]}"
    assert report["again"], "the call after the series"
    if name.split(".")[0] in THREADED and report["processors"] > 1:
        # A limit between the results and the last worker's stack: the rows did go to threads.
        assert "RuntimeError: could not start a worker thread" in coarse, coarse


def test_the_table_covers_every_function_of_its_modules():
    # _similarity's other kernels are NumPy's own arithmetic; every other module is whole.
    covered = {name.split(".")[0] for name in NAMES}
    for case in case_files():
        module = short_name(case)
        if module in covered and module != "_similarity":
            expected = {f"{module}.{fname}" for fname in case.FUNCTIONS}
            assert expected == {name for name in NAMES if name.startswith(module + ".")}, module
    assert THREADED <= covered
