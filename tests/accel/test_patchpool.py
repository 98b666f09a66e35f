import inspect
import json
import traceback

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided, sliding_window_view

from quillnest.accel import _patchpool as pp

MOD = "quillnest.accel._patchpool"
READ_ONLY = "buffer source array is read-only"


# ---------------------------------------------------------------- oracles

def padded_or_cropped(X, p):
    """The region of the batch the windows run over: zero-padded, or the top-left corner for p < 0."""
    if p > 0:
        return np.pad(X, ((0, 0), (p, p), (p, p), (0, 0)))
    H, W = X.shape[1:3]
    return X[:, :H + 2 * p, :W + 2 * p]


def im2col_oracle(X, kh, kw, s, p):
    win = sliding_window_view(padded_or_cropped(X, p), (kh, kw), axis=(1, 2))[:, ::s, ::s]
    N, OH, OW = win.shape[:3]
    return win.transpose(0, 1, 2, 4, 5, 3).reshape(N * OH * OW, kh * kw * X.shape[3]), OH, OW


def col2im_oracle(cols, shape, kh, kw, s, p):
    """Scatter-add in (n, oh, ow, i, j, c) order, as np.add.at applies repeated indices in order."""
    N, H, W, C = shape
    Hp, Wp = H + 2 * p, W + 2 * p
    OH, OW = (Hp - kh) // s + 1, (Wp - kw) // s + 1
    dX = np.zeros((N, Hp, Wp, C))
    n, oh, ow, i, j, c = np.meshgrid(np.arange(N), np.arange(OH), np.arange(OW), np.arange(kh), np.arange(kw),
                                     np.arange(C), indexing="ij")
    block = cols[:N * OH * OW, :kh * kw * C].reshape(N, OH, OW, kh, kw, C)
    np.add.at(dX, (n, oh * s + i, ow * s + j, c), block)
    return dX[:, p:-p, p:-p] if p > 0 else dX


def maxpool_loop(X, k, s):
    """The window scan written plainly: first strict maximum in row-major order, position 0 taken as is."""
    N, H, W, C = X.shape
    OH, OW = (H - k) // s + 1, (W - k) // s + 1
    out, arg = np.empty((N, OH, OW, C)), np.empty((N, OH, OW, C), dtype=np.intp)
    for n in range(N):
        for oh in range(OH):
            for ow in range(OW):
                for c in range(C):
                    best, idx = X[n, oh * s, ow * s, c], 0
                    for bi in range(k):
                        for bj in range(k):
                            v = X[n, oh * s + bi, ow * s + bj, c]
                            if v > best:
                                best, idx = v, bi * k + bj
                    out[n, oh, ow, c], arg[n, oh, ow, c] = best, idx
    return out, arg


def maxpool_numpy(X, k):
    """Non-overlapping pooling the NumPy way: windows to the last axis, argmax, take_along_axis."""
    N, H, W, C = X.shape
    OH, OW = H // k, W // k
    w = X[:, :OH * k, :OW * k].reshape(N, OH, k, OW, k, C).transpose(0, 1, 3, 5, 2, 4).reshape(N, OH, OW, C, k * k)
    arg = w.argmax(axis=-1)
    return np.take_along_axis(w, arg[..., None], axis=-1)[..., 0], arg


def maxpool_backward_oracle(grad, arg, shape, k, s):
    N, H, W, C = shape
    OH, OW = grad.shape[1:3]
    dX = np.zeros(shape)
    n, oh, ow, c = np.meshgrid(np.arange(N), np.arange(OH), np.arange(OW), np.arange(C), indexing="ij")
    idx = arg[:N, :OH, :OW, :C]
    np.add.at(dX, (n, oh * s + idx // k, ow * s + idx % k, c), grad[:N, :, :, :C])
    return dX


def batch(shape, seed=0):
    return np.random.default_rng(seed).normal(size=shape)


def traceback_names(exc):
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__)]


# ---------------------------------------------------------------- the module and its functions

def test_module_and_function_objects():
    assert pp.__doc__ == "Accelerated routines for convolution and max pooling."
    assert pp.np is np
    names = [n for n, v in vars(pp).items() if callable(v) and not n.startswith("_") and n != "np"]
    assert names == ["im2col", "col2im", "maxpool_forward", "maxpool_backward"]
    for name, params, defaults in (
        ("im2col", ["X", "kh", "kw", "stride", "pad"], (1, 0)),
        ("col2im", ["cols", "shape", "kh", "kw", "stride", "pad"], (1, 0)),
        ("maxpool_forward", ["X", "k", "stride"], None),
        ("maxpool_backward", ["grad", "argmax", "shape", "k", "stride"], None),
    ):
        fn = getattr(pp, name)
        assert fn.__name__ == fn.__qualname__ == name
        assert fn.__module__ == MOD
        assert fn.__doc__ is None
        assert fn.__defaults__ == defaults
        assert list(inspect.signature(fn).parameters) == params


