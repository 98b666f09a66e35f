"""Batch kernels run without the interpreter lock on the caller's own arrays.
Another thread may rewrite those arrays meanwhile, after the call checked
them: the call may then give a wrong answer or refuse with the validation's
own message, but it never reads or writes outside an array. Each race runs
for a bounded time in a child process, so that a crash is a failing test;
afterwards a plain call on the restored arrays must match SciPy."""
import pytest

from conftest import run_child

pytest.importorskip("scipy.sparse.csgraph")

GRAPH_FUNCTIONS = ["bfs_order", "multi_source_bfs_distances", "connected_components", "topological_order",
                   "dijkstra_weighted", "all_pairs_dijkstra", "strongly_connected_components"]

# A path 0 -> 1 -> ... -> n-1 (a DAG, one weak component, n strong ones). The
# writer thread alternates each bad version of one array with the good one;
# the main thread calls the function until the time is up.
GRAPH_RACE = """
import threading, time
import numpy as np
from scipy import sparse
from scipy.sparse import csgraph
from quillnest.graphs import _csrwalk as cw

fn, target = {fn!r}, {target!r}
n = 1_500 if fn == "all_pairs_dijkstra" else 200_000
indptr = np.append(np.arange(n, dtype=np.int64), n - 1)
indices = np.arange(1, n, dtype=np.int64)
weights = np.ones(n - 1)
arrays = {{"indptr": indptr, "indices": indices}}
raced = arrays[target]
good = raced.copy()
bads = []
# Far outside either way, and so in their low 32 bits too (a narrowed copy keeps those).
for value in (2**40 + 3 * 2**29, -(2**40) - 7):
    bad = good.copy()
    bad[1:-1] = value  # indptr keeps its first and last bounds
    bads.append(bad)

call = {{
    "bfs_order": lambda: cw.bfs_order(indptr, indices, 0),
    "multi_source_bfs_distances": lambda: cw.multi_source_bfs_distances(indptr, indices, [0]),
    "connected_components": lambda: cw.connected_components(indptr, indices),
    "topological_order": lambda: cw.topological_order(indptr, indices),
    "dijkstra_weighted": lambda: cw.dijkstra_weighted(indptr, indices, weights, 0, -1),
    "all_pairs_dijkstra": lambda: cw.all_pairs_dijkstra(indptr, indices, weights),
    "strongly_connected_components": lambda: cw.strongly_connected_components(indptr, indices),
}}[fn]

def in_graph(a, low=0):
    return a.dtype == np.int64 and a.shape[-1] == n and a.min() >= low and a.max() < n

def check(r):
    # Whatever a racing rewrite did, the result has the shape of an answer.
    if fn == "bfs_order":
        assert r[0] == 0 and r.min() >= 0 and r.max() < n and len(np.unique(r)) == len(r)
    elif fn == "multi_source_bfs_distances":
        assert in_graph(r, -1) and r[0] == 0
    elif fn in ("connected_components", "strongly_connected_components"):
        assert in_graph(r)
    elif fn == "topological_order":
        assert (np.sort(r) == np.arange(n)).all()
    elif fn == "dijkstra_weighted":
        dist, pred = r
        assert dist.shape == (n,) and dist[0] == 0.0 and in_graph(pred, -1)
    else:
        assert r.shape == (n, n) and (np.diag(r) == 0.0).all()

refusals = {{"indptr must start at zero and end at len(indices)", "indptr must be non-decreasing and non-negative",
            "indices contain a node outside the graph"}}
if fn == "topological_order":
    refusals.add("graph contains a directed cycle")

stop = threading.Event()
def rewrite():
    while not stop.is_set():
        for bad in bads:
            raced[:] = bad
            raced[:] = good

writer = threading.Thread(target=rewrite)
writer.start()
answers = refused = 0
try:
    deadline = time.monotonic() + {seconds}
    while time.monotonic() < deadline:
        try:
            result = call()
        except ValueError as e:
            assert str(e) in refusals, e
            refused += 1
        else:
            check(result)
            answers += 1
finally:
    stop.set()
    writer.join()

raced[:] = good
g = sparse.csr_matrix((weights, indices, indptr), shape=(n, n))
result = call()
if fn == "bfs_order":
    assert (result == csgraph.breadth_first_order(g, 0, return_predecessors=False)).all()
elif fn == "multi_source_bfs_distances":
    assert (result == csgraph.shortest_path(g, unweighted=True, indices=0)).all()
elif fn in ("connected_components", "strongly_connected_components"):
    count, labels = csgraph.connected_components(g, connection="weak" if fn == "connected_components" else "strong")
    assert len(np.unique(result * count + labels)) == count == len(np.unique(result))
elif fn == "topological_order":
    assert (result == np.arange(n)).all()  # a path has one order
elif fn == "dijkstra_weighted":
    dist, pred = csgraph.dijkstra(g, indices=0, return_predecessors=True)
    assert (result[0] == dist).all() and (result[1] == np.where(pred < 0, -1, pred)).all()
else:
    assert (result == csgraph.dijkstra(g)).all()
print("race ok", answers, refused)
"""


