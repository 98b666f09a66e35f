import sys
import threading
import time

import numpy as np
import pytest

from quillnest.accel import _pointindex
from quillnest.accel._pointindex import PointIndex


def brute_force(X, Q, k):
    """The first k rows of X for each query row: squared distances summed in
    feature order, equal distances by ascending row (a stable sort)."""
    X, Q = np.asarray(X, float), np.asarray(Q, float)
    D = np.zeros((Q.shape[0], X.shape[0]))
    with np.errstate(over="ignore", invalid="ignore"):
        for j in range(X.shape[1]):
            D += (Q[:, j, None] - X[None, :, j]) ** 2
    order = np.argsort(D, kind="stable", axis=1)[:, :k]
    return order.astype(np.int32), np.take_along_axis(D, order, axis=1)


def assert_exact(index, Q, k, X):
    got_i, got_d = index.query(Q, k)
    want_i, want_d = brute_force(X, Q, k)
    assert got_i.dtype == np.int32 and got_d.dtype == np.float64
    assert got_i.flags.c_contiguous and got_d.flags.c_contiguous
    np.testing.assert_array_equal(got_i, want_i)
    np.testing.assert_array_equal(got_d, want_d)


def cloud(kind, n, d, rng):
    if kind == "random":
        return rng.normal(size=(n, d))
    if kind == "duplicates":  # few distinct values: ties everywhere, also at the k-th place
        return rng.integers(0, 3, size=(n, d)).astype(float)
    if kind == "repeated rows":
        return np.repeat(rng.normal(size=(max(1, n // 7), d)), 7, axis=0)[:n]
    if kind == "grid":
        side = int(np.ceil(n ** (1 / d)))
        axes = np.meshgrid(*[np.arange(side, dtype=float)] * d, indexing="ij")
        return np.stack(axes, -1).reshape(-1, d)[:n]
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["random", "duplicates", "repeated rows", "grid"])
@pytest.mark.parametrize("n,d", [(1, 1), (2, 3), (57, 1), (300, 2), (400, 3), (250, 5), (300, 16)])
def test_k_nearest_equal_brute_force_with_ties_by_row(kind, n, d):
    rng = np.random.default_rng(n * 31 + d)
    X = cloud(kind, n, d, rng)
    n = len(X)
    # Query rows on the points themselves (on split values), near them and elsewhere.
    Q = np.concatenate([X[rng.integers(0, n, 40)], X[rng.integers(0, n, 20)] + 0.5,
                        rng.normal(size=(20, d)) * 2, cloud(kind, 20, d, rng)[:20]])
    index = PointIndex(X)
    for k in sorted({1, min(3, n), min(10, n), n}):
        assert_exact(index, Q, k, X)


@pytest.mark.parametrize("n,d", [(20_000, 3), (3000, 8)])
def test_large_clouds_against_brute_force(n, d):
    # Enough points for deep trees and a non-trivial visiting order of many queries.
    rng = np.random.default_rng(d)
    X = rng.uniform(size=(n, d))
    X[: n // 4] = np.round(X[: n // 4], 1)  # a quarter snapped to a coarse lattice: ties
    Q = np.concatenate([rng.uniform(size=(300, d)), np.round(rng.uniform(size=(100, d)), 1)])
    assert_exact(PointIndex(X), Q, 7, X)


def test_matches_scipy_where_there_are_no_ties():
    spatial = pytest.importorskip("scipy.spatial")
    rng = np.random.default_rng(5)
    X, Q = rng.normal(size=(5000, 3)), rng.normal(size=(500, 3))
    idx, dist = PointIndex(X).query(Q, 8)
    ref_dist, ref_idx = spatial.cKDTree(X).query(Q, 8)
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_allclose(dist, ref_dist**2, rtol=1e-12)


def test_distances_are_squared_and_single_point_index():
    index = PointIndex(np.array([[0.0, 0.0]]))
    idx, dist = index.query([[3.0, 4.0], [0.0, 0.0], [-1.0, 0.0]], 1)
    assert idx.tolist() == [[0], [0], [0]]
    assert dist.tolist() == [[25.0], [0.0], [1.0]]


def test_overflowing_distances_are_infinite_and_tied_by_row():
    X = np.array([[1e200, 0.0], [0.0, 0.0], [-1e200, 0.0], [0.0, 3e200], [1.0, 0.0]])
    idx, dist = PointIndex(X).query([[0.0, 0.0]], 5)
    assert idx.tolist() == [[1, 4, 0, 2, 3]]
    assert dist.tolist() == [[0.0, 1.0, np.inf, np.inf, np.inf]]


@pytest.mark.parametrize("spread", [0.0, 1.0, 1e154, 1.7e308])
def test_many_query_rows_of_any_spread(spread):
    # Batches of rows are searched in a spatial order built from their extent;
    # equal rows, and rows spanning nearly the whole float64 range, included.
    rng = np.random.default_rng(6)
    X = np.concatenate([rng.uniform(-1, 1, size=(200, 2)) * spread, rng.uniform(-1, 1, size=(50, 2))])
    Q = np.concatenate([rng.uniform(-1, 1, size=(100, 2)) * spread, [[spread, -spread], [-spread, spread]]])
    assert_exact(PointIndex(X), Q, 5, X)


def test_empty_query_gives_empty_results():
    idx, dist = PointIndex(np.ones((4, 3))).query(np.empty((0, 3)), 2)
    assert idx.shape == dist.shape == (0, 2)
    assert idx.dtype == np.int32 and dist.dtype == np.float64


@pytest.mark.parametrize("X,message", [
    (np.zeros(3), "X must be a 2D array"),
    (np.zeros((2, 2, 2)), "X must be a 2D array"),
    (np.zeros((0, 3)), "X must be non-empty"),
    (np.zeros((3, 0)), "X must be non-empty"),
    (np.array([[0.0, 1.0], [2.0, np.nan]]), "X must contain only finite values"),
    (np.array([[0.0, -np.inf]]), "X must contain only finite values"),
])
def test_constructor_checks(X, message):
    with pytest.raises(ValueError) as err:
        PointIndex(X)
    assert str(err.value) == message


@pytest.mark.parametrize("Q,k,message", [
    (np.zeros(2), 1, "Q must be a 2D array"),
    (np.zeros((1, 3)), 1, "Q must have the same number of features as X"),
    (np.zeros((1, 0)), 1, "Q must have the same number of features as X"),
    (np.zeros((4, 3)), 1, "Q must have the same number of features as X"),
    (np.zeros((1, 2)), 0, "k must be between 1 and the number of samples"),
    (np.zeros((1, 2)), -1, "k must be between 1 and the number of samples"),
    (np.zeros((1, 2)), 4, "k must be between 1 and the number of samples"),
    (np.array([[np.nan, 0.0]]), 4, "k must be between 1 and the number of samples"),
    (np.array([[0.0, 0.0], [np.inf, 0.0]]), 3, "Q must contain only finite values"),
])
def test_query_checks_in_order(Q, k, message):
    index = PointIndex(np.arange(6.0).reshape(3, 2))
    with pytest.raises(ValueError) as err:
        index.query(Q, k)
    assert str(err.value) == message


def test_binding_surface():
    X = np.arange(6.0).reshape(3, 2)
    assert _pointindex.__doc__ is None
    assert [name for name in vars(_pointindex) if not name.startswith("__")] == ["PointIndex"]
    assert PointIndex.__doc__ is None
    assert [name for name in dir(PointIndex) if not name.startswith("__")] == ["query"]
    with pytest.raises(TypeError) as err:
        PointIndex(X=X)  # positional only, registered without a name
    assert "incompatible constructor arguments" in str(err.value)
    assert "PointIndex(arg0: " in str(err.value)
    assert PointIndex.__init__.__doc__.startswith("__init__(self: quillnest.accel._pointindex.PointIndex, arg0: ")
    with pytest.raises(TypeError):
        PointIndex(X).query(X, 1.0)  # k is an integer
    idx, _ = PointIndex(X).query(Q=X, k=1)  # keywords accepted
    assert idx.ravel().tolist() == [0, 1, 2]


def test_keeps_the_callers_array_and_reads_it_at_every_query():
    X = np.array([[0.0, 0.0], [10.0, 10.0]])
    before = sys.getrefcount(X)
    index = PointIndex(X)
    assert sys.getrefcount(X) > before
    X[0] = [3.0, 4.0]  # the tree keeps its split copies; the distances follow the array
    idx, dist = index.query([[0.0, 0.0]], 2)
    assert idx.tolist() == [[0, 1]] and dist.tolist() == [[25.0, 200.0]]
    # Its memory stays put while the index lives: NumPy refuses to move it.
    with pytest.raises(ValueError, match="cannot resize"):
        X.resize((4, 2), refcheck=True)
    del index
    assert sys.getrefcount(X) == before
    X.resize((4, 2), refcheck=True)


@pytest.mark.parametrize("convert", [lambda X: X.tolist(), lambda X: X.astype(np.float32),
                                     np.asfortranarray, lambda X: X[::-1].copy()[::-1]])
def test_converted_input_is_a_private_copy(convert):
    X = np.random.default_rng(2).normal(size=(50, 3)).astype(np.float32).astype(float)
    given = convert(X)
    index = PointIndex(given)
    if isinstance(given, np.ndarray):
        given[...] = 0
    assert_exact(index, X[:10], 4, X)


def test_nan_written_into_the_kept_array_sorts_last():
    # The order of candidates stays total: NaN distances after all numbers, by row.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(40, 2))
    index = PointIndex(X)
    X[[3, 17, 8]] = np.nan
    X[5] = [1e3, 1e3]
    Q = rng.normal(size=(6, 2))
    assert_exact(index, Q, 40, X)  # with k = n every point is a candidate


def test_instance_without_constructor_refuses_to_query(child):
    proc = child("""
        import gc
        import numpy as np
        from quillnest.accel._pointindex import PointIndex
        empty = PointIndex.__new__(PointIndex)
        failed = PointIndex.__new__(PointIndex)
        try:
            failed.__init__(np.array([[np.nan, 0.0, 0.0]]))
        except ValueError:
            pass
        for instance in (empty, failed):
            try:
                instance.query(np.zeros((2, 3)), 1)
            except ValueError as exc:
                print("ValueError:", exc)
        del empty, failed
        gc.collect()
        print("freed")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["ValueError: PointIndex is not initialised"] * 2 + ["freed"]


def test_threads_query_one_index_while_python_runs():
    rng = np.random.default_rng(4)
    X = rng.uniform(size=(200_000, 3))
    index = PointIndex(X)
    batches = [rng.uniform(size=(60_000, 3)) for _ in range(3)]
    serial = [index.query(Q, 6) for Q in batches]

    stamps, stop = [], threading.Event()

    def python_work():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 200 == 0:
                stamps.append(time.perf_counter())

    results = [None] * len(batches)
    spans = [None] * len(batches)
    start = threading.Barrier(len(batches))

    def run(i):
        start.wait()
        t0 = time.perf_counter()
        results[i] = index.query(batches[i], 6)
        spans[i] = (t0, time.perf_counter())

    ticker = threading.Thread(target=python_work)
    ticker.start()
    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(batches))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    ticker.join()

    for (i_got, d_got), (i_want, d_want) in zip(results, serial):
        np.testing.assert_array_equal(i_got, i_want)
        np.testing.assert_array_equal(d_got, d_want)
    # Python code ran in the middle of every query: the lock was released.
    for t0, t1 in spans:
        quarter = (t1 - t0) / 4
        assert any(t0 + quarter < s < t1 - quarter for s in stamps), (t1 - t0, len(stamps))


# ---------------------------------------------------------------------------
# An index is built once. A second __init__ is refused whatever it is given,
# and the index goes on answering from its own points.

ALREADY_INITIALISED = "PointIndex is already initialised"

SECOND_CALLS = {
    "other points": lambda Y: ((Y,), {}),
    "other points, other width": lambda Y: ((Y[:, :2],), {}),
    "points as a list": lambda Y: ((Y.tolist(),), {}),
    "by keyword": lambda Y: ((), {"X": Y}),
    "two arguments": lambda Y: ((Y, Y), {}),
    "no argument": lambda Y: ((), {}),
    "a string": lambda Y: (("junk",), {}),
    "None": lambda Y: ((None,), {}),
    "no rows": lambda Y: ((np.zeros((0, 3)),), {}),
    "one dimension": lambda Y: ((np.zeros(3),), {}),
    "a NaN": lambda Y: ((np.full((4, 3), np.nan),), {}),
}


@pytest.fixture
def points():
    rng = np.random.default_rng(11)
    return rng.normal(size=(300, 3)), rng.normal(size=(120, 3)) + 5, rng.normal(size=(40, 3))


@pytest.mark.parametrize("second", list(SECOND_CALLS.values()), ids=list(SECOND_CALLS))
def test_second_init_is_refused_and_the_index_is_unchanged(second, points):
    X, Y, Q = points
    index = PointIndex(X)
    held = [sys.getrefcount(X), sys.getrefcount(Y)]
    args, kwargs = second(Y)
    with pytest.raises(RuntimeError) as err:
        index.__init__(*args, **kwargs)
    assert type(err.value) is RuntimeError and str(err.value) == ALREADY_INITIALISED
    del args, kwargs, err
    assert [sys.getrefcount(X), sys.getrefcount(Y)] == held  # nothing of Y kept, X still kept
    for k in (1, 5, len(X)):
        assert_exact(index, Q, k, X)


class BuiltTwice(PointIndex):
    def __init__(self, X, Y):
        super().__init__(X)
        super().__init__(Y)


class KeepsTheFirst(PointIndex):
    def __init__(self, X, Y):
        super().__init__(X)
        try:
            super().__init__(Y)
        except RuntimeError as exc:
            self.refusal = str(exc)


@pytest.mark.parametrize("Y", ["other points", "junk"])
def test_subclass_calling_the_base_init_twice(Y, points):
    X, other, Q = points
    Y = other if Y == "other points" else Y
    with pytest.raises(RuntimeError, match=f"^{ALREADY_INITIALISED}$"):
        BuiltTwice(X, Y)
    index = KeepsTheFirst(X, Y)
    assert index.refusal == ALREADY_INITIALISED
    assert_exact(index, Q, 7, X)


def test_first_init_after_new_or_a_failed_init_builds_then_refuses(child, points):
    X, Y, Q = points
    proc = child(f"""
        import numpy as np
        from quillnest.accel._pointindex import PointIndex
        X, Y, Q = (np.array(a) for a in ({X.tolist()!r}, {Y.tolist()!r}, {Q.tolist()!r}))
        for fails_first in (False, True):
            index = PointIndex.__new__(PointIndex)
            if fails_first:
                try:
                    index.__init__(np.zeros((0, 3)))
                except ValueError as exc:
                    print("ValueError:", exc)
            print(index.__init__(X))
            try:
                index.__init__(Y)
            except RuntimeError as exc:
                print("RuntimeError:", exc)
            print(index.query(Q, 4)[0].tolist())
    """)
    assert proc.returncode == 0, proc.stderr
    want = str(brute_force(X, Q, 4)[0].tolist())
    assert proc.stdout.splitlines() == (
        ["None", "RuntimeError: " + ALREADY_INITIALISED, want]
        + ["ValueError: X must be non-empty", "None", "RuntimeError: " + ALREADY_INITIALISED, want])


def test_init_that_loses_a_race_with_another_thread_is_refused(child):
    # The late call passes the early refusal while its argument converts (Python
    # code that waits); the first __init__ completes meanwhile. Building the late
    # one as well would replace the index in place and abort at deallocation.
    X, Y, Q = [[0.0, 0.0], [5.0, 5.0]], [[9.0, 9.0], [1.0, 1.0]], [[0.0, 0.0], [6.0, 5.0]]
    proc = child(f"""
        import gc
        import threading
        import numpy as np
        from quillnest.accel._pointindex import PointIndex

        converting, first_done = threading.Event(), threading.Event()

        class SlowPoints:
            def __array__(self, dtype=None, copy=None):
                converting.set()
                first_done.wait(60)
                return np.array({Y!r})

        index = PointIndex.__new__(PointIndex)
        outcome = []

        def late():
            try:
                index.__init__(SlowPoints())
                outcome.append("built")
            except RuntimeError as exc:
                outcome.append("RuntimeError: " + str(exc))

        thread = threading.Thread(target=late)
        thread.start()
        converting.wait(60)
        index.__init__(np.array({X!r}))
        first_done.set()
        thread.join()
        print(outcome)
        print(index.query(np.array({Q!r}), 2)[0].tolist())
        del index
        gc.collect()
        print("freed")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        str(["RuntimeError: " + ALREADY_INITIALISED]), str(brute_force(X, Q, 2)[0].tolist()), "freed"]


def test_refused_init_while_threads_query(points):
    rng = np.random.default_rng(12)
    X = rng.uniform(size=(40_000, 3))
    index = PointIndex(X)
    batches = [rng.uniform(size=(20_000, 3)) for _ in range(2)]
    serial = [index.query(Q, 4) for Q in batches]
    results = [None] * len(batches)
    outcomes = []

    def run(i):
        results[i] = index.query(batches[i], 4)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(len(batches))]
    for w in workers:
        w.start()
    Y = points[1]
    while True:  # at least once, and as long as a query runs
        try:
            outcomes.append(index.__init__(Y))
        except RuntimeError as exc:
            outcomes.append(str(exc))
        if not any(w.is_alive() for w in workers):
            break
    for w in workers:
        w.join()
    assert set(outcomes) == {ALREADY_INITIALISED}
    for (i_got, d_got), (i_want, d_want) in zip(results, serial):
        np.testing.assert_array_equal(i_got, i_want)
        np.testing.assert_array_equal(d_got, d_want)
    assert_exact(index, batches[0][:200], 4, X)


def test_memory_stays_flat_over_repeated_refusals(child):
    # Each round builds a fresh index, has three second calls refused and
    # queries. After a warm-up, two later windows of 400 rounds each must not
    # grow: one small object leaked per round would add 400 times its size,
    # traced by Python's allocator (objects and NumPy's buffers) or, for the
    # tree, counted by the C allocator.
    proc = child("""
        import ctypes
        import gc
        import tracemalloc
        import numpy as np
        from quillnest.accel._pointindex import PointIndex

        class Mallinfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks",
                        "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

        mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
        if mallinfo2 is not None:
            mallinfo2.restype = Mallinfo2

        def c_heap():
            if mallinfo2 is None:
                return 0
            info = mallinfo2()
            return info.uordblks + info.hblkhd

        rng = np.random.default_rng(8)
        Q = rng.normal(size=(20, 3))

        def run(rounds):
            for _ in range(rounds):
                index = PointIndex(rng.normal(size=(400, 3)))
                for second in (rng.normal(size=(400, 3)), "junk", np.zeros((0, 3))):
                    try:
                        index.__init__(second)
                    except RuntimeError:
                        pass
                    else:
                        raise AssertionError("a second __init__ was accepted")
                index.query(Q, 3)

        run(200)
        tracemalloc.start()
        run(50)
        gc.collect()
        marks = [(tracemalloc.get_traced_memory()[0], c_heap())]
        for _ in range(2):
            run(400)
            gc.collect()
            marks.append((tracemalloc.get_traced_memory()[0], c_heap()))
        print(*(later[0] - earlier[0] for earlier, later in zip(marks, marks[1:])))
        print(*(later[1] - earlier[1] for earlier, later in zip(marks, marks[1:])))
    """)
    assert proc.returncode == 0, proc.stderr
    traced, c_heap = ([int(v) for v in line.split()] for line in proc.stdout.splitlines())
    assert max(traced) < 4 * 1024, f"traced memory grew by {traced} bytes over two windows of 400 rounds"
    assert max(c_heap) < 8 * 1024, f"the C heap grew by {c_heap} bytes over two windows of 400 rounds"


# ---------------------------------------------------------------------------
# An index cannot be pickled or copied: every way raises CPython's own
# TypeError, named after the instance's type, and the index keeps answering.
# Protocols 0 and 1 and a direct __reduce__ once aborted the process.

PICKLE_WAYS = {
    **{f"pickle protocol {p}": f"pickle.dumps(index, {p})" for p in range(6)},
    **{f"__reduce_ex__({p})": f"index.__reduce_ex__({p})" for p in (0, 1, 2, 5)},
    "__reduce__()": "index.__reduce__()",
    "copy.copy": "copy.copy(index)",
    "copy.deepcopy": "copy.deepcopy(index)",
}


@pytest.mark.parametrize("way", list(PICKLE_WAYS.values()), ids=list(PICKLE_WAYS))
def test_pickling_or_copying_raises_and_the_index_still_answers(way, child, points):
    X, _, Q = points
    proc = child(f"""
        import copy
        import pickle
        import numpy as np
        from quillnest.accel._pointindex import PointIndex

        class Cloud(PointIndex):
            pass

        X, Q = np.array({X.tolist()!r}), np.array({Q.tolist()!r})
        for cls in (PointIndex, Cloud):
            index = cls(X)
            try:
                {way}
            except Exception as exc:
                print(type(exc).__name__ + ":", exc)
            else:
                print("no error")
            print(index.query(Q, 5)[0].tolist())
    """)
    assert proc.returncode == 0, proc.stderr
    want = str(brute_force(X, Q, 5)[0].tolist())
    assert proc.stdout.splitlines() == [
        "TypeError: cannot pickle 'quillnest.accel._pointindex.PointIndex' object", want,
        "TypeError: cannot pickle 'Cloud' object", want]
