import inspect
import json
import traceback

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view

from quillnest.accel import _seqpatch as sp

MOD = "quillnest.accel._seqpatch"
READ_ONLY = "buffer source array is read-only"


# ---------------------------------------------------------------- oracles

def im2col1d_oracle(X, k, s, p):
    T = X.shape[1]
    Xp = np.pad(X, ((0, 0), (p, p), (0, 0))) if p > 0 else X[:, :T + 2 * p]
    OT = (Xp.shape[1] - k) // s + 1
    if k == 0:
        return np.zeros((X.shape[0] * OT, 0)), OT
    win = sliding_window_view(Xp, k, axis=1)[:, ::s]          # (N, OT, C, k)
    return win.transpose(0, 1, 3, 2).reshape(X.shape[0] * OT, k * X.shape[2]), OT


def col2im1d_oracle(cols, shape, k, s, p):
    """Scatter-add in (n, t, k, c) order, as np.add.at applies repeated indices in order."""
    N, T, C = shape
    Tp = T + 2 * p
    dX = np.zeros((N, Tp, C))
    if k > 0:
        OT = (Tp - k) // s + 1
        n, t, i, c = np.meshgrid(np.arange(N), np.arange(OT), np.arange(k), np.arange(C), indexing="ij")
        np.add.at(dX, (n, t * s + i, c), cols[:N * OT, :k * C].reshape(N, OT, k, C))
    return dX[:, p:-p] if p > 0 else dX


def batch(shape, seed=0):
    return np.random.default_rng(seed).normal(size=shape)


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# ---------------------------------------------------------------- the module and its functions

def test_module_and_function_objects():
    assert sp.__doc__ == "Kernels for one-dimensional convolution packing and unpacking."
    assert sp.np is np
    names = [n for n, v in vars(sp).items() if callable(v) and not n.startswith("_") and n != "np"]
    assert names == ["im2col1d", "col2im1d"]
    for name, params in (("im2col1d", ["X", "kernel_size", "stride", "pad"]),
                         ("col2im1d", ["cols", "shape", "kernel_size", "stride", "pad"])):
        fn = getattr(sp, name)
        assert fn.__name__ == fn.__qualname__ == name and fn.__module__ == MOD
        assert fn.__doc__ is None and fn.__defaults__ == (1, 0)
        assert list(inspect.signature(fn).parameters) == params


