"""The interpreter-level frame as _armchain shows it: its namespace and function
objects, argument matching, typed array and scalar parameters, writable views,
traceback entries and `np` lookups. What every interpreter-level module shows
alike (import steps, re-import, signatures, leaks) is in tests/test_interpreter_frame.py."""
import inspect
import warnings

import numpy as np
import pytest

from quillnest.robotics import _armchain as ac

MODULE = "quillnest.robotics._armchain"
FUNCTIONS = ["quaternion_to_matrix", "matrix_to_quaternion", "matrix_to_euler", "invert_transform",
             "transform_points", "forward_kinematics_dh", "forward_kinematics_batch_dh", "geometric_jacobian_dh",
             "geometric_jacobian_batch_dh"]
CHAIN = "a, alpha, d, theta, joint_type, offset, q, base=None, tool=None"


def chain(n=3):
    return dict(a=np.ones(n), alpha=np.ones(n), d=np.ones(n), theta=np.ones(n),
                joint_type=np.ones(n, dtype=np.int8), offset=np.ones(n))


# ---------------------------------------------------------------------------
# Module and function objects.

def test_module_namespace():
    assert ac.__doc__ == "Accelerated routines for the hot paths of robotics kinematics."
    # the functions are created in this order
    assert [name for name in vars(ac) if name in FUNCTIONS] == FUNCTIONS
    assert not hasattr(ac, "_as_transform") and not hasattr(ac, "_matmul4")


DOCS = {
    "forward_kinematics_dh": "Compute forward kinematics for packed DH parameters.",
    "forward_kinematics_batch_dh": "Compute end-effector transforms for a batch of DH configurations.",
    "geometric_jacobian_dh": "Compute the geometric Jacobian for packed DH parameters.",
    "geometric_jacobian_batch_dh": "Compute geometric Jacobians for a batch of DH configurations.",
}


@pytest.mark.parametrize("name,signature,defaults", [
    ("quaternion_to_matrix", "(q)", None),
    ("matrix_to_quaternion", "(R)", None),
    ("matrix_to_euler", "(R)", None),
    ("invert_transform", "(T)", None),
    ("transform_points", "(T, points)", None),
    ("forward_kinematics_dh", f"({CHAIN}, return_frames=True)", (None, None, True)),
    ("forward_kinematics_batch_dh", f"({CHAIN})", (None, None)),
    ("geometric_jacobian_dh", f"({CHAIN})", (None, None)),
    ("geometric_jacobian_batch_dh", f"({CHAIN})", (None, None)),
])
def test_function_objects(name, signature, defaults):
    # The four chain functions document themselves; the conversions carry no docstring.
    f = getattr(ac, name)
    assert f.__name__ == f.__qualname__ == name
    assert f.__module__ == MODULE and f.__doc__ == DOCS.get(name)
    assert f.__defaults__ == defaults
    sig = inspect.signature(f)
    assert str(sig) == signature
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert f.__parameters__ == tuple(sig.parameters)


# ---------------------------------------------------------------------------
# Argument matching: messages and their order.

T4 = np.eye(4)


