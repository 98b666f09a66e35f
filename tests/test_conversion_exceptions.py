"""An exception raised while an argument converts (in its __array__, __float__,
__index__ or __bool__). KeyboardInterrupt (Ctrl-C, or a signal handler's
exception arriving while that code runs) and SystemExit are no conversion
failures: the call ends with that very exception, in both kinds of module. An
ordinary Exception is one: in a batch module a parameter pybind11 converts
(arrays, numbers, flags) becomes the registration's TypeError, and an object
parameter the body reads itself (base, tool, seeds, limits, outputs) its own
ValueError ("base must be array-like"); an interpreter-level module lets it
pass.

Every argument of every function is replaced in turn by an object whose every
conversion hook raises; each function runs in its own child process."""
import pathlib
import textwrap

import pytest

from conftest import run_child
from frame_modules import cases_of_kind, short_name

TESTS = str(pathlib.Path(__file__).parent)


def _functions():
    for kind in ("batch", "interpreter"):
        for case in cases_of_kind(kind):
            for fname in case.FUNCTIONS:
                yield pytest.param(kind, case.__name__.rsplit(".", 1)[1], fname, id=f"{short_name(case)}.{fname}")


CHILD = r'''
import importlib
import numpy as np
from frame_modules import case_function, rendered_parameters
case = importlib.import_module("sweep.{case}")
fn = case_function(case, {fname!r})
proto = case.FUNCTIONS[{fname!r}]()
names = list(proto)
batch = {kind!r} == "batch"

def declared_kinds():
    """Batch functions: whether pybind11 converts each parameter or the body
    reads it as an object, from the rendered signature."""
    params = [p.split(":", 1)[1].strip() for p in rendered_parameters(fn)]
    assert len(params) == len(names), (params, names)
    return ["object" if p.startswith("object") else "converted" for p in params]

kinds = declared_kinds() if batch else None

class Raising:
    """Raises `exc` from every conversion it is asked for (and as an rng);
    records that it was."""
    def __init__(self, exc):
        self.exc, self.asked = exc, False
    def _raise(self, *args, **kwargs):
        self.asked = True
        raise self.exc
    __array__ = __float__ = __index__ = __int__ = __bool__ = random = _raise

failures, raised_in = [], 0
for i, name in enumerate(names):
    if isinstance(proto[name], str):
        continue  # a str converts without running Python code
    for exc_type in (KeyboardInterrupt, SystemExit, ValueError):
        exc = exc_type("raised while converting " + name)
        arg = Raising(exc)
        args = list(case.FUNCTIONS[{fname!r}]().values())
        args[i] = arg
        try:
            fn(*args)
            err = None
        except BaseException as e:
            err = e
        where = f"{{name}} raising {{exc_type.__name__}}"
        if not arg.asked:
            # Refused before any of its code ran (a typed array parameter's type test).
            if batch:
                failures.append(f"{{where}}: never converted")
            elif not isinstance(err, (TypeError, ValueError)):
                failures.append(f"{{where}}: {{err!r}}")
            continue
        raised_in += 1
        if exc_type is not ValueError or not batch:
            if err is not exc:
                failures.append(f"{{where}}: {{err!r}}")
        elif kinds[i] == "converted":
            incompatible = ("incompatible function arguments", "incompatible constructor arguments")
            if type(err) is not TypeError or not any(text in str(err) for text in incompatible):
                failures.append(f"{{where}}: {{err!r}}")
        elif type(err) is not ValueError or err is exc or "must be" not in str(err):
            failures.append(f"{{where}}: {{err!r}}")
print("raised in", raised_in)
for line in failures:
    print("FAIL", line)
'''


@pytest.mark.parametrize("kind,case,fname", list(_functions()))
def test_exception_raised_while_an_argument_converts(kind, case, fname):
    code = f"import sys; sys.path.insert(0, {TESTS!r})\n" + textwrap.dedent(
        CHILD.format(kind=kind, case=case, fname=fname))
    proc = run_child(code, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("raised in "), proc.stdout
    if kind == "batch":
        assert int(lines[0].split()[2]) > 0, proc.stdout
    failures = [line for line in lines[1:] if line.startswith("FAIL")]
    assert not failures, "\n".join(failures)