@pytest.mark.parametrize("call,exc,message", [
    (lambda: sp.im2col1d(np.zeros((1, 3, 1))), TypeError, "im2col1d() takes at least 2 positional arguments (1 given)"),
    (lambda: sp.col2im1d(np.zeros((1, 1)), (1, 1, 1), 1, 1, 0, 0), TypeError,
     "col2im1d() takes at most 5 positional arguments (6 given)"),
    (lambda: sp.im2col1d([[[0.0]]], 1), TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: sp.im2col1d(np.zeros((3, 1)), 1), ValueError, "Buffer has wrong number of dimensions (expected 3, got 2)"),
    (lambda: sp.col2im1d(np.zeros((1, 1), np.float32), (1, 1, 1), 1), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (lambda: sp.im2col1d(np.zeros((1, 3, 1)), 2**31), OverflowError, "value too large to convert to int"),
    (lambda: sp.im2col1d(None, 1, "x"), TypeError, "an integer is required"),
])
def test_frame_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_failure_names_the_function():
    with pytest.raises(ValueError) as info:
        sp.im2col1d(np.zeros((1, 3, 1)), 1, 0)
    names = [(f.name, f.filename) for f in traceback.extract_tb(info.value.__traceback__)]
    assert (f"{MOD}.im2col1d", "quillnest/accel/_seqpatch") in names


# ---------------------------------------------------------------- against the oracles

GEOMETRIES = [
    # (N, T, C), kernel_size, stride, pad
    ((2, 4, 2), 3, 1, 0),
    ((2, 3, 2), 3, 1, 1),      # row 0 reads C zeros, then steps 0 and 1
    ((1, 9, 3), 4, 2, 0),      # T - k = 5 with stride 2: the last step is ignored
    ((3, 5, 2), 5, 1, 0),      # one window per sequence: each row is the sequence flattened
    ((2, 8, 1), 2, 3, 0),      # stride larger than the kernel skips steps
    ((2, 7, 2), 3, 2, 2),
    ((2, 7, 2), 2, 1, -2),     # negative pad: windows over the first T - 4 steps
    ((2, 5, 3), 0, 2, 1),      # zero-step windows: no columns, OT = (T + 2p) / s + 1
]


@pytest.mark.parametrize("shape,k,s,p", GEOMETRIES)
def test_im2col1d_matches_sliding_windows(shape, k, s, p):
    X = batch(shape)
    cols, OT = sp.im2col1d(X, k, s, p)
    want, want_ot = im2col1d_oracle(X, k, s, p)
    assert OT == want_ot and type(OT) is int
    assert cols.dtype == np.float64 and cols.flags.c_contiguous and cols.shape == want.shape
    np.testing.assert_array_equal(cols, want)
    # any layout is read through its strides
    np.testing.assert_array_equal(sp.im2col1d(np.asfortranarray(X), k, s, p)[0], want)
    np.testing.assert_array_equal(sp.im2col1d(np.repeat(X, 2, axis=1)[:, ::2], k, s, p)[0], want)


@pytest.mark.parametrize("shape,k,s,p", GEOMETRIES)
def test_col2im1d_matches_scatter_add(shape, k, s, p):
    rows, width = im2col1d_oracle(np.zeros(shape), k, s, p)[0].shape
    cols = batch((rows, width), seed=1)
    dX = sp.col2im1d(cols, shape, k, s, p)
    want = col2im1d_oracle(cols, shape, k, s, p)
    assert dX.shape == want.shape
    np.testing.assert_array_equal(dX, want)
    np.testing.assert_array_equal(sp.col2im1d(np.asfortranarray(cols), list(shape), k, s, p), want)
    if p > 0:
        assert dX.base is not None and dX.base.shape == (shape[0], shape[1] + 2 * p, shape[2])
    else:
        assert dX.flags.c_contiguous and dX.flags.owndata


@pytest.mark.parametrize("shape,k,s,p", GEOMETRIES[:6])
def test_col2im1d_is_the_adjoint_of_im2col1d(shape, k, s, p):
    X = batch(shape, seed=2)
    cols, _ = sp.im2col1d(X, k, s, p)
    Y = batch(cols.shape, seed=3)
    lhs = np.dot(cols.ravel(), Y.ravel())
    rhs = np.dot(X.ravel(), sp.col2im1d(Y, shape, k, s, p).ravel())
    assert lhs == pytest.approx(rhs, rel=1e-12, abs=1e-12)


def test_small_cases():
    # 1, 2, 1 windows over length 3
    np.testing.assert_array_equal(sp.col2im1d(np.ones((2, 2)), (1, 3, 1), 2).ravel(), [1, 2, 1])
    cols, OT = sp.im2col1d(np.arange(8.0).reshape(1, 4, 2), 3)
    assert OT == 2 and cols[1].tolist() == [2, 3, 4, 5, 6, 7]
    # shapes: list, integer array, extra item
    for shape in ((1, 3, 1), [1, 3, 1], np.array([1, 3, 1]), (1, 3, 1, 5)):
        np.testing.assert_array_equal(sp.col2im1d(np.ones((2, 2)), shape, 2), [[[1], [2], [1]]])
    # kernel_size 0 reads nothing: any cols, zeros back
    assert not sp.col2im1d(np.zeros((0, 0)), (2, 5, 3), 0).any()


def test_empty_batches():
    cols, OT = sp.im2col1d(np.zeros((0, 6, 2)), 3)
    assert cols.shape == (0, 6) and OT == 4
    cols, OT = sp.im2col1d(np.zeros((2, 6, 0)), 3, 1, 1)
    assert cols.shape == (12, 0) and OT == 6
    assert sp.col2im1d(np.zeros((0, 6)), (0, 6, 2), 3).shape == (0, 6, 2)
    assert not sp.col2im1d(np.zeros((8, 0)), (2, 6, 0), 3).size


def test_read_only_inputs():
    X = read_only(batch((1, 5, 2)))
    with pytest.raises(ValueError, match=READ_ONLY):
        sp.im2col1d(X, 2)
    sp.im2col1d(X, 2, 1, 1)
    sp.im2col1d(X[:, ::-1], 2)
    with pytest.raises(ValueError, match=READ_ONLY):
        sp.col2im1d(read_only(np.zeros((4, 4))), (1, 5, 2), 2)


class NumpyRecorder:
    TRACKED = {"ascontiguousarray", "pad", "empty", "zeros"}

    def __init__(self, tamper=None):
        self.calls, self.tamper = [], tamper

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name not in self.TRACKED:
            return attr

        def recorded(*args, **kwargs):
            self.calls.append(name)
            result = attr(*args, **kwargs)
            return self.tamper(name, result) if self.tamper else result
        return recorded


@pytest.mark.parametrize("call,calls,error", [
    (lambda: sp.im2col1d(batch((1, 5, 2)), 2), ["ascontiguousarray", "empty"], None),
    (lambda: sp.im2col1d(batch((1, 5, 2)), 2, 1, 1), ["ascontiguousarray", "pad", "empty"], None),
    (lambda: sp.im2col1d(read_only(batch((1, 5, 2))), 2), ["ascontiguousarray", "empty"], READ_ONLY),
    (lambda: sp.im2col1d(batch((1, 5, 2)), 8, 1, 1), [], "kernel_size must not exceed the padded length"),
    (lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5, 2), 2), ["zeros"], None),
    (lambda: sp.col2im1d(read_only(np.zeros((4, 4))), (1, 5, 2), 2), ["zeros"], READ_ONLY),
    (lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5, 2), 2, 1, -3), ["zeros"], "negative dimensions"),
])
def test_numpy_calls_in_order(monkeypatch, call, calls, error):
    recorder = NumpyRecorder()
    monkeypatch.setattr(sp, "np", recorder)
    if error is None:
        call()
    else:
        with pytest.raises(ValueError, match=error):
            call()
    assert recorder.calls == calls


