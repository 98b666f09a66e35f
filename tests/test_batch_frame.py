"""The frame shared by every batch module: import steps, docstrings, re-import,
and no leak over repeated good and failing calls.

The modules are those of the sweep case files (tests/sweep/cases_*.py) whose
entries are pybind11 functions or classes, so a new batch module is covered as
soon as its case file lands. A case file names functions ("frame_signal") or a
class and its methods ("PointIndex", "PointIndex.query")."""
import importlib
import pathlib
import sys
import warnings

import numpy as np
import pytest

from conftest import run_child
from leakcheck import assert_no_leak, module_objects

SWEEP = pathlib.Path(__file__).parent / "sweep"

# The one batch module without a module docstring.
NO_MODULE_DOC = {"quillnest.accel._pointindex"}


def _is_pybind11(obj):
    # Interpreter-level modules create their own function type ("quillnest_function").
    return type(obj).__name__ in ("builtin_function_or_method", "pybind11_type")


def _batch_cases():
    """(module name, case module) of every case file whose module is a batch module.
    A module that does not import is kept, so that its failure shows below."""
    found = []
    for path in sorted(SWEEP.glob("cases_*.py")):
        case = importlib.import_module(f"sweep.{path.stem}")
        try:
            module = importlib.import_module(case.MODULE)
        except ImportError:
            found.append((case.MODULE, case))
            continue
        heads = {name.split(".")[0] for name in case.FUNCTIONS}
        if any(_is_pybind11(getattr(module, h, None)) for h in heads):
            found.append((case.MODULE, case))
    return found


BATCH_CASES = _batch_cases()
BATCH_MODULES = [name for name, _ in BATCH_CASES]
CASES = dict(BATCH_CASES)


def test_the_six_robotics_batch_modules_are_found():
    # Guards the derivation itself: an empty or shrunken list would pass everything.
    assert {"quillnest.robotics._dhchain", "quillnest.robotics._jointsolve", "quillnest.robotics._rigidbody",
            "quillnest.robotics._urdfchain", "quillnest.robotics._sweptgap",
            "quillnest.robotics._timewarp"} <= set(BATCH_MODULES)
    assert "quillnest.robotics._armchain" not in BATCH_MODULES


def _resolve(module, dotted):
    obj = module
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("name", BATCH_MODULES)
def test_registered_names_and_docstrings(name):
    module = importlib.import_module(name)
    case = CASES[name]
    public = {k for k in vars(module) if not k.startswith("_")}
    assert public == {entry.split(".")[0] for entry in case.FUNCTIONS}
    if name in NO_MODULE_DOC:
        assert module.__doc__ is None
    else:
        assert isinstance(module.__doc__, str) and module.__doc__.strip()
        assert "C++" not in module.__doc__ and "pybind" not in module.__doc__.lower()
    for entry in case.FUNCTIONS:
        obj = _resolve(module, entry)
        if isinstance(obj, type):
            assert obj.__doc__ is None, entry
            obj, leaf = obj.__init__, "__init__"
        else:
            leaf = entry.rsplit(".", 1)[-1]
        # No written docstring: only the one-line signature pybind11 renders.
        doc = obj.__doc__
        assert doc.startswith(leaf + "(") and doc.rstrip("\n").count("\n") == 0, (entry, doc)


@pytest.mark.parametrize("name", BATCH_MODULES)
def test_reimport_returns_the_same_module_and_functions(name):
    module = importlib.import_module(name)
    functions = {k: getattr(module, k) for k in dir(module) if not k.startswith("_")}
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is module
    assert all(getattr(again, k) is f for k, f in functions.items())


