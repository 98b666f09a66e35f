"""Import behaviour shared by every batch module."""
import importlib
import sys

import pytest

from conftest import run_child
from frame_modules import cases_of_kind

# Every batch module with a sweep case file (its kind read from CMakeLists.txt).
BATCH_MODULES = [case.MODULE for case in cases_of_kind("batch")]


@pytest.mark.parametrize("name", BATCH_MODULES)
def test_reimport_returns_the_same_module_and_functions(name):
    module = importlib.import_module(name)
    functions = {k: getattr(module, k) for k in dir(module) if not k.startswith("_")}
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is module
    assert all(getattr(again, k) is f for k, f in functions.items())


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
