"""A batch function converts its arguments one by one and passes an array that
already has the right dtype on as it is. A later argument's conversion (its
__array__, __float__, __index__ or __bool__, run by pybind11 or by the body
itself for base, tool, optional arrays and outputs) may then change that array
in place. Two kinds of change:

- its dtype, set in place: the same bytes at another element size, the change
  of extent moved to the first axis so that every shape check that can still
  pass does. The call must raise RuntimeError("<victim> was changed during the
  call") or return what it returns with the hook made inert (where it had
  copied the victim first).
- a resize that moves its memory (grown, or shrunk), by code that holds the
  only other reference: the victim reaches the call through an object's
  __array__ (as itself, as an array over a memoryview of it, or as a view
  forty subclass links down from it), and the hook pops it from the list that
  kept it and resizes it with NumPy's reference check. The call holds what it
  took down to the memory's owner, so NumPy must refuse, and the call must
  then return what the inert call returns.

Never another error, a wrong result or a crash. For every array argument and
every caller output resolved before a later one (the victims; for a resize
every array given, optional ones included), and every later argument whose
conversion can run Python code (the hooks), each function runs in its own child
process; under the sanitizer build a memory error aborts the child, and fails
the test too. A PointIndex keeps its point array: resizing it after the index
is built, or while a query converts its arguments, must be refused too.

For a dtype change, base, tool and the optional input arrays (seeds,
joint_limits, limits) are hooks only, not victims: the body converts them
itself and reads the value they have then."""
import pathlib
import textwrap

import pytest

from conftest import run_child
from frame_modules import cases_of_kind, short_name

TESTS = str(pathlib.Path(__file__).parent)


def _batch_functions():
    # A function with a single argument has no later argument to convert.
    for case in cases_of_kind("batch"):
        for fname, factory in case.FUNCTIONS.items():
            if len(factory()) >= 2:
                yield pytest.param(case.__name__.rsplit(".", 1)[1], fname, id=f"{short_name(case)}.{fname}")