@pytest.mark.parametrize("name", BATCH_MODULES)
def test_creation_and_execution_steps(name):
    # A fresh interpreter: the first creation is a new empty module that the body
    # fills; later creations return that module, and running the body again on a
    # completed module registers nothing anew.
    proc = run_child(f"""
        import importlib.util
        spec = importlib.util.find_spec({name!r})
        first = importlib.util.module_from_spec(spec)
        print(sorted(k for k in vars(first) if not k.startswith("_")))
        spec.loader.exec_module(first)
        names = sorted(k for k in vars(first) if not k.startswith("_"))
        print(bool(names))
        second = importlib.util.module_from_spec(spec)
        print(second is first)
        setattr(first, names[0], "kept")
        spec.loader.exec_module(first)
        print(getattr(first, names[0]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[]", "True", "True", "kept"]


@pytest.mark.parametrize("name", BATCH_MODULES)
@pytest.mark.parametrize("fake", ["3.12.7 (main)", "3.130.0 (main)"])
def test_other_interpreter_version_is_refused(name, fake):
    # The version string is overwritten in place before the first import.
    proc = run_child(f"""
        import ctypes, sys
        get = ctypes.pythonapi.Py_GetVersion
        get.restype = ctypes.c_void_p
        fake = {fake!r}.encode() + b"\\0"
        ctypes.memmove(get(), fake, len(fake))
        try:
            import {name}
        except ImportError as exc:
            print("ImportError:", exc)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == (
        "ImportError: Python version mismatch: module was compiled for Python 3.13, but the interpreter version is "
        f"incompatible: {fake}.")


@pytest.mark.parametrize("name", BATCH_MODULES)
def test_subinterpreter_import_is_refused(name):
    proc = run_child(f"""
        import _interpreters
        for config in ("isolated",):  # a legacy sub-interpreter skips CPython's check by design
            interp = _interpreters.create(config)
            err = _interpreters.run_string(interp, "import {name}")
            print(config, err.type.__name__ if err else None, err.msg if err else "")
            _interpreters.destroy(interp)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 1
    for line in lines:
        assert line.split()[1] == "ImportError", line
        assert "does not support loading in subinterpreters" in line


# ---------------------------------------------------------------------------
# Leaks: memory and the reference counts of the arguments, the functions and
# the module's namespace (tests/leakcheck.py), over calls that succeed and
# calls that fail in the binding layer (TypeError) or in a check (ValueError,
# a 0-d array where every parameter wants at least one axis).

def _calls(name):
    """(entry, callable, good arguments) per case entry. The arguments are
    positional, since some modules take no keywords; a method is bound to an
    instance built from its class's own entry."""
    module = importlib.import_module(name)
    case = CASES[name]
    calls = []
    for entry, factory in case.FUNCTIONS.items():
        head, _, method = entry.partition(".")
        target = getattr(module, head)
        if method:
            target = getattr(target(*case.FUNCTIONS[head]().values()), method)
        calls.append((entry, target, list(factory().values())))
    return calls


def _failing_variants(args):
    """(args, kwargs) that every batch function refuses."""
    yield args, {"no_such_parameter": args[0]}
    for i, value in enumerate(args):
        if isinstance(value, np.ndarray):
            yield args[:i] + [np.array(1.5)] + args[i + 1:], {}


@pytest.mark.parametrize("which", ["good", "failing"])
@pytest.mark.parametrize("name", BATCH_MODULES)
def test_no_leaks_over_repeated_calls(name, which):
    calls = []
    for entry, fn, args in _calls(name):
        variants = [(args, {})] if which == "good" else list(_failing_variants(args))
        calls += [(entry, fn, args, kwargs) for args, kwargs in variants]
    held = [fn for _, fn, _, _ in calls] + [a for _, _, args, kwargs in calls for a in (*args, *kwargs.values())]

    def run(times):
        for entry, fn, args, kwargs in calls:
            for _ in range(times):
                try:
                    fn(*args, **kwargs)
                except (ValueError, TypeError):
                    if which == "good":
                        raise
                else:
                    assert which == "good", f"{entry} accepted a failing variant"

    # A TypeError renders every argument: short renderings and fewer rounds.
    with np.printoptions(threshold=4, edgeitems=1):
        assert_no_leak(run, 1000 if which == "good" else 200, held + module_objects(name))


# ---------------------------------------------------------------------------
# Array parameters: what converts and what is refused. The table is the
# behaviour of pybind11's own force-casting array caster, recorded per case
# for a float64 parameter (`a` of forward_kinematics_batch_dh), an int8
# parameter (its `joint_type`) and an int64 parameter (`indptr` of bfs_order).
# "ok" runs; "type" is the registration's TypeError; "ndim" the module's own
# dimension check; "length", "csr" other module checks on what arrived.

class _Subclass(np.ndarray):
    pass


def _misaligned(values, dtype):
    """A C-contiguous view one byte into a buffer: misaligned unless single bytes."""
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.nbytes + 1, np.uint8)
    view = raw[1:].view(values.dtype).reshape(values.shape)
    view[...] = values
    assert view.flags.c_contiguous and (view.flags.aligned == (view.itemsize == 1))
    return view


_VALUES = {"f8": [0, 1, 2], "i1": [1, 0, 1], "i8": [0, 1, 2, 2]}

_CONVERSIONS = [
    # case, value from the kind's good values, float64, int8, int64
    ("list", list, "ok", "ok", "ok"),
    ("tuple", tuple, "ok", "ok", "ok"),
    ("nested list", lambda v: [list(v)], "ndim", "ndim", "ndim"),
    ("ragged list", lambda v: [list(v), [1]], "type", "type", "type"),
    ("list of numeric strings", lambda v: [str(x) for x in v], "ok", "ok", "ok"),
    ("list holding None", lambda v: [None, *v[1:]], "ok", "type", "type"),
    ("None", lambda v: None, "ndim", "type", "type"),
    ("int", lambda v: 1, "ndim", "ndim", "ndim"),
    ("float", lambda v: 1.5, "ndim", "ndim", "ndim"),
    ("int beyond 64 bits", lambda v: 2**70, "ndim", "type", "type"),
    ("list holding 300", lambda v: [300, *v[1:]], "ok", "type", "csr"),
    ("text", lambda v: "abc", "type", "type", "type"),
    ("numeric text", lambda v: "1", "ndim", "ndim", "ndim"),
    ("bytes", lambda v: b"\x01\x02", "type", "type", "type"),
    ("object", lambda v: object(), "type", "type", "type"),
    ("dict", lambda v: {}, "type", "type", "type"),
    ("float64 array", lambda v: np.array(v, np.float64), "ok", "ok", "ok"),
    ("float32 array", lambda v: np.array(v, np.float32), "ok", "ok", "ok"),
    ("int8 array", lambda v: np.array(v, np.int8), "ok", "ok", "ok"),
    ("int32 array", lambda v: np.array(v, np.int32), "ok", "ok", "ok"),
    ("int64 array", lambda v: np.array(v, np.int64), "ok", "ok", "ok"),
    ("uint64 array", lambda v: np.array(v, np.uint64), "ok", "ok", "ok"),
    ("bool array", lambda v: np.array(v, bool), "ok", "ok", "csr"),
    ("complex array", lambda v: np.array(v, np.complex128), "ok", "ok", "ok"),
    ("string array", lambda v: np.array([str(x) for x in v]), "ok", "ok", "ok"),
    ("object array", lambda v: np.array(list(v), dtype=object), "ok", "ok", "ok"),
    ("object array holding None", lambda v: np.array([None, *v[1:]], dtype=object), "ok", "type", "type"),
    ("big-endian float64", lambda v: np.array(v, ">f8"), "ok", "ok", "ok"),
    ("big-endian int64", lambda v: np.array(v, ">i8"), "ok", "ok", "ok"),
    ("strided view", lambda v: np.repeat(np.array(v, np.float64), 2)[::2], "ok", "ok", "ok"),
    ("Fortran-ordered 2D", lambda v: np.asfortranarray([v, v], np.float64), "ndim", "ndim", "ndim"),
    ("read-only array", lambda v: np.frombuffer(np.array(v, np.float64).tobytes()), "ok", "ok", "ok"),
    ("array subclass", lambda v: np.array(v, np.float64).view(_Subclass), "ok", "ok", "ok"),
    ("0-d array", lambda v: np.array(1.0), "ndim", "ndim", "ndim"),
    ("empty array", lambda v: np.array([], np.float64), "length", "length", "ndim"),
    ("memoryview", lambda v: memoryview(np.array(v, np.float64)), "ok", "ok", "ok"),
    ("misaligned float64", lambda v: _misaligned(v, np.float64), "ok", "ok", "ok"),
    ("misaligned int64", lambda v: _misaligned(v, np.int64), "ok", "ok", "ok"),
    ("datetime array", lambda v: np.array(v, "M8[s]"), "ok", "ok", "ok"),
    ("structured array", lambda v: np.zeros(len(v), dtype=[("x", "f8")]), "ok", "ok", "csr"),
]

_MESSAGES = {
    "f8": {"ndim": "a must be a 1D array", "length": "DH parameter arrays must have the same length"},
    "i1": {"ndim": "joint_type must be a 1D array", "length": "DH parameter arrays must have the same length"},
    "i8": {"ndim": "indptr must be a non-empty 1D array", "csr": "indptr must start at zero and end at len(indices)"},
}
_DTYPES = {"f8": np.float64, "i1": np.int8, "i8": np.int64}


def _probe(kind, x):
    from quillnest.graphs import _csrwalk
    from quillnest.robotics import _dhchain
    z = np.zeros(3)
    if kind == "f8":
        return _dhchain.forward_kinematics_batch_dh(x, z, z, z, np.array([1, 0, 1], np.int8), z, np.zeros((1, 3)))
    if kind == "i1":
        return _dhchain.forward_kinematics_batch_dh([1.0, 2, 3], z, z, z, x, z, np.ones((1, 3)))
    return _csrwalk.bfs_order(x, np.array([1, 2], np.int64), 0)


def _outcome(kind, x):
    """(outcome, the result or None, the warning categories raised during the call)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result, outcome = _probe(kind, x), "ok"
        except TypeError as exc:
            assert "incompatible function arguments" in str(exc)
            result, outcome = None, "type"
        except ValueError as exc:
            result, outcome = None, str(exc)
    return outcome, result, sorted({w.category.__name__ for w in caught})


@pytest.mark.parametrize("kind", ["f8", "i1", "i8"])
@pytest.mark.parametrize("case, make, f8, i1, i8", _CONVERSIONS, ids=[row[0] for row in _CONVERSIONS])
def test_array_parameter_accepts_what_numpy_force_casts(case, make, f8, i1, i8, kind):
    want = {"f8": f8, "i1": i1, "i8": i8}[kind]
    outcome, result, warned = _outcome(kind, make(_VALUES[kind]))
    assert outcome == _MESSAGES[kind].get(want, want)
    # NumPy's cast warnings reach the caller, as from NumPy itself.
    assert warned == (["ComplexWarning"] if case == "complex array" else [])
    if outcome == "ok":
        # The function saw what NumPy's own force cast makes of the value.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            reference = np.array(make(_VALUES[kind])).astype(_DTYPES[kind], casting="unsafe")
        np.testing.assert_array_equal(result, _probe(kind, reference))


def _kept_points_are_shared(passed, owner):
    """Whether a PointIndex built from `passed` reads `owner`'s memory: with
    k = n every point is returned, measured from the points as they are now."""
    from quillnest.accel._pointindex import PointIndex
    index = PointIndex(passed)
    origin = np.zeros((1, owner.shape[1]))
    then = PointIndex(np.array(owner, np.float64)).query(origin, len(owner))[1]
    owner[...] *= 2
    now = PointIndex(np.array(owner, np.float64)).query(origin, len(owner))[1]
    seen = index.query(origin, len(owner))[1]
    owner[...] /= 2
    assert not np.array_equal(then, now)
    if np.array_equal(seen, now):
        return True
    np.testing.assert_array_equal(seen, then)
    return False


def test_array_parameter_passes_qualifying_arrays_on_and_copies_misaligned_ones():
    X = np.random.default_rng(3).normal(size=(40, 3))
    assert _kept_points_are_shared(X, X)
    sub = X.copy().view(_Subclass)
    assert _kept_points_are_shared(sub, sub)
    # A read-only array is passed on too: the index holds a reference to it.
    readonly = X.copy()
    readonly.flags.writeable = False
    count = sys.getrefcount(readonly)
    from quillnest.accel._pointindex import PointIndex
    index = PointIndex(readonly)
    assert sys.getrefcount(readonly) > count
    del index
    assert sys.getrefcount(readonly) == count
    # A misaligned view is read through a copy, never through a double pointer.
    U = _misaligned(X, np.float64)
    assert not _kept_points_are_shared(U, U)
    # A strided or converted one is a copy as it always was.
    assert not _kept_points_are_shared(np.asfortranarray(X), np.asfortranarray(X))


def test_misaligned_inputs_give_the_aligned_results():
    from quillnest.accel._pointindex import PointIndex
    from quillnest.graphs import _csrwalk
    from quillnest.robotics import _dhchain, _timewarp
    rng = np.random.default_rng(5)
    n = 6
    chain = [rng.normal(size=n) for _ in range(4)] + [np.array([1, 0, 1, 1, 0, 1], np.int8), rng.normal(size=n)]
    q = rng.normal(size=(7, n))
    base = np.eye(4)
    base[:3, 3] = rng.normal(size=3)
    for fn in (_dhchain.forward_kinematics_batch_dh, _dhchain.geometric_jacobian_batch_dh):
        aligned = fn(*chain, q, base, base)
        skewed = fn(*[_misaligned(c, c.dtype) for c in chain], _misaligned(q, np.float64),
                    _misaligned(base, np.float64), _misaligned(base, np.float64))
        np.testing.assert_array_equal(skewed, aligned)
    values = rng.normal(size=(5, 4, 3))
    np.testing.assert_array_equal(_timewarp.trajectory_peaks_batch(_misaligned(values, np.float64)),
                                  _timewarp.trajectory_peaks_batch(values))

    indptr = np.array([0, 2, 3, 4, 4], np.int64)
    indices = np.array([1, 2, 3, 3], np.int64)
    weights = np.array([1.0, 4.0, 2.0, 0.5])
    aligned = _csrwalk.dijkstra_weighted(indptr, indices, weights, 0, 3)
    skewed = _csrwalk.dijkstra_weighted(_misaligned(indptr, np.int64), _misaligned(indices, np.int64),
                                        _misaligned(weights, np.float64), 0, 3)
    assert repr(skewed) == repr(aligned)

    X = rng.normal(size=(50, 3))
    Q = rng.normal(size=(8, 3))
    i_a, d_a = PointIndex(X).query(Q, 4)
    i_s, d_s = PointIndex(_misaligned(X, np.float64)).query(_misaligned(Q, np.float64), 4)
    np.testing.assert_array_equal(i_s, i_a)
    np.testing.assert_array_equal(d_s, d_a)


def test_misaligned_output_is_converted_not_written_in_place():
    from quillnest.robotics import _timewarp
    values = np.random.default_rng(6).normal(size=(5, 4, 3))
    expected = _timewarp.trajectory_peaks_batch(values)
    given = np.zeros(expected.shape)
    assert _timewarp.trajectory_peaks_batch(values, given) is given
    np.testing.assert_array_equal(given, expected)
    skewed = _misaligned(np.zeros(expected.shape), np.float64)
    result = _timewarp.trajectory_peaks_batch(values, skewed)
    assert result is not skewed and result.flags.aligned
    np.testing.assert_array_equal(result, expected)
    np.testing.assert_array_equal(skewed, 0.0)
