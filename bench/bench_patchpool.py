import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from quillnest.accel import _patchpool

N, H, W, C = 32, 64, 64, 16


def numpy_im2col(X, kh, kw):
    """Every window copied out in (i, j, c) column order."""
    n, c = X.shape[0], X.shape[3]
    win = sliding_window_view(X, (kh, kw), axis=(1, 2))
    return win.transpose(0, 1, 2, 4, 5, 3).reshape(-1, kh * kw * c), win.shape[1], win.shape[2]


def numpy_col2im(cols, shape, kh, kw):
    n, h, w, c = shape
    oh, ow = h - kh + 1, w - kw + 1
    dX = np.zeros(shape)
    idx = np.meshgrid(np.arange(n), np.arange(oh), np.arange(ow), np.arange(kh), np.arange(kw), np.arange(c),
                      indexing="ij")
    nn, a, b, i, j, cc = idx
    target = (nn, a + i, b + j, cc)
    return lambda: np.add.at(dX, target, cols.reshape(n, oh, ow, kh, kw, c)) or dX


def numpy_maxpool(X, k):
    """Pooling with indices: windows to the last axis, argmax, take_along_axis."""
    n, h, w, c = X.shape
    oh, ow = h // k, w // k
    win = X[:, :oh * k, :ow * k].reshape(n, oh, k, ow, k, c).transpose(0, 1, 3, 5, 2, 4).reshape(n, oh, ow, c, k * k)
    arg = win.argmax(axis=-1)
    return np.take_along_axis(win, arg[..., None], axis=-1)[..., 0], arg


def run(table):
    X = np.random.default_rng(0).normal(size=(N, H, W, C))
    cols, OH, OW = _patchpool.im2col(X, 3, 3)
    want = numpy_im2col(X, 3, 3)
    assert np.array_equal(cols, want[0]) and (OH, OW) == want[1:]
    table.case(f"_patchpool.im2col {N}x{H}x{W}x{C}, 3x3", lambda: _patchpool.im2col(X, 3, 3),
               lambda: numpy_im2col(X, 3, 3), "sliding_window_view copy", target=2)
    table.note("both write a fresh 142 MB matrix: first-touch page zeroing and memory bandwidth bound the pair")
    small = X[:4, :16, :16]
    table.case("_patchpool.im2col 4x16x16x16, 3x3 (cache-resident)", lambda: _patchpool.im2col(small, 3, 3),
               lambda: numpy_im2col(small, 3, 3), "sliding_window_view copy")

    out, arg = _patchpool.maxpool_forward(X, 2, 2)
    want_out, want_arg = numpy_maxpool(X, 2)
    assert np.array_equal(out, want_out) and np.array_equal(arg, want_arg)
    table.case(f"_patchpool.maxpool_forward {N}x{H}x{W}x{C}, k=stride=2", lambda: _patchpool.maxpool_forward(X, 2, 2),
               lambda: numpy_maxpool(X, 2), "reshape/argmax/take_along_axis", target=2)
    grad = np.random.default_rng(1).normal(size=out.shape)
    table.case(f"_patchpool.maxpool_backward {N}x{H}x{W}x{C}, k=stride=2",
               lambda: _patchpool.maxpool_backward(grad, arg, X.shape, 2, 2),
               lambda: np.put_along_axis(np.zeros((N, H // 2, W // 2, C, 4)), arg[..., None], grad[..., None], -1),
               "put_along_axis (scatter only)")

    Xs = X[:4, :32, :32]
    cols_s, _, _ = _patchpool.im2col(Xs, 3, 3)
    peer = numpy_col2im(cols_s, Xs.shape, 3, 3)
    assert np.array_equal(_patchpool.col2im(cols_s, Xs.shape, 3, 3), peer())
    table.case("_patchpool.col2im 4x32x32x16, 3x3", lambda: _patchpool.col2im(cols_s, Xs.shape, 3, 3),
               numpy_col2im(cols_s, Xs.shape, 3, 3), "np.add.at")