@pytest.mark.parametrize("call,message", [
    (lambda: ac.transform_points(T4), "transform_points() takes exactly 2 positional arguments (1 given)"),
    (lambda: ac.quaternion_to_matrix(), "quaternion_to_matrix() takes exactly 1 positional argument (0 given)"),
    (lambda: ac.quaternion_to_matrix(1, 2), "quaternion_to_matrix() takes exactly 1 positional argument (2 given)"),
    (lambda: ac.forward_kinematics_dh(a=np.ones(1), alpha=np.ones(1)),
     "forward_kinematics_dh() takes at least 7 positional arguments (2 given)"),
    (lambda: ac.forward_kinematics_dh(*range(11)), "forward_kinematics_dh() takes at most 10 positional arguments (11 given)"),
    (lambda: ac.forward_kinematics_dh(1, 2, 3, theta=5, joint_type=6, q=7),
     "forward_kinematics_dh() takes at least 7 positional arguments (5 given)"),
    (lambda: ac.quaternion_to_matrix([1, 0], q=2), "quaternion_to_matrix() got multiple values for keyword argument 'q'"),
    (lambda: ac.quaternion_to_matrix([1, 0], w=2), "quaternion_to_matrix() got an unexpected keyword argument 'w'"),
    # surplus positionals are reported before any keyword
    (lambda: ac.quaternion_to_matrix(1, 2, w=3), "quaternion_to_matrix() takes exactly 1 positional argument (2 given)"),
    # the first offending keyword in call order
    (lambda: ac.transform_points(T4, zz=1, T=2), "transform_points() got an unexpected keyword argument 'zz'"),
    (lambda: ac.transform_points(T4, T=2, zz=1), "transform_points() got multiple values for keyword argument 'T'"),
    # unknown keyword before missing required ones
    (lambda: ac.transform_points(zz=1), "transform_points() got an unexpected keyword argument 'zz'"),
])
def test_argument_matching_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert info.traceback[-1].name.endswith(message.split("(")[0])


def test_keywords_given_as_a_dict_follow_the_same_rules():
    kwargs = {"T": T4, "points": np.zeros(3)}
    np.testing.assert_array_equal(ac.transform_points(**kwargs), np.zeros(3))
    with pytest.raises(TypeError, match=r"^transform_points\(\) got an unexpected keyword argument 'pts'$"):
        ac.transform_points(T4, **{"pts": 1})
    with pytest.raises(TypeError, match="keywords must be strings"):
        ac.transform_points(T4, **{1: 2})


def test_every_parameter_can_be_passed_by_keyword():
    args = dict(chain(), q=np.ones(3), base=None, tool=None, return_frames=False)
    T = ac.forward_kinematics_dh(**dict(reversed(list(args.items()))))
    np.testing.assert_array_equal(T, ac.forward_kinematics_dh(*args.values()))


# ---------------------------------------------------------------------------
# Conversions, type tests and typed buffers, in the frame's order.

def call_fk(**changes):
    args = dict(chain(), q=np.ones(3))
    args.update(changes)
    return ac.forward_kinematics_dh(**args)