@pytest.mark.parametrize("target", ["indices", "indptr"])
@pytest.mark.parametrize("fn", GRAPH_FUNCTIONS)
def test_graph_arrays_rewritten_by_another_thread(fn, target):
    proc = run_child(GRAPH_RACE.format(fn=fn, target=target, seconds=1.0), timeout=300)
    assert proc.returncode == 0 and "race ok" in proc.stdout, (proc.returncode, proc.stderr[-3000:])


def test_dijkstra_weights_turned_negative_during_the_walk():
    """Weights that turn negative once the call has checked them count as zero:
    on a cycle they would otherwise be improved on round after round."""
    proc = run_child("""
        import threading, time
        import numpy as np
        from quillnest.graphs import _csrwalk as cw

        n = 200_000
        indptr = np.arange(n + 1, dtype=np.int64)
        indices = np.append(np.arange(1, n, dtype=np.int64), 0)  # a cycle
        weights = np.ones(n)
        for delay in (0.0, 0.0005, 0.001, 0.002, 0.004, 0.008):
            weights[:] = 1.0
            def turn():
                time.sleep(delay)
                weights[:] = -1.0
            writer = threading.Thread(target=turn)
            writer.start()
            try:
                dist, pred = cw.dijkstra_weighted(indptr, indices, weights, 0, -1)
                assert dist[0] == 0.0 and dist.min() >= 0.0 and pred.max() < n
            except ValueError as e:
                assert str(e) == "weights must be finite and non-negative", e
            writer.join()
        weights[:] = 1.0
        dist, _ = cw.dijkstra_weighted(indptr, indices, weights, 0, -1)
        assert (dist == np.arange(n)).all()
        print("weights ok")
    """, timeout=120)
    assert proc.returncode == 0 and "weights ok" in proc.stdout, (proc.returncode, proc.stderr[-3000:])


# NumPy's huge-page switch is asked for after indptr is checked and before the
# targets are copied, so Python code run by it (here a replaced switch) may
# rewrite either array: the copies and the walks check what they read.
HOOKED = """
import numpy as np
import numpy._core.multiarray as multiarray
from scipy import sparse
from scipy.sparse import csgraph
from quillnest.graphs import _csrwalk as cw

n = 1_000
indptr = np.append(np.arange(n, dtype=np.int64), n - 1)
indices = np.arange(1, n, dtype=np.int64)
good_indptr, good_indices = indptr.copy(), indices.copy()
calls = {{
    "bfs_order": lambda: cw.bfs_order(indptr, indices, 0),
    "topological_order": lambda: cw.topological_order(indptr, indices),
    "strongly_connected_components": lambda: cw.strongly_connected_components(indptr, indices),
}}
real = multiarray._get_madvise_hugepage

def rewrite():
    {rewrite}
    return real()

multiarray._get_madvise_hugepage = rewrite
try:
    for fn, call in calls.items():
        indptr[:], indices[:] = good_indptr, good_indices
        try:
            call()
        except ValueError as e:
            # Rows passed over can leave a node unplaced, which reads as a cycle.
            cycle = {{"graph contains a directed cycle"}} if fn == "topological_order" else set()
            assert str(e) in {refusals!r} | cycle, (fn, e)
        else:
            assert {answer_allowed}, fn
finally:
    multiarray._get_madvise_hugepage = real
indptr[:], indices[:] = good_indptr, good_indices
g = sparse.csr_matrix((np.ones(n - 1), indices, indptr), shape=(n, n))
count, labels = csgraph.connected_components(g, connection="strong")
assert count == n and (np.sort(cw.strongly_connected_components(indptr, indices)) == np.arange(n)).all()
print("hook ok")
"""


WALKS_MAY_ANSWER = "fn != 'strongly_connected_components'"


@pytest.mark.parametrize("rewrite,refusals,answer_allowed", [
    # The copy of indices is checked as it is made: always refused.
    ("indices[n // 2] = 2**40", ["indices contain a node outside the graph"], "False"),
    ("indices[n // 2] = -1", ["indices contain a node outside the graph"], "False"),
    # Rows are checked where they are used; the strong components copy them and
    # check the copy as indptr was checked.
    ("indptr[n // 2] = 2**40", ["indptr must be non-decreasing and non-negative"], WALKS_MAY_ANSWER),
    ("indptr[n] = -5", ["indptr must start at zero and end at len(indices)"], WALKS_MAY_ANSWER),
], ids=["target-far", "target-negative", "bound-far", "end-negative"])
def test_arrays_rewritten_by_python_code_during_the_call(rewrite, refusals, answer_allowed):
    proc = run_child(HOOKED.format(rewrite=rewrite, refusals=set(refusals), answer_allowed=answer_allowed))
    assert proc.returncode == 0 and "hook ok" in proc.stdout, (proc.returncode, proc.stderr[-3000:])