CHILD = r'''
import importlib, itertools, math, warnings
import numpy as np
warnings.simplefilter("error")
from frame_modules import case_function, rendered_parameters
case = importlib.import_module("sweep.{case}")
module = importlib.import_module(case.MODULE)
head, _, method = {fname!r}.partition(".")
fn = case_function(case, {fname!r})
proto = case.FUNCTIONS[{fname!r}]()
names = list(proto)

def fresh():
    # Copies of one set of good values: outputs made with np.empty hold the
    # same bytes in every call, so unwritten slots compare equal too.
    return [v.copy() if isinstance(v, np.ndarray) else v for v in proto.values()]

def array_parameters():
    """Which parameters pybind11 converts as arrays, from the rendered signature."""
    params = rendered_parameters(fn)
    assert len(params) == len(names), (params, names)
    return {{i for i, p in enumerate(params) if "ArrayLike" in p}}

def flat(result):
    if isinstance(result, (tuple, list)):
        return [x for r in result for x in flat(r)]
    return [result]

from result_equality import same

def regrow(arr):
    """Sets arr's dtype in place to another element size over the same bytes:
    int8 for wider elements (8x the extent), a wider one for single bytes;
    then moves the change of extent to the first axis."""
    rest = arr.shape[1:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if arr.itemsize > 1:
            arr.dtype = np.int8
        else:
            last = arr.shape[-1]
            arr.dtype = next((np.dtype(f"i{{w}}") for w in (8, 4, 2) if last % w == 0), np.dtype(f"V{{last}}"))
    inner = math.prod(rest)
    if rest and arr.size % inner == 0:
        arr.resize((arr.size // inner,) + rest)

def hook(value, run):
    """An object converting to `value` whose conversion calls run() first."""
    if isinstance(value, np.ndarray):
        class Hook:
            def __array__(self, dtype=None, copy=None):
                run()
                return value if dtype is None else value.astype(dtype)
    elif isinstance(value, bool):
        class Hook:
            def __bool__(self):
                run()
                return value
    elif isinstance(value, int):
        class Hook:
            def __index__(self):
                run()
                return value
    elif isinstance(value, float):
        class Hook:
            def __float__(self):
                run()
                return value
    else:
        assert isinstance(value, str), f"no hook for {{value!r}}"
        return None  # a str converts without running Python code
    return Hook()

def outcome_of(f, args):
    try:
        return f(*args), None
    except Exception as e:
        return None, e

def outcome(args):
    return outcome_of(fn, args)

# Victims: the array parameters, and the caller's outputs (the arrays the call
# returns as they were passed).
plain_args = fresh()
plain, err = outcome(plain_args)
assert err is None, err
returned = flat(plain)
outputs = {{i for i, v in enumerate(plain_args) if isinstance(v, np.ndarray) and any(r is v for r in returned)}}
given = {{i for i, v in enumerate(proto.values()) if isinstance(v, np.ndarray)}}
victims = sorted((array_parameters() | outputs) & given)

def resized_shape(arr, grow):
    """The victim's shape with its first axis grown or shrunk (the memory moves or is cut)."""
    first, rest = arr.shape[0], arr.shape[1:]
    return ((first * 64 + 64) if grow else max(first // 2, 1 if first > 1 else 0),) + rest

# Forty subclasses: NumPy keeps a link of a view's chain of bases per change of type.
CHAIN = [type(f"Link{{i}}", (np.ndarray,), {{}}) for i in range(40)]

def through(arr, via):
    """What the call is handed for arr: arr itself, an array over a memoryview of
    it (whose base is the memoryview), or a view forty subclass links down."""
    if via == "memoryview":
        return np.asarray(memoryview(arr))
    if via == "chain":
        for link in CHAIN:
            arr = arr.view(link)
    return arr

VIAS = ("array", "memoryview", "chain")

class Route:
    """Hands the call an array that it alone keeps besides (through `via`);
    records that it did."""
    def __init__(self, arr, via="array"):
        self.held, self.converted, self.via = [arr], False, via
    def __array__(self, dtype=None, copy=None):
        self.converted = True
        return through(self.held[0], self.via)
    def resize_alone(self, shape):
        """Resizes the array as its only other holder: True when NumPy refuses."""
        try:
            self.held.pop().resize(shape, refcheck=True)
            return False
        except ValueError:
            return True

tried, failures = 0, []

def judge(where, message, ran, err, got, expected, inert_err, refused=None):
    global tried
    tried += 1
    if inert_err is not None:
        failures.append(f"{{where}}: the inert call raised {{inert_err!r}}")
    elif not ran:
        failures.append(f"{{where}}: the hook never ran")
    elif err is not None:
        if refused or not (type(err) is RuntimeError and str(err) == message):
            failures.append(f"{{where}}: {{type(err).__name__}}: {{err}}")
    elif not same(got, expected):
        failures.append(f"{{where}}: a result other than the plain call's")

for v in victims:
    for a in range(v + 1, len(names)):
        args = fresh()
        ran = []
        def change(victim=args[v]):
            if not ran:
                ran.append(True)
                regrow(victim)
        hooked = hook(args[a], change)
        if hooked is None:
            continue
        args[a] = hooked
        inert_args = fresh()
        inert_args[a] = hook(inert_args[a], lambda: None)
        expected, inert_err = outcome(inert_args)
        got, err = outcome(args)
        judge(f"{{names[v]}} changed by {{names[a]}}", f"{{names[v]}} was changed during the call", ran, err, got,
              expected, inert_err)

# Resizes: every array given, by every later argument, grown and shrunk, the
# array handed over as it is, through a memoryview, or down a chain of views.
resize_victims = [i for i in sorted(given) if np.ndim(proto[names[i]]) > 0]
for v in resize_victims:
    for a in range(v + 1, len(names)):
        for grow, via in itertools.product((True, False), VIAS):
            args = fresh()
            shape = resized_shape(args[v], grow)
            route = Route(args[v], via)
            args[v] = route
            ran, refused = [], []
            def change(route=route, shape=shape):
                if ran or not route.converted:
                    return  # not taken yet: resizing it then is the caller's own business
                ran.append(True)
                refused.append(route.resize_alone(shape))
            hooked = hook(args[a], change)
            if hooked is None:
                continue
            args[a] = hooked
            got, err = outcome(args)
            if not ran:
                continue  # the hook ran before the victim was converted
            inert_args = fresh()
            inert_args[a] = hook(inert_args[a], lambda: None)
            expected, inert_err = outcome(inert_args)
            where = f"{{names[v]}} ({{via}}) {{'grown' if grow else 'shrunk'}} by {{names[a]}}"
            # An array the body copied and let go of (a transform) may be resized;
            # one it converted as a parameter or output, it holds to the end.
            if not refused[0] and v in victims:
                failures.append(f"{{where}}: NumPy resized an array the call holds")
            judge(where, f"{{names[v]}} was changed during the call", ran, err, got, expected, inert_err,
                  refused[0])

if method:
    # The index keeps its points: resizing them is refused once it is built,
    # and while a query converts Q or k.
    build_args = case.FUNCTIONS[head]()
    (x_name, X), = build_args.items()
    for hook_at in [None] + list(range(len(names))):
        for grow, via in itertools.product((True, False), VIAS):
            route = Route(X.copy(), via)
            shape = resized_shape(X, grow)
            index = getattr(module, head)(route)
            ran, refused = [], []
            def change(route=route, shape=shape):
                if not ran:
                    ran.append(True)
                    refused.append(route.resize_alone(shape))
            args = fresh()
            if hook_at is None:
                change()
            else:
                args[hook_at] = hook(args[hook_at], change)
            got, err = outcome_of(getattr(index, method), args)
            expected, inert_err = outcome_of(getattr(getattr(module, head)(X.copy()), method), fresh())
            where = f"kept {{x_name}} ({{via}}) {{'grown' if grow else 'shrunk'}} " + (
                "after the build" if hook_at is None else f"by {{names[hook_at]}}")
            if not refused or not refused[0]:
                failures.append(f"{{where}}: NumPy resized the array the index keeps")
            judge(where, "", ran, err, got, expected, inert_err, True)
print("tried", tried)
for line in failures:
    print("FAIL", line)
'''


@pytest.mark.parametrize("case,fname", list(_batch_functions()))
def test_array_dtype_changed_by_a_later_argument(case, fname):
    code = f"import sys; sys.path.insert(0, {TESTS!r})\n" + textwrap.dedent(CHILD.format(case=case, fname=fname))
    proc = run_child(code, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("tried ") and int(lines[0].split()[1]) > 0, proc.stdout
    failures = [line for line in lines[1:] if line.startswith("FAIL")]
    assert not failures, "\n".join(failures)
