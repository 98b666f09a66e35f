"""The frame shared by every batch module: import steps, docstrings, re-import,
and no leak over repeated good and failing calls.

The modules are those of the sweep case files (tests/sweep/cases_*.py) whose
entries are pybind11 functions or classes, so a new batch module is covered as
soon as its case file lands. A case file names functions ("frame_signal") or a
class and its methods ("PointIndex", "PointIndex.query")."""
import gc
import importlib
import pathlib
import sys
import tracemalloc

import numpy as np
import pytest

from conftest import run_child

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
# Leaks: memory and the reference counts of the arguments, over calls that
# succeed and calls that fail in the binding layer (TypeError) or in a check
# (ValueError, a 0-d array where every parameter wants at least one axis).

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
    arrays = [a for _, _, args, kwargs in calls for a in (*args, *kwargs.values()) if isinstance(a, np.ndarray)]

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

    # A TypeError renders every argument: short renderings, fewer rounds, and
    # a bound that one leaked object per call still exceeds.
    rounds = 1000 if which == "good" else 200
    with np.printoptions(threshold=4, edgeitems=1):
        run(20)  # warm caches (interned names, NumPy's dimension caches)
        counts = [sys.getrefcount(a) for a in arrays]
        tracemalloc.start()
        try:
            run(5)
            gc.collect()  # errors and NumPy's printing leave cycles behind
            before, _ = tracemalloc.get_traced_memory()
            run(rounds)
            gc.collect()
            after, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
    assert [sys.getrefcount(a) for a in arrays] == counts
    assert after - before < 8 * 1024, f"traced memory grew by {after - before} bytes"