X4 = np.zeros((1, 3, 3, 1))


@pytest.mark.parametrize("call,exc,message", [
    (lambda: pp.im2col(X4, 2), TypeError, "im2col() takes at least 3 positional arguments (2 given)"),
    (lambda: pp.im2col(X4, 2, 2, 1, 0, 1), TypeError, "im2col() takes at most 5 positional arguments (6 given)"),
    (lambda: pp.col2im(np.zeros((1, 1)), (1, 1, 1, 1), 1), TypeError,
     "col2im() takes at least 4 positional arguments (3 given)"),
    (lambda: pp.maxpool_forward(X4, 2), TypeError, "maxpool_forward() takes exactly 3 positional arguments (2 given)"),
    (lambda: pp.maxpool_backward(X4, X4, (1, 3, 3, 1), 2), TypeError,
     "maxpool_backward() takes exactly 5 positional arguments (4 given)"),
    (lambda: pp.im2col(X4, 2, 2, strid=1), TypeError, "im2col() got an unexpected keyword argument 'strid'"),
    (lambda: pp.im2col(X4.tolist(), 2, 2), TypeError,
     "Argument 'X' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: pp.im2col(None, 2, 2), TypeError, "Argument 'X' has incorrect type (expected numpy.ndarray, got NoneType)"),
    (lambda: pp.im2col(np.zeros((3, 3, 1)), 2, 2), ValueError,
     "Buffer has wrong number of dimensions (expected 4, got 3)"),
    (lambda: pp.im2col(X4.astype(np.float32), 2, 2), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (lambda: pp.col2im(np.zeros((1, 1), np.int64), (1, 1, 1, 1), 1, 1), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (lambda: pp.maxpool_backward(X4, X4.astype(np.int32), (1, 3, 3, 1), 2, 2), ValueError,
     "Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'"),
    # both type tests come before either buffer check
    (lambda: pp.maxpool_backward(np.zeros(2), [0], (1, 3, 3, 1), 2, 2), TypeError,
     "Argument 'argmax' has incorrect type (expected numpy.ndarray, got list)"),
    (lambda: pp.im2col(X4, 2**31, 2), OverflowError, "value too large to convert to int"),
    (lambda: pp.im2col(X4, "2", 2), TypeError, "an integer is required"),
    # the int32 conversions come before the array checks
    (lambda: pp.maxpool_forward(None, 2, "s"), TypeError, "an integer is required"),
])
def test_frame_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_failure_names_the_function():
    with pytest.raises(ValueError) as info:
        pp.col2im(np.zeros((1, 1)), (1, -3, 3, 1), 1, 1)
    assert (f"{MOD}.col2im", "quillnest/accel/_patchpool") in traceback_names(info.value)


# ---------------------------------------------------------------- im2col and col2im against the oracles

GEOMETRIES = [
    # (N, H, W, C), kh, kw, stride, pad
    ((2, 5, 6, 3), 2, 2, 1, 0),
    ((2, 5, 6, 3), 3, 2, 2, 1),
    ((1, 7, 7, 2), 3, 3, 2, 0),    # H - kh = 4 with stride 2: the last window row ends at the edge
    ((1, 8, 8, 2), 3, 3, 2, 0),    # H - kh = 5: the last row no window reaches is ignored
    ((3, 4, 5, 1), 4, 5, 1, 0),    # one window per image: each row is the image flattened
    ((2, 6, 6, 2), 1, 2, 3, 0),    # stride larger than the kernel skips pixels
    ((2, 6, 5, 2), 3, 3, 1, 2),
    ((2, 6, 7, 2), 2, 3, 2, -1),   # negative pad: windows over the top-left (H-2) x (W-2) corner
    ((1, 3, 3, 4), 5, 5, 1, 1),    # the kernel spans the whole padded image
]


@pytest.mark.parametrize("shape,kh,kw,s,p", GEOMETRIES)
def test_im2col_matches_sliding_windows(shape, kh, kw, s, p):
    X = batch(shape)
    cols, OH, OW = pp.im2col(X, kh, kw, s, p)
    want, want_oh, want_ow = im2col_oracle(X, kh, kw, s, p)
    assert (OH, OW) == (want_oh, want_ow) and type(OH) is int and type(OW) is int
    assert cols.dtype == np.float64 and cols.flags.c_contiguous
    np.testing.assert_array_equal(cols, want)


@pytest.mark.parametrize("layout", ["fortran", "strided", "reversed", "read-only strided", "read-only padded"])
def test_im2col_reads_any_layout(layout):
    base = batch((2, 5, 6, 3), seed=1)
    p = 1 if layout == "read-only padded" else 0
    X = {"fortran": np.asfortranarray(base), "strided": np.repeat(base, 2, axis=2)[:, :, ::2],
         "reversed": base[::-1, :, ::-1], "read-only strided": base[:, ::-1],
         "read-only padded": base.copy()}[layout]
    if layout.startswith("read-only"):
        X.flags.writeable = False
    keep = X.copy()
    cols, _, _ = pp.im2col(X, 3, 2, 1, p)
    np.testing.assert_array_equal(cols, im2col_oracle(np.ascontiguousarray(X), 3, 2, 1, p)[0])
    np.testing.assert_array_equal(X, keep)


@pytest.mark.parametrize("shape,kh,kw,s,p", GEOMETRIES)
def test_col2im_matches_scatter_add(shape, kh, kw, s, p):
    cols0, OH, OW = im2col_oracle(np.zeros(shape), kh, kw, s, p)
    cols = batch(cols0.shape, seed=2)
    dX = pp.col2im(cols, shape, kh, kw, s, p)
    want = col2im_oracle(cols, shape, kh, kw, s, p)
    assert dX.shape == want.shape
    np.testing.assert_array_equal(dX, want)
    if p > 0:
        # the interior view of a new padded array, which it keeps alive
        assert not dX.flags.c_contiguous and dX.base is not None
        assert dX.base.shape == (shape[0], shape[1] + 2 * p, shape[2] + 2 * p, shape[3])
    else:
        assert dX.flags.c_contiguous and dX.flags.owndata
    if p < 0:
        assert dX.shape == (shape[0], shape[1] + 2 * p, shape[2] + 2 * p, shape[3])


@pytest.mark.parametrize("shape,kh,kw,s,p", GEOMETRIES[:7])
def test_col2im_is_the_adjoint_of_im2col(shape, kh, kw, s, p):
    X = batch(shape, seed=3)
    cols, _, _ = pp.im2col(X, kh, kw, s, p)
    Y = batch(cols.shape, seed=4)
    lhs = np.dot(cols.ravel(), Y.ravel())
    rhs = np.dot(X.ravel(), pp.col2im(Y, shape, kh, kw, s, p).ravel())
    assert lhs == pytest.approx(rhs, rel=1e-12, abs=1e-12)
    # on im2col's own output each pixel comes back times the windows covering it
    counts = pp.col2im(np.ones_like(cols), shape, kh, kw, s, p)
    np.testing.assert_allclose(pp.col2im(cols, shape, kh, kw, s, p), X * counts, rtol=1e-14)


def test_col2im_small_cases():
    # 1, 2, 1 windows over a row of width 3
    np.testing.assert_array_equal(pp.col2im(np.ones((2, 2)), (1, 1, 3, 1), 1, 2)[0, 0, :, 0], [1, 2, 1])
    # stride 3 over width 4 with kw 1: pixels 1 and 2 are skipped and stay 0.0
    np.testing.assert_array_equal(pp.col2im(np.ones((2, 1)), (1, 1, 4, 1), 1, 1, 3)[0, 0, :, 0], [1, 0, 0, 1])


@pytest.mark.parametrize("shape", [(1, 2, 3, 1), [1, 2, 3, 1], np.array([1, 2, 3, 1]), (1, 2, 3, 1, 99),
                                   (np.int32(1), 2.9, np.float64(3.5), True)])
def test_col2im_shape_forms(shape):
    cols = batch((2, 4), seed=5)
    np.testing.assert_array_equal(pp.col2im(cols, shape, 2, 2), col2im_oracle(cols, (1, 2, 3, 1), 2, 2, 1, 0))


def test_empty_batches():
    cols, OH, OW = pp.im2col(np.zeros((0, 5, 5, 2)), 2, 3)
    assert cols.shape == (0, 12) and (OH, OW) == (4, 3)
    cols, OH, OW = pp.im2col(np.zeros((2, 5, 5, 0)), 2, 3, 1, 1)
    assert cols.shape == (2 * 6 * 5, 0) and (OH, OW) == (6, 5)
    for shape, cols in (((0, 5, 5, 2), np.zeros((0, 12))), ((2, 5, 5, 0), np.zeros((24, 0))),
                        ((0, 5, 5, 2), np.zeros((0, 0)))):
        dX = pp.col2im(cols, shape, 2, 3)
        assert dX.shape == shape and not dX.any()
    out, arg = pp.maxpool_forward(np.zeros((0, 4, 4, 3)), 2, 2)
    assert out.shape == arg.shape == (0, 2, 2, 3)
    assert pp.maxpool_backward(out, arg, (0, 4, 4, 3), 2, 2).shape == (0, 4, 4, 3)
    out, arg = pp.maxpool_forward(np.zeros((2, 4, 4, 0)), 2, 2)
    assert out.shape == (2, 2, 2, 0)
    assert not pp.maxpool_backward(out, arg, (2, 4, 4, 0), 2, 2).any()


def test_scalars_by_keyword_and_truncation():
    X = batch((1, 5, 5, 2))
    a = pp.im2col(X=X, kh=2.7, kw=3, stride=2, pad=1)
    b = pp.im2col(X, 2, 3, 2, 1)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1:] == b[1:]


# ---------------------------------------------------------------- read-only arrays, NumPy calls

def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def test_read_only_inputs():
    X = read_only(batch((1, 4, 4, 2)))
    with pytest.raises(ValueError, match=READ_ONLY):
        pp.im2col(X, 2, 2)
    with pytest.raises(ValueError, match=READ_ONLY):
        pp.maxpool_forward(X, 2, 2)
    pp.im2col(X, 2, 2, 1, 1)  # padded: a copy is read
    pp.maxpool_forward(X[:, ::-1], 2, 2)  # copied to contiguous first
    with pytest.raises(ValueError, match=READ_ONLY):
        pp.col2im(read_only(np.zeros((9, 8))), (1, 4, 4, 2), 2, 2)
    with pytest.raises(ValueError, match=READ_ONLY):
        pp.col2im(read_only(np.zeros((9, 16)))[:, ::2], (1, 4, 4, 2), 2, 2)  # cols is always viewed in place
    out, arg = pp.maxpool_forward(X[:, ::-1], 2, 2)
    with pytest.raises(ValueError, match=READ_ONLY):
        pp.maxpool_backward(read_only(out), arg, X.shape, 2, 2)
    with pytest.raises(ValueError, match=READ_ONLY):
        pp.maxpool_backward(out, read_only(arg), X.shape, 2, 2)
    pp.maxpool_backward(read_only(out)[:, ::-1], read_only(arg)[:, ::-1], X.shape, 2, 2)


class NumpyRecorder:
    """Stands in for the module's `np`: records NumPy calls (name, dtype name) and can reshape one result."""
    TRACKED = {"ascontiguousarray", "pad", "empty", "zeros", "asarray", "full"}

    def __init__(self, tamper=None):
        self.calls = []
        self.tamper = tamper

    def __getattr__(self, name):
        attr = getattr(np, name)
        if name not in self.TRACKED:
            return attr

        def recorded(*args, **kwargs):
            dtype = kwargs.get("dtype")
            self.calls.append((name, np.dtype(dtype).name) if dtype is not None else (name,))
            result = attr(*args, **kwargs)
            return self.tamper(name, result) if self.tamper else result
        return recorded


X_RO = read_only(batch((1, 4, 4, 2)))
F64, INTP = "float64", np.dtype(np.intp).name


@pytest.mark.parametrize("call,calls,error", [
    (lambda: pp.im2col(batch((1, 4, 4, 2)), 2, 2), [("ascontiguousarray", F64), ("empty", F64)], None),
    (lambda: pp.im2col(batch((1, 4, 4, 2)), 2, 2, 1, 1),
     [("ascontiguousarray", F64), ("pad",), ("empty", F64)], None),
    # the read-only input fails in the writable view, after cols exists
    (lambda: pp.im2col(X_RO, 2, 2), [("ascontiguousarray", F64), ("empty", F64)], READ_ONLY),
    # a window larger than the padded image is refused before NumPy is called
    (lambda: pp.im2col(batch((1, 4, 4, 2)), 7, 2, 1, 1), [], "kh must not exceed the padded height H + 2*pad"),
    (lambda: pp.col2im(np.zeros((9, 8)), (1, 4, 4, 2), 2, 2), [("zeros", F64)], None),
    (lambda: pp.col2im(read_only(np.zeros((9, 8))), (1, 4, 4, 2), 2, 2), [("zeros", F64)], READ_ONLY),
    (lambda: pp.col2im(np.zeros((9, 8)), (1, 4, -4, 2), 2, 2), [("zeros", F64)], "negative dimensions"),
    (lambda: pp.maxpool_forward(batch((1, 4, 4, 2)), 2, 2),
     [("empty", F64), ("empty", INTP), ("ascontiguousarray", F64)], None),
    (lambda: pp.maxpool_forward(X_RO, 2, 2),
     [("empty", F64), ("empty", INTP), ("ascontiguousarray", F64)], READ_ONLY),
    (lambda: pp.maxpool_backward(np.zeros((1, 2, 2, 2)), np.zeros((1, 2, 2, 2), np.int64), (1, 4, 4, 2), 2, 2),
     [("zeros", F64), ("ascontiguousarray", F64), ("ascontiguousarray", INTP)], None),
    (lambda: pp.maxpool_backward(read_only(np.zeros((1, 2, 2, 2))), np.zeros((1, 2, 2, 2), np.int64),
                                 (1, 4, 4, 2), 2, 2), [("zeros", F64), ("ascontiguousarray", F64)], READ_ONLY),
])
def test_numpy_calls_in_order(monkeypatch, call, calls, error):
    recorder = NumpyRecorder()
    monkeypatch.setattr(pp, "np", recorder)
    if error is None:
        call()
    else:
        with pytest.raises(ValueError, match=error.replace("*", r"\*").replace("+", r"\+")):
            call()
    assert recorder.calls == calls


@pytest.mark.parametrize("victim,refused", [
    ("empty", ["im2col", "maxpool_forward"]),
    ("zeros", ["col2im", "maxpool_backward"]),
    ("ascontiguousarray", ["im2col", "maxpool_forward", "maxpool_backward"]),
    ("pad", ["im2col"]),
])
def test_arrays_from_a_replaced_np_are_checked(monkeypatch, victim, refused):
    """An `np` whose arrays come back with other extents is refused before they are indexed."""
    monkeypatch.setattr(pp, "np", NumpyRecorder(lambda name, a: a[:1, :1] if name == victim else a))
    X = batch((2, 4, 4, 2))
    calls = {"im2col": lambda: pp.im2col(X, 2, 2, 1, 1),
             "col2im": lambda: pp.col2im(np.zeros((50, 8)), (2, 4, 4, 2), 2, 2, 1, 1),
             "maxpool_forward": lambda: pp.maxpool_forward(X, 2, 2),
             "maxpool_backward": lambda: pp.maxpool_backward(np.zeros((2, 2, 2, 2)), np.zeros((2, 2, 2, 2), np.int64),
                                                             X.shape, 2, 2)}
    for name, call in calls.items():
        if name in refused:
            with pytest.raises(ValueError, match="np returned an array of an unexpected shape"):
                call()
        else:
            call()


def test_np_is_looked_up_at_call_time(monkeypatch):
    monkeypatch.delattr(pp, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        pp.maxpool_forward(np.zeros((1, 2, 2, 1)), 2, 2)


# ---------------------------------------------------------------- shape items

@pytest.mark.parametrize("shape,exc,message", [
    ((1, 4, 4), IndexError, "tuple index out of range"),
    ([1, 4], IndexError, "list index out of range"),
    (np.array([1, 4, 4]), IndexError, "index 3 is out of bounds"),
    (7, TypeError, "'int' object is not subscriptable"),
    ((1, 4, "4", 2), TypeError, "an integer is required"),
    ((1, 4, 4, 2**63), OverflowError, None),
])
def test_bad_shapes(shape, exc, message):
    for call in (lambda: pp.col2im(np.zeros((9, 8)), shape, 2, 2),
                 lambda: pp.maxpool_backward(np.zeros((1, 2, 2, 2)), np.zeros((1, 2, 2, 2), np.int64), shape, 2, 2)):
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert message in str(info.value)


def test_shape_items_read_in_order_up_to_the_first_failure():
    seen = []

    class Shape:
        def __getitem__(self, i):
            seen.append(i)
            if i == 2:
                raise KeyError("third")
            return 4

    with pytest.raises(KeyError, match="third"):
        pp.col2im(np.zeros((9, 8)), Shape(), 2, 2)
    assert seen == [0, 1, 2]


# ---------------------------------------------------------------- max pooling

def tied_batch(shape, seed):
    """Small integers (many ties, signed zeros) with NaN sprinkled in, at window starts too."""
    rng = np.random.default_rng(seed)
    X = rng.integers(-2, 3, size=shape).astype(np.float64)
    X[X == 0] = rng.choice([0.0, -0.0], size=int((X == 0).sum()))
    X[rng.random(shape) < 0.1] = np.nan
    X[:, 0, 0, :] = np.nan
    return X


@pytest.mark.parametrize("shape,k,s", [((2, 7, 7, 3), 2, 2), ((2, 7, 6, 3), 3, 2), ((1, 6, 6, 2), 2, 1),
                                       ((1, 5, 5, 2), 5, 3), ((2, 8, 7, 1), 3, 3), ((1, 5, 9, 2), 1, 2)])
def test_maxpool_forward_matches_the_loop(shape, k, s):
    X = tied_batch(shape, seed=k * 10 + s)
    out, arg = pp.maxpool_forward(X, k, s)
    want_out, want_arg = maxpool_loop(X, k, s)
    assert out.dtype == np.float64 and arg.dtype == np.intp and out.flags.c_contiguous and arg.flags.c_contiguous
    np.testing.assert_array_equal(out, want_out)
    np.testing.assert_array_equal(np.signbit(out), np.signbit(want_out))
    np.testing.assert_array_equal(arg, want_arg)
    # a non-contiguous copy of the same data gives the same result
    out2, arg2 = pp.maxpool_forward(np.asfortranarray(X), k, s)
    np.testing.assert_array_equal(out2, out)
    np.testing.assert_array_equal(arg2, arg)


@pytest.mark.parametrize("window,value,index", [
    ([np.nan, 5, 7, 1], np.nan, 0),
    ([3, np.nan, 7, 1], 7.0, 2),
    ([2, 2, 2, 2], 2.0, 0),
    ([1, 4, 3, 4], 4.0, 1),
    ([-0.0, 0.0, -1, -1], -0.0, 0),
    ([-np.inf, -np.inf, -np.inf, np.nan], -np.inf, 0),
])
def test_maxpool_window_rules(window, value, index):
    X = np.array(window, dtype=np.float64).reshape(1, 2, 2, 1)
    out, arg = pp.maxpool_forward(X, 2, 2)
    np.testing.assert_array_equal(out.ravel(), [value])
    assert np.signbit(out[0, 0, 0, 0]) == np.signbit(value)
    assert arg.ravel().tolist() == [index]


@pytest.mark.parametrize("shape,k", [((4, 8, 8, 16), 2), ((2, 9, 7, 3), 3), ((3, 6, 6, 5), 2)])
def test_maxpool_forward_matches_numpy_argmax(shape, k):
    X = batch(shape, seed=7)
    out, arg = pp.maxpool_forward(X, k, k)
    want_out, want_arg = maxpool_numpy(X, k)
    np.testing.assert_array_equal(out, want_out)
    np.testing.assert_array_equal(arg, want_arg)


@pytest.mark.parametrize("shape,k,s", [((2, 8, 8, 3), 2, 2), ((2, 7, 7, 3), 3, 1), ((1, 9, 8, 2), 3, 2)])
def test_maxpool_backward_routes_to_the_maxima(shape, k, s):
    X = tied_batch(shape, seed=11)
    out, arg = pp.maxpool_forward(X, k, s)
    grad = batch(out.shape, seed=12)
    dX = pp.maxpool_backward(grad, arg, shape, k, s)
    assert dX.shape == shape and dX.flags.c_contiguous
    np.testing.assert_array_equal(dX, maxpool_backward_oracle(grad, arg, shape, k, s))
    # strided inputs and a list shape give the same bits
    dX2 = pp.maxpool_backward(np.asfortranarray(grad), np.asfortranarray(arg), list(shape), k, s)
    np.testing.assert_array_equal(dX2, dX)


def test_maxpool_backward_counts():
    X = batch((1, 6, 5, 2), seed=13)
    out, arg = pp.maxpool_forward(X, 2, 2)
    dX = pp.maxpool_backward(np.ones_like(out), arg, X.shape, 2, 2)
    # one 1.0 per window; row 5 and column 4, which no window reads, stay 0.0
    assert dX.sum() == out.size and set(np.unique(dX)) <= {0.0, 1.0}
    np.testing.assert_array_equal(dX[:, :, 4], 0.0)
    # overlapping windows that pick the same pixel add their gradients
    X = np.zeros((1, 3, 3, 1))
    X[0, 1, 1, 0] = 5.0
    out, arg = pp.maxpool_forward(X, 2, 1)
    assert arg.ravel().tolist() == [3, 2, 1, 0]
    dX = pp.maxpool_backward(np.full(out.shape, 0.5), arg, X.shape, 2, 1)
    assert dX[0, 1, 1, 0] == 2.0 and dX.sum() == 2.0


def test_maxpool_backward_larger_inputs_read_leading_block():
    X = batch((2, 6, 6, 3), seed=14)
    out, arg = pp.maxpool_forward(X, 2, 2)
    grad = batch(out.shape, seed=15)
    big_grad = np.concatenate([grad, grad], axis=0)[:, :, :, [0, 1, 2, 0]].copy()
    big_arg = np.concatenate([arg, arg], axis=0)[:, :, :, [0, 1, 2, 0]].copy()
    np.testing.assert_array_equal(pp.maxpool_backward(big_grad, big_arg, X.shape, 2, 2),
                                  pp.maxpool_backward(grad, arg, X.shape, 2, 2))


# ---------------------------------------------------------------- refused calls (the loops would leave the arrays)

def test_refused_geometry():
    X = batch((1, 4, 5, 2))
    G, A = np.zeros((1, 2, 2, 2)), np.zeros((1, 2, 2, 2), np.int64)
    for call, message in (
        (lambda: pp.im2col(X, 0, 2), "kh must be at least 1"),
        (lambda: pp.im2col(X, 2, -1), "kw must be at least 1"),
        (lambda: pp.im2col(X, 2, 2, 0), "stride must be at least 1"),
        (lambda: pp.col2im(np.zeros((9, 8)), (1, 4, 4, 2), 2, 2, -3), "stride must be at least 1"),
        (lambda: pp.col2im(np.zeros((9, 8)), (1, 4, 4, 2), 0, 2), "kh must be at least 1"),
        (lambda: pp.maxpool_forward(X, 0, 1), "k must be at least 1"),
        (lambda: pp.maxpool_forward(X, 2, 0), "stride must be at least 1"),
        (lambda: pp.maxpool_backward(G, A, (1, 4, 4, 2), 0, 2), "k must be at least 1"),
        (lambda: pp.maxpool_backward(G, A, (1, 4, 4, 2), 2, 0), "stride must be at least 1"),
        (lambda: pp.im2col(X, 5, 2), "kh must not exceed the padded height H + 2*pad"),
        (lambda: pp.im2col(X, 2, 6), "kw must not exceed the padded width W + 2*pad"),
        (lambda: pp.im2col(X, 4, 2, 1, -1), "kh must not exceed the padded height H + 2*pad"),
        (lambda: pp.im2col(np.zeros((0, 0, 0, 0)), 1, 1), "kh must not exceed the padded height H + 2*pad"),
        (lambda: pp.col2im(np.zeros((9, 8)), (1, 2, 2, 2), 3, 3), "kh must not exceed the padded height H + 2*pad"),
        (lambda: pp.col2im(np.zeros((9, 8)), (1, 4, 2, 2), 3, 3), "kw must not exceed the padded width W + 2*pad"),
        (lambda: pp.maxpool_forward(X, 5, 1), "k must not exceed the image height and width"),
        (lambda: pp.maxpool_forward(np.zeros((0, 1, 1, 0)), 2, 2), "k must not exceed the image height and width"),
    ):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("cols_shape,ok", [((9, 8), True), ((12, 10), True), ((8, 8), False), ((9, 7), False),
                                           ((0, 8), False), ((9, 0), False)])
def test_col2im_cols_must_hold_the_block(cols_shape, ok):
    cols = batch(cols_shape, seed=16)
    if ok:
        np.testing.assert_array_equal(pp.col2im(cols, (1, 4, 4, 2), 2, 2),
                                      col2im_oracle(cols, (1, 4, 4, 2), 2, 2, 1, 0))
    else:
        with pytest.raises(ValueError, match=r"cols must have at least N\*OH\*OW rows and kh\*kw\*C columns"):
            pp.col2im(cols, (1, 4, 4, 2), 2, 2)


def test_padded_extent_overflow_is_a_memory_error():
    with pytest.raises(MemoryError):
        pp.col2im(np.zeros((1, 1)), (1, 2**63 - 1, 1, 1), 1, 1, 1, 1)


HOSTILE_POOLING = r'''
import json
import numpy as np
from quillnest.accel import _patchpool as pp

G = np.ones((1, 2, 2, 1))
def arg(*v):
    return np.array(v, dtype=np.int64).reshape(1, 2, 2, 1)
cases = {
    "negative index": lambda: pp.maxpool_backward(G, arg(0, -1, 0, 0), (1, 4, 4, 1), 2, 2),
    "index k*k": lambda: pp.maxpool_backward(G, arg(0, 0, 4, 0), (1, 4, 4, 1), 2, 2),
    "huge index": lambda: pp.maxpool_backward(G, arg(0, 0, 0, 2**62), (1, 4, 4, 1), 2, 2),
    "in-window, outside dX": lambda: pp.maxpool_backward(G, arg(0, 0, 0, 3), (1, 3, 3, 1), 2, 2),
    "grid rows beyond dX": lambda: pp.maxpool_backward(np.ones((1, 9, 1, 1)), np.zeros((1, 9, 1, 1), np.int64),
                                                       (1, 4, 4, 1), 2, 2**30),
    "empty dX": lambda: pp.maxpool_backward(G, arg(0, 0, 0, 0), (1, 0, 0, 1), 2, 2),
    "grad too few images": lambda: pp.maxpool_backward(G, arg(0, 0, 0, 0), (2, 4, 4, 1), 2, 2),
    "grad too few channels": lambda: pp.maxpool_backward(G, np.zeros((1, 2, 2, 3), np.int64), (1, 4, 4, 3), 2, 2),
    "argmax too small": lambda: pp.maxpool_backward(np.ones((1, 2, 3, 1)), arg(0, 0, 0, 0), (1, 4, 6, 1), 2, 2),
    "short shape": lambda: pp.maxpool_backward(G, arg(0, 0, 0, 0), (1, 4, 4), 2, 2),
    "cols one row short": lambda: pp.col2im(np.zeros((8, 8)), (1, 4, 4, 2), 2, 2),
    "cols one column short": lambda: pp.col2im(np.zeros((9, 7)), (1, 4, 4, 2), 2, 2),
    "two negative grid sizes": lambda: pp.im2col(np.zeros((1, 1, 1, 1)), 4, 4, 1),
    "kernel past the data": lambda: pp.col2im(np.zeros((1, 10**6)), (1, 3, 3, 1), 1000, 1000),
}
out = {}
for name, call in cases.items():
    try:
        call()
        out[name] = ["returned", ""]
    except Exception as exc:
        out[name] = [type(exc).__name__, str(exc)]
print(json.dumps(out))
'''


def test_hostile_pooling_and_patch_arguments(child):
    proc = child(HOSTILE_POOLING)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    routes_outside = "argmax routes a gradient outside the image of the given shape"
    assert got == {
        "negative index": ["ValueError", "argmax entries must lie in 0 .. k*k - 1"],
        "index k*k": ["ValueError", "argmax entries must lie in 0 .. k*k - 1"],
        "huge index": ["ValueError", "argmax entries must lie in 0 .. k*k - 1"],
        "in-window, outside dX": ["ValueError", routes_outside],
        "grid rows beyond dX": ["ValueError", routes_outside],
        "empty dX": ["ValueError", routes_outside],
        "grad too few images": ["ValueError", "grad must have at least shape[0] images and shape[3] channels"],
        "grad too few channels": ["ValueError", "grad must have at least shape[0] images and shape[3] channels"],
        "argmax too small": ["ValueError", "argmax must cover (shape[0], grad.shape[1], grad.shape[2], shape[3])"],
        "short shape": ["IndexError", "tuple index out of range"],
        "cols one row short": ["ValueError", "cols must have at least N*OH*OW rows and kh*kw*C columns"],
        "cols one column short": ["ValueError", "cols must have at least N*OH*OW rows and kh*kw*C columns"],
        "two negative grid sizes": ["ValueError", "kh must not exceed the padded height H + 2*pad"],
        "kernel past the data": ["ValueError", "kh must not exceed the padded height H + 2*pad"],
    }


def test_index_range_is_checked_before_routing():
    """The first refused entry in (n, oh, ow, c) order decides the message."""
    G = np.ones((1, 2, 2, 1))
    arg = np.array([0, 0, 7, 3], dtype=np.int64).reshape(1, 2, 2, 1)
    with pytest.raises(ValueError, match=r"argmax entries must lie in 0 \.\. k\*k - 1"):
        pp.maxpool_backward(G, arg, (1, 3, 3, 1), 2, 2)


@pytest.mark.parametrize("pad,names", [
    # np.pad(np.ascontiguousarray(X, dtype=np.float64), ...): the callee is read before its argument is made
    (1, ["pad", "ascontiguousarray", "float64", "empty", "float64"]),
    (0, ["ascontiguousarray", "float64", "empty", "float64"]),
])
def test_im2col_reads_np_in_expression_order(np_reads, pad, names):
    read = np_reads(pp)
    pp.im2col(batch((1, 4, 4, 2)), 2, 2, 1, pad)
    assert read == names
