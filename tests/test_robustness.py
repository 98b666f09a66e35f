"""Every registered function, called with malformed arguments, either returns or
raises a Python exception; it never crashes the interpreter.

Each module contributes tests/sweep/cases_<module>.py with MODULE (its import
name) and FUNCTIONS (name -> factory of good arguments, in parameter order).
A class is swept as its constructor under the class name and each method as
"Class.method", called on an instance built from the constructor's case.
Every call of one function runs in one child process. A case file may name
labels in SKIP that make no sense for it (a "huge view" read in place by an
interpreter-level module would only loop for hours), and in EXTRA_ERRORS the names
of further exceptions that its functions let through by design."""
import importlib
import json
import pathlib
import textwrap

import pytest

from conftest import run_child

SWEEP = pathlib.Path(__file__).parent / "sweep"


def _cases():
    for path in sorted(SWEEP.glob("cases_*.py")):
        mod = importlib.import_module(f"sweep.{path.stem}")
        for fname in mod.FUNCTIONS:
            yield pytest.param(path.stem, fname, id=f"{mod.MODULE.rsplit('.', 1)[1]}.{fname}")


CHILD = r'''
import sys, json, importlib, traceback, warnings
import numpy as np
warnings.simplefilter("ignore")
sys.path.insert(0, {tests!r})
from frame_modules import case_function
case = importlib.import_module("sweep.{case}")
fn = case_function(case, {fname!r})
factory = case.FUNCTIONS[{fname!r}]
HUGE = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2**28, 2**28), strides=(0, 0))

def malformed(value):
    yield "None", None
    yield "int", 3
    yield "float nan", float("nan")
    yield "string", "x"
    yield "list of str", ["a", "b"]
    yield "object", object()
    yield "empty", np.empty(0)
    yield "empty 2d", np.empty((0, 0))
    yield "0-d", np.array(1.5)
    yield "3-d", np.zeros((2, 2, 2))
    yield "huge view", HUGE
    if isinstance(value, np.ndarray):
        yield "nan", np.full(value.shape, np.nan, dtype=np.float64)
        yield "inf", np.full(value.shape, np.inf, dtype=np.float64)
        yield "-inf", np.full(value.shape, -np.inf, dtype=np.float64)
        yield "complex", value.astype(np.complex128)
        yield "float32", value.astype(np.float32)
        yield "int64", value.astype(np.int64)
        yield "int8", value.astype(np.int8)
        yield "bool", value.astype(bool)
        yield "uint8", value.astype(np.uint8)
        yield "object dtype", value.astype(object)
        yield "big-endian", value.astype(value.dtype.newbyteorder(">"))
        yield "fortran", np.asfortranarray(value)
        ro = value.copy(); ro.flags.writeable = False
        yield "read-only", ro
        if value.ndim >= 1:
            yield "strided", np.repeat(value, 2, axis=0)[::2]
            yield "reversed", value[::-1]
            yield "shorter", value[:-1] if len(value) else value
            yield "longer", np.concatenate([value, value[:1]]) if len(value) else np.zeros(1)
            yield "extra axis", value[None]
            yield "fewer axes", value.reshape(-1) if value.ndim > 1 else value[:0]
            yield "large values", np.full(value.shape, 1e308)
            yield "negative", -np.abs(value.astype(np.float64)) - 1
        yield "transposed", value.T
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        for label, v in (("zero", 0), ("negative", -1), ("big", 2**31), ("huge", 2**63), ("nan", float("nan")),
                         ("inf", float("inf")), ("-inf", float("-inf")), ("float", 2.5), ("max32", 2**31 - 1)):
            yield label, v

def call(args, kwargs, label):
    print("CALL", label, flush=True)
    try:
        fn(*args, **kwargs)
    except Exception as exc:
        if type(exc).__name__ not in ("ValueError", "TypeError", "MemoryError", "OverflowError", "RuntimeError",
                                      "KeyError", "IndexError", "ZeroDivisionError", "NameError",
                                      "LinAlgError", "FloatingPointError") + tuple(getattr(case, "EXTRA_ERRORS", ())):
            print("ODD", label, type(exc).__name__, exc, flush=True)
    print("DONE", label, flush=True)

good = factory()
names = list(good)
values = list(good.values())
call(values, {{}}, "good")
call(values[:-1], {{}}, "one fewer")
call(values + [None], {{}}, "one more")
call([], {{}}, "none at all")
for i, name in enumerate(names):
    for label, bad in malformed(values[i]):
        if label in getattr(case, "SKIP", ()):
            continue
        args = list(values)
        args[i] = bad
        call(args, {{}}, f"{{name}}={{label}}")
    for j, name2 in enumerate(names):
        if j != i and isinstance(values[i], np.ndarray) and isinstance(values[j], np.ndarray):
            args = list(values)
            args[i] = np.empty(0)
            args[j] = np.empty(0)
            call(args, {{}}, f"{{name}},{{name2}}=empty")
for label, bad in (("all None", None), ("all empty", np.empty(0)), ("all nan", float("nan"))):
    call([bad] * len(values), {{}}, label)
print("SWEEP-OK", flush=True)
'''


@pytest.mark.parametrize("case,fname", list(_cases()))
def test_malformed_arguments_never_crash(case, fname):
    code = CHILD.format(tests=str(pathlib.Path(__file__).parent), case=case, fname=fname)
    proc = run_child(code, timeout=900)
    lines = proc.stdout.splitlines()
    last = [l for l in lines if l.startswith("CALL")][-1:] or ["(none)"]
    assert proc.returncode == 0 and "SWEEP-OK" in proc.stdout, (
        f"child died (code {proc.returncode}) during {last[0]}\n{proc.stderr[-3000:]}")
    odd = [l for l in lines if l.startswith("ODD")]
    assert not odd, "\n".join(odd)
