import numpy as np

from tour import section


def tour():
    from quillnest.accel import _seqpatch

    section("_seqpatch: a moving average as a one-dimensional convolution")
    t = np.arange(10.0)
    signal = np.stack([np.sin(t / 2.0), (t % 3 == 0).astype(float)], axis=-1)[None]  # (1, 10, 2)
    cols, OT = _seqpatch.im2col1d(signal, 3, stride=1, pad=1)
    print(f"patch matrix {cols.shape}: {OT} windows of 3 steps x 2 channels")
    weights = np.zeros((3, 2, 2))
    weights[:, 0, 0] = weights[:, 1, 1] = 1.0 / 3.0  # each channel averaged on its own
    smoothed = (cols @ weights.reshape(6, 2)).reshape(1, OT, 2)
    print("signal:\n", signal[0].T)
    print("3-step average (zeros beyond the ends):\n", smoothed[0].T)
    counts = _seqpatch.col2im1d(np.ones_like(cols), signal.shape, 3, stride=1, pad=1)
    print("windows covering each step:", counts[0, :, 0])