@pytest.mark.parametrize("changes,error,message", [
    (dict(a=[1.0, 1.0, 1.0]), TypeError, "Argument 'a' has incorrect type (expected numpy.ndarray, got list)"),
    (dict(alpha=None), TypeError, "Argument 'alpha' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (dict(q=1.5), TypeError, "Argument 'q' has incorrect type (expected numpy.ndarray, got float)"),
    (dict(a=np.ones((3, 1))), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(a=np.ones((3, 1), dtype=np.float32)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(a=np.array(1.0)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 0)"),
    (dict(d=np.ones(3, dtype=">f8")), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    (dict(d=np.ones(3, dtype=">i4")), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    (dict(d=np.ones((3, 1), dtype=">i4")), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(theta=np.ones(3, dtype=np.int64)), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (dict(theta=np.ones(3, dtype=np.int32)), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'int'"),
    (dict(theta=np.ones(3, dtype=np.complex128)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'complex double'"),
    (dict(theta=np.ones(3, dtype=object)), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got Python object"),
    (dict(theta=np.ones(3, dtype=bool)), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'bool'"),
    # NumPy exports byte strings with a repeat count ("5s"); the element is still a string
    (dict(theta=np.zeros(3, dtype="S5")), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got a string"),
    (dict(joint_type=np.zeros(3, dtype="S1")), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got a string"),
    (dict(theta=np.zeros(3, dtype=[("x", "f8")])), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got a struct"),
    # an element of the right kind but another size is a dtype mismatch too
    (dict(offset=np.ones(3, dtype=np.float32)), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (dict(offset=np.ones(3, dtype=np.longdouble)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long double'"),
    (dict(joint_type=np.ones(3, dtype=np.uint8)), ValueError,
     "Buffer dtype mismatch, expected 'ITYPE_t' but got 'unsigned char'"),
    (dict(joint_type=np.ones(3, dtype=bool)), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'bool'"),
    (dict(joint_type=np.ones(3)), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'double'"),
    (dict(joint_type=np.ones(3, dtype=np.int64)), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'long'"),
    (dict(joint_type=np.ones(3, dtype=np.int32)), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'"),
    (dict(joint_type=np.ones(3, dtype=np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'ITYPE_t' but got 'float'"),
    (dict(joint_type=np.ones(3, dtype=np.float16)), ValueError,
     "Buffer dtype mismatch, expected 'ITYPE_t' but got unparsable format string"),
])
def test_typed_array_parameters(changes, error, message):
    with pytest.raises(error) as info:
        call_fk(**changes)
    assert str(info.value) == message
    assert info.traceback[-1].name == f"{MODULE}.forward_kinematics_dh"


def test_datetime_arrays_fail_with_numpys_own_buffer_error():
    with pytest.raises(ValueError, match="cannot include dtype"):
        call_fk(theta=np.zeros(3, dtype="M8[s]"))


def test_type_tests_run_in_parameter_order_before_any_buffer():
    # a float32 `a` (a buffer failure) and a list `d` (a type failure): the type test wins.
    with pytest.raises(TypeError, match="Argument 'd'"):
        call_fk(a=np.ones(3, dtype=np.float32), d=[1, 2, 3])
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        call_fk(a=np.ones((3, 1)), alpha=np.ones(3, dtype=np.float32))


def test_flag_conversion_comes_before_type_tests():
    with pytest.raises(ValueError, match="ambiguous"):
        call_fk(a=[1, 2, 3], return_frames=np.ones(2))


def test_arrays_subclasses_views_and_read_only_arrays_are_accepted():
    class Sub(np.ndarray):
        pass

    expected = call_fk()[0]
    ro = np.ones(3)
    ro.flags.writeable = False
    column = np.ones((3, 4))[:, 1]
    np.testing.assert_array_equal(call_fk(a=np.ones(3).view(Sub), d=ro, theta=column[::-1])[0], expected)
    unaligned = np.frombuffer(b"\0" + np.ones(3).tobytes(), dtype=np.float64, offset=1)
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(call_fk(alpha=unaligned)[0], expected)


# ---------------------------------------------------------------------------
# Scalar parameters (int32, float64, flag): _armchain has only a flag, so the
# int32 and float64 conversions are shown through _pathsample and _horizonsim.

class IndexOnly:
    def __index__(self):
        return 3


class IntReturning:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatReturning:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def num_samples(value):
    from quillnest.robotics import _pathsample
    return _pathsample.sample_joint_trajectory([0.0], [1.0], 1.0, value)[0].shape[0]


@pytest.mark.parametrize("value,expected", [
    (5, 5), (True, 1), (3.99, 3), (np.int64(4), 4), (np.float32(4.5), 4), (IntReturning(2), 2),
])
def test_int32_parameter_accepts_ints_and_truncates_through_int(value, expected):
    assert num_samples(value) == expected


@pytest.mark.parametrize("value,error,message", [
    (2**31, OverflowError, "value too large to convert to int"),
    (-2**31 - 1, OverflowError, "value too large to convert to int"),
    (IntReturning(2**40), OverflowError, "value too large to convert to int"),
    (2**40, OverflowError, "value too large to convert to int"),
    # beyond the platform's long: the interpreter's own conversion error
    (2**63, OverflowError, "Python int too large to convert to C long"),
    (IntReturning(-2**70), OverflowError, "Python int too large to convert to C long"),
    ("5", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (IndexOnly(), TypeError, "an integer is required"),
    (IntReturning("x"), TypeError, "__int__ returned non-int (type str)"),
    (IntReturning(1.5), TypeError, "__int__ returned non-int (type float)"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
])
def test_int32_parameter_errors(value, error, message):
    with pytest.raises(error) as info:
        num_samples(value)
    assert str(info.value) == message
    assert info.traceback[-1].name == "quillnest.robotics._pathsample.sample_joint_trajectory"


def test_int32_from_a_strict_int_subclass_warns_and_is_used():
    text = ("__int__ returned non-int (type bool).  The ability to return an instance of a strict subclass of int "
            "is deprecated, and may be removed in a future version of Python.")
    with pytest.warns(DeprecationWarning) as record:
        assert num_samples(IntReturning(True)) == 1
    assert [str(w.message) for w in record] == [text]
    # turned into an error, the warning ends the call
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="strict subclass of int"):
            num_samples(IntReturning(True))


def sampled_duration(value):
    from quillnest.robotics import _pathsample
    return _pathsample.sample_joint_trajectory([0.0], [1.0], value, 2, "cubic")[0][-1]


@pytest.mark.parametrize("value,expected", [
    (2.5, 2.5), (2, 2.0), (True, 1.0), (FloatReturning(0.75), 0.75), (IndexOnly(), 3.0), (np.float32(0.5), 0.5),
])
def test_float64_parameter_conversions(value, expected):
    assert sampled_duration(value) == expected


@pytest.mark.parametrize("value,error,message", [
    ("1.0", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    (FloatReturning("x"), TypeError, "FloatReturning.__float__ returned non-float (type str)"),
    (2**1024, OverflowError, "int too large to convert to float"),
])
def test_float64_parameter_errors_are_the_interpreters(value, error, message):
    with pytest.raises(error) as info:
        sampled_duration(value)
    assert str(info.value) == message


def test_float64_parameter_takes_non_finite_values():
    from quillnest.control import _horizonsim
    with np.errstate(all="ignore"):
        A, B = _horizonsim.finite_difference_jacobian(lambda x, u: x + u, np.ones(1), np.ones(1), float("inf"))
    assert A.shape == B.shape == (1, 1)


def test_scalars_are_converted_in_parameter_order_before_any_array_test():
    from quillnest.control import _horizonsim
    # `x` is a list (a type-test failure), `eps` a string (a conversion failure): the conversion wins.
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        _horizonsim.finite_difference_jacobian(None, [1.0], np.zeros(1), "e")
    from quillnest.robotics import _pathsample
    # duration before num_samples
    with pytest.raises(TypeError, match="^must be real number, not str$"):
        _pathsample.sample_joint_trajectory([0.0], [1.0], "d", "n")


class Falsy:
    def __len__(self):
        return 0


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("value,frames", [
    (True, True), (False, False), (None, False), (0, False), ("", False), ([], False), (Falsy(), False),
    (np.bool_(False), False), (1, True), ("x", True), ([0], True), (np.ones(1), True),
])
def test_flag_parameter_takes_the_truth_value(value, frames):
    result = ac.forward_kinematics_dh(**chain(), q=np.ones(3), return_frames=value)
    assert isinstance(result, tuple) == frames


def test_flag_parameter_truth_errors_pass_through():
    with pytest.raises(ZeroDivisionError, match="^no truth$") as info:
        ac.forward_kinematics_dh(**chain(), q=np.ones(3), return_frames=NoTruth())
    # the caller's __bool__ is the innermost entry, the function's entry the one around it
    assert [e.name for e in info.traceback[-2:]] == [f"{MODULE}.forward_kinematics_dh", "__bool__"]


# ---------------------------------------------------------------------------
# Writable typed views: the arrays the functions write are requested writable.

class ReadOnlyEmpty:
    def __getattr__(self, name):
        return getattr(np, name)

    @staticmethod
    def _read_only(made):
        made.flags.writeable = False
        return made

    def empty(self, *args, **kwargs):
        return self._read_only(np.empty(*args, **kwargs))

    def eye(self, *args, **kwargs):
        return self._read_only(np.eye(*args, **kwargs))


@pytest.mark.parametrize("call", [
    lambda: ac.quaternion_to_matrix([1.0, 0, 0, 0]),
    lambda: ac.invert_transform(np.eye(4)),
    lambda: ac.transform_points(np.eye(4), np.ones((2, 3))),
    lambda: ac.forward_kinematics_dh(**chain(), q=np.ones(3), return_frames=False),
    lambda: ac.forward_kinematics_batch_dh(**chain(), q=np.ones((2, 3))),
    lambda: ac.geometric_jacobian_batch_dh(**chain(), q=np.ones((2, 3))),
])
def test_a_read_only_array_to_be_written_fails_with_numpys_error(monkeypatch, call):
    monkeypatch.setattr(ac, "np", ReadOnlyEmpty())
    with pytest.raises(ValueError, match="read-only"):
        call()


# ---------------------------------------------------------------------------
# Traceback entries and module global lookup.

def test_traceback_entries_name_the_function_and_file():
    with pytest.raises(ValueError) as info:
        ac.forward_kinematics_dh(**chain(), q=np.ones(3), tool=np.eye(3))
    entries = info.traceback[-2:]
    assert [e.name for e in entries] == [f"{MODULE}.forward_kinematics_dh", f"{MODULE}._as_transform"]
    assert all(str(e.path).endswith("quillnest/robotics/_armchain") for e in entries)
    with pytest.raises(TypeError) as matching:
        ac.forward_kinematics_dh()
    with pytest.raises(ValueError) as body:
        ac.forward_kinematics_dh(**chain(), q=np.ones(3), base=np.eye(3))
    # one line for matching, conversions and type tests, another for each body step
    assert matching.traceback[-1].lineno != body.traceback[-1].lineno != entries[0].lineno


def test_np_is_looked_up_in_the_module_at_every_use(monkeypatch, np_reads):
    calls = np_reads(ac)
    ac.invert_transform(np.eye(4))
    assert calls == ["asarray", "float64", "eye", "float64"]
    monkeypatch.delattr(ac, "np")
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        ac.quaternion_to_matrix([1, 0, 0, 0])
    import builtins
    monkeypatch.setattr(builtins, "np", np, raising=False)
    np.testing.assert_array_equal(ac.quaternion_to_matrix([1, 0, 0, 0]), np.eye(3))


def test_np_replaced_by_another_module_is_read_like_any_module(monkeypatch):
    import types

    made = []
    fake = types.ModuleType("fake_numpy")
    fake.float64 = np.float64
    fake.asarray = np.asarray

    def eye(n, dtype=None):
        made.append("eye")
        return np.eye(n, dtype=dtype)

    fake.eye = eye
    # names missing from the namespace go through the module's own __getattr__
    fake.__getattr__ = lambda name: made.append(name) or getattr(np, name)
    monkeypatch.setattr(ac, "np", fake)
    np.testing.assert_array_equal(ac.invert_transform(np.eye(4)), np.eye(4))
    ac.forward_kinematics_dh(**chain(), q=np.ones(3))
    assert made == ["eye", "eye", "empty", "empty", "empty"]

    class Recording(types.ModuleType):
        def __getattribute__(self, name):
            made.append(name)
            return super().__getattribute__(name)

    fake.__class__ = Recording
    made.clear()
    ac.invert_transform(np.eye(4))
    assert made == ["asarray", "float64", "eye", "float64", "eye"]  # the last one the call of eye itself


def test_numpy_errors_pass_through():
    with pytest.raises(ValueError, match="could not convert string to float"):
        ac.invert_transform("abc")
    with pytest.raises(ValueError, match="inhomogeneous|sequence"):
        ac.forward_kinematics_dh(**chain(), q=np.ones(3), base=[[1, 2], [3]])