@pytest.mark.parametrize("victim", ["ascontiguousarray", "pad", "empty", "zeros"])
def test_arrays_from_a_replaced_np_are_checked(monkeypatch, victim):
    monkeypatch.setattr(sp, "np", NumpyRecorder(lambda name, a: a[:1, :1] if name == victim else a))
    call = (lambda: sp.col2im1d(np.zeros((12, 4)), (2, 5, 2), 2, 1, 1)) if victim == "zeros" else (
        lambda: sp.im2col1d(batch((2, 5, 2)), 2, 1, 1))
    with pytest.raises(ValueError, match="np returned an array of an unexpected shape"):
        call()


# ---------------------------------------------------------------- refused calls

@pytest.mark.parametrize("call,exc,message", [
    (lambda: sp.im2col1d(np.zeros((1, 5, 2)), -1), ValueError, "kernel_size must be non-negative"),
    (lambda: sp.im2col1d(np.zeros((1, 5, 2)), 2, 0), ValueError, "stride must be at least 1"),
    (lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5, 2), -2), ValueError, "kernel_size must be non-negative"),
    (lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5, 2), 2, -1), ValueError, "stride must be at least 1"),
    (lambda: sp.im2col1d(np.zeros((1, 5, 2)), 6), ValueError,
     "kernel_size must not exceed the padded length T + 2*pad"),
    (lambda: sp.im2col1d(np.zeros((1, 5, 2)), 0, 1, -3), ValueError,
     "kernel_size must not exceed the padded length T + 2*pad"),
    (lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5, 2), 8, 1, 1), ValueError,
     "kernel_size must not exceed the padded length T + 2*pad"),
    (lambda: sp.col2im1d(np.zeros((3, 4)), (1, 5, 2), 2), ValueError,
     "cols must have at least N*OT rows and kernel_size*C columns"),
    (lambda: sp.col2im1d(np.zeros((4, 3)), (1, 5, 2), 2), ValueError,
     "cols must have at least N*OT rows and kernel_size*C columns"),
    (lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5), 2), IndexError, "tuple index out of range"),
    (lambda: sp.col2im1d(np.zeros((4, 4)), [1], 2), IndexError, "list index out of range"),
    (lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5, None), 2), TypeError, "an integer is required"),
    (lambda: sp.col2im1d(np.zeros((1, 1)), (1, 2**63 - 1, 1), 1, 1, 1), MemoryError, ""),
])
def test_refused_calls(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_larger_cols_read_leading_block():
    cols = batch((7, 6), seed=4)
    np.testing.assert_array_equal(sp.col2im1d(cols, (1, 5, 2), 2), col2im1d_oracle(cols, (1, 5, 2), 2, 1, 0))


HOSTILE = r'''
import json
import numpy as np
from quillnest.accel import _seqpatch as sp
cases = {
    "stride 0": lambda: sp.col2im1d(np.zeros((4, 4)), (1, 5, 2), 2, 0),
    "kernel past the data": lambda: sp.col2im1d(np.zeros((1, 10**6)), (1, 3, 1), 10**5),
    "cols far too small": lambda: sp.col2im1d(np.zeros((1, 1)), (1000, 1000, 8), 3),
    "two negative counts": lambda: sp.im2col1d(np.zeros((1, 1, 1)), 3, 1, -1),
}
out = {}
for name, call in cases.items():
    try:
        call()
        out[name] = "returned"
    except Exception as exc:
        out[name] = type(exc).__name__
print(json.dumps(out))
'''


def test_hostile_arguments_are_refused(child):
    proc = child(HOSTILE)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == dict.fromkeys(
        ["stride 0", "kernel past the data", "cols far too small", "two negative counts"], "ValueError")


@pytest.mark.parametrize("pad,names", [
    # np.pad(np.ascontiguousarray(X, dtype=np.float64), ...): the callee is read before its argument is made
    (1, ["pad", "ascontiguousarray", "float64", "empty", "float64"]),
    (0, ["ascontiguousarray", "float64", "empty", "float64"]),
])
def test_im2col1d_reads_np_in_expression_order(np_reads, pad, names):
    read = np_reads(sp)
    sp.im2col1d(batch((1, 5, 2)), 2, 1, pad)
    assert read == names
