"""Python code that runs in the middle of a call (a later argument's __array__ or
__buffer__, a replaced `np`) may resize, reshape or rewrite an array the call is
reading. The call then raises (NumPy's own refusal to resize an array in use, or
the call's own error) or returns the right result; it never reads freed memory
or follows an index it has not checked. Every case runs in a child process, so
a crash is a failing test; under the sanitizer build a memory error is one too."""
import pathlib
import textwrap

import pytest

from conftest import run_child
from frame_modules import cases_of_kind, short_name

TESTS = str(pathlib.Path(__file__).parent)


def run(code):
    result = run_child(f"import sys; sys.path.insert(0, {TESTS!r})\n" + textwrap.dedent(code), timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout


def _interpreter_functions(least_arguments):
    for case in cases_of_kind("interpreter"):
        for fname, factory in case.FUNCTIONS.items():
            if "." not in fname and len(factory()) >= least_arguments:
                yield pytest.param(case.__name__.rsplit(".", 1)[1], fname, id=f"{short_name(case)}.{fname}")


# What both tables' children share: the function, its good arguments, a call's
# outcome, equality of results (NaN equal to NaN) and the judgment of a hooked call.
CHILD_COMMON = r'''
import importlib, numpy as np, warnings
warnings.simplefilter("ignore")
case = importlib.import_module("sweep.{case}")
module = importlib.import_module(case.MODULE)
fn = getattr(module, {fname!r})
factory = case.FUNCTIONS[{fname!r}]

from result_equality import same

def outcome(args):
    try:
        return fn(*args), None
    except Exception as e:
        return None, e

# A hooked call's outcome against the plain call on `fresh` (the same arguments,
# nothing hooked): with the victim at `v` as it was, and as resized where the
# hook resized it (`resized_victim`, else None).
def judge(got, err, fresh, v, resized_victim, where):
    assert not isinstance(err, SystemError), where
    as_was = outcome(tuple(fresh))
    if resized_victim is None:  # refused, or the hook never ran
        if err is None:
            assert same(got, as_was[0]), where
        return
    fresh[v] = resized_victim.copy()
    as_resized = outcome(tuple(fresh))
    if err is None:
        assert any(r is not None and same(got, r) for r, _ in (as_was, as_resized)), where
    else:
        assert any(type(e) is type(err) for _, e in (as_was, as_resized)), where
'''


# For every pair of arguments, the later one (in either order) runs code that
# resizes the other: an object whose __array__ does it, or an ndarray subclass
# whose __buffer__ does it (byte-swapped or misaligned, so the buffer is asked
# for). The victim's only other reference is the argument tuple, so NumPy lets
# the resize through unless the call holds the array. Expected: NumPy's
# "cannot resize" error; or, where the call had not yet taken the victim, the
# plain call's result on the victim as resized (or as it was, if the call had
# read it completely before); the plain calls themselves are checked against
# NumPy and closed forms in each module's own tests.
ARGUMENT_RESIZE = CHILD_COMMON + r'''
def attacker(kind, value, holder, resized):
    def hit():
        if holder:
            holder.pop().resize(8192)
            resized.append(True)
    if kind == "array":
        class Hook:
            def __array__(self, dtype=None, copy=None):
                hit()
                return np.asarray(value, dtype=dtype)
        return Hook()
    if not isinstance(value, np.ndarray):
        return None
    class Hooked(np.ndarray):
        def __buffer__(self, flags):
            hit()
            return super().__buffer__(flags)
    if kind == "swapped":
        return value.astype(value.dtype.newbyteorder()).view(Hooked)
    raw = np.empty(value.nbytes + 1, np.uint8)[1:]
    shifted = raw.view(value.dtype).reshape(value.shape) if value.size else value.copy()
    shifted[...] = value
    return shifted.view(Hooked)

n = len(factory())
tried = 0
for v in range(n):
    for a in range(n):
        for kind in ("array", "swapped", "misaligned"):
            vals = list(factory().values())
            if a == v or not isinstance(vals[v], np.ndarray) or vals[v].size == 0:
                continue
            holder, resized = [vals[v]], []
            hook = attacker(kind, vals[a], holder, resized)
            if hook is None:
                continue
            vals[a] = hook
            args = tuple(vals)
            del vals
            got, err = outcome(args)
            tried += 1
            where = f"victim {{v}}, hook {{kind}} at {{a}}: {{err!r}}"
            # The plain call has the hook's object made inert.
            fresh = list(factory().values())
            fresh[a] = attacker(kind, fresh[a], [], [])
            judge(got, err, fresh, v, args[v] if resized else None, where)
print(tried)
'''


@pytest.mark.parametrize("case,fname", list(_interpreter_functions(2)))
def test_argument_code_resizing_another_argument(case, fname):
    out = run(ARGUMENT_RESIZE.format(case=case, fname=fname))
    assert int(out.split()[-1]) > 0


# A replaced `np` whose k-th attribute read resizes one argument, for every
# array argument and every k up to the reads a plain call makes. Expected as
# above, the plain calls made with NumPy itself.
NP_RESIZE = CHILD_COMMON + r'''
class Reads:
    def __init__(self, at, holder, resized):
        self.count, self.at, self.holder, self.resized = 0, at, holder, resized
    def __getattr__(self, name):
        self.count += 1
        if self.count == self.at and self.holder:
            self.holder.pop().resize(8192)
            self.resized.append(True)
        return getattr(np, name)

counter = Reads(0, [], [])
module.np = counter
fn(*factory().values())
reads = min(counter.count, 8)
tried = 0
for v, value in enumerate(factory().values()):
    if not isinstance(value, np.ndarray) or value.size == 0:
        continue
    for at in range(1, reads + 1):
        vals = list(factory().values())
        holder, resized = [vals[v]], []
        module.np = Reads(at, holder, resized)
        args = tuple(vals)
        del vals
        got, err = outcome(args)
        module.np = np
        tried += 1
        where = f"victim {{v}}, read {{at}}: {{err!r}}"
        judge(got, err, list(factory().values()), v, args[v] if resized else None, where)
print(tried)
'''


@pytest.mark.parametrize("case,fname", list(_interpreter_functions(1)))
def test_replaced_np_resizing_an_argument(case, fname):
    run(NP_RESIZE.format(case=case, fname=fname))


def test_resize_of_a_chain_array_by_the_base_argument_is_refused():
    out = run('''
        import numpy as np
        from quillnest.robotics import _armchain as m
        A = np.ones(2000)
        class Base:
            def __array__(self, dtype=None, copy=None):
                globals().pop('A').resize(10**6)
                return np.eye(4)
        r = np.zeros(2000); jt = np.ones(2000, dtype=np.int8)
        try:
            m.forward_kinematics_dh(A, r, r, r, jt, r, r, base=Base(), return_frames=False)
        except ValueError as e:
            print("refused" if "cannot resize" in str(e) else e)
        # Nothing held afterwards: the same array resizes once the call is over.
        B = np.ones(2000)
        T = m.forward_kinematics_dh(B, r, r, r, jt, r, r, return_frames=False)
        B.resize(10)
        print(T[0, 3])
    ''').split()
    assert out == ["refused", "2000.0"]


def test_resize_of_x_by_the_buffer_of_y_is_refused():
    out = run('''
        import numpy as np
        from quillnest.accel import _pairmatrix as pm
        rng = np.random.default_rng(0)
        X = rng.normal(size=(40, 3))
        Yv = rng.normal(size=(30, 3))
        class Hooked(np.ndarray):
            def __buffer__(self, flags):
                globals().pop('X').resize(10**6)
                return memoryview(np.ascontiguousarray(self, dtype='<f8'))
        try:
            pm.pairwise_distances(X, Yv.astype('>f8').view(Hooked))
            print("returned")
        except ValueError as e:
            print("refused" if "cannot resize" in str(e) else e)
    ''').split()
    assert out == ["refused"]


@pytest.mark.parametrize("fname,y", [
    ("_best_split_regressor", "np.arange(12.0).astype('>f8')"),
    ("_best_split_classifier", "(np.arange(12) % 3).astype('>i8')"),
])
def test_split_search_reads_the_rows_it_checked(fname, y):
    # Resizing to the same number of elements moves no memory and checks no
    # references; X's rows triple, and y must be checked against those.
    out = run(f'''
        import numpy as np
        from quillnest.accel import _splitsearch as s
        X = np.arange(36.0).reshape(12, 3)
        class Hooked(np.ndarray):
            def __buffer__(self, flags):
                X.resize((36, 1))
                return memoryview(np.ascontiguousarray(self, dtype=self.dtype.newbyteorder('=')))
        try:
            print(s.{fname}(X, {y}.view(Hooked), 1))
        except ValueError as e:
            print(e)
    ''')
    assert out.strip() == "y must have at least as many entries as X has rows"


def test_confusion_counts_read_the_length_taken_on_entry():
    out = run('''
        import numpy as np
        from quillnest.utils import _labeltally as lt
        yt = np.arange(10) % 3
        yp = (np.arange(10) * 7) % 3
        class Labels:
            def __array__(self, dtype=None, copy=None):
                yp.resize((10, 1)); yp.resize((10,))   # new dimension storage, same data
                return np.arange(3)
        got = lt.confusion_matrix_counts(yt, yp, Labels())
        expected = np.zeros((3, 3), np.int64)
        np.add.at(expected, (yt, yp), 1)
        print(np.array_equal(got, expected))
    ''')
    assert out.split() == ["True"]


def test_confusion_counts_after_np_resized_a_converted_label_array():
    out = run('''
        import numpy as np, types
        from quillnest.utils import _labeltally as lt
        kept = []
        class Labels:
            def __array__(self, dtype=None, copy=None):
                z = np.arange(2000) % 3
                kept.append(z)
                return z
        fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith('__')})
        def zeros(*a, **k):
            if kept:
                kept.pop().resize(10**6)
            return np.zeros(*a, **k)
        fake.zeros = zeros
        lt.np = fake
        try:
            lt.confusion_matrix_counts(Labels(), np.arange(2000) % 3, np.arange(3))
        except RuntimeError as e:
            print(e)
        lt.np = np
        y = np.arange(2000) % 3
        print(np.array_equal(lt.confusion_matrix_counts(y, y, np.arange(3)), np.diag(np.bincount(y))))
    ''')
    assert out.splitlines() == ["y_true or y_pred was changed during the call", "True"]


def test_jaccard_reads_both_sides_by_items_when_one_runs_code():
    # `a` flattens to a plain bool array the caller's code keeps; reading an item
    # of `b` resizes it. The distance must come from memory that is still there.
    out = run('''
        import numpy as np, types
        from quillnest.utils import _pairmeasure as pm
        kept = []
        class Flat(np.ndarray):
            pass
        class Reads(np.ndarray):
            def __getitem__(self, j):
                if kept:
                    kept.pop().resize(10**6)
                return np.ndarray.__getitem__(self, j)
        class Source(np.ndarray):
            def astype(self, t):
                return np.asarray(self).astype(t).view(Flat)
        def flat_a(self, *shape):
            z = np.asarray(self).ravel().copy()
            kept.append(z)
            return z
        Flat.reshape = flat_a
        fake = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith('__')})
        def asarray(x, *a, **k):
            return np.asarray(x).view(Source) if len(x) == 4000 and x[0] else np.asarray(x).view(Reads)
        fake.asarray = asarray
        pm.np = fake
        a = np.ones(4000, bool)
        b = np.zeros(4000, bool); b[1] = True
        d = pm.jaccard_distance(a, b)
        print(0.0 <= d <= 1.0)
    ''')
    assert out.split() == ["True"]


def _ridge_oracle(score, smoothness):
    import numpy as np
    rows, cols = score.shape
    D = np.empty_like(score)
    B = np.zeros(score.shape, dtype=int)
    D[:, 0] = score[:, 0]
    k = np.arange(rows)
    for t in range(1, cols):
        for j in range(rows):
            cand = D[:, t - 1] - ((k - j) * smoothness) * (k - j)
            B[j, t] = int(np.argmax(cand))
            D[j, t] = cand[B[j, t]] + score[j, t]
    path = np.empty(cols, dtype=int)
    path[-1] = int(np.argmax(D[:, -1]))
    for t in range(cols - 1, 0, -1):
        path[t - 1] = B[path[t], t]
    return path


def test_ridge_path_checks_predecessors_written_by_python_code():
    import numpy as np
    score = np.random.default_rng(0).normal(size=(5, 6))
    out = run(f'''
        import numpy as np, types
        from quillnest.accel import _ridgefilter as rf
        tables = []
        class Inf(float):
            def __neg__(self):
                for t in tables:
                    t[...] = 10**12
                return float('-inf')
        fake = types.SimpleNamespace(**{{k: getattr(np, k) for k in dir(np) if not k.startswith('__')}})
        fake.inf = Inf('inf')
        def zeros(shape, dtype=None):
            a = np.zeros(shape, dtype=dtype)
            if isinstance(shape, tuple) and len(shape) == 2:
                tables.append(a)
            return a
        fake.zeros = zeros
        score = np.random.default_rng(0).normal(size=(5, 6))
        rf.np = fake
        try:
            rf.ridge_path(score, 0.1)
        except RuntimeError as e:
            print(e)
        rf.np = np
        print(*rf.ridge_path(score, 0.1))
    ''').splitlines()
    assert out[0] == "the predecessor table was changed during the call"
    assert [int(v) for v in out[1].split()] == list(_ridge_oracle(score, 0.1))
