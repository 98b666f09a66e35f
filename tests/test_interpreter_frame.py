"""The interpreter-level frame, shown by every interpreter-level module: import
steps, the namespace, function objects and signatures, argument matching and
traceback entries, re-import, references and memory over repeated good and
failing calls, and arrays made through a replaced `np` that are not aligned.

The modules come from the sweep case files (MODULE, FUNCTIONS: name -> factory
of good keyword arguments in parameter order) and their kind from CMakeLists.txt;
each module's own tests check its values, messages, docstrings and defaults."""
import builtins
import importlib
import inspect
import sys

import numpy as np
import pytest

from conftest import run_child
from frame_modules import TESTS, case_files, cases_of_kind, declared_kinds, short_name
from leakcheck import assert_no_leak, module_objects

CASES = cases_of_kind("interpreter")
FUNCTION_CASES = [(case, name) for case in CASES for name in case.FUNCTIONS]


def by_module(params):
    return pytest.mark.parametrize("case", params, ids=[short_name(c) for c in params])


def by_function(params):
    return pytest.mark.parametrize("case,fname", params, ids=[f"{short_name(c)}.{n}" for c, n in params])


def module_of(case):
    return importlib.import_module(case.MODULE)


def quillnest_functions(module):
    return {k: v for k, v in vars(module).items() if type(v).__name__ == "quillnest_function"}


def test_every_case_file_names_a_declared_module():
    kinds = declared_kinds()
    assert [short_name(c) for c in case_files() if short_name(c) not in kinds] == []
    assert CASES, "no interpreter-level module has a case file"


# ---------------------------------------------------------------------------
# Import steps and the namespace.

@by_module(CASES)
def test_import_steps_and_namespace(case):
    module = module_of(case)
    assert sys.modules[case.MODULE] is module
    assert module.__name__ == case.MODULE
    assert module.__package__ == case.MODULE.rpartition(".")[0]
    assert module.__file__ == module.__spec__.origin and module.__loader__ is module.__spec__.loader
    assert isinstance(module.__doc__, str) and module.__doc__.strip()
    assert module.np is np
    assert module.__test__ == {}
    assert module.__builtins__ is builtins
    # Every public function is one of ours, and nothing else of ours is bound (internal
    # functions only name traceback entries).
    assert set(quillnest_functions(module)) == set(case.FUNCTIONS)


