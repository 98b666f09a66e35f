"""Sequence patch packing and unpacking against NumPy's sliding windows and
np.add.at on the same batches."""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from quillnest.accel import _seqpatch

N, T, C = 64, 512, 32


def numpy_im2col1d(X, k, pad):
    Xp = np.pad(X, ((0, 0), (pad, pad), (0, 0)))
    win = sliding_window_view(Xp, k, axis=1)  # (N, OT, C, k)
    return win.transpose(0, 1, 3, 2).reshape(-1, k * X.shape[2]), win.shape[1]


def numpy_col2im1d(cols, shape, k, pad):
    n, t, c = shape
    tp = t + 2 * pad
    ot = tp - k + 1
    nn, w, i, cc = np.meshgrid(np.arange(n), np.arange(ot), np.arange(k), np.arange(c), indexing="ij")
    target = (nn, w + i, cc)
    block = cols.reshape(n, ot, k, c)

    def run():
        dX = np.zeros((n, tp, c))
        np.add.at(dX, target, block)
        return dX[:, pad:-pad] if pad > 0 else dX
    return run


def run(table):
    X = np.random.default_rng(0).normal(size=(N, T, C))
    cols, OT = _seqpatch.im2col1d(X, 5, 1, 2)
    want = numpy_im2col1d(X, 5, 2)
    assert np.array_equal(cols, want[0]) and OT == want[1]
    table.case(f"_seqpatch.im2col1d {N}x{T}x{C}, k=5, pad=2", lambda: _seqpatch.im2col1d(X, 5, 1, 2),
               lambda: numpy_im2col1d(X, 5, 2), "pad + sliding_window_view copy")
    small = X[:4, :64]
    table.case("_seqpatch.im2col1d 4x64x32, k=5, pad=2 (cache-resident)", lambda: _seqpatch.im2col1d(small, 5, 1, 2),
               lambda: numpy_im2col1d(small, 5, 2), "pad + sliding_window_view copy")

    Xs = X[:8, :256]
    cols_s, _ = _seqpatch.im2col1d(Xs, 5, 1, 2)
    peer = numpy_col2im1d(cols_s, Xs.shape, 5, 2)
    assert np.array_equal(_seqpatch.col2im1d(cols_s, Xs.shape, 5, 1, 2), peer())
    table.case("_seqpatch.col2im1d 8x256x32, k=5, pad=2", lambda: _seqpatch.col2im1d(cols_s, Xs.shape, 5, 1, 2),
               peer, "np.add.at")