@by_function(FUNCTION_CASES)
def test_function_attributes_and_signature(case, fname):
    f = getattr(module_of(case), fname)
    assert type(f).__name__ == "quillnest_function"
    assert f.__name__ == f.__qualname__ == fname
    assert f.__module__ == case.MODULE
    assert f.__doc__ is None or (isinstance(f.__doc__, str) and f.__doc__)
    sig = inspect.signature(f)
    params = list(sig.parameters.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    required = [p.default is p.empty for p in params]
    assert required == sorted(required, reverse=True), "required parameters come first"
    defaults = tuple(p.default for p in params if p.default is not p.empty)
    assert f.__defaults__ == (defaults or None)
    assert f.__kwdefaults__ is None
    assert f.__parameters__ == tuple(sig.parameters)
    assert f.__text_signature__ == str(sig)
    # The case file's good arguments are parameters, in parameter order, the required ones all there.
    good = list(case.FUNCTIONS[fname]())
    assert good == [p.name for p in params if p.name in good]
    assert all(p.name in good for p in params if p.default is p.empty)


# ---------------------------------------------------------------------------
# Argument matching and traceback entries, for every function.

def matching_failures(case, fname):
    f = getattr(module_of(case), fname)
    params = list(inspect.signature(f).parameters.values())
    n, r = len(params), sum(p.default is p.empty for p in params)
    good = case.FUNCTIONS[fname]()
    first, value = next(iter(good.items()))
    plural = lambda k: "" if k == 1 else "s"  # noqa: E731
    out = [
        (lambda: f(*range(n + 1)),
         f"{fname}() takes {'exactly' if r == n else 'at most'} {n} positional argument{plural(n)} ({n + 1} given)"),
        (lambda: f(**good, zz_not_a_parameter=1), f"{fname}() got an unexpected keyword argument 'zz_not_a_parameter'"),
        (lambda: f(value, **{first: value}), f"{fname}() got multiple values for keyword argument '{first}'"),
    ]
    if r:
        out.append((lambda: f(), f"{fname}() takes {'exactly' if r == n else 'at least'} {r} "
                                 f"positional argument{plural(r)} (0 given)"))
    return out


@by_function(FUNCTION_CASES)
def test_argument_matching_messages_and_traceback_entry(case, fname):
    for call, message in matching_failures(case, fname):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
        entry = info.traceback[-1]
        assert entry.name == f"{case.MODULE}.{fname}"
        assert str(entry.path).endswith(case.MODULE.replace(".", "/"))


def results_equal(a, b, rtol=0.0):
    """Equal values, types and shapes; reals to `rtol` (a sum NumPy orders its own way)."""
    if isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            results_equal(x, y, rtol)
    elif isinstance(a, np.ndarray) and a.dtype.kind in "fc":
        assert a.shape == b.shape and a.dtype == b.dtype
        np.testing.assert_allclose(b, a, rtol=rtol, atol=0, equal_nan=True)
    elif isinstance(a, float):
        assert type(b) is float
        np.testing.assert_allclose(b, a, rtol=rtol, atol=0, equal_nan=True)
    else:
        np.testing.assert_equal(b, a)


def deterministic(f, make):
    try:
        results_equal(f(**make()), f(**make()))
        return True
    except AssertionError:
        return False


@by_function(FUNCTION_CASES)
def test_keywords_in_any_order_equal_positions(case, fname):
    f = getattr(module_of(case), fname)
    make = case.FUNCTIONS[fname]
    by_position = f(*make().values())
    by_keyword = f(**dict(reversed(list(make().items()))))
    if deterministic(f, make):
        results_equal(by_position, by_keyword)


# ---------------------------------------------------------------------------
# Re-import and import failures, in child processes.

REIMPORT = r"""
import ctypes, importlib, importlib.util, sys, types
import numpy as np
name, short, functions = {name!r}, {short!r}, {functions!r}
first = importlib.import_module(name)
held = {{f: getattr(first, f) for f in functions}}
del sys.modules[name]
assert importlib.import_module(name) is first
assert importlib.reload(first) is first
spec = importlib.util.find_spec(name)
again = importlib.util.module_from_spec(spec)
spec.loader.exec_module(again)
assert again is first and first.np is np
assert all(getattr(first, f) is g for f, g in held.items())

api = ctypes.pythonapi
api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]
api.PyModule_ExecDef.restype = ctypes.c_int
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
definition = api.PyModule_GetDef(first)
assert api.PyModule_ExecDef(first, definition) == 0
try:
    api.PyModule_ExecDef(types.ModuleType("other"), definition)
except RuntimeError as e:
    print("exec:", e)

import _interpreters
for config in ("legacy", "isolated"):
    interp = _interpreters.create(config)
    failure = _interpreters.run_string(interp, f"import {{name}}")
    print(config + ":", failure.type.__name__, failure.msg)
    _interpreters.destroy(interp)
"""


@by_module(CASES)
def test_reimport_returns_the_same_module_and_other_interpreters_are_refused(case):
    proc = run_child(REIMPORT.format(name=case.MODULE, short=short_name(case), functions=list(case.FUNCTIONS)))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == (f"exec: Module '{short_name(case)}' has already been imported. "
                        "Re-initialisation is not supported.")
    assert lines[1] == ("legacy: ImportError Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.")
    assert lines[2].startswith("isolated: ImportError")


@by_module(CASES)
def test_missing_numpy_interface_fails_the_import_and_forgets_the_module(case):
    proc = run_child(f"""
        import sys, traceback
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = None
        try:
            import {case.MODULE}
        except ImportError as e:
            print(str(e).startswith("numpy.core.multiarray failed to import"))
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        del sys.modules["numpy._core._multiarray_umath"], sys.modules["numpy.core._multiarray_umath"]
        sys.modules.pop("{case.MODULE}", None)
        import numpy
        import {case.MODULE} as m
        print(m.np is numpy and sorted(k for k in vars(m) if type(vars(m)[k]).__name__ == "quillnest_function"))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True", f"init {case.MODULE}", str(sorted(case.FUNCTIONS))]


# ---------------------------------------------------------------------------
# References and memory over repeated good and failing calls.

def malformed(value):
    """A few replacements that fail at different steps: conversion, type test, buffer, body."""
    yield None
    yield "x"
    yield np.zeros((2, 2, 2))
    if isinstance(value, np.ndarray):
        yield value.astype(np.float32)
        yield value[:0]


def repeated_calls(case):
    module = module_of(case)
    calls = []
    for fname, make in case.FUNCTIONS.items():
        f = getattr(module, fname)
        good = make()
        calls.append((f, list(good.values()), {}))
        calls.append((f, [], {}))
        calls.append((f, list(good.values()) + [None], {}))
        calls.append((f, [], dict(good, zz_not_a_parameter=1)))
        for i, name in enumerate(good):
            for bad in malformed(good[name]):
                args = list(good.values())
                args[i] = bad
                calls.append((f, args, {}))
    return calls


@by_module(CASES)
def test_no_reference_or_memory_grows_over_repeated_calls(case):
    calls = repeated_calls(case)
    held = [f for f, _, _ in calls] + [a for _, args, kwargs in calls for a in (*args, *kwargs.values())]

    def run(rounds):
        for _ in range(rounds):
            for f, args, kwargs in calls:
                try:
                    f(*args, **kwargs)
                except Exception:
                    pass

    assert_no_leak(run, 400, held + module_objects(case.MODULE))


# ---------------------------------------------------------------------------
# Arrays made through a replaced `np` may be unaligned: every element written or
# read through them goes by bytes (under the sanitizers a misaligned access halts
# the child). The values are those the real NumPy gives.

UNALIGNED = r"""
import importlib, sys, warnings
import numpy
sys.path.insert(0, {tests!r})
from test_interpreter_frame import results_equal
case = importlib.import_module("sweep.{case}")
module = importlib.import_module(case.MODULE)


class Unaligned(numpy.ndarray):
    def copy(self, *args, **kwargs):
        return unaligned(numpy.ndarray.copy(self, *args, **kwargs))


def unaligned(a):
    if not isinstance(a, numpy.ndarray) or a.dtype.hasobject or a.dtype.itemsize < 2:
        return a
    raw = bytearray(a.nbytes + 1)
    out = numpy.frombuffer(raw, dtype=numpy.uint8, count=a.nbytes, offset=1).view(a.dtype).reshape(a.shape)
    out[...] = a
    assert a.size == 0 or not out.flags.aligned
    return out.view(Unaligned)


class StandIn:
    def __getattr__(self, name):
        real = getattr(numpy, name)
        if name in MAKERS:
            return lambda *args, **kwargs: unaligned(real(*args, **kwargs))
        return real


MAKERS = {{"empty", "zeros", "ones", "full", "eye", "identity", "empty_like", "zeros_like", "ones_like",
          "full_like", "array", "asarray", "ascontiguousarray", "copy", "linspace", "arange"}}
warnings.simplefilter("ignore")
for fname, make in case.FUNCTIONS.items():
    f = getattr(module, fname)
    expected, again = f(**make()), f(**make())
    module.np = StandIn()
    try:
        got = f(**make())
    finally:
        module.np = numpy
    try:
        results_equal(expected, again)
    except AssertionError:
        print("SKIP", fname, "(not deterministic)")
        continue
    results_equal(expected, got, rtol=1e-12)
    print("OK", fname, flush=True)
"""


@by_module(CASES)
def test_unaligned_arrays_from_a_replaced_np(case):
    stem = case.__name__.rsplit(".", 1)[1]
    proc = run_child(UNALIGNED.format(tests=str(TESTS), case=stem))
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-3000:]
    done = [line.split()[1] for line in proc.stdout.splitlines() if line.startswith(("OK", "SKIP"))]
    assert done == list(case.FUNCTIONS)


# ---------------------------------------------------------------------------
# NumPy's own functions. Where `np` is NumPy and the function it gives NumPy's
# own, the frame may make the array without a Python-level call; what it returns
# must be what that call returns, and a patched function must still be called.

MAKERS = ("empty", "zeros", "eye", "full", "array", "asarray", "ascontiguousarray", "empty_like")
FLAGS = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED", "WRITEBACKIFCOPY")


def identical(a, b, values=True):
    """The same array types, dtype objects, shapes, strides, flags and values to the bit.
    A Python float may differ in rounding (a module that sums in one pass where NumPy is
    its own, step by step through NumPy otherwise)."""
    if isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            identical(x, y, values)
    elif isinstance(a, np.ndarray):
        assert type(a) is type(b) and a.dtype is b.dtype
        assert (a.shape, a.strides) == (b.shape, b.strides)
        assert [a.flags[k] for k in FLAGS] == [b.flags[k] for k in FLAGS]
        assert not values or a.tobytes() == b.tobytes()
    else:
        results_equal(a, b, rtol=1e-12)


def recording(name, real, calls):
    """`real`, recording `name` when called from outside NumPy (NumPy's own code calls
    some of these through its module too)."""
    def wrapper(*args, **kwargs):
        if not sys._getframe(1).f_globals.get("__name__", "").startswith("numpy"):
            calls.append(name)
        return real(*args, **kwargs)
    return wrapper


@by_module(CASES)
def test_arrays_made_directly_are_numpys_and_patched_functions_are_called(case, monkeypatch):
    module = module_of(case)
    for fname, make in case.FUNCTIONS.items():
        f = getattr(module, fname)
        if not deterministic(f, make):
            continue
        direct = f(**make())
        # NumPy's functions patched in NumPy itself: the module must call them.
        patched_calls, kwargs = [], make()
        with monkeypatch.context() as m:
            for name in MAKERS:
                m.setattr(np, name, recording(name, getattr(np, name), patched_calls))
            through_numpy = f(**kwargs)
        identical(direct, through_numpy)
        # `np` replaced: every call goes through the stand-in, the same ones in the same order.
        replaced_calls = []

        class StandIn:
            def __getattr__(self, name):
                real = getattr(np, name)
                return recording(name, real, replaced_calls) if name in MAKERS else real

        kwargs = make()
        with monkeypatch.context() as m:
            m.setattr(module, "np", StandIn())
            through_stand_in = f(**kwargs)
        identical(direct, through_stand_in)
        assert patched_calls == replaced_calls, fname


def test_direct_arrays_in_detail(monkeypatch):
    # The cases where NumPy returns its argument or makes a fresh array, through
    # functions whose results show them.
    from quillnest.robotics import _armchain as ac, _pathsample as ps

    identical(ac.quaternion_to_matrix([0.5, 0.5, 0.5, 0.5]), np.empty((3, 3), dtype=np.float64), values=False)
    identical(ac.matrix_to_quaternion(np.eye(3)), np.array([1.0, 0.0, 0.0, 0.0], dtype=np.float64))
    T = np.eye(4)
    inv = ac.invert_transform(T)
    identical(inv, np.eye(4, dtype=np.float64), values=False)  # made as np.eye makes it
    ref = np.arange(12.0).reshape(4, 3)
    out = ps.smooth_joint_path(ref, 0.0)  # a copy of the array np.asarray returned as it is
    assert out is not ref and not np.shares_memory(out, ref)
    # A float64 array whose dtype is another object than NumPy's own: np.asarray gives a
    # view with NumPy's dtype, not the array itself.
    other = np.dtype(np.float64, metadata={"unit": "m"})
    tagged = np.arange(12.0).reshape(4, 3).astype(other)
    assert np.asarray(tagged, dtype=np.float64) is not tagged
    identical(ps.smooth_joint_path(tagged, 1.0), ps.smooth_joint_path(tagged.astype(np.float64), 1.0))
    # A patched np.eye is called, with NumPy's float64.
    seen, real_eye = [], np.eye

    def eye(n, dtype=None):
        seen.append(dtype)
        return real_eye(n, dtype=dtype)

    monkeypatch.setattr(np, "eye", eye)
    ac.invert_transform(T)
    assert seen == [np.float64]
